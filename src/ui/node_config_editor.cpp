#include "ui/node_config_editor.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/scene_hierarchy.h"
#include "system/hash_map.h"
#include "system/process_state.h"
#include "ui/icon_glyphs.h"
#include "ui/node_editor.h"
#include "ui/param_editor.h"
#include "ui/ui_text.h"

namespace {

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void node_configuration_propagate(const std::vector<EngineComponent*>& listed, EngineComponent* source,
                                  Cvar* changed) {
  CvarTreeNode* root = source->GetCvarTree();
  CvarTreeNode* holder = nullptr;
  CvarTreeVisit(root, [&](Cvar* cvar, CvarTreeNode* branch) {
    if (cvar != changed) return false;
    holder = branch;
    return true;
  });
  if (!holder) return;
  const std::string path = CvarTreeGetPath(holder);
  for (EngineComponent* other : listed) {
    if (other == source || other->type_index != source->type_index) continue;
    CvarTreeNode* other_root = other->GetCvarTree();
    if (!other_root) continue;
    const std::string other_path = path.empty() ? other_root->name : other_root->name + "/" + path;
    CvarTreeNode* branch = CvarTreeFindByPath(other_path, other_root);
    if (!branch) continue;
    auto it = std::find_if(branch->parameters.begin(), branch->parameters.end(),
                           [&](const Cvar* c) { return same_name_ignoring_case(c->name, changed->name); });
    if (it == branch->parameters.end()) continue;
    Cvar* target = *it;
    switch (changed->type) {
      case CvarType::Float:
      case CvarType::Color:
      case CvarType::Vec3:
      case CvarType::Vec2:
        std::copy(changed->value, changed->value + 4, target->value);
        break;
      case CvarType::Int:
      case CvarType::Bool:
        target->value[0] = changed->value[0];
        break;
      default:
        break;
    }
    if (EngineComponent* owner = CvarTreeFindOwner(branch)) {
      component_edited(owner);
      owner->OnCvarChanged(target);
    }
  }
}

namespace {

// The components pinned to the editor, by uuid (none at start).
struct NodeConfigPins {
  std::set<uint64_t> uuids;
  // The pinned components of a list, in the pins' order, as last found: found
  // again only when the pins, the list or the graph's structure changed, so a
  // frame with a pin does not look at every component.
  std::set<uint64_t> found_for;
  const ComponentList* list = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  uint64_t structure = 0;
  std::vector<EngineComponent*> found;
};

// The current list's pinned components, in the pins' (uuid) order.
const std::vector<EngineComponent*>& pinned_components(const ComponentList& components) {
  NodeConfigPins& pins = process_state<NodeConfigPins>();
  const uint64_t structure = graph_structure_generation();
  if (pins.list == &components && pins.data == components.data() && pins.size == components.size() &&
      pins.structure == structure && pins.found_for == pins.uuids) {
    return pins.found;
  }
  HashMap<uint64_t, EngineComponent*> by_uuid;
  for (EngineComponent* c : components) {
    if (c && pins.uuids.contains(c->uuid)) by_uuid.try_emplace(c->uuid, c);
  }
  pins.found.clear();
  for (uint64_t uuid : pins.uuids) {
    const auto it = by_uuid.find(uuid);
    if (it != by_uuid.end()) pins.found.push_back(it->second);
  }
  pins.found_for = pins.uuids;
  pins.list = &components;
  pins.data = components.data();
  pins.size = components.size();
  pins.structure = structure;
  return pins.found;
}

// The height each listed component took when it was last drawn, by uuid: a
// component out of view is stood in for by its height, so a frame draws the
// components in view, not every component listed (a selection of a whole large
// graph). Only the components listed in the last frame are kept.
struct NodeConfigHeights {
  HashMap<uint64_t, float> by_uuid;
  float last_drawn = 0.0f;  // the height of the component drawn last, for those never drawn
};

// One listed component's rows: pin button, tags, name and parameter tree (its
// root tinted by the node type's category, for display only: the tree keeps
// its stored colour). The changed parameter, if any, is returned.
Cvar* draw_listed_component(EngineComponent* component) {
  const bool pinned = pinned_component_uuids().count(component->uuid) > 0;
  if (pinned) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.4f, 1.0f, 0.4f, 1.0f));
  const bool pin_pressed = ImGui::Button(kIconThumbtack);
  if (pinned) ImGui::PopStyleColor();
  if (pin_pressed) {
    if (pinned) {
      pinned_component_uuids().erase(component->uuid);
    } else {
      pinned_component_uuids().insert(component->uuid);
    }
  }
  ImGui::SameLine();
  ui_component_tags(component);
  Cvar* changed = nullptr;
  if (CvarTreeNode* root = component->GetCvarTree()) {
    if (ui_input_text("Name", &component->name, ImGuiInputTextFlags_EnterReturnsTrue)) {
      component->RepublishOutputs();
    }
    const NodeTypeEntry* entry = node_type_entry(component->type_index);
    const std::array<float, 4> color = node_type_category_color(entry ? entry->category : 4, 1.0f);
    const CvarBranchShown shown{ImVec4(color[0], color[1], color[2], 1.0f), true};
    changed = ui_handle_cvar_tree_node(root, &shown);
  }
  return changed;
}

}  // namespace

