// What a loaded model costs in resident memory: a torus knot of V vertices
// (tests/support/knot_model.h: a ".gltf" with an external ".bin" of 56 bytes a
// vertex, positions, normals, texture coordinates and 32-bit indices) named by a
// project's scene entry and loaded through the resource loader as a start-up
// loads it: parsed, read, its levels of detail made and uploaded.
//
// BM_ModelResidentMemory/V: the resident size of the process above what it was
// with the same project and no model (the device made, a round of frame slots
// gone by), measured two ways against the model's buffer bytes (the ".bin"):
//   settled_x  after the load and a round of frame slots (each slot's staging
//              freed when it comes round), as the program stands while it plays;
//   peak_x     the highest it reached from the start of the load to then.
// The goal on the software driver, where device memory is host memory: settled
// at most 3 times the buffer, peak at most 5 times. The counters settled_MB,
// peak_MB and buffer_MB give the figures; levels and triangles what the load
// made (all levels).
//
// One iteration a size: the sizes run from the smallest, each after the one
// before was released and its memory handed back (malloc_trim), so that a size
// does not find memory an earlier one left.
//
// Runs headless on whatever Vulkan device the loader gives (the software driver
// with KESTRUNE_SOFTWARE_GPU=1 and scripts/gpu_env.sh); the validation layer
// only with KESTRUNE_VALIDATION=1, which adds its own memory.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_device.h"
#include "engine/api/grd_context.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "support/knot_model.h"
#include "support/peak_memory.h"
#include "system/data.h"
#include "system/memory_give_back.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAround = 300;

struct Fixture {
  bool ok = false;
  fs::path assets;
};

void frame_slots_round() {
  for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
    grdAdvanceFrame();
  }
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("model_memory_bench", {"commons"})) {
      return x;
    }
    // Registered last: the GPU layer's process-wide records first used above are
    // then destroyed after the device shutdown that still reads them.
    std::atexit(vulkan_setup_shutdown);
    gltf_gpu_install_resource_hooks();
    memory_give_back_thresholds();  // as the program's entry point does
    x.assets = fs::path(dataBasePath());
    x.ok = true;
    return x;
  }();
  return f;
}

void BM_ModelResidentMemory(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const auto along = static_cast<uint32_t>(state.range(0) / kAround);
  const std::string name = fmt::format("knot_{0}", along);
  const fs::path model = f.assets / "models" / (name + ".gltf");
  fs::create_directories(model.parent_path());
  if (!knotmodel::write_knot(model, name + ".bin", along, kAround)) {
    state.SkipWithError("the model could not be written");
    return;
  }
  const uint64_t buffer = knotmodel::buffer_bytes(along, kAround);
  const fs::path resources = f.assets / "projects" / name / "resources.json";
  fs::create_directories(resources.parent_path());
  std::ofstream(resources) << fmt::format(
      R"({{"scene_uri_resources":[{{"name":"{0}","path":"models/{0}.gltf","load_on_startup":true}}]}})", name);
  const std::string mesh_name = fmt::format("{0}.gltf/mesh/0/Knot", name);

  double settled_mb = 0.0, peak_mb = 0.0;
  std::size_t levels = 0;
  uint64_t triangles = 0;
  for (auto _ : state) {
    Project* project = project_create(name);
    project_set_current(project);
    frame_slots_round();
    malloc_trim(0);
    const uint64_t plain_kb = testenv::proc_status_kb("VmRSS:");
    const testenv::PeakMemory peak;  // the peak reset to the resident size now

    const bool loaded = resources_load(fmt::format("projects/{0}/resources.json", name));
    grdWaitQueueDone("model_memory_bench");
    frame_slots_round();

    const uint64_t settled_kb = testenv::proc_status_kb("VmRSS:");
    const uint64_t peak_kb = testenv::proc_status_kb("VmHWM:");
    settled_mb = settled_kb > plain_kb ? static_cast<double>(settled_kb - plain_kb) * 1024 / 1e6 : 0.0;
    // Where /proc cannot reset the peak, an earlier higher one shows here: the
    // figure is then an upper bound.
    peak_mb = peak_kb > plain_kb ? static_cast<double>(peak_kb - plain_kb) * 1024 / 1e6 : 0.0;

    Resource* record = registry_find(current_registry(), mesh_name);
    const auto* objects =
        record && record->type == ResourceType::Object ? static_cast<ObjectResource*>(record) : nullptr;
    if (!loaded || !objects || objects->objects.empty() || !objects->objects.front()->geometry ||
        objects->objects.front()->geometry->vertex_count != knotmodel::vertices(along, kAround)) {
      state.SkipWithError("the model did not load whole");
    } else {
      levels = objects->objects.size();
      triangles = 0;
      for (const Object* level : objects->objects) triangles += geometry_triangle_count(level->geometry);
    }
    project_set_current(nullptr);
    project_destroy(project);
    frame_slots_round();
    malloc_trim(0);
  }
  state.counters["buffer_MB"] = mb(buffer);
  state.counters["settled_MB"] = settled_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["settled_x"] = settled_mb / mb(buffer);
  state.counters["peak_x"] = peak_mb / mb(buffer);
  state.counters["levels"] = static_cast<double>(levels);
  state.counters["triangles"] = static_cast<double>(triangles);
  std::error_code ignored;
  fs::remove(model, ignored);
  fs::remove(model.parent_path() / (name + ".bin"), ignored);
}

BENCHMARK(BM_ModelResidentMemory)
    ->Arg(330'000)
    ->Arg(1'200'000)
    ->Arg(2'400'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
