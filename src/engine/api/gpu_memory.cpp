/*
 * Hands out Vulkan device memory for buffers and images. A request picks the cheapest fitting
 * memory type, then either gets a VkDeviceMemory of its own or a range inside a shared block, and
 * moves on to the next type when one is out of memory. Each block tracks its free ranges with a
 * GpuRangeAllocator, and blocks are grouped in pools by memory type, tiling and lifetime. The
 * create functions join the Vulkan object, its memory and the binding, and undo the earlier steps
 * when a later one fails. Pools and counters are shared state, guarded by the allocator's mutex
 * during allocation, free and statistics.
 */
#include "engine/api/gpu_memory.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <bit>
#include <memory>
#include <mutex>

#include "engine/api/grd_context.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr VkDeviceSize kDefaultBlockSize = 64ull << 20;
// Device-local heaps below this size (1 GiB) get blocks of an eighth of the heap instead of the
// default, so one block does not take too large a share.
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;
// Alignment candidates tried by best fit before taking a range that always fits.
constexpr int kBestFitTries = 8;
// Sub-allocations start and end on this granule, so freed ranges never leave slivers
// of alignment padding behind (they would pile up and slow every search).
constexpr VkDeviceSize kGranule = 256;

// The mask works for powers of two only, which Vulkan guarantees for its alignments. With
// alignment 256, 300 becomes 555 & ~255 = 512, and 512 stays 512.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Memory-type choice

