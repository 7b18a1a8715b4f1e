/*
 * Packs unit normals into 32 bits and back, and builds one set of buffers per device that
 * describes a partition without faces. Encoding and decoding use the same octahedral fold, so a
 * change to one needs the matching change to the other. The set lives in the device state: the
 * first successful call makes it and later calls return the same pointer.
 */
#include "engine/renderer/transformed_geometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "system/log.h"

namespace {

// Zero counts as positive, which the fold depends on: (0, 0, -1) has x = y = 0 and must land on
// the corner (1, 1). A sign of 0 would leave it at (0, 0), which decodes as +z.
float sign_not_zero(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

// Clamping first keeps the rounded value within -32767 .. 32767, so the narrowing cannot overflow.
int16_t snorm16(float v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

// The empty partition of one device, released with its device state.
struct EmptyPartition : DeviceState {
  // Borrowed pointers only: eight entries share `zeros`, so the release goes through the two
  // fields below and not through this set.
  RaytracerPartitionBuffers buffers;
  GpuBuffer* zeros = nullptr;
  GpuBuffer* locations = nullptr;

  ~EmptyPartition() override {
    if (zeros) gpu_buffer_release(zeros);
    if (locations) gpu_buffer_release(locations);
  }
};

}  // namespace

uint32_t transformed_normal_encode(const float normal[3]) {
  // The floor avoids a division by zero; a null vector encodes as 0, which decodes to (0, 0, 1).
  const float l1 = std::max(std::fabs(normal[0]) + std::fabs(normal[1]) + std::fabs(normal[2]), 1e-20f);
  float x = normal[0] / l1;
  float y = normal[1] / l1;
  if (normal[2] < 0.0f) {
    // Both folded values are computed from the unfolded x and y before either is overwritten.
    const float ox = (1.0f - std::fabs(y)) * sign_not_zero(x);
    const float oy = (1.0f - std::fabs(x)) * sign_not_zero(y);
    x = ox;
    y = oy;
  }
  // The casts to uint16_t stop a negative x from extending its sign into y's half: -1 becomes
  // 0x8001, not 0xFFFF8001.
  return static_cast<uint16_t>(snorm16(x)) | (static_cast<uint32_t>(static_cast<uint16_t>(snorm16(y))) << 16);
}

void transformed_normal_decode(uint32_t packed, float normal[3]) {
  const auto unpack = [](uint32_t bits) {
    // The bit pattern 0x8000 is -32768, which would come out slightly below -1 without the limit.
    return std::max(static_cast<float>(static_cast<int16_t>(bits & 0xFFFFu)) / 32767.0f, -1.0f);
  };
  float x = unpack(packed);
  float y = unpack(packed >> 16);
  // Encoded points satisfy |x| + |y| + |z| = 1, so z follows from the other two; a negative z
  // marks a folded lower half.
  const float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    const float ox = (1.0f - std::fabs(y)) * sign_not_zero(x);
    const float oy = (1.0f - std::fabs(x)) * sign_not_zero(y);
    x = ox;
    y = oy;
  }
  const float len = std::sqrt(x * x + y * y + z * z);
  normal[0] = len > 0.0f ? x / len : 0.0f;
  normal[1] = len > 0.0f ? y / len : 0.0f;
  normal[2] = len > 0.0f ? z / len : 1.0f;
}

const RaytracerPartitionBuffers* transformed_geometry_empty_partition() {
  if (const EmptyPartition* made = device_state_find<EmptyPartition>()) {
    return &made->buffers;  // kept only when both buffers were made
  }
  // Made before its buffers: it then goes before the modules they come from.
  EmptyPartition* empty = device_state<EmptyPartition>();
  if (!empty) {
    LOG_ERROR("Transformed geometry: no empty partition without a GPU device");
    return nullptr;
  }
  // Large enough for any fixed-size block a partition shader declares ("BBoxBuffer"
  // is 224 bytes); the arrays read as empty through the locations.
  empty->zeros = gpu_buffer_create_shadowed("EmptyPartition", 256);
  std::vector<TransformedDataLocation> locations(kTransformedSlotCapacity);
  // Face counts rely on unsigned wrap: slot 0 starts at face 0 and ends before 0xFFFFFFFF + 1 = 0,
  // and slot 1 starts at that same 0.
  for (auto& l : locations) l.last_face = 0xFFFFFFFFu;
  const uint64_t bytes = locations.size() * sizeof(TransformedDataLocation);
  empty->locations = gpu_buffer_create_shadowed("EmptyPartitionLocations", bytes);
  if (!empty->zeros || !empty->locations) {
    LOG_ERROR("Transformed geometry: the empty partition buffers could not be made");
    // Dropping the half-made state lets a later call try again instead of finding an incomplete
    // set.
    device_state_drop<EmptyPartition>();
    return nullptr;
  }
  gpu_buffer_write(empty->locations, 0, bytes, locations.data());
  GpuBuffer* z = empty->zeros;
  empty->buffers = RaytracerPartitionBuffers{z, z, z, z, z, z, z, z, empty->locations};
  return &empty->buffers;
}
