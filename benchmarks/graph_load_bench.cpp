// Loading a 5,000-component "graph.json" from memory (build through the node-type
// table, connect, remap ids, resolve, apply every component's parameters),
// against only parsing the same text with nlohmann-json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "system/log.h"
#include "engine/graph/project.h"

namespace {

constexpr int kRow = 54;
constexpr int kComponents = 5000;

// A node with a handful of parameters of the usual kinds.
class LoadNode : public EngineComponent {
 public:
  explicit LoadNode(const std::string& n) : EngineComponent(kRow, n), root(n) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterFloat(&amount, "amount", 0.5f, 0.0f, 1.0f);
    const float zero3[3] = {0, 0, 0};
    CvarTreeRegisterVec3(&offset, "offset", zero3);
    CvarTreeRegisterResource(&source, "source", "noise", ResourceType::Texture);
    CvarTreePushBranch("look");
    const float white[4] = {1, 1, 1, 1};
    CvarTreeRegisterColor(&tint, "tint", white);
    CvarTreeRegisterInt(&steps, "steps", 4);
    CvarTreePopBranch();
    CvarTreePopBranch();
    root.owner = this;
    component_add_input(this, "in", {ResourceType::Value}, 1);
    EngineComponentAddPin(this, "out", ResourceType::Value);
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  Cvar amount, offset, source, tint, steps;
  CvarTreeNode root;
};

EngineComponent* make_node(const std::string& n) { return new LoadNode(n); }

void clear(Project* project) {
  for (EngineComponent* c : *project->components) delete c;
  project->components->clear();
}

const std::string& graph_text() {
  static const std::string text = [] {
    log_set_console_echo(false);
    node_types_test_set_factory(kRow, make_node);
    Project* project = project_create("bench_source");
    project_set_current(project);
    for (int i = 0; i < kComponents; ++i) {
      auto* c = new LoadNode("node" + std::to_string(i));
      c->editor_y = static_cast<float>(i % 97);
      c->amount.value[0] = static_cast<float>(i) / kComponents;
      if (i > 0 && i % 50 != 0) c->ConnectInput("in", project->components->back()->outputs[0]->id);
      if (i % 50 == 49) c->ConnectInput("in", (*project->components)[i - 49]->outputs[0]->id);
      project->components->push_back(c);
    }
    std::string out = graph_to_text();
    clear(project);
    return out;
  }();
  return text;
}

void BM_GraphLoad(benchmark::State& state) {
  const std::string& text = graph_text();
  Project* project = project_create("bench_load");
  project_set_current(project);
  for (auto _ : state) {
    bool ok = graph_load_text(text, "bench");
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    clear(project);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_BareJsonParse(benchmark::State& state) {
  const std::string& text = graph_text();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
}

BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
