// Deferred lighting and composite at 1920 x 1080: the time of each pass (recorded,
// submitted and waited for, so on the software driver it is the GPU's execution
// plus a small recording cost), beside the memcpy bandwidth of the same machine
// measured in the same run. Each pass reports its milliseconds, the bytes it reads
// and writes per frame (texels of its inputs and outputs, each once), the time
// those bytes would take at memcpy bandwidth ("ideal_ms") and the ratio of the two.
// The fixture also prints the GPU memory one deferred context takes at 1080p.
//
//   BM_Memcpy               512 MiB copied per iteration, reported as GB/s
//   BM_Lighting             image-based lighting + one directional and one point light
//                           (the tiled compute passes)
//   BM_LightingFullScreen   the same through the full-screen draws
//   BM_Composite            the composite straight into the final target
//   BM_CompositeAndResolve  the composite into the temporary target + temporal resolve
//
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks the
// software driver); the validation layer only with KESTRUNE_VALIDATION=1. The
// software rasteriser spreads each pass over all cores, so on a busy machine the
// times swing by a factor of several; compare versions with LP_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_bandwidth.h"
#include "bench_device.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/gpu_memory.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/api/vk_setup.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_light_tiles.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "fx/scene/scene_pass_table.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/light.h"
#include "system/data.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/vulkan/vk_debug.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPixels = 1920.0 * 1080.0;
// Bytes per pixel each pass reads and writes (every texel of every input once).
// IBL: depth 4, normal 4, albedo 8, material 8, two occlusions 2 + 8, writes 8.
// Lights: depth 4, normal 4, albedo 8, material 8, IBL 8, writes 8.
constexpr double kLightingBytesPerPixel = (34 + 8) + (32 + 8);
// Composite (player): albedo, emissive, lit image, SSR, voxel lighting, fog,
// particles (8 each), writes 8.
constexpr double kCompositeBytesPerPixel = 7 * 8 + 8;
// Resolve: new picture 8 (neighbours from cache), history 8, depth 4, writes 8 + 4.
constexpr double kResolveBytesPerPixel = 8 + 8 + 4 + 8 + 4;

struct Fixture {
  bool ok = false;
  double bandwidth = 0.0;  // bytes per second, memcpy
  std::unique_ptr<DeferredContext> context;
  std::unique_ptr<Light> sun, lamp;
};

VkDeviceSize allocated_bytes() {
  GpuAllocator* allocator = GFXAPI::GetDeviceContext().allocator;
  VkDeviceSize total = 0;
  for (uint32_t h = 0; allocator && h < gpu_memory_heap_count(allocator); ++h) {
    total += gpu_memory_heap_stats(allocator, h).allocation_bytes;
  }
  return total;
}

