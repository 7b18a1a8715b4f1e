#include "production/production_layout.h"

#include <imgui.h>

#include <algorithm>
#include <map>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "ui/editor_fonts.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_graph_canvas.h"

namespace production {
namespace {

// Where the first column starts and the room between nodes.
constexpr float kLeft = 20.0f;
constexpr float kTop = 20.0f;
constexpr float kGapX = 40.0f;
constexpr float kGapY = 20.0f;

struct Measured {
  EngineComponent* component;
  ImVec2 size;
};

// The nodes as the canvas draws them. Output pins line up with the title's
// measured width, known from the frame before: three frames settle every size.
std::vector<Measured> measure() {
  std::vector<Measured> nodes;
  ComponentList* list = current_components();
  if (!list) return nodes;
  node_canvas::EditorContext* canvas = node_canvas::EditorContextCreate();
  node_canvas::EditorContextSet(canvas);
  for (int frame = 0; frame < 3; ++frame) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("measure", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    node_graph_canvas_draw(*node_editor(), false);
    ImGui::End();
    ImGui::Render();
  }
  for (EngineComponent* c : *list) {
    if (!c) continue;
    const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
    nodes.push_back(Measured{c, ImVec2(b.x - a.x, b.y - a.y)});
  }
  node_canvas::EditorContextSet(node_canvas::DefaultEditorContext());
  node_canvas::EditorContextFree(canvas);
  return nodes;
}

}  // namespace

bool layout_setup(std::string* why) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Large enough for any graph: every node is drawn, none clipped away.
  io.DisplaySize = ImVec2(16384, 16384);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::StyleColorsDark();
  const EditorFonts fonts = editor_fonts_load();
  if (!fonts.node_file) {
    *why = "the editor's node font (fonts/ui/ProggyTiny.ttf; scripts/setup.sh copies it) did not load";
    return false;
  }
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  node_canvas::CreateContext();
  node_editor_create();
  return true;
}

void layout_shutdown() {
  node_canvas::DestroyContext();
  ImGui::DestroyContext();
}

void layout_current_project() {
  std::vector<Measured> nodes = measure();
  // Columns by the builders' editor x, left to right; in each, the builders'
  // order from top to bottom (list order for equal heights).
  std::map<float, std::vector<Measured>> columns;
  for (const Measured& m : nodes) columns[m.component->editor_x].push_back(m);
  float x = kLeft;
  for (auto& [hint, column] : columns) {
    std::stable_sort(column.begin(), column.end(), [](const Measured& a, const Measured& b) {
      return a.component->editor_y < b.component->editor_y;
    });
    float y = kTop, widest = 0.0f;
    for (const Measured& m : column) {
      m.component->editor_x = x;
      m.component->editor_y = y;
      y += m.size.y + kGapY;
      widest = std::max(widest, m.size.x);
    }
    x += widest + kGapX;
  }
}

}  // namespace production
