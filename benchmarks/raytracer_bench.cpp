// The raytracer's passes at 1920 x 1080 and 640 x 360 on a reflective scene: every
// pixel of the G-buffer is a mirror facing the camera (depth 10, normal towards
// the camera), and the partition holds a wall of 16 x 16 cubes (3,072 triangles)
// behind the camera, so every reflection ray walks the face grid and hits a cube.
// Each benchmark records its work into a root, submits it and waits; it reports
// its milliseconds, the bytes the pass must at least move per frame (each texel of
// its inputs and outputs once; the rays' grid walk not counted), the time those
// bytes take at the memcpy bandwidth measured in the same run ("ideal_ms") and the
// ratio of the two.
//
//   BM_Legacy/<height>       the whole Deferred-pass callback on the legacy path:
//                            clears, stencil copy, depth copy, the 4-bounce and glass
//                            full-screen passes, the merge and the TAA resolve
//   BM_Compute/<height>      the same on the compute path (both ray kinds:
//                            primitive id, shade hit)
//   BM_PrimitiveId/<height>  one reflection primitive-id pass at full rate
//   BM_ShadeHit/<height>     one reflection shade-hit pass
//
// The bundled production has no raytracer yet, so the scene is this synthetic one.
// One size per run, since the render size and the targets made at it are
// process-wide: 1920 x 1080 by default, KESTRUNE_RT_BENCH_HEIGHT=360 for 640 x 360.
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks
// the software driver); the validation layer only with KESTRUNE_VALIDATION=1. The
// software rasteriser spreads each pass over all cores, so on a busy machine the
// times swing; compare versions with LP_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_bandwidth.h"
#include "bench_device.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/api/vk_setup.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "fx/scene/scene_pass_table.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/raytracing/raytracer_render.h"
#include "fx/raytracing/raytracer_setup.h"
#include "fx/raytracing/raytracer_trace.h"
#include "fx/raytracing/raytracerfx.h"
#include "system/data.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/vulkan/vk_debug.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWall = 16;  // cubes per side of the wall
// Bytes per pixel, each texel once. G-buffer reads: depth 4, normal 4, tags 8,
// albedo 8. Primitive id: depth copy 4, normal 4, stencil 1, hit written 16.
// Shade hit: hit 16, depth 4, normal 4, written 8.
constexpr double kPrimitiveIdBytes = 4 + 4 + 1 + 16;
constexpr double kShadeHitBytes = 16 + 4 + 4 + 8;
// Legacy: 7 clears (8 + 8 + 8 + 8 + 4 + 16 + 16), stencil copy (8 + 1), depth copy
// (4 + 4), two full-screen passes (depth copy 4, normal 4, tags 8, albedo 8,
// stencil 1, written 8 each), merge (8 + 8 + 8), resolve (8 + 8 + 4 + 4 + 8 + 4).
constexpr double kLegacyBytes = 68 + 9 + 8 + 2 * 33 + 24 + 36;
// Compute: the clears, two tags copies (8 + 8 each), three stencil copies, the
// depth copy, two primitive-id and two shade-hit passes, the resolve.
constexpr double kComputeBytes = 68 + 2 * 16 + 3 * 9 + 8 + 2 * kPrimitiveIdBytes + 2 * kShadeHitBytes + 36;

void wait() { vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device()); }

struct Fixture {
  bool device = false;
  double bandwidth = 0.0;
  int width = 0;
  int height = 0;
  bool ok = false;
  std::unique_ptr<DeferredContext> context;
  raytracerfx* node = nullptr;
  Camera camera;
  GpuBuffer* materials = nullptr;
  GpuBuffer* lights = nullptr;
  Object* wall = nullptr;
};

// Kept to the end of the process: the device goes in its own exit handler, and
// nothing of the fixture may be freed after it.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

bool device_up(Fixture& f) {
  if (f.device) return true;
  if (!bench_device_start("raytracer_bench", {"deferred", "basic_defered.vsh", "basic_composite.vsh", "materials",
                                              "geometry_partitioning", "vertex_modifiers", "modifier_factor"}))
    return false;
  f.bandwidth = memcpy_bandwidth();
  materials_create_builtin_roots();
  std::vector<MaterialPropertiesEntry> entries(512);
  entries[1].diffuse[0] = 0.9f;
  entries[1].diffuse[1] = 0.3f;
  entries[1].diffuse[2] = 0.1f;
  entries[1].emissive_factor = 1.0f;
  entries[2].diffuse[0] = entries[2].diffuse[1] = entries[2].diffuse[2] = 1.0f;
  entries[2].metalness = 1.0f;
  entries[2].flags = 0x1;  // the mirror: reflective
  f.materials = gpu_buffer_create_storage("MaterialPropertiesData", entries.size() * sizeof(entries[0]));
  gpu_buffer_write(f.materials, 0, entries.size() * sizeof(entries[0]), entries.data());
  f.lights = gpu_buffer_create_storage("LightProperties", 16 * 736);
  std::atexit(vulkan_setup_shutdown);
  f.device = true;
  return true;
}

