/*
 * Records frames as numbered PNG files without making the main thread encode them. A frame comes
 * in either as a texture, copied by the GPU into one of a small ring of read-back slots, or as
 * pixels the caller already holds. Both ways meet in submit_frame, which gives the frame its
 * number and passes it to a scheduler worker running write_frame. Slots go round in a fixed order
 * and are taken out oldest first, so file numbers follow capture order. Workers share atomic
 * counters, the buffer pool and the slot flags with the main thread; everything else belongs to
 * the main thread.
 */
#include "shell/frame_recorder.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <vulkan/vulkan.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/png_writer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/log.h"
#include "system/task_scheduler.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/device_wait.h"

namespace {

// Caps the configured slot count and sizes slot_reading, so every slot index must stay below it.
constexpr uint32_t kMaxReadbackSlots = 8;

// One place in the read-back ring. It passes through two busy phases: pending while the GPU copy
// is outstanding, then slot_reading in the recorder while a writer reads the mapped memory. It may
// be recorded again only after both have ended.
struct ReadbackSlot {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  GpuAllocation allocation;
  // Bytes in buffer. It grows when a larger frame comes and is kept for smaller ones; 0 means
  // there is no usable buffer.
  VkDeviceSize capacity = 0;
  bool pending = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One frame on its way to a file: its own pixels (bottom row first), or the
// mapped memory of a read-back slot (top row first) that the writer gives back
// as soon as it has taken the rows out.
struct FrameDumpTask {
  std::string path;
  int32_t width = 0;
  int32_t height = 0;
  // Empty for a frame that comes from a read-back slot; mapped is set instead.
  FramePixels pixels;
  FrameRecorder* recorder = nullptr;
  const uint8_t* mapped = nullptr;  // null once the slot is given back
  uint32_t slot = 0;
};

}  // namespace

struct FrameRecorder {
  FrameRecorderDesc desc;
  TaskScheduler* scheduler = nullptr;
  uint32_t worker_count = 0;
  std::size_t capacity = 0;
  // Set in frame_recorder_create before a frame can be queued and not changed afterwards, so
  // workers read it without a lock.
  bool folder_ok = false;

  // Writing (counters shared with the workers).
  uint32_t next_number = 0;
  // Each submitted frame counts once here and ends up counted once in written or in failed.
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> queue_full{0};
  // Frames submitted but not yet finished by a writer; max_pending keeps the highest value
  // reached.
  std::atomic<std::size_t> pending{0};
  std::atomic<std::size_t> max_pending{0};

  // Buffers of written frames, ready for reuse.
  std::mutex pool_mutex;
  // Holds only buffers of exactly pool_buffer_size bytes; guarded by pool_mutex, as are the pool's
  // contents and size.
  std::vector<std::unique_ptr<uint8_t[]>> pool;
  std::size_t pool_buffer_size = 0;
  std::size_t pool_limit = 0;
  std::atomic<uint64_t> buffers_made{0};

  // Read-back slots whose mapped memory a writer still reads; the main thread
  // waits for a slot to come back before it records into it again.
  std::mutex slot_mutex;
  std::condition_variable slot_returned;
  // True from just before a slot's frame is submitted until its writer has taken the rows out.
  // Guarded by slot_mutex.
  bool slot_reading[kMaxReadbackSlots] = {};

