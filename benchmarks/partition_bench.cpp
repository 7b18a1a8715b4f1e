// The raytracing partition's per-frame work for one surface of 10k, 100k and 1M
// triangles (a rippled grid filling the scene box): the transformed draw of its
// vertices, the surface submission and the grid build (clear, box, initialise,
// count raster, allocate, insert raster, read-back copies), recorded into one root,
// submitted and waited for. Each size reports its milliseconds, the bytes the work
// must at least move and the time those bytes take at the machine's memcpy
// bandwidth measured in the same run ("ideal_ms"). The growth exponent with the
// triangle count is the slope of log(ms) over log(triangles) between the sizes.
//
// Bytes counted per frame: vertex attributes read (position and normal, 24 bytes)
// and transformed vertices written (32); per face its source indices read (12),
// transformed indices and face slot written (16), and in each raster pass its three
// indices and three transformed vertices read (12 + 96); the 64 x 64 x 128 cell
// records written and read (8 MiB, twice) and the two grid mips cleared.
//
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks the
// software driver); the validation layer only with KESTRUNE_VALIDATION=1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "bench_bandwidth.h"
#include "bench_device.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/vk_setup.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "system/data.h"
#include "system/log.h"
#include "system/vulkan/vk_debug.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
  bool ok = false;
  double bandwidth = 0.0;
  RaytracerPartition* partition = nullptr;
  GpuBuffer* materials = nullptr;
  GpuBuffer* lights = nullptr;
  std::map<int64_t, Object*> scenes;
};

void wait() { vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device()); }

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("partition_bench",
                            {"materials", "geometry_partitioning", "vertex_modifiers", "modifier_factor"}))
      return x;
    x.bandwidth = memcpy_bandwidth();
    materials_create_builtin_roots();
    x.materials = gpu_buffer_create_storage("MaterialPropertiesData", 49152);
    x.lights = gpu_buffer_create_storage("LightProperties", 16384);
    x.partition = raytracer_partition_ensure();
    if (!x.partition || !partition_programs_load()) return x;
    std::atexit(vulkan_setup_shutdown);
    x.ok = true;
    return x;
  }();
  return f;
}

// A grid of k x k quads (2 k^2 triangles) over [-1, 1]^2 with a ripple in z.
Object* rippled_grid(int64_t triangles) {
  const uint32_t k = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(triangles) / 2.0)));
  const uint32_t side = k + 1;
  GeometryInformation* g = geometry_create(static_cast<int32_t>(side * side), 1, 1024, 1,
                                           {vertex_attribute_builtin(VertexSlot::Coords),
                                            vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const float u = -1.0f + 2.0f * static_cast<float>(x) / static_cast<float>(k);
      const float v = -1.0f + 2.0f * static_cast<float>(y) / static_cast<float>(k);
      const float p[3] = {u, v, 0.25f * std::sin(6.0f * u) * std::cos(5.0f * v)};
      const float n[3] = {0.0f, 0.0f, 1.0f};
      std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, y * side + x), p, 12);
      std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, y * side + x), n, 12);
    }
  }
  for (uint32_t y = 0; y < k; ++y) {
    for (uint32_t x = 0; x < k; ++x) {
      const uint32_t a = y * side + x, b = a + 1, c = a + side + 1, d = a + side;
      surface_add_triangle(g->surfaces[0], a, b, c);
      surface_add_triangle(g->surfaces[0], a, c, d);
    }
  }
  geometry_upload_dirty(g);
  wait();
  return object_create(g);
}

void BM_PartitionFrame(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device or partition programs");
    return;
  }
  Object*& object = f.scenes[state.range(0)];
  if (!object) object = rippled_grid(state.range(0));
  if (!object) {
    state.SkipWithError("the grid could not be made");
    return;
  }
  const double faces = static_cast<double>(object->geometry->surfaces[0]->triangle_count);
  const double vertices = static_cast<double>(object->geometry->vertex_count);
  PartitionBuildSettings settings;
  settings.count_material = findRootMaterial("raytrace_partitioning_count");
  settings.insert_material = findRootMaterial("raytrace_partitioning");
  Program* program = material_program_for_pass(findRootMaterial("flat"), kMaterialPassPartition);
  float transform[132] = {};
  for (int m : {0, 1, 2, 3, 4, 5, 7}) {
    for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
  }
  const auto frame = [&] {
    DeferredPropertyBindings& tables = deferred_property_bindings();
    tables.material_properties = buffer_binding_whole(f.materials);
    tables.light_properties = buffer_binding_whole(f.lights);
    const auto t0 = Clock::now();
    {
      RenderContext root;
      render_context_begin(&root);
      raytracer_partition_frame_reset();
      BindingMap bindings;
      geometry_bindings_add(object->geometry, &bindings, "");
      default_instance_bindings(&bindings, "");
      bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
      partition_draw_transformed(program, bindings, object, f.partition, nullptr);
      partition_submit_surface(object, "grid SRF:0", 0, f.partition, 1, nullptr, true, false);
      partition_build(f.partition, settings);
      render_context_end(&root);
    }
    wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    grdAdvanceFrame();
    return s;
  };
  frame();  // pipelines are made (compiled by the driver) at first use
  double seconds = 0.0;
  for (auto _ : state) {
    const double s = frame();
    seconds += s;
    state.SetIterationTime(s);
  }
  const double ms = seconds * 1e3 / static_cast<double>(state.iterations());
  const double cells = 64.0 * 64.0 * 128.0;
  const double bytes = vertices * (24.0 + 32.0) + faces * (12.0 + 16.0 + 2.0 * (12.0 + 96.0)) + cells * 16.0 * 2.0 +
                       cells * 4.0 * (1.0 + 1.0 / 64.0);
  state.counters["triangles"] = faces;
  state.counters["ms"] = ms;
  state.counters["MB"] = bytes / 1e6;
  state.counters["ideal_ms"] = bytes / f.bandwidth * 1e3;
  state.counters["x_floor"] = ms / (bytes / f.bandwidth * 1e3);
}

BENCHMARK(BM_PartitionFrame)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
