// What a loaded model costs in resident memory and time: torus knots and sheets
// (tests/support/knot_model.h: a ".gltf" with an external ".bin" of positions,
// normals, texture coordinates and 32-bit indices) named by a project's scene
// entry and loaded through the resource loader as a start-up loads them:
// parsed, read, their levels of detail made and uploaded.
//
// Every figure is the resident size of a process above what it was with the same
// project and no model (the device made, a round of frame slots gone by), against
// the model's buffer bytes (the ".bin"):
//   settled_x  after the load and a round of frame slots (each slot's staging
//              freed when it comes round), as the program stands while it plays;
//   peak_x     the highest it reached from the start of the load to then;
//   levels_x   the bytes of the levels' buffers (attributes, indices, records),
//              what the device holds of the model at the least.
// The goal on the software driver, where device memory is host memory: settled
// at most 3 times the buffer, peak at most 5 times.
//
// BM_ModelResidentMemory/V: one knot of V vertices. The counters settled_MB,
//   peak_MB and buffer_MB give the figures; levels and triangles what the load
//   made (all levels).
// BM_ManyMeshesBesideOneMesh/C/N: a model of C flat sheets of N vertices, each a
//   mesh of its own (a downloaded street or building), and one mesh of the same
//   sheets, the same buffer bytes, loaded one after the other. The goal: the
//   many meshes load in at most 1.5 times the one mesh's time (load_x, wall
//   time; cpu_x the same in processor time of all the process's threads) and
//   settle within 3 times their buffer (many_settled_x). many_* and one_* give
//   each model's figures.
// BM_ModelAddPeak/V: the editor's "Add" of a knot of V vertices
//   (graph_load_scene: the file imported with its result asked for, a group and a
//   mesh renderer made), into a project without it: its peak and what it leaves.
//
// Each measurement runs in a process of its own, forked before any device is
// made, so that no model finds memory an earlier one left (the device
// allocator keeps an empty block of each kind, the C library its free lists).
// The models are written before, by this process.
//
// Runs headless on whatever Vulkan device the loader gives (the software driver
// with KESTRUNE_SOFTWARE_GPU=1 and scripts/gpu_env.sh); the validation layer
// only with KESTRUNE_VALIDATION=1, which adds its own memory.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench_device.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/scene_nodes.h"
#include "support/knot_model.h"
#include "support/peak_memory.h"
#include "system/data.h"
#include "system/memory_give_back.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAround = 300;

// What one measured process hands back (plain bytes through a pipe).
struct Figures {
  bool ok = false;
  char error[200] = {};
  double load_s = 0.0;      // wall time of the load, waited for on the device
  double load_cpu_s = 0.0;  // processor time of every thread of the process over the load
  double settled_mb = 0.0;
  double peak_mb = 0.0;
  double meshes = 0.0;    // mesh records with objects
  double vertices = 0.0;  // their level 0's vertices
  double levels = 0.0;
  double triangles = 0.0;
  double device_mb = 0.0;  // the bytes of the levels' buffers: attributes, indices, records
};

Figures failed(const std::string& why) {
  Figures f;
  std::snprintf(f.error, sizeof(f.error), "%s", why.c_str());
  return f;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The asset folder every process shares: the models are written there before the
// measuring processes start.
// It holds the shader folders the device's start needs, as bench_device_start's
// own folder does; it goes when this process ends.
const fs::path& assets() {
  static const fs::path folder = [] {
    const fs::path root = fs::temp_directory_path() / ("kestrune_model_memory_" + std::to_string(::getpid()));
    const fs::path source = fs::path(__FILE__).parent_path().parent_path() / "assets/shaders";
    fs::create_directories(root / "assets/shaders");
    fs::copy(source / "commons", root / "assets/shaders/commons",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("kestrune_model_memory_" + std::to_string(::getpid())), ignored);
    });
    return root / "assets";
  }();
  return folder;
}

