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
// - stage_<name>_ms: the CPU time per frame of each stage of the frame (update,
//   sequence, collection, ordering, recording, submission, recorder, advance; see
//   system/frame_stages.h), exclusive of each other, and stage_other_ms: the rest
//   of ms_per_frame (the driver's bookkeeping, and here the recorder's drain);
// - and on standard output, the GPU profiler's per-scope times averaged over the
//   frames (microseconds), largest first.
//
// BM_ProductionProject/<n>: project n of the production's list alone at
// 1920 x 1080 (KESTRUNE_BENCH_PROJECT_SIZE=640x360 for another size), recorded
// as above, its frames from its first one (the frame before it, which shows the
// previous project, is rendered first so that its first step is one frame long;
// that frame and the next two are not timed), KESTRUNE_BENCH_PROJECT_FRAMES timed
// frames (default 20): ms_per_frame, the stage_*_ms counters, memcpy_GBps,
// target_MB, floor_ms and floor_ratio for the project's size as above, the resident
// memory (VmRSS) when the timed frames begin and when they end (rss_start_MB,
// rss_end_MB, rss_growth_MB) and the peak of the run (peak_rss_MB), and on
// standard output the GPU profiler's per-scope times of the project's passes. A
// played project holds flat memory: a growth of more than kFlatGrowthMB over the
// timed frames marks the run an error.
//
// BM_ParticleStep/<chain>: one particle container of 262,144 live particles
// stepped on its own (chain 0: no modifiers; chain 1: the sparks' modifiers of
// the "ember" project: velocity, curl, attractor, colour), timed over 8 steps,
// each submitted and waited for: ms_per_million (the step's wall time per
// million particles), step_MB_per_million (the bytes a step must read and write
// per million particles: positions and states read and written, 56 bytes a
// particle), memcpy_GBps measured in the same run, floor_ms_per_million (those
// bytes / the bandwidth) and floor_ratio (ms_per_million / floor_ms_per_million).
//
// KESTRUNE_BENCH_FULLSCREEN_LIGHTS=1 lights every frame with the full-screen
// lighting draws instead of the tiled compute passes, so that one build gives both
// sides of a comparison. KESTRUNE_BENCH_FULL_RES_AO=1 does the same for the
// ambient occlusion: computed for every pixel instead of at half resolution,
// KESTRUNE_BENCH_ALL_TILES_LIT=1 for the tiled lighting: every drawn tile through
// the lights pass, also those no light reaches, and
// KESTRUNE_BENCH_UNBOUNDED_STAGES=1 for the stages built from the projects' own
// texts: handed out as compiled, their indices not bounded to the variables
// they index (engine/shaders/spirv_robust.h).
//
// Each size, project and chain runs in a process of its own (fork), so each starts
// from a fresh program. Run by hand from the source tree:
//   KESTRUNE_SOFTWARE_GPU=1 source scripts/gpu_env.sh; build/benchmarks/production_bench
// (--benchmark_filter=BM_ProductionProject for the projects alone).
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
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_light_tiles.h"
#include "engine/scene/asset_limits.h"
#include "engine/scene/builtin_textures.h"
#include "engine/shaders/shader_isolation.h"
#include "fx/particles/particle_snippet_node.h"
#include "fx/particles/particlecontainerfx.h"
#include "music_gen/song.h"
#include "shell/app.h"
#include "shell/frame_driver.h"
#include "shell/frame_recorder.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/wiring.h"
#include "system/cmdline.h"
#include "system/frame_stages.h"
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

// Kilobytes after `key` ("VmHWM:", "VmRSS:") in /proc/self/status; 0 when unknown.
uint64_t status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      uint64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

uint64_t peak_rss_kb() { return status_kb("VmHWM:"); }

// What a project's resident memory may grow by over its timed frames (allocator
// pools and driver caches settle in the first frames; a per-frame leak of a
// rebuilt program is megabytes a frame).
constexpr double kFlatGrowthMB = 32.0;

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

