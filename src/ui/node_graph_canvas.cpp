#include "ui/node_graph_canvas.h"

#include <absl/hash/hash.h>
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
#include "engine/graph/pin_connections.h"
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

// What a node's size was measured from, kept while its pins stay the same: a
// node is measured when first drawn and again when its pins change, not every
// frame, so a node of millions of pins costs its pins once.
struct NodeMeasure {
  const EngineComponent* component = nullptr;
  uint64_t generation = 0;           // the graph structure generation its pins were checked at
  uint64_t pins = 0;                 // a hash of its pins (ids, and what each input is bound to)
  uint64_t version = 0;              // changes when its pins do: part of the node's layout key
  float font_size = 0.0f;            // of the node font it was measured in
  float widest_input = 0.0f;         // the widest input label as drawn
  std::vector<uint32_t> thumbnails;  // the outputs that may show a thumbnail, in order
};

// The measures of one component list, in the list's order (read in turn as
// the list is drawn, with no look-up), arranged again when the list changes.
struct ListMeasures {
  uint64_t generation = 0;
  std::vector<NodeMeasure> nodes;
};

// What a canvas was last told of its nodes and links (node_canvas::SetNodes,
// SetLinks), and what that was made from: told again only when the list, the
// graph's structure or its connections, the node font, or the collapsed flag of
// a node that hides others changed, or a node shown was found collapsed or
// opened since. A frame that changes none of these looks at the nodes the
// canvas shows, not at every component.
struct CanvasSync {
  bool named = false;
  const ComponentList* list = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  uint64_t structure = 0;
  uint64_t connections = 0;
  float font_size = 0.0f;
  bool again = false;  // a node shown was collapsed or opened
  // The components some component names as its parent, each with its
  // collapsed flag as told: collapsed, they hide those components.
  std::vector<std::pair<const EngineComponent*, bool>> parents;
  // The nodes told collapsed (their input links are not told).
  HashSet<int32_t> collapsed;
  // Each node's place in the list, where its measure is.
  HashMap<int32_t, uint32_t> places;
};

