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
#include <benchmark/benchmark.h>
#include <imgui.h>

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

void editor_frame_linked_values(benchmark::State& state, bool hub_in_view) {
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
    for (int k = 0; k < 3; ++k) editor.frame();
    const std::vector<Project*> rendered{project};
    double frame = 0.0;
    for (auto _ : state) {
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

void BM_EditorFrameLinkedValues(benchmark::State& state) { editor_frame_linked_values(state, false); }
void BM_EditorFrameLinkedValuesHubInView(benchmark::State& state) { editor_frame_linked_values(state, true); }

BENCHMARK(BM_EditorFrameLinkedValues)->Arg(100000)->Arg(320000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_EditorFrameLinkedValuesHubInView)
    ->Arg(100000)
    ->Arg(320000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
