// The per-frame update pass over a synthetic graph of 10,000 components in
// chains and fans, whose Process does nothing: the cost of the walk itself
// (stamps, upstream look-ups, exposed-parameter copies). "per_component" is the
// time per component per frame.
//
// Then the telling of changes: one change through layers of two relays each
// listing both of the layer before ("tellings" per change: two per layer, where
// a telling per path made 2^layers), one change through many relays of one
// source whose outputs one input lists, and an update pass of a scene player
// whose lights all take their intensity from one value that changes every frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/render_pass.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/log.h"

namespace {

class BenchNode : public EngineComponent {
 public:
  explicit BenchNode(const std::string& n) : EngineComponent(54, n), root(n) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterFloat(&amount, "amount", 1.0f, 0.0f, 1.0f);
    CvarTreePopBranch();
    root.owner = this;
    component_add_input(this, "in", {ResourceType::Value}, 1);
    out = EngineComponentAddPin(this, "out", ResourceType::Value);
    value.value = {0.5f};
    out->record = &value;
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return false; }

  Cvar amount;
  CvarTreeNode root;
  OutputPin* out = nullptr;
  ValueResource value;
};

constexpr int kComponents = 10000;

// Blocks of 100: a chain of 50, then a fan of one source feeding 49 consumers.
// With `exposed`, every fourth component also takes a value on an exposed input.
Project* build_graph(bool exposed) {
  Project* project = project_create(exposed ? "bench_exposed" : "bench");
  project_set_current(project);
  ComponentList& list = *project->components;
  for (int block = 0; block < kComponents / 100; ++block) {
    BenchNode* previous = nullptr;
    for (int i = 0; i < 50; ++i) {
      auto* c = new BenchNode("chain");
      if (previous) c->ConnectInput("in", previous->out->id);
      list.push_back(c);
      previous = c;
    }
    auto* source = new BenchNode("source");
    list.push_back(source);
    for (int i = 0; i < 49; ++i) {
      auto* c = new BenchNode("fan");
      c->ConnectInput("in", source->out->id);
      list.push_back(c);
    }
  }
  if (exposed) {
    for (size_t i = 4; i < list.size(); i += 4) {
      auto* c = static_cast<BenchNode*>(list[i]);
      c->amount.graph_exposed = true;
      c->OnCvarExposureChanged(&c->amount);
      c->ConnectInput("amount", static_cast<BenchNode*>(list[i - 3])->out->id);
    }
  }
  return project;
}

void run(benchmark::State& state, bool exposed) {
  log_set_console_echo(false);
  Project* project = build_graph(exposed);
  project_set_current(project);
  graph_update_pass(nullptr, {});  // warm the pin index
  for (auto _ : state) {
    graph_update_pass(nullptr, Timestep{1.0f, 0.016f, false});
  }
  state.counters["per_component"] =
      benchmark::Counter(kComponents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (EngineComponent* c : *project->components) delete c;
  project->components->clear();
}

void BM_UpdatePassChainsAndFans(benchmark::State& state) { run(state, false); }
void BM_UpdatePassWithExposedValues(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_UpdatePassChainsAndFans)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePassWithExposedValues)->Unit(benchmark::kMicrosecond);

// A node that tells its consumers when it is told, as a multiplexer does.
class RelayNode : public BenchNode {
 public:
  explicit RelayNode(const std::string& n) : BenchNode(n) {}
  void OnInputChanged(int) override {
    ++tellings;
    notify_output_consumers(out->id);
  }
  static inline int64_t tellings = 0;
};

void BM_NotifyForkedRelays(benchmark::State& state) {
  log_set_console_echo(false);
  Project* project = project_create("bench_relays");
  project_set_current(project);
  ComponentList& list = *project->components;
  auto* source = new BenchNode("source");
  list.push_back(source);
  std::vector<int32_t> layer{source->out->id};
  for (int64_t k = 0; k < state.range(0); ++k) {
    std::vector<int32_t> next;
    for (int side = 0; side < 2; ++side) {
      auto* relay = new RelayNode("relay");
      for (int32_t id : layer) relay->ConnectInput("in", id);
      list.push_back(relay);
      next.push_back(relay->out->id);
    }
    layer = next;
  }
  graph_structure_changed();
  notify_output_consumers(source->out->id);  // the ranks and the pin index
  RelayNode::tellings = 0;
  for (auto _ : state) {
    notify_output_consumers(source->out->id);
  }
  state.counters["tellings"] =
      benchmark::Counter(static_cast<double>(RelayNode::tellings), benchmark::Counter::kAvgIterations);
  for (EngineComponent* c : list) delete c;
  list.clear();
}