struct CanvasState {
  int32_t hovered_component = 0;  // id of the node hovered in the last frame; 0 none
  uint64_t popup_target = 0;      // uuid of the component "NodePopup" is about
  int32_t popup_target_id = 0;    // and its id, by which it is looked up
  HashSet<uint64_t> debug_break;  // uuids with the debug-break flag set
  // The measures of each list drawn (a list is never read through this key).
  HashMap<const ComponentList*, ListMeasures> measures;
  uint64_t next_version = 0;
  // What each canvas was told (a canvas is never read through this key).
  HashMap<const node_canvas::EditorContext*, CanvasSync> syncs;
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

// The component of that id, when it is still the one of that uuid: one look-up.
EngineComponent* node_graph_canvas_find(int32_t id, uint64_t uuid) {
  EngineComponent* c = component_find_by_id(id);
  return c && c->uuid == uuid ? c : nullptr;
}

// Asked for every node when the canvas is told its nodes: one look-up of the parent by id.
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

// The label an input shows: its bound parameter's label, else its name.
const std::string& input_label(const InputPin* pin) {
  const Cvar* bound = pin->exposed;
  return bound && !bound->label.empty() ? bound->label : pin->name;
}

// The width a label takes as node_label draws it.
float node_label_width(std::string_view text) {
  const UiShownText shown(text, UiFitWidth{kNodeTitleShownWidth});
  return ui_text_size(shown.view(), -1.0f, shown.view().size()).x;
}

uint64_t pins_hash(const EngineComponent* c) {
  uint64_t hash = absl::HashOf(c->inputs.size(), c->outputs.size());
  for (const InputPin* pin : c->inputs) hash = absl::HashOf(hash, pin->id, pin->exposed);
  for (const OutputPin* pin : c->outputs) hash = absl::HashOf(hash, pin->id);
  return hash;
}

// The list's measures in its order, each component keeping its own: arranged
// again only when the graph's structure changed since (components come and go
// only with a change).
std::vector<NodeMeasure>& list_measures(CanvasState& state, const ComponentList& list, uint64_t generation) {
  ListMeasures& measures = state.measures[&list];
  if (measures.generation == generation && measures.nodes.size() == list.size()) return measures.nodes;
  HashMap<const EngineComponent*, size_t> before;
  before.reserve(measures.nodes.size());
  for (size_t k = 0; k < measures.nodes.size(); ++k) before.try_emplace(measures.nodes[k].component, k);
  std::vector<NodeMeasure> arranged(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    if (const auto it = before.find(list[k]); it != before.end()) {
      arranged[k] = std::move(measures.nodes[it->second]);
      before.erase(it);  // a component listed twice is measured twice
    }
    arranged[k].component = list[k];
  }
  measures.nodes = std::move(arranged);
  measures.generation = generation;
  return measures.nodes;
}

// The node's measure, checked once per change of the graph's structure (pins
// come and go only with one) and taken again when its pins changed.
const NodeMeasure& node_measure(CanvasState& state, NodeMeasure& measure, const EngineComponent* c,
                                uint64_t generation) {
  const float font_size = ImGui::GetFontSize();
  if (measure.version != 0 && measure.generation == generation && measure.font_size == font_size) return measure;
  measure.generation = generation;
  const uint64_t pins = pins_hash(c);
  if (measure.version != 0 && pins == measure.pins && measure.font_size == font_size) return measure;
  measure.pins = pins;
  measure.font_size = font_size;
  measure.version = ++state.next_version;
  measure.widest_input = 0.0f;
  for (const InputPin* pin : c->inputs) {
    measure.widest_input = std::max(measure.widest_input, node_label_width(input_label(pin)));
  }
  measure.thumbnails.clear();
  for (size_t k = 0; k < c->outputs.size(); ++k) {
    const OutputPin* pin = c->outputs[k];
    if (pin->type == ResourceType::Texture && (pin->flags & kPinFlagThumbnail)) {
      measure.thumbnails.push_back(static_cast<uint32_t>(k));
    }
  }
  return measure;
}

// The thumbnail a node shows: the texture of its last thumbnail output that
// has one, and the width it is drawn at.
struct Thumbnail {
  const OutputPin* pin = nullptr;
  Texture* texture = nullptr;
  float width = 0.0f;
};

Thumbnail node_thumbnail(const EngineComponent* c, const NodeMeasure& measure) {
  Thumbnail shown;
  for (uint32_t k : measure.thumbnails) {
    const OutputPin* pin = c->outputs[k];
    const auto* record = dynamic_cast<const TextureResource*>(pin->record);
    if (!record || !record->texture) continue;
    shown.pin = pin;
    shown.texture = record->texture;
  }
  if (!shown.pin) return shown;
  const bool square = (shown.pin->flags & kPinFlagSquare) != 0;
  const Texture* texture = shown.texture;
  shown.width = square || texture->height <= 0
                    ? kThumbnailHeight
                    : kThumbnailHeight * static_cast<float>(texture->width) / static_cast<float>(texture->height);
  return shown;
}

// Whatever may change the node's size or its pins: its pins (by their
// measure), its title (by its length and the collapsed mark: a node in view is
// laid out every frame anyway, and one out of view renamed to as many bytes
// takes its new width when it comes into view), its thumbnail and the font.
uint64_t node_layout_key(const EngineComponent* c, const NodeMeasure& measure, const Thumbnail& thumbnail) {
  return absl::HashOf(measure.version, c->name.size(), c->collapsed, c->type_index, thumbnail.width,
                      thumbnail.pin != nullptr, ImGui::GetFontSize());
}

// While a link is dragged, a pin the drop would refuse is red; the canvas lights
// and links by the same check.
bool refuses_drag(const NodeEditor& editor, int32_t pin_id) {
  return !editor.drag_types.empty() && !node_link_acceptable(editor.drag_pin, pin_id);
}

// The inputs, then the outputs, are rows of the canvas: only the rows in view
// are drawn, and a node's pins are named to the canvas when it asks.
void draw_inputs(const NodeEditor& editor, EngineComponent* c, const NodeMeasure& measure) {
  const node_canvas::PinRows rows = node_canvas::BeginPinRows(static_cast<int>(c->inputs.size()), false);
  if (rows.fresh) {
    for (size_t k = 0; k < c->inputs.size(); ++k) node_canvas::PinRowId(static_cast<int>(k), c->inputs[k]->id);
  }
  for (int k = rows.first; k < rows.end; ++k) {
    const InputPin* pin = c->inputs[static_cast<size_t>(k)];
    unsigned int color = pin->connections.empty() ? pin_color(0.9f, 0.9f, 0.9f) : pin_color(0.2f, 0.8f, 0.2f);
    if (refuses_drag(editor, pin->id)) {
      color = pin_color(0.9f, 0.0f, 0.0f);
    }
    node_canvas::PushColorStyle(node_canvas::ColorStyle_Pin, color);
    node_canvas::SetPinRow(k);
    node_canvas::BeginInputAttribute(pin->id, c->collapsed ? node_canvas::PinShape_Triangle
                                                            : node_canvas::PinShape_Circle);
    const bool bound = pin->exposed != nullptr;
    if (bound) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 0.7f, 1.0f));
    node_label(input_label(pin));
    if (bound) ImGui::PopStyleColor();
    node_canvas::EndInputAttribute();
    node_canvas::PopColorStyle();
  }
  node_canvas::EndPinRows(measure.widest_input);
}

