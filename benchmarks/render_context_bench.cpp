// CPU cost of recording compute passes through render contexts: 10,000 dispatches per
// frame, each with 6 resources bound by GLSL name (a storage buffer, inline
// constants, three sampled textures and a storage image), recorded into the frame's
// root command buffer and submitted. Reported as microseconds per dispatch, CPU side
// only: descriptor-set allocation, descriptor writes, layout checks, the dispatch and
// the submission are timed; the frame advance and the GPU's execution of the frame
// (on the software driver, CPU threads that would compete with the recording) are
// not. Goal: under 5 microseconds per dispatch.
//
// BM_DispatchesOnOneContext rebinds and dispatches 10,000 times on one compute
// context; BM_DispatchesOneContextEach gives every dispatch a context of its own
// (construct, begin, bind, dispatch, end, destroy), as passes do.
//
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks the
// software driver); the validation layer only with KESTRUNE_VALIDATION=1.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/api/binding.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "system/data.h"
#include "system/log.h"
#include "system/vulkan/vk_debug.h"
#include "engine/api/vk_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDispatchesPerFrame = 10000;

const char* kShader = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Values { uint v[]; } values;
layout(std140) uniform Params { uint index; uint add; } params;
uniform sampler2D sA;
uniform sampler2D sB;
uniform sampler2D sC;
layout(rgba8) writeonly uniform image2D imOut;
void main() {
  vec4 c = textureLod(sA, vec2(0.5), 0.0) + textureLod(sB, vec2(0.5), 0.0) + textureLod(sC, vec2(0.5), 0.0);
  values.v[params.index % 64u] += params.add;
  imageStore(imOut, ivec2(0), c);
}
)";

struct Fixture {
  bool ok = false;
  fs::path root;
  Program* program = nullptr;
  GpuBuffer* values = nullptr;
  Texture* textures[3] = {};
  Texture* target = nullptr;
};

struct Maps {
  BindingMap buffers;
  TextureBindingMap textures;
  struct {
    uint32_t index;
    uint32_t add;
  } params{0, 1};
};

void fill_maps(Fixture& f, Maps& m) {
  m.buffers["Values"] = buffer_binding_whole(f.values);
  m.buffers["Params"] = buffer_binding_inline(&m.params, sizeof(m.params));
  binding_descriptor_init(&m.textures["sA"], f.textures[0], kSamplerLinearClamp);
  binding_descriptor_init(&m.textures["sB"], f.textures[1], kSamplerLinearClamp);
  binding_descriptor_init(&m.textures["sC"], f.textures[2], kSamplerLinearClamp);
  binding_descriptor_init_level(&m.textures["imOut"], f.target, 0);
}

// One dispatch through every path the benchmarks take.
void warm_up(Fixture& f) {
  Maps m;
  fill_maps(f, m);
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, f.program)) {
    BindBuffers(&ctx, &m.buffers);
    BindTextures(&ctx, &m.textures);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_end(&ctx);
  }
  grdAdvanceFrame();
  vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    log_set_console_echo(false);
    x.root = fs::temp_directory_path() / ("kestrune_rctx_bench_" + std::to_string(::getpid()));
    fs::create_directories(x.root / "assets");
    fs::current_path(x.root);
    dataSetBasePath((x.root / "assets").string() + "/");
    VulkanSetupOptions options;
    options.presentation = false;
    options.validation = vk_validation_requested();  // off unless KESTRUNE_VALIDATION=1
    VulkanSetupResult r = vulkan_setup_init(options);
    if (!r.ok) {
      std::fprintf(stderr, "No Vulkan device: %s\n", r.message.c_str());
      return x;
    }
    x.program = program_create_compute(
        shaderBuildGenericFromString("bench dispatch", kShader, kShaderStageCompute, empty_define_map));
    if (!x.program || x.program->invalid) {
      std::fprintf(stderr, "The benchmark shader did not compile\n");
      return x;
    }
    x.values = gpu_buffer_create_storage("bench values", 64 * 4);
    for (int i = 0; i < 3; ++i) {
      x.textures[i] = txtCreate("bench sampled " + std::to_string(i), kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8);
      texture_clear_color_now(x.textures[i], VkClearColorValue{{0.25f, 0.25f, 0.25f, 1.0f}});
    }
    x.target = txtCreate("bench target", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8);
    warm_up(x);
    // Registered last: the GPU layer's process-wide records first used above are then
    // destroyed after the device shutdown that still reads them.
    std::atexit(vulkan_setup_shutdown);
    x.ok = true;
    return x;
  }();
  return f;
}

void report(benchmark::State& state, double seconds) {
  const double dispatches = static_cast<double>(state.iterations()) * kDispatchesPerFrame;
  state.counters["us_per_dispatch"] = benchmark::Counter(seconds * 1e6 / dispatches);
  state.SetItemsProcessed(static_cast<int64_t>(dispatches));
}

void BM_DispatchesOnOneContext(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device or shader");
    return;
  }
  Maps m;
  fill_maps(f, m);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RenderContext root;
    render_context_begin(&root);
    RenderContext ctx;
    BeginRenderCompute(&ctx, f.program);
    for (int i = 0; i < kDispatchesPerFrame; ++i) {
      m.params.index = static_cast<uint32_t>(i);
      BindBuffers(&ctx, &m.buffers);
      BindTextures(&ctx, &m.textures);
      render_context_dispatch(&ctx, 1, 1, 1);
    }
    render_context_end(&ctx);
    render_context_end(&root);
    const auto t1 = Clock::now();
    seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Not timed: the frame advance and the GPU's execution of the frame, so the
    // software driver executing the dispatches does not compete with the recording.
    grdAdvanceFrame();
    vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
  }
  report(state, seconds);
}

void BM_DispatchesOneContextEach(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device or shader");
    return;
  }
  Maps m;
  fill_maps(f, m);
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RenderContext root;
    render_context_begin(&root);
    for (int i = 0; i < kDispatchesPerFrame; ++i) {
      m.params.index = static_cast<uint32_t>(i);
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, f.program)) {
        BindBuffers(&ctx, &m.buffers);
        BindTextures(&ctx, &m.textures);
        render_context_dispatch(&ctx, 1, 1, 1);
        render_context_end(&ctx);
      }
    }
    render_context_end(&root);
    const auto t1 = Clock::now();
    seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Not timed: the frame advance and the GPU's execution of the frame, so the
    // software driver executing the dispatches does not compete with the recording.
    grdAdvanceFrame();
    vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
  }
  report(state, seconds);
}

BENCHMARK(BM_DispatchesOnOneContext)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatchesOneContextEach)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