  // Read-back (main thread).
  VkDevice device = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::vector<ReadbackSlot> slots;
  // A slot is listed here from a successful submit until take_oldest removes it. Only listed slots
  // have a fence worth polling.
  std::deque<uint32_t> in_flight;  // slot indices, oldest first
  uint32_t next_slot = 0;
  ReadbackImage convert;  // a texture of another format is blitted into it before the copy
  uint64_t captured = 0;
  std::set<std::string> reported;
};

namespace {

// Declared early because take_oldest needs it before its definition.
int64_t submit_frame(FrameRecorder* recorder, std::shared_ptr<FrameDumpTask> task);

// Keeps a problem that recurs on each captured frame from filling the log: insert reports true
// only the first time a key is seen.
void report_once(FrameRecorder* r, const std::string& key, const std::string& message) {
  if (r->reported.insert(key).second) {
    LOG_ERROR("%s", message.c_str());
  }
}

// Keeps a written frame's buffer for reuse. One of another size, or one beyond the limit, is freed
// when the parameter goes out of scope: after a change from 1920x1080 to 1280x720, a late
// 8294400-byte buffer no longer matches the pool's 3686400 and is dropped.
void return_buffer(FrameRecorder* r, FramePixels pixels) {
  std::lock_guard<std::mutex> lock(r->pool_mutex);
  if (pixels.data && pixels.size == r->pool_buffer_size && r->pool.size() < r->pool_limit) {
    r->pool.push_back(std::move(pixels.data));
  }
}

void set_slot_reading(FrameRecorder* r, uint32_t slot, bool reading) {
  {
    std::lock_guard<std::mutex> lock(r->slot_mutex);
    r->slot_reading[slot] = reading;
  }
  // Only a return can end a wait, so taking a slot wakes nobody. The lock is already released, so
  // the woken thread need not block on it again.
  if (!reading) {
    r->slot_returned.notify_all();
  }
}

void wait_slot_returned(FrameRecorder* r, uint32_t slot) {
  std::unique_lock<std::mutex> lock(r->slot_mutex);
  r->slot_returned.wait(lock, [&] { return !r->slot_reading[slot]; });
}

// Gives a task's read-back slot back (once; the main thread may have taken the
// slot again by the time the file is written).
void give_slot_back(void* task_pointer) {
  auto* task = static_cast<FrameDumpTask*>(task_pointer);
  // The mapped pointer doubles as the "still held" mark. A second call finds null and does
  // nothing, so it cannot free a slot that the main thread has since taken for a newer frame.
  if (task->mapped != nullptr) {
    task->mapped = nullptr;
    set_slot_reading(task->recorder, task->slot, false);
  }
}

// Gives the written file its frame's name. A frame is written under a name of its
// own first, so a process that ends in the middle of a write (a second interrupt,
// SIGTERM) never leaves a cut PNG under a frame's name.
bool move_into_place(const std::string& written, const std::string& path) {
  if (std::rename(written.c_str(), path.c_str()) == 0) {
    return true;
  }
  // Logged before the remove below, which could overwrite errno.
  LOG_ERROR("Frame <%s> not written: cannot rename <%s> to it: %s", path.c_str(), written.c_str(),
            std::strerror(errno));
  std::remove(written.c_str());
  return false;
}

// Runs on a worker. Whatever the outcome, it gives back the slot or the buffer, counts the frame
// as written or failed, and lowers pending last.
void write_frame(FrameRecorder* r, FrameDumpTask& task) {
  if (r->desc.print_paths) {
    std::printf("dumping frame to:%s\n", task.path.c_str());
  }
  const uint32_t width = static_cast<uint32_t>(task.width);
  const uint32_t height = static_cast<uint32_t>(task.height);
  const std::string partial = task.path + ".part";
  bool ok = false;
  if (task.mapped != nullptr) {
    ok =
        r->folder_ok && saveImagePNG(partial, task.mapped, width, height, PngRowOrder::kTopDown, give_slot_back, &task);
    // Covers the cases where the callback did not run, such as a missing folder, where
    // saveImagePNG is not called at all. Otherwise the main thread would wait forever for this
    // slot.
    give_slot_back(&task);
  } else {
    ok = r->folder_ok && saveImagePNG(partial, task.pixels.data.get(), width, height);
  }
  // A failed write skips the rename, so the frame's own name only appears for a complete file.
  ok = ok && move_into_place(partial, task.path);
  if (ok) {
    r->written.fetch_add(1);
  } else {
    if (!r->folder_ok) {
      LOG_ERROR("Frame <%s> not written: the folder <%s> is missing", task.path.c_str(), r->desc.folder.c_str());
    }
    r->failed.fetch_add(1);
  }
  return_buffer(r, std::move(task.pixels));
  r->pending.fetch_sub(1);
}

// ----- GPU side

void destroy_convert_image(FrameRecorder* r) { readback_image_destroy(&r->convert); }

// Tears down in dependency order: writers leave the mapped memory first, then the GPU finishes its
// copies, and only then are fences, buffers and the pool destroyed.
void destroy_gpu_objects(FrameRecorder* r) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (r->device == VK_NULL_HANDLE) {
    return;
  }
  // Goes over all possible slots, not just those created; a slot nobody reads returns at once.
  for (uint32_t i = 0; i < kMaxReadbackSlots; ++i) {
    wait_slot_returned(r, i);
  }
  // Handles of a device that is gone can no longer be passed to Vulkan, so they are only
  // forgotten.
  if (ctx.vk_device() != r->device) {
    LOG_ERROR("The device went before the frame recorder: its read-back objects are lost");
    r->slots.clear();
    r->device = VK_NULL_HANDLE;
    return;
  }
  for (ReadbackSlot& slot : r->slots) {
    // Only a submitted read-back signals its fence.
    if (slot.pending &&
        device_wait_fences(r->device, 1, &slot.fence, std::string(), "a recorded frame's read-back") !=
            DeviceWaitEnd::kDone) {
      LOG_ERROR("The frame recorder's read-back objects are left to the device, which still works");
      return;
    }
  }
  for (ReadbackSlot& slot : r->slots) {
    if (slot.fence != VK_NULL_HANDLE) {
      vkDestroyFence(r->device, slot.fence, nullptr);
    }
    if (slot.buffer != VK_NULL_HANDLE) {
      gpu_memory_destroy_buffer(ctx.allocator, slot.buffer, slot.allocation);
    }
  }
  r->slots.clear();
  r->in_flight.clear();
  destroy_convert_image(r);
  if (r->command_pool != VK_NULL_HANDLE) {
    // Also frees the slots' command buffers, which is why they are not freed one by one above.
    vkDestroyCommandPool(r->device, r->command_pool, nullptr);
    r->command_pool = VK_NULL_HANDLE;
  }
  r->device = VK_NULL_HANDLE;
}

// Makes the pool, command buffers and fences at the first capture rather than at creation, and
// rebuilds them when the device handle has changed. Slot buffers come later, once a frame's size
// is known.
bool ensure_gpu_objects(FrameRecorder* r) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  if (device == VK_NULL_HANDLE || ctx.allocator == nullptr) {
    report_once(r, "device", "Frame capture needs a device; nothing is recorded");
    return false;
  }
  if (r->device == device) {
    return true;
  }
  if (r->device != VK_NULL_HANDLE) {
    destroy_gpu_objects(r);
  }
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without this flag the slots' command buffers could not be reset one at a time for reuse.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = ctx.graphics_queue_family;
  if (!VK_CHECK_RESULT(vkCreateCommandPool(device, &pool_info, nullptr, &r->command_pool))) {
    return false;
  }
  // Set before the slots are filled, because destroy_gpu_objects does nothing while it is null and
  // must be able to clean up after a failure half-way through the loop.
  r->device = device;
  grdSetDebugName(VK_OBJECT_TYPE_COMMAND_POOL, r->command_pool, "FrameRecorder");
  // A request for 0 slots gives 1, and a request for 12 gives 8.
  const uint32_t count = std::clamp(r->desc.readback_slots, 1u, kMaxReadbackSlots);
  r->slots.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    ReadbackSlot& slot = r->slots[i];
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = r->command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!VK_CHECK_RESULT(vkAllocateCommandBuffers(device, &alloc, &slot.cmd)) ||
        !VK_CHECK_RESULT(vkCreateFence(device, &fence_info, nullptr, &slot.fence))) {
      destroy_gpu_objects(r);
      return false;
    }
    grdSetDebugName(VK_OBJECT_TYPE_COMMAND_BUFFER, slot.cmd, fmt::format("FrameRecorder:Readback {0}", i));
  }
  r->next_slot = 0;
  r->in_flight.clear();
  return true;
}