// The start-up of a recording run without the window, at the benchmark's size,
// in this (child) process; 0 when it went through.
int start_recording_run(int width, int height, const fs::path& work) {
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
  // Before-and-after pairs in one build: a project's stages as compiled, their
  // indices not bounded to the variables they index.
  if (const char* unbounded = std::getenv("KESTRUNE_BENCH_UNBOUNDED_STAGES"); unbounded && unbounded[0] == '1') {
    shader_isolation_limits().clamp_access = false;
  }
  global_project_set(project_create("global"));
  if (!build_project_list()) return 4;
  apply_base_path_and_window_size();
  VulkanSetupOptions options;
  options.presentation = false;
  if (!vulkan_setup_init(options).ok) return 5;
  asset_limits_device_ready(GFXAPI::GetDeviceContext());  // as the program's start does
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
  // Before-and-after pairs in one build: the lighting pass as its full-screen draws.
  if (const char* fullscreen = std::getenv("KESTRUNE_BENCH_FULLSCREEN_LIGHTS"); fullscreen && fullscreen[0] == '1') {
    light_tiles_set_enabled(false);
  }
  if (const char* full_ao = std::getenv("KESTRUNE_BENCH_FULL_RES_AO"); full_ao && full_ao[0] == '1') {
    gtao_set_half_resolution(false);
  }
  if (const char* all_lit = std::getenv("KESTRUNE_BENCH_ALL_TILES_LIT"); all_lit && all_lit[0] == '1') {
    light_tiles_set_unlit_class(false);
  }
  return 0;
}

// Adds this frame's GPU profiler scopes to the sums once the profiler has read
// frames back.
void add_scopes(std::map<std::string, uint64_t>* sums, uint32_t* frames) {
  const GpuProfiler& profiler = gpu_profiler();
  if (profiler.read_backs == 0) return;
  for (uint32_t i = 0; i < profiler.entry_count; ++i) {
    const ProfilerEntry& e = profiler.entries[i];
    if (e.name) (*sums)[std::string(e.depth, ' ') + e.name] += e.duration;
  }
  ++*frames;
}

void write_scopes(std::ofstream& out, const std::map<std::string, uint64_t>& sums, uint32_t frames) {
  for (const auto& [name, sum] : sums) out << "scope " << (frames ? sum / frames : 0) << " " << name << "\n";
}

// The CPU time of each frame stage per frame ("stage_<name>_ms") and what the
// stages leave of the frame's wall time ("stage_other_ms").
void write_stages(std::ofstream& out, double seconds, uint32_t frames) {
  double staged_ms = 0.0;
  for (size_t i = 0; i < kFrameStageCount; ++i) {
    const double ms = static_cast<double>(frame_stages_totals()[i]) / 1e6 / frames;
    out << "stage_" << frame_stage_name(static_cast<FrameStage>(i)) << "_ms " << ms << "\n";
    staged_ms += ms;
  }
  out << "stage_other_ms " << 1000.0 * seconds / frames - staged_ms << "\n";
}

// The submission, the recorder's capture and the frame-slot advance of a frame,
// each in its stage, as the main loop does them.
void finish_frame(FrameRecorder* recorder, Texture* shown) {
  {
    const FrameStageScope stage(FrameStage::kSubmission);
    render_context_submit_pending();
  }
  if (recorder && shown) {
    const FrameStageScope stage(FrameStage::kRecorder);
    frame_recorder_capture(recorder, shown->id);
  }
  const FrameStageScope stage(FrameStage::kAdvance);
  grdAdvanceFrame();
}

// The run of one size in this (child) process; writes "key value" lines and
// "scope <microseconds> <name>" lines to `report`.
int run_size(int width, int height, const fs::path& work, const fs::path& report) {
  if (const int failed = start_recording_run(width, height, work)) return failed;

  FrameRecorderDesc desc;
  desc.folder = (work / "frames").string();
  desc.print_paths = false;
  FrameRecorder* recorder = frame_recorder_create(desc);
  std::map<std::string, uint64_t> scope_sum;
  uint32_t scope_frames = 0;
  const auto start = std::chrono::steady_clock::now();
  frame_stages_reset();
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    Texture* const shown = frame_render_at_time(static_cast<float>(frame) / 60.0f, false).picture;
    finish_frame(recorder, shown);
    // The profiler's table holds the times of the frame read back at this advance.
    if (frame >= 3) add_scopes(&scope_sum, &scope_frames);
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
  write_stages(out, seconds, kFrames);
  write_scopes(out, scope_sum, scope_frames);
  return 0;
}

uint32_t project_frames() {
  const char* text = std::getenv("KESTRUNE_BENCH_PROJECT_FRAMES");
  const long n = text ? std::strtol(text, nullptr, 10) : 20;
  return static_cast<uint32_t>(std::clamp(n, 1L, 2000L));
}

