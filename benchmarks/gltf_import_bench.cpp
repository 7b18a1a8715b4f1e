// Importing one glTF mesh with the CPU side of the glTF import (no device: the
// mesh's record gets no objects), from the file's load to its levels of detail,
// for meshes whose cost used to be the product of two of their sizes:
//
// BM_GltfImportOwnMaterials/N: N one-triangle primitives that all read one
// accessor, each with a material of its own (a .gltf of about 63 bytes a
// primitive, as a modelling tool writes a scene exported as one mesh). N
// materials are N surfaces, more than a geometry holds, so the mesh is refused
// before it is read; the import should cost what the parse costs.
//
// BM_GltfImportSurfacesOverVertices/M/V: a gently waved grid of about V
// vertices cut into M bands of rows, each band a primitive with vertices of its
// own and a material of its own: one mesh of M surfaces, read and simplified
// into its levels of detail. The import should grow with V alone, however many
// surfaces share the vertices.
//
// Counters: surfaces and levels of the mesh imported (0 when it was refused),
// triangles of all its levels, bytes of the .gltf and its buffer. The label is a
// digest of every level's triangles by their corners' positions, so that two
// builds can be seen to make the same levels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/resource_registry.h"
#include "engine/scene/gltf_import.h"
#include "system/data.h"
#include "system/log.h"

namespace {

namespace fs = std::filesystem;

// The run's asset folder, removed when the run ends: its models take some
// hundred megabytes.
struct BenchFolder {
  fs::path path;
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const BenchFolder made = [] {
    log_set_console_echo(false);
    fs::path f = fs::temp_directory_path() / fmt::format("gltf_import_bench_{0}", ::getpid());
    fs::create_directories(f / "models");
    dataSetBasePath(f.string() + "/");
    return BenchFolder{f};
  }();
  return made.path;
}

template <class T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string base64(const std::string& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += table[(v >> shift) & 63];
  }
  // The buffers written here are whole multiples of three bytes.
  return out;
}

// models/own_N.gltf: N primitives of the one triangle, material i for primitive i.
std::string write_own_materials(int64_t n) {
  const std::string path = fmt::format("models/own_{0}.gltf", n);
  if (fs::exists(folder() / path)) return path;
  std::string buffer;
  for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}) put(buffer, v);
  std::string text = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"buffers":[{{"byteLength":36,"uri":"data:application/octet-stream;base64,{0}"}}],)"
      R"("bufferViews":[{{"buffer":0,"byteLength":36}}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}}],)"
      R"("meshes":[{{"name":"parts","primitives":[)",
      base64(buffer));
  for (int64_t i = 0; i < n; ++i) {
    text += fmt::format(R"({0}{{"attributes":{{"POSITION":0}},"material":{1}}})", i ? "," : "", i);
  }
  text += R"(]}],"materials":[)";
  for (int64_t i = 0; i < n; ++i) text += fmt::format(R"({0}{{"name":"m{1}"}})", i ? "," : "", i);
  text += R"(],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
  std::ofstream(folder() / path, std::ios::binary) << text;
  return path;
}