// The slot must be idle, with neither the GPU nor a writer using it, because growing destroys the
// old buffer first.
bool ensure_slot_buffer(FrameRecorder* r, ReadbackSlot& slot, VkDeviceSize size) {
  if (slot.capacity >= size) {
    return true;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (slot.buffer != VK_NULL_HANDLE) {
    gpu_memory_destroy_buffer(ctx.allocator, slot.buffer, slot.allocation);
    slot.buffer = VK_NULL_HANDLE;
    // Cleared here so that a failure below leaves an empty slot, which the next capture tries to
    // fill again.
    slot.capacity = 0;
  }
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!VK_CHECK_RESULT(
          gpu_memory_create_buffer(ctx.allocator, info, GpuMemoryUsage::kHostReadback, &slot.buffer, &slot.allocation))) {
    return false;
  }
  // Writers read through this pointer directly, so an unmapped buffer is of no use.
  if (slot.allocation.mapped == nullptr) {
    LOG_ERROR("Frame read-back buffer of %llu bytes is not mapped", static_cast<unsigned long long>(size));
    gpu_memory_destroy_buffer(ctx.allocator, slot.buffer, slot.allocation);
    slot.buffer = VK_NULL_HANDLE;
    return false;
  }
  grdSetDebugName(VK_OBJECT_TYPE_BUFFER, slot.buffer, "FrameRecorder:ReadbackBuffer");
  slot.capacity = size;
  return true;
}