void draw_outputs(const NodeEditor& editor, EngineComponent* c) {
  const node_canvas::PinRows rows = node_canvas::BeginPinRows(static_cast<int>(c->outputs.size()), true);
  if (rows.fresh) {
    for (size_t k = 0; k < c->outputs.size(); ++k) node_canvas::PinRowId(static_cast<int>(k), c->outputs[k]->id);
  }
  const float measured = node_canvas::GetNodeTitleBarContentWidth(c->id);
  const float width = measured > kMinOutputWidth ? measured : kMinOutputWidth;
  for (int k = rows.first; k < rows.end; ++k) {
    const OutputPin* pin = c->outputs[static_cast<size_t>(k)];
    unsigned int color = pin_color(0.9f, 0.9f, 0.9f);
    if (refuses_drag(editor, pin->id)) {
      color = pin_color(0.9f, 0.0f, 0.0f);
    }
    node_canvas::PushColorStyle(node_canvas::ColorStyle_Pin, color);
    node_canvas::SetPinRow(k);
    node_canvas::BeginOutputAttribute(pin->id, node_canvas::PinShape_Circle);
    const UiShownText label(pin->name, UiFitWidth{kNodeTitleShownWidth});
    const float label_width = std::ceil(ui_text_size(label.view(), -1.0f, label.view().size()).x);
    // Each label ends at the same place, so the rows are as wide as that
    // whichever are in view. (An indent of exactly 0 would mean ImGui's default
    // indent step.)
    const float indent = width - label_width - 20.0f;
    if (indent != 0.0f) ImGui::Indent(indent);
    ui_text(label.view(), label.view().size());
    if (indent != 0.0f) ImGui::Unindent(indent);
    node_canvas::EndOutputAttribute();
    node_canvas::PopColorStyle();
  }
  node_canvas::EndPinRows(width - 20.0f);
}

void draw_thumbnail(const Thumbnail& shown) {
  if (!shown.pin) return;
  Texture* texture = shown.texture;
  const float width = shown.width;
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, kThumbnailHeight));
  const ImVec2 bottom_right(top_left.x + width, top_left.y + kThumbnailHeight);
  // A node measured but not drawn (out of view, or in view past the nodes a
  // frame draws) draws no picture either.
  if (!ImGui::IsRectVisible(top_left, bottom_right)) return;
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

void draw_node(const NodeEditor& editor, const HashSet<int32_t>& selected, EngineComponent* c,
               const NodeMeasure& measure, const Thumbnail& thumbnail) {
  const int pushed = push_node_colors(editor, selected, c);
  node_canvas::BeginNode(c->id);
  node_canvas::BeginNodeTitleBar();
  node_label(c->name);
  const NodeTypeEntry* entry = node_type_entry(c->type_index);
  ImGui::Text("%s[%s]", c->collapsed ? "[C]" : "", entry ? entry->type_key.c_str() : "");
  node_canvas::EndNodeTitleBar();
  draw_inputs(editor, c, measure);
  draw_outputs(editor, c);
  draw_thumbnail(thumbnail);
  node_canvas::EndNode();
  node_canvas::PopColorStyle(pushed);
}

// The links into the node's inputs, each from the output it lists.
void add_input_links(const EngineComponent* c, std::vector<node_canvas::LinkEnds>* links) {
  for (const InputPin* pin : c->inputs) {
    if (pin->id == 0) continue;
    for (int32_t output_id : pin->connections) {
      if (output_id == 0 || !pin_owner(output_id)) continue;
      links->push_back(node_canvas::LinkEnds{node_link_id(output_id, pin->id), output_id, pin->id});
    }
  }
}

// The node's measure at its place in the list (a list put in another order
// without a change of the structure measures the node again).
const NodeMeasure& measure_at(CanvasState& state, std::vector<NodeMeasure>& measures, size_t place,
                              const EngineComponent* c, uint64_t generation) {
  NodeMeasure& measure = measures[place];
  if (measure.component != c) {
    measure = NodeMeasure();
    measure.component = c;
  }
  return node_measure(state, measure, c, generation);
}

bool sync_current(const CanvasSync& sync, const ComponentList* list) {
  if (!sync.named || sync.again || sync.list != list) return false;
  if (!list) return true;
  if (sync.data != list->data() || sync.size != list->size() || sync.structure != graph_structure_generation() ||
      sync.connections != connections_generation() || sync.font_size != ImGui::GetFontSize()) {
    return false;
  }
  for (const auto& [parent, collapsed] : sync.parents) {
    if (parent->collapsed != collapsed) return false;
  }
  return true;
}

