// GPU memory allocator: every buffer and image of the program gets its memory here.
//
// - Memory-type choice by intended use (device-local, host-visible for sequential
//   CPU writes, host-visible for read-back), as a pure function over the device's
//   memory properties.
// - Small allocations are placed in large blocks (one list of blocks per memory type
//   and per resource tiling, so linear and optimal resources never share a block and
//   bufferImageGranularity never matters); each block keeps its free ranges sorted by
//   offset (merging neighbours on free) and by size (best fit).
// - Allocations above the dedicated threshold, and resources the driver wants alone,
//   get their own VkDeviceMemory.
// - Host-visible memory is mapped once for its lifetime; allocations carry their
//   mapped address.
// - With the device-address option every VkDeviceMemory is allocated with the
//   device-address flag, so buffers with device-address usage can live anywhere.
// - Per-heap statistics (blocks, bytes in blocks, allocations, bytes allocated,
//   dedicated allocations, budget when VK_EXT_memory_budget is enabled).
//
// Calls are serialised by an internal lock.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <utility>
#include <vector>

enum class GpuMemoryUsage : uint8_t {
  kDeviceLocal,   // GPU-only resources
  kHostUpload,    // CPU writes sequentially, GPU reads (staging, constants, indirect)
  kHostReadback,  // GPU writes, CPU reads
};

// How long a sub-allocation lives, which decides the blocks it may share. Lasting
// resources (the default) and transient memory (staging, freed a frame slot at a
// time) never share a block: freed transient memory leaves whole blocks, which
// the allocator frees (all but one kept for the next), never holes between
// lasting resources that keep their pages. On a device whose memory is host
// memory of one type (the software driver's), staging would otherwise sit among
// the buffers a load made and stay resident after it.
enum class GpuMemoryLife : uint8_t { kLasting, kTransient };

// Index of the best memory type for the use among `type_bits`, skipping the types in
// `excluded_bits`; -1 when none fits. Host uses require host-visible and
// host-coherent memory; device-local memory is preferred for GPU-only resources and
// avoided for uploads (small BAR heaps), cached memory is preferred for read-back.
int32_t gpu_memory_choose_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                               GpuMemoryUsage usage, uint32_t excluded_bits = 0);

// Free-range bookkeeping of one block (no Vulkan; tested on its own).
class GpuRangeAllocator {
 public:
  explicit GpuRangeAllocator(VkDeviceSize size);
  GpuRangeAllocator(const GpuRangeAllocator&) = delete;
  GpuRangeAllocator& operator=(const GpuRangeAllocator&) = delete;
  // Offset of a free range of `size` bytes aligned to `alignment` (a power of two), or
  // nothing when no free range can hold it.
  std::optional<VkDeviceSize> allocate(VkDeviceSize size, VkDeviceSize alignment);
  // Returns a range given out by allocate; neighbours merge.
  void free(VkDeviceSize offset, VkDeviceSize size);
  VkDeviceSize size() const { return size_; }
  VkDeviceSize free_bytes() const { return free_bytes_; }
  std::size_t free_range_count() const { return by_offset_.size(); }
  VkDeviceSize largest_free_range() const;

 private:
  using SizeIndex = std::pmr::set<std::pair<VkDeviceSize, VkDeviceSize>>;  // (size, offset)
  struct Range {
    VkDeviceSize size;
    SizeIndex::iterator by_size;
  };
  using OffsetIndex = std::pmr::map<VkDeviceSize, Range>;

  void insert_free(VkDeviceSize offset, VkDeviceSize size);
  void erase_free(OffsetIndex::iterator it);

  VkDeviceSize size_;
  VkDeviceSize free_bytes_;
  // Tree nodes come from a pool of their own: no general heap traffic per operation.
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> nodes_;
  OffsetIndex by_offset_;
  SizeIndex by_size_;
};

struct GpuAllocator;
struct GpuMemoryBlock;

struct GpuAllocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* mapped = nullptr;  // host address of the allocation's first byte, or null
  uint32_t memory_type = UINT32_MAX;
  bool dedicated = false;
  GpuMemoryBlock* block = nullptr;  // owning block of a sub-allocation
};

struct GpuAllocatorDesc {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool device_address = false;  // allocate with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT
  bool memory_budget = false;   // VK_EXT_memory_budget is enabled on the device
  VkDeviceSize block_size = 0;  // 0: 64 MiB (a heap under 1 GiB: an eighth of it)
  VkDeviceSize dedicated_threshold = 0;  // 0: half the block size; larger requests get their own memory
};

struct GpuHeapStats {
  VkDeviceSize heap_size = 0;
  uint32_t block_count = 0;
  VkDeviceSize block_bytes = 0;       // memory held by blocks
  uint32_t allocation_count = 0;      // live allocations (in blocks and dedicated)
  VkDeviceSize allocation_bytes = 0;  // bytes of those allocations
  uint32_t dedicated_count = 0;
  VkDeviceSize dedicated_bytes = 0;
  VkDeviceSize budget = 0;      // from VK_EXT_memory_budget, 0 when unknown
  VkDeviceSize driver_usage = 0;  // likewise
};

GpuAllocator* gpu_allocator_create(const GpuAllocatorDesc& desc);
// Frees every block; live allocations are reported as leaks.
void gpu_allocator_destroy(GpuAllocator* allocator);

VkDeviceSize gpu_allocator_block_size(const GpuAllocator* allocator);
VkDeviceSize gpu_allocator_dedicated_threshold(const GpuAllocator* allocator);
const VkPhysicalDeviceMemoryProperties& gpu_allocator_memory_properties(const GpuAllocator* allocator);

// Allocates memory for the requirements. `linear`: a buffer or linear image (blocks
// are kept apart from optimal images). `dedicated_for_buffer`/`dedicated_for_image`
// name the resource when it must or should have memory of its own. `life`: the
// blocks a sub-allocation may share (GpuMemoryLife). Falls back to the next
// fitting memory type when one is out of memory.
VkResult gpu_memory_alloc(GpuAllocator* allocator, const VkMemoryRequirements& requirements, GpuMemoryUsage usage,
                          bool linear, bool want_dedicated, VkBuffer dedicated_for_buffer, VkImage dedicated_for_image,
                          GpuAllocation* out, GpuMemoryLife life = GpuMemoryLife::kLasting);
void gpu_memory_free(GpuAllocator* allocator, GpuAllocation& allocation);

// Creates the buffer, allocates and binds its memory (`life`: see GpuMemoryLife). On
// failure nothing is left behind and *buffer is null.
VkResult gpu_memory_create_buffer(GpuAllocator* allocator, const VkBufferCreateInfo& info, GpuMemoryUsage usage,
                                  VkBuffer* buffer, GpuAllocation* allocation,
                                  GpuMemoryLife life = GpuMemoryLife::kLasting);
void gpu_memory_destroy_buffer(GpuAllocator* allocator, VkBuffer buffer, GpuAllocation& allocation);
VkResult gpu_memory_create_image(GpuAllocator* allocator, const VkImageCreateInfo& info, GpuMemoryUsage usage,
                                 VkImage* image, GpuAllocation* allocation);
void gpu_memory_destroy_image(GpuAllocator* allocator, VkImage image, GpuAllocation& allocation);

uint32_t gpu_memory_heap_count(const GpuAllocator* allocator);
GpuHeapStats gpu_memory_heap_stats(GpuAllocator* allocator, uint32_t heap);
