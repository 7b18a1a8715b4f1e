// The editor's measure of what the saves will write, run as the editor runs it
// beside its frames: the project files' makers with a counting writer, called
// with a fixed small slice (2 ms, the shortest slice a frame gives the measure)
// until the file is made, beside one large part at two sizes: a parameter of K
// timeline keys (the timeline file), a node of K tags and a curve parameter of
// K keys (the graph file), and K entries the resources file keeps as read
// (repeated names); and, for the cost of many small parts, K small nodes. Each
// reports the longest single call (`longest_ms`, and `longest_cpu_ms` in the
// thread's processor time, which a loaded machine does not stretch), which
// should stay near the slice at both sizes, and the calls it took; the time of
// the whole measure should grow with K alone. A maker that puts a component (or
// a run of kept entries) whole in one call shows a longest call growing with K.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/resources_file.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_file.h"
#include "system/json_output.h"
#include "system/log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{2};

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A node with one parameter of each kind the benchmarks make large.
class LargeNode : public EngineComponent {
 public:
  explicit LargeNode(const std::string& n) : EngineComponent(9, n), root(n) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterFloat(&amount, "amount", 0.5f, 0.0f, 1.0f);
    CvarTreeRegisterCurve(&shape, "shape", &curve);
    CvarTreePopBranch();
    root.owner = this;
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  CvarCurve curve;
  Cvar amount, shape;
  CvarTreeNode root;
};

enum class Part { kTimelineKeys, kTags, kCurveKeys, kKeptEntries, kManyNodes };

// A project holding a few small nodes and one large part of `count` values.
struct Setting {
  Project* project = nullptr;
  std::vector<std::unique_ptr<LargeNode>> nodes;
};

Setting& setting(Part part, int64_t count) {
  static Setting s;
  static std::pair<Part, int64_t> made{Part::kTimelineKeys, -1};
  if (made == std::make_pair(part, count)) return s;
  log_set_console_echo(false);
  if (s.project) {
    s.project->components->clear();
    keyframe_tracks_test_clear();
  } else {
    s.project = project_create("slices");
    project_list().push_back(s.project);
  }
  s.nodes.clear();
  s.project->kept_resource_entries.clear();
  project_set_current(s.project);
  for (int i = 0; i < 4; ++i) {
    s.nodes.push_back(std::make_unique<LargeNode>(fmt::format("node {0}", i)));
    s.nodes.back()->uuid = 100 + static_cast<uint64_t>(i);
    s.nodes.back()->amount.uuid = 200 + static_cast<uint64_t>(i);
    s.project->components->push_back(s.nodes.back().get());
  }
  LargeNode* large = s.nodes[1].get();
  switch (part) {
    case Part::kTimelineKeys: {
      std::vector<Keyframe> keys(static_cast<std::size_t>(count));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i].frame = static_cast<int32_t>(i);
        keys[i].v[0] = static_cast<float>(i % 100) * 0.01f;
      }
      keyframe_track_add_keys(&large->amount, keys);
      break;
    }
    case Part::kTags:
      for (int64_t i = 0; i < count; ++i) large->tags.push_back(fmt::format("tag {0}", i));
      break;
    case Part::kCurveKeys:
      large->curve.keys.clear();
      for (int64_t i = 0; i < count; ++i) large->curve.keys.push_back({static_cast<float>(i), 0.5f});
      break;
    case Part::kManyNodes:
      for (int64_t i = 0; i < count; ++i) {
        s.nodes.push_back(std::make_unique<LargeNode>(fmt::format("many {0}", i)));
        s.project->components->push_back(s.nodes.back().get());
      }
      break;
    case Part::kKeptEntries:
      for (int64_t i = 0; i < count; ++i) {
        s.project->kept_resource_entries.push_back(
            KeptResourceEntry{"scene_uri_resources", fmt::format("repeated {0}", i % 10), fmt::format("scenes/{0}", i)});
      }
      break;
  }
  made = {part, count};
  return s;
}

std::unique_ptr<ProjectFileMaker> maker_for(Part part, Project* project) {
  switch (part) {
    case Part::kTimelineKeys:
      return sequencer_file_maker(project);
    case Part::kTags:
    case Part::kCurveKeys:
    case Part::kManyNodes:
      return graph_file_maker(project);
    case Part::kKeptEntries:
      return resources_file_maker(project);
  }
  return nullptr;
}

void measure_in_slices(benchmark::State& state, Part part) {
  Setting& s = setting(part, state.range(0));
  double longest = 0.0;
  double longest_cpu = 0.0;
  std::size_t calls = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<ProjectFileMaker> maker = maker_for(part, s.project);
    JsonPiecesWriter out(false);
    calls = 0;
    for (bool done = false; !done;) {
      const double start_cpu = thread_cpu_ms();
      const Clock::time_point start = Clock::now();
      const Clock::time_point until = start + kSlice;
      done = maker->make(out, [until] { return Clock::now() < until; });
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      longest_cpu = std::max(longest_cpu, thread_cpu_ms() - start_cpu);
      ++calls;
    }
    bytes = out.size();
  }
  state.counters["longest_ms"] = longest;
  state.counters["longest_cpu_ms"] = longest_cpu;
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["values"] = static_cast<double>(state.range(0));
}

void timeline_keys(benchmark::State& state) { measure_in_slices(state, Part::kTimelineKeys); }
void node_tags(benchmark::State& state) { measure_in_slices(state, Part::kTags); }
void curve_keys(benchmark::State& state) { measure_in_slices(state, Part::kCurveKeys); }
void kept_resource_entries(benchmark::State& state) { measure_in_slices(state, Part::kKeptEntries); }
void many_nodes(benchmark::State& state) { measure_in_slices(state, Part::kManyNodes); }

}  // namespace

BENCHMARK(timeline_keys)->Arg(88000)->Arg(880000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(node_tags)->Arg(250000)->Arg(2500000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(curve_keys)->Arg(88000)->Arg(880000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(kept_resource_entries)->Arg(40000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(many_nodes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
