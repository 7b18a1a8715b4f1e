// Helpers of the geometry-node suites.
#pragma once

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_context.h"

namespace geotest {

// The bytes of every live allocation of the device's allocator, over all heaps.
inline double live_gpu_bytes() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  double bytes = 0.0;
  for (uint32_t h = 0; h < gpu_memory_heap_count(ctx.allocator); ++h) {
    bytes += static_cast<double>(gpu_memory_heap_stats(ctx.allocator, h).allocation_bytes);
  }
  return bytes;
}

}  // namespace geotest