int32_t gpu_memory_choose_type(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                               GpuMemoryUsage usage, uint32_t excluded_bits) {
  // A type lacking a required flag is skipped; preferred and avoided flags only add to its cost,
  // so a less suitable type can still be chosen when nothing better exists.
  VkMemoryPropertyFlags required = 0;
  VkMemoryPropertyFlags preferred = 0;
  VkMemoryPropertyFlags avoided = 0;
  switch (usage) {
    case GpuMemoryUsage::kDeviceLocal:
      preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      // Host-visible device memory is avoided, not excluded: on devices where all memory is both,
      // this request must still succeed.
      avoided = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
      break;
    case GpuMemoryUsage::kHostUpload:
      required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      avoided = VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    case GpuMemoryUsage::kHostReadback:
      required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
      break;
  }
  // Vendor-specific memory kinds are a last resort; protected memory never fits.
  const VkMemoryPropertyFlags exotic =
      VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD | VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;
  int32_t best = -1;
  // Above any cost the loop can produce, so the first type that qualifies is taken.
  int best_cost = 1 << 30;
  for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i) {
    // type_bits is the mask Vulkan reports for the resource; excluded_bits holds the types the
    // caller has already found to be out of memory.
    if (!(type_bits & (1u << i)) || (excluded_bits & (1u << i))) {
      continue;
    }
    const VkMemoryPropertyFlags flags = props.memoryTypes[i].propertyFlags;
    if ((flags & required) != required || (flags & VK_MEMORY_PROPERTY_PROTECTED_BIT)) {
      continue;
    }
    // One point for each preferred flag missing and each avoided flag present. For kDeviceLocal, a
    // purely device-local type costs 0, one that is also host visible 1, and plain host memory 2.
    // The 16 for an exotic type outweighs every sum of the other points.
    int cost = std::popcount(static_cast<uint32_t>(preferred & ~flags)) +
               std::popcount(static_cast<uint32_t>(avoided & flags)) + ((flags & exotic) ? 16 : 0);
    // The strict comparison keeps the lower index on a tie, and Vulkan lists the faster of
    // otherwise comparable types first.
    if (cost < best_cost) {
      best_cost = cost;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------
// Free ranges of one block

GpuRangeAllocator::GpuRangeAllocator(VkDeviceSize size)
    : size_(size),
      free_bytes_(0),
      nodes_(std::make_unique<std::pmr::unsynchronized_pool_resource>()),
      by_offset_(nodes_.get()),
      by_size_(nodes_.get()) {
  // A new block is one single free range; a size of 0 leaves both indexes empty, so every
  // allocation from it fails.
  if (size > 0) {
    insert_free(0, size);
  }
}

// Each free range stands in two indexes: by_size_ for best fit and by_offset_ for merging
// neighbours. The offset entry keeps the iterator of its size entry, so removal needs no second
// search. Nothing is merged here, so the caller must pass a range that neither overlaps nor
// touches another free one.
void GpuRangeAllocator::insert_free(VkDeviceSize offset, VkDeviceSize size) {
  auto by_size = by_size_.emplace(size, offset).first;
  by_offset_.emplace_hint(by_offset_.lower_bound(offset), offset, Range{size, by_size});
  free_bytes_ += size;
}

void GpuRangeAllocator::erase_free(OffsetIndex::iterator it) {
  // The size entry goes first, because the iterator to it is stored in the offset entry erased
  // last.
  by_size_.erase(it->second.by_size);
  free_bytes_ -= it->second.size;
  by_offset_.erase(it);
}

std::optional<VkDeviceSize> GpuRangeAllocator::allocate(VkDeviceSize size, VkDeviceSize alignment) {
  // A quick refusal on the total of free bytes. Passing it promises nothing, as the free bytes may
  // be scattered over ranges that are each too small.
  if (size == 0 || size > free_bytes_) {
    return std::nullopt;
  }
  if (alignment == 0) {
    alignment = 1;
  }
  // Best fit: the smallest ranges that hold the size; alignment padding may spoil a
  // few of them, so after some tries take the smallest range that holds size plus the
  // worst padding.
  auto it = by_size_.lower_bound({size, 0});
  auto found = by_size_.end();
  for (int tries = 0; it != by_size_.end() && tries < kBestFitTries; ++it, ++tries) {
    const VkDeviceSize aligned = align_up(it->second, alignment);
    // Take a free range at 256 of 1024 bytes: for 256 bytes aligned to 512, aligned is 512, and
    // 512 + 256 = 768 lies within its end at 1280, so it is used.
    if (aligned + size <= it->second + it->first) {
      found = it;
      break;
    }
  }
  if (found == by_size_.end()) {
    // Padding is at most alignment - 1 bytes, so a range this long fits wherever it starts. For
    // 256 bytes aligned to 1024 that means at least 1279 bytes.
    found = by_size_.lower_bound({size + alignment - 1, 0});
    if (found == by_size_.end()) {
      return std::nullopt;
    }
  }
  // Size and offset are copied out because erase_free removes the entry that found points to.
  const VkDeviceSize range_size = found->first;
  const VkDeviceSize range_offset = found->second;
  const VkDeviceSize aligned = align_up(range_offset, alignment);
  erase_free(by_offset_.find(range_offset));
  // What is left before and after the allocation becomes free again. In the example above, 256 to
  // 512 and 768 to 1280 go back. Neither piece can touch another free range, since free has merged
  // neighbours.
  if (aligned > range_offset) {
    insert_free(range_offset, aligned - range_offset);
  }
  const VkDeviceSize end = aligned + size;
  if (end < range_offset + range_size) {
    insert_free(end, range_offset + range_size - end);
  }
  return aligned;
}

// Offset and size must be exactly those of an earlier allocate; nothing here checks for a range
// that is already free. Merging on both sides keeps neighbouring free ranges from existing apart:
// with 0 to 256 and 512 to 1024 free, giving back 256 to 512 leaves the single range 0 to 1024.
void GpuRangeAllocator::free(VkDeviceSize offset, VkDeviceSize size) {
  VkDeviceSize start = offset;
  VkDeviceSize end = offset + size;
  auto next = by_offset_.lower_bound(offset);
  if (next != by_offset_.end() && next->first == end) {
    end += next->second.size;
    // The following entry is fetched before the erase, which would invalidate next; the search for
    // the range in front still starts from it.
    auto after = std::next(next);
    erase_free(next);
    next = after;
  }
  if (next != by_offset_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size == start) {
      start = prev->first;
      erase_free(prev);
    }
  }
  insert_free(start, end - start);
}

VkDeviceSize GpuRangeAllocator::largest_free_range() const {
  // The size index is ordered by size first, so its last entry is the largest range.
  return by_size_.empty() ? 0 : by_size_.rbegin()->first;
}

// ---------------------------------------------------------------------------------
// Allocator

struct GpuMemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Start of the whole block's mapping, or null for memory the host cannot see. It stays mapped as
  // long as the block lives, and sub-allocations point into it.
  void* mapped = nullptr;
  uint32_t memory_type = 0;
  // Sub-allocations in use; at 0 the block may be given back to the driver.
  uint32_t live = 0;
  // Together with transient and memory_type this names the pool the block sits in. gpu_memory_free
  // finds the pool from these again, so they must not change after creation.
  bool linear = true;
  bool transient = false;
  GpuRangeAllocator ranges;
  explicit GpuMemoryBlock(VkDeviceSize size) : ranges(size) {}
};