// 16 x 16 unit cubes at z = -6 spread over x and y in [-12, 12]: one surface.
Object* make_wall() {
  const int cubes = kWall * kWall;
  GeometryInformation* g = geometry_create(8 * cubes, 1, 1024, 1,
                                           {vertex_attribute_builtin(VertexSlot::Coords),
                                            vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  static const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int c = 0; c < cubes; ++c) {
    const float centre[3] = {-12.0f + 24.0f * (static_cast<float>(c % kWall) + 0.5f) / kWall,
                             -12.0f + 24.0f * (static_cast<float>(c / kWall) + 0.5f) / kWall, -6.0f};
    for (uint32_t i = 0; i < 8; ++i) {
      const float d[3] = {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f};
      const float p[3] = {centre[0] + d[0], centre[1] + d[1], centre[2] + d[2]};
      std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, 8 * c + i), p, 12);
      std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, 8 * c + i), d, 12);
    }
    const uint32_t base = 8u * static_cast<uint32_t>(c);
    for (const auto& q : quads) {
      surface_add_triangle(g->surfaces[0], base + q[0], base + q[1], base + q[2]);
      surface_add_triangle(g->surfaces[0], base + q[0], base + q[2], base + q[3]);
    }
  }
  geometry_upload_dirty(g);
  wait();
  return object_create(g);
}

void bind_tables(Fixture& f) {
  DeferredPropertyBindings& tables = deferred_property_bindings();
  tables.material_properties = buffer_binding_whole(f.materials);
  tables.light_properties = buffer_binding_whole(f.lights);
}

// The partition filled with the wall (kept for every later frame).
void build_partition(Fixture& f) {
  Program* program = material_program_for_pass(findRootMaterial("flat"), kMaterialPassPartition);
  float transform[132] = {};
  for (int m : {0, 1, 2, 3, 4, 5, 7}) {
    for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
  }
  RenderContext root;
  render_context_begin(&root);
  raytracer_partition_frame_reset();
  BindingMap bindings;
  geometry_bindings_add(f.wall->geometry, &bindings, "");
  default_instance_bindings(&bindings, "");
  bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
  partition_draw_transformed(program, bindings, f.wall, f.node->partition, nullptr);
  partition_submit_surface(f.wall, "wall SRF:0", 0, f.node->partition, 1, nullptr, true, false);
  PartitionBuildSettings settings;
  settings.count_material = findRootMaterial("raytrace_partitioning_count");
  settings.insert_material = findRootMaterial("raytrace_partitioning");
  partition_build(f.node->partition, settings);
  render_context_end(&root);
  wait();
}

// Everything at the size, once per process: the deferred targets, the raytracer
// (its textures follow the render size), the mirror G-buffer and the partition.
bool ensure(int width, int height) {
  Fixture& f = fixture();
  if (!device_up(f)) return false;
  if (f.width != 0) return f.ok && f.width == width && f.height == height;
  f.width = width;
  f.height = height;
  f.ok = false;
  render_size() = RenderSize{width, height};
  deferred_framebuffers_create();
  scene_passes_make_programs();
  f.context.reset(deferred_context_create());
  f.node = static_cast<raytracerfx*>(raytracerfx_create("Raytracer"));
  if (!f.node) return false;
  f.node->ConfigurationLoaded();
  frame_raytracer_set(f.node);
  if (!f.wall) f.wall = make_wall();
  if (!f.wall) return false;
  bind_tables(f);

  DeferredContext& c = *f.context;
  if (!deferred_render_begin(&c, c.deep_shadow)) return false;
  fbPop();
  f.camera.fov = 90.0f;
  f.camera.aspect = static_cast<float>(width) / static_cast<float>(height);
  f.camera.near_plane = 0.1f;
  f.camera.far_plane = 100.0f;
  entSetupTransformation(&f.camera);
  matrix_inverse_rigid(f.camera.world, f.camera.view);
  deferred_camera_set(&c, &f.camera);
  // The mirror: depth of view distance 10, normal (0, 0, -1), metal, draw 2.
  const float n = f.camera.near_plane, far = f.camera.far_plane, z = 10.0f;
  texture_clear_depth_now(deferred_depth(&c)->id, ((far + n) - 2.0f * n * far / z) / (far - n));
  texture_clear_color_now(deferred_colour(&c), VkClearColorValue{{1.0f, 1.0f, 1.0f, 1.0f}});
  VkClearColorValue normal{};
  normal.uint32[0] = 0x7FFF7FFFu;
  texture_clear_color_now(c.normal, normal);
  VkClearColorValue tags{};
  tags.uint32[0] = 65535;
  tags.uint32[2] = 1;
  tags.uint32[3] = 2;
  texture_clear_color_now(c.material_tags, tags);
  build_partition(f);
  if (f.node->partition->surface_count != 1) return false;
  f.ok = true;
  return true;
}

