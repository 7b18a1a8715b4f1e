// Instance buffer sets: the GPU data of the instances one instancing node makes, and
// the shared one-instance set that every consumer without instances binds instead.
//
// A set holds a 16-byte parameter record (`InstanceParams`, bound as the uniform
// block "InstanceParamsBuffer") and four per-instance storage buffers, std430 arrays
// indexed by instance number i:
//   "InstancingTransforms"    48 bytes: rows 3i..3i+2 of a row-major 3 x 4 affine
//                             matrix, row r = (m[r][0], m[r][1], m[r][2], t_r);
//   "InstancingColors"         8 bytes: four IEEE half floats R, G, B, A;
//   "InstancingHash"           4 bytes: a stable per-instance identity;
//   "InstancingFlipbookCard"   4 bytes: written only by shaders.
// plus "InstancingParamsReadback", host-visible, one 16-byte area per frame slot: the
// modifier dispatch copies the record into the current slot's area, and the CPU reads
// an area only once its slot comes round again (the frame waited for that slot's
// fence on entering it), so the count it sees is kFrameSlotCount frames old and never
// one the GPU may still be writing.
//
// Every buffer has a CPU shadow (the transforms, colours and hashes are what the CPU
// generators fill before instance_buffers_upload). Buffers are zero-filled when made
// and are remade only when a set grows past its capacity (by 10 % more than asked,
// never shrinking). Counts are clamped to kInstanceCountMax and sizes computed in 64
// bits.
//
// Binding a set puts five names into a BindingMap, each behind an optional prefix:
// "InstanceParamsBuffer", "InstanceTransformBuffer", "InstanceColorBuffer",
// "InstanceHashBuffer", "InstanceFlipbookCardBuffer". The shared default set binds
// its record as inline data {1, 0, 0, 1}, so shaders must declare
// "InstanceParamsBuffer" as a uniform block, never a storage block.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/api/binding.h"
#include "engine/api/grd_context.h"
#include "engine/graph/resource.h"

struct GpuBuffer;

// The GLSL struct InstanceParams, std140.
struct InstanceParams {
  int32_t buffer_capacity = 0;  // instances asked for at the last (re)allocation
  int32_t stride = 0;           // vec4 rows per instance transform (3)
  int32_t indices_per_instance = 0;
  int32_t instance_count = 0;  // live instances
};
static_assert(sizeof(InstanceParams) == 16);

inline constexpr uint32_t kInstanceCountMax = 1048576;
inline constexpr uint32_t kInstanceTransformBytes = 48;
inline constexpr uint32_t kInstanceColorBytes = 8;
inline constexpr uint32_t kInstanceHashBytes = 4;
inline constexpr uint32_t kInstanceFlipbookCardBytes = 4;
inline constexpr int32_t kInstanceTransformRows = 3;

inline constexpr const char* kInstanceParamsBufferName = "InstanceParamsBuffer";
inline constexpr const char* kInstanceTransformBufferName = "InstanceTransformBuffer";
inline constexpr const char* kInstanceColorBufferName = "InstanceColorBuffer";
inline constexpr const char* kInstanceHashBufferName = "InstanceHashBuffer";
inline constexpr const char* kInstanceFlipbookCardBufferName = "InstanceFlipbookCardBuffer";

struct InstanceBufferSet {
  InstanceParams params;         // CPU copy of the record last written to the GPU
  BufferBinding params_binding;  // how "InstanceParamsBuffer" is bound
  uint32_t count = 0;            // instances in use
  uint32_t capacity = 0;         // instances the per-instance buffers hold
  GpuBuffer* transforms = nullptr;
  GpuBuffer* colors = nullptr;
  GpuBuffer* hash = nullptr;
  GpuBuffer* flipbook_card = nullptr;
  GpuBuffer* readback = nullptr;       // kFrameSlotCount areas of 16 bytes, one per frame slot
  GpuBuffer* params_buffer = nullptr;  // "InstanceParams", reached through params_binding
  // Per read-back area: 1 + the frame (frames advanced) its last copy was recorded in;
  // 0 for none.
  std::array<uint64_t, kFrameSlotCount> readback_recorded{};
  // The newest finished copy read so far and 1 + the frame it was recorded in (0: none).
  InstanceParams readback_seen;
  uint64_t readback_seen_recorded = 0;
  // What the GPU buffers hold of the shadows: the digest of the last upload (count and
  // the three prefixes), whether that upload is still there (false after the buffers
  // were remade) and whether a program has written the instances since. An upload of
  // unchanged shadows onto untouched buffers is skipped.
  uint64_t uploaded_digest = 0;
  bool uploaded = false;
  bool written_on_gpu = false;
  uint64_t uploads = 0;  // uploads made, skipped ones not counted
};

