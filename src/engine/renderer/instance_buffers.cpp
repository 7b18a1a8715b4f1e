/*
 * Keeps per-instance data in GPU buffers with CPU shadows and binds them to passes by name.
 * Callers size a set, fill the shadows through the row, colour and hash pointers, then upload;
 * growth replaces the buffers, so filling has to come after resizing. An upload sends the used
 * part of the shadows, and only if their digest changed or the GPU wrote to the buffers. The
 * parameter record goes its own way: written at once, and read back through a staging buffer with
 * one area per frame slot. Passes without a set of their own share a one-instance set tied to the
 * device.
 */
#include "engine/renderer/instance_buffers.h"

#include <algorithm>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/device_state_tie.h"
#include "system/half_float.h"
#include "system/hash.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// The shared set of one device, released with its device state; the next device
// makes its own. Null when it could not be made on this device (not tried again).
struct DefaultInstances : DeviceState {
  InstanceBufferSet* set = nullptr;

  // A null set is fine here: the destroy function returns at once, so the record of a failed
  // creation goes the same way.
  ~DefaultInstances() override { instance_buffers_destroy(set); }
};

// The default set's record: one instance, stride 0 (readers take at least 3 rows).
const InstanceParams kDefaultParams{1, 0, 0, 1};

// The warnings said once per run.
struct InstanceWarnings {
  bool count_clamped = false;
  bool buffer_missing = false;
};

// Creation and resizing both pass their count through here, so the later size arithmetic starts
// from at most kInstanceCountMax. The warning flag is process-wide: a second set above the limit
// is clamped silently.
uint32_t clamp_count(uint32_t n) {
  if (n > kInstanceCountMax) {
    bool& warned = process_state<InstanceWarnings>().count_clamped;
    if (!warned) {
      warned = true;
      LOG_WARN("Instance count %u above the limit; clamped to %u", n, kInstanceCountMax);
    }
    return kInstanceCountMax;
  }
  return n;
}

// A buffer object whose id is 0 counts as not made, just like a null pointer.
bool usable(const GpuBuffer* buffer) { return buffer && buffer->id != 0; }

// The four per-instance buffers for `capacity` instances (one at least), zero-filled.
bool create_instance_buffers(InstanceBufferSet* set, uint32_t capacity) {
  const uint64_t n = std::max<uint64_t>(capacity, 1);
  set->transforms = gpu_buffer_create_shadowed("InstancingTransforms", n * kInstanceTransformBytes);
  set->colors = gpu_buffer_create_shadowed("InstancingColors", n * kInstanceColorBytes);
  set->hash = gpu_buffer_create_shadowed("InstancingHash", n * kInstanceHashBytes);
  set->flipbook_card = gpu_buffer_create_shadowed("InstancingFlipbookCard", n * kInstanceFlipbookCardBytes);
  // The pointers are already stored in the set when they are checked, so a failure leaves it
  // partly filled and the caller has to release it. Both callers do.
  for (GpuBuffer* buffer : {set->transforms, set->colors, set->hash, set->flipbook_card}) {
    if (!usable(buffer)) {
      LOG_ERROR("Instance buffers for %u instances could not be made", capacity);
      return false;
    }
  }
  for (GpuBuffer* buffer : {set->transforms, set->colors, set->hash, set->flipbook_card}) buffer->dirty = 0;
  return true;
}

void release_instance_buffers(InstanceBufferSet* set) {
  for (GpuBuffer** buffer : {&set->transforms, &set->colors, &set->hash, &set->flipbook_card}) {
    gpu_buffer_release(*buffer);
    *buffer = nullptr;
  }
}

// Uploads go in pieces small enough for the frame's staging ring, so a large set is
// not written through the GPU layer's stalling path for big single uploads.
constexpr uint64_t kUploadPiece = 1u << 20;

// Sends the first `bytes` of the shadow, cut to the buffer's size. With pieces of 1 MiB, 2.5 MiB
// go out as writes at 0, 1 MiB and 2 MiB, the last one half a piece long.
void upload_prefix(GpuBuffer* buffer, uint64_t bytes) {
  if (!usable(buffer) || !buffer->shadow || bytes == 0) return;
  bytes = std::min(bytes, buffer->size);
  for (uint64_t at = 0; at < bytes; at += kUploadPiece) {
    gpu_buffer_write(buffer, at, std::min(kUploadPiece, bytes - at), buffer->shadow + at);
  }
  buffer->dirty = 0;
}

