/*
 * Runs an open hash table that lives in GPU buffers; the CPU side only makes the buffers, writes
 * the header and fills the slots. Both ways of creating a map end in gpu_hashmap_setup, which
 * dispatches the set-up program to store the slot count in the key buffer. One program serves
 * every map and is kept in the process state, rebuilt after a reset of the shader pipeline.
 * Release picks the way back for the buffers from the transient flag set at creation.
 */
#include "engine/api/gpu_hashmap.h"

#include "engine/api/binding.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/barriers.h"
#include "engine/api/transient_pools.h"
#include "engine/shaders/program.h"
#include "engine/shaders/program_generation.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct HashMapState {
  Program* program = nullptr;
  uint64_t program_generation = 0;  // of the shader pipeline the program was built in
};

HashMapState& state() { return process_state<HashMapState>(); }

// The program, or null when it was never built or went with a reset of the shader
// pipeline (the state outlives such resets; the program does not).
Program* live_program() {
  HashMapState& s = state();
  // The pointer is dropped without being touched, since the program it named went with the old
  // generation.
  if (s.program && s.program_generation != shader_pipeline_generation()) {
    s.program = nullptr;
  }
  return s.program;
}

void ensure_program() {
  HashMapState& s = state();
  if (!live_program()) {
    s.program = program_build_compute("shaders/hashmap.glsl", DefineMap{{"GPU_HASHMAP_MAIN_SETUP", "main"}});
    // Must be stored with the program: an old number here would make live_program drop the new
    // program on its next call.
    s.program_generation = shader_pipeline_generation();
  }
}

}  // namespace

uint64_t gpu_hashmap_key_bytes(int32_t capacity) {
  // The cast comes before the product because slot bytes can pass 32 bits: 536,870,912 slots x 8
  // is already 4,294,967,296. A negative capacity counts as 0 and leaves just the header.
  return kGpuHashMapHeaderSize + static_cast<uint64_t>(capacity > 0 ? capacity : 0) * kGpuHashMapKeyBytes;
}

uint64_t gpu_hashmap_value_bytes(int32_t capacity) {
  return static_cast<uint64_t>(capacity > 0 ? capacity : 0) * kGpuHashMapValueBytes;
}

void gpu_hashmap_create(GpuHashMap* map, const std::string& name) {
  gpu_hashmap_create_with_capacity(map, name, kGpuHashMapCapacity);
}

// The map is overwritten, not released, so one that still holds buffers must go through
// gpu_hashmap_release first. A refused capacity leaves it empty.
void gpu_hashmap_create_with_capacity(GpuHashMap* map, const std::string& name, int32_t capacity) {
  if (!map) {
    return;
  }
  *map = GpuHashMap{};
  if (capacity <= 0) {
    LOG_ERROR("GPU hash map <%s>: capacity %d refused", name.c_str(), capacity);
    return;
  }
  map->transient = 0;
  map->capacity = capacity;
  map->keys = gpu_buffer_create_storage(name, gpu_hashmap_key_bytes(capacity));
  map->values = gpu_buffer_create_storage(name, gpu_hashmap_value_bytes(capacity));
  ensure_program();
  gpu_hashmap_setup(map, capacity);
}

void gpu_hashmap_create_small(GpuHashMap* map) {
  if (!map) {
    return;
  }
  *map = GpuHashMap{};
  map->transient = 1;
  map->capacity = kGpuHashMapSmallCapacity;
  map->keys = cached_buffer_acquire();
  map->values = nullptr;
  ensure_program();
  gpu_hashmap_setup(map, map->capacity);
}

void gpu_hashmap_setup(GpuHashMap* map, int32_t capacity) {
  if (!map || !map->keys || map->keys->id == 0) {
    LOG_ERROR("GPU hash map set-up without a key buffer");
    return;
  }
  ensure_program();
  // The header never claims more slots than the key buffer holds (a buffer lowered to
  // the device's storage range holds fewer than asked); the shader checks it too.
  const uint64_t room = (map->keys->size - kGpuHashMapHeaderSize) / kGpuHashMapKeyBytes;
  // A key buffer of 1040 bytes has room for (1040 - 16) / 8 = 128 slots, so a request for 200 is
  // lowered to 128, in the header and in map->capacity alike. The negative test comes first
  // because the cast would turn such a value into a huge one.
  if (capacity < 0 || static_cast<uint64_t>(capacity) > room) {
    LOG_ERROR("GPU hash map: capacity %d does not fit its key buffer of %llu bytes; %llu slots used", capacity,
              static_cast<unsigned long long>(map->keys->size), static_cast<unsigned long long>(room));
    capacity = static_cast<int32_t>(room);
    map->capacity = capacity;
  }
  const uint32_t params[4] = {static_cast<uint32_t>(capacity), 0, 0, 0};
  BindingMap bindings;
  bindings["GPUHashMapSetupParamsBuffer"] = buffer_binding_inline(params, sizeof(params));
  bindings["GPUHashMapHeaderBuffer"] = buffer_binding_whole(map->keys);
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, live_program())) {
    BindBuffers(&ctx, &bindings);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
  }
}

void gpu_hashmap_clear_on(RenderContext* ctx, GpuHashMap* map) {
  if (!ctx || !map || !map->keys || map->keys->id == 0 || map->keys->size <= kGpuHashMapHeaderSize) {
    return;
  }
  GpuRecording rec = render_context_recording(ctx);
  const uint64_t size = map->keys->size - kGpuHashMapHeaderSize;
  // Vulkan fills whole 4-byte words, hence the rounding down of the size. Starting after the
  // header keeps the slot count, so no new set-up is needed after a clear.
  buffer_fill_barrier(rec, map->keys, kGpuHashMapHeaderSize, static_cast<uint32_t>(size & ~3ull), kGpuHashMapEmptyWord);
}

void gpu_hashmap_clear(GpuHashMap* map) {
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    return;
  }
  gpu_hashmap_clear_on(&ctx, map);
  render_context_end(&ctx);
}

void gpu_hashmap_release(GpuHashMap* map) {
  if (!map) {
    return;
  }
  // A pooled buffer must go back to its pool and not be destroyed here; the flag has to be read
  // before the map is reset below.
  if (map->transient) {
    cached_buffer_release(map->keys);
  } else {
    gpu_buffer_release(map->keys);
    gpu_buffer_release(map->values);
  }
  *map = GpuHashMap{};
}

// Also null after a reset of the shader pipeline, until the next create or set-up builds the
// program again.
Program* gpu_hashmap_program() { return live_program(); }