// What an instancing node publishes on its "inst" output (type 12), named
// "{node}/internal": the node's set, which consumers bind by name. Record and set keep
// their addresses for the node's life, so consumers may cache the pointer.
struct InstancesResource : Resource {
  InstanceBufferSet* set = nullptr;
  explicit InstancesResource(std::string record_name = {}, InstanceBufferSet* instances = nullptr)
      : Resource(ResourceType::Instances, std::move(record_name)), set(instances) {}
};

// A set for n instances (clamped, one warning): count = capacity = n, the buffers
// zero-filled (at least one instance's bytes each, so a set for 0 instances can still
// be bound), params {n, 3, 0, 0} written to the GPU. Null (logged) when a buffer
// cannot be made.
InstanceBufferSet* instance_buffers_create(uint32_t n);
// Releases the buffers (deferred to the frame slot) and the set. Null is ignored.
void instance_buffers_destroy(InstanceBufferSet* set);
// count = n (clamped). When n exceeds the capacity: capacity = n x 110 / 100, the four
// per-instance buffers are remade zero-filled (contents lost) and params {n, 3, 0, 0}
// is written; otherwise nothing else changes.
void instance_buffers_resize(InstanceBufferSet* set, uint32_t n);
// Stores the record in the set and writes it to the params buffer (not for the
// default set, whose record is inline).
void instance_buffers_write_params(InstanceBufferSet* set, const InstanceParams& params);
// Uploads the first `count` instances of the transform, colour and hash shadows
// (the rest of each buffer is left as it is). Skipped when the same count and
// contents were uploaded last and nothing has written the buffers since, so a
// generator that places the same instances every frame uploads them once.
void instance_buffers_upload(InstanceBufferSet* set);
// Says that a program wrote the set's instances on the GPU, so the next upload
// restores the shadows even when they did not change.
void instance_buffers_mark_written(InstanceBufferSet* set);
// CPU shadows of instance i (null when i is outside the capacity or the set is null).
float* instance_transform_rows(InstanceBufferSet* set, uint32_t i);   // 12 floats
uint16_t* instance_color_halves(InstanceBufferSet* set, uint32_t i);  // 4 halves
uint32_t* instance_hash_word(InstanceBufferSet* set, uint32_t i);

// The five names, each prefix + base name (insert or overwrite). The readback buffer
// is never bound. Nothing for a null set.
void instance_buffer_bindings(const InstanceBufferSet* set, BindingMap* map, const std::string& prefix);
// The shared one-instance set (made once per device, released with it): one
// identity instance, white, hash 0, its record bound inline as {1, 0, 0, 1}. Null
// without a device (logged) or when it cannot be made (logged once per device).
const InstanceBufferSet* default_instances_create();
// instance_buffer_bindings of the default set.
void default_instance_bindings(BindingMap* map, const std::string& prefix);
// The set with the empty prefix, or the default set when it is null.
void instance_bindings(BindingMap* map, const InstanceBufferSet* set);
// {1, 3, 0, 1} written into the current frame slot's constant ring: {kind 1, the ring
// buffer, 16, the offset}; the next call lands 256 bytes further. Kind 0 when the
// ring is full (logged by the ring).
BufferBinding single_instance_params_binding();

// Where the next copy of the record goes: the offset of the current frame slot's
// read-back area, which is marked as copied in this frame (a finished copy it held is
// read first).
uint32_t instance_buffers_readback_area(InstanceBufferSet* set);
// The record of the newest finished copy: the current slot's area when its copy was
// recorded in an earlier frame (newer than what was read before), else the copy read
// before. False while no copy has finished.
bool instance_buffers_read_back(InstanceBufferSet* set, InstanceParams* out);
