// Loading a 5,000-component "graph.json" from memory (build through the node-type
// table, connect, remap ids, resolve, apply every component's parameters),
// against only parsing the same text with nlohmann-json; graphs of growing size
// whose parents and links pile up on one chain and one input; and the editor's
// measure of what a save of a graph will write.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "bench_json.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "sequencer/keyframes.h"
#include "sequencer/value_reach.h"
#include "system/log.h"

namespace {

constexpr int kRow = 54;
constexpr int kComponents = 5000;

// A node with a handful of parameters of the usual kinds.
class LoadNode : public EngineComponent {
 public:
  explicit LoadNode(const std::string& n, int row = kRow) : EngineComponent(row, n), root(n) {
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

// Loads `text` into a project of its own once per iteration, clearing it between
// iterations outside the timing.
void load_graph_repeatedly(benchmark::State& state, const std::string& text, const char* project_name) {
  Project* project = project_create(project_name);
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

void BM_GraphLoad(benchmark::State& state) { load_graph_repeatedly(state, graph_text(), "bench_load"); }

void BM_BareJsonParse(benchmark::State& state) { bench_parse_json(state, graph_text()); }

// A graph whose items pile up in one place, as a file may have them: every
// component the child of the one before (one parent chain through the whole
// graph) and a last component whose one input lists every other's output.
// Loaded at 2,000, 4,000 and 8,000 components (the last 14.5 MB, within the
// project files' size limit), against the bare parse of the same text: both should
// grow with the components alone.
const std::string& piled_graph_text(int64_t components) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[components];
  if (text.empty()) {
    log_set_console_echo(false);
    node_types_test_set_factory(kRow, make_node);
    Project* project = project_create("bench_piled_source");
    project_set_current(project);
    std::vector<int32_t> outputs;
    for (int64_t i = 0; i < components; ++i) {
      auto* c = new LoadNode("node" + std::to_string(i));
      c->editor_y = static_cast<float>(i % 97);
      if (!project->components->empty()) c->parent_id = project->components->back()->id;
      if (i + 1 == components) input_connections_set(c->inputs[0], outputs);
      outputs.push_back(c->outputs[0]->id);
      project->components->push_back(c);
    }
    text = graph_to_text();
    clear(project);
  }
  return text;
}

void BM_GraphLoadPiled(benchmark::State& state) {
  load_graph_repeatedly(state, piled_graph_text(state.range(0)), "bench_piled_load");
}

void BM_BareJsonParsePiled(benchmark::State& state) { bench_parse_json(state, piled_graph_text(state.range(0))); }

BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphLoadPiled)->Arg(2'000)->Arg(4'000)->Arg(8'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParsePiled)->Arg(2'000)->Arg(4'000)->Arg(8'000)->Unit(benchmark::kMillisecond);

// A parameter file ("variables.json", or a component's "variables" in a graph)
// whose one branch lists N parameters, each new to the branch, and N branches
// beside them: 20,000, 80,000 and 200,000 of each (the last 15 MB), loaded into
// an empty branch, against the bare parse of the same text.
const std::string& parameter_text(int64_t count) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[count];
  if (text.empty()) {
    text = R"({"branch_name":"bench","variables":[)";
    for (int64_t i = 0; i < count; ++i) {
      text += R"({"name":"p)" + std::to_string(i) + R"(","type":0,"value":{"v":0.5}},)";
    }
    text.back() = ']';
    text += R"(,"children":[)";
    for (int64_t i = 0; i < count; ++i) text += R"({"branch_name":"b)" + std::to_string(i) + R"("},)";
    text.back() = ']';
    text += "}";
  }
  return text;
}

void BM_ParameterFileLoad(benchmark::State& state) {
  const std::string& text = parameter_text(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto* root = new CvarTreeNode("bench", nullptr);
    state.ResumeTiming();
    CvarTreeNode* loaded = CvarTreeFromJson(text, kCvarGiven, root, "bench");
    benchmark::DoNotOptimize(loaded);
    state.PauseTiming();
    if (root->parameters.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("not every parameter was loaded");
    }
    delete root;
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_BareJsonParseParameters(benchmark::State& state) { bench_parse_json(state, parameter_text(state.range(0))); }

// Nodes that each tell the registry of a record of their own when they are
// configured (as Material nodes do at their configuration and first frame), each
// beside a load node whose "source" names that record: 2,000, 8,000 and 32,000 of
// each. The event reaches the one parameter naming the record through the index of
// the resource parameters by name, so the load grows with the nodes (it grew with
// their square while each event walked every component's parameters).
constexpr int kTellingRow = 51;

class TellingNode : public LoadNode {
 public:
  explicit TellingNode(const std::string& n) : LoadNode(n, kTellingRow) { record.name = "told/" + n; }
  void ConfigurationLoaded() override { registry_notify_modified(current_registry(), &record); }
  TextureResource record;
};

EngineComponent* make_telling_node(const std::string& n) { return new TellingNode(n); }

const std::string& telling_graph_text(int64_t pairs) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[pairs];
  if (text.empty()) {
    log_set_console_echo(false);
    node_types_test_set_factory(kRow, make_node);
    node_types_test_set_factory(kTellingRow, make_telling_node);
    Project* project = project_create("bench_telling_source");
    project_set_current(project);
    for (int64_t i = 0; i < pairs; ++i) {
      auto* teller = new TellingNode("teller" + std::to_string(i));
      auto* user = new LoadNode("user" + std::to_string(i));
      user->source.text = teller->record.name;
      project->components->push_back(teller);
      project->components->push_back(user);
    }
    text = graph_to_text();
    clear(project);
  }
  return text;
}

void BM_GraphLoadTellingRecords(benchmark::State& state) {
  load_graph_repeatedly(state, telling_graph_text(state.range(0)), "bench_telling_load");
}

BENCHMARK(BM_GraphLoadTellingRecords)->Arg(2'000)->Arg(8'000)->Arg(32'000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ParameterFileLoad)->Arg(20'000)->Arg(80'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParseParameters)->Arg(20'000)->Arg(80'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The editor's measure of what a save of the graph will write (the size pass
// and the reach of the values frames write, sequencer/value_reach.h), as it is
// taken at open and again after edits: graphs of the loads' nodes, every tenth
// with its "amount" keyed on ten frames, at 5,000, 20,000 and 50,000 components
// (the last about 40 MB, near the project files' limit); and a graph whose one
// kept node holds nested lists written at about 47 MB, measured again after its
// first measure (the held object is measured once).
void fill_measured_graph(Project* project, int64_t components) {
  for (int64_t i = 0; i < components; ++i) {
    auto* c = new LoadNode("node" + std::to_string(i));
    c->editor_y = static_cast<float>(i % 97);
    c->amount.value[0] = static_cast<float>(i) / static_cast<float>(components);
    if (i % 10 == 0) {
      for (int frame = 0; frame < 10; ++frame) {
        AddKeyframeValue(&c->amount, frame * 100, {static_cast<float>(frame) / 7.0f, 0, 0, 0});
      }
    }
    project->components->push_back(c);
  }
}

void BM_GraphMeasure(benchmark::State& state) {
  log_set_console_echo(false);
  Project* project = project_create("bench_measure");
  project_set_current(project);
  fill_measured_graph(project, state.range(0));
  uint64_t bytes = 0;
  for (auto _ : state) {
    const ProjectFileReach reach = graph_text_reach();
    bytes = reach.now;
    benchmark::DoNotOptimize(reach);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The tracks are kept by the parameters' addresses, which the next graph reuses.
  for (EngineComponent* c : *project->components) keyframe_tracks_forget_branch(c->GetCvarTree());
  clear(project);
}

void BM_GraphMeasureKeptNode(benchmark::State& state) {
  log_set_console_echo(false);
  Project* project = project_create("bench_measure_kept");
  project_set_current(project);
  // 290 lists, one in another, around 160,000 empty ones: each inner list is
  // written on a line of its own, indented by its depth.
  constexpr int kDepth = 290;
  constexpr int kCount = 160'000;
  std::string lists(kDepth, '[');
  for (int i = 0; i < kCount; ++i) lists += i > 0 ? ",[]" : "[]";
  lists += std::string(kDepth, ']');
  nlohmann::json held{{"type", "NoSuchNode"}, {"name", "kept"}, {"id", 1}, {"held", nlohmann::json::parse(lists)}};
  project->components->push_back(new KeptComponent(std::move(held)));
  uint64_t bytes = graph_text_reach().now;  // the first measure, of the whole held object
  for (auto _ : state) {
    const ProjectFileReach reach = graph_text_reach();
    bytes = reach.now;
    benchmark::DoNotOptimize(reach);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  clear(project);
}

BENCHMARK(BM_GraphMeasure)->Arg(5'000)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphMeasureKeptNode)->Unit(benchmark::kMicrosecond);

}  // namespace