// Record-mode frame (60 per second) of a timeline frame (100 per second).
uint32_t record_frame(int32_t timeline_frame) {
  return static_cast<uint32_t>(static_cast<double>(timeline_frame) * 0.6 + 0.5);
}

// The projects' render size: KESTRUNE_BENCH_PROJECT_SIZE ("640x360"), else 1920 x 1080.
std::pair<int, int> project_size() {
  int width = 1920, height = 1080;
  if (const char* text = std::getenv("KESTRUNE_BENCH_PROJECT_SIZE")) {
    int w = 0, h = 0;
    if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 8192 && h <= 8192) {
      width = w;
      height = h;
    }
  }
  return {width, height};
}

// One project of the list: its first frames, recorded.
int run_project(size_t section, const fs::path& work, const fs::path& report) {
  const auto [width, height] = project_size();
  if (const int failed = start_recording_run(width, height, work)) return failed;
  FrameRecorderDesc desc;
  desc.folder = (work / "frames").string();
  desc.print_paths = false;
  FrameRecorder* recorder = frame_recorder_create(desc);
  const uint32_t first = record_frame(song::section_frames(section).start);
  const uint32_t timed = project_frames();
  constexpr uint32_t kUntimed = 2;  // the project's first frames, after the one before it
  std::map<std::string, uint64_t> scope_sum;
  uint32_t scope_frames = 0;
  double seconds = 0.0;
  uint64_t rss_start_kb = 0;
  for (uint32_t k = 0; k < 1 + kUntimed + timed; ++k) {
    const uint32_t frame = first + k - (first > 0 ? 1 : 0);
    const bool counted = k >= 1 + kUntimed;
    if (k == 1 + kUntimed) {
      rss_start_kb = status_kb("VmRSS:");
      frame_stages_reset();
    }
    const auto start = std::chrono::steady_clock::now();
    finish_frame(recorder, frame_render_at_time(static_cast<float>(frame) / 60.0f, false).picture);
    if (counted) {
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Scopes read back from here on belong to frames of the project.
      if (k >= 1 + kUntimed + 3) add_scopes(&scope_sum, &scope_frames);
    }
  }
  vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
  const uint64_t rss_end_kb = status_kb("VmRSS:");
  frame_recorder_destroy(recorder);
  int targets = 0;
  const uint64_t target_bytes = render_size_target_bytes(width, height, &targets);
  const double bandwidth = memcpy_bandwidth();
  const double ms_per_frame = 1000.0 * seconds / timed;
  const double floor_ms = 1000.0 * 2.0 * static_cast<double>(target_bytes) / bandwidth;
  std::ofstream out(report);
  out << "ms_per_frame " << ms_per_frame << "\n";
  out << "width " << width << "\n";
  out << "height " << height << "\n";
  out << "memcpy_GBps " << bandwidth / 1e9 << "\n";
  out << "target_MB " << static_cast<double>(target_bytes) / 1e6 << "\n";
  out << "targets " << targets << "\n";
  out << "floor_ms " << floor_ms << "\n";
  out << "floor_ratio " << ms_per_frame / floor_ms << "\n";
  write_stages(out, seconds, timed);
  out << "frames " << timed << "\n";
  out << "rss_start_MB " << static_cast<double>(rss_start_kb) / 1024.0 << "\n";
  out << "rss_end_MB " << static_cast<double>(rss_end_kb) / 1024.0 << "\n";
  out << "rss_growth_MB " << (static_cast<double>(rss_end_kb) - static_cast<double>(rss_start_kb)) / 1024.0 << "\n";
  out << "peak_rss_MB " << static_cast<double>(peak_rss_kb()) / 1024.0 << "\n";
  write_scopes(out, scope_sum, scope_frames);
  return 0;
}

// A node of the type key added to the current project.
EngineComponent* add_node(const char* type_key, const std::string& name) {
  EngineComponent* node = node_type_create(node_type_find(type_key), name);
  if (node) current_components()->push_back(node);
  return node;
}

void set_values(EngineComponent* node, const char* name, std::initializer_list<float> values) {
  Cvar* cvar = CvarTreeNodeFindCvar(name, node->GetCvarTree());
  if (!cvar) return;
  size_t i = 0;
  for (float v : values) cvar->value[i++] = v;
  CvarTreeNotifyOwner(node->GetCvarTree(), cvar);
}

constexpr int32_t kStepParticles = 262144;
constexpr int kSteps = 8;
// Positions (12 bytes) and states (16 bytes), each read and written once a step.
constexpr double kStepBytesPerParticle = 2.0 * (12.0 + 16.0);