void record_frame(const std::function<void()>& pass) {
  RenderContext root;
  render_context_begin(&root);
  pass();
  render_context_end(&root);
}

template <class Pass>
void run(benchmark::State& state, double bytes_per_pixel, Pass pass, void (*before)(Fixture&) = nullptr) {
  const int height = static_cast<int>(state.range(0));
  const int width = height * 16 / 9;
  if (!ensure(width, height)) {
    state.SkipWithError("no Vulkan device, raytracer or partition");
    return;
  }
  Fixture& f = fixture();
  const auto frame = [&] {
    bind_tables(f);
    const auto t0 = Clock::now();
    record_frame([&] { pass(f); });
    wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    cached_texture_release_all();
    grdAdvanceFrame();
    return s;
  };
  if (before) {
    record_frame([&] { before(f); });
    wait();
  }
  frame();  // pipelines and variants are made at first use
  double seconds = 0.0;
  for (auto _ : state) {
    const double s = frame();
    seconds += s;
    state.SetIterationTime(s);
  }
  const double ms = seconds * 1e3 / static_cast<double>(state.iterations());
  const double bytes = bytes_per_pixel * width * height;
  const double ideal_ms = bytes / f.bandwidth * 1e3;
  state.counters["ms"] = ms;
  state.counters["MB"] = bytes / 1e6;
  state.counters["ideal_ms"] = ideal_ms;
  state.counters["ratio"] = ms / ideal_ms;
}

void render(Fixture& f, bool legacy) {
  f.node->param(RaytracerParam::UseLegacyCodepath)->value[0] = legacy ? 1.0f : 0.0f;
  const DeferredFrame handed = deferred_frame_make(f.context.get());
  raytracer_render(f.node, &handed, &f.camera, nullptr, Renderer::Deferred, Timestep{});
}

// The reflection hit texture as colour slot 2 of the node's framebuffer over the
// depth-stencil target, the stencil marking the reflective pixels.
void prepare_trace(Fixture& f) {
  DeferredContext& c = *f.context;
  deferred_copy_material_to_stencil(deferred_frame_make(&c), c.material_tags, kRayKindReflection);
  rt_depth_copy(&c);
  GFXAPI::Framebuffer* fb = f.node->raytrace_framebuffer;
  fbAttach(fb, kFramebufferSlotColour0, raytracer_textures().reflection_hits);
  fbAttach(fb, kFramebufferSlotDepth, deferred_depth(&c));
  fbAttach(fb, kFramebufferSlotStencil, deferred_depth(&c));
  fbMakeCurrent(fb);
  fbBind(fb);
}

void trace_reflections(Fixture& f) {
  prepare_trace(f);
  BindingMap globals;
  global_variables_bindings(&globals, Timestep{});
  rt_primitive_id_pass(f.node, f.context.get(), raytracer_textures().reflection_hits, f.context->material_tags,
                       rt_setup_build_reflection(f.node, &f.camera), rt_transform_params_build(&f.camera), false,
                       globals);
}

void BM_Legacy(benchmark::State& state) {
  run(state, kLegacyBytes, [](Fixture& f) { render(f, true); });
}

void BM_Compute(benchmark::State& state) {
  run(state, kComputeBytes, [](Fixture& f) { render(f, false); });
}

void BM_PrimitiveId(benchmark::State& state) {
  run(state, kPrimitiveIdBytes, [](Fixture& f) { trace_reflections(f); });
}

void BM_ShadeHit(benchmark::State& state) {
  run(state, kShadeHitBytes, [](Fixture& f) {
    BindingMap globals;
    global_variables_bindings(&globals, Timestep{});
    rt_shade_hit_pass(f.node, f.context.get(), raytracer_textures().shaded_reflection,
                      rt_setup_build_reflection(f.node, &f.camera), raytracer_textures().reflection_hits,
                      f.context->material_tags, rt_transform_params_build(&f.camera), f.node->fallback_envmap, globals);
  }, trace_reflections);
}

int bench_height() {
  const char* text = std::getenv("KESTRUNE_RT_BENCH_HEIGHT");
  const int height = text ? std::atoi(text) : 0;
  return height > 0 ? height : 1080;
}

}  // namespace

BENCHMARK(BM_PrimitiveId)->Arg(bench_height())->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ShadeHit)->Arg(bench_height())->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Legacy)->Arg(bench_height())->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Compute)->Arg(bench_height())->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
