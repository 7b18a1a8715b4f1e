#include "engine/api/grd_buffer.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "engine/api/grd_context.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/memory_give_back.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr VkAccessFlags kBarrierAccess =
    VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// A staging block of a frame slot: a registered staging record, filled from the start.
struct StagingBlock {
  int32_t id = 0;
  uint64_t size = 0;
  uint64_t used = 0;
};

}  // namespace

// A shared buffer whose ranges are small buffers written at their creation.
struct GpuBufferRangeBlock {
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation allocation;
  GpuRangeAllocator ranges{kBufferRangeBlockSize};
  VkDeviceSize alignment = 16;
  uint32_t live = 0;
};

namespace {

// The records of the registry. A model of thousands of small meshes registers
// hundreds of thousands of buffers (five a level): each record in a node of its
// own, with its slot in a table of buckets, took about a third more than the
// record and scattered the heap with small blocks between the ones a load frees.
// Records sit in chunks that never move (a record's address holds while it
// lives), and the slots of records that went are taken again first; a flat table
// finds an id's slot.
class RecordStore {
 public:
  GpuBufferRecord* find(int32_t id) {
    const auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &at(it->second);
  }
  void add(GpuBufferRecord&& record) {
    uint32_t slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (used_ == chunks_.size() * kChunk) {
        chunks_.push_back(std::make_unique<GpuBufferRecord[]>(kChunk));
      }
      slot = used_++;
    }
    slots_[record.id] = slot;
    at(slot) = std::move(record);
  }
  void erase(int32_t id) {
    const auto it = slots_.find(id);
    if (it == slots_.end()) return;
    at(it->second) = GpuBufferRecord{};  // its name goes now
    free_.push_back(it->second);
    slots_.erase(it);
  }
  std::size_t size() const { return slots_.size(); }
  template <class Visit>
  void for_each(Visit&& visit) {
    for (const auto& [id, slot] : slots_) visit(at(slot));
  }
  void clear() { *this = RecordStore{}; }

 private:
  static constexpr uint32_t kChunk = 1024;
  GpuBufferRecord& at(uint32_t slot) { return chunks_[slot / kChunk][slot % kChunk]; }

  std::vector<std::unique_ptr<GpuBufferRecord[]>> chunks_;
  uint32_t used_ = 0;  // slots ever used, from the first chunk on
  std::vector<uint32_t> free_;
  HashMap<int32_t, uint32_t> slots_;
};

// Each name of a buffer kept once, with how many records have it.
std::unordered_map<std::string, uint32_t>& buffer_names() {
  static auto& names = *new std::unordered_map<std::string, uint32_t>;  // records outlive statics at exit
  return names;
}

struct BufferState {
  RecordStore records;
  std::vector<std::unique_ptr<GpuBufferRangeBlock>> range_blocks;
  std::size_t range_block_current = 0;  // where the next range is looked for first
  uint64_t range_blocks_made = 0;       // for the blocks' names
  int32_t next_id = 1;
  std::array<GpuBufferRing, 4> rings{};
  // Per ring slot (the rings move with the frame slots): the staging blocks taken
  // while it was current, freed when it is entered again.
  std::array<std::vector<StagingBlock>, 3> staging_blocks{};
  uint64_t staging_blocks_made = 0;  // for the blocks' names
  std::unordered_set<std::string> clamp_reported;
};

BufferState& state() {
  static BufferState& s = *new BufferState;  // never destroyed: the exit-time shutdown still uses it
  return s;
}

struct KindInfo {
  VkBufferUsageFlags usage;
  GpuMemoryUsage memory;
  bool mapped;
  bool size_warning;
};

KindInfo kind_info(GpuBufferKind kind) {
  constexpr VkBufferUsageFlags src_dst = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  switch (kind) {
    case GpuBufferKind::kStorage:
      return {VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | src_dst |
                  VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
              GpuMemoryUsage::kDeviceLocal, false, true};
    case GpuBufferKind::kStorageGeneric:
      return {VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                  VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | src_dst,
              GpuMemoryUsage::kDeviceLocal, false, true};
    case GpuBufferKind::kIndex:
      // Transfer source too: geometry clones copy triangles on the GPU and tests read them back.
      return {VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | src_dst,
              GpuMemoryUsage::kDeviceLocal, false, true};
    case GpuBufferKind::kStaging: return {src_dst, GpuMemoryUsage::kHostUpload, true, true};
    case GpuBufferKind::kConstant:
      return {VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, GpuMemoryUsage::kHostUpload, true, false};
    case GpuBufferKind::kIndirect:
      return {VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                  VK_BUFFER_USAGE_TRANSFER_DST_BIT,
              GpuMemoryUsage::kHostUpload, true, false};
    case GpuBufferKind::kNone: break;
  }
  return {0, GpuMemoryUsage::kDeviceLocal, false, false};
}

// `life`: the blocks its memory may share (gpu_memory.h).
// The kind's usage, without device addresses where the device has none.
KindInfo kind_info_on(const DeviceContext& ctx, GpuBufferKind kind) {
  KindInfo info = kind_info(kind);
  if (!ctx.buffer_device_address) {
    info.usage &= ~VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  }
  return info;
}

// What every buffer's creation looks at first: a device, and a size. False
// (logged) when the buffer cannot be made.
bool creatable(const GpuBuffer* handle, const DeviceContext& ctx) {
  if (!ctx.allocator || ctx.vk_device() == VK_NULL_HANDLE) {
    LOG_ERROR("No GPU device: buffer of %llu bytes not created", static_cast<unsigned long long>(handle->size));
    return false;
  }
  if (handle->size == 0) {
    LOG_ERROR("Buffer of 0 bytes not created");
    return false;
  }
  return true;
}

