#include "ui/node_graph_canvas.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_index.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/draw_texture.h"
#include "ui/editor_fonts.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_placement.h"
#include "ui/ui_text.h"

namespace {

struct CanvasState {
  int32_t hovered_component = 0;  // id of the node hovered in the last frame; 0 none
  uint64_t popup_target = 0;      // uuid of the component "NodePopup" is about
  HashSet<uint64_t> debug_break;  // uuids with the debug-break flag set
};

CanvasState& node_graph_canvas_state() { return process_state<CanvasState>(); }

constexpr float kMinOutputWidth = 120.0f;
constexpr float kThumbnailHeight = 64.0f;

unsigned int to_u8_truncated(float r, float g, float b, float a) {
  const auto c = [](float v) { return static_cast<int>(v * 255.0f); };
  return IM_COL32(c(r), c(g), c(b), c(a));
}

unsigned int pin_color(float r, float g, float b) {
  const auto c = [](float v) { return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return IM_COL32(c(r), c(g), c(b), 255);
}

EngineComponent* node_graph_canvas_find_by_uuid(const ComponentList& list, uint64_t uuid) {
  for (EngineComponent* c : list) {
    if (c->uuid == uuid) return c;
  }
  return nullptr;
}

// Asked twice a frame for every node: one look-up of the parent by id.
bool parent_collapsed(EngineComponent* c) {
  const EngineComponent* parent = component_parent(c);
  return parent && parent->collapsed;
}

// Pushes the node's title colours; returns how many were pushed. `selected`
// holds the editor's selected ids.
int push_node_colors(const NodeEditor& editor, const HashSet<int32_t>& selected, EngineComponent* c) {
  if (!c->GetCvarTree()) return 0;
  const NodeTypeEntry* entry = node_type_entry(c->type_index);
  const int32_t category = entry ? entry->category : 4;
  const std::array<float, 4> hsv = node_type_category_color(category, 0.65f);
  float r = hsv[0], g = hsv[1], b = hsv[2], a = b;
  if (node_status_shown(editor, *c)) {
    r = 0.95f, g = 0.2f, b = 0.1f, a = 1.0f;
  }
  int pushed = 0;
  node_canvas::PushColorStyle(node_canvas::ColorStyle_TitleBar, to_u8_truncated(r, g, b, a));
  ++pushed;
  if (selected.contains(c->id)) {
    const float sr = std::clamp(r * 1.35f, 0.0f, 1.0f), sg = std::clamp(g * 1.35f, 0.0f, 1.0f),
                sb = std::clamp(b * 1.35f, 0.0f, 1.0f);
    node_canvas::PushColorStyle(node_canvas::ColorStyle_TitleBarSelected, to_u8_truncated(sr, sg, sb, a));
    node_canvas::PushColorStyle(node_canvas::ColorStyle_NodeOutline,
                                IM_COL32(20, 255, 20, static_cast<int>(a * 255.0f)));
    pushed += 2;
  }
  node_canvas::PushColorStyle(node_canvas::ColorStyle_TitleBarHovered,
                              to_u8_truncated(std::clamp(r * 1.15f, 0.0f, 1.0f), std::clamp(g * 1.15f, 0.0f, 1.0f),
                                              std::clamp(b * 1.15f, 0.0f, 1.0f), a));
  return pushed + 1;
}

// A node's title or a pin's name, cut to the width that keeps a node workable.
void node_label(std::string_view text) {
  const UiShownText shown(text, UiFitWidth{kNodeTitleShownWidth});
  ui_text(shown.view(), shown.view().size());
}

// While a link is dragged, a pin the drop would refuse is red; the canvas lights
// and links by the same check.
bool refuses_drag(const NodeEditor& editor, int32_t pin_id) {
  return !editor.drag_types.empty() && !node_link_acceptable(editor.drag_pin, pin_id);
}

void draw_inputs(const NodeEditor& editor, EngineComponent* c) {
  for (InputPin* pin : c->inputs) {
    unsigned int color = pin->connections.empty() ? pin_color(0.9f, 0.9f, 0.9f) : pin_color(0.2f, 0.8f, 0.2f);
    if (refuses_drag(editor, pin->id)) {
      color = pin_color(0.9f, 0.0f, 0.0f);
    }
    node_canvas::PushColorStyle(node_canvas::ColorStyle_Pin, color);
    node_canvas::BeginInputAttribute(pin->id, c->collapsed ? node_canvas::PinShape_Triangle
                                                            : node_canvas::PinShape_Circle);
    const Cvar* bound = pin->exposed;
    const std::string& label = bound && !bound->label.empty() ? bound->label : pin->name;
    if (bound) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.7f, 1.0f));
    node_label(label);
    if (bound) ImGui::PopStyleColor();
    node_canvas::EndInputAttribute();
    node_canvas::PopColorStyle();
  }
}