// models/bands_M_V.gltf and its .bin: a grid of side x side vertices (side x side
// about V), cut into M bands of rows; each band repeats the row it shares with
// the band before, as an exporter splits a mesh by material.
std::string write_bands(int64_t bands, int64_t vertices) {
  const std::string name = fmt::format("bands_{0}_{1}", bands, vertices);
  const std::string path = "models/" + name + ".gltf";
  if (fs::exists(folder() / path)) return path;
  const auto side = static_cast<int64_t>(std::sqrt(static_cast<double>(vertices)));
  const int64_t quads = side - 1;
  std::string buffer;
  std::string views;
  std::string accessors;
  std::string primitives;
  int view = 0;
  auto add_view = [&](std::size_t offset, std::size_t length) {
    views += fmt::format(R"({0}{{"buffer":0,"byteOffset":{1},"byteLength":{2}}})", view ? "," : "", offset, length);
    return view++;
  };
  for (int64_t b = 0; b < bands; ++b) {
    const int64_t first = quads * b / bands;
    const int64_t last = quads * (b + 1) / bands;  // rows first..last, last included
    const int64_t rows = last - first + 1;
    const std::size_t positions_at = buffer.size();
    for (int64_t y = first; y <= last; ++y) {
      for (int64_t x = 0; x < side; ++x) {
        const float u = static_cast<float>(x) / static_cast<float>(quads);
        const float v = static_cast<float>(y) / static_cast<float>(quads);
        put(buffer, u);
        put(buffer, 0.05f * std::sin(6.0f * u) * std::cos(4.0f * v));
        put(buffer, v);
      }
    }
    const std::size_t normals_at = buffer.size();
    for (int64_t k = 0; k < rows * side; ++k) {
      for (float c : {0.0f, 1.0f, 0.0f}) put(buffer, c);
    }
    const std::size_t indices_at = buffer.size();
    for (int64_t y = 0; y + 1 < rows; ++y) {
      for (int64_t x = 0; x < quads; ++x) {
        const auto corner = static_cast<uint32_t>(y * side + x);
        const auto s = static_cast<uint32_t>(side);
        for (uint32_t index : {corner, corner + s, corner + 1, corner + 1, corner + s, corner + s + 1}) {
          put(buffer, index);
        }
      }
    }
    const int p = add_view(positions_at, normals_at - positions_at);
    const int n = add_view(normals_at, indices_at - normals_at);
    const int i = add_view(indices_at, buffer.size() - indices_at);
    accessors += fmt::format(
        R"({0}{{"bufferView":{1},"componentType":5126,"count":{4},"type":"VEC3","min":[0,-0.05,{5}],"max":[1,0.05,{6}]}},)"
        R"({{"bufferView":{2},"componentType":5126,"count":{4},"type":"VEC3"}},)"
        R"({{"bufferView":{3},"componentType":5125,"count":{7},"type":"SCALAR"}})",
        b ? "," : "", p, n, i, rows * side, static_cast<double>(first) / static_cast<double>(quads),
        static_cast<double>(last) / static_cast<double>(quads), (rows - 1) * quads * 6);
    primitives += fmt::format(R"({0}{{"attributes":{{"POSITION":{1},"NORMAL":{2}}},"indices":{3},"material":{4}}})",
                              b ? "," : "", 3 * b, 3 * b + 1, 3 * b + 2, b);
  }
  std::string materials;
  for (int64_t b = 0; b < bands; ++b) materials += fmt::format(R"({0}{{"name":"band"}})", b ? "," : "");
  const std::string text = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"buffers":[{{"byteLength":{0},"uri":"{1}.bin"}}],"bufferViews":[{2}],)"
      R"("accessors":[{3}],"meshes":[{{"name":"bands","primitives":[{4}]}}],"materials":[{5}],)"
      R"("nodes":[{{"mesh":0}}],"scenes":[{{"nodes":[0]}}],"scene":0}})",
      buffer.size(), name, views, accessors, primitives, materials);
  std::ofstream(folder() / ("models/" + name + ".bin"), std::ios::binary) << buffer;
  std::ofstream(folder() / path, std::ios::binary) << text;
  return path;
}

// FNV-1a over the positions of every level's triangle corners, surface by surface.
uint64_t levels_digest(const ImportedObject& object) {
  uint64_t digest = 14695981039346656037ull;
  auto mix = [&digest](const void* data, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
      digest = (digest ^ static_cast<const unsigned char*>(data)[k]) * 1099511628211ull;
    }
  };
  for (const ImportedMesh& level : object.levels) {
    for (const ImportedSurface& surface : level.surfaces) {
      for (uint32_t index : surface.indices) mix(&level.positions[index], sizeof(vec3));
      mix("|", 1);
    }
  }
  return digest;
}

void import_one_mesh(benchmark::State& state, const std::string& path) {
  std::size_t surfaces = 0;
  std::size_t levels = 0;
  std::size_t triangles = 0;
  uint64_t digest = 0;
  for (auto _ : state) {
    auto registry = std::make_unique<ResourceRegistry>();
    GltfImport result;
    if (!gltf_import_into(registry.get(), path, {}, &result) || result.meshes.size() != 1) {
      state.SkipWithError("the file did not import");
      break;
    }
    const ImportedObject& object = result.meshes[0].object;
    levels = object.levels.size();
    surfaces = levels ? object.levels[0].surfaces.size() : 0;
    state.PauseTiming();
    triangles = 0;
    for (const ImportedMesh& level : object.levels) triangles += imported_triangle_count(level);
    digest = levels_digest(object);
    // The levels, the records and the scene go outside the timing.
    result = GltfImport{};
    registry.reset();
    state.ResumeTiming();
  }
  state.counters["surfaces"] = static_cast<double>(surfaces);
  state.counters["levels"] = static_cast<double>(levels);
  state.counters["triangles"] = static_cast<double>(triangles);
  state.SetLabel(fmt::format("levels {0:016x}", digest));
  const fs::path gltf = folder() / path;
  fs::path bin = gltf;
  bin.replace_extension(".bin");
  state.counters["bytes"] =
      static_cast<double>(fs::file_size(gltf) + (fs::exists(bin) ? fs::file_size(bin) : std::uintmax_t{0}));
}

void BM_GltfImportOwnMaterials(benchmark::State& state) { import_one_mesh(state, write_own_materials(state.range(0))); }

void BM_GltfImportSurfacesOverVertices(benchmark::State& state) {
  import_one_mesh(state, write_bands(state.range(0), state.range(1)));
}

BENCHMARK(BM_GltfImportOwnMaterials)->Arg(2'500)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GltfImportSurfacesOverVertices)
    ->ArgsProduct({{8, 64}, {250'000, 1'000'000}})
    ->ArgNames({"surfaces", "vertices"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
