// An editor frame over a project of N value nodes whose outputs all go into
// one Multiplexer's input (a graph of 320,000 such nodes is about the size a
// project file may hold), with the node canvas's view on the first few of them:
// the editor's windows (uiFrame, on a headless UI) and the timeline's evaluation
// the frame driver makes for the project rendered, one parameter keyed. Run at
// 100,000 and 320,000 nodes: a frame that costs what is in view and what
// changed takes as long at both, where a pass over the whole graph shows as
// growth. The multiplexer lies past the grid's far corner, so that the links
// whose curves may cross the view are those of the nodes in view; or, in the
// second benchmark, in view, where every link has an end in view (what is
// gathered of them is kept while nothing moves). CPU time of one frame; no
// device (the project's own frame, with its update pass, is not part of it).
// The passes over the whole graph are measured too: the first frame, which
// lays out every node and indexes every link (the counter "first_frame_ms"),
// and, in the third benchmark, each frame after a change of the graph's
// structure, which names every node and link to the canvas again. They grow
// with the graph, in proportion; the tests bound them loosely, as a loaded
// machine stretches them several times.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/pin_connections.h"
#include "engine/graph/project.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/values/valuewavefx.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/editor_frame.h"

namespace {

// The editor's UI without a window: the display of the program's default
// window, the font atlas built in memory.
class HeadlessEditor {
 public:
  HeadlessEditor() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    // As the editor's renderer: a draw list past 65,536 vertices starts a new command.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // The pointer over the canvas, between nodes.
    io.MousePos = ImVec2(700, 600);
  }
  ~HeadlessEditor() { ImGui::DestroyContext(context_); }
  HeadlessEditor(const HeadlessEditor&) = delete;
  HeadlessEditor& operator=(const HeadlessEditor&) = delete;

  void frame() {
    ImGui::NewFrame();
    uiFrame();
    ImGui::Render();
  }

 private:
  ImGuiContext* context_ = nullptr;
};

// Seconds of processor time the process has used, as the benchmarks measure.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void editor_frame_linked_values(benchmark::State& state, bool hub_in_view, bool structure_changed) {
  namespace fs = std::filesystem;
  log_set_console_echo(false);
  process_state_release();
  const fs::path root = fs::temp_directory_path() / ("kestrune_editor_frame_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "assets/projects/bench");
  fs::current_path(root);
  dataSetBasePath((root / "assets").string() + "/");
  static const char* const kEditorArgs[] = {"kestrune", "-ui"};
  cmdlineSet(2, kEditorArgs);

  Project* project = project_create("bench");
  project->path = "projects/bench";
  project_list().push_back(project);
  project_set_current(project);
  ComponentList& list = *project->components;
  const int64_t count = state.range(0);
  std::vector<std::unique_ptr<EngineComponent>> owned;
  owned.reserve(static_cast<size_t>(count) + 1);
  auto* mux = new multiplexercomponent("Mux");
  for (int64_t k = 0; k < count; ++k) {
    auto* value = new valuewavefx("V" + std::to_string(k));
    // A grid from the view's corner on: the view shows a few of them.
    value->editor_x = 40.0f + 220.0f * static_cast<float>(k % 200);
    value->editor_y = 40.0f + 120.0f * static_cast<float>(k / 200);
    input_connection_append(mux->input, value->output->id);
    list.push_back(value);
    owned.emplace_back(value);
  }
  mux->editor_x = hub_in_view ? 560.0f : 40.0f + 220.0f * 200.0f;
  mux->editor_y = hub_in_view ? 120.0f : 40.0f + 120.0f * static_cast<float>(count / 200 + 1);
  list.push_back(mux);
  owned.emplace_back(mux);
  graph_structure_changed();
  // One keyed parameter, which every frame's evaluation writes.
  Cvar* keyed = static_cast<valuewavefx*>(list.front())->param(WaveParam::Scale);
  AddKeyframeValue(keyed, 0, {0.0f, 0.0f, 0.0f, 0.0f});
  AddKeyframeValue(keyed, 100000, {1.0f, 0.0f, 0.0f, 0.0f});
  sequencer_time().export_variables = true;

  {
    HeadlessEditor editor;
    // The first frames lay out every node and index the links: a cost of the
    // change that brought them, not of the frames that follow.
    const double first_start = process_cpu_seconds();
    editor.frame();
    state.counters["first_frame_ms"] = (process_cpu_seconds() - first_start) * 1e3;
    for (int k = 0; k < 2; ++k) editor.frame();
    const std::vector<Project*> rendered{project};
    double frame = 0.0;
    for (auto _ : state) {
      // A node added elsewhere, say: the structure changed, no node's pins.
      if (structure_changed) graph_structure_changed();
      editor.frame();
      // As the frame driver evaluates the timeline for the projects it renders.
      frame += 1.0;
      EvaluateSequence(frame, rendered);
    }
    state.counters["nodes"] = static_cast<double>(count);
    // What the frame drew: nodes in view and link curves, the same at both sizes.
    state.counters["vertices"] = static_cast<double>(ImGui::GetDrawData()->TotalVtxCount);
    benchmark::DoNotOptimize(keyed->value[0]);
  }

  project_set_current(nullptr);
  project_list().clear();
  list.clear();
  owned.clear();
  project_destroy(project);
  process_state_release();
  cmdlineSet(0, nullptr);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(root);
}

void BM_EditorFrameLinkedValues(benchmark::State& state) { editor_frame_linked_values(state, false, false); }
void BM_EditorFrameLinkedValuesHubInView(benchmark::State& state) { editor_frame_linked_values(state, true, false); }
void BM_EditorFrameLinkedValuesAfterStructureChange(benchmark::State& state) {
  editor_frame_linked_values(state, false, true);
}

BENCHMARK(BM_EditorFrameLinkedValues)->Arg(100000)->Arg(320000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_EditorFrameLinkedValuesHubInView)
    ->Arg(100000)
    ->Arg(320000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_EditorFrameLinkedValuesAfterStructureChange)
    ->Arg(100000)
    ->Arg(320000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