// Totals of one memory type. The dedicated numbers are a part of the allocation numbers, not an
// addition to them.
struct TypeCounters {
  uint32_t allocations = 0;
  VkDeviceSize allocation_bytes = 0;
  uint32_t dedicated = 0;
  VkDeviceSize dedicated_bytes = 0;
};

struct GpuAllocator {
  GpuAllocatorDesc desc;
  VkPhysicalDeviceMemoryProperties props{};
  VkDeviceSize block_size = kDefaultBlockSize;
  VkDeviceSize dedicated_threshold = kDefaultBlockSize / 2;
  // Not recursive: the helpers below expect it to be held and must not call gpu_memory_alloc,
  // gpu_memory_free or gpu_memory_heap_stats.
  std::mutex lock;
  // Four pools per memory type, by pool_index: linear or not, lasting or transient.
  std::vector<std::vector<std::unique_ptr<GpuMemoryBlock>>> pools;
  std::vector<TypeCounters> counters;
  // Numbers the blocks in their debug names; it does not go down when a block is freed.
  uint32_t blocks_made = 0;
};

namespace {

constexpr uint32_t kPoolsPerType = 4;

std::size_t pool_index(uint32_t type, bool linear, bool transient) {
  // Transient adds 2 and non-linear adds 1: a lasting linear block of type 2 goes to pool 8, a
  // transient non-linear one to pool 11.
  return std::size_t{kPoolsPerType} * type + (transient ? 2 : 0) + (linear ? 0 : 1);
}

// Memory of a host-visible type is mapped at once and in full, because Vulkan does not allow a
// memory object to be mapped twice at a time and the allocations in a block must share the
// mapping. On failure both outputs are null and nothing is left allocated.
VkResult allocate_memory(GpuAllocator* a, VkDeviceSize size, uint32_t type, VkBuffer for_buffer, VkImage for_image,
                         VkDeviceMemory* memory, void** mapped) {
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  const void* chain = nullptr;
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  if (a->desc.device_address) {
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    chain = &flags;
  }
  // Declared outside the condition because the chain points to it until vkAllocateMemory returns;
  // the same holds for flags above.
  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  if (for_buffer != VK_NULL_HANDLE || for_image != VK_NULL_HANDLE) {
    dedicated.buffer = for_buffer;
    dedicated.image = for_image;
    dedicated.pNext = chain;
    chain = &dedicated;
  }
  info.pNext = chain;
  *mapped = nullptr;
  VkResult r = vkAllocateMemory(a->desc.device, &info, nullptr, memory);
  if (r != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    return r;
  }
  if (a->props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    r = vkMapMemory(a->desc.device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
    if (r != VK_SUCCESS) {
      vkFreeMemory(a->desc.device, *memory, nullptr);
      *memory = VK_NULL_HANDLE;
      *mapped = nullptr;
      return r;
    }
  }
  return VK_SUCCESS;
}

void release_memory(GpuAllocator* a, VkDeviceMemory memory, void* mapped) {
  if (mapped) {
    vkUnmapMemory(a->desc.device, memory);
  }
  vkFreeMemory(a->desc.device, memory, nullptr);
}

VkResult alloc_dedicated(GpuAllocator* a, const VkMemoryRequirements& req, uint32_t type, VkBuffer buffer,
                         VkImage image, GpuAllocation* out) {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkResult r = allocate_memory(a, req.size, type, buffer, image, &memory, &mapped);
  if (r != VK_SUCCESS) {
    return r;
  }
  // A dedicated allocation has offset 0 and no block; gpu_memory_free goes by its dedicated flag
  // and frees the whole memory object.
  grdSetDebugName(VK_OBJECT_TYPE_DEVICE_MEMORY, memory, fmt::format("GpuDedicatedMemory:type {0}", type));
  *out = GpuAllocation{memory, 0, req.size, mapped, type, true, nullptr};
  TypeCounters& c = a->counters[type];
  ++c.allocations;
  c.allocation_bytes += req.size;
  ++c.dedicated;
  c.dedicated_bytes += req.size;
  return VK_SUCCESS;
}

VkResult alloc_in_blocks(GpuAllocator* a, const VkMemoryRequirements& req, uint32_t type, bool linear, bool transient,
                         GpuAllocation* out) {
  auto& pool = a->pools[pool_index(type, linear, transient)];
  // Size and alignment are both raised to the granule: a request for 300 bytes takes 512. The
  // rounded size is the one stored in the allocation and counted, so the free gives back the same
  // range.
  const VkDeviceSize size = align_up(req.size, kGranule);
  const VkDeviceSize alignment = std::max(req.alignment, kGranule);
  GpuMemoryBlock* block = nullptr;
  std::optional<VkDeviceSize> offset;
  for (auto& candidate : pool) {
    // Skips full blocks without searching their ranges; a block that passes may still refuse
    // because of fragmentation.
    if (candidate->ranges.free_bytes() < size) {
      continue;
    }
    offset = candidate->ranges.allocate(size, alignment);
    if (offset) {
      block = candidate.get();
      break;
    }
  }
  if (!block) {
    // A new block; when the heap is short, try smaller ones down to the request.
    VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // With blocks of 64 MiB and a request of 20 MiB, 64 and then 32 are tried; 16 would no longer
    // hold it, so the loop ends and the last error is returned.
    for (VkDeviceSize block_size = a->block_size; block_size >= size; block_size /= 2) {
      VkDeviceMemory memory = VK_NULL_HANDLE;
      void* mapped = nullptr;
      last = allocate_memory(a, block_size, type, VK_NULL_HANDLE, VK_NULL_HANDLE, &memory, &mapped);
      if (last == VK_SUCCESS) {
        auto made = std::make_unique<GpuMemoryBlock>(block_size);
        made->memory = memory;
        made->mapped = mapped;
        made->memory_type = type;
        made->linear = linear;
        made->transient = transient;
        grdSetDebugName(VK_OBJECT_TYPE_DEVICE_MEMORY, memory,
                        fmt::format("GpuMemoryBlock:type {0}:{1}", type, a->blocks_made++));
        block = made.get();
        pool.push_back(std::move(made));
        break;
      }
      // Halving helps only against lack of memory; any other error would come back at every size.
      if (last != VK_ERROR_OUT_OF_DEVICE_MEMORY && last != VK_ERROR_OUT_OF_HOST_MEMORY) {
        break;
      }
    }
    if (!block) {
      return last;
    }
    // The new block is empty, so the request lands at its offset 0, which meets every alignment.
    offset = block->ranges.allocate(size, alignment);
    if (!offset) {
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
  }
  ++block->live;
  void* mapped = block->mapped ? static_cast<uint8_t*>(block->mapped) + *offset : nullptr;
  *out = GpuAllocation{block->memory, *offset, size, mapped, type, false, block};
  TypeCounters& c = a->counters[type];
  ++c.allocations;
  c.allocation_bytes += size;
  return VK_SUCCESS;
}

}  // namespace

GpuAllocator* gpu_allocator_create(const GpuAllocatorDesc& desc) {
  auto* a = new GpuAllocator;
  a->desc = desc;
  vkGetPhysicalDeviceMemoryProperties(desc.physical_device, &a->props);
  // Stays at the maximum when no heap is device local, which leads to the default block size
  // below.
  VkDeviceSize smallest_heap = ~VkDeviceSize(0);
  for (uint32_t h = 0; h < a->props.memoryHeapCount; ++h) {
    if (a->props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      smallest_heap = std::min(smallest_heap, a->props.memoryHeaps[h].size);
    }
  }
  a->block_size = desc.block_size;
  if (a->block_size == 0) {
    // A smallest heap of 256 MiB gives blocks of 32 MiB; the lower bound of 1 MiB keeps very small
    // heaps from getting tiny blocks.
    a->block_size = (smallest_heap < kSmallHeapLimit) ? std::max<VkDeviceSize>(smallest_heap / 8, 1 << 20)
                                                      : kDefaultBlockSize;
  }
  a->dedicated_threshold = desc.dedicated_threshold ? desc.dedicated_threshold : a->block_size / 2;
  // A request larger than a block could not be placed in one, so the threshold may not lie above
  // the block size.
  a->dedicated_threshold = std::min(a->dedicated_threshold, a->block_size);
  a->pools.resize(std::size_t{kPoolsPerType} * a->props.memoryTypeCount);
  a->counters.resize(a->props.memoryTypeCount);
  return a;
}

// Takes no lock, so no other thread may still be using the allocator. Only blocks are freed here:
// dedicated memory is known just to its GpuAllocation and has to go through gpu_memory_free before
// this.
void gpu_allocator_destroy(GpuAllocator* a) {
  if (!a) {
    return;
  }
  uint32_t leaked = 0;
  for (auto& c : a->counters) {
    leaked += c.allocations;
  }
  if (leaked > 0) {
    LOG_WARN("GPU allocator destroyed with %u live allocation(s)", leaked);
  }
  for (auto& pool : a->pools) {
    for (auto& block : pool) {
      release_memory(a, block->memory, block->mapped);
    }
  }
  delete a;
}

VkDeviceSize gpu_allocator_block_size(const GpuAllocator* a) { return a->block_size; }
VkDeviceSize gpu_allocator_dedicated_threshold(const GpuAllocator* a) { return a->dedicated_threshold; }
const VkPhysicalDeviceMemoryProperties& gpu_allocator_memory_properties(const GpuAllocator* a) { return a->props; }

VkResult gpu_memory_alloc(GpuAllocator* a, const VkMemoryRequirements& req, GpuMemoryUsage usage, bool linear,
                          bool want_dedicated, VkBuffer dedicated_for_buffer, VkImage dedicated_for_image,
                          GpuAllocation* out, GpuMemoryLife life) {
  *out = GpuAllocation{};
  if (!a || req.size == 0) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  std::lock_guard<std::mutex> guard(a->lock);
  // With the default sizes the threshold is 32 MiB: a request of exactly that still goes into a
  // block, a larger one gets its own memory.
  const bool dedicated = want_dedicated || req.size > a->dedicated_threshold;
  uint32_t excluded = 0;
  VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // Ends in any case, since each further round rules out one more memory type until none is left
  // to choose.
  for (;;) {
    int32_t type = gpu_memory_choose_type(a->props, req.memoryTypeBits, usage, excluded);
    if (type < 0) {
      // Nothing excluded yet means the resource fits no type at all; otherwise every fitting type
      // was tried and the last out-of-memory error is the answer.
      if (excluded == 0) {
        LOG_ERROR("No memory type fits (type bits 0x%x)", req.memoryTypeBits);
        return VK_ERROR_FEATURE_NOT_PRESENT;
      }
      return last;
    }
    const uint32_t t = static_cast<uint32_t>(type);
    last = dedicated ? alloc_dedicated(a, req, t, dedicated_for_buffer, dedicated_for_image, out)
                     : alloc_in_blocks(a, req, t, linear, life == GpuMemoryLife::kTransient, out);
    if (last == VK_SUCCESS) {
      return VK_SUCCESS;
    }
    if (last != VK_ERROR_OUT_OF_DEVICE_MEMORY && last != VK_ERROR_OUT_OF_HOST_MEMORY) {
      return last;
    }
    excluded |= 1u << t;  // out of memory there: try the next best type
  }
}

void gpu_memory_free(GpuAllocator* a, GpuAllocation& alloc) {
  // The allocation is cleared on every free, so a second call with the same object does nothing. A
  // copy of it does not get cleared and must not be freed as well.
  if (!a || alloc.memory == VK_NULL_HANDLE) {
    return;
  }
  std::lock_guard<std::mutex> guard(a->lock);
  TypeCounters& c = a->counters[alloc.memory_type];
  --c.allocations;
  c.allocation_bytes -= alloc.size;
  if (alloc.dedicated) {
    --c.dedicated;
    c.dedicated_bytes -= alloc.size;
    release_memory(a, alloc.memory, alloc.mapped);
    alloc = GpuAllocation{};
    return;
  }
  GpuMemoryBlock* block = alloc.block;
  block->ranges.free(alloc.offset, alloc.size);
  --block->live;
  if (block->live == 0) {
    // Keep one empty block per pool for the next allocations; free any further one.
    auto& list = a->pools[pool_index(block->memory_type, block->linear, block->transient)];
    bool other_empty = false;
    for (const auto& other : list) {
      if (other.get() != block && other->live == 0) {
        other_empty = true;
        break;
      }
    }
    // Keeping one empty block avoids allocating and freeing driver memory over and over when a
    // single allocation comes and goes. The memory is released before the erase, which destroys
    // the block object.
    if (other_empty) {
      release_memory(a, block->memory, block->mapped);
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == block) {
          list.erase(it);
          break;
        }
      }
    }
  }
  alloc = GpuAllocation{};
}

