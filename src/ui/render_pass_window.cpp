#include "ui/render_pass_window.h"

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/frame_renderer.h"
#include "ui/ui_text.h"

std::optional<ImVec4> render_pass_line_color(const EngineComponent* component) {
  if (!component) {
    return std::nullopt;
  }
  const NodeTypeEntry* entry = node_type_entry(component->type_index);
  const int32_t category = entry ? entry->category : 0;
  const std::array<float, 4> rgba = node_type_category_color(category, 0.95f);
  // The fourth component takes the blue value, as the editor's stored colours do.
  return ImVec4(rgba[0], rgba[1], rgba[2], rgba[2]);
}

void ui_render_pass_window(bool* open) {
  ImGui::Begin("Graph Render Passes", open);
  if (ImGui::BeginChild("GraphRenderPasses", ImVec2(0, 0), false, 0)) {
    for (const RenderPassLogEntry& entry : render_pass_log()) {
      const std::optional<ImVec4> color = render_pass_line_color(entry.component);
      if (color) ImGui::PushStyleColor(ImGuiCol_Text, *color);
      ui_text(entry.text);
      if (color) ImGui::PopStyleColor();
    }
  }
  ImGui::EndChild();
  ImGui::End();
}
