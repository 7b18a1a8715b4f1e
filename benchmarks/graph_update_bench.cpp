// The per-frame update pass over a synthetic graph of 10,000 components in
// chains and fans, whose Process does nothing: the cost of the walk itself
// (stamps, upstream look-ups, exposed-parameter copies). "per_component" is the
// time per component per frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "system/log.h"
#include "engine/graph/project.h"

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

}  // namespace