VkResult gpu_memory_create_buffer(GpuAllocator* a, const VkBufferCreateInfo& info, GpuMemoryUsage usage,
                                  VkBuffer* buffer, GpuAllocation* allocation, GpuMemoryLife life) {
  *buffer = VK_NULL_HANDLE;
  *allocation = GpuAllocation{};
  VkDevice device = a->desc.device;
  VkResult r = vkCreateBuffer(device, &info, nullptr, buffer);
  if (r != VK_SUCCESS) {
    *buffer = VK_NULL_HANDLE;
    return r;
  }
  VkBufferMemoryRequirementsInfo2 req_info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
  req_info.buffer = *buffer;
  VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  req.pNext = &dedicated;
  vkGetBufferMemoryRequirements2(device, &req_info, &req);
  const bool want_dedicated = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  // Repeats the decision of gpu_memory_alloc, so the buffer is named in the dedicated allocation
  // exactly when one is made. Memory tied to one buffer may not be shared, and so a block must not
  // get the handle; change both tests together.
  const bool is_dedicated = want_dedicated || req.memoryRequirements.size > a->dedicated_threshold;
  r = gpu_memory_alloc(a, req.memoryRequirements, usage, true, want_dedicated, is_dedicated ? *buffer : VK_NULL_HANDLE,
                       VK_NULL_HANDLE, allocation, life);
  if (r == VK_SUCCESS) {
    r = vkBindBufferMemory(device, *buffer, allocation->memory, allocation->offset);
    if (r != VK_SUCCESS) {
      // Returns the range and clears the allocation; the buffer itself is destroyed by the shared
      // failure path below.
      gpu_memory_free(a, *allocation);
    }
  }
  if (r != VK_SUCCESS) {
    vkDestroyBuffer(device, *buffer, nullptr);
    *buffer = VK_NULL_HANDLE;
  }
  return r;
}