// One image serves all slots, so a change of size has to wait for every capture in flight before
// the old image goes.
bool ensure_convert_image(FrameRecorder* r, uint32_t width, uint32_t height) {
  if (r->convert.image != VK_NULL_HANDLE && r->convert.width == width && r->convert.height == height) {
    return true;
  }
  // Captures in flight may still use the old image.
  frame_recorder_flush(r);
  destroy_convert_image(r);
  return readback_image_create(width, height, "FrameRecorder:Rgba8", &r->convert);
}

// Both formats store four 8-bit channels in the order the file needs, so their bytes are copied as
// they stand, without a blit.
bool is_rgba8(VkFormat format) { return format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB; }

bool can_blit_from(VkFormat format) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(GFXAPI::GetDeviceContext().physical_device, format, &props);
  return (props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
}

void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access) {
  vk_image_layout_barrier_range(cmd, image, src_access, dst_access, from, to, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
}

// Waits for the oldest read-back in flight and queues its frame.
void take_oldest(FrameRecorder* r) {
  if (r->in_flight.empty()) {
    return;
  }
  const uint32_t index = r->in_flight.front();
  // Taken off the list before the wait, so a failed wait drops this frame and callers looping
  // until the list is empty still come to an end. A dropped frame uses no file number.
  r->in_flight.pop_front();
  ReadbackSlot& slot = r->slots[index];
  slot.pending = false;
  const DeviceWaitEnd wait =
      device_wait_fences(r->device, 1, &slot.fence, std::string(), "a recorded frame's read-back");
  if (wait != DeviceWaitEnd::kDone) {
    LOG_ERROR("Frame read-back did not finish (%s); the frame is dropped", device_wait_end_name(wait));
    return;
  }
  // The writer reads the rows straight from the slot (row 0, the top of the
  // picture, first), so the frame is neither copied nor given a buffer here.
  auto task = std::make_shared<FrameDumpTask>();
  task->width = static_cast<int32_t>(slot.width);
  task->height = static_cast<int32_t>(slot.height);
  task->recorder = r;
  task->mapped = static_cast<const uint8_t*>(slot.allocation.mapped);
  task->slot = index;
  // Must come before the submit: a fast worker could otherwise clear the flag first, and setting
  // it afterwards would block the slot for good.
  set_slot_reading(r, index, true);
  submit_frame(r, std::move(task));
}

}  // namespace

// Pads the number to eight digits so names sort in frame order: 42 gives frame00000042.png.
std::string frame_file_path(const std::string& folder, uint32_t number) {
  return fmt::format("{0}/frame{1:08}.png", folder, number);
}

