// Shader compilation costs.
//
// Cold: the full two-pass path (compile, reflection and binding assignment,
// GLSL generation, second compile) with an empty disk cache, next to one plain
// shaderc compile of the same compile text, for a 300-line compute shader and a
// 200-line vertex + fragment pair. The two-pass benchmarks report the single
// compile's time and their ratio to it (goal: at most 2.5).
//
// Warm: building the same programs when every stage is in the disk cache (a
// new run: the in-memory cache is empty). Reported per stage (goal: under 1 ms)
// and as a speed-up over the cold program build (goal: at least 50).
//
// Repeated includes: an inline slot of N includes of an already inserted file,
// inlined N times (N x N include lines). The preprocessor must skip each by its
// name before asking the file system, so the time grows with the text only
// (300 x 300 took minutes when every line resolved two paths).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stage {
  std::string path;
  int32_t stage;
  std::string compile_text;
};

// A private asset folder holding the benchmark shaders; the cache lives in it.
class BenchAssets {
 public:
  BenchAssets() {
    root_ = fs::temp_directory_path() / ("kestrune_shader_bench_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "assets");
    fs::copy(fs::path(__FILE__).parent_path().parent_path() / "tests/engine/shaders/fixtures/shaders",
             root_ / "assets/shaders", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    previous_cwd_ = fs::current_path();
    fs::current_path(root_);
    log_set_console_echo(false);
    dataSetBasePath((root_ / "assets").string() + "/");
    for (auto [path, stage] : {std::pair<const char*, int32_t>{"shaders/bench/particles.comp", kShaderStageCompute},
                               {"shaders/bench/mesh.vert", kShaderStageVertex},
                               {"shaders/bench/mesh.frag", kShaderStageFragment}}) {
      std::vector<std::string> includes, notes;
      std::string source = shaderLoadPreprocessInclude(path, empty_define_map, includes, notes).value_or("");
      stages_.push_back({path, stage, shader_compile_text(source, path, empty_define_map)});
    }
  }
  ~BenchAssets() {
    std::error_code ec;
    fs::current_path(previous_cwd_, ec);
    fs::remove_all(root_, ec);
  }
  void clear_disk_cache() const {
    std::error_code ec;
    fs::remove_all(root_ / "assets/shaders_cache", ec);
    fs::remove_all(root_ / "assets/shaders_tmp_glsl", ec);
  }
  // A new run: every module's state goes (programs, stages, the cache's memory),
  // the asset folder is set again.
  void new_run() const {
    process_state_release();
    dataSetBasePath((root_ / "assets").string() + "/");
  }
  const std::vector<Stage>& stages() const { return stages_; }

 private:
  fs::path root_;
  fs::path previous_cwd_;
  std::vector<Stage> stages_;
};

BenchAssets& assets() {
  static BenchAssets instance;
  return instance;
}

// Stages of one benchmark case: 0 the compute shader, 1 the vertex + fragment pair.
std::vector<Stage> case_stages(int64_t which) {
  const auto& all = assets().stages();
  if (which == 0) {
    return {all[0]};
  }
  return {all[1], all[2]};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean time of the single compiles of the stages, over a few runs.
double single_compile_seconds(const std::vector<Stage>& stages) {
  constexpr int kRuns = 10;
  auto start = Clock::now();
  for (int run = 0; run < kRuns; ++run) {
    for (const Stage& s : stages) {
      benchmark::DoNotOptimize(spirv_compile_single(s.path, s.compile_text, s.stage, nullptr));
    }
  }
  return seconds_since(start) / kRuns;
}

void BM_SingleCompile(benchmark::State& state) {
  const std::vector<Stage> stages = case_stages(state.range(0));
  for (auto _ : state) {
    for (const Stage& s : stages) {
      std::string messages;
      std::vector<uint32_t> words = spirv_compile_single(s.path, s.compile_text, s.stage, &messages);
      if (words.empty()) {
        state.SkipWithError(("compile failed: " + messages).c_str());
        return;
      }
      benchmark::DoNotOptimize(words);
    }
  }
  state.SetLabel(state.range(0) == 0 ? "compute 300 lines" : "vertex+fragment 200 lines");
}

void BM_TwoPassCompileCold(benchmark::State& state) {
  const std::vector<Stage> stages = case_stages(state.range(0));
  const double single = single_compile_seconds(stages);
  double measured = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    assets().clear_disk_cache();
    state.ResumeTiming();
    auto start = Clock::now();
    for (const Stage& s : stages) {
      SpirvCompilationOutput out = SPIRVCompileFromString(s.path, s.compile_text, s.stage, ShaderTextOrigin::Shipped);
      if (out.spirv.empty()) {
        state.SkipWithError("two-pass compile failed");
        return;
      }
      benchmark::DoNotOptimize(out);
    }
    measured += seconds_since(start);
  }
  const double per_iteration = measured / static_cast<double>(state.iterations());
  state.counters["single_ms"] = single * 1e3;
  state.counters["ratio_to_single"] = per_iteration / single;
  state.SetLabel(state.range(0) == 0 ? "compute 300 lines" : "vertex+fragment 200 lines");
}

void build_programs() {
  const auto& all = assets().stages();
  Program* compute = program_build_compute(all[0].path, empty_define_map);
  Program* graphics = program_build_vs_fs(all[1].path, all[2].path, empty_define_map);
  benchmark::DoNotOptimize(compute);
  benchmark::DoNotOptimize(graphics);
}

// Mean time of a program build with empty caches, over a few runs.
double cold_program_build_seconds() {
  constexpr int kRuns = 5;
  double total = 0.0;
  for (int run = 0; run < kRuns; ++run) {
    assets().clear_disk_cache();
    assets().new_run();
    auto start = Clock::now();
    build_programs();
    total += seconds_since(start);
  }
  return total / kRuns;
}

void BM_ProgramBuildCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    assets().clear_disk_cache();
    assets().new_run();
    state.ResumeTiming();
    build_programs();
  }
  state.SetLabel("compute + vertex/fragment, 3 stages");
}

