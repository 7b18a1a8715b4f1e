// Loading a project's "resources.json" whose scene entries, 1,000 to 100,000 of
// them (the last about 8 MB), all name one glTF model of about 200 KB (a grid of
// 4,900 quads with positions and normals in a buffer file beside it) to be
// loaded at start-up, against only parsing the same text with nlohmann-json. The
// load registers every entry and imports the model with the CPU side of the glTF
// import (no device: the meshes' records get no objects); the model is imported
// once per load however many entries name it, so the load should grow with the
// entries as the parse does. Beside them, 10,000 and 100,000 model entries that
// each name a file of their own that is not there: every entry is registered
// and listed as asked for, and nothing is imported.
//
// BM_StartBesideSharedGradients/P/G: the start's load of P projects (empty
// graphs, no resources of their own) beside a shared gradients file of G
// gradients of two entries each (about 100 bytes a gradient, the 400,000 within
// the size limit of a project file), as fx_setup_ctx
// runs it, without a device. The shared file is one set for every project, so
// the start should grow with P plus G, not with their product. Counters:
// peak_rise_MB (how far the peak resident size rose during the start) and
// kept_MB (the heap the start left in use, the projects still loaded).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_json.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gltf_import.h"
#include "shell/project_loader.h"
#include "support/peak_memory.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGridQuads = 70;  // per side

template <class T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Writes models/grid.gltf and its buffer models/grid.bin into the folder.
void write_model(const fs::path& folder) {
  constexpr int kSide = kGridQuads + 1;
  constexpr int kVertices = kSide * kSide;
  constexpr int kIndices = kGridQuads * kGridQuads * 6;
  std::string buffer;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      put(buffer, static_cast<float>(x) / kGridQuads);
      put(buffer, 0.05f * static_cast<float>((x * 7 + y * 3) % 5));
      put(buffer, static_cast<float>(y) / kGridQuads);
    }
  }
  for (int i = 0; i < kVertices; ++i) {
    put(buffer, 0.0f);
    put(buffer, 1.0f);
    put(buffer, 0.0f);
  }
  for (int y = 0; y < kGridQuads; ++y) {
    for (int x = 0; x < kGridQuads; ++x) {
      const auto corner = static_cast<uint16_t>(y * kSide + x);
      for (uint16_t index : {corner, static_cast<uint16_t>(corner + kSide), static_cast<uint16_t>(corner + 1),
                             static_cast<uint16_t>(corner + 1), static_cast<uint16_t>(corner + kSide),
                             static_cast<uint16_t>(corner + kSide + 1)}) {
        put(buffer, index);
      }
    }
  }
  const std::size_t attribute_bytes = static_cast<std::size_t>(kVertices) * 12;
  const std::string gltf = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{"mesh":0,"name":"grid"}}],)"
      R"("meshes":[{{"name":"grid","primitives":[{{"attributes":{{"POSITION":0,"NORMAL":1}},"indices":2}}]}}],)"
      R"("buffers":[{{"uri":"grid.bin","byteLength":{0}}}],)"
      R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":{1},"target":34962}},)"
      R"({{"buffer":0,"byteOffset":{1},"byteLength":{1},"target":34962}},)"
      R"({{"buffer":0,"byteOffset":{2},"byteLength":{3},"target":34963}}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":{4},"type":"VEC3","min":[0,0,0],"max":[1,0.2,1]}},)"
      R"({{"bufferView":1,"componentType":5126,"count":{4},"type":"VEC3"}},)"
      R"({{"bufferView":2,"componentType":5123,"count":{5},"type":"SCALAR"}}]}})",
      buffer.size(), attribute_bytes, 2 * attribute_bytes, static_cast<std::size_t>(kIndices) * 2, kVertices, kIndices);
  fs::create_directories(folder / "models");
  std::ofstream(folder / "models" / "grid.bin", std::ios::binary) << buffer;
  std::ofstream(folder / "models" / "grid.gltf", std::ios::binary) << gltf;
}

// The asset folder of the run, with the model, and the import hook installed.
const fs::path& folder() {
  static const fs::path made = [] {
    log_set_console_echo(false);
    fs::path f = fs::temp_directory_path() / fmt::format("resources_load_bench_{0}", ::getpid());
    fs::create_directories(f / "projects" / "scenes");
    fs::create_directories(f / "projects" / "missing");
    dataSetBasePath(f.string() + "/");
    write_model(f);
    resource_load_hooks().gltf_import = [](const std::string& path) {
      if (!gltf_import_into(current_registry(), path, {})) {
        LOG_ERROR("resources_load_bench: <%s> did not import", path.c_str());
      }
    };
    return f;
  }();
  return made;
}

// The file's text for `entries` scene entries of the one model, each loaded at
// start-up, without a save's indentation.
const std::string& resources_text(int64_t entries) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[entries];
  if (text.empty()) {
    text = R"({"scene_uri_resources":[)";
    for (int64_t i = 0; i < entries; ++i) {
      text += fmt::format(R"({{"load_on_startup":true,"name":"grid {0}","path":"models/grid.gltf"}},)", i);
    }
    text.pop_back();
    text += "]}";
  }
  return text;
}