FrameRecorder* frame_recorder_create(const FrameRecorderDesc& desc) {
  auto* r = new FrameRecorder;
  r->desc = desc;
  uint32_t workers = desc.worker_count;
  // One hardware thread is left for the main loop: 8 threads give 7 workers, a default queue of 14
  // and a pool limit of 14 + 7 + 8 = 29. An unknown count, reported as 0, gives 1 worker.
  if (workers == 0) {
    const uint32_t hw = std::thread::hardware_concurrency();
    workers = hw > 1 ? hw - 1 : 1;
  }
  r->worker_count = workers;
  r->capacity = desc.queue_capacity != 0 ? desc.queue_capacity : 2 * static_cast<std::size_t>(workers);
  r->pool_limit = r->capacity + workers + kMaxReadbackSlots;
  r->next_number = desc.first_number;

  std::error_code ec;
  std::filesystem::create_directories(desc.folder, ec);
  // The check decides, not the result of the creation, so a folder that already exists is fine.
  // Without one the recorder still runs, but each frame counts as failed.
  r->folder_ok = std::filesystem::is_directory(desc.folder, ec);
  if (!r->folder_ok) {
    LOG_ERROR("Cannot create the frame folder <%s>: %s", desc.folder.c_str(), ec.message().c_str());
  }

  TaskSchedulerDesc sd;
  sd.worker_count = workers;
  sd.queue_capacity = r->capacity;
  r->scheduler = task_scheduler_create(sd);
  return r;
}

void frame_recorder_destroy(FrameRecorder* recorder) {
  if (!recorder) {
    return;
  }
  // Has to run while the scheduler is up, since it submits the last read-backs to it. The workers
  // hold the recorder's pointer, so they are shut down before it is deleted.
  frame_recorder_flush(recorder);
  task_scheduler_shutdown(recorder->scheduler);
  recorder->scheduler = nullptr;
  destroy_gpu_objects(recorder);
  delete recorder;
}

// Hands out a pooled buffer or a new one. The contents are stale or uninitialised, so the caller
// must write every byte.
FramePixels frame_recorder_buffer(FrameRecorder* recorder, uint32_t width, uint32_t height) {
  FramePixels pixels;
  // Widened before multiplying: 32768x32768 at 4 bytes is 4294967296, which would wrap to 0 in 32
  // bits.
  pixels.size = static_cast<std::size_t>(width) * height * 4;
  {
    std::lock_guard<std::mutex> lock(recorder->pool_mutex);
    if (recorder->pool_buffer_size != pixels.size) {
      // Buffers still with the writers have the old size and are dropped when they come back.
      recorder->pool.clear();
      recorder->pool_buffer_size = pixels.size;
    }
    if (!recorder->pool.empty()) {
      pixels.data = std::move(recorder->pool.back());
      recorder->pool.pop_back();
      return pixels;
    }
  }
  pixels.data = std::make_unique_for_overwrite<uint8_t[]>(pixels.size);
  recorder->buffers_made.fetch_add(1);
  return pixels;
}

// Takes ownership of the pixels even when it refuses them. Returns the frame's number, or -1 for a
// zero size, missing data or a byte count that does not match; a refusal uses no number.
int64_t frame_recorder_queue(FrameRecorder* recorder, FramePixels pixels, uint32_t width, uint32_t height) {
  const std::size_t expected = static_cast<std::size_t>(width) * height * 4;
  if (expected == 0 || !pixels.data || pixels.size != expected) {
    LOG_ERROR("Frame of %ux%u refused: %zu bytes of pixels given, %zu needed", width, height,
              pixels.data ? pixels.size : 0, expected);
    return -1;
  }
  auto task = std::make_shared<FrameDumpTask>();
  task->width = static_cast<int32_t>(width);
  task->height = static_cast<int32_t>(height);
  task->pixels = std::move(pixels);
  return submit_frame(recorder, std::move(task));
}

