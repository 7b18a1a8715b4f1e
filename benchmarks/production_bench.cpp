// The bundled production in record mode: the first 120 frames (2 s at 60 frames
// per second of frame-number time) rendered the way "-record" renders them, at
// 1920 x 1080 and at 640 x 360 on whatever device the loader gives (the software
// driver with KESTRUNE_SOFTWARE_GPU=1 and scripts/gpu_env.sh). Start-up and the
// prewarm are not timed. Reported per size:
//
// - ms_per_frame: wall time of the 120 frames (render, submit, read-back and the
//   PNG queue of the frame recorder, the files written by its workers) / 120;
// - peak_rss_MB: the peak resident memory of the run (VmHWM of its process);
// - memcpy_GBps: bytes read + written per second by memcpy over 256 MiB buffers,
//   measured in the same run, one thread;
// - target_MB: the render-size targets of the frame (every texture of the render
//   size, mip 0, summed);
// - floor_ms: 2 x target_MB / memcpy bandwidth: each render-size target written
//   once and read once per frame at memcpy speed, the least the full-screen passes
//   must move;
// - floor_ratio: ms_per_frame / floor_ms (the goal is at most 2 at 1080p);
// - and on standard output, the GPU profiler's per-scope times averaged over the
//   frames (microseconds), largest first.
//
// Each size runs in a process of its own (fork), so both start from a fresh
// program. Run by hand from the source tree:
//   KESTRUNE_SOFTWARE_GPU=1 source scripts/gpu_env.sh; build/benchmarks/production_bench
// The assets are read from the source tree's assets/ (next to the build folder);
// the shader cache, the log and the frames go to a temporary folder.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "engine/scene/builtin_textures.h"
#include "shell/app.h"
#include "shell/frame_driver.h"
#include "shell/frame_recorder.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/wiring.h"
#include "system/cmdline.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/timer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFrames = 120;

fs::path source_assets() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path() / "assets";
}

uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      uint64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

// Bytes read + written per second by memcpy, best of five copies of 256 MiB.
double memcpy_bandwidth() {
  const size_t size = size_t{256} << 20;
  std::vector<uint8_t> a(size, 1), b(size, 2);
  double best = 0.0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), size);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, 2.0 * static_cast<double>(size) / seconds);
  }
  benchmark::DoNotOptimize(a.data());
  benchmark::DoNotOptimize(b.data());
  return best;
}

// Bytes of mip 0 of every texture of the render size.
uint64_t render_size_target_bytes(int width, int height, int* count) {
  uint64_t bytes = 0;
  *count = 0;
  for (int32_t id = 1; id < texture_next_id(); ++id) {
    const TextureGpuRecord* r = texture_record_find(id);
    if (!r || r->width != width || r->height != height || r->image == VK_NULL_HANDLE) continue;
    bytes += uint64_t{texture_format_texel_bytes(r->format)} * static_cast<uint64_t>(width) *
             static_cast<uint64_t>(height) * static_cast<uint64_t>(std::max(1, r->layer_count));
    ++*count;
  }
  return bytes;
}

// The run of one size in this (child) process; writes "key value" lines and
// "scope <microseconds> <name>" lines to `report`.
int run_size(int width, int height, const fs::path& work, const fs::path& report) {
  if (::chdir(work.c_str()) != 0) return 3;
  const std::string assets = source_assets().string() + "/";
  const std::string cache = (work / "cache").string();
  std::vector<std::string> args = {"kestrune", "-record", "-assets", assets, "-shader_tmp", cache};
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  cmdlineSet(static_cast<int>(argv.size()), argv.data());

  // The start-up of a recording run without the window, at the benchmark's size.
  wire_modules();
  log_set_console_echo(false);
  global_project_set(project_create("global"));
  if (!build_project_list()) return 4;
  apply_base_path_and_window_size();
  VulkanSetupOptions options;
  options.presentation = false;
  if (!vulkan_setup_init(options).ok) return 5;
  render_size() = RenderSize{width, height};
  System::Timer::timerReset();
  startup_create_renderer_resources();
  builtin_textures_load();
  startup_load_variables();
  startup_load_projects();
  System::Timer::timerReset();
  startup_prewarm();
  System::Timer::timerIndependentTiming();
  startup_player_mode(true);

  FrameRecorderDesc desc;
  desc.folder = (work / "frames").string();
  desc.print_paths = false;
  FrameRecorder* recorder = frame_recorder_create(desc);
  std::map<std::string, uint64_t> scope_sum;
  uint32_t scope_frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    frame_render_at_time(static_cast<float>(frame) / 60.0f, false);
    render_context_submit_pending();
    if (Texture* shown = player_layer_texture()) frame_recorder_capture(recorder, shown->id);
    grdAdvanceFrame();
    // The profiler's table holds the times of the frame read back at this advance.
    const GpuProfiler& profiler = gpu_profiler();
    if (profiler.read_backs > 0 && frame >= 3) {
      for (uint32_t i = 0; i < profiler.entry_count; ++i) {
        const ProfilerEntry& e = profiler.entries[i];
        if (e.name) scope_sum[std::string(e.depth, ' ') + e.name] += e.duration;
      }
      ++scope_frames;
    }
  }
  frame_recorder_drain(recorder);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  frame_recorder_destroy(recorder);

  int targets = 0;
  const uint64_t target_bytes = render_size_target_bytes(width, height, &targets);
  const double bandwidth = memcpy_bandwidth();
  std::ofstream out(report);
  out << "ms_per_frame " << 1000.0 * seconds / kFrames << "\n";
  out << "frames_written " << stats.written << "\n";
  out << "peak_rss_MB " << static_cast<double>(peak_rss_kb()) / 1024.0 << "\n";
  out << "memcpy_GBps " << bandwidth / 1e9 << "\n";
  out << "target_MB " << static_cast<double>(target_bytes) / 1e6 << "\n";
  out << "targets " << targets << "\n";
  const double floor_ms = 1000.0 * 2.0 * static_cast<double>(target_bytes) / bandwidth;
  out << "floor_ms " << floor_ms << "\n";
  out << "floor_ratio " << (1000.0 * seconds / kFrames) / floor_ms << "\n";
  for (const auto& [name, sum] : scope_sum) {
    out << "scope " << (scope_frames ? sum / scope_frames : 0) << " " << name << "\n";
  }
  return 0;
}

void BM_ProductionRecord(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::map<std::string, double> values;
  std::vector<std::pair<uint64_t, std::string>> scopes;
  for (auto _ : state) {
    const fs::path work = fs::temp_directory_path() / ("kestrune-production-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path report = work / "report.txt";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      std::_Exit(run_size(width, height, work, report));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the render failed (see app_log.txt in the work folder)");
      return;
    }
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "scope") {
        uint64_t us = 0;
        words >> us;
        std::string name;
        std::getline(words, name);
        scopes.emplace_back(us, name.substr(1));
      } else {
        words >> values[key];
      }
    }
    fs::remove_all(work);
  }
  for (const char* key : {"ms_per_frame", "peak_rss_MB", "memcpy_GBps", "target_MB", "floor_ms", "floor_ratio"}) {
    state.counters[key] = values[key];
  }
  std::sort(scopes.begin(), scopes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("\n%d x %d: %.0f frames written; GPU profiler scopes, microseconds per frame:\n", width, height,
              values["frames_written"]);
  for (const auto& [us, name] : scopes) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(us), name.c_str());
}

}  // namespace

BENCHMARK(BM_ProductionRecord)
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