std::set<uint64_t>& pinned_component_uuids() { return process_state<NodeConfigPins>().uuids; }

std::vector<EngineComponent*> node_configuration_list(std::span<const int32_t> selected_ids) {
  // Asked every frame: each component and each id is looked at once (a
  // selection as large as the project costs no search per selected node).
  std::vector<EngineComponent*> listed;
  const ComponentList* components = current_components();
  if (!components) return listed;
  HashSet<const EngineComponent*> in_list;
  if (!pinned_component_uuids().empty()) {
    for (EngineComponent* c : pinned_components(*components)) {
      if (in_list.insert(c).second) listed.push_back(c);
    }
  }
  for (int32_t id : selected_ids) {
    EngineComponent* c = component_find_by_id(id);
    if (!c) continue;
    c->selected = true;
    // The node editor's next frame finds the flag among those it was told of.
    node_editor_flags_set(c);
    if (in_list.insert(c).second) listed.push_back(c);
  }
  return listed;
}

void ui_component_tags(EngineComponent* component) {
  std::vector<std::string>& tags = component->tags;
  bool changed = false;
  std::size_t removed = tags.size();  // none
  ImGui::PushID("Tags");
  const bool add = ImGui::Button("Add Tag");
  // Only the rows in view are drawn, each from the tag in place: a node may
  // carry millions of tags.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(std::min<std::size_t>(tags.size(), INT_MAX)));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const std::size_t at = static_cast<std::size_t>(i);
      ImGui::PushID(fmt::format("Tag{0}", i).c_str());
      std::string text = tags[at];
      const bool edited = ui_input_text("Tag", &text);
      ImGui::SameLine();
      if (ImGui::Button("Remove")) {
        removed = at;
      } else if (edited) {
        tags[at] = std::move(text);
        changed = true;
      }
      ImGui::PopID();
    }
  }
  clipper.End();
  ImGui::PopID();
  if (removed < tags.size()) {
    tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(removed));
    changed = true;
  }
  // A new tag goes first.
  if (add) {
    tags.insert(tags.begin(), "New Tag 0");
    changed = true;
  }
  if (changed) component_tags_edited();
}

void ui_node_configuration_editor(std::span<const int32_t> selected_ids) {
  ImGui::Begin("Node Configuration Editor");
  ImGui::BeginChild("NodeConfigurationEditor", ImVec2(0, 0), false);
  if (!selected_ids.empty() || !pinned_component_uuids().empty()) {
    const std::vector<EngineComponent*> listed = node_configuration_list(selected_ids);
    EngineComponent* changed_component = nullptr;
    Cvar* changed = nullptr;
    NodeConfigHeights& kept = process_state<NodeConfigHeights>();
    HashMap<uint64_t, float>& heights = kept.by_uuid;
    HashMap<uint64_t, float> drawn_heights;
    drawn_heights.reserve(listed.size());
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    for (size_t i = 0; i < listed.size(); ++i) {
      EngineComponent* component = listed[i];
      ImGui::PushID(component->id);
      const float top = ImGui::GetCursorPosY();
      // A component not drawn yet is taken to be as high as the one drawn last
      // (a selection is mostly of a few node types) until it comes into view.
      auto known = heights.find(component->uuid);
      const float height = known != heights.end()   ? known->second
                           : kept.last_drawn > 0.0f ? kept.last_drawn
                                                    : ImGui::GetFrameHeightWithSpacing();
      if (height > spacing && !ImGui::IsRectVisible(ImVec2(ImGui::GetContentRegionAvail().x, height))) {
        // Out of view: the place it takes, nothing drawn.
        ImGui::Dummy(ImVec2(0.0f, height - spacing));
        if (known != heights.end()) drawn_heights.try_emplace(component->uuid, height);
      } else {
        if (Cvar* cvar = draw_listed_component(component)) {
          changed = cvar;
          changed_component = component;
        }
        kept.last_drawn = ImGui::GetCursorPosY() - top;
        drawn_heights[component->uuid] = kept.last_drawn;
      }
      if (CvarTreeNode* root = component->GetCvarTree()) {
        // Compared first: a long name is not copied every frame.
        if (root->name != component->name) root->name = component->name;
      }
      if (i + 1 < listed.size()) ImGui::Separator();
      ImGui::PopID();
    }
    heights.swap(drawn_heights);
    if (changed && ImGui::GetIO().KeyShift) node_configuration_propagate(listed, changed_component, changed);
  }
  ImGui::EndChild();
  ImGui::End();
}

bool component_pinned(const EngineComponent* component) {
  return component && pinned_component_uuids().count(component->uuid) > 0;
}

void node_configuration_component_deleted(uint64_t uuid) { pinned_component_uuids().erase(uuid); }