namespace {

int64_t submit_frame(FrameRecorder* recorder, std::shared_ptr<FrameDumpTask> task) {
  // A plain counter, so frames must be submitted from one thread. The number is used up even if
  // the scheduler then refuses the task.
  const uint32_t number = recorder->next_number++;
  task->path = frame_file_path(recorder->desc.folder, number);
  recorder->queued.fetch_add(1);
  const std::size_t pending = recorder->pending.fetch_add(1) + 1;
  std::size_t seen = recorder->max_pending.load();
  // Raises the maximum without losing a larger value: a failed exchange reloads seen, and the loop
  // ends once seen is at least pending.
  while (pending > seen && !recorder->max_pending.compare_exchange_weak(seen, pending)) {
  }
  FrameRecorder* r = recorder;
  // The shared pointer keeps the frame alive in whichever copy of the function runs, since run may
  // be offered to the scheduler twice.
  TaskFunction run = [r, task] { write_frame(r, *task); };
  // The first attempt exists to count how often the queue could not take a frame at once;
  // task_submit then makes the second.
  if (!task_try_submit(recorder->scheduler, run)) {
    recorder->queue_full.fetch_add(1);
    if (!task_submit(recorder->scheduler, run)) {
      recorder->failed.fetch_add(1);
      recorder->pending.fetch_sub(1);
      // No writer will run for this frame, so its slot is released here. For a frame with its own
      // pixels this does nothing.
      give_slot_back(task.get());
    }
  }
  return number;
}

}  // namespace