bool create_record(GpuBuffer* handle, GpuBufferKind kind, bool size_warning = true,
                   GpuMemoryLife life = GpuMemoryLife::kLasting) {
  if (!handle) {
    return false;
  }
  handle->id = 0;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!creatable(handle, ctx)) {
    return false;
  }
  KindInfo info = kind_info_on(ctx, kind);
  if ((info.usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) && ctx.max_storage_buffer_range > 0 &&
      handle->size > ctx.max_storage_buffer_range) {
    // Bound to what a storage binding can reach; the owner sees the lowered size.
    handle->size = ctx.max_storage_buffer_range;
    if (state().clamp_reported.insert(fmt::format("{0}", static_cast<int>(kind))).second) {
      LOG_WARN("Buffer larger than the device's storage buffer range; created at %llu bytes",
               static_cast<unsigned long long>(handle->size));
    }
  }
  if (size_warning && info.size_warning && handle->size > kBufferSizeWarning) {
    LOG_ERROR("--------BUFFER: %d MB\n", static_cast<int>(handle->size / 1000000));
  }

  VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Rounded up to whole 32-bit words, so a fill of the whole buffer (which works in
  // words) reaches its last byte.
  create.size = (handle->size + 3) & ~uint64_t(3);
  create.usage = info.usage;
  create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  GpuBufferRecord record;
  record.own_allocation = std::make_unique<GpuAllocation>();
  GpuAllocation& allocation = *record.own_allocation;
  VkResult r = gpu_memory_create_buffer(ctx.allocator, create, info.memory, &record.buffer, &allocation, life);
  if (!VK_CHECK_RESULT(r)) {
    LOG_ERROR("GPU buffer of %llu bytes could not be created", static_cast<unsigned long long>(handle->size));
    return false;
  }
  if (info.mapped && !allocation.mapped) {
    LOG_ERROR("Host-visible buffer of %llu bytes got no mapping", static_cast<unsigned long long>(handle->size));
    gpu_memory_destroy_buffer(ctx.allocator, record.buffer, allocation);
    return false;
  }
  BufferState& s = state();
  record.id = s.next_id++;
  record.size = handle->size;
  record.usage = info.usage;
  record.mapped = info.mapped ? allocation.mapped : nullptr;
  record.kind = kind;
  handle->id = record.id;
  s.records.add(std::move(record));
  return true;
}

uint64_t round_up(uint64_t value, uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// A new shared buffer for ranges; null (logged) when the device has no memory for it.
GpuBufferRangeBlock* add_range_block(DeviceContext& ctx) {
  BufferState& s = state();
  auto block = std::make_unique<GpuBufferRangeBlock>();
  VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  create.size = kBufferRangeBlockSize;
  // Storage and index ranges share the blocks: a level of a mesh takes both.
  create.usage = kind_info_on(ctx, GpuBufferKind::kStorage).usage | kind_info_on(ctx, GpuBufferKind::kIndex).usage;
  create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!VK_CHECK_RESULT(gpu_memory_create_buffer(ctx.allocator, create, GpuMemoryUsage::kDeviceLocal, &block->buffer,
                                                &block->allocation))) {
    LOG_ERROR("No shared buffer of %llu bytes for small buffers", static_cast<unsigned long long>(create.size));
    return nullptr;
  }
  // Every range starts where a binding of either kind may start, and on a
  // 16-byte boundary whatever the device allows (vectors read through addresses).
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
  block->alignment = std::max<VkDeviceSize>(
      {16, properties.limits.minStorageBufferOffsetAlignment, properties.limits.minUniformBufferOffsetAlignment});
  grdSetDebugName(VK_OBJECT_TYPE_BUFFER, block->buffer, fmt::format("BufferRanges:{0}", s.range_blocks_made++));
  s.range_blocks.push_back(std::move(block));
  s.range_block_current = s.range_blocks.size() - 1;
  return s.range_blocks.back().get();
}

struct TakenRange {
  GpuBufferRangeBlock* block = nullptr;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;  // what was taken: the size asked, up to the block's alignment
};

// A range of at least `size` bytes of a shared buffer: from the block the last
// range came from, else the first with room (looked for only when that one is
// full, so a load of many ranges looks at each block about once), else a new
// block. Ranges take whole alignment units, so that no free sliver is left
// between two of them (each would be a free range the block keeps track of).
std::optional<TakenRange> take_range(DeviceContext& ctx, VkDeviceSize size) {
  BufferState& s = state();
  const auto try_block = [size](GpuBufferRangeBlock& block) -> std::optional<TakenRange> {
    const VkDeviceSize whole = round_up(size, block.alignment);
    if (block.ranges.free_bytes() < whole) return std::nullopt;
    const std::optional<VkDeviceSize> at = block.ranges.allocate(whole, block.alignment);
    if (!at) return std::nullopt;
    return TakenRange{&block, *at, whole};
  };
  if (s.range_block_current < s.range_blocks.size()) {
    if (auto taken = try_block(*s.range_blocks[s.range_block_current])) {
      return taken;
    }
  }
  for (std::size_t i = 0; i < s.range_blocks.size(); ++i) {
    if (auto taken = try_block(*s.range_blocks[i])) {
      s.range_block_current = i;
      return taken;
    }
  }
  GpuBufferRangeBlock* block = add_range_block(ctx);
  return block ? try_block(*block) : std::nullopt;
}

