// Record-mode throughput: 1920 x 1080 frames that look rendered (smooth
// gradients, a soft light, slow waves, +-2 of noise; four different frames in
// turn) go through what "-record" does per shown frame: the read-back of the
// texture, the bounded queue and PNG writing on the recorder's workers. "fps" is
// frames written per second of wall time, measured from the first capture to the
// last file on disk.
//
// - BM_RecordFromTexture: the whole path from a GPU texture (read-back on the
//   device the loader gives; VK_ICD_FILENAMES picks the software driver).
// - BM_RecordSyntheticFrames: the same frames handed over as bytes (no GPU):
//   the queue and the writers alone.
// The argument is the number of writer threads (0: hardware threads - 1, the
// program's choice). Files go to a temporary folder that is removed afterwards.
// The validation layer is never on here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "shell/frame_recorder.h"
#include "system/log.h"
#include "engine/api/vk_setup.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kPatterns = 4;

uint8_t clamp_byte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// RGBA pixels of rendered-looking frame `k`, top row first.
std::vector<uint8_t> rendered_frame(int k) {
  std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
  uint32_t state = 0x12345678u + static_cast<uint32_t>(k) * 7919u;
  auto noise = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 5) - 2;
  };
  const double shift = 0.05 * k;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const double fy = static_cast<double>(y) / kHeight;
      const double fx = static_cast<double>(x) / kWidth;
      const double dx = fx - 0.6 + shift;
      const double dy = fy - 0.35;
      const double light = 90.0 * std::exp(-(dx * dx + dy * dy) * 8.0);
      const double wave = 20.0 * std::sin(fx * 9.0 + fy * 4.0 + shift * 6.0);
      uint8_t* p = &rgba[(size_t{y} * kWidth + x) * 4];
      p[0] = clamp_byte(40 + 120 * fy + light + wave + noise());
      p[1] = clamp_byte(70 + 80 * fy + light * 0.8 + noise());
      p[2] = clamp_byte(160 - 90 * fy + light * 0.5 - wave + noise());
      p[3] = 255;
    }
  }
  return rgba;
}

const std::vector<std::vector<uint8_t>>& frames() {
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> f;
    for (int k = 0; k < kPatterns; ++k) f.push_back(rendered_frame(k));
    return f;
  }();
  return all;
}

bool device_ready() {
  static const bool ready = [] {
    log_set_console_echo(false);
    VulkanSetupOptions options;
    options.presentation = false;
    options.validation = false;
    VulkanSetupResult r = vulkan_setup_init(options);
    if (!r.ok) {
      std::fprintf(stderr, "No Vulkan device: %s\n", r.message.c_str());
    }
    return r.ok;
  }();
  return ready;
}

fs::path bench_folder() {
  return fs::temp_directory_path() / ("kestrune_record_bench_" + std::to_string(::getpid()));
}

FrameRecorderDesc recorder_desc(const benchmark::State& state) {
  FrameRecorderDesc desc;
  desc.folder = bench_folder().string();
  desc.worker_count = static_cast<uint32_t>(state.range(0));
  desc.print_paths = false;
  return desc;
}

void report(benchmark::State& state, FrameRecorder* recorder, double seconds) {
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  if (stats.failed != 0 || stats.written != stats.queued) {
    state.SkipWithError("frames were lost or failed");
  }
  state.counters["fps"] = static_cast<double>(stats.written) / seconds;
  state.counters["workers"] = stats.worker_count;
  state.counters["queue_full_waits"] = static_cast<double>(stats.queue_full);
  state.SetItemsProcessed(static_cast<int64_t>(stats.written));
}

void BM_RecordFromTexture(benchmark::State& state) {
  if (!device_ready()) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  std::vector<Texture*> textures;
  for (int k = 0; k < kPatterns; ++k) {
    Texture* t = txtCreate("frame", kTextureKind2D, kWidth, kHeight, IMAGE_TYPE_RGBA8);
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_RGBA8);
    std::memcpy(image->pixels, frames()[k].data(), image->byte_size());
    txtUpdate(t, image.get(), 0);
    textures.push_back(t);
  }
  FrameRecorder* recorder = frame_recorder_create(recorder_desc(state));
  const auto start = std::chrono::steady_clock::now();
  int k = 0;
  for (auto _ : state) {
    if (!frame_recorder_capture(recorder, textures[k]->id)) {
      state.SkipWithError("capture failed");
      break;
    }
    k = (k + 1) % kPatterns;
  }
  frame_recorder_drain(recorder);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, recorder, seconds);
  frame_recorder_destroy(recorder);
  for (Texture* t : textures) txtRelease(t);
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
}
BENCHMARK(BM_RecordFromTexture)->Arg(0)->Arg(1)->Iterations(240)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecordSyntheticFrames(benchmark::State& state) {
  FrameRecorder* recorder = frame_recorder_create(recorder_desc(state));
  const auto start = std::chrono::steady_clock::now();
  int k = 0;
  for (auto _ : state) {
    FramePixels pixels = frame_recorder_buffer(recorder, kWidth, kHeight);
    std::memcpy(pixels.data.get(), frames()[k].data(), pixels.size);
    frame_recorder_queue(recorder, std::move(pixels), kWidth, kHeight);
    k = (k + 1) % kPatterns;
  }
  frame_recorder_drain(recorder);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report(state, recorder, seconds);
  frame_recorder_destroy(recorder);
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
}
BENCHMARK(BM_RecordSyntheticFrames)->Arg(0)->Arg(1)->Iterations(240)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
