#include "engine/api/gpu_heap.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/barriers.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Frames between two reports of refused allocations (the first is reported at once).
constexpr uint64_t kRefusedReportInterval = 600;

struct HeapState {
  Program* program = nullptr;
  uint64_t program_generation = 0;  // of the shader pipeline the program was built in
  uint64_t data_size = kGpuHeapDataSize;
  GpuOnlyAllocatorStats stats;
  bool reported = false;
  uint64_t last_report_frame = 0;
  uint64_t refused_since_report = 0;
};

HeapState& state() { return process_state<HeapState>(); }

// The allocator's buffers on one device. They go with the device (while it exists)
// or at the next release of the process state, whichever comes first.
struct HeapBuffers : DeviceState {
  GpuBuffer* data = nullptr;
  GpuBuffer* info = nullptr;
  std::array<GpuBuffer*, kFrameSlotCount> readback{};
  std::array<uint8_t, kFrameSlotCount> readback_pending{};

  ~HeapBuffers() override {
    gpu_buffer_release(data);
    gpu_buffer_release(info);
    for (GpuBuffer* b : readback) {
      gpu_buffer_release(b);
    }
    // The frame's count belonged to these buffers.
    if (HeapState* s = process_state_find<HeapState>()) {
      s->stats.allocations_this_frame = 0;
    }
  }
};

// Marks the device whose frame advance resets the allocator: a hook cannot be taken
// off a device, so it is installed once per device and finds nothing to do while
// the allocator has no buffers there.
struct HeapFrameHook : DeviceState {};

// The program, or null when it was never built or went with a reset of the shader
// pipeline (the state outlives such resets; the program does not).
Program* live_program() {
  HeapState& s = state();
  if (s.program && s.program_generation != shader_pipeline_generation()) {
    s.program = nullptr;
  }
  return s.program;
}

// The Data buffer: the generic kind (index, storage, uniform, transfer), zero-filled.
// A size other than the design's is for tests that need a small heap.
GpuBuffer* make_data_buffer(uint64_t size) {
  const char* name = "GPUOnlyMemoryAllocator::Data";
  if (size == kGenericBufferSize) {
    return gpu_buffer_create_generic(name);
  }
  auto* handle = new GpuBuffer;
  handle->size = size;
  handle->dirty = 1;
  if (vk_create_buffer_storage_generic(handle)) {
    if (GpuBufferRecord* record = gpu_buffer_record(handle->id)) {
      record->name = name;
    }
    grdSetBufferDebugName(handle->id, name);
    buffer_clear(handle);
  }
  return handle;
}

uint32_t capacity_words(const HeapBuffers& b) {
  if (!b.data || b.data->id == 0) {
    return 0;
  }
  const uint64_t words = b.data->size / 4;
  return words > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(words);
}

void write_shadow_reset(const HeapBuffers& b) {
  if (!b.info || !b.info->shadow) {
    return;
  }
  uint32_t words[4] = {0, 0, capacity_words(b), 0};
  std::memcpy(b.info->shadow, words, sizeof(words));
}

// Reads the Info copy of a finished frame and reports refused allocations.
void check_readback(HeapState& s, HeapBuffers& b, uint32_t slot) {
  if (slot >= b.readback.size() || !b.readback_pending[slot] || !b.readback[slot]) {
    return;
  }
  b.readback_pending[slot] = 0;
  const GpuBufferRecord* record = gpu_buffer_record(b.readback[slot]->id);
  if (!record || !record->mapped) {
    return;
  }
  uint32_t words[4];
  std::memcpy(words, record->mapped, sizeof(words));
  GpuOnlyAllocatorStats& stats = s.stats;
  ++stats.frames_checked;
  stats.used_words_last = words[kGpuHeapInfoUsedWords];
  stats.placed_last = words[kGpuHeapInfoPlaced];
  stats.refused_last = words[kGpuHeapInfoRefused];
  if (stats.refused_last == 0) {
    return;
  }
  stats.refused_total += stats.refused_last;
  s.refused_since_report += stats.refused_last;
  if (!s.reported || stats.frames_checked - s.last_report_frame >= kRefusedReportInterval) {
    LOG_ERROR(
        "GPU-side allocator full: %llu allocation(s) refused since the last report (%u in the last frame "
        "checked; data buffer of %llu bytes, %u words used)",
        static_cast<unsigned long long>(s.refused_since_report), stats.refused_last,
        static_cast<unsigned long long>(b.data ? b.data->size : 0), stats.used_words_last);
    s.reported = true;
    s.last_report_frame = stats.frames_checked;
    s.refused_since_report = 0;
  }
}

}  // namespace

