// One file that a project names many ways: each benchmark names one file N times,
// at two N four times apart, under a different spelling each time (a folder
// stepped into and out of with ".."), as a project assembled from several
// sources, or a file a download brought, may. A load that reads or decodes the
// file once per name grows with the names times the file's size; one that reads
// it once per file grows with the names' own small cost.
//
// BM_ObjLibraryNamedManyWays/N: an OBJ of one triangle whose N "mtllib" lines
// each name one material library of 250 materials (19 KB) under a spelling of
// their own, imported by the model import (CPU only).
//
// BM_TextureEntriesNamingOneImage/N: a project's "resources.json" of N texture
// entries, each naming one 1024 x 1024 PNG under a spelling of its own, loaded
// on the device (each texture with its mip chain).
//
// BM_GltfImagesNamingOneFile/N: a glTF of N images (no mesh), each naming the
// same PNG beside it, imported with its GPU side.
//
// Counters: textures (those the load left made; the OBJ: the surfaces of the
// mesh) and peak_rise_MB (how far the peak resident size rose during the load; on
// the software driver a texture's memory is the process's own). A round's time
// includes the device's work (uploads, mip chains). Each round starts with no
// texture of the file kept: the loader's cache (which the glTF import's file
// images share) is emptied after it, untimed.
//
// Runs headless on whatever Vulkan device the loader gives; the validation layer
// only with KESTRUNE_VALIDATION=1.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_device.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/png_writer.h"
#include "engine/api/texture.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/import/model_import.h"
#include "support/peak_memory.h"
#include "system/data.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kImageSide = 1024;
constexpr int kLibraryMaterials = 250;

struct Fixture {
  bool ok = false;
  fs::path assets;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A gently shaded image: small as a PNG, whole as a texture.
std::string image_png() {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(kImageSide) * kImageSide * 3);
  for (uint32_t y = 0; y < kImageSide; ++y) {
    for (uint32_t x = 0; x < kImageSide; ++x) {
      uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kImageSide + x) * 3];
      p[0] = static_cast<uint8_t>(x / 4);
      p[1] = static_cast<uint8_t>(y / 4);
      p[2] = 128;
    }
  }
  std::vector<uint8_t> png;
  png_encode_rgb(rgb.data(), kImageSide, kImageSide, png);
  return std::string(png.begin(), png.end());
}

void end_frame_round() {
  for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
    grdAdvanceFrame();
  }
}

// What a round leaves behind goes before the next, untimed: the textures the
// loader keeps (those of the glTF import's file images too), and those released
// through the frame slots.
void release_kept_textures() {
  resources_loader_release();
  end_frame_round();
  malloc_trim(0);  // so that the next round's rise of the resident size is its own
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    if (!bench_device_start("asset_spellings_bench", {"mip_downsample.comp", "commons"})) {
      return x;
    }
    // Registered last: the GPU layer's process-wide records first used above are
    // then destroyed after the device shutdown that still reads them.
    std::atexit(vulkan_setup_shutdown);
    x.assets = fs::path(dataBasePath());
    const std::string png = image_png();
    write_file(x.assets / "textures/one.png", png);
    write_file(x.assets / "models/one.png", png);
    std::string library;
    for (int m = 0; m < kLibraryMaterials; ++m) {
      library += fmt::format("newmtl m{0}\nKd {1} 0.5 0.25\nd 1\n# {2:->40}\n", m, m / 250.0, "");
    }
    write_file(x.assets / "models/lib.mtl", library);
    // The mip program is built once, before any round.
    txtRelease(texture_from_file("textures/one.png", "warm-up"));
    release_kept_textures();
    x.ok = true;
    return x;
  }();
  return f;
}

