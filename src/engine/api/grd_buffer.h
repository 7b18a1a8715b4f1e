// GPU buffers: the handles other code holds (`GpuBuffer`), the process-wide registry
// of their Vulkan side (`GpuBufferRecord`, keyed by integer id), the buffer kinds,
// uploads, copies and fills, and the four per-frame rings (constant, storage,
// indirect, staging) from which passes take short-lived GPU memory.
//
// Lifetime: the creator owns its handle and releases it with gpu_buffer_release; the
// Vulkan buffer then lives until the frame slot it was released in comes round again
// (the third grdAdvanceFrame), which waits for that slot's fence first.
//
// Uploads never wait for the device, and never submit or replace a command buffer
// they were lent (a one-shot write without a frame recording submits its own). The
// copy of an upload is recorded where it is asked for, on the recording the caller
// holds (often the frame's root command buffer, lent to code far down the stack
// inside passes and debug regions), so it runs in the order the data is needed in.
// Its source bytes go into host-visible staging memory that belongs to the current
// frame slot: the slot's staging ring when the upload is small enough and the ring
// has room, else a staging block the slot takes for the purpose (staging_take). A
// slot's staging memory is written again (the ring) or freed (the blocks) only when
// the slot comes round, after its fence: no earlier slot's copy can read overwritten
// bytes. So an upload of any size, at any fill of the ring, costs host memory until
// its slot comes round and never a wait; a frame's staging beyond the ring is what
// it uploaded beyond the ring.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/gpu_memory.h"

struct GpuRecording;

// A buffer handle. `shadow` is an optional CPU copy of `size` bytes; `dirty` says the
// shadow is newer than the GPU copy (set at creation; owners clear it after uploading).
struct GpuBuffer {
  int32_t id = 0;  // 0: no GPU buffer (creation failed)
  uint8_t dirty = 0;
  uint64_t size = 0;
  uint8_t* shadow = nullptr;
};

enum class GpuBufferKind : uint8_t {
  kNone,
  kStorage,         // storage, uniform, transfer src/dst, device address; device memory
  kStorageGeneric,  // index, storage, uniform, transfer src/dst; device memory
  kIndex,           // index, storage, transfer dst; device memory
  kStaging,         // transfer src/dst; mapped host memory
  kConstant,        // uniform; mapped host memory
  kIndirect,        // indirect, storage, transfer dst; mapped host memory
};

// A buffer the shared buffers give ranges of (see gpu_buffer_create_holding).
struct GpuBufferRangeBlock;