// A node that notes how many outputs each telling named, as the scene player
// reads them on its "fx" input.
class SinkNode : public BenchNode {
 public:
  explicit SinkNode(const std::string& n) : BenchNode(n) {}
  void OnInputChanged(int pin) override {
    ++tellings;
    heard += static_cast<int64_t>(notified_outputs(this, pin).size());
  }
  static inline int64_t tellings = 0;
  static inline int64_t heard = 0;
};

// One change through N relays of one source whose outputs one input lists (a
// multiplexer's candidates, a group's children, the scene player's lights): the
// input gathers the N outputs it is told of, so the change costs N, not N^2/2
// comparisons. Two sizes a factor four apart: a square would show as 16.
void BM_NotifyRelaysIntoOneInput(benchmark::State& state) {
  log_set_console_echo(false);
  Project* project = project_create("bench_relays_into_one");
  project_set_current(project);
  ComponentList& list = *project->components;
  auto* source = new BenchNode("source");
  list.push_back(source);
  auto* sink = new SinkNode("sink");
  list.push_back(sink);
  for (int64_t k = 0; k < state.range(0); ++k) {
    auto* relay = new RelayNode("relay");
    relay->ConnectInput("in", source->out->id);
    input_connection_append(sink->inputs.front(), relay->out->id);
    list.push_back(relay);
  }
  graph_structure_changed();
  notify_output_consumers(source->out->id);  // the ranks and the pin index
  RelayNode::tellings = 0;
  SinkNode::tellings = 0;
  SinkNode::heard = 0;
  for (auto _ : state) {
    notify_output_consumers(source->out->id);
  }
  state.counters["relay_tellings"] =
      benchmark::Counter(static_cast<double>(RelayNode::tellings), benchmark::Counter::kAvgIterations);
  state.counters["sink_tellings"] =
      benchmark::Counter(static_cast<double>(SinkNode::tellings), benchmark::Counter::kAvgIterations);
  state.counters["outputs_heard"] =
      benchmark::Counter(static_cast<double>(SinkNode::heard), benchmark::Counter::kAvgIterations);
  state.counters["per_relay"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (EngineComponent* c : list) delete c;
  list.clear();
}

// A stand-in value node: its value is the frame's time.
class TimeValue : public BenchNode {
 public:
  explicit TimeValue(const std::string& n) : BenchNode(n) {}
  void Process(RenderPassRequestList*, Timestep timestep) override { value.value = {timestep.time, 0.0f, 0.0f}; }
  bool SkipFrameUpdate() override { return true; }
};

void BM_UpdatePassLinkedLights(benchmark::State& state) {
  log_set_console_echo(false);
  register_scene_nodes();
  Project* project = project_create("bench_lights");
  project_set_current(project);
  ComponentList& list = *project->components;
  auto* player = static_cast<sceneplayerfx*>(node_type_create(node_type_find("Sceneplayer"), "player"));
  list.push_back(player);
  auto* value = new TimeValue("value");
  list.push_back(value);
  for (int64_t k = 0; k < state.range(0); ++k) {
    auto* light = static_cast<lightcomponent*>(node_type_create(node_type_find("Light"), "light"));
    light->ConfigurationLoaded();
    Cvar* intensity = CvarTreeNodeFindCvar("intensity", light->GetCvarTree());
    intensity->graph_exposed = true;
    light->OnCvarExposureChanged(intensity);
    light->ConnectInput("intensity", value->out->id);
    input_connection_append(player->fx_input, light->output->id);
    list.push_back(light);
  }
  graph_structure_changed();
  sceneplayer_scene_rebuild(player);
  float time = 0.0f;
  graph_update_pass(nullptr, Timestep{time, 0.016f, false});
  const uint64_t takes = player->light_takes.whole_takes;
  for (auto _ : state) {
    time += 0.016f;
    RenderPassRequestList requests;
    graph_update_pass(&requests, Timestep{time, 0.016f, false});
  }
  state.counters["whole_takes"] = benchmark::Counter(static_cast<double>(player->light_takes.whole_takes - takes),
                                                     benchmark::Counter::kAvgIterations);
  for (EngineComponent* c : list) delete c;
  list.clear();
}

BENCHMARK(BM_NotifyForkedRelays)->Arg(8)->Arg(16)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifyRelaysIntoOneInput)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatePassLinkedLights)->Arg(1'000)->Arg(4'000)->Arg(8'000)->Unit(benchmark::kMillisecond);

}  // namespace