// The buffer goes before its memory, so the range is not handed out again while a buffer is still
// bound to it. The GPU must have finished with it, as nothing here waits.
void gpu_memory_destroy_buffer(GpuAllocator* a, VkBuffer buffer, GpuAllocation& allocation) {
  if (buffer != VK_NULL_HANDLE) {
    vkDestroyBuffer(a->desc.device, buffer, nullptr);
  }
  gpu_memory_free(a, allocation);
}

VkResult gpu_memory_create_image(GpuAllocator* a, const VkImageCreateInfo& info, GpuMemoryUsage usage,
                                 VkImage* image, GpuAllocation* allocation) {
  *image = VK_NULL_HANDLE;
  *allocation = GpuAllocation{};
  VkDevice device = a->desc.device;
  VkResult r = vkCreateImage(device, &info, nullptr, image);
  if (r != VK_SUCCESS) {
    *image = VK_NULL_HANDLE;
    return r;
  }
  VkImageMemoryRequirementsInfo2 req_info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
  req_info.image = *image;
  VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  req.pNext = &dedicated;
  vkGetImageMemoryRequirements2(device, &req_info, &req);
  const bool want_dedicated = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
  const bool is_dedicated = want_dedicated || req.memoryRequirements.size > a->dedicated_threshold;
  // The tiling chooses the pool: images with linear tiling share blocks with buffers, others get
  // separate ones. This keeps the two kinds from being neighbours in a block, where Vulkan may
  // demand extra distance (bufferImageGranularity).
  r = gpu_memory_alloc(a, req.memoryRequirements, usage, info.tiling == VK_IMAGE_TILING_LINEAR, want_dedicated,
                       VK_NULL_HANDLE, is_dedicated ? *image : VK_NULL_HANDLE, allocation);
  if (r == VK_SUCCESS) {
    r = vkBindImageMemory(device, *image, allocation->memory, allocation->offset);
    if (r != VK_SUCCESS) {
      gpu_memory_free(a, *allocation);
    }
  }
  if (r != VK_SUCCESS) {
    vkDestroyImage(device, *image, nullptr);
    *image = VK_NULL_HANDLE;
  }
  return r;
}