// As create_record, for a small storage or index buffer as a range of a shared
// buffer.
bool create_range(GpuBuffer* handle, GpuBufferKind kind) {
  handle->id = 0;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!creatable(handle, ctx)) {
    return false;
  }
  // Whole 32-bit words, as a buffer of its own is made (create_record).
  const VkDeviceSize size = (handle->size + 3) & ~uint64_t(3);
  const auto taken = take_range(ctx, size);
  if (!taken) {
    LOG_ERROR("GPU buffer of %llu bytes could not be created", static_cast<unsigned long long>(handle->size));
    return false;
  }
  GpuBufferRangeBlock* block = taken->block;
  const VkDeviceSize at = taken->offset;
  ++block->live;
  const KindInfo info = kind_info_on(ctx, kind);
  BufferState& s = state();
  GpuBufferRecord record;
  record.id = s.next_id++;
  record.size = handle->size;
  record.buffer = block->buffer;
  record.offset = static_cast<uint32_t>(at);
  record.range_block = block;
  record.usage = info.usage;
  record.kind = kind;
  handle->id = record.id;
  s.records.add(std::move(record));
  return true;
}

// What a range took of its shared buffer: its whole 32-bit words, up to the
// block's alignment (take_range).
VkDeviceSize range_taken_size(const GpuBufferRecord& record) {
  return round_up((record.size + 3) & ~uint64_t(3), record.range_block->alignment);
}

// Gives the range back; a block left empty is destroyed unless it is the only
// empty one (kept for the next ranges).
void free_range(const GpuBufferRecord& record) {
  BufferState& s = state();
  GpuBufferRangeBlock* block = record.range_block;
  block->ranges.free(record.offset, range_taken_size(record));
  if (--block->live > 0) {
    return;
  }
  const bool other_empty = std::any_of(s.range_blocks.begin(), s.range_blocks.end(),
                                       [block](const auto& other) { return other.get() != block && other->live == 0; });
  if (!other_empty) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.allocator) {
    gpu_memory_destroy_buffer(ctx.allocator, block->buffer, block->allocation);
  }
  s.range_blocks.erase(std::find_if(s.range_blocks.begin(), s.range_blocks.end(),
                                    [block](const auto& other) { return other.get() == block; }));
  s.range_block_current = 0;
}

void name_buffer(GpuBuffer* handle, const std::string& name) {
  if (GpuBufferRecord* record = gpu_buffer_record(handle->id)) {
    record->name = name;
    grdSetBufferDebugName(handle->id, name);
  }
}

void record_buffer_barrier(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size) {
  VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = kBarrierAccess;
  barrier.dstAccessMask = kBarrierAccess;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       1, &barrier, 0, nullptr);
}

// Fill of a whole buffer (VK_WHOLE_SIZE covers sizes that are not a multiple of 4).
// A range of a shared buffer is filled over its own bytes (whole 32-bit words).
void record_zero_fill_whole(VkCommandBuffer cmd, const GpuBufferRecord& record) {
  const VkDeviceSize size = record.range_block ? range_taken_size(record) : VK_WHOLE_SIZE;
  vkCmdFillBuffer(cmd, record.buffer, record.offset, size, 0);
  record_buffer_barrier(cmd, record.buffer, record.offset, size);
}

void zero_fill(GpuBuffer* handle) {
  GpuBufferRecord* record = gpu_buffer_record(handle->id);
  if (!record) {
    return;
  }
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Buffer <%s> could not be cleared: no command buffer", record->name.c_str());
    return;
  }
  record_zero_fill_whole(rec.cmd, *record);
  grdRecordingEnd(rec);
}

GpuBuffer* new_handle(uint64_t size) {
  auto* h = new GpuBuffer;
  h->size = size;
  h->dirty = 1;
  return h;
}

// The ring slot the staging blocks of the current frame slot are kept under.
uint32_t staging_slot() {
  const GpuBufferRing& ring = state().rings[static_cast<int>(GpuRingKind::kStaging)];
  return ring.count ? ring.current % 3 : 0;
}

// A range of one of the current slot's staging blocks; a new block when the last
// one cannot hold it.
StagingRange block_take(uint64_t size, uint64_t alignment, const char* what) {
  BufferState& s = state();
  std::vector<StagingBlock>& blocks = s.staging_blocks[staging_slot()];
  if (!blocks.empty()) {
    StagingBlock& last = blocks.back();
    const uint64_t at = round_up(last.used, alignment);
    if (at <= last.size && size <= last.size - at) {
      GpuBufferRecord* record = gpu_buffer_record(last.id);
      if (record && record->mapped) {
        last.used = at + size;
        return {record->buffer, at, size, static_cast<uint8_t*>(record->mapped) + at};
      }
    }
  }
  GpuBuffer handle;
  handle.size = std::max<uint64_t>(kStagingBlockSize, round_up(size, kRingAlignment));
  // Not the large-buffer line: a block is as large as what it stages, said already.
  // Transient memory: it shares no memory block with the buffers it fills (on a
  // device whose memory is host memory they are of one memory type), so that when
  // the slot comes round it leaves whole blocks to free, not holes between them.
  if (!create_record(&handle, GpuBufferKind::kStaging, false, GpuMemoryLife::kTransient)) {
    LOG_ERROR("%s: no staging memory for %llu bytes (a block of %llu); dropped", what,
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(handle.size));
    return {};
  }
  const std::string name = fmt::format("StagingBlock:Slot {0}:{1}", staging_slot(), s.staging_blocks_made++);
  GpuBufferRecord* record = gpu_buffer_record(handle.id);
  record->name = name;
  grdSetBufferDebugName(handle.id, name);
  blocks.push_back({handle.id, handle.size, size});
  return {record->buffer, 0, size, static_cast<uint8_t*>(record->mapped)};
}

void free_staging_blocks(std::vector<StagingBlock>& blocks) {
  for (const StagingBlock& block : blocks) {
    gpu_buffer_destroy_now(block.id);
  }
  blocks.clear();
}

