// The voxelizer's three passes on the raytracing partition, each timed on its own
// (recorded into one root, submitted and waited for): GeometryRender (one indexed
// indirect draw per surface slot into the voxel buffers), CopyToTexture (the 256^3
// grid's buffers into mips 0-2 of the two 3D textures, clearing the buffers) and
// Downsample (mips 3 and 4 from mip 2).
//
// The voxel grid is fixed at 256^3 by the partition, so what grows is the part of
// it the scene covers: a cube whose side spans 32, 64, 128 or 256 cells of the grid
// (a second, small cube at the far corner keeps the scene box the same), i.e.
// 6 N^2 rasterised cells. GeometryRender grows with that; the two compute passes
// walk the whole grid (CopyToTexture) or mip 2 (Downsample) whatever the scene.
// Each size reports each pass's milliseconds, the bytes the pass must at least move
// and the time those take at the machine's memcpy bandwidth ("ideal_ms").
//
// Bytes counted: GeometryRender, per rasterised cell one fragment's two 4-byte
// atomics (read and write) plus the slot's transformed vertices; CopyToTexture, the
// occupancy bits read (one per cell), mips 0 to 2 of both textures cleared (5 bytes
// per texel) and, per occupied cell, its colour word read and cleared and its two
// texels stored (13 bytes); Downsample, mip 2 read and mips 3 and 4 written (5
// bytes per texel).
//
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks the
// software driver); the validation layer only with KESTRUNE_VALIDATION=1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_bandwidth.h"
#include "bench_device.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/vk_setup.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/raytracing/voxelizationfx.h"
#include "system/data.h"
#include "system/log.h"
#include "system/vulkan/vk_debug.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stands in for the project's raytracer, whose partition the voxelizer fills.
class RaytracerStandIn final : public EngineComponent {
 public:
  RaytracerStandIn() : EngineComponent(4, "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

struct Fixture {
  bool ok = false;
  double bandwidth = 0.0;
  RaytracerPartition* partition = nullptr;
  voxelizationfx* node = nullptr;
  Object* cube = nullptr;
  GpuBuffer* materials = nullptr;
  GpuBuffer* lights = nullptr;
  RaytracerStandIn raytracer;
};

void wait() { vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device()); }

// A unit cube, one surface of 12 triangles.
Object* unit_cube() {
  GeometryInformation* g = geometry_create(8, 1, 1024, 1,
                                           {vertex_attribute_builtin(VertexSlot::Coords),
                                            vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  for (uint32_t i = 0; i < 8; ++i) {
    const float p[3] = {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f};
    std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, i), p, 12);
    std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, i), p, 12);
  }
  const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    surface_add_triangle(g->surfaces[0], q[0], q[1], q[2]);
    surface_add_triangle(g->surfaces[0], q[0], q[2], q[3]);
  }
  geometry_upload_dirty(g);
  wait();
  return object_create(g);
}

Fixture& fixture() {
  static Fixture f;
  static const bool made = [] {
    if (!bench_device_start("voxelizer_bench",
                            {"materials", "geometry_partitioning", "vertex_modifiers", "modifier_factor"}))
      return false;
    f.bandwidth = memcpy_bandwidth();
    materials_create_builtin_roots();
    f.materials = gpu_buffer_create_storage("MaterialPropertiesData", 49152);
    f.lights = gpu_buffer_create_storage("LightProperties", 16384);
    f.partition = raytracer_partition_ensure();
    if (!f.partition || !partition_programs_load()) return false;
    frame_raytracer_set(&f.raytracer);
    f.node = new voxelizationfx("Voxelizer");
    f.cube = unit_cube();
    std::atexit(vulkan_setup_shutdown);
    return f.node->programs_ready && f.cube;
  }();
  f.ok = made;
  return f;
}