void draw_outputs(const NodeEditor& editor, EngineComponent* c) {
  if (c->outputs.empty()) return;
  const float measured = node_canvas::GetNodeTitleBarContentWidth(c->id);
  const float width = measured > kMinOutputWidth ? measured : kMinOutputWidth;
  for (OutputPin* pin : c->outputs) {
    unsigned int color = pin_color(0.9f, 0.9f, 0.9f);
    if (refuses_drag(editor, pin->id)) {
      color = pin_color(0.9f, 0.0f, 0.0f);
    }
    node_canvas::PushColorStyle(node_canvas::ColorStyle_Pin, color);
    node_canvas::BeginOutputAttribute(pin->id, node_canvas::PinShape_Circle);
    const UiShownText label(pin->name, UiFitWidth{kNodeTitleShownWidth});
    const float label_width = std::ceil(ui_text_size(label.view(), -1.0f, label.view().size()).x);
    // An indent of exactly 0 would mean ImGui's default indent step.
    const float indent = width - label_width - 20.0f;
    ImGui::Indent(indent);
    ui_text(label.view(), label.view().size());
    ImGui::Unindent(indent);
    node_canvas::EndOutputAttribute();
    node_canvas::PopColorStyle();
  }
}

void draw_thumbnail(EngineComponent* c) {
  const OutputPin* shown = nullptr;
  Texture* texture = nullptr;
  for (const OutputPin* pin : c->outputs) {
    if (pin->type != ResourceType::Texture || !(pin->flags & kPinFlagThumbnail)) continue;
    const auto* record = dynamic_cast<const TextureResource*>(pin->record);
    if (!record || !record->texture) continue;
    shown = pin;
    texture = record->texture;
  }
  if (!shown) return;
  const bool square = (shown->flags & kPinFlagSquare) != 0;
  const float width = square || texture->height <= 0
                          ? kThumbnailHeight
                          : kThumbnailHeight * static_cast<float>(texture->width) / static_cast<float>(texture->height);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, kThumbnailHeight));
  const ImVec2 bottom_right(top_left.x + width, top_left.y + kThumbnailHeight);
  const bool rows_top_first = texture->rows_top_first != 0;
  DrawTextureImage(ImGui::GetWindowDrawList(), texture, top_left, bottom_right,
                   rows_top_first ? ImVec2(0, 0) : ImVec2(0, 1), rows_top_first ? ImVec2(1, 1) : ImVec2(1, 0));
  char size_text[64];
  std::snprintf(size_text, sizeof(size_text), "%d x %d", texture->width, texture->height);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(ImVec2(bottom_right.x + 5.0f, top_left.y + 10.0f), IM_COL32_WHITE, size_text);
  dl->AddText(ImVec2(bottom_right.x + 5.0f, top_left.y + 25.0f), IM_COL32_WHITE,
              GFXAPI::imgGetInternalImageTypeName(texture->image_type));
}

void draw_node(const NodeEditor& editor, const HashSet<int32_t>& selected, EngineComponent* c) {
  // A component added without the editor (a loader, an importer) starts where it
  // says it is, not at the canvas's default spot.
  if (!node_canvas::HasNode(c->id)) node_canvas::SetNodeGridSpacePos(c->id, ImVec2(c->editor_x, c->editor_y));
  const int pushed = push_node_colors(editor, selected, c);
  node_canvas::BeginNode(c->id);
  node_canvas::BeginNodeTitleBar();
  node_label(c->name);
  const NodeTypeEntry* entry = node_type_entry(c->type_index);
  ImGui::Text("%s[%s]", c->collapsed ? "[C]" : "", entry ? entry->type_key.c_str() : "");
  node_canvas::EndNodeTitleBar();
  draw_inputs(editor, c);
  draw_outputs(editor, c);
  draw_thumbnail(c);
  node_canvas::EndNode();
  node_canvas::PopColorStyle(pushed);
}

void draw_links(const ComponentList& list) {
  const int32_t hovered = node_graph_canvas_state().hovered_component;
  for (EngineComponent* c : list) {
    if (c->collapsed || parent_collapsed(c)) continue;
    for (const InputPin* pin : c->inputs) {
      if (pin->id == 0) continue;
      for (int32_t output_id : pin->connections) {
        if (output_id == 0) continue;
        EngineComponent* owner = pin_owner(output_id);
        if (!owner) continue;
        const bool highlight = hovered != 0 && owner->id == hovered;
        if (highlight) node_canvas::PushColorStyle(node_canvas::ColorStyle_Link, IM_COL32(200, 150, 100, 255));
        node_canvas::Link(node_link_id(output_id, pin->id), output_id, pin->id);
        if (highlight) node_canvas::PopColorStyle();
      }
    }
  }
}

