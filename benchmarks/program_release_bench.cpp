// Programs made and destroyed one by one, as a project's end, a Delete in the
// editor or a rebuild does it, at two sizes four times apart: a destroy whose cost
// grew with the programs or pipelines still live would make the larger size take
// sixteen times as long.
//
// BM_MaterialCopiesMadeAndDestroyed: N material variants of the built-in "flat"
// root (each a copy of the root's main and shadow programs that shares its
// stages, as every Material node holds one), made and destroyed in the order
// made, with the root's main program holding a pipeline record, as after a frame.
// BM_ProgramsOwnStagesMadeAndDestroyed: N graphics programs that each have a
// fragment stage of their own (compiled before the timing; the rounds find them in
// the compiler's cache) and a pipeline record, made and destroyed in the order
// made, so that each destroy releases its record, layout and module.
//
// Each round ends with a frame-slot round (grdAdvanceFrame per slot), which frees
// the released stages and Vulkan objects; it is timed with the round.
//
// Runs headless on whatever Vulkan device the loader gives; the validation layer
// only with KESTRUNE_VALIDATION=1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_device.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/pipeline.h"
#include "engine/api/render_state.h"
#include "engine/api/texture.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"

namespace {

const char* kVertex = R"(#version 460
void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(p * 2.0 - 1.0, 0.5, 1.0);
}
)";

// A fragment stage of its own for each number.
std::string fragment_text(int64_t n) {
  return "#version 460\nlayout(location = 0) out vec4 colour;\n"
         "layout(std140) uniform Colour { vec4 value; } fill;\n"
         "void main() { colour = fill.value * " +
         std::to_string(n) + ".0; }\n";
}

struct Fixture {
  bool ok = false;
  GFXAPI::Framebuffer* framebuffer = nullptr;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("program_release_bench",
                            {"materials", "geometry_partitioning", "vertex_modifiers", "modifier_factor"})) {
      return x;
    }
    materials_create_builtin_roots();
    Texture* colour = txtCreate("bench colour", kTextureKind2D, 8, 8, IMAGE_TYPE_RGBA8);
    x.framebuffer = fbCreate("bench fb");
    fbAttach(x.framebuffer, 2, colour);
    fbBind(x.framebuffer);
    // Registered last: the GPU layer's process-wide records first used above are then
    // destroyed after the device shutdown that still reads them.
    std::atexit(vulkan_setup_shutdown);
    x.ok = true;
    return x;
  }();
  return f;
}

void end_frame_round() {
  for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
    grdAdvanceFrame();
  }
}

bool make_record(Program* program, const std::string& name) {
  Fixture& f = fixture();
  fbBind(f.framebuffer);
  return pso_get_graphics(program, f.framebuffer, render_state_default_record(), name) != nullptr;
}

void BM_MaterialCopiesMadeAndDestroyed(benchmark::State& state) {
  Fixture& f = fixture();
  Material* root = f.ok ? findRootMaterial("flat") : nullptr;
  if (!root || !root->main_program || !make_record(root->main_program, "flat")) {
    state.SkipWithError("no Vulkan device or no flat material");
    return;
  }
  const std::size_t live_before = program_live_count();
  std::vector<Material*> variants(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (Material*& variant : variants) {
      variant = material_clone(root);
    }
    for (Material* variant : variants) {
      material_destroy(variant);
    }
    end_frame_round();
  }
  if (program_live_count() != live_before || pso_cache_size() == 0) {
    state.SkipWithError("the copies were not all destroyed, or the root's record went with them");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ProgramsOwnStagesMadeAndDestroyed(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const int64_t n = state.range(0);
  std::vector<std::string> fragments;
  for (int64_t i = 0; i < n; ++i) {
    fragments.push_back(fragment_text(i));
  }
  std::vector<Program*> programs(static_cast<std::size_t>(n));
  auto make = [&] {
    for (int64_t i = 0; i < n; ++i) {
      programs[i] = program_build_from_strings("own " + std::to_string(i), ShaderText::shipped(kVertex),
                                               ShaderText::shipped(fragments[i]), empty_define_map);
      if (programs[i]->invalid || !make_record(programs[i], "own")) return false;
    }
    return true;
  };
  auto destroy = [&] {
    for (Program* program : programs) {
      program_destroy(program);
    }
    end_frame_round();
  };
  // The stages compile once, before the timing.
  const bool made = make();
  destroy();
  if (!made) {
    state.SkipWithError("a benchmark program did not compile or got no pipeline record");
    return;
  }
  const std::size_t records_before = pso_cache_size();
  for (auto _ : state) {
    make();
    destroy();
  }
  if (pso_cache_size() != records_before || pso_retired_pending() != 0) {
    state.SkipWithError("the programs' pipeline records were not all released");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_MaterialCopiesMadeAndDestroyed)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramsOwnStagesMadeAndDestroyed)->Arg(1'000)->Arg(4'000)->Unit(benchmark::kMillisecond);

}  // namespace