BufferBinding ring_take(GpuRingKind kind, uint32_t size, bool report_full = true) {
  GpuBufferRing& ring = state().rings[static_cast<int>(kind)];
  static const char* const names[] = {"constant", "storage", "indirect", "staging"};
  if (ring.count == 0) {
    LOG_ERROR("The %s ring does not exist", names[static_cast<int>(kind)]);
    return {};
  }
  GpuBuffer* buffer = ring.buffers[ring.current];
  if (!buffer || buffer->id == 0) {
    return {};
  }
  const uint64_t rounded = (static_cast<uint64_t>(size) + (kRingAlignment - 1)) & ~uint64_t(kRingAlignment - 1);
  if (static_cast<uint64_t>(ring.offset) + rounded > buffer->size) {
    if (!report_full) {
      return {};  // the caller has somewhere else to go
    }
    ring.overflowed = true;
    if (!ring.overflow_reported) {
      LOG_ERROR(
          "The %s ring is full this frame: %u of %llu bytes used, %u more asked; said again after a frame with room",
          names[static_cast<int>(kind)], ring.offset, static_cast<unsigned long long>(buffer->size), size);
      ring.overflow_reported = true;
    }
    return {};
  }
  BufferBinding binding{1, buffer, size, ring.offset};
  ring.offset += static_cast<uint32_t>(rounded);
  return binding;
}