// The component's input of that id, or null (one look-up, whatever the node's pin count).
InputPin* input_pin_by_id(const EngineComponent* c, int32_t id) {
  InputPin* pin = input_pin_find(id);
  return pin && component_find_by_pin(id) == c ? pin : nullptr;
}

bool has_output(const EngineComponent* c, int32_t id) { return output_pin_find(id) && component_find_by_pin(id) == c; }

void link_created(NodeEditor& editor, int32_t start, int32_t end) {
  editor.drag_types.clear();
  // The canvas drops only on pins that accept; checked again for a caller that
  // reports links of its own.
  if (!node_link_acceptable(start, end)) return;
  EngineComponent* start_owner = pin_owner(start);
  EngineComponent* end_owner = pin_owner(end);
  if (!start_owner || !end_owner || start_owner == end_owner) return;
  const bool start_is_output = has_output(start_owner, start);
  const int32_t output_id = start_is_output ? start : end;
  const int32_t input_id = start_is_output ? end : start;
  EngineComponent* consumer = start_is_output ? end_owner : start_owner;
  InputPin* pin = input_pin_by_id(consumer, input_id);
  if (!pin) return;
  if (pin->multi == 0) {
    input_connections_set(pin, {output_id});
  } else if (std::find(pin->connections.begin(), pin->connections.end(), output_id) == pin->connections.end()) {
    input_connection_append(pin, output_id);
    input_connections_sort(consumer);
  }
  consumer->OnInputConnected(pin->id);
}

// A link let go over a pin that does not take it makes nothing; the user is
// told why in the event log (and the log).
void report_refused_link(int32_t dragged_pin, int32_t target_pin) {
  const std::string why = node_link_refusal(dragged_pin, target_pin);
  if (why.empty()) return;
  LOG_WARN("%s", why.c_str());
  EventLog::AddLogLine("%s", why.c_str());
}

void link_destroyed(int64_t link_id) {
  int32_t output_id = 0, input_id = 0;
  node_link_split(link_id, &output_id, &input_id);
  EngineComponent* consumer = component_find_by_pin(input_id);
  if (!consumer) return;
  InputPin* pin = input_pin_by_id(consumer, input_id);
  if (!pin) return;
  input_connection_remove(pin, output_id);
  consumer->OnInputDisconnected(pin->id);
}

// "Prune dangling cvars": inputs bound to a parameter the tree no longer holds
// (or holds only because loading made it) lose the binding; then the dynamic
// inputs without a parameter go and the undeclared parameters are pruned.
void prune_dangling(EngineComponent* c) {
  CvarTreeNode* tree = c->GetCvarTree();
  // The tree indexed by one walk: a walk per input made a node of many exposed
  // parameters cost their number squared.
  const CvarIndex parameters = cvar_index_make(tree);
  LogLineCount unbound("Inputs whose parameter is gone, unbound");
  std::optional<std::string> node_shown;  // the node's name as the lines quote it, cut once
  for (InputPin* pin : c->inputs) {
    const Cvar* bound = pin->exposed;
    if (!bound) continue;
    // A binding to a parameter that is not in the tree any more is not read
    // through: the parameter may be gone, and the input's own name is said.
    const std::string* lost = nullptr;
    if (!parameters.held.contains(bound)) {
      lost = &pin->name;
    } else if (bound->uuid != 0 || bound->undeclared) {
      const Cvar* found = cvar_index_find(parameters, bound->uuid);
      if (!found || found->undeclared || bound->undeclared) lost = &bound->name;
    }
    if (!lost) continue;
    if (unbound.take()) {
      if (!node_shown) node_shown = text_shown(c->name);
      LOG_INFO("Input <%s> of node <%s> is invalid: its parameter is gone", text_shown(*lost).c_str(),
               node_shown->c_str());
    }
    pin->exposed = nullptr;
  }
  unbound.end();
  auto& dynamic = c->dynamic_inputs;
  std::vector<InputPin*> removed;
  for (InputPin* pin : dynamic) {
    if (!pin->exposed) removed.push_back(pin);
  }
  dynamic.erase(std::remove_if(dynamic.begin(), dynamic.end(), [](const InputPin* p) { return !p->exposed; }),
                dynamic.end());
  component_lists_rebuild(c);
  for (InputPin* pin : removed) {
    const bool had_connections = !pin->connections.empty();
    const int32_t id = pin->id;
    delete pin;
    if (had_connections) c->OnInputDisconnected(id);
  }
  if (tree) CvarTreePruneUndeclared(tree);
}

