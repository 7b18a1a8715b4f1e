#include "ui/node_toolbox.h"

#include <imgui.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "system/log.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/node_placement.h"

namespace {

// The node-type rows before the two special ones ("Invalid", "Any").
constexpr int32_t kListedTypes = kNodeTypeInvalid;
constexpr int32_t kCategoryCount = 10;

// The new node takes a name no other component has and, as one the editor
// makes, the free place nearest the canvas's spot for new nodes; it is made as
// a load makes a node (node_editor_make_component).
void create_node(int32_t type_index, const NodeTypeEntry& entry) {
  EngineComponent* made = node_editor_make_component(
      type_index, node_placement_unique_name(fmt::format("{0}", entry.display_name)), std::string(), std::string());
  if (!made) return;
  if (NodeEditor* editor = node_editor(); editor && node_canvas::ContextExists()) {
    node_placement_place_group(*editor, {made}, {ImVec2(0, 0)}, node_placement_new_spot());
  } else {
    SetNodeEditorPosition(made, 0.0f, 0.0f);
  }
  LOG_INFO("Node toolbox: added <%s>", made->name.c_str());
}

}  // namespace

void ui_graph_node_toolbox() {
  ImGui::Begin("Graph Node Toolbox", nullptr, 0);
  if (ImGui::BeginChild("GraphNodeToolbox", ImVec2(0, 0), false, 0)) {
    for (int32_t category = 0; category < kCategoryCount; ++category) {
      for (int32_t type = 0; type < kListedTypes; ++type) {
        const NodeTypeEntry* entry = node_type_entry(type);
        if (!entry || entry->category != category || !node_type_factory(type)) continue;
        const std::array<float, 4> color = node_type_category_color(category, 0.3f);
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(color[0], color[1], color[2], 1.0f));
        ImGui::PushID(type);
        if (ImGui::Button(entry->display_name.c_str())) create_node(type, *entry);
        ImGui::PopID();
        ImGui::PopStyleColor();
      }
    }
  }
  ImGui::EndChild();
  ImGui::End();
}
