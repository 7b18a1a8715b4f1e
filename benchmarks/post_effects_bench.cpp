// The post effects at 1920 x 1080 on whatever Vulkan device the loader gives
// (VK_ICD_FILENAMES picks the software driver): each effect applied from an RGBA16F
// source into an RGBA16F destination, recorded into a root, submitted and waited
// for. Each benchmark reports the GPU time of its passes from the GPU profiler
// (a scope around the apply), the bytes the passes read and write (every texel of
// every input and output once), the time those bytes take at the memcpy bandwidth
// measured in the same run ("floor_ms") and the ratio of the two.
//
//   BM_Memcpy        512 MiB copied per iteration, reported as GB/s
//   BM_Tonemap       one pass: source 8, destination 8 bytes per pixel
//   BM_Glow          4 blur passes at half size and the merge
//   BM_DepthOfField  autofocus, CoC pass (depth 4, RG16F 4), main pass (source 8, CoC 4, destination 8)
//   BM_Overlay       a 1920 x 1080 RGBA8 colour image over the source
//   BM_Displace      tag-masked: source 8, material tags 8, destination 8
//   BM_Aberration    the same reads and writes as the displace
//
// The software rasteriser spreads each pass over all cores, so on a busy machine
// the times swing; compare versions with LP_NUM_THREADS=1.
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
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_targets.h"
#include "fx/scene/scene_pass_table.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "system/data.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/vulkan/vk_debug.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kPixels = static_cast<double>(kWidth) * kHeight;
constexpr int kGlowPasses = 4;

struct Fixture {
  bool ok = false;
  double bandwidth = 0.0;  // bytes per second, memcpy (read + write)
  std::unique_ptr<DeferredContext> context;
  Project* project = nullptr;
  Camera camera;
  GFXAPI::Framebuffer* source = nullptr;
  GFXAPI::Framebuffer* destination = nullptr;
};

void wait() { vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device()); }

GFXAPI::Framebuffer* target(const std::string& name, VkClearColorValue clear) {
  Texture* colour = txtCreate(name + "/colour", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  Texture* depth = txtCreate(name + "/depth", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_DEPTH32F_TARGET);
  texture_clear_color_now(colour, clear);
  GFXAPI::Framebuffer* fb = fbCreate(name);
  fbAttach(fb, kFramebufferSlotColour0, colour);
  fbAttach(fb, kFramebufferSlotDepth, depth);
  fbBind(fb);
  return fb;
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("post_bench", {"deferred", "post", "blur", "basic_defered.vsh", "basic_composite.vsh"}))
      return x;
    gpu_profiler_setup();
    x.bandwidth = memcpy_bandwidth();
    render_size() = RenderSize{kWidth, kHeight};
    x.project = project_create("bench");
    project_set_current(x.project);
    deferred_framebuffers_create();
    scene_passes_make_programs();
    x.context.reset(deferred_context_create());
    x.camera.aspect = static_cast<float>(kWidth) / kHeight;
    x.camera.near_plane = 0.5f;
    x.camera.far_plane = 100.0f;
    entSetupTransformation(&x.camera);
    matrix_inverse_rigid(x.camera.world, x.camera.view);
    deferred_camera_set(x.context.get(), &x.camera);
    // Every pixel drawn at mid depth and tagged.
    texture_clear_depth_now(deferred_depth(x.context.get())->id, 0.9f);
    VkClearColorValue tags{};
    tags.uint32[2] = 1;
    texture_clear_color_now(x.context->material_tags, tags);
    Texture* image = txtCreate("bench/image", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA8);
    texture_clear_color_now(image, VkClearColorValue{{0.8f, 0.4f, 0.2f, 1.0f}});
    registry_add_texture(x.project->registry, "bench/image", image);
    x.source = target("bench/src", VkClearColorValue{{1.5f, 0.7f, 0.2f, 1.0f}});
    x.destination = target("bench/dst", VkClearColorValue{});
    wait();
    std::atexit(vulkan_setup_shutdown);
    x.ok = true;
    return x;
  }();
  return f;
}

// The profiler's durations of scopes whose name starts with `prefix`, in
// microseconds, for the frame read back at the last advance.
uint64_t scope_microseconds(const std::string& prefix) {
  const GpuProfiler& profiler = gpu_profiler();
  uint64_t sum = 0;
  for (uint32_t i = 0; i < profiler.entry_count; ++i) {
    const ProfilerEntry& e = profiler.entries[i];
    if (e.name && std::string(e.name).rfind(prefix, 0) == 0) sum += e.duration;
  }
  return sum;
}