void node_popup(const ComponentList& list) {
  if (!ImGui::BeginPopup("NodePopup",
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                             ImGuiWindowFlags_NoSavedSettings)) {
    return;
  }
  if (EngineComponent* c = node_graph_canvas_find_by_uuid(list, node_graph_canvas_state().popup_target)) {
    // Looking at the popup changes nothing: only a chosen entry acts.
    if (ImGui::Selectable("Prune dangling cvars")) prune_dangling(c);
    if (ImGui::Selectable("Trigger breakpoint")) component_debug_break_set(c, true);
  }
  ImGui::EndPopup();
}

}  // namespace

int64_t node_link_id(int32_t output_pin_id, int32_t input_pin_id) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(output_pin_id)) << 32) |
                              static_cast<uint64_t>(static_cast<uint32_t>(input_pin_id)));
}

void node_link_split(int64_t link_id, int32_t* output_pin_id, int32_t* input_pin_id) {
  const auto bits = static_cast<uint64_t>(link_id);
  *output_pin_id = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
  *input_pin_id = static_cast<int32_t>(static_cast<uint32_t>(bits & 0xffffffffu));
}

bool node_graph_canvas_draw(NodeEditor& editor, bool collapse_requested) {
  ComponentList* list = current_components();
  ImGui::BeginChild("NodeGraph", ImVec2(0, 0), false, 0);
  ImFont* font = editor_fonts().node_font;
  const bool font_pushed = font && font->IsLoaded();
  if (font_pushed) ImGui::PushFont(font);
  node_canvas::GetIO().link_acceptable = [](int dragged, int target) { return node_link_acceptable(dragged, target); };
  node_canvas::Style& style = node_canvas::GetStyle();
  style.node_corner_rounding = 0.0f;
  style.link_thickness = 2.0f;

  node_canvas::BeginNodeEditor();
  if (list) {
    const HashSet<int32_t> selected(editor.selected_ids.begin(), editor.selected_ids.end());
    for (EngineComponent* c : *list) {
      if (parent_collapsed(c)) continue;
      draw_node(editor, selected, c);
    }
    draw_links(*list);
  }
  node_canvas::EndNodeEditor();
  // Nodes placed before they were ever drawn are measured now.
  node_placement_settle(editor);

  int started = 0;
  if (node_canvas::IsLinkStarted(&started)) {
    editor.drag_types.clear();
    editor.drag_pin = started;
    if (EngineComponent* owner = pin_owner(started)) {
      if (InputPin* pin = input_pin_by_id(owner, started)) {
        editor.drag_types = pin->accepted_types;
        editor.drag_from_output = false;
      } else {
        if (const OutputPin* out = output_pin_find(started)) editor.drag_types.push_back(out->type);
        editor.drag_from_output = true;
      }
    }
  }
  if (node_canvas::IsLinkDropped()) editor.drag_types.clear();
  int refused_from = 0, refused_by = 0;
  if (node_canvas::IsLinkRefused(&refused_from, &refused_by)) report_refused_link(refused_from, refused_by);

  int hovered_node = 0;
  const bool node_hovered = node_canvas::IsNodeHovered(&hovered_node);
  node_graph_canvas_state().hovered_component = node_hovered ? hovered_node : 0;
  EngineComponent* hovered = node_hovered ? component_find_by_id(hovered_node) : nullptr;
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    node_graph_canvas_state().popup_target = hovered->uuid;
    ImGui::OpenPopup("NodePopup");
  }
  if (list) node_popup(*list);

  if (hovered && node_canvas::IsEditorHovered()) {
    const std::string tip = node_status_tooltip(editor, *hovered);
    if (!tip.empty()) ui_tooltip(tip);
  }

  if (hovered && (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) || collapse_requested)) {
    hovered->collapsed = !hovered->collapsed;
  }

  int start = 0, end = 0;
  if (node_canvas::IsLinkCreated(&start, &end)) link_created(editor, start, end);
  int64_t destroyed = 0;
  if (node_canvas::IsLinkDestroyed(&destroyed)) link_destroyed(destroyed);

  const bool drag_ended = node_canvas::IsNodeDragEnded();
  if (font_pushed) ImGui::PopFont();
  ImGui::EndChild();
  return drag_ended;
}

bool component_debug_break(const EngineComponent* component) {
  return component && node_graph_canvas_state().debug_break.contains(component->uuid);
}

void component_debug_break_set(const EngineComponent* component, bool on) {
  if (!component) return;
  if (on) {
    node_graph_canvas_state().debug_break.insert(component->uuid);
  } else {
    node_graph_canvas_state().debug_break.erase(component->uuid);
  }
}

void component_debug_break_clear_current_project() {
  // Called every frame: nothing to clear costs no walk over the project.
  if (node_graph_canvas_state().debug_break.empty()) return;
  ComponentList* list = current_components();
  if (!list) return;
  for (const EngineComponent* c : *list) node_graph_canvas_state().debug_break.erase(c->uuid);
}
