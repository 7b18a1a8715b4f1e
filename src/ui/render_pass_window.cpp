/*
 * Draws the pass log as a scrolling list in which only the rows in view are built. The window
 * opens a child region, and the list inside it asks the clipper for the visible rows, then takes
 * each row's colour from its component and its name from its owner. The shortened names are cached
 * for one call of the list, so a renamed owner shows correctly in the next frame.
 */
#include "ui/render_pass_window.h"

#include <utility>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/frame_renderer.h"
#include "ui/ui_text.h"

namespace {

std::string owner_shown(const EngineComponent* owner) {
  return owner ? ui_text_shown(owner->name, kUiLabelShownBytes) : std::string();
}

// The owners' names as shown, each made once per frame: the lines of one owner
// would otherwise measure its whole name once a line.
class ShownOwners {
 public:
  // The reference points into the vector, so it holds only until a call with a new owner, which
  // may reallocate. A null owner is cached too, as an empty name.
  const std::string& of(const EngineComponent* owner) {
    for (const auto& [known, shown] : shown_) {
      if (known == owner) return shown;
    }
    return shown_.emplace_back(owner, owner_shown(owner)).second;
  }

 private:
  std::vector<std::pair<const EngineComponent*, std::string>> shown_;
};

}  // namespace

std::optional<ImVec4> render_pass_line_color(const EngineComponent* component) {
  if (!component) {
    return std::nullopt;
  }
  const NodeTypeEntry* entry = node_type_entry(component->type_index);
  // A type without an entry is coloured as category 0.
  const int32_t category = entry ? entry->category : 0;
  const std::array<float, 4> rgba = node_type_category_color(category, 0.95f);
  // The fourth component takes the blue value, as the editor's stored colours do.
  return ImVec4(rgba[0], rgba[1], rgba[2], rgba[2]);
}

std::string render_pass_window_line(const RenderPassLogEntry& entry) {
  return render_pass_log_line(entry, owner_shown(entry.owner));
}

void ui_render_pass_list(std::span<const RenderPassLogEntry> entries) {
  ShownOwners owners;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(entries.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const RenderPassLogEntry& entry = entries[static_cast<size_t>(i)];
      const std::optional<ImVec4> color = render_pass_line_color(entry.component);
      if (color) ImGui::PushStyleColor(ImGuiCol_Text, *color);
      ui_text(render_pass_log_line(entry, owners.of(entry.owner)));
      // Popped under the same condition as the push, so the colour stack stays balanced for every
      // row.
      if (color) ImGui::PopStyleColor();
    }
  }
  clipper.End();
}

void ui_render_pass_window(bool* open) {
  ImGui::Begin("Graph Render Passes", open);
  if (ImGui::BeginChild("GraphRenderPasses", ImVec2(0, 0), false, 0)) {
    ui_render_pass_list(render_pass_log());
  }
  // EndChild and End are called whatever the begin calls returned, as ImGui requires.
  ImGui::EndChild();
  ImGui::End();
}
