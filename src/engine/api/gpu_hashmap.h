// GPU hash map: an open hash table in GPU storage buffers that only compute shaders
// touch ("shaders/hashmap.glsl" holds the set-up entry and the insert / find helpers).
//
// Key buffer: a 16-byte header followed by 8 bytes per slot; value buffer: 4 bytes per
// slot (absent for the small map). An empty slot holds 0xFFFFFFFF in every word.
// Set-up writes the header once (one single-workgroup dispatch); a clear is one fill
// of the slot area with all-ones (the header and the values are not touched).
//
// The full map owns its two buffers; the small map borrows its key buffer from the
// transient buffer pool (16,777,232 bytes: exactly 2,097,152 slots) and gives it back
// through gpu_hashmap_release.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

struct GpuBuffer;
struct Program;
struct RenderContext;

inline constexpr uint32_t kGpuHashMapHeaderSize = 16;
inline constexpr uint32_t kGpuHashMapKeyBytes = 8;
inline constexpr uint32_t kGpuHashMapValueBytes = 4;
inline constexpr int32_t kGpuHashMapCapacity = 4194304;
inline constexpr int32_t kGpuHashMapSmallCapacity = 2097152;
inline constexpr uint32_t kGpuHashMapEmptyWord = 0xFFFFFFFFu;

struct GpuHashMap {
  int32_t transient = 0;        // 1: the key buffer is a transient pool buffer
  GpuBuffer* keys = nullptr;    // header + 8 bytes per slot
  GpuBuffer* values = nullptr;  // 4 bytes per slot; null for the small map
  int32_t capacity = 0;         // slots
};

// Key and value buffer sizes of a map of `capacity` slots.
uint64_t gpu_hashmap_key_bytes(int32_t capacity);
uint64_t gpu_hashmap_value_bytes(int32_t capacity);

// The full map: 4,194,304 slots, key and value buffers (zero-filled storage buffers)
// both named `name`; builds the shared program when needed and runs the set-up.
void gpu_hashmap_create(GpuHashMap* map, const std::string& name);
// The same with another number of slots (above 0).
void gpu_hashmap_create_with_capacity(GpuHashMap* map, const std::string& name, int32_t capacity);
// The small map: 2,097,152 slots, key buffer from the transient pool, no values.
void gpu_hashmap_create_small(GpuHashMap* map);
// Writes the header for `capacity` slots: binds "GPUHashMapSetupParamsBuffer" (16
// bytes inline, the capacity first) and "GPUHashMapHeaderBuffer" (the key buffer),
// dispatches one workgroup and puts a barrier on what it wrote.
void gpu_hashmap_setup(GpuHashMap* map, int32_t capacity);
// Fills the slot area (offset 16 to the end of the key buffer) with 0xFFFFFFFF and
// puts a barrier on it, on a plain context of its own.
void gpu_hashmap_clear(GpuHashMap* map);
// The same on the caller's context (the fill joins its command buffer).
void gpu_hashmap_clear_on(RenderContext* ctx, GpuHashMap* map);
// Gives the buffers back: a full map releases both, a small map returns its key buffer
// to the transient pool. The map is left empty.
void gpu_hashmap_release(GpuHashMap* map);

// The shared hash-map program (null before the first map was made).
Program* gpu_hashmap_program();