// One container stepped on its own; `chain` 1 adds the sparks' modifiers.
int run_particle_step(int chain, const fs::path& work, const fs::path& report) {
  if (const int failed = start_recording_run(640, 360, work)) return failed;
  Project* project = project_create("particle bench");
  project_list().push_back(project);
  project_set_current(project);
  auto* container = dynamic_cast<particlecontainerfx*>(add_node("ParticleContainer", "Bench"));
  if (!container) return 10;
  set_values(container, "max particles", {static_cast<float>(kStepParticles)});
  set_values(container, "max lifetime", {1000.0f});
  std::vector<ParticleSnippetNode*> modifiers;
  if (chain == 1) {
    const std::pair<const char*, const char*> types[] = {{"ParticleModifierVelocity", "Rise"},
                                                         {"ParticleModifierCurl", "Draught"},
                                                         {"ParticleModifierAttractor", "Pull"},
                                                         {"ParticleModifierColorize", "Cooling"}};
    float y = 0.0f;
    for (const auto& [type, name] : types) {
      auto* m = dynamic_cast<ParticleSnippetNode*>(add_node(type, name));
      if (!m || !m->output) return 11;
      m->editor_y = y += 90.0f;
      if (!component_connect_from_editor(container, container->modifier_input, m->output->id)) return 12;
      modifiers.push_back(m);
    }
    set_values(modifiers[0], "Velocity", {0, 2.2f, 0});
    set_values(modifiers[1], "Radius", {30, 30, 30});
    set_values(modifiers[1], "noise scale", {2.5f, 2.5f, 2.5f});
    set_values(modifiers[1], "strength", {1.6f, 1.2f, 1.6f});
    set_values(modifiers[2], "Position", {2.5f, 5, 0});
    set_values(modifiers[2], "Radius", {0.8f});
    set_values(modifiers[3], "Blend From Previous", {0.04f});
  }
  // Every slot alive, spread over a box, with a long lifetime.
  std::vector<float> xyz(static_cast<size_t>(kStepParticles) * 3);
  std::vector<uint32_t> states(static_cast<size_t>(kStepParticles) * 4);
  for (int32_t i = 0; i < kStepParticles; ++i) {
    const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    xyz[3 * i] = static_cast<float>(h & 1023) / 100.0f - 5.0f;
    xyz[3 * i + 1] = static_cast<float>((h >> 10) & 1023) / 100.0f;
    xyz[3 * i + 2] = static_cast<float>((h >> 20) & 1023) / 100.0f - 5.0f;
    states[4 * i + 1] = 1u << 16;  // alive, age 0
    states[4 * i + 3] = 0xFFFFFFFFu;
  }
  gpu_buffer_write(container->buffers.positions, 0, xyz.size() * 4, xyz.data());
  gpu_buffer_write(container->buffers.states, 0, states.size() * 4, states.data());

  const float h = 1.0f / 60.0f;
  double seconds = 0.0;
  const int32_t steps_before = container->steps;
  for (int n = 0; n < 2 + kSteps; ++n) {
    for (ParticleSnippetNode* m : modifiers) {
      m->step_delta = h;
      particle_snippet_callback(m, nullptr, Renderer::Deferred);
    }
    container->timestep = Timestep{static_cast<float>(n) * h, h, false};
    container->updated_this_frame = false;
    const auto start = std::chrono::steady_clock::now();
    container->UpdateForRendering(false);
    render_context_submit_pending();
    vkDeviceWaitIdle(GFXAPI::GetDeviceContext().vk_device());
    if (n >= 2) seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    grdAdvanceFrame();
  }
  const double bandwidth = memcpy_bandwidth();
  const double ms_per_million = 1000.0 * seconds / kSteps * 1e6 / kStepParticles;
  const double floor_ms = 1000.0 * kStepBytesPerParticle * 1e6 / bandwidth;
  std::ofstream out(report);
  out << "steps_run " << container->steps - steps_before << "\n";
  out << "ms_per_step " << 1000.0 * seconds / kSteps << "\n";
  out << "ms_per_million " << ms_per_million << "\n";
  out << "step_MB_per_million " << kStepBytesPerParticle << "\n";
  out << "memcpy_GBps " << bandwidth / 1e9 << "\n";
  out << "floor_ms_per_million " << floor_ms << "\n";
  out << "floor_ratio " << ms_per_million / floor_ms << "\n";
  return 0;
}