void BM_ProgramBuildWarmDiskCache(benchmark::State& state) {
  const double cold = cold_program_build_seconds();
  // Every stage is now in the disk cache.
  double measured = 0.0;
  uint64_t compiler_calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    assets().new_run();  // nothing in memory
    state.ResumeTiming();
    auto start = Clock::now();
    build_programs();
    measured += seconds_since(start);
    compiler_calls += shader_compile_stats().compiler_calls;
  }
  if (compiler_calls != 0) {
    state.SkipWithError("the warm build called the compiler");
    return;
  }
  const double per_iteration = measured / static_cast<double>(state.iterations());
  state.counters["per_stage_ms"] = per_iteration / 3.0 * 1e3;
  state.counters["cold_ms"] = cold * 1e3;
  state.counters["speedup_over_cold"] = cold / per_iteration;
  state.SetLabel("compute + vertex/fragment, 3 stages");
}

void BM_PreprocessRepeatedIncludes(benchmark::State& state) {
  assets();  // the asset folder with the benchmark shaders
  const int n = static_cast<int>(state.range(0));
  std::string slot, text = "#include \"bench/lib/noise.glsl\"\n";
  for (int i = 0; i < n; ++i) slot += "#include \"bench/lib/noise.glsl\"\n";
  for (int i = 0; i < n; ++i) text += "#inline <SLOT>\n";
  const DefineMap defines = {{"SLOT", ShaderText::shipped(slot)}};
  for (auto _ : state) {
    std::vector<std::string> includes, notes;
    PreprocessResult result = shaderPreprocessInclude(text, "shaders/m.glsl", defines, includes, notes);
    if (!result.success) {
      state.SkipWithError(result.errors.empty() ? "preprocessing failed" : result.errors.front().c_str());
      return;
    }
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["include_lines"] = static_cast<double>(n) * n;
}

}  // namespace

BENCHMARK(BM_SingleCompile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoPassCompileCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramBuildCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramBuildWarmDiskCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreprocessRepeatedIncludes)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);