// Same order and same condition as for buffers: image first, then memory, once the GPU no longer
// uses either.
void gpu_memory_destroy_image(GpuAllocator* a, VkImage image, GpuAllocation& allocation) {
  if (image != VK_NULL_HANDLE) {
    vkDestroyImage(a->desc.device, image, nullptr);
  }
  gpu_memory_free(a, allocation);
}

uint32_t gpu_memory_heap_count(const GpuAllocator* a) { return a ? a->props.memoryHeapCount : 0; }

GpuHeapStats gpu_memory_heap_stats(GpuAllocator* a, uint32_t heap) {
  GpuHeapStats s;
  if (!a || heap >= a->props.memoryHeapCount) {
    return s;
  }
  std::lock_guard<std::mutex> guard(a->lock);
  s.heap_size = a->props.memoryHeaps[heap].size;
  // Several memory types can draw on the same heap, so the pools and counters of each matching
  // type are added up.
  for (uint32_t t = 0; t < a->props.memoryTypeCount; ++t) {
    if (a->props.memoryTypes[t].heapIndex != heap) {
      continue;
    }
    for (uint32_t p = 0; p < kPoolsPerType; ++p) {
      for (const auto& block : a->pools[std::size_t{kPoolsPerType} * t + p]) {
        ++s.block_count;
        // Counts whole blocks, free ranges included, while allocation_bytes counts what was handed
        // out. Dedicated memory is not in the block numbers.
        s.block_bytes += block->ranges.size();
      }
    }
    const TypeCounters& c = a->counters[t];
    s.allocation_count += c.allocations;
    s.allocation_bytes += c.allocation_bytes;
    s.dedicated_count += c.dedicated;
    s.dedicated_bytes += c.dedicated_bytes;
  }
  // The budget structure may be chained only where the device supports the memory budget
  // extension. Its numbers come from the driver and also reflect memory not taken through this
  // allocator.
  if (a->desc.memory_budget) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    props2.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(a->desc.physical_device, &props2);
    s.budget = budget.heapBudget[heap];
    s.driver_usage = budget.heapUsage[heap];
  }
  return s;
}