// A buffer's name, its text kept once for every record of that name while any
// has it: a model of thousands of small meshes names most of its hundreds of
// thousands of buffers with a few names ("VTXCoords 1 Cards", "Surface"). Empty
// by default. Main thread only, as the records are.
class GpuBufferName {
 public:
  GpuBufferName() = default;
  explicit GpuBufferName(std::string_view text);
  GpuBufferName(const GpuBufferName& other);
  GpuBufferName(GpuBufferName&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  GpuBufferName& operator=(const GpuBufferName& other);
  GpuBufferName& operator=(GpuBufferName&& other) noexcept;
  GpuBufferName& operator=(std::string_view text) { return *this = GpuBufferName(text); }
  ~GpuBufferName();

  const std::string& str() const;
  const char* c_str() const { return str().c_str(); }
  bool operator==(const std::string& text) const { return str() == text; }

 private:
  const std::string* text_ = nullptr;  // a key of the table of names; null: empty
};

// The name's text (log lines, test messages).
std::ostream& operator<<(std::ostream& out, const GpuBufferName& name);

// How many names the table of buffer names holds (diagnostics, tests).
std::size_t gpu_buffer_name_count();

// A buffer's Vulkan side. Its bytes are [offset, offset + size) of `buffer`: a
// buffer of its own starts at 0; a small buffer written at its creation may be a
// range of a buffer shared with others (`range_block` set), which every command,
// binding and read addresses by that offset. `allocation` then describes the
// range (its `mapped` is the range's first byte) and belongs to the shared buffer.
struct GpuBufferRecord {
  int32_t id = 0;
  VkBufferUsageFlags usage = 0;
  uint64_t size = 0;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint32_t offset = 0;  // within a shared buffer of kBufferRangeBlockSize bytes
  GpuBufferKind kind = GpuBufferKind::kNone;
  GpuBufferRangeBlock* range_block = nullptr;
  // The memory of a buffer of its own; null for a range, whose memory is its part
  // of the shared buffer's (gpu_buffer_allocation): a model of thousands of small
  // meshes keeps hundreds of thousands of range records.
  std::unique_ptr<GpuAllocation> own_allocation;
  void* mapped = nullptr;  // persistent host address of the host-visible kinds
  GpuBufferName name;
};

// The memory a record's bytes lie in: a buffer's own allocation, or for a range its
// part of the shared buffer's (offset, size taken and host address its own).
GpuAllocation gpu_buffer_allocation(const GpuBufferRecord& record);

// A range of a GPU buffer (kind 1). Kind 0 with a null buffer means "no range" (what
// the rings return when they are full); kind 0 with `data` is inline data that the
// binding calls copy into the frame's constant ring (buffer_binding_inline).
struct BufferBinding {
  uint8_t kind = 0;
  GpuBuffer* buffer = nullptr;
  uint32_t size = 0;
  uint32_t offset = 0;
  const void* data = nullptr;  // kind 0: the bytes to copy at bind time
};

// Sizes fixed by the design.
inline constexpr uint64_t kBufferSizeWarning = 64000000;
inline constexpr uint64_t kGenericBufferSize = 512000000;
inline constexpr uint32_t kInlineUploadLimit = 2048;
// Uploads above this size take a staging block of their own rather than the ring,
// which stays for the frame's many small uploads.
inline constexpr uint64_t kBigUploadLimit = 4000000;
// Size of the staging blocks a frame slot takes once its ring is full; a larger
// upload gets a block of its own size.
inline constexpr uint64_t kStagingBlockSize = 16u << 20;
inline constexpr uint32_t kRingAlignment = 256;
// The largest buffer gpu_buffer_create_holding makes a range of a shared buffer, and
// the size of those shared buffers.
inline constexpr uint64_t kBufferRangeLimit = 64u << 10;
inline constexpr uint64_t kBufferRangeBlockSize = 4u << 20;
static_assert(kBufferRangeBlockSize <= UINT32_MAX, "a range's offset is kept in 32 bits");

// ----- registry
// The record of an id; null when the id is not registered. A record stays where
// it is (the address holds) until its buffer is destroyed.
GpuBufferRecord* gpu_buffer_record(int32_t id);
std::size_t gpu_buffer_registry_size();
// The shared buffers that hold ranges now (diagnostics, tests).
std::size_t gpu_buffer_range_block_count();
// The id the next record will get.
int32_t gpu_buffer_next_id();

// ----- record creators: fill a record for the handle's size and register it; the
// handle's id is set (0 on failure, after the GPU layer's failure line). A size above
// the device's maxStorageBufferRange is lowered to it for kinds with storage usage
// (the handle's size follows).
bool vk_create_buffer_storage(GpuBuffer* handle);
bool vk_create_buffer_storage_generic(GpuBuffer* handle);
bool vk_create_buffer_index(GpuBuffer* handle);
bool vk_create_buffer_staging(GpuBuffer* handle);
bool vk_create_buffer_constant(GpuBuffer* handle);
bool vk_create_buffer_indirect(GpuBuffer* handle);

// ----- handle creation (dirty = 1, named; a failed creation gives id 0)
GpuBuffer* gpu_buffer_create_shadowed(const std::string& name, uint64_t size);  // zeroed shadow, zero-filled GPU
GpuBuffer* gpu_buffer_create_storage(const std::string& name, uint64_t size);   // zero-filled GPU
GpuBuffer* gpu_buffer_create_generic(const std::string& name);                  // 512,000,000 bytes (or the limit)
GpuBuffer* gpu_buffer_create_index(const std::string& name, uint64_t size);     // shadow not cleared
GpuBuffer* gpu_buffer_create_staging(const std::string& name, uint64_t size);   // mapped; shadow not cleared

// A buffer of `size` bytes of the kind (kStorage or kIndex; any other is refused,
// logged, id 0) that holds `bytes` bytes of `data` from its start and zeros after
// them, with no shadow and `dirty` 0: for data written once (an imported mesh),
// whose only copy is then the device's. A buffer of at most kBufferRangeLimit
// bytes is a range of a buffer shared with others of its size (GpuBufferRecord):
// a model of thousands of small meshes would otherwise make a Vulkan buffer, and
// pay the driver's and the allocator's fixed cost, for each attribute, index list
// and record of each level of each mesh. An indexed indirect draw counts the first
// index of an index buffer that is a range from the shared buffer's start
// (gpu_buffer_first_index). Where the buffer's memory is host-visible
// and coherent (a device whose memory is host memory, as the software driver's)
// the bytes are written through its mapping at once, with no staging and no
// command (the buffer is new: no work of the device can read it yet); elsewhere
// they are uploaded (gpubufferUpdateRange) on a recording of the current slot. A
// failed creation gives id 0 (logged); `bytes` past the size are not written.
GpuBuffer* gpu_buffer_create_holding(const std::string& name, GpuBufferKind kind, uint64_t size, const void* data,
                                     uint64_t bytes);

// Where the buffer's bytes start in the Vulkan buffer they lie in, in 32-bit
// values (offset / 4): 0 for a buffer of its own and for null, more for a range
// of a shared buffer. The first index of an indexed indirect draw from such a
// range (render_context_draw_indexed_indirect).
uint32_t gpu_buffer_first_index(const GpuBuffer* buffer);

// Frees the handle and its shadow now; queues the GPU buffer on the current
// deletion slot. Nothing for null.
void gpu_buffer_release(GpuBuffer* buffer);
// Destroys the Vulkan buffer and its memory and forgets the record (grdAdvanceFrame).
void gpu_buffer_destroy_now(int32_t id);

// ----- writes
// Writes `size` bytes from `data` at `offset`: a copy into mapped memory, else an
// upload recorded on a command buffer of its own and submitted (no wait).
void gpu_buffer_write(GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data);

// For a buffer that no work of the device has read or written since it was made
// (none recorded, none submitted): writes `size` bytes from `data` at `offset`
// through the host mapping of its memory where that memory is host-visible and
// coherent (a device whose memory is host memory, as the software driver's), with
// no staging and no command. False, with nothing written, where its memory is
// not so, the buffer does not exist or the bytes pass its end: the caller uploads
// them (gpubufferUpdateRange), which checks and logs.
bool gpu_buffer_write_unread(GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data);

// The buffer's GPU device address (for buffer references in shaders); 0 when the
// buffer does not exist or the device has no buffer-device-address feature.
uint64_t gpu_buffer_device_address(const GpuBuffer* buffer);

// How an upload reaches a buffer: a copy into mapped memory; inline in the command
// buffer (vkCmdUpdateBuffer); a copy from the frame's staging ring; a copy from a
// staging block of the frame slot.
enum class GpuUploadPath : uint8_t { kNone, kMapped, kInline, kStaged, kSlotStaging };
// Which path an upload of `size` bytes at `offset` takes, whatever the ring's fill:
// inline up to 2,048 bytes with offset and size multiples of 4; a slot staging block
// above 4,000,000 bytes or when the ring (staging_size bytes, staging_offset used)
// cannot hold the data; else the ring.
GpuUploadPath gpu_upload_path(bool mapped, uint64_t offset, uint64_t size, uint32_t staging_offset,
                              uint64_t staging_size);
// Records the upload of `data` (size bytes) into [offset, offset + size) of the buffer
// on the recording, followed by a barrier over that range. It never submits, waits or
// replaces the recording's command buffer (see the top of this file); the recording
// must be outside dynamic rendering, as any copy must (render-context recordings
// are). A range outside the buffer is refused with a logged error; staging memory
// the device cannot give drops the upload with a logged error.
void gpubufferUpdateRange(GpuRecording& rec, GpuBuffer* buffer, uint64_t offset, uint64_t size, const void* data);

// Host-visible memory a copy of the current frame slot's work reads from.
struct StagingRange {
  VkBuffer buffer = VK_NULL_HANDLE;  // null: none could be had
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t* mapped = nullptr;  // the range's first byte
};
// `size` bytes of staging memory whose offset is a multiple of `alignment` (any
// value from 1; 0 counts as 1), for copies recorded in the current frame slot:
// from the staging ring when `size` is at most `ring_limit` and the ring has room,
// else from the slot's staging blocks (a new block of kStagingBlockSize, or of the
// size when larger, named "StagingBlock:Slot {0}:{1}"). Never waits or submits. The
// memory stays valid and unwritten by others until the slot comes round again. An
// empty range (logged with `what` and the size) when the device has no memory for
// it, or for size 0.
StagingRange staging_take(uint64_t size, uint64_t alignment, uint64_t ring_limit, const char* what);
// Bytes of staging blocks the current frame slot holds (the ring not counted).
uint64_t staging_blocks_bytes();

// Copies min(sizes) bytes: the shadows when both have one; on the GPU (own recording)
// when both have GPU buffers and neither is dirty. dst->dirty |= src->dirty. True.
bool gpu_buffer_copy(GpuBuffer* src, GpuBuffer* dst);
// Copies `size` bytes from offset 0 to offset 0 on the recording, then a barrier over
// the destination range. The size is limited to both buffers.
void buffer_copy_region(GpuRecording& rec, GpuBuffer* src, uint64_t size, GpuBuffer* dst);
// The same between given offsets; a range outside either buffer is refused with a
// logged error.
void buffer_copy_region_at(GpuRecording& rec, GpuBuffer* src, uint64_t src_offset, GpuBuffer* dst,
                           uint64_t dst_offset, uint64_t size);
// Fills the whole buffer with 0 on a recording of its own (plus a barrier).
void buffer_clear(GpuBuffer* buffer);
// Fills [offset, offset + size) with the 32-bit value; offset and size multiples of 4
// and inside the buffer, else refused with a logged error.
void buffer_fill(GpuRecording& rec, int32_t id, uint32_t offset, uint32_t size, uint32_t value);
// buffer_fill followed by a barrier over the range.
void buffer_fill_barrier(GpuRecording& rec, GpuBuffer* buffer, uint32_t offset, uint32_t size, uint32_t value);
// One pipeline barrier with a buffer barrier per binding (memory read/write and
// transfer write on both sides, all commands); recorded even for an empty list.
void gpu_buffer_barriers(GpuRecording& rec, const std::vector<BufferBinding>& bindings);

// Reads `size` bytes at `offset` back to the CPU, waiting for the GPU (used by tests
// and tools, not by frame code). False when the buffer or range is invalid.
bool gpu_buffer_read(GpuBuffer* buffer, uint64_t offset, uint64_t size, void* out);

// ----- per-frame rings
enum class GpuRingKind : uint8_t { kConstant = 0, kStorage = 1, kIndirect = 2, kStaging = 3 };
struct GpuBufferRing {
  std::array<GpuBuffer*, 3> buffers{};
  uint32_t current = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
  bool overflow_reported = false;  // said since the last frame in which it had room
  bool overflowed = false;         // this frame refused a range
};
inline constexpr uint32_t kConstantRingSize = 8000000;
inline constexpr uint32_t kStorageRingSize = 8000000;
inline constexpr uint32_t kIndirectRingSize = 1000000;
inline constexpr uint32_t kStagingRingSize = 24000000;

// Creates the four rings (constant, storage, indirect, staging), each buffer named
// with its slot number. Called once by the device set-up.
void gpu_buffer_rings_init();
// Offsets to 0, every ring to its next buffer, and the staging blocks of the slot
// entered freed (grdAdvanceFrame, after the entered slot's fence).
void gpu_buffer_rings_advance();
const GpuBufferRing& gpu_buffer_ring(GpuRingKind kind);
// (size + 255) & ~255
uint32_t gpu_ring_round(uint32_t size);

// Each returns {1, current buffer, size, offset} and bumps the ring's offset by the
// rounded size; a full ring returns kind 0 and logs it once, and again only after a
// frame in which it had room for every range asked (a ring full frame after frame
// is one state, not a line per frame).
BufferBinding const_ring_write(const void* data, uint32_t size);
BufferBinding indirect_ring_alloc(uint32_t size);
BufferBinding staging_ring_write(const void* data, uint32_t size);

// Destroys every record (rings and staging blocks included) and restarts the
// ids at 1. At exit and as the test reset hook of this module.
void gpu_buffer_registry_shutdown();