// Tells the current canvas its nodes and links when what they are made from
// changed since it was last told: every node of the list but those a collapsed
// parent hides, in list order, each with its layout key, and the links into
// each one that is not collapsed. One pass over the list, each node's measure
// read in turn; a frame that changed nothing of it makes none.
void name_nodes_and_links(CanvasSync& sync, const ComponentList* list) {
  if (sync_current(sync, list)) return;
  CanvasState& state = node_graph_canvas_state();
  std::vector<node_canvas::NodeEntry> nodes;
  std::vector<node_canvas::LinkEnds> links;
  sync.parents.clear();
  sync.collapsed.clear();
  sync.places.clear();
  const uint64_t generation = graph_structure_generation();
  if (list) {
    std::vector<NodeMeasure>& measures = list_measures(state, *list, generation);
    nodes.reserve(list->size());
    sync.places.reserve(list->size());
    HashSet<int32_t> parents;
    for (size_t k = 0; k < list->size(); ++k) {
      EngineComponent* c = (*list)[k];
      if (c->parent_id != 0) parents.insert(c->parent_id);
      if (parent_collapsed(c)) continue;
      // A component added without the editor (a loader, an importer) starts where it
      // says it is, not at the canvas's default spot.
      if (!node_canvas::HasNode(c->id)) node_canvas::SetNodeGridSpacePos(c->id, ImVec2(c->editor_x, c->editor_y));
      const NodeMeasure& measure = measure_at(state, measures, k, c, generation);
      nodes.push_back(node_canvas::NodeEntry{c->id, node_layout_key(c, measure, node_thumbnail(c, measure))});
      sync.places.try_emplace(c->id, static_cast<uint32_t>(k));
      if (c->collapsed) {
        sync.collapsed.insert(c->id);
      } else {
        add_input_links(c, &links);
      }
    }
    for (int32_t id : parents) {
      const EngineComponent* parent = component_find_by_id(id);
      if (parent) sync.parents.emplace_back(parent, parent->collapsed);
    }
  }
  node_canvas::SetNodes(nodes);
  node_canvas::SetLinks(links);
  sync.named = true;
  sync.again = false;
  sync.list = list;
  sync.data = list ? list->data() : nullptr;
  sync.size = list ? list->size() : 0;
  sync.structure = generation;
  sync.connections = connections_generation();
  sync.font_size = ImGui::GetFontSize();
}

// The nodes the canvas shows this frame (those in view it draws and those it
// must lay out), each laid out and drawn when the canvas says so; the other
// nodes are kept by the canvas as last laid out. Links from the hovered node
// are lit.
void draw_graph(const NodeEditor& editor, CanvasSync& sync, const ComponentList& list) {
  CanvasState& state = node_graph_canvas_state();
  const HashSet<int32_t> selected(editor.selected_ids.begin(), editor.selected_ids.end());
  const uint64_t generation = graph_structure_generation();
  std::vector<NodeMeasure>& measures = list_measures(state, list, generation);
  for (int id : node_canvas::NodesToShow()) {
    const auto place = sync.places.find(id);
    if (place == sync.places.end() || place->second >= list.size()) continue;
    EngineComponent* c = list[place->second];
    if (c->id != id) continue;
    const NodeMeasure& measure = measure_at(state, measures, place->second, c, generation);
    const Thumbnail thumbnail = node_thumbnail(c, measure);
    if (node_canvas::NodeShown(c->id, node_layout_key(c, measure, thumbnail))) {
      draw_node(editor, selected, c, measure, thumbnail);
    }
    // Collapsed or opened since the canvas was told: its links and the nodes
    // it hides are told again at the next frame.
    if (c->collapsed != sync.collapsed.contains(c->id)) sync.again = true;
  }
  if (state.hovered_component != 0) {
    node_canvas::SetLinkHighlight(state.hovered_component, IM_COL32(200, 150, 100, 255));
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

void node_popup() {
  if (!ImGui::BeginPopup("NodePopup",
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                             ImGuiWindowFlags_NoSavedSettings)) {
    return;
  }
  const CanvasState& state = node_graph_canvas_state();
  if (EngineComponent* c = node_graph_canvas_find(state.popup_target_id, state.popup_target)) {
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

  CanvasSync& sync = node_graph_canvas_state().syncs[node_canvas::EditorContextGet()];
  name_nodes_and_links(sync, list);
  node_canvas::BeginNodeEditor();
  if (list) draw_graph(editor, sync, *list);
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
    node_graph_canvas_state().popup_target_id = hovered->id;
    ImGui::OpenPopup("NodePopup");
  }
  if (list) node_popup();

  if (hovered && node_canvas::IsEditorHovered()) {
    const std::string tip = node_status_tooltip(editor, *hovered);
    if (!tip.empty()) ui_tooltip(tip);
  }

  if (hovered && (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) || collapse_requested)) {
    hovered->collapsed = !hovered->collapsed;
    sync.again = true;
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