// Runs `body` in a child process with a fresh work folder and reads its report:
// "key value" lines into `values`, "scope" lines into `scopes`. False (and the
// state marked) when the child failed.
template <typename Body>
bool run_child(benchmark::State& state, Body body, std::map<std::string, double>* values,
               std::vector<std::pair<uint64_t, std::string>>* scopes) {
  const fs::path work = fs::temp_directory_path() / ("kestrune-production-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path report = work / "report.txt";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(body(work, report));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("the run failed with " + std::to_string(WEXITSTATUS(status)) + " (see app_log.txt in " +
                         work.string() + ")").c_str());
    return false;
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
      scopes->emplace_back(us, name.substr(1));
    } else {
      words >> (*values)[key];
    }
  }
  fs::remove_all(work);
  return true;
}

// The stage lines of a report as counters of the same names.
void add_stage_counters(benchmark::State& state, const std::map<std::string, double>& values) {
  for (const auto& [key, value] : values) {
    if (key.rfind("stage_", 0) == 0) state.counters[key] = value;
  }
}

void print_scopes(std::vector<std::pair<uint64_t, std::string>> scopes) {
  std::sort(scopes.begin(), scopes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [us, name] : scopes) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(us), name.c_str());
}

void BM_ProductionRecord(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::map<std::string, double> values;
  std::vector<std::pair<uint64_t, std::string>> scopes;
  for (auto _ : state) {
    auto body = [&](const fs::path& work, const fs::path& report) { return run_size(width, height, work, report); };
    if (!run_child(state, body, &values, &scopes)) return;
  }
  for (const char* key : {"ms_per_frame", "peak_rss_MB", "memcpy_GBps", "target_MB", "floor_ms", "floor_ratio"}) {
    state.counters[key] = values[key];
  }
  add_stage_counters(state, values);
  std::printf("\n%d x %d: %.0f frames written; GPU profiler scopes, microseconds per frame:\n", width, height,
              values["frames_written"]);
  print_scopes(scopes);
}

void BM_ProductionProject(benchmark::State& state) {
  const size_t section = static_cast<size_t>(state.range(0));
  state.SetLabel(song::kSections[section].project);
  std::map<std::string, double> values;
  std::vector<std::pair<uint64_t, std::string>> scopes;
  for (auto _ : state) {
    auto body = [&](const fs::path& work, const fs::path& report) { return run_project(section, work, report); };
    if (!run_child(state, body, &values, &scopes)) return;
  }
  for (const char* key : {"ms_per_frame", "rss_start_MB", "rss_end_MB", "rss_growth_MB", "peak_rss_MB", "memcpy_GBps",
                          "target_MB", "floor_ms", "floor_ratio"}) {
    state.counters[key] = values[key];
  }
  add_stage_counters(state, values);
  std::printf("\n%s at %.0f x %.0f, %.0f timed frames; GPU profiler scopes, microseconds per frame:\n",
              song::kSections[section].project, values["width"], values["height"], values["frames"]);
  print_scopes(scopes);
  if (values["rss_growth_MB"] > kFlatGrowthMB) {
    state.SkipWithError(("resident memory grew by " + std::to_string(values["rss_growth_MB"]) + " MB over " +
                         std::to_string(static_cast<int>(values["frames"])) + " frames")
                            .c_str());
  }
}

void BM_ParticleStep(benchmark::State& state) {
  const int chain = static_cast<int>(state.range(0));
  state.SetLabel(chain == 1 ? "velocity, curl, attractor, colour" : "no modifiers");
  std::map<std::string, double> values;
  std::vector<std::pair<uint64_t, std::string>> scopes;
  for (auto _ : state) {
    auto body = [&](const fs::path& work, const fs::path& report) { return run_particle_step(chain, work, report); };
    if (!run_child(state, body, &values, &scopes)) return;
  }
  if (values["steps_run"] < kSteps) {
    state.SkipWithError("the container did not step (see app_log.txt)");
    return;
  }
  for (const char* key : {"ms_per_step", "ms_per_million", "step_MB_per_million", "memcpy_GBps",
                          "floor_ms_per_million", "floor_ratio"}) {
    state.counters[key] = values[key];
  }
}

}  // namespace

BENCHMARK(BM_ProductionRecord)
    ->Args({640, 360})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ProductionProject)
    ->DenseRange(0, static_cast<int>(song::kSections.size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ParticleStep)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