void run_effect(benchmark::State& state, PostNode* node, double bytes_per_pixel) {
  Fixture& f = fixture();
  if (!f.ok || !node) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const std::string scope = "bench:" + node->label();
  auto once = [&] {
    {
      RenderContext root;
      render_context_begin(&root);
      {
        ProfileScope timing(scope, true);
        node->effect.update(&f.camera, Timestep{0.0f, 1.0f / 60.0f});
        node->effect.apply(&f.camera, f.source, f.destination, Renderer::Deferred, Timestep{0.0f, 1.0f / 60.0f});
      }
      render_context_end(&root);
    }
    wait();
    cached_texture_release_all();
    grdAdvanceFrame();
  };
  // Pipelines are made at first use; the profiler reads frames two advances late.
  for (int i = 0; i < 3; ++i) once();
  double wall = 0.0;
  uint64_t gpu_us = 0;
  uint64_t gpu_frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    once();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    wall += s;
    state.SetIterationTime(s);
    const uint64_t us = scope_microseconds(scope);
    if (us > 0) {
      gpu_us += us;
      ++gpu_frames;
    }
  }
  const double wall_ms = wall * 1e3 / static_cast<double>(state.iterations());
  const double gpu_ms = gpu_frames ? static_cast<double>(gpu_us) / 1e3 / static_cast<double>(gpu_frames) : wall_ms;
  const double bytes = bytes_per_pixel * kPixels;
  const double floor_ms = bytes / f.bandwidth * 1e3;
  state.counters["gpu_ms"] = gpu_ms;
  state.counters["wall_ms"] = wall_ms;
  state.counters["MB"] = bytes / 1e6;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = gpu_ms / floor_ms;
  state.counters["memcpy_GBps"] = f.bandwidth / 1e9;
}

template <typename Node>
Node* node(const std::string& name, const std::function<void(Node*)>& setup = {}) {
  if (!fixture().ok) return nullptr;
  static Node* made = nullptr;
  if (!made) {
    made = new Node(name);
    if (setup) setup(made);
  }
  return made;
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

void BM_Tonemap(benchmark::State& state) {
  run_effect(state, node<posttonemapfx>("tonemap", [](posttonemapfx* n) { n->param(TonemapParam::Type)->value[0] = 1; }),
             8 + 8);
}

void BM_Glow(benchmark::State& state) {
  // Pass 0: source 8, half-size write 2; later passes: half read 2 + write 2;
  // merge: source 8, half 2, destination 8.
  run_effect(state,
             node<postglowfx>("glow", [](postglowfx* n) { n->param(GlowParam::Passes)->value[0] = kGlowPasses; }),
             (8 + 2) + (kGlowPasses - 1) * 4 + (8 + 2 + 8));
}

void BM_DepthOfField(benchmark::State& state) {
  run_effect(state,
             node<postdepthoffieldfx>("dof",
                                      [](postdepthoffieldfx* n) {
                                        n->param(DepthOfFieldParam::FocusPoint)->value[0] = 0.0f;
                                        n->param(DepthOfFieldParam::FocusScale)->value[0] = 0.2f;
                                      }),
             (4 + 4) + (8 + 4 + 8));
}

void BM_Overlay(benchmark::State& state) {
  run_effect(state, node<postsimpleimage2dfx>("overlay",
                                              [](postsimpleimage2dfx* n) {
                                                n->param(SimpleImage2DParam::ColorTexture)->text = "bench/image";
                                                n->param(SimpleImage2DParam::Operation)->value[0] = 3;
                                              }),
             8 + 4 + 8);
}

void BM_Displace(benchmark::State& state) {
  run_effect(state, node<postdisplacefx>("displace",
                                         [](postdisplacefx* n) {
                                           n->param(DisplaceParam::OffsetStrength)->value[0] = 0.01f;
                                           n->param(DisplaceParam::ColorSeparation)->value[0] = 2.0f;
                                         }),
             8 + 8 + 8);
}

void BM_Aberration(benchmark::State& state) {
  run_effect(state, node<postaberrationfx>("aberration"), 8 + 8 + 8);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tonemap)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Glow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DepthOfField)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Overlay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Displace)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Aberration)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