// Runs `measure` in a child process with a device of its own (its asset base the
// shared folder) and hands back what it measured.
Figures in_own_process(const std::function<Figures()>& measure) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return failed("no pipe");
  const pid_t child = ::fork();
  if (child < 0) return failed("no fork");
  if (child == 0) {
    ::close(pipe_ends[0]);
    Figures figures;
    if (!bench_device_start("model_memory_bench", {"commons"})) {
      figures = failed("no Vulkan device");
    } else {
      dataSetBasePath(assets().string() + "/");
      gltf_gpu_install_resource_hooks();
      memory_give_back_thresholds();  // as the program's entry point does
      figures = measure();
    }
    const ssize_t written = ::write(pipe_ends[1], &figures, sizeof(figures));
    std::error_code ignored;  // the device's own folder (bench_device_start)
    fs::remove_all(fs::temp_directory_path() / ("kestrune_model_memory_bench_" + std::to_string(::getpid())), ignored);
    ::_exit(written == static_cast<ssize_t>(sizeof(figures)) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  Figures figures;
  std::size_t got = 0;
  while (got < sizeof(figures)) {
    const ssize_t n = ::read(pipe_ends[0], reinterpret_cast<char*>(&figures) + got, sizeof(figures) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof(figures)) return failed(fmt::format("the measuring process ended without figures ({0})", status));
  return figures;
}

void frame_slots_round() {
  for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
    grdAdvanceFrame();
  }
}

// A project named `name` whose resources file names the model at `model` (under
// the asset folder) as a scene entry loaded at the start.
void write_project(const std::string& name, const std::string& model) {
  const fs::path resources = assets() / "projects" / name / "resources.json";
  fs::create_directories(resources.parent_path());
  std::ofstream(resources) << fmt::format(
      R"({{"scene_uri_resources":[{{"name":"{0}","path":"{1}","load_on_startup":true}}]}})", name, model);
}

// In the measuring process: the project without the model, then `load`, with the
// figures taken around it. `load` returns false when it did not load.
Figures measure_load(const std::string& project_name, const std::function<bool()>& load) {
  Project* project = project_create(project_name);
  project_set_current(project);
  frame_slots_round();
  malloc_trim(0);
  const uint64_t plain_kb = testenv::proc_status_kb("VmRSS:");
  const testenv::PeakMemory peak;  // the peak reset to the resident size now

  const double cpu_before = process_cpu_s();
  const auto start = std::chrono::steady_clock::now();
  const bool loaded = load();
  grdWaitQueueDone("model_memory_bench");
  Figures f;
  f.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.load_cpu_s = process_cpu_s() - cpu_before;
  frame_slots_round();

  const uint64_t settled_kb = testenv::proc_status_kb("VmRSS:");
  const uint64_t peak_kb = testenv::proc_status_kb("VmHWM:");
  f.settled_mb = settled_kb > plain_kb ? static_cast<double>(settled_kb - plain_kb) * 1024 / 1e6 : 0.0;
  // Where /proc cannot reset the peak, an earlier higher one shows here: the
  // figure is then an upper bound.
  f.peak_mb = peak_kb > plain_kb ? static_cast<double>(peak_kb - plain_kb) * 1024 / 1e6 : 0.0;
  for (const auto& [name, record] : current_registry()->records) {
    const auto* objects =
        record && record->type == ResourceType::Object ? static_cast<ObjectResource*>(record) : nullptr;
    if (!objects || objects->objects.empty() || !objects->objects.front()->geometry) continue;
    f.meshes += 1.0;
    f.vertices += static_cast<double>(objects->objects.front()->geometry->vertex_count);
    f.levels += static_cast<double>(objects->objects.size());
    for (const Object* level : objects->objects) {
      const GeometryInformation* g = level->geometry;
      f.triangles += static_cast<double>(geometry_triangle_count(g));
      uint64_t bytes = g->info_buffer ? g->info_buffer->size : 0;
      for (const GpuBuffer* b : g->buffers) bytes += b ? b->size : 0;
      for (const Surface* surface : g->surfaces)
        bytes += surface && surface->index_buffer ? surface->index_buffer->size : 0;
      f.device_mb += mb(bytes);
    }
  }
  f.ok = loaded;
  if (!loaded) std::snprintf(f.error, sizeof(f.error), "the model did not load");
  return f;
}

// A start-up's load of the project's scene entry.
Figures measure_start_load(const std::string& project_name) {
  return measure_load(project_name,
                      [&] { return resources_load(fmt::format("projects/{0}/resources.json", project_name)); });
}

// Each of the model's meshes made whole: `meshes` records whose level 0 hold
// `vertices` in all.
bool loaded_whole(const Figures& f, double meshes, uint64_t vertices) {
  return f.ok && f.meshes == meshes && f.vertices == static_cast<double>(vertices);
}

void put_figures(benchmark::State& state, const std::string& prefix, const Figures& f, uint64_t buffer) {
  state.counters[prefix + "load_s"] = f.load_s;
  state.counters[prefix + "cpu_s"] = f.load_cpu_s;
  state.counters[prefix + "settled_MB"] = f.settled_mb;
  state.counters[prefix + "peak_MB"] = f.peak_mb;
  state.counters[prefix + "settled_x"] = f.settled_mb / mb(buffer);
  state.counters[prefix + "peak_x"] = f.peak_mb / mb(buffer);
  state.counters[prefix + "levels_x"] = f.device_mb / mb(buffer);
}

void remove_model(const fs::path& gltf, const std::string& bin) {
  std::error_code ignored;
  fs::remove(gltf, ignored);
  fs::remove(gltf.parent_path() / bin, ignored);
}

// Writes a knot of the benchmark's first argument's vertices as
// models/<name>.gltf, hands its name to `measure` in a process of its own and
// removes the model again; false, with the benchmark skipped and why, when the
// model could not be written or did not load whole.
bool knot_measured(benchmark::State& state, const std::string& name, const std::function<Figures()>& measure,
                   Figures* out) {
  const auto along = static_cast<uint32_t>(state.range(0) / kAround);
  const fs::path model = assets() / "models" / (name + ".gltf");
  fs::create_directories(model.parent_path());
  if (!knotmodel::write_knot(model, name + ".bin", along, kAround)) {
    state.SkipWithError("the model could not be written");
    return false;
  }
  for (auto _ : state) {
    *out = in_own_process(measure);
  }
  remove_model(model, name + ".bin");
  if (!loaded_whole(*out, 1.0, knotmodel::vertices(along, kAround))) {
    state.SkipWithError(out->error[0] ? out->error : "the model did not load whole");
    return false;
  }
  state.counters["buffer_MB"] = mb(knotmodel::buffer_bytes(along, kAround));
  put_figures(state, "", *out, knotmodel::buffer_bytes(along, kAround));
  return true;
}

void BM_ModelResidentMemory(benchmark::State& state) {
  const std::string name = fmt::format("knot_{0}", state.range(0) / kAround);
  write_project(name, "models/" + name + ".gltf");
  Figures f;
  if (!knot_measured(
          state, name, [&] { return measure_start_load(name); }, &f))
    return;
  state.counters["levels"] = f.levels;
  state.counters["triangles"] = f.triangles;
}

BENCHMARK(BM_ModelResidentMemory)
    ->Arg(330'000)
    ->Arg(1'200'000)
    ->Arg(2'400'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The parts are sheets of 10 vertices a row.
constexpr uint32_t kPartColumns = 10;

void BM_ManyMeshesBesideOneMesh(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto part_vertices = static_cast<uint32_t>(state.range(1));
  const uint32_t rows = part_vertices / kPartColumns;
  if (rows < 2 || rows * kPartColumns != part_vertices) {
    state.SkipWithError("the parts' vertices are not whole rows");
    return;
  }
  const uint64_t total = uint64_t{count} * part_vertices;
  const std::string many = fmt::format("parts_{0}x{1}", count, part_vertices);
  const std::string one = fmt::format("whole_{0}x{1}", count, part_vertices);
  const fs::path many_model = assets() / "models" / (many + ".gltf");
  const fs::path one_model = assets() / "models" / (one + ".gltf");
  fs::create_directories(many_model.parent_path());
  if (!knotmodel::write_sheets(many_model, many + ".bin", count, rows, kPartColumns, false) ||
      !knotmodel::write_sheets(one_model, one + ".bin", count, rows, kPartColumns, true)) {
    state.SkipWithError("the models could not be written");
    return;
  }
  malloc_trim(0);  // what writing them took, before the measuring processes copy this one
  write_project(many, "models/" + many + ".gltf");
  write_project(one, "models/" + one + ".gltf");
  const uint64_t buffer = knotmodel::sheets_buffer_bytes(count, rows, kPartColumns);
  Figures many_figures, one_figures;
  for (auto _ : state) {
    many_figures = in_own_process([&] { return measure_start_load(many); });
    one_figures = in_own_process([&] { return measure_start_load(one); });
  }
  remove_model(many_model, many + ".bin");
  remove_model(one_model, one + ".bin");
  if (!loaded_whole(many_figures, count, total) || !loaded_whole(one_figures, 1.0, total)) {
    state.SkipWithError(!many_figures.ok  ? many_figures.error
                        : !one_figures.ok ? one_figures.error
                                          : "a model did not load whole");
    return;
  }
  state.counters["buffer_MB"] = mb(buffer);
  put_figures(state, "many_", many_figures, buffer);
  put_figures(state, "one_", one_figures, buffer);
  state.counters["load_x"] = many_figures.load_s / one_figures.load_s;
  state.counters["cpu_x"] = many_figures.load_cpu_s / one_figures.load_cpu_s;
  state.counters["many_levels"] = many_figures.levels;
  state.counters["one_levels"] = one_figures.levels;
}

BENCHMARK(BM_ManyMeshesBesideOneMesh)->Args({8'000, 200})->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ModelAddPeak(benchmark::State& state) {
  const std::string name = fmt::format("added_knot_{0}", state.range(0) / kAround);
  Figures f;
  knot_measured(
      state, name,
      [&] {
        register_scene_nodes();
        return measure_load(name, [&] {
          SceneGraphBuildReport report;
          return graph_load_scene("models/" + name + ".gltf", &report) && report.not_built.empty();
        });
      },
      &f);
}

BENCHMARK(BM_ModelAddPeak)->Arg(2'400'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