void BM_ResourcesLoadOneModel(benchmark::State& state) {
  const fs::path& f = folder();
  const std::string& text = resources_text(state.range(0));
  std::ofstream(f / "projects" / "scenes" / "resources.json", std::ios::binary) << text;
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_create("scenes");
    project_set_current(project);
    state.ResumeTiming();
    const bool ok = resources_load("projects/scenes/resources.json");
    state.PauseTiming();
    if (!ok) state.SkipWithError("the resources did not load");
    const std::string last = fmt::format("grid {0}", state.range(0) - 1);
    if (!registry_find(current_registry(), last) || !registry_find(current_registry(), "grid.gltf/mesh/0/grid")) {
      state.SkipWithError("an entry or the model's mesh is not registered");
    }
    state.counters["scenes_kept"] = static_cast<double>(current_registry()->kept.size());
    project_set_current(nullptr);
    project_destroy(project);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["entries"] = static_cast<double>(state.range(0));
}

// The file's text for `entries` model entries, each naming a file of its own
// that is not there (as a project whose models were moved away).
const std::string& missing_models_text(int64_t entries) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[entries];
  if (text.empty()) {
    text = R"({"object_resources":[)";
    for (int64_t i = 0; i < entries; ++i) {
      text += fmt::format(R"({{"name":"model {0}","path":"models/gone/{0}.obj"}},)", i);
    }
    text.pop_back();
    text += "]}";
  }
  return text;
}

// Every entry is registered with its path, nothing is imported, and the lines
// said for the missing files are counted.
void BM_ResourcesLoadMissingModels(benchmark::State& state) {
  const fs::path& f = folder();
  const std::string& text = missing_models_text(state.range(0));
  std::ofstream(f / "projects" / "missing" / "resources.json", std::ios::binary) << text;
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_create("missing");
    project_set_current(project);
    state.ResumeTiming();
    const bool ok = resources_load("projects/missing/resources.json");
    state.PauseTiming();
    if (!ok) state.SkipWithError("the resources did not load");
    if (!registry_find(current_registry(), fmt::format("model {0}", state.range(0) - 1))) {
      state.SkipWithError("an entry is not registered");
    }
    project_set_current(nullptr);
    project_destroy(project);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["entries"] = static_cast<double>(state.range(0));
}

void BM_ResourcesBareJsonParse(benchmark::State& state) {
  bench_parse_json(state, resources_text(state.range(0)));
  state.counters["entries"] = static_cast<double>(state.range(0));
}

// The shared gradients file's text: `gradients` gradients of two entries each.
const std::string& shared_gradients_text(int64_t gradients) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[gradients];
  if (text.empty()) {
    text = R"({"gradient_resources":[)";
    for (int64_t i = 0; i < gradients; ++i) {
      text += fmt::format(
          R"({{"entries":[{{"color":"{1:06x}ff","pos":0.0}},{{"color":"ffffffff","pos":1.0}}],)"
          R"("interpolation":{2},"name":"g{0:07}"}},)",
          i, static_cast<uint32_t>(i * 2654435761u) & 0xffffffu, i % 3);
    }
    text.pop_back();
    text += "]}";
  }
  return text;
}

// Bytes of the heap in use.
uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What a start of the projects leaves out of the way of the next one: every
// module's state released, and the heap handed back, so that the next start's
// rise of the resident size is its own.
void start_state_release() {
  process_state_release();
  malloc_trim(0);
}

void BM_StartBesideSharedGradients(benchmark::State& state) {
  const fs::path& f = folder();
  const int64_t projects = state.range(0);
  const int64_t gradients = state.range(1);
  const std::string& text = shared_gradients_text(gradients);
  fs::create_directories(f / "projects" / "global");
  std::ofstream(f / "projects" / "global" / "resources.json", std::ios::binary) << text;
  std::vector<std::string> names;
  for (int64_t p = 0; p < projects; ++p) {
    names.push_back(fmt::format("start{0}", p));
    fs::create_directories(f / "projects" / names.back());
    std::ofstream(f / "projects" / names.back() / "graph.json", std::ios::binary) << R"({"components": []})";
  }
  static const char* argv[] = {"resources_load_bench"};
  const std::string last = fmt::format("g{0:07}", gradients - 1);
  uint64_t peak_rise_mb = 0;
  uint64_t kept_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    start_state_release();
    cmdlineSet(1, argv);
    dataSetBasePath(f.string() + "/");
    global_project_set(project_create("global"));
    for (const std::string& name : names) project_list().push_back(project_create(name));
    const uint64_t before = heap_in_use();
    const testenv::PeakMemory peak;
    state.ResumeTiming();
    fx_setup_ctx(64, 64);
    state.PauseTiming();
    peak_rise_mb = std::max(peak_rise_mb, peak.rise_mb());
    const uint64_t after = heap_in_use();
    kept_mb = std::max(kept_mb, after > before ? (after - before) >> 20 : 0);
    for (Project* project : project_list()) {
      if (!registry_find(project->registry, "g0000000") || !registry_find(project->registry, last)) {
        state.SkipWithError("a project does not find a shared gradient");
      }
    }
    start_state_release();
    if (state.error_occurred()) break;
    state.ResumeTiming();
  }
  state.counters["peak_rise_MB"] = static_cast<double>(peak_rise_mb);
  state.counters["kept_MB"] = static_cast<double>(kept_mb);
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_ResourcesLoadOneModel)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourcesLoadMissingModels)->Arg(10'000)->Arg(100'000)->Arg(621'375)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourcesBareJsonParse)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartBesideSharedGradients)
    ->ArgsProduct({{1, 9}, {50'000, 400'000}})
    ->ArgNames({"projects", "gradients"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