// Submits the cube scaled to `cells` of the 256-cell box side, and a small cube at the
// far corner that fixes the box at [-64, 64]^3.
void submit_scene(Fixture& f, double cells) {
  DeferredPropertyBindings& tables = deferred_property_bindings();
  tables.material_properties = buffer_binding_whole(f.materials);
  tables.light_properties = buffer_binding_whole(f.lights);
  Program* program = material_program_for_pass(findRootMaterial("flat"), kMaterialPassPartition);
  const float box = 128.0f;  // world units per side: one cell is half a unit
  const float side = static_cast<float>(cells) * box / 256.0f;
  const std::array<std::array<float, 4>, 2> placements = {{{-box / 2 + side / 2, -box / 2 + side / 2, -box / 2 + side / 2, side},
                                                           {box / 2 - 0.5f, box / 2 - 0.5f, box / 2 - 0.5f, 1.0f}}};
  for (const auto& p : placements) {
    float transform[132] = {};
    for (int m : {0, 1, 2, 3, 4, 5, 7}) {
      for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
    }
    for (int k = 0; k < 3; ++k) {
      transform[5 * k] = p[3];  // model scale
      transform[4 * k + 3] = p[k];
    }
    BindingMap bindings;
    geometry_bindings_add(f.cube->geometry, &bindings, "");
    default_instance_bindings(&bindings, "");
    bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
    partition_draw_transformed(program, bindings, f.cube, f.partition, nullptr);
    partition_submit_surface(f.cube, "cube SRF:0", 0, f.partition, 1, nullptr, false, true);
  }
}

// Seconds of one recorded step, submitted and waited for.
double timed(const std::function<void(RenderContext*)>& step) {
  const auto t0 = Clock::now();
  {
    RenderContext root;
    render_context_begin(&root);
    step(&root);
    render_context_end(&root);
  }
  wait();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_VoxelizerPasses(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device or voxelizer programs");
    return;
  }
  const double cells = static_cast<double>(state.range(0));
  PartitionBuildSettings settings;
  settings.enabled = 0.0f;  // the box only; the face grid is the raytracer's
  const auto frame = [&](double* geometry, double* copy, double* mips) {
    timed([&](RenderContext*) {
      raytracer_partition_frame_reset();
      submit_scene(f, cells);
      partition_build(f.partition, settings);
    });
    *geometry =
        timed([&](RenderContext* root) { voxelization_geometry_render(&f.node->voxelizer, f.partition, root); });
    *copy = timed([&](RenderContext* root) { voxelization_copy_to_texture(f.partition, root); });
    *mips = timed([&](RenderContext* root) { voxelization_downsample(f.partition, root); });
    grdAdvanceFrame();
  };
  double g = 0.0, c = 0.0, m = 0.0;
  frame(&g, &c, &m);  // pipelines are made (compiled by the driver) at first use
  double sum[3] = {0.0, 0.0, 0.0};
  for (auto _ : state) {
    frame(&g, &c, &m);
    sum[0] += g;
    sum[1] += c;
    sum[2] += m;
    state.SetIterationTime(g + c + m);
  }
  const double n = static_cast<double>(state.iterations());
  const double grid = 256.0 * 256.0 * 256.0;
  const double rasterised = 6.0 * cells * cells;
  const double bytes[3] = {rasterised * 16.0 + 16.0 * 32.0,
                           grid / 8.0 + grid * 5.0 * (1.0 + 1.0 / 8.0 + 1.0 / 64.0) + rasterised * 13.0,
                           (64.0 * 64.0 * 64.0 + 32.0 * 32.0 * 32.0 + 16.0 * 16.0 * 16.0) * 5.0};
  const char* names[3] = {"geometry", "copy", "downsample"};
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_ms"] = sum[i] * 1e3 / n;
    state.counters[std::string(names[i]) + "_ideal_ms"] = bytes[i] / f.bandwidth * 1e3;
  }
  state.counters["cells"] = rasterised;
}

BENCHMARK(BM_VoxelizerPasses)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