void wait() { vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device()); }

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("deferred_bench", {"deferred", "basic_defered.vsh", "basic_composite.vsh"})) return x;
    x.bandwidth = memcpy_bandwidth();
    render_size() = RenderSize{1920, 1080};
    deferred_framebuffers_create();
    scene_passes_make_programs();
    const VkDeviceSize before = allocated_bytes();
    x.context.reset(deferred_context_create());
    wait();
    std::printf("One deferred context at 1920 x 1080: %.1f MiB of GPU memory\n",
                static_cast<double>(allocated_bytes() - before) / (1024.0 * 1024.0));
    DeferredContext& c = *x.context;
    if (!deferred_render_begin(&c, c.deep_shadow)) return x;  // stays pushed for the run
    Camera camera;
    camera.aspect = 1920.0f / 1080.0f;
    entSetupTransformation(&camera);
    matrix_inverse_rigid(camera.world, camera.view);
    deferred_camera_set(&c, &camera);
    // A G-buffer where every pixel is drawn.
    texture_clear_depth_now(deferred_depth(&c)->id, 0.9f);
    texture_clear_color_now(deferred_colour(&c), VkClearColorValue{{0.5f, 0.5f, 0.5f, 1.0f}});
    VkClearColorValue normal{};
    normal.uint32[0] = 0x7FFF0000u;
    texture_clear_color_now(c.normal, normal);
    VkClearColorValue material{};
    material.uint32[1] = 30000;
    texture_clear_color_now(c.material_tags, material);
    x.sun.reset(light_create_directional(10.0f, 10.0f, false, 0, 0));
    x.sun->intensity = 1.0f;
    entSetupTransformation(x.sun.get());
    x.lamp.reset(light_create_point(50.0f, false, 0, 0));
    x.lamp->intensity = 2.0f;
    x.lamp->position = {0.0f, 1.0f, 3.0f};
    entSetupTransformation(x.lamp.get());
    frame_draw_count() = 1;
    deferred_light_list_build({x.sun.get(), x.lamp.get()});
    deferred_material_table_build();
    // One of each pass first: pipelines are made (compiled by the driver) at first use.
    for (float blend : {1.0f, 0.25f}) {
      RenderContext warm;
      render_context_begin(&warm);
      DeferredCompositeSetup setup;
      setup.set("new_frame_blend", blend);
      deferredRenderLights(deferred_frame_make(&c, setup), "", c.deep);
      light_tiles_set_enabled(false);
      deferredRenderLights(deferred_frame_make(&c, setup), "", c.deep);
      light_tiles_set_enabled(true);
      deferred_composite(deferred_frame_make(&c, setup));
      render_context_end(&warm);
      wait();
      cached_texture_release_all();
    }
    wait();
    std::atexit(vulkan_setup_shutdown);
    x.ok = true;
    return x;
  }();
  return f;
}

// Times one pass per iteration: recorded into a root, submitted and waited for.
template <class Pass>
void run_pass(benchmark::State& state, double bytes_per_pixel, Pass pass) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device or deferred programs");
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      RenderContext root;
      render_context_begin(&root);
      pass();
      render_context_end(&root);
    }
    wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    cached_texture_release_all();
    grdAdvanceFrame();
    deferred_light_list_build({f.sun.get(), f.lamp.get()});  // the ring of the new slot
    deferred_material_table_build();
  }
  const double ms = seconds * 1e3 / static_cast<double>(state.iterations());
  const double bytes = bytes_per_pixel * kPixels;
  const double ideal_ms = bytes / f.bandwidth * 1e3;
  state.counters["ms"] = ms;
  state.counters["MB"] = bytes / 1e6;
  state.counters["ideal_ms"] = ideal_ms;
  state.counters["ratio"] = ms / ideal_ms;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t size = 512u << 20;
  std::vector<uint8_t> a(size, 1), b(size, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), size);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_Lighting(benchmark::State& state) {
  run_pass(state, kLightingBytesPerPixel, [] {
    DeferredCompositeSetup setup;
    setup.set("envmap_intensity", 1.0f);
    DeferredContext* c = fixture().context.get();
    deferredRenderLights(deferred_frame_make(c, setup), "", c->deep);
  });
}

void BM_LightingFullScreen(benchmark::State& state) {
  run_pass(state, kLightingBytesPerPixel, [] {
    light_tiles_set_enabled(false);
    DeferredCompositeSetup setup;
    setup.set("envmap_intensity", 1.0f);
    DeferredContext* c = fixture().context.get();
    deferredRenderLights(deferred_frame_make(c, setup), "", c->deep);
    light_tiles_set_enabled(true);
  });
}

void BM_Composite(benchmark::State& state) {
  run_pass(state, kCompositeBytesPerPixel, [] {
    DeferredCompositeSetup setup;
    setup.set("new_frame_blend", 1.0f);
    deferred_composite(deferred_frame_make(fixture().context.get(), setup));
  });
}

void BM_CompositeAndResolve(benchmark::State& state) {
  run_pass(state, kCompositeBytesPerPixel + kResolveBytesPerPixel, [] {
    DeferredCompositeSetup setup;
    setup.set("new_frame_blend", 0.25f);
    setup.set("clamp_gamma", 1.0f);
    deferred_composite(deferred_frame_make(fixture().context.get(), setup));
  });
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lighting)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LightingFullScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Composite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CompositeAndResolve)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