void BM_ObjLibraryNamedManyWays(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const int64_t names = state.range(0);
  const std::string path = fmt::format("models/named_{0}.obj", names);
  std::string text;
  for (int64_t k = 0; k < names; ++k) text += fmt::format("mtllib s{0}/../lib.mtl\n", k);
  text += "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m7\nf 1 2 3\n";
  write_file(f.assets / path, text);
  uint64_t peak_rise_mb = 0;
  std::size_t surfaces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const testenv::PeakMemory peak;
    state.ResumeTiming();
    std::optional<ImportedMesh> mesh = model_import_file(path);
    state.PauseTiming();
    peak_rise_mb = std::max(peak_rise_mb, peak.rise_mb());
    if (!mesh || mesh->surfaces.empty() || mesh->surfaces[0].name != "m7") {
      state.SkipWithError("the model did not import with its material");
    }
    surfaces = mesh ? mesh->surfaces.size() : 0;
    mesh.reset();
    state.ResumeTiming();
  }
  state.counters["surfaces"] = static_cast<double>(surfaces);
  state.counters["peak_rise_MB"] = static_cast<double>(peak_rise_mb);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_TextureEntriesNamingOneImage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const int64_t entries = state.range(0);
  const std::string project_name = fmt::format("entries_{0}", entries);
  std::string text = R"({"texture_resources":[)";
  for (int64_t k = 0; k < entries; ++k) {
    text += fmt::format(R"({0}{{"name":"image {1}","path":"textures/s{1}/../one.png"}})", k ? "," : "", k);
  }
  text += "]}";
  write_file(f.assets / "projects" / project_name / "resources.json", text);
  const std::string resources = fmt::format("projects/{0}/resources.json", project_name);
  uint64_t peak_rise_mb = 0;
  std::size_t textures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_create(project_name);
    project_set_current(project);
    const std::size_t before = texture_registry_size();
    const testenv::PeakMemory peak;
    state.ResumeTiming();
    const bool loaded = resources_load(resources);
    grdWaitQueueDone("asset_spellings_bench");  // the uploads and mip chains are the load's too
    state.PauseTiming();
    peak_rise_mb = std::max(peak_rise_mb, peak.rise_mb());
    textures = texture_registry_size() - before;
    Resource* last = registry_find(current_registry(), fmt::format("image {0}", entries - 1));
    if (!loaded || !last || !static_cast<TextureResource*>(last)->texture) {
      state.SkipWithError("an entry has no texture");
    }
    project_set_current(nullptr);
    project_destroy(project);
    release_kept_textures();
    state.ResumeTiming();
  }
  state.counters["textures"] = static_cast<double>(textures);
  state.counters["peak_rise_MB"] = static_cast<double>(peak_rise_mb);
}

void BM_GltfImagesNamingOneFile(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const int64_t images = state.range(0);
  const std::string path = fmt::format("models/images_{0}.gltf", images);
  std::string list;
  for (int64_t k = 0; k < images; ++k) list += fmt::format(R"({0}{{"uri":"one.png"}})", k ? "," : "");
  write_file(f.assets / path, fmt::format(R"({{"asset":{{"version":"2.0"}},"images":[{0}]}})", list));
  uint64_t peak_rise_mb = 0;
  std::size_t textures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto registry = std::make_unique<ResourceRegistry>();
    const std::size_t before = texture_registry_size();
    const testenv::PeakMemory peak;
    state.ResumeTiming();
    GltfImport result;
    const bool imported = gltf_import_into(registry.get(), path, gltf_gpu_hooks(), &result);
    grdWaitQueueDone("asset_spellings_bench");
    state.PauseTiming();
    peak_rise_mb = std::max(peak_rise_mb, peak.rise_mb());
    textures = texture_registry_size() - before;
    if (!imported || result.images.size() != static_cast<std::size_t>(images) || !result.images.back().record ||
        !result.images.back().record->texture) {
      state.SkipWithError("an image has no texture");
    }
    result = GltfImport{};
    registry.reset();
    release_kept_textures();
    state.ResumeTiming();
  }
  state.counters["textures"] = static_cast<double>(textures);
  state.counters["peak_rise_MB"] = static_cast<double>(peak_rise_mb);
}

BENCHMARK(BM_ObjLibraryNamedManyWays)->Arg(250)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TextureEntriesNamingOneImage)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GltfImagesNamingOneFile)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
