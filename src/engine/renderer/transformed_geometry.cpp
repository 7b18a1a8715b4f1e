#include "engine/renderer/transformed_geometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "system/log.h"

namespace {

float sign_not_zero(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

int16_t snorm16(float v) { return static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

struct EmptyPartition {
  RaytracerPartitionBuffers buffers;
  GpuBuffer* zeros = nullptr;
  GpuBuffer* locations = nullptr;
};

EmptyPartition g_empty;

void release_empty_partition() {
  if (g_empty.zeros) gpu_buffer_release(g_empty.zeros);
  if (g_empty.locations) gpu_buffer_release(g_empty.locations);
  g_empty = EmptyPartition{};
}

}  // namespace

uint32_t transformed_normal_encode(const float normal[3]) {
  const float l1 = std::max(std::fabs(normal[0]) + std::fabs(normal[1]) + std::fabs(normal[2]), 1e-20f);
  float x = normal[0] / l1;
  float y = normal[1] / l1;
  if (normal[2] < 0.0f) {
    const float ox = (1.0f - std::fabs(y)) * sign_not_zero(x);
    const float oy = (1.0f - std::fabs(x)) * sign_not_zero(y);
    x = ox;
    y = oy;
  }
  return static_cast<uint16_t>(snorm16(x)) | (static_cast<uint32_t>(static_cast<uint16_t>(snorm16(y))) << 16);
}

void transformed_normal_decode(uint32_t packed, float normal[3]) {
  const auto unpack = [](uint32_t bits) {
    return std::max(static_cast<float>(static_cast<int16_t>(bits & 0xFFFFu)) / 32767.0f, -1.0f);
  };
  float x = unpack(packed);
  float y = unpack(packed >> 16);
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
  if (g_empty.zeros && g_empty.locations) return &g_empty.buffers;
  release_empty_partition();
  static bool hooked = false;
  device_shutdown_hook_once(hooked, release_empty_partition);
  // Large enough for any fixed-size block a partition shader declares ("BBoxBuffer"
  // is 224 bytes); the arrays read as empty through the locations.
  g_empty.zeros = gpu_buffer_create_shadowed("EmptyPartition", 256);
  std::vector<TransformedDataLocation> locations(kTransformedSlotCapacity);
  for (auto& l : locations) l.last_face = 0xFFFFFFFFu;
  const uint64_t bytes = locations.size() * sizeof(TransformedDataLocation);
  g_empty.locations = gpu_buffer_create_shadowed("EmptyPartitionLocations", bytes);
  if (!g_empty.zeros || !g_empty.locations) {
    LOG_ERROR("Transformed geometry: the empty partition buffers could not be made");
    release_empty_partition();
    return nullptr;
  }
  gpu_buffer_write(g_empty.locations, 0, bytes, locations.data());
  GpuBuffer* z = g_empty.zeros;
  g_empty.buffers = RaytracerPartitionBuffers{z, z, z, z, z, z, z, z, g_empty.locations};
  return &g_empty.buffers;
}