// Records and submits a copy of the texture into the next slot. True means the GPU has the work,
// not that a file exists; the frame is numbered and queued when a later call takes the read-back
// out.
bool frame_recorder_capture(FrameRecorder* recorder, int32_t texture_id) {
  FrameRecorder* r = recorder;
  if (!ensure_gpu_objects(r)) {
    return false;
  }
  TextureGpuRecord* record = texture_record_find(texture_id);
  if (!record || record->image == VK_NULL_HANDLE) {
    report_once(r, fmt::format("image {0}", texture_id),
                fmt::format("Frame capture: texture {0} has no image; nothing is recorded", texture_id));
    return false;
  }
  if (record->cube || record->is_3d || texture_format_is_depth(record->format) ||
      (!is_rgba8(record->format) && !can_blit_from(record->format))) {
    report_once(r, fmt::format("format {0}", static_cast<int>(record->format)),
                fmt::format("Frame capture: texture <{0}> (format {1}) cannot be read back as RGBA8", record->name,
                            static_cast<int>(record->format)));
    return false;
  }
  const uint32_t width = static_cast<uint32_t>(record->width);
  const uint32_t height = static_cast<uint32_t>(record->height);
  const bool convert = !is_rgba8(record->format);
  if (convert && !ensure_convert_image(r, width, height)) {
    return false;
  }

  // Read-backs already done go to the writers now, oldest first, so a writer
  // has taken their rows out by the time their slot is needed again.
  while (!r->in_flight.empty() && vkGetFenceStatus(r->device, r->slots[r->in_flight.front()].fence) == VK_SUCCESS) {
    take_oldest(r);
  }
  // The slot comes free once its earlier read-back is taken out (oldest first).
  while (r->slots[r->next_slot].pending) {
    take_oldest(r);
  }
  const uint32_t index = r->next_slot;
  ReadbackSlot& slot = r->slots[index];
  // A writer may still be taking the slot's last frame out of its memory.
  wait_slot_returned(r, index);
  if (!ensure_slot_buffer(r, slot, static_cast<VkDeviceSize>(width) * height * 4)) {
    return false;
  }

  VkCommandBuffer cmd = slot.cmd;
  VK_CHECK_RESULT(vkResetCommandBuffer(cmd, 0));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!VK_CHECK_RESULT(vkBeginCommandBuffer(cmd, &begin))) {
    return false;
  }
  grdDebugLabelBegin(cmd, "FrameCapture");
  texture_record_transition(cmd, *record, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
  VkImage source = record->image;
  if (convert) {
    // The old contents may be discarded because the blit covers the whole image. The transfer-read
    // source makes this write wait for an earlier capture's copy out of the same image.
    image_barrier(cmd, r->convert.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Source and destination have the same size, so the blit converts the format without scaling.
    blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = blit.srcOffsets[1];
    vkCmdBlitImage(cmd, record->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->convert.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    image_barrier(cmd, r->convert.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    source = r->convert.image;
  }
  // Row length and image height stay 0, which means tightly packed rows: exactly the width *
  // height * 4 bytes the buffer was sized for.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, slot.buffer, 1, &copy);
  // The fence only tells that the copy has ended; this barrier makes its bytes visible to the CPU
  // that reads the mapping.
  VkBufferMemoryBarrier to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = slot.buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &to_host, 0,
                       nullptr);
  grdDebugLabelEnd(cmd);
  // The fence is still signalled from the slot's previous read-back, and a submit needs it
  // unsignalled.
  if (!VK_CHECK_RESULT(vkEndCommandBuffer(cmd)) || !VK_CHECK_RESULT(vkResetFences(r->device, 1, &slot.fence))) {
    return false;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  if (!VK_CHECK_RESULT(vkQueueSubmit(ctx.graphics_queue, 1, &submit, slot.fence))) {
    return false;
  }
  // The slot is marked busy only after a successful submit. An earlier return leaves next_slot in
  // place, so the next capture uses the same slot.
  slot.pending = true;
  slot.width = width;
  slot.height = height;
  r->in_flight.push_back(index);
  r->next_slot = (index + 1) % static_cast<uint32_t>(r->slots.size());
  ++r->captured;
  return true;
}

// Waits for the GPU and queues every captured frame, but does not wait for the files.
void frame_recorder_flush(FrameRecorder* recorder) {
  if (!recorder) {
    return;
  }
  while (!recorder->in_flight.empty()) {
    take_oldest(recorder);
  }
}

void frame_recorder_drain(FrameRecorder* recorder) {
  if (!recorder) {
    return;
  }
  // Comes first, since frames still in flight are unknown to the scheduler and would be missed by
  // the wait.
  frame_recorder_flush(recorder);
  task_wait_all(recorder->scheduler);
}

void frame_recorder_wait_written(FrameRecorder* recorder) {
  if (recorder && recorder->scheduler) {
    task_wait_all(recorder->scheduler);
  }
}

// Finishes what it can without waiting for the GPU. It stops at the first unfinished read-back to
// keep the order: with slots 0, 1 and 2 in flight and only 0 and 2 done, it queues 0 and returns
// 2.
uint32_t frame_recorder_write_finished(FrameRecorder* recorder) {
  if (!recorder) {
    return 0;
  }
  FrameRecorder* r = recorder;
  while (!r->in_flight.empty() && r->device != VK_NULL_HANDLE &&
         vkGetFenceStatus(r->device, r->slots[r->in_flight.front()].fence) == VK_SUCCESS) {
    take_oldest(r);
  }
  const uint32_t dropped = static_cast<uint32_t>(r->in_flight.size());
  frame_recorder_wait_written(r);
  return dropped;
}

// Call it on the main thread, as some fields are not atomic. The counters are loaded one after
// another, so while writers run they need not add up. A null recorder gives the default record.
FrameRecorderStats frame_recorder_stats(const FrameRecorder* recorder) {
  FrameRecorderStats s;
  if (!recorder) {
    return s;
  }
  s.captured = recorder->captured;
  s.queued = recorder->queued.load();
  s.written = recorder->written.load();
  s.failed = recorder->failed.load();
  s.queue_full = recorder->queue_full.load();
  s.in_flight = static_cast<uint32_t>(recorder->in_flight.size());
  s.next_number = recorder->next_number;
  s.worker_count = recorder->worker_count;
  s.queue_capacity = recorder->capacity;
  s.max_pending = recorder->max_pending.load();
  s.buffers_made = recorder->buffers_made.load();
  return s;
}
