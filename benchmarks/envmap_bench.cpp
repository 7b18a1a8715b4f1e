// Cube-map conversion of an equirectangular HDR image: a 2048 x 1024 rgb32f
// source to six 1024 x 1024 rgba16f faces, once with the calling thread alone
// and once with every hardware thread (hardware threads - 1 workers plus the
// caller, as the program runs it). "threads" reports the threads used; the
// speed-up is the ratio of the two wall times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "engine/api/image/envmap_convert.h"
#include "system/log.h"

namespace {

const CpuImage& hdr_source() {
  static const CpuImagePtr image = [] {
    log_set_console_echo(false);
    CpuImagePtr source = imgCreate(2048, 1024, 6);
    for (uint32_t y = 0; y < 1024; ++y) {
      for (uint32_t x = 0; x < 2048; ++x) {
        // A sky-like radiance: bright near the top, a sun spot, gentle bands.
        const float fy = y / 1023.0f, fx = x / 2047.0f;
        const float sun = std::exp(-((fx - 0.3f) * (fx - 0.3f) + (fy - 0.25f) * (fy - 0.25f)) * 400.0f) * 50.0f;
        const float rgb[3] = {0.2f + sun + 0.05f * std::sin(fx * 40.0f), 0.4f + sun * 0.9f + 0.8f * (1 - fy),
                              0.9f * (1 - fy) + sun * 0.7f};
        std::memcpy(source->row(y) + x * 12, rgb, 12);
      }
    }
    return source;
  }();
  return *image;
}

void BM_EquirectToCubemap(benchmark::State& state) {
  const CpuImage& source = hdr_source();
  const uint32_t workers = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<CpuImagePtr> faces = equirect_to_cubemap_threads(source, workers);
    benchmark::DoNotOptimize(faces.data());
    if (faces.size() != 6) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(workers + 1);
  state.SetItemsProcessed(state.iterations() * 6 * 1024 * 1024);
}

uint32_t all_workers() {
  const uint32_t hardware = std::thread::hardware_concurrency();
  return hardware > 1 ? hardware - 1 : 0;
}

}  // namespace

BENCHMARK(BM_EquirectToCubemap)
    ->Arg(0)
    ->Arg(all_workers())
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