// The host address of the buffer's first byte where its memory is mapped and
// host-coherent (device memory that is host memory, as the software driver's),
// else null.
uint8_t* host_coherent_bytes(const GpuBufferRecord& record) {
  const GpuAllocation allocation = gpu_buffer_allocation(record);
  if (!allocation.mapped) return nullptr;
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const VkPhysicalDeviceMemoryProperties& types = gpu_allocator_memory_properties(ctx.allocator);
  const uint32_t type = allocation.memory_type;
  const bool coherent = type < types.memoryTypeCount &&
                        (types.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  return coherent ? static_cast<uint8_t*>(allocation.mapped) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Registry

GpuBufferName::GpuBufferName(std::string_view text) {
  if (text.empty()) return;
  auto& names = buffer_names();
  auto it = names.try_emplace(std::string(text), 0).first;
  ++it->second;
  text_ = &it->first;
}

GpuBufferName::GpuBufferName(const GpuBufferName& other) : text_(other.text_) {
  if (text_) ++buffer_names().find(*text_)->second;
}

GpuBufferName& GpuBufferName::operator=(const GpuBufferName& other) {
  if (this != &other) *this = GpuBufferName(other);
  return *this;
}

GpuBufferName& GpuBufferName::operator=(GpuBufferName&& other) noexcept {
  if (this != &other) {
    this->~GpuBufferName();
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

GpuBufferName::~GpuBufferName() {
  if (!text_) return;
  auto& names = buffer_names();
  auto it = names.find(*text_);
  if (--it->second == 0) names.erase(it);
  text_ = nullptr;
}

const std::string& GpuBufferName::str() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::ostream& operator<<(std::ostream& out, const GpuBufferName& name) { return out << name.str(); }

std::size_t gpu_buffer_name_count() { return buffer_names().size(); }

GpuBufferRecord* gpu_buffer_record(int32_t id) { return state().records.find(id); }

GpuAllocation gpu_buffer_allocation(const GpuBufferRecord& record) {
  if (record.own_allocation) return *record.own_allocation;
  if (!record.range_block) return {};
  GpuAllocation allocation = record.range_block->allocation;
  allocation.offset += record.offset;
  allocation.size = range_taken_size(record);
  allocation.mapped = allocation.mapped ? static_cast<uint8_t*>(allocation.mapped) + record.offset : nullptr;
  return allocation;
}

uint64_t gpu_buffer_device_address(const GpuBuffer* buffer) {
  if (!buffer || buffer->id == 0) return 0;
  const GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!record || record->buffer == VK_NULL_HANDLE || !ctx.buffer_device_address ||
      !(record->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) || ctx.vk_device() == VK_NULL_HANDLE) {
    return 0;
  }
  VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  info.buffer = record->buffer;
  return static_cast<uint64_t>(vkGetBufferDeviceAddress(ctx.vk_device(), &info)) + record->offset;
}

std::size_t gpu_buffer_registry_size() { return state().records.size(); }
std::size_t gpu_buffer_range_block_count() { return state().range_blocks.size(); }
int32_t gpu_buffer_next_id() { return state().next_id; }

bool vk_create_buffer_storage(GpuBuffer* h) { return create_record(h, GpuBufferKind::kStorage); }
bool vk_create_buffer_storage_generic(GpuBuffer* h) { return create_record(h, GpuBufferKind::kStorageGeneric); }
bool vk_create_buffer_index(GpuBuffer* h) { return create_record(h, GpuBufferKind::kIndex); }
bool vk_create_buffer_staging(GpuBuffer* h) { return create_record(h, GpuBufferKind::kStaging); }
bool vk_create_buffer_constant(GpuBuffer* h) { return create_record(h, GpuBufferKind::kConstant); }
bool vk_create_buffer_indirect(GpuBuffer* h) { return create_record(h, GpuBufferKind::kIndirect); }

// ---------------------------------------------------------------------------------
// Handles

GpuBuffer* gpu_buffer_create_shadowed(const std::string& name, uint64_t size) {
  GpuBuffer* h = new_handle(size);
  vk_create_buffer_storage(h);
  h->shadow = static_cast<uint8_t*>(std::calloc(h->size ? h->size : 1, 1));
  name_buffer(h, name);
  zero_fill(h);
  return h;
}

GpuBuffer* gpu_buffer_create_storage(const std::string& name, uint64_t size) {
  GpuBuffer* h = new_handle(size);
  vk_create_buffer_storage(h);
  name_buffer(h, name);
  zero_fill(h);
  return h;
}

GpuBuffer* gpu_buffer_create_generic(const std::string& name) {
  GpuBuffer* h = new_handle(kGenericBufferSize);
  vk_create_buffer_storage_generic(h);
  name_buffer(h, name);
  zero_fill(h);
  return h;
}

GpuBuffer* gpu_buffer_create_index(const std::string& name, uint64_t size) {
  GpuBuffer* h = new_handle(size);
  vk_create_buffer_index(h);
  h->shadow = static_cast<uint8_t*>(std::malloc(h->size ? h->size : 1));
  name_buffer(h, name);
  return h;
}

GpuBuffer* gpu_buffer_create_staging(const std::string& name, uint64_t size) {
  GpuBuffer* h = new_handle(size);
  vk_create_buffer_staging(h);
  h->shadow = static_cast<uint8_t*>(std::malloc(h->size ? h->size : 1));
  name_buffer(h, name);
  return h;
}

GpuBuffer* gpu_buffer_create_holding(const std::string& name, GpuBufferKind kind, uint64_t size, const void* data,
                                     uint64_t bytes) {
  GpuBuffer* h = new_handle(size);
  h->dirty = 0;
  if (kind != GpuBufferKind::kStorage && kind != GpuBufferKind::kIndex) {
    LOG_ERROR("Buffer <%s> not created: a buffer holding data at its creation is a storage or an index buffer",
              name.c_str());
    return h;
  }
  const bool range = size <= kBufferRangeLimit;
  if (!(range ? create_range(h, kind) : create_record(h, kind))) {
    return h;
  }
  name_buffer(h, name);
  GpuBufferRecord* record = gpu_buffer_record(h->id);
  bytes = data ? std::min(bytes, record->size) : 0;
  // The whole 32-bit words the buffer was made with (create_record).
  const uint64_t made = (record->size + 3) & ~uint64_t(3);
  if (uint8_t* to = host_coherent_bytes(*record)) {
    // Visible to the device's next submission, which makes coherent host writes
    // available to it.
    if (bytes > 0) {
      std::memcpy(to, data, bytes);
    }
    std::memset(to + bytes, 0, made - bytes);
    return h;
  }
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Buffer <%s> holds no data: no command buffer to record its upload", name.c_str());
    return h;
  }
  if (bytes < made) {
    record_zero_fill_whole(rec.cmd, *record);
  }
  gpubufferUpdateRange(rec, h, 0, bytes, data);
  grdRecordingEnd(rec);
  return h;
}

uint32_t gpu_buffer_first_index(const GpuBuffer* buffer) {
  const GpuBufferRecord* record = buffer ? gpu_buffer_record(buffer->id) : nullptr;
  return record ? static_cast<uint32_t>(record->offset / sizeof(uint32_t)) : 0;
}

void gpu_buffer_release(GpuBuffer* buffer) {
  if (!buffer) {
    return;
  }
  if (buffer->id != 0) {
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    if (ctx.deletion_slot.count > 0) {
      ctx.buffer_deletion_lists[ctx.deletion_slot.current].push_back(buffer->id);
    } else {
      gpu_buffer_destroy_now(buffer->id);
    }
  }
  std::free(buffer->shadow);
  delete buffer;
}

void gpu_buffer_destroy_now(int32_t id) {
  auto& records = state().records;
  GpuBufferRecord* record = records.find(id);
  if (!record) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (record->range_block) {
    free_range(*record);
  } else if (ctx.allocator) {
    gpu_memory_destroy_buffer(ctx.allocator, record->buffer, *record->own_allocation);
  }
  records.erase(id);
}

// ---------------------------------------------------------------------------------
// Writes

GpuUploadPath gpu_upload_path(bool mapped, uint64_t offset, uint64_t size, uint32_t staging_offset,
                              uint64_t staging_size) {
  if (size == 0) {
    return GpuUploadPath::kNone;
  }
  if (mapped) {
    return GpuUploadPath::kMapped;
  }
  if (size <= kInlineUploadLimit && offset % 4 == 0 && size % 4 == 0) {
    return GpuUploadPath::kInline;
  }
  const uint64_t rounded = (size + (kRingAlignment - 1)) & ~uint64_t(kRingAlignment - 1);
  if (size > kBigUploadLimit || staging_offset > staging_size || rounded > staging_size - staging_offset) {
    return GpuUploadPath::kSlotStaging;
  }
  return GpuUploadPath::kStaged;
}

StagingRange staging_take(uint64_t size, uint64_t alignment, uint64_t ring_limit, const char* what) {
  if (size == 0) {
    LOG_ERROR("%s: no staging range of 0 bytes", what);
    return {};
  }
  alignment = std::max<uint64_t>(alignment, 1);
  GpuBufferRing& ring = state().rings[static_cast<int>(GpuRingKind::kStaging)];
  GpuBuffer* ring_buffer = ring.count ? ring.buffers[ring.current] : nullptr;
  if (size <= ring_limit && ring_buffer && ring_buffer->id && size <= UINT32_MAX) {
    // Ring offsets are multiples of kRingAlignment; a range that must be aligned to
    // something else starts further in, and the bytes skipped stay unused.
    const uint64_t start = round_up(ring.offset, alignment);
    const uint64_t skipped = start - ring.offset;
    if (start <= ring_buffer->size && size + skipped <= ring_buffer->size - ring.offset &&
        skipped + size <= UINT32_MAX) {
      BufferBinding taken = ring_take(GpuRingKind::kStaging, static_cast<uint32_t>(skipped + size), false);
      const GpuBufferRecord* record = taken.kind == 1 ? gpu_buffer_record(taken.buffer->id) : nullptr;
      if (record && record->mapped) {
        const uint64_t at = taken.offset + skipped;
        return {record->buffer, at, size, static_cast<uint8_t*>(record->mapped) + at};
      }
    }
  }
  return block_take(size, alignment, what);
}

uint64_t staging_blocks_bytes() {
  uint64_t total = 0;
  for (const StagingBlock& block : state().staging_blocks[staging_slot()]) {
    total += block.size;
  }
  return total;
}

void gpu_buffer_write(GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data) {
  if (!buffer || size == 0) {
    return;
  }
  GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  if (!record) {
    LOG_ERROR("Write to a buffer without GPU side (id %d)", buffer->id);
    return;
  }
  if (record->mapped) {
    if (offset > record->size || size > record->size - offset) {
      LOG_ERROR("Write of %llu bytes at %llu outside buffer <%s> of %llu bytes",
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset), record->name.c_str(),
                static_cast<unsigned long long>(record->size));
      return;
    }
    std::memcpy(static_cast<uint8_t*>(record->mapped) + offset, data, size);
    return;
  }
  GpuRecording rec = grdRecordingBegin();
  gpubufferUpdateRange(rec, buffer, offset, size, data);
  grdRecordingEnd(rec);
}

bool gpu_buffer_write_unread(GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data) {
  const GpuBufferRecord* record = buffer ? gpu_buffer_record(buffer->id) : nullptr;
  uint8_t* to = record ? host_coherent_bytes(*record) : nullptr;
  if (!to || offset > record->size || size > record->size - offset) {
    return false;
  }
  // No work of the device reads the buffer yet (the caller's word): the next
  // submission sees the bytes, as coherent host writes are made available to it,
  // and no command has to carry them.
  if (size > 0) std::memcpy(to + offset, data, size);
  return true;
}

void gpubufferUpdateRange(GpuRecording& rec, GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data) {
  if (!buffer || size == 0) {
    return;
  }
  GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  if (!record) {
    LOG_ERROR("Upload to a buffer without GPU side (id %d)", buffer->id);
    return;
  }
  if (offset > record->size || size > record->size - offset) {
    LOG_ERROR("Upload of %llu bytes at %llu outside buffer <%s> of %llu bytes", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(offset), record->name.c_str(),
              static_cast<unsigned long long>(record->size));
    return;
  }
  const GpuBufferRing& staging = state().rings[static_cast<int>(GpuRingKind::kStaging)];
  GpuBuffer* staging_buffer = staging.count ? staging.buffers[staging.current] : nullptr;
  const uint64_t staging_size = staging_buffer && staging_buffer->id ? staging_buffer->size : 0;
  const GpuUploadPath path = gpu_upload_path(record->mapped != nullptr, offset, size, staging.offset, staging_size);

  if (path == GpuUploadPath::kMapped) {
    std::memcpy(static_cast<uint8_t*>(record->mapped) + offset, data, size);
    if (rec.cmd != VK_NULL_HANDLE) {
      record_buffer_barrier(rec.cmd, record->buffer, record->offset + offset, size);
    }
    return;
  }
  if (rec.cmd == VK_NULL_HANDLE) {
    LOG_ERROR("Upload to <%s> dropped: no command buffer to record it", record->name.c_str());
    return;
  }
  const VkBuffer dst = record->buffer;
  const uint64_t at = record->offset + offset;  // in the Vulkan buffer
  if (path == GpuUploadPath::kInline) {
    record_buffer_barrier(rec.cmd, dst, at, size);
    vkCmdUpdateBuffer(rec.cmd, dst, at, size, data);
  } else {
    // The ring or a staging block of the slot, as gpu_upload_path chose: the ring
    // only when the upload is small and the ring has room.
    const uint64_t ring_limit = path == GpuUploadPath::kStaged ? kBigUploadLimit : 0;
    const std::string what = fmt::format("Upload to <{0}>", record->name.str());
    const StagingRange source = staging_take(size, 4, ring_limit, what.c_str());
    if (source.buffer == VK_NULL_HANDLE) {
      return;
    }
    std::memcpy(source.mapped, data, size);
    record_buffer_barrier(rec.cmd, dst, at, size);
    const VkBufferCopy copy{source.offset, at, size};
    vkCmdCopyBuffer(rec.cmd, source.buffer, dst, 1, &copy);
  }
  record_buffer_barrier(rec.cmd, dst, at, size);
}

bool gpu_buffer_copy(GpuBuffer* src, GpuBuffer* dst) {
  if (!src || !dst) {
    return true;
  }
  const uint64_t n = std::min(src->size, dst->size);
  if (src->shadow && dst->shadow && n > 0) {
    std::memcpy(dst->shadow, src->shadow, n);
  }
  if (src->id != 0 && dst->id != 0 && !src->dirty && !dst->dirty && n > 0) {
    const GpuBufferRecord* s = gpu_buffer_record(src->id);
    const GpuBufferRecord* d = gpu_buffer_record(dst->id);
    if (s && d) {
      GpuRecording rec = grdRecordingBegin();
      if (rec.cmd != VK_NULL_HANDLE) {
        VkBufferCopy copy{s->offset, d->offset, n};
        vkCmdCopyBuffer(rec.cmd, s->buffer, d->buffer, 1, &copy);
        record_buffer_barrier(rec.cmd, d->buffer, d->offset, n);
        grdRecordingEnd(rec);
      }
    }
  }
  dst->dirty |= src->dirty;
  return true;
}

void buffer_copy_region(GpuRecording& rec, GpuBuffer* src, uint64_t size, GpuBuffer* dst) {
  if (!src || !dst || rec.cmd == VK_NULL_HANDLE) {
    return;
  }
  const GpuBufferRecord* s = gpu_buffer_record(src->id);
  const GpuBufferRecord* d = gpu_buffer_record(dst->id);
  if (!s || !d) {
    LOG_ERROR("Copy between buffers without GPU side (ids %d, %d)", src->id, dst->id);
    return;
  }
  const uint64_t limit = std::min(s->size, d->size);
  if (size > limit) {
    LOG_ERROR("Copy of %llu bytes from <%s> to <%s> cut to %llu", static_cast<unsigned long long>(size),
              s->name.c_str(), d->name.c_str(), static_cast<unsigned long long>(limit));
    size = limit;
  }
  if (size == 0) {
    return;
  }
  VkBufferCopy copy{s->offset, d->offset, size};
  vkCmdCopyBuffer(rec.cmd, s->buffer, d->buffer, 1, &copy);
  record_buffer_barrier(rec.cmd, d->buffer, d->offset, size);
}

void buffer_copy_region_at(GpuRecording& rec, GpuBuffer* src, uint64_t src_offset, GpuBuffer* dst,
                           uint64_t dst_offset, uint64_t size) {
  if (!src || !dst || rec.cmd == VK_NULL_HANDLE || size == 0) {
    return;
  }
  const GpuBufferRecord* s = gpu_buffer_record(src->id);
  const GpuBufferRecord* d = gpu_buffer_record(dst->id);
  if (!s || !d) {
    LOG_ERROR("Copy between buffers without GPU side (ids %d, %d)", src->id, dst->id);
    return;
  }
  if (src_offset > s->size || size > s->size - src_offset || dst_offset > d->size || size > d->size - dst_offset) {
    LOG_ERROR("Copy of %llu bytes from <%s> at %llu to <%s> at %llu refused: outside the buffers",
              static_cast<unsigned long long>(size), s->name.c_str(), static_cast<unsigned long long>(src_offset),
              d->name.c_str(), static_cast<unsigned long long>(dst_offset));
    return;
  }
  VkBufferCopy copy{s->offset + src_offset, d->offset + dst_offset, size};
  vkCmdCopyBuffer(rec.cmd, s->buffer, d->buffer, 1, &copy);
  record_buffer_barrier(rec.cmd, d->buffer, d->offset + dst_offset, size);
}

void buffer_clear(GpuBuffer* buffer) {
  if (!buffer) {
    return;
  }
  zero_fill(buffer);
}

void buffer_fill(GpuRecording& rec, int32_t id, uint32_t offset, uint32_t size, uint32_t value) {
  const GpuBufferRecord* record = gpu_buffer_record(id);
  if (!record || rec.cmd == VK_NULL_HANDLE || size == 0) {
    return;
  }
  if (offset % 4 != 0 || size % 4 != 0 || static_cast<uint64_t>(offset) + size > record->size) {
    LOG_ERROR("Fill of [%u, %u) refused on buffer <%s> of %llu bytes", offset, offset + size, record->name.c_str(),
              static_cast<unsigned long long>(record->size));
    return;
  }
  vkCmdFillBuffer(rec.cmd, record->buffer, record->offset + offset, size, value);
}

void buffer_fill_barrier(GpuRecording& rec, GpuBuffer* buffer, uint32_t offset, uint32_t size, uint32_t value) {
  if (!buffer) {
    return;
  }
  const GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  if (!record || rec.cmd == VK_NULL_HANDLE || size == 0) {
    return;
  }
  if (offset % 4 != 0 || size % 4 != 0 || static_cast<uint64_t>(offset) + size > record->size) {
    LOG_ERROR("Fill of [%u, %u) refused on buffer <%s> of %llu bytes", offset, offset + size, record->name.c_str(),
              static_cast<unsigned long long>(record->size));
    return;
  }
  vkCmdFillBuffer(rec.cmd, record->buffer, record->offset + offset, size, value);
  record_buffer_barrier(rec.cmd, record->buffer, record->offset + offset, size);
}

void gpu_buffer_barriers(GpuRecording& rec, const std::vector<BufferBinding>& bindings) {
  if (rec.cmd == VK_NULL_HANDLE) {
    return;
  }
  std::vector<VkBufferMemoryBarrier> barriers;
  barriers.reserve(bindings.size());
  for (const BufferBinding& b : bindings) {
    const GpuBufferRecord* record = b.buffer ? gpu_buffer_record(b.buffer->id) : nullptr;
    if (!record || b.size == 0 || b.offset >= record->size) {
      continue;
    }
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = kBarrierAccess;
    barrier.dstAccessMask = kBarrierAccess;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = record->buffer;
    barrier.offset = record->offset + b.offset;
    barrier.size = std::min<uint64_t>(b.size, record->size - b.offset);
    barriers.push_back(barrier);
  }
  vkCmdPipelineBarrier(rec.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       static_cast<uint32_t>(barriers.size()), barriers.data(), 0, nullptr);
}

bool gpu_buffer_read(GpuBuffer* buffer, uint64_t offset, uint64_t size, void* out) {
  if (!buffer) {
    return false;
  }
  GpuBufferRecord* record = gpu_buffer_record(buffer->id);
  if (!record || offset > record->size || size > record->size - offset) {
    LOG_ERROR("Read-back of %llu bytes at %llu refused (buffer id %d)", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(offset), buffer->id);
    return false;
  }
  if (size == 0) {
    return true;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) {
    return false;
  }
  VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  to_host.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  VkBuffer temp = VK_NULL_HANDLE;
  GpuAllocation temp_alloc;
  const uint8_t* source = nullptr;
  if (record->mapped) {
    vkCmdPipelineBarrier(rec.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
    source = static_cast<const uint8_t*>(record->mapped) + offset;
  } else {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!VK_CHECK_RESULT(
            gpu_memory_create_buffer(ctx.allocator, info, GpuMemoryUsage::kHostReadback, &temp, &temp_alloc))) {
      grdRecordingEnd(rec);
      return false;
    }
    grdSetDebugName(VK_OBJECT_TYPE_BUFFER, temp, "ReadbackTemp");
    record_buffer_barrier(rec.cmd, record->buffer, record->offset + offset, size);
    VkBufferCopy copy{record->offset + offset, 0, size};
    vkCmdCopyBuffer(rec.cmd, record->buffer, temp, 1, &copy);
    vkCmdPipelineBarrier(rec.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
    source = static_cast<const uint8_t*>(temp_alloc.mapped);
  }
  bool ok = true;
  if (rec.borrowed) {
    // The frame's root recording: it is submitted and waited for, and goes on.
    grdRecordingFlush(rec);
    grdRecordingEnd(rec);
  } else {
    ok = grdSubmitCommandBufferWait(rec.cmd) == VK_SUCCESS;
  }
  if (ok && source) {
    std::memcpy(out, source, size);
  }
  if (temp != VK_NULL_HANDLE && ok) {
    gpu_memory_destroy_buffer(ctx.allocator, temp, temp_alloc);
  }
  return ok && source;
}

// ---------------------------------------------------------------------------------
// Rings

uint32_t gpu_ring_round(uint32_t size) { return (size + (kRingAlignment - 1)) & ~(kRingAlignment - 1); }

void gpu_buffer_rings_init() {
  BufferState& s = state();
  // The rings move with the frame slots (slot 0 at start-up).
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current % 3;
  for (auto& ring : s.rings) {
    ring = GpuBufferRing{};
    ring.count = 3;
    ring.current = slot;
  }
  for (uint32_t i = 0; i < 3; ++i) {
    GpuBuffer* c = new_handle(kConstantRingSize);
    vk_create_buffer_constant(c);
    name_buffer(c, fmt::format("ConstBuffer {0}", i));
    s.rings[0].buffers[i] = c;
  }
  for (uint32_t i = 0; i < 3; ++i) {
    s.rings[1].buffers[i] = gpu_buffer_create_storage(fmt::format("StorageGPUVisibleBuffer {0}", i), kStorageRingSize);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    GpuBuffer* b = new_handle(kIndirectRingSize);
    vk_create_buffer_indirect(b);
    name_buffer(b, fmt::format("IndirectGPUVisibleBuffer {0}", i));
    s.rings[2].buffers[i] = b;
  }
  for (uint32_t i = 0; i < 3; ++i) {
    s.rings[3].buffers[i] = gpu_buffer_create_staging(fmt::format("StagingGPUVisibleBuffer {0}", i), kStagingRingSize);
  }
}

void gpu_buffer_rings_advance() {
  BufferState& s = state();
  for (auto& ring : s.rings) {
    if (ring.count == 0) {
      continue;
    }
    ring.offset = 0;
    ring.current = (ring.current + 1) % ring.count;
    if (!ring.overflowed) ring.overflow_reported = false;
    ring.overflowed = false;
  }
  // The slot entered is done on the device (grdAdvanceFrame waited for its fence):
  // the copies that read its blocks have run.
  std::vector<StagingBlock>& blocks = s.staging_blocks[staging_slot()];
  uint64_t freed = 0;
  for (const StagingBlock& block : blocks) {
    freed += block.size;
  }
  free_staging_blocks(blocks);
  // What a load staged (a texture; a model where device memory is not
  // host-visible) goes back to the system, not only to the allocator, when its
  // slot comes round after the load; a frame's usual staging is less and is not
  // looked at.
  if (freed >= 2 * kStagingBlockSize) {
    memory_give_back();
  }
}

const GpuBufferRing& gpu_buffer_ring(GpuRingKind kind) { return state().rings[static_cast<int>(kind)]; }

BufferBinding const_ring_write(const void* data, uint32_t size) {
  BufferBinding b = ring_take(GpuRingKind::kConstant, size);
  if (b.kind == 1 && size > 0) {
    gpu_buffer_write(b.buffer, b.offset, size, data);
  }
  return b;
}

BufferBinding indirect_ring_alloc(uint32_t size) { return ring_take(GpuRingKind::kIndirect, size); }

BufferBinding staging_ring_write(const void* data, uint32_t size) {
  BufferBinding b = ring_take(GpuRingKind::kStaging, size);
  if (b.kind == 1 && size > 0) {
    gpu_buffer_write(b.buffer, b.offset, size, data);
  }
  return b;
}

void gpu_buffer_registry_shutdown() {
  BufferState& s = state();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() != VK_NULL_HANDLE && grdWaitQueueDone("the buffers' end") != VK_SUCCESS) {
    LOG_ERROR("The buffers are left to the device, which still works");
    return;
  }
  s.records.for_each([&ctx](GpuBufferRecord& record) {
    if (ctx.allocator && !record.range_block) {
      gpu_memory_destroy_buffer(ctx.allocator, record.buffer, *record.own_allocation);
    }
  });
  s.records.clear();
  for (auto& block : s.range_blocks) {
    if (ctx.allocator) {
      gpu_memory_destroy_buffer(ctx.allocator, block->buffer, block->allocation);
    }
  }
  s.range_blocks.clear();
  s.range_block_current = 0;
  for (auto& ring : s.rings) {
    for (GpuBuffer*& b : ring.buffers) {
      if (b) {
        std::free(b->shadow);
        delete b;
        b = nullptr;
      }
    }
    ring = GpuBufferRing{};
  }
  for (auto& blocks : s.staging_blocks) {
    blocks.clear();  // their records went with the others
  }
  for (auto& list : ctx.buffer_deletion_lists) {
    list.clear();
  }
  s.next_id = 1;
  s.clamp_reported.clear();
}