// One digest of the instance count and the first n instances of the three shadows.
uint64_t shadow_digest(const InstanceBufferSet* set, uint64_t n) {
  // Starting from n makes the count part of the digest, so drawing more instances over unchanged
  // shadows still changes the starting state.
  uint64_t digest[2] = {n, 0};
  auto mix = [&](const GpuBuffer* buffer, uint64_t bytes) {
    if (!buffer || !buffer->shadow) return;
    bytes = std::min(bytes, buffer->size);
    // Pieces are chained: each hash is seeded with the running digest, so the same pieces in
    // another order give another result. The piece size also keeps the length within the hash's
    // int32_t parameter.
    for (uint64_t at = 0; at < bytes; at += kUploadPiece) {
      uint64_t piece[2] = {0, 0};
      const auto len = static_cast<int32_t>(std::min(kUploadPiece, bytes - at));
      murmurhash3_x64_128_seeded(buffer->shadow + at, len, static_cast<uint32_t>(digest[0] ^ digest[1]), piece);
      digest[0] = digest[0] * 31 + piece[0];
      digest[1] = digest[1] * 31 + piece[1];
    }
  };
  mix(set->transforms, n * kInstanceTransformBytes);
  mix(set->colors, n * kInstanceColorBytes);
  mix(set->hash, n * kInstanceHashBytes);
  // The multiplication keeps two equal halves from cancelling to zero in the exclusive or.
  return digest[0] ^ (digest[1] * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// Returns a set the caller owns, or null with everything already made released again. For n = 0
// the buffers still have room for one instance, but capacity stays 0, so the per-instance pointers
// are null.
InstanceBufferSet* instance_buffers_create(uint32_t n) {
  n = clamp_count(n);
  auto* set = new InstanceBufferSet();
  set->count = n;
  set->capacity = n;
  set->params_buffer = gpu_buffer_create_shadowed("InstanceParams", sizeof(InstanceParams));
  set->readback = gpu_buffer_create_staging("InstancingParamsReadback", kFrameSlotCount * sizeof(InstanceParams));
  if (!create_instance_buffers(set, n) || !usable(set->params_buffer) || !usable(set->readback)) {
    LOG_ERROR("Instance buffer set for %u instances could not be made", n);
    instance_buffers_destroy(set);
    return nullptr;
  }
  if (GpuBufferRecord* record = gpu_buffer_record(set->readback->id); record && record->mapped) {
    std::memset(record->mapped, 0, kFrameSlotCount * sizeof(InstanceParams));  // staging memory is not cleared
  }
  // Has to be set before the parameters are written: instance_buffers_write_params reaches the
  // buffer only through this binding.
  set->params_binding = BufferBinding{1, set->params_buffer, static_cast<uint32_t>(set->params_buffer->size), 0};
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
  return set;
}

namespace {

// The modulo keeps the index inside the per-slot stamps and the areas of the readback buffer.
uint32_t current_slot() { return GFXAPI::GetDeviceContext().command_ring.current % kFrameSlotCount; }

// Takes the current slot's area when it holds a finished copy newer than the one read.
void take_finished_copy(InstanceBufferSet* set) {
  // Stamps are frames_advanced + 1, so 0 can mean "never recorded". A copy recorded at frame 7 has
  // stamp 8: during frame 7 the test 8 - 1 >= 7 rejects it, and once the counter has moved on and
  // this slot is current again it is taken, unless a copy with the same or a later stamp was read
  // before.
  const uint32_t slot = current_slot();
  const uint64_t recorded = set->readback_recorded[slot];
  const uint64_t now = GFXAPI::GetDeviceContext().frames_advanced;
  // Recorded in this frame: not submitted or not finished yet.
  if (recorded == 0 || recorded - 1 >= now || recorded <= set->readback_seen_recorded) return;
  const GpuBufferRecord* record = set->readback ? gpu_buffer_record(set->readback->id) : nullptr;
  if (!record || !record->mapped || record->size < (slot + 1) * sizeof(InstanceParams)) return;
  std::memcpy(&set->readback_seen, static_cast<const uint8_t*>(record->mapped) + slot * sizeof(InstanceParams),
              sizeof(InstanceParams));
  set->readback_seen_recorded = recorded;
}

}  // namespace

// Gives the byte offset at which the caller records this frame's copy of the parameters; slot 2
// gives 2 * sizeof(InstanceParams). The finished copy is taken first, because the new stamp marks
// the area as pending and the new copy overwrites it.
uint32_t instance_buffers_readback_area(InstanceBufferSet* set) {
  if (!set) return 0;
  take_finished_copy(set);
  const uint32_t slot = current_slot();
  set->readback_recorded[slot] = GFXAPI::GetDeviceContext().frames_advanced + 1;
  return slot * static_cast<uint32_t>(sizeof(InstanceParams));
}

// Returns false and leaves `out` alone until a first copy has been taken. After that it keeps
// giving the latest one taken, which lags behind the GPU, and never waits.
bool instance_buffers_read_back(InstanceBufferSet* set, InstanceParams* out) {
  if (!set || !out) return false;
  take_finished_copy(set);
  if (set->readback_seen_recorded == 0) return false;
  *out = set->readback_seen;
  return true;
}

// Also takes partly made sets, as instance_buffers_create hands over on failure, and sets whose
// buffers a failed resize already released and nulled.
void instance_buffers_destroy(InstanceBufferSet* set) {
  if (!set) return;
  release_instance_buffers(set);
  gpu_buffer_release(set->readback);
  gpu_buffer_release(set->params_buffer);
  delete set;
}

// Growing discards the contents and makes pointers obtained earlier invalid, so shadows must be
// refilled afterwards. A count within the capacity changes only `count`; buffers, contents and the
// parameter record stay.
void instance_buffers_resize(InstanceBufferSet* set, uint32_t n) {
  if (!set) return;
  n = clamp_count(n);
  if (set->capacity < n) {
    // A tenth is added so that slowly rising counts do not reallocate each time: 1000 gives 1100,
    // while 5 stays 5 by integer division. The product is formed in 64 bits so it cannot wrap.
    const uint64_t grown = uint64_t{n} * 110 / 100;
    release_instance_buffers(set);
    set->uploaded = false;  // the new buffers hold zeros
    set->capacity = static_cast<uint32_t>(grown);
    if (!create_instance_buffers(set, set->capacity)) {
      // Without buffers the set binds nothing; its consumers report the names missing.
      release_instance_buffers(set);
      set->capacity = 0;
    }
    instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
  }
  // After a failed growth the capacity is 0, and so is the count.
  set->count = std::min(n, set->capacity);
}

// The CPU copy in `params` is updated in every case. With a buffer binding the shadow and the GPU
// buffer get the same bytes, so the two stay in step without instance_buffers_upload, which does
// not touch this buffer.
void instance_buffers_write_params(InstanceBufferSet* set, const InstanceParams& params) {
  if (!set) return;
  set->params = params;
  const BufferBinding& b = set->params_binding;
  if (b.kind != 1 || !usable(b.buffer)) return;  // inline record (the default set)
  if (b.buffer->shadow && b.buffer->size >= b.offset + sizeof(params)) {
    std::memcpy(b.buffer->shadow + b.offset, &params, sizeof(params));
  }
  gpu_buffer_write(b.buffer, b.offset, std::min<uint32_t>(b.size, sizeof(params)), &params);
  b.buffer->dirty = 0;
}

void instance_buffers_upload(InstanceBufferSet* set) {
  if (!set) return;
  const uint64_t n = set->count;
  const uint64_t digest = shadow_digest(set, n);
  // Skipping needs all three: the digest describes the shadows only, so it cannot tell that fresh
  // buffers hold zeros or that the GPU has overwritten them.
  if (set->uploaded && !set->written_on_gpu && digest == set->uploaded_digest) return;
  upload_prefix(set->transforms, n * kInstanceTransformBytes);
  upload_prefix(set->colors, n * kInstanceColorBytes);
  upload_prefix(set->hash, n * kInstanceHashBytes);
  set->uploaded_digest = digest;
  set->uploaded = true;
  set->written_on_gpu = false;
  // Counts the uploads carried out, not the calls that returned early.
  ++set->uploads;
}

// Call it when a pass writes the buffers on the GPU. The next upload then goes ahead even with
// unchanged shadows and replaces the GPU's values.
void instance_buffers_mark_written(InstanceBufferSet* set) {
  if (set) set->written_on_gpu = true;
}

// The limit is the capacity, not the count, so with capacity 1100 and count 1000 instance 1050 can
// be filled early; it is uploaded once the count covers it. The pointer lasts until the set grows
// or is destroyed.
float* instance_transform_rows(InstanceBufferSet* set, uint32_t i) {
  if (!set || i >= set->capacity || !set->transforms || !set->transforms->shadow) return nullptr;
  return reinterpret_cast<float*>(set->transforms->shadow + uint64_t{i} * kInstanceTransformBytes);
}

uint16_t* instance_color_halves(InstanceBufferSet* set, uint32_t i) {
  if (!set || i >= set->capacity || !set->colors || !set->colors->shadow) return nullptr;
  return reinterpret_cast<uint16_t*>(set->colors->shadow + uint64_t{i} * kInstanceColorBytes);
}

uint32_t* instance_hash_word(InstanceBufferSet* set, uint32_t i) {
  if (!set || i >= set->capacity || !set->hash || !set->hash->shadow) return nullptr;
  return reinterpret_cast<uint32_t*>(set->hash->shadow + uint64_t{i} * kInstanceHashBytes);
}

// Entries are keyed by prefix plus name and replace any already in the map. The parameter binding
// goes in even when the instance buffers are missing.
void instance_buffer_bindings(const InstanceBufferSet* set, BindingMap* map, const std::string& prefix) {
  if (!set || !map) return;
  auto whole = [&](const char* name, GpuBuffer* buffer) {
    if (!usable(buffer)) {
      // Left out, so the pass reports the name missing; said here once per run.
      bool& warned = process_state<InstanceWarnings>().buffer_missing;
      if (!warned) {
        warned = true;
        LOG_WARN("No instance buffer to bind under <%s%s>", prefix.c_str(), name);
      }
      return;
    }
    (*map)[prefix + name] = buffer_binding_whole(buffer);
  };
  (*map)[prefix + kInstanceParamsBufferName] = set->params_binding;
  whole(kInstanceTransformBufferName, set->transforms);
  whole(kInstanceColorBufferName, set->colors);
  whole(kInstanceHashBufferName, set->hash);
  whole(kInstanceFlipbookCardBufferName, set->flipbook_card);
}

const InstanceBufferSet* default_instances_create() {
  if (const DefaultInstances* made = device_state_find<DefaultInstances>()) {
    return made->set;
  }
  // Nothing is recorded on this path, so unlike a failed creation it is tried again at the next
  // call.
  if (GFXAPI::GetDeviceContext().vk_device() == VK_NULL_HANDLE) {
    LOG_ERROR("The shared one-instance set: no GPU device");
    return nullptr;
  }
  InstanceBufferSet* set = instance_buffers_create(1);
  if (set) {
    float* rows = instance_transform_rows(set, 0);
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(rows, identity, sizeof(identity));
    uint16_t* colour = instance_color_halves(set, 0);
    for (int k = 0; k < 4; ++k) colour[k] = float_to_half(1.0f);
    *instance_hash_word(set, 0) = 0;
    instance_buffers_upload(set);
    set->params = kDefaultParams;
    // Replaces the buffer binding made at creation, so writing parameters to this set would from
    // now on change only the CPU copy. kDefaultParams has static storage, so the pointer stays
    // valid.
    set->params_binding = buffer_binding_inline(&kDefaultParams, sizeof(kDefaultParams));
  } else {
    LOG_ERROR("The shared one-instance set could not be made");
  }
  // Made only now, after the set: it then goes before whatever making the set
  // installed for the device's shutdown. A failure is kept too, so it is logged
  // once per device.
  DefaultInstances* d = device_state_tied<DefaultInstances>();
  // No record exists to own the set in this case, so it is released here; it may be null as well.
  if (!d) {
    LOG_ERROR("The shared one-instance set was made while the device is going away; released");
    instance_buffers_destroy(set);
    return nullptr;
  }
  d->set = set;
  return set;
}

// If the shared set could not be made, the map is left unchanged.
void default_instance_bindings(BindingMap* map, const std::string& prefix) {
  instance_buffer_bindings(default_instances_create(), map, prefix);
}

// A null set selects the shared one-instance set, so a pass finds the same names whether or not it
// is instanced.
void instance_bindings(BindingMap* map, const InstanceBufferSet* set) {
  if (set) {
    instance_buffer_bindings(set, map, "");
  } else {
    default_instance_bindings(map, "");
  }
}

// Describes one instance with the full row stride, where the shared set's record has stride 0, and
// is written to the constant ring anew at each call.
BufferBinding single_instance_params_binding() {
  const InstanceParams one{1, kInstanceTransformRows, 0, 1};
  return const_ring_write(&one, sizeof(one));
}
