// Upload throughput of the staging path (gpu_buffer_write into a device buffer:
// through the staging ring up to 4,000,000 bytes, in flushed chunks above) for
// 64 KiB, 1 MiB and 64 MiB, side by side with a plain memcpy of the same size
// measured in the same iterations.
//
// Each iteration uploads once and advances the frame, as the program does: frame
// slots are reused only after their fence, so the time per iteration is the
// steady-state throughput of CPU copy, GPU copy and submission together.
//
// BM_StagingUploadInFrame records many uploads into one frame's command buffer, the
// way passes do through the frame's root recording, and advances the frame only when
// the staging ring is half used; it shows the cost of an upload without the cost of a
// whole frame per upload (which dominates small sizes in BM_StagingUpload).
//
// Runs headless on whatever Vulkan device the loader gives (VK_ICD_FILENAMES picks
// the software driver); the validation layer is never on here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "system/log.h"
#include "engine/api/vk_setup.h"

namespace {

bool device_ready() {
  static const bool ready = [] {
    log_set_console_echo(false);
    VulkanSetupOptions options;
    options.presentation = false;
    options.validation = false;
    VulkanSetupResult r = vulkan_setup_init(options);
    if (!r.ok) {
      std::fprintf(stderr, "No Vulkan device: %s\n", r.message.c_str());
      return false;
    }
    std::atexit(vulkan_setup_shutdown);
    return true;
  }();
  return ready;
}

using Clock = std::chrono::steady_clock;

void BM_StagingUpload(benchmark::State& state) {
  if (!device_ready()) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  GpuBuffer* buffer = gpu_buffer_create_storage("bench upload", size);
  std::vector<uint8_t> source(size);
  std::vector<uint8_t> target(size);
  std::mt19937 rng(1);
  for (auto& b : source) b = static_cast<uint8_t>(rng());

  double upload_seconds = 0.0;
  double memcpy_seconds = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::memcpy(target.data(), source.data(), size);
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    gpu_buffer_write(buffer, 0, size, source.data());
    grdAdvanceFrame();
    auto t2 = Clock::now();
    memcpy_seconds += std::chrono::duration<double>(t1 - t0).count();
    const double upload = std::chrono::duration<double>(t2 - t1).count();
    upload_seconds += upload;
    state.SetIterationTime(upload);
  }
  // Drain, so the last uploads are counted as finished work.
  auto t0 = Clock::now();
  vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
  upload_seconds += std::chrono::duration<double>(Clock::now() - t0).count();

  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  const double upload_gbps = bytes / upload_seconds / 1e9;
  const double memcpy_gbps = bytes / memcpy_seconds / 1e9;
  state.counters["upload_GBps"] = upload_gbps;
  state.counters["memcpy_GBps"] = memcpy_gbps;
  state.counters["ratio"] = upload_gbps / memcpy_gbps;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  gpu_buffer_release(buffer);
  for (int i = 0; i < 3; ++i) grdAdvanceFrame();
}

void BM_StagingUploadInFrame(benchmark::State& state) {
  if (!device_ready()) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  GpuBuffer* buffer = gpu_buffer_create_storage("bench upload", size);
  std::vector<uint8_t> source(size);
  std::vector<uint8_t> target(size);
  std::mt19937 rng(2);
  for (auto& b : source) b = static_cast<uint8_t>(rng());

  double upload_seconds = 0.0;
  double memcpy_seconds = 0.0;
  GpuRecording rec = grdRecordingBegin();
  const uint32_t half = kStagingRingSize / 2;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::memcpy(target.data(), source.data(), size);
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    if (gpu_buffer_ring(GpuRingKind::kStaging).offset + gpu_ring_round(static_cast<uint32_t>(size)) > half) {
      grdRecordingEnd(rec);
      grdAdvanceFrame();
      rec = grdRecordingBegin();
    }
    gpubufferUpdateRange(rec, buffer, 0, size, source.data());
    auto t2 = Clock::now();
    memcpy_seconds += std::chrono::duration<double>(t1 - t0).count();
    const double upload = std::chrono::duration<double>(t2 - t1).count();
    upload_seconds += upload;
    state.SetIterationTime(upload);
  }
  auto t0 = Clock::now();
  grdRecordingEnd(rec);
  vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
  upload_seconds += std::chrono::duration<double>(Clock::now() - t0).count();

  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  const double upload_gbps = bytes / upload_seconds / 1e9;
  const double memcpy_gbps = bytes / memcpy_seconds / 1e9;
  state.counters["upload_GBps"] = upload_gbps;
  state.counters["memcpy_GBps"] = memcpy_gbps;
  state.counters["ratio"] = upload_gbps / memcpy_gbps;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  gpu_buffer_release(buffer);
  for (int i = 0; i < 3; ++i) grdAdvanceFrame();
}

BENCHMARK(BM_StagingUploadInFrame)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_StagingUpload)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