void gpu_heap_setup() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE) {
    return;
  }
  // The state is made before the buffers' tie, so a release lets the buffers go first.
  HeapState& s = state();
  if (!device_state_find<HeapFrameHook>()) {
    if (!device_state<HeapFrameHook>()) {
      return;
    }
    ctx.advance_hooks_after_rings.emplace_back([] { gpu_heap_frame_reset(); });
  }
  if (!live_program()) {
    s.program = program_build_compute("shaders/memory_allocation.comp",
                                      DefineMap{{"GPU_MEMORY_ALLOCATION_MAIN_ALLOCATE", "main"}});
    s.program_generation = shader_pipeline_generation();
  }
  HeapBuffers* b = device_state_tied<HeapBuffers>();
  if (!b) {
    return;
  }
  if (!b->data) {
    b->data = make_data_buffer(s.data_size);
  }
  if (!b->info) {
    b->info = gpu_buffer_create_shadowed("GPUOnlyMemoryAllocator::Info", kGpuHeapInfoSize);
    write_shadow_reset(*b);
    gpu_buffer_write(b->info, 0, kGpuHeapInfoSize, b->info->shadow);
  }
  for (uint32_t i = 0; i < b->readback.size(); ++i) {
    if (!b->readback[i]) {
      b->readback[i] =
          gpu_buffer_create_staging(fmt::format("GPUOnlyMemoryAllocator::InfoReadback {0}", i), kGpuHeapInfoSize);
    }
  }
}

uint32_t gpu_heap_allocate(const BufferBinding& geometry_record) {
  gpu_heap_setup();
  HeapState& s = state();
  const uint32_t index = s.stats.allocations_this_frame++;
  const HeapBuffers* b = device_state_find<HeapBuffers>();
  if (!b || !b->info || b->info->id == 0 || !b->data || b->data->id == 0) {
    return index;
  }
  BindingMap map;
  map["GeometryInformationBuffer"] = geometry_record;
  map["GPUOnlyMemoryAllocatorInfoBuffer"] = gpu_heap_info_binding();
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, s.program)) {
    BindBuffers(&ctx, &map);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
  }
  return index;
}

BufferBinding gpu_heap_info_binding() {
  gpu_heap_setup();
  GpuBuffer* info = gpu_heap_info_buffer();
  BufferBinding binding;
  binding.kind = 1;
  binding.buffer = info;
  binding.size = info ? static_cast<uint32_t>(info->size) : 0;
  binding.offset = 0;
  return binding;
}

GpuBuffer* gpu_heap_data_buffer() {
  gpu_heap_setup();
  const HeapBuffers* b = device_state_find<HeapBuffers>();
  return b ? b->data : nullptr;
}

GpuBuffer* gpu_heap_info_buffer() {
  const HeapBuffers* b = device_state_find<HeapBuffers>();
  return b ? b->info : nullptr;
}

Program* gpu_heap_program() { return live_program(); }

void gpu_heap_frame_reset() {
  // The hook stays on the device after a release of the process state: it then finds
  // no allocator and makes none.
  HeapState* s = process_state_find<HeapState>();
  HeapBuffers* b = device_state_find<HeapBuffers>();
  if (!s || !b) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const uint32_t slot = ctx.command_ring.current % kFrameSlotCount;
  // The entered slot's work has finished: its copy of an earlier frame's Info is final.
  check_readback(*s, *b, slot);
  s->stats.allocations_this_frame = 0;
  if (!b->info || b->info->id == 0) {
    return;
  }
  write_shadow_reset(*b);
  RenderContext rc;
  if (!render_context_begin(&rc)) {
    return;
  }
  GpuRecording rec = render_context_recording(&rc);
  GpuBuffer* copy = b->readback[slot];
  if (copy && copy->id != 0) {
    buffer_copy_region(rec, b->info, kGpuHeapInfoSize, copy);
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(rec.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
    b->readback_pending[slot] = 1;
  }
  gpubufferUpdateRange(rec, b->info, 0, kGpuHeapInfoSize, b->info->shadow);
  render_context_end(&rc);
}

const GpuOnlyAllocatorStats& gpu_heap_stats() { return state().stats; }

void gpu_heap_test_clear(uint64_t data_size) {
  device_state_drop<HeapBuffers>();
  process_state_drop<HeapState>();
  state().data_size = data_size;
}
