#include "ui/node_canvas.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "system/hash_map.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/rect_index.h"
#include "ui/ui_text.h"

namespace node_canvas {

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;

// A block of pin rows of a node as last laid out; offsets from the node's top-left corner.
struct RowBlock {
  float top = 0.0f;     // the first row's top
  float pitch = 0.0f;   // from one row's top to the next one's
  float height = 0.0f;  // a row's height: its pin sits at the middle
  bool output = false;
  std::vector<int> ids;  // each row's pin
};

struct NodeState {
  ImVec2 grid_pos = ImVec2(100.0f, 100.0f);
  // As laid out in the last frame that laid it out.
  ImVec2 screen_min = ImVec2(0, 0);
  ImVec2 screen_max = ImVec2(0, 0);
  float title_width = 0.0f;
  // As last laid out.
  ImVec2 size = ImVec2(0, 0);
  float title_bottom = 0.0f;  // from the node's top; 0: no title bar
  std::vector<RowBlock> blocks;
  bool laid_out = false;
  bool keyed = false;  // laid out after NodeShown, with its key
  uint64_t layout_key = 0;
  uint64_t frame = 0;   // the last frame of its editor that laid it out
  uint64_t chosen = 0;  // the last frame it was among the nodes in view chosen to be drawn
  int id = 0;
  // One of the canvas's nodes (SetNodes): its place in their order, the round of
  // SetNodes that named it, and its rectangle's key in the node index.
  bool present = false;
  uint32_t order = 0;
  uint64_t named = 0;
  uint32_t slot = kNoSlot;
  bool pending = false;  // to be laid out at the next frame
  bool dirty = false;    // moved or laid out anew since its links were placed
};

// Where a pin of a row block is.
struct PinPlace {
  int node = 0;
  int block = 0;
  int row = 0;
};

// A pin laid out outside pin rows: where it was, from its node's top-left corner.
struct FreePin {
  int node = 0;
  ImVec2 offset;
  bool output = false;
};

enum class Interaction { None, Pan, BoxSelect, NodeDrag, LinkDrag };

// A node laid out in this frame.
struct FrameNode {
  int id = 0;
  NodeState* state = nullptr;  // its editor's, which never lets a node's state go
  ImVec2 min, max;
  float title_bottom = 0.0f;  // 0: no title bar
  size_t first_pin = 0;       // the node's pins follow this index of the frame's pins
  bool drawn = true;          // false: measured only (out of view, or in view past the nodes a frame draws)
};

struct FramePin {
  int id = 0;
  int node = 0;  // index into the frame's nodes
  bool output = false;
  PinShape shape = PinShape_CircleFilled;
  ImVec2 pos;
  unsigned int color = 0;
  unsigned int hovered_color = 0;
};

// A link of the canvas, with the nodes of its ends once both ends are found.
struct CanvasLink {
  int64_t id = 0;
  int start = 0;
  int end = 0;
  int from_node = 0;    // the output's node
  int to_node = 0;      // the input's node
  bool placed = false;  // both ends found: its curve's box is in the link index
  bool linked = false;  // listed among its nodes' links
};

// A pin where it is.
struct PinEnd {
  int id = 0;
  ImVec2 pos;
  bool output = false;
  int node = 0;  // its node's id
};

// A link whose curve may cross the view: its ends, output first.
struct LinkCandidate {
  ImVec2 from, to;
  int from_pin = 0, to_pin = 0;
  float priority = 0.0f;  // how far its farther end lies outside the view (0: both in view)
  uint32_t link = 0;      // index into the canvas's links
};

// A curve drawn for the links whose ends fall on the same pixels.
struct LinkCurve {
  ImVec2 from, to;
  uint32_t link = 0;  // the last of them in the links' order: its colour and id
};

// Links past the curves drawn, counted at the pin in view they join.
struct UndrawnLinks {
  ImVec2 pos;
  bool output = false;
  size_t count = 0;
};

// The pixels a curve's two ends fall on.
using CurveKey = std::pair<uint64_t, uint64_t>;

}  // namespace

struct EditorContext {
  ImVec2 panning = ImVec2(0, 0);
  ImVec2 canvas_size = ImVec2(0, 0);  // as last drawn
  uint64_t frame = 0;                 // frames begun
  // Where grid space's origin lay on the screen in the last frame (its canvas's
  // corner plus the panning at its start): where the nodes not laid out then were.
  ImVec2 origin = ImVec2(0, 0);
  // Node states stay where they are made (a node-based map, nothing erased):
  // the frame's nodes point to them.
  std::unordered_map<int, NodeState> nodes;
  // The canvas's nodes (SetNodes) in their order, and the round that named them.
  std::vector<int> members;
  uint64_t members_round = 0;
  // Nodes to be laid out at the next frame: new, or named with another key.
  std::vector<int> pending;
  // The laid-out nodes' rectangles in grid space, by slot; each slot's node.
  RectIndex node_index;
  std::vector<int> slot_nodes;
  std::vector<uint32_t> free_slots;
  // The links (SetLinks), their curves' boxes in grid space by link, and each
  // node's links.
  std::vector<CanvasLink> links;
  RectIndex link_index;
  HashMap<int, std::vector<uint32_t>> node_links;
  std::vector<uint32_t> unplaced;  // links an end of which is not found
  bool place_all_links = true;     // after SetNodes or SetLinks
  bool retry_unplaced = false;     // a node named its pins anew
  std::vector<int> dirty;          // nodes whose links' curves moved
  // Changes whenever the curves may have moved: the gathered curves are kept
  // while it and the view stay as they were.
  uint64_t geometry = 1;
  int nodes_drawn_bound = kLeastNodesDrawn;  // of the last frame
  // The pins of nodes' row blocks, kept from the layout that named them, and
  // the other pins of nodes laid out.
  HashMap<int, PinPlace> pin_places;
  HashMap<int, FreePin> free_pins;
  // The selection in selection order, and the same ids as a set: asked once per
  // node drawn, so a large selection costs no search per node.
  std::vector<int> selected;
  HashSet<int> selected_set;
  HashMap<int, ImVec2> pin_positions;  // as laid out in the last frame
  Interaction interaction = Interaction::None;
  ImVec2 box_start_grid = ImVec2(0, 0);
  // Mouse position the last pan or node-drag step moved from: movements are
  // measured from the press, not from the previous frame (a move and a press
  // that arrive in one frame must not move anything).
  ImVec2 drag_last = ImVec2(0, 0);
  int drag_pin = 0;
  bool drag_pin_output = false;  // the dragged pin is an output
  int drag_pin_node = 0;         // id of the dragged pin's node
  // Hover of the last frame, for the hovered colours of this one.
  int hovered_node = 0;
  int hovered_pin = 0;
  int64_t hovered_link = 0;
  bool has_hovered_link = false;
};

namespace {

// The pin rows being laid out.
struct RowsInProgress {
  bool active = false;
  int block = 0;
  int count = 0;
  float x = 0.0f, top = 0.0f, pitch = 0.0f, height = 0.0f;
};

// What a node's layout may change for its links, as it was before the layout.
struct LayoutBefore {
  bool laid_out = false;
  ImVec2 size;
  std::vector<RowBlock> blocks;  // without their pin ids
};

// A node in view as the choice of the nodes drawn weighs it: the selected
// first, then the nearest to the view's centre, then the one on top.
struct RankedNode {
  bool selected = false;
  float distance = 0.0f;
  uint32_t order = 0;
  NodeState* state = nullptr;
};

// What the gathered link curves were gathered for.
struct GatherKey {
  const EditorContext* editor = nullptr;
  ImVec2 origin, canvas_min, canvas_max;
  uint64_t geometry = 0;
  float margin = 0.0f;
  bool operator==(const GatherKey& o) const {
    return editor == o.editor && origin.x == o.origin.x && origin.y == o.origin.y && canvas_min.x == o.canvas_min.x &&
           canvas_min.y == o.canvas_min.y && canvas_max.x == o.canvas_max.x && canvas_max.y == o.canvas_max.y &&
           geometry == o.geometry && margin == o.margin;
  }
};

struct Context {
  Style style;
  IO io;
  std::unique_ptr<EditorContext> default_editor;
  EditorContext* editor = nullptr;
  std::vector<std::pair<int, unsigned int>> color_stack;  // (item, previous colour)

  // The frame being built.
  ImDrawList* draw_list = nullptr;
  ImDrawListSplitter canvas_splitter;  // 0: grid and links, 1: nodes
  ImDrawListSplitter node_splitter;    // 0: node background, 1: node content
  ImVec2 canvas_min, canvas_max;
  std::vector<FrameNode> nodes;
  std::vector<FramePin> pins;
  HashMap<int, size_t> pin_index;  // pin id -> index into pins (the first pin of that id)
  // The nodes the caller shows this frame (NodesToShow), in their order.
  std::vector<int> to_show;
  int current_node = -1;
  int current_pin = -1;
  bool node_has_title = false;
  // The node being laid out: its state, its colours as at BeginNode, its key.
  NodeState* node_state = nullptr;
  unsigned int node_colors[ColorStyle_Count] = {};
  bool node_keyed = false;
  uint64_t node_key = 0;
  bool node_changed = false;  // its rows are named again
  bool node_named_pins = false;  // some of its rows were named again
  int node_blocks = 0;        // row blocks begun in it
  LayoutBefore node_before;
  RowsInProgress rows;
  // What NodeShown said of the node it asked to be laid out.
  bool shown_pending = false;
  int shown_node = 0;
  uint64_t shown_key = 0;
  bool shown_changed = false;
  bool shown_drawn = true;
  // The node being laid out is drawn (false: measured and placed only).
  bool node_drawn = true;

  // The nodes in view a frame draws: those chosen at its start (all of them,
  // `draw_all`, when they are few enough), and of the nodes never laid out as
  // many as `new_nodes_drawn` allows, in the order they come.
  bool draw_all = true;
  size_t new_nodes_drawn = 0;
  size_t nodes_not_drawn = 0;       // in view, past those drawn
  std::vector<NodeState*> in_view;  // scratch of the choice, kept for its room
  std::vector<int> drawn_ids;       // scratch of the choice
  std::vector<RankedNode> ranked;   // scratch of the choice

  // The link curves, gathered again only when the view or what the curves join
  // moved (kept for their room too).
  GatherKey gathered;
  bool gathered_valid = false;
  std::vector<LinkCandidate> candidates;
  std::vector<LinkCurve> curves;
  HashMap<CurveKey, uint32_t> curve_index;
  HashMap<int, UndrawnLinks> undrawn;  // by pin
  size_t undrawn_elsewhere = 0;        // links past the curves joining no pin in view
  int hovered_curve = -1;
  // Links from this node are drawn in this colour in this frame (0: none).
  int highlight_node = 0;
  unsigned int highlight_color = 0;

  // Results of the last EndNodeEditor.
  bool editor_hovered = false;
  int hovered_node = 0;
  bool has_hovered_node = false;
  int hovered_pin = 0;
  bool has_hovered_pin = false;
  int64_t hovered_link = 0;
  bool has_hovered_link = false;
  bool link_started = false;
  int link_started_pin = 0;
  bool link_dropped = false;
  bool link_refused = false;  // dropped over a pin that did not take it
  int link_refused_start = 0;
  int link_refused_end = 0;
  bool link_created = false;
  int link_created_start = 0;
  int link_created_end = 0;
  bool link_destroyed = false;
  int64_t link_destroyed_id = 0;
  bool node_drag_ended = false;
};

// The widget context, made by CreateContext (none at start).
struct NodeCanvasState {
  std::unique_ptr<Context> context;
};

std::unique_ptr<Context>& context_slot() { return process_state<NodeCanvasState>().context; }

Context& ctx() { return *context_slot(); }
EditorContext& editor() { return *ctx().editor; }

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 sub(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
bool finite(ImVec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool same(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

// Screen position of the grid origin.
ImVec2 grid_origin() { return add(ctx().canvas_min, editor().panning); }
float node_canvas_distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
  const ImVec2 ab = sub(b, a);
  const ImVec2 ap = sub(p, a);
  const float len2 = ab.x * ab.x + ab.y * ab.y;
  float t = len2 > 0.0f ? (ap.x * ab.x + ap.y * ab.y) / len2 : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  const ImVec2 q(a.x + ab.x * t - p.x, a.y + ab.y * t - p.y);
  return std::sqrt(q.x * q.x + q.y * q.y);
}

constexpr int kLinkSegments = 24;

// The link's curve: from an output (leaving to the right) to an input (entering from the left).
void link_curve(ImVec2 from, ImVec2 to, ImVec2 out[4]) {
  const float offset = std::max(std::fabs(to.x - from.x) * 0.5f, 30.0f);
  out[0] = from;
  out[1] = ImVec2(from.x + offset, from.y);
  out[2] = ImVec2(to.x - offset, to.y);
  out[3] = to;
}

ImVec2 bezier_point(const ImVec2 p[4], float t) {
  const float u = 1.0f - t;
  const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return ImVec2(a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x, a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y);
}

float distance_to_curve(ImVec2 point, const ImVec2 p[4]) {
  float best = 1e30f;
  ImVec2 previous = p[0];
  for (int i = 1; i <= kLinkSegments; ++i) {
    const ImVec2 next = bezier_point(p, static_cast<float>(i) / kLinkSegments);
    best = std::min(best, node_canvas_distance_to_segment(point, previous, next));
    previous = next;
  }
  return best;
}

void draw_curve(ImDrawList* dl, ImVec2 from, ImVec2 to, unsigned int color, float thickness) {
  ImVec2 p[4];
  link_curve(from, to, p);
  dl->AddBezierCubic(p[0], p[1], p[2], p[3], color, thickness, kLinkSegments);
}

void draw_pin(ImDrawList* dl, const FramePin& pin, bool hovered) {
  const Style& s = ctx().style;
  const unsigned int color = hovered ? pin.hovered_color : pin.color;
  const ImVec2 c = pin.pos;
  switch (pin.shape) {
    case PinShape_Circle:
      dl->AddCircle(c, s.pin_circle_radius, color, 0, s.pin_line_thickness);
      break;
    case PinShape_CircleFilled:
      dl->AddCircleFilled(c, s.pin_circle_radius, color);
      break;
    case PinShape_Triangle:
    case PinShape_TriangleFilled: {
      const float side = s.pin_triangle_side;
      const float h = side * 0.5f * std::sqrt(3.0f);
      const ImVec2 a(c.x - h / 3.0f, c.y - side * 0.5f), b(c.x + 2.0f * h / 3.0f, c.y), d(c.x - h / 3.0f, c.y + side * 0.5f);
      if (pin.shape == PinShape_Triangle) {
        dl->AddTriangle(a, b, d, color, s.pin_line_thickness);
      } else {
        dl->AddTriangleFilled(a, b, d, color);
      }
      break;
    }
    case PinShape_Quad:
    case PinShape_QuadFilled: {
      const float h = s.pin_quad_side * 0.5f;
      const ImVec2 a(c.x - h, c.y - h), b(c.x + h, c.y + h);
      if (pin.shape == PinShape_Quad) {
        dl->AddRect(a, b, color, 0.0f, 0, s.pin_line_thickness);
      } else {
        dl->AddRectFilled(a, b, color);
      }
      break;
    }
  }
  // A hovered outline pin is filled so the target of a link drag shows.
  if (hovered && (pin.shape == PinShape_Circle)) dl->AddCircleFilled(c, s.pin_circle_radius, color);
}

// A pin laid out in this frame: one look-up, never a walk through the frame's pins.
const FramePin* frame_pin(int id) {
  const Context& c = ctx();
  const auto it = c.pin_index.find(id);
  return it == c.pin_index.end() ? nullptr : &c.pins[it->second];
}

// The row a pin was last found at: links often join one pin many times, or
// the rows of one node in order, so the next look-up tries the same row and
// the next one before the table of every row's pin.
struct RowMemo {
  const NodeState* state = nullptr;
  int node = 0;
  int block = 0;
  int row = 0;
};

// A node takes part in a frame when it is one of the canvas's nodes, or when
// the frame laid it out.
bool takes_part(const EditorContext& e, const NodeState& state) {
  return state.present || (state.laid_out && state.frame == e.frame);
}

// Where the node lies on the screen: as the frame laid it out, else where its
// grid position put it at the frame's start; (0, 0) before it was laid out.
ImVec2 node_screen_min(const EditorContext& e, const NodeState& state) {
  if (!state.laid_out) return ImVec2(0, 0);
  return state.frame == e.frame ? state.screen_min : add(e.origin, state.grid_pos);
}

// Where a pin lies on its node: its node (which takes part in the editor's
// frame) and its place from the node's top-left corner. A pin of a row block
// lies on its row, any other pin where its node's last layout put it.
struct PinSpot {
  const NodeState* node = nullptr;
  ImVec2 offset;
  bool output = false;
};

bool pin_spot(const EditorContext& e, int id, PinSpot* spot, RowMemo* memo = nullptr) {
  const auto in_row = [id](const NodeState& state, int block, int row) {
    if (block < 0 || static_cast<size_t>(block) >= state.blocks.size()) return false;
    const std::vector<int>& ids = state.blocks[static_cast<size_t>(block)].ids;
    return row >= 0 && static_cast<size_t>(row) < ids.size() && ids[static_cast<size_t>(row)] == id;
  };
  RowMemo found;
  if (memo && memo->state && in_row(*memo->state, memo->block, memo->row)) {
    found = *memo;
  } else if (memo && memo->state && in_row(*memo->state, memo->block, memo->row + 1)) {
    found = *memo;
    ++found.row;
  } else {
    const auto place = e.pin_places.find(id);
    if (place == e.pin_places.end()) {
      const auto free_pin = e.free_pins.find(id);
      if (free_pin == e.free_pins.end()) return false;
      const auto node = e.nodes.find(free_pin->second.node);
      if (node == e.nodes.end() || !takes_part(e, node->second)) return false;
      *spot = PinSpot{&node->second, free_pin->second.offset, free_pin->second.output};
      return true;
    }
    const auto node = e.nodes.find(place->second.node);
    if (node == e.nodes.end() || !in_row(node->second, place->second.block, place->second.row)) return false;
    found = RowMemo{&node->second, place->second.node, place->second.block, place->second.row};
  }
  if (memo) *memo = found;
  const NodeState& state = *found.state;
  if (!takes_part(e, state)) return false;
  const RowBlock& block = state.blocks[static_cast<size_t>(found.block)];
  spot->node = &state;
  spot->output = block.output;
  spot->offset = ImVec2(block.output ? state.size.x : 0.0f,
                        block.top + static_cast<float>(found.row) * block.pitch + block.height * 0.5f);
  return true;
}

// Where a pin is on the screen in the editor's last frame, by its spot.
bool spot_pin_end(const EditorContext& e, int id, PinEnd* end, RowMemo* memo = nullptr) {
  PinSpot spot;
  if (!pin_spot(e, id, &spot, memo)) return false;
  end->id = id;
  end->output = spot.output;
  end->node = spot.node->id;
  end->pos = add(node_screen_min(e, *spot.node), spot.offset);
  return true;
}

// Where a pin is in this frame: as laid out, else by its spot.
bool pin_end(int id, PinEnd* end, RowMemo* memo = nullptr) {
  const Context& c = ctx();
  if (const FramePin* pin = frame_pin(id)) {
    *end = PinEnd{id, pin->pos, pin->output, c.nodes[static_cast<size_t>(pin->node)].id};
    return true;
  }
  return spot_pin_end(editor(), id, end, memo);
}

void selection_clear(EditorContext& e) {
  e.selected.clear();
  e.selected_set.clear();
}

void selection_add(EditorContext& e, int id) {
  if (e.selected_set.insert(id).second) e.selected.push_back(id);
}

// The bounding box of a curve's control points (a link lies inside it).
void curve_box(const ImVec2 p[4], ImVec2* lo, ImVec2* hi) {
  *lo = ImVec2(std::min(std::min(p[0].x, p[1].x), std::min(p[2].x, p[3].x)),
               std::min(std::min(p[0].y, p[1].y), std::min(p[2].y, p[3].y)));
  *hi = ImVec2(std::max(std::max(p[0].x, p[1].x), std::max(p[2].x, p[3].x)),
               std::max(std::max(p[0].y, p[1].y), std::max(p[2].y, p[3].y)));
}

// A link lies inside the bounding box of its curve's control points.
bool link_may_cross(const ImVec2 p[4], ImVec2 lo, ImVec2 hi, float margin) {
  ImVec2 box_lo, box_hi;
  curve_box(p, &box_lo, &box_hi);
  return box_lo.x - margin <= hi.x && lo.x <= box_hi.x + margin && box_lo.y - margin <= hi.y &&
         lo.y <= box_hi.y + margin;
}

bool rects_overlap(ImVec2 a0, ImVec2 a1, ImVec2 b0, ImVec2 b1) {
  return a0.x <= b1.x && b0.x <= a1.x && a0.y <= b1.y && b0.y <= a1.y;
}

// How far the point lies outside the canvas (0 inside it).
float outside_canvas(ImVec2 p) {
  const Context& c = ctx();
  return std::max({0.0f, c.canvas_min.x - p.x, p.x - c.canvas_max.x, c.canvas_min.y - p.y, p.y - c.canvas_max.y});
}

// The whole pixels a curve's ends fall on (a curve is made from its ends alone).
CurveKey curve_key(ImVec2 from, ImVec2 to) {
  // Adding 0 makes a rounded -0 the same key as 0.
  const auto bits = [](float v) { return static_cast<uint64_t>(std::bit_cast<uint32_t>(std::nearbyint(v) + 0.0f)); };
  return {bits(from.x) << 32 | bits(from.y), bits(to.x) << 32 | bits(to.y)};
}

// The node's rectangle grown by what is drawn around it (its pins, its border).
ImVec2 node_margin() {
  const Style& s = ctx().style;
  return ImVec2(s.pin_hover_radius + s.node_border_thickness, s.pin_hover_radius + s.node_border_thickness);
}

// --- what the canvas keeps of its nodes and links ---------------------------------

// Whatever may move a link's curve changed: the curves are gathered again.
void geometry_changed(EditorContext& e) { ++e.geometry; }

// The node's links are placed again (its place, its size or its pins changed).
void mark_dirty(EditorContext& e, NodeState& state) {
  if (!state.dirty) {
    state.dirty = true;
    e.dirty.push_back(state.id);
  }
  geometry_changed(e);
}

// A node of the canvas that was laid out has its rectangle in the node index; any other none.
void index_node(EditorContext& e, NodeState& state) {
  if (!state.present || !state.laid_out) {
    if (state.slot != kNoSlot) {
      e.node_index.erase(state.slot);
      e.free_slots.push_back(state.slot);
      state.slot = kNoSlot;
    }
    return;
  }
  if (state.slot == kNoSlot) {
    if (e.free_slots.empty()) {
      state.slot = static_cast<uint32_t>(e.slot_nodes.size());
      e.slot_nodes.push_back(state.id);
    } else {
      state.slot = e.free_slots.back();
      e.free_slots.pop_back();
      e.slot_nodes[state.slot] = state.id;
    }
  }
  e.node_index.set(state.slot, state.grid_pos.x, state.grid_pos.y, state.grid_pos.x + state.size.x,
                   state.grid_pos.y + state.size.y);
}

void move_node(EditorContext& e, NodeState& state, ImVec2 grid_pos) {
  if (same(state.grid_pos, grid_pos)) return;
  state.grid_pos = grid_pos;
  index_node(e, state);
  mark_dirty(e, state);
}

// The node of a slot of the node index.
NodeState* slot_node(EditorContext& e, uint32_t slot) {
  if (slot >= e.slot_nodes.size()) return nullptr;
  const auto it = e.nodes.find(e.slot_nodes[slot]);
  return it == e.nodes.end() || it->second.slot != slot ? nullptr : &it->second;
}

// Where a link's ends lie in grid space, output first; false while an end is not found.
bool link_grid_ends(const EditorContext& e, const CanvasLink& link, PinSpot* from, PinSpot* to) {
  PinSpot a, b;
  if (!pin_spot(e, link.start, &a) || !pin_spot(e, link.end, &b)) return false;
  *from = a.output ? a : b;
  *to = a.output ? b : a;
  return true;
}

// Puts the link's curve box in the link index (or takes it out while an end is
// not found); true when placed.
bool place_link(EditorContext& e, uint32_t k) {
  CanvasLink& link = e.links[k];
  PinSpot from, to;
  if (!link_grid_ends(e, link, &from, &to)) {
    e.link_index.erase(k);
    link.placed = false;
    return false;
  }
  link.from_node = from.node->id;
  link.to_node = to.node->id;
  ImVec2 p[4];
  link_curve(add(from.node->grid_pos, from.offset), add(to.node->grid_pos, to.offset), p);
  ImVec2 lo, hi;
  curve_box(p, &lo, &hi);
  e.link_index.set(k, lo.x, lo.y, hi.x, hi.y);
  link.placed = true;
  return true;
}

void add_node_links(EditorContext& e, uint32_t k) {
  CanvasLink& link = e.links[k];
  if (link.linked) return;
  link.linked = true;
  e.node_links[link.from_node].push_back(k);
  if (link.to_node != link.from_node) e.node_links[link.to_node].push_back(k);
}

// Brings the link index up to what the nodes are now: every link after the
// nodes or links were named, the links of the nodes that moved or were laid out
// anew, and the links not placed yet after a node named its pins.
void update_links(EditorContext& e) {
  if (e.place_all_links) {
    e.link_index.clear();
    e.node_links.clear();
    e.unplaced.clear();
    for (uint32_t k = 0; k < e.links.size(); ++k) {
      e.links[k].linked = false;
      if (place_link(e, k)) {
        add_node_links(e, k);
      } else {
        e.unplaced.push_back(k);
      }
    }
    e.place_all_links = false;
    e.retry_unplaced = false;
    for (int id : e.dirty) e.nodes[id].dirty = false;
    e.dirty.clear();
    geometry_changed(e);
    return;
  }
  if (e.retry_unplaced) {
    size_t kept = 0;
    for (uint32_t k : e.unplaced) {
      if (place_link(e, k)) {
        add_node_links(e, k);
      } else {
        e.unplaced[kept++] = k;
      }
    }
    if (kept != e.unplaced.size()) geometry_changed(e);
    e.unplaced.resize(kept);
    e.retry_unplaced = false;
  }
  for (int id : e.dirty) {
    e.nodes[id].dirty = false;
    const auto it = e.node_links.find(id);
    if (it == e.node_links.end()) continue;
    for (uint32_t k : it->second) {
      // An end that is not found any more waits with the links not placed.
      if (e.links[k].placed && !place_link(e, k)) e.unplaced.push_back(k);
    }
  }
  e.dirty.clear();
}

// A link dragged from the editor's drag pin may be dropped on this pin: the
// other kind, another node, and the owner's own check.
bool drop_accepted(const EditorContext& e, const FramePin* to) {
  const Context& c = ctx();
  if (!to || to->output == e.drag_pin_output || c.nodes[static_cast<size_t>(to->node)].id == e.drag_pin_node) {
    return false;
  }
  return !c.io.link_acceptable || c.io.link_acceptable(e.drag_pin, to->id);
}

void start_link_drag(EditorContext& e, const PinEnd& from) {
  e.interaction = Interaction::LinkDrag;
  e.drag_pin = from.id;
  e.drag_pin_output = from.output;
  e.drag_pin_node = from.node;
}
// The link curves that may cross the view: the links whose curve boxes meet it,
// found in the link index. Candidates whose ends fall on the same pixels are
// one curve. Past kMostLinkCurves curves, links with both ends in view come
// first, then those whose farther end lies nearest the view; the rest are
// counted at the pin in view they join, or as joining none. The curves are kept
// in the links' order (later ones on top). Gathered again only when the view
// or what the links join moved since the last gathering.
void gather_link_curves(EditorContext& e) {
  Context& c = ctx();
  c.hovered_curve = -1;
  update_links(e);
  // A link whose curve (with its stroke's width and edge) stays outside the
  // canvas draws nothing that shows.
  const float margin = c.style.link_thickness + 1.0f;
  const GatherKey key{&e, e.origin, c.canvas_min, c.canvas_max, e.geometry, margin};
  if (c.gathered_valid && c.gathered == key) return;
  c.gathered = key;
  c.gathered_valid = true;
  c.candidates.clear();
  c.curves.clear();
  c.curve_index.clear();
  c.undrawn.clear();
  c.undrawn_elsewhere = 0;
  // One memo for each end, as the links of a pin are found together.
  RowMemo start_memo, end_memo;
  // The index holds the boxes in grid space; a pixel more around them for the
  // rounding between the two spaces (the test below is exact).
  const ImVec2 lo = sub(c.canvas_min, e.origin), hi = sub(c.canvas_max, e.origin);
  e.link_index.query(lo.x - margin - 1.0f, lo.y - margin - 1.0f, hi.x + margin + 1.0f, hi.y + margin + 1.0f,
                     [&](uint32_t k) {
                       const CanvasLink& link = e.links[k];
                       PinEnd a, b;
                       if (!pin_end(link.start, &a, &start_memo) || !pin_end(link.end, &b, &end_memo)) return;
                       const PinEnd& from = a.output ? a : b;
                       const PinEnd& to = a.output ? b : a;
                       if (!finite(from.pos) || !finite(to.pos)) return;
                       ImVec2 p[4];
                       link_curve(from.pos, to.pos, p);
                       if (!link_may_cross(p, c.canvas_min, c.canvas_max, margin)) return;
                       const float priority = std::max(outside_canvas(from.pos), outside_canvas(to.pos));
                       c.candidates.push_back(LinkCandidate{from.pos, to.pos, from.id, to.id, priority, k});
                     });
  const auto first = [](const LinkCandidate& x, const LinkCandidate& y) {
    return x.priority != y.priority ? x.priority < y.priority : x.link < y.link;
  };
  std::vector<LinkCandidate>& candidates = c.candidates;
  const size_t most = static_cast<size_t>(kMostLinkCurves);
  // In order only as far as the curves drawn may reach: twice their number
  // first, the rest when merged ends leave room. Fewer are taken in the links'
  // order, as the index finds them in no order of theirs.
  size_t ordered = candidates.size();
  if (candidates.size() > most) {
    ordered = std::min(candidates.size(), 2 * most);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(ordered), candidates.end(),
                      first);
  } else {
    std::sort(candidates.begin(), candidates.end(),
              [](const LinkCandidate& x, const LinkCandidate& y) { return x.link < y.link; });
  }
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (k == ordered && c.curves.size() < most) {
      std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(), first);
      ordered = candidates.size();
    }
    const LinkCandidate& x = candidates[k];
    const CurveKey curve = curve_key(x.from, x.to);
    if (const auto it = c.curve_index.find(curve); it != c.curve_index.end()) {
      LinkCurve& merged = c.curves[it->second];
      merged.link = std::max(merged.link, x.link);
      continue;
    }
    if (c.curves.size() < most) {
      c.curve_index.emplace(curve, static_cast<uint32_t>(c.curves.size()));
      c.curves.push_back(LinkCurve{x.from, x.to, x.link});
      continue;
    }
    const bool from_in_view = outside_canvas(x.from) == 0.0f;
    if (from_in_view || outside_canvas(x.to) == 0.0f) {
      UndrawnLinks& undrawn = c.undrawn[from_in_view ? x.from_pin : x.to_pin];
      undrawn.pos = from_in_view ? x.from : x.to;
      undrawn.output = from_in_view;
      ++undrawn.count;
    } else {
      ++c.undrawn_elsewhere;
    }
  }
  std::sort(c.curves.begin(), c.curves.end(), [](const LinkCurve& x, const LinkCurve& y) { return x.link < y.link; });
}

// The curves in the links' colour; those from the node SetLinkHighlight names
// in its colour, the hovered one in the hovered colour.
void draw_link_curves(const EditorContext& e) {
  Context& c = ctx();
  ImDrawList* dl = c.draw_list;
  for (size_t k = 0; k < c.curves.size(); ++k) {
    const LinkCurve& curve = c.curves[k];
    const CanvasLink& link = e.links[curve.link];
    const bool hovered = c.hovered_curve == static_cast<int>(k);
    const bool lit = c.highlight_node != 0 && link.from_node == c.highlight_node;
    const unsigned int color = hovered ? c.style.colors[ColorStyle_LinkHovered]
                               : lit   ? c.highlight_color
                                       : c.style.colors[ColorStyle_Link];
    draw_curve(dl, curve.from, curve.to, color, c.style.link_thickness);
  }
}

// A count drawn over whatever lies there: its text on a plate that hides the
// curves and nodes below it, so the text reads on a bundle of links or a node
// as well as on the grid.
void draw_count(ImDrawList* dl, ImVec2 at, const std::string& text, unsigned int color) {
  const Context& c = ctx();
  const ImVec2 size = ui_text_size(text);
  constexpr float kPad = 2.0f;
  dl->AddRectFilled(ImVec2(at.x - kPad, at.y - kPad), ImVec2(at.x + size.x + kPad, at.y + size.y + kPad),
                    c.style.colors[ColorStyle_CountBackground]);
  ui_text_add(dl, at, color, text);
}

// The counts of what a frame did not draw, over everything else the canvas
// draws: beside the pin in view each link not drawn joins (right of an output,
// left of an input), and in the canvas's corner the links joining no pin in
// view and the nodes in view not drawn. The counts of links are in the links'
// colour, that of nodes in the text's.
void draw_undrawn_counts() {
  const Context& c = ctx();
  ImDrawList* dl = c.draw_list;
  const unsigned int links = c.style.colors[ColorStyle_Link];
  const float line = ImGui::GetTextLineHeight();
  const float gap = c.style.pin_hover_radius;
  for (const auto& [pin, undrawn] : c.undrawn) {
    const std::string text = "+" + count_grouped(undrawn.count);
    const float width = ui_text_size(text).x;
    const float x = undrawn.output ? undrawn.pos.x + gap : undrawn.pos.x - gap - width;
    draw_count(dl, ImVec2(x, undrawn.pos.y - line * 0.5f), text, links);
  }
  float y = c.canvas_max.y - line - 4.0f;
  if (c.undrawn_elsewhere > 0) {
    draw_count(dl, ImVec2(c.canvas_min.x + 4.0f, y), count_grouped(c.undrawn_elsewhere) + " more links not drawn",
               links);
    y -= line + 6.0f;
  }
  if (c.nodes_not_drawn > 0) {
    draw_count(dl, ImVec2(c.canvas_min.x + 4.0f, y), count_grouped(c.nodes_not_drawn) + " more nodes not drawn",
               ImGui::GetColorU32(ImGuiCol_Text));
  }
}

void find_hover(ImVec2 mouse) {
  Context& c = ctx();
  const Style& s = c.style;
  c.has_hovered_pin = c.has_hovered_node = c.has_hovered_link = false;
  c.hovered_curve = -1;
  if (!c.editor_hovered) return;
  // Nodes drawn later lie on top: the topmost node under the mouse, and a pin
  // only where no node drawn after its own covers the mouse (a pin under
  // another node's title is hidden by it).
  // Nodes not drawn are not there for the mouse.
  int top = -1;
  for (int k = static_cast<int>(c.nodes.size()) - 1; k >= 0; --k) {
    const FrameNode& node = c.nodes[static_cast<size_t>(k)];
    if (node.drawn && mouse.x >= node.min.x && mouse.x <= node.max.x && mouse.y >= node.min.y &&
        mouse.y <= node.max.y) {
      top = k;
      break;
    }
  }
  float best = s.pin_hover_radius;
  for (const FramePin& pin : c.pins) {
    if (pin.node < top || !c.nodes[static_cast<size_t>(pin.node)].drawn) continue;
    const ImVec2 d = sub(mouse, pin.pos);
    const float dist = std::sqrt(d.x * d.x + d.y * d.y);
    if (dist <= best) {
      best = dist;
      c.hovered_pin = pin.id;
      c.has_hovered_pin = true;
    }
  }
  if (c.has_hovered_pin) return;
  if (top >= 0) {
    c.hovered_node = c.nodes[static_cast<size_t>(top)].id;
    c.has_hovered_node = true;
    return;
  }
  // The curves drawn: the nearest one, of two as near the one drawn later.
  best = s.link_hover_distance;
  for (size_t k = 0; k < c.curves.size(); ++k) {
    ImVec2 p[4];
    link_curve(c.curves[k].from, c.curves[k].to, p);
    if (!link_may_cross(p, mouse, mouse, best)) continue;
    const float dist = distance_to_curve(mouse, p);
    if (dist <= best) {
      best = dist;
      c.hovered_curve = static_cast<int>(k);
      c.hovered_link = editor().links[c.curves[k].link].id;
      c.has_hovered_link = true;
    }
  }
}

void begin_interaction(ImVec2 mouse) {
  Context& c = ctx();
  EditorContext& e = editor();
  const bool left = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  const bool middle = ImGui::IsMouseClicked(ImGuiMouseButton_Middle);
  const bool emulated_pan = left && c.io.emulate_three_button_mouse && c.io.emulate_three_button_modifier &&
                            *c.io.emulate_three_button_modifier;
  e.drag_last = mouse;
  if (middle || emulated_pan) {
    e.interaction = Interaction::Pan;
    return;
  }
  if (!left) return;
  if (const FramePin* pin = c.has_hovered_pin ? frame_pin(c.hovered_pin) : nullptr) {
    start_link_drag(e, PinEnd{pin->id, pin->pos, pin->output, c.nodes[static_cast<size_t>(pin->node)].id});
    c.link_started = true;
    c.link_started_pin = c.hovered_pin;
    return;
  }
  if (c.has_hovered_node) {
    if (!IsNodeSelected(c.hovered_node)) {
      selection_clear(e);
      selection_add(e, c.hovered_node);
    }
    e.interaction = Interaction::NodeDrag;
    return;
  }
  if (c.hovered_curve >= 0 && c.io.link_detach_modifier && *c.io.link_detach_modifier) {
    // The link the curve was drawn from.
    const CanvasLink& link = e.links[c.curves[static_cast<size_t>(c.hovered_curve)].link];
    PinEnd a, b;
    if (pin_end(link.start, &a) && pin_end(link.end, &b)) {
      // The end nearer the mouse is picked up; the link stays held by the other one.
      const ImVec2 da = sub(mouse, a.pos), db = sub(mouse, b.pos);
      const bool near_start = da.x * da.x + da.y * da.y <= db.x * db.x + db.y * db.y;
      start_link_drag(e, near_start ? b : a);
      c.link_destroyed = true;
      c.link_destroyed_id = link.id;
      return;
    }
  }
  e.interaction = Interaction::BoxSelect;
  e.box_start_grid = sub(mouse, grid_origin());
  selection_clear(e);
}

// A selection box takes every node of the frame it meets, in the nodes' order:
// the canvas's nodes from the node index, and the nodes the frame laid out besides.
void box_select(EditorContext& e, ImVec2 box_min, ImVec2 box_max) {
  Context& c = ctx();
  selection_clear(e);
  std::vector<std::pair<uint64_t, int>> taken;  // (order, id)
  const ImVec2 lo = sub(box_min, e.origin), hi = sub(box_max, e.origin);
  e.node_index.query(lo.x, lo.y, hi.x, hi.y, [&](uint32_t slot) {
    const NodeState* state = slot_node(e, slot);
    if (!state || !state->present) return;
    const ImVec2 min = node_screen_min(e, *state);
    if (rects_overlap(box_min, box_max, min, add(min, state->size))) taken.emplace_back(state->order, state->id);
  });
  for (size_t k = 0; k < c.nodes.size(); ++k) {
    const FrameNode& node = c.nodes[k];
    if (node.state->present || !rects_overlap(box_min, box_max, node.min, node.max)) continue;
    taken.emplace_back((uint64_t{1} << 32) + k, node.id);
  }
  std::sort(taken.begin(), taken.end());
  for (const auto& [order, id] : taken) selection_add(e, id);
}

void continue_interaction(ImVec2 mouse) {
  Context& c = ctx();
  EditorContext& e = editor();
  ImDrawList* dl = c.draw_list;
  // A mouse outside the window (no valid position) moves nothing.
  const bool valid = ImGui::IsMousePosValid(&mouse);
  const ImVec2 delta = valid ? sub(mouse, e.drag_last) : ImVec2(0, 0);
  if (valid) e.drag_last = mouse;
  switch (e.interaction) {
    case Interaction::None:
      break;
    case Interaction::Pan: {
      const bool held = ImGui::IsMouseDown(ImGuiMouseButton_Middle) || ImGui::IsMouseDown(ImGuiMouseButton_Left);
      if (held) {
        e.panning = add(e.panning, delta);
      } else {
        e.interaction = Interaction::None;
      }
      break;
    }
    case Interaction::NodeDrag:
      if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        for (int id : e.selected) {
          NodeState& node = e.nodes[id];
          move_node(e, node, add(node.grid_pos, delta));
        }
      } else {
        e.interaction = Interaction::None;
        c.node_drag_ended = true;
      }
      break;
    case Interaction::BoxSelect: {
      const ImVec2 start = add(e.box_start_grid, grid_origin());
      const ImVec2 box_min(std::min(start.x, mouse.x), std::min(start.y, mouse.y));
      const ImVec2 box_max(std::max(start.x, mouse.x), std::max(start.y, mouse.y));
      box_select(e, box_min, box_max);
      if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        dl->AddRectFilled(box_min, box_max, c.style.colors[ColorStyle_BoxSelector]);
        dl->AddRect(box_min, box_max, c.style.colors[ColorStyle_BoxSelectorOutline]);
      } else {
        e.interaction = Interaction::None;
      }
      break;
    }
    case Interaction::LinkDrag: {
      PinEnd from;
      const bool has_from = pin_end(e.drag_pin, &from);
      const FramePin* over = c.has_hovered_pin ? frame_pin(c.hovered_pin) : nullptr;
      const bool joinable = has_from && drop_accepted(e, over);
      if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        if (has_from) {
          const ImVec2 target = joinable ? over->pos : mouse;
          if (from.output) {
            draw_curve(dl, from.pos, target, c.style.colors[ColorStyle_Link], c.style.link_thickness);
          } else {
            draw_curve(dl, target, from.pos, c.style.colors[ColorStyle_Link], c.style.link_thickness);
          }
        }
        break;
      }
      e.interaction = Interaction::None;
      if (joinable) {
        c.link_created = true;
        c.link_created_start = from.id;
        c.link_created_end = over->id;
      } else {
        c.link_dropped = true;
        if (over && over->id != e.drag_pin) {
          c.link_refused = true;
          c.link_refused_start = e.drag_pin;
          c.link_refused_end = over->id;
        }
      }
      break;
    }
  }
}

unsigned int color_u32(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

// Whether the node, as last laid out and where its grid position puts it now,
// meets the canvas (with what is drawn around it); its rectangle in `min`, `max`.
bool node_meets_view(const NodeState& state, ImVec2* min, ImVec2* max) {
  const Context& c = ctx();
  *min = add(grid_origin(), state.grid_pos);
  *max = add(*min, state.size);
  const ImVec2 margin = node_margin();
  return rects_overlap(sub(*min, margin), add(*max, margin), c.canvas_min, c.canvas_max);
}

// How far the node's rectangle lies from the point (0 when it holds it).
float distance_to_rect(ImVec2 point, ImVec2 min, ImVec2 max) {
  const float dx = std::max({0.0f, min.x - point.x, point.x - max.x});
  const float dy = std::max({0.0f, min.y - point.y, point.y - max.y});
  return std::sqrt(dx * dx + dy * dy);
}

// Which nodes in view this frame draws, and which nodes the caller shows
// (NodesToShow). The canvas's nodes in view are found in the node index. Past
// NodesDrawnBound() of them, the selected ones are drawn first, then those
// nearest the view's centre (of two as near, the one on top); the rest are
// counted. They are picked out with a partial selection, not a sort of every
// node in view. Nodes never laid out are drawn while room is left. The caller
// shows the nodes drawn and those to be laid out, in the nodes' order.
void choose_nodes_drawn(EditorContext& e) {
  Context& c = ctx();
  const double area = static_cast<double>(std::max(0.0f, c.canvas_max.x - c.canvas_min.x)) *
                      static_cast<double>(std::max(0.0f, c.canvas_max.y - c.canvas_min.y));
  e.nodes_drawn_bound = static_cast<int>(
      std::clamp(std::floor(area / kLeastNodeArea), double{kLeastNodesDrawn}, double{kMostNodesDrawn}));
  const size_t most = static_cast<size_t>(e.nodes_drawn_bound);
  c.nodes_not_drawn = 0;
  c.in_view.clear();
  const ImVec2 margin = node_margin();
  const ImVec2 lo = sub(sub(c.canvas_min, e.origin), margin), hi = add(sub(c.canvas_max, e.origin), margin);
  e.node_index.query(lo.x, lo.y, hi.x, hi.y, [&](uint32_t slot) {
    NodeState* state = slot_node(e, slot);
    ImVec2 min, max;
    if (state && state->present && state->laid_out && node_meets_view(*state, &min, &max)) c.in_view.push_back(state);
  });
  std::vector<NodeState*>& in_view = c.in_view;
  c.draw_all = in_view.size() <= most;
  if (c.draw_all) {
    c.new_nodes_drawn = most - in_view.size();
  } else {
    const ImVec2 centre((c.canvas_min.x + c.canvas_max.x) * 0.5f, (c.canvas_min.y + c.canvas_max.y) * 0.5f);
    std::vector<RankedNode>& ranked = c.ranked;
    ranked.clear();
    for (NodeState* state : in_view) {
      const ImVec2 min = add(e.origin, state->grid_pos);
      ranked.push_back(RankedNode{e.selected_set.contains(state->id),
                                  distance_to_rect(centre, min, add(min, state->size)), state->order, state});
    }
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(most), ranked.end(),
                     [](const RankedNode& x, const RankedNode& y) {
                       if (x.selected != y.selected) return x.selected;
                       if (x.distance != y.distance) return x.distance < y.distance;
                       return x.order > y.order;
                     });
    in_view.clear();
    for (size_t k = 0; k < most; ++k) in_view.push_back(ranked[k].state);
    c.nodes_not_drawn = ranked.size() - most;
    c.new_nodes_drawn = 0;
  }
  // The nodes shown: those drawn, in their order, with the nodes to be laid out.
  std::vector<int>& drawn = c.drawn_ids;
  drawn.clear();
  std::sort(in_view.begin(), in_view.end(), [](const NodeState* x, const NodeState* y) { return x->order < y->order; });
  for (NodeState* state : in_view) {
    state->chosen = e.frame;
    drawn.push_back(state->id);
  }
  std::vector<int> pending;
  pending.swap(e.pending);
  const auto order_of = [&e](int id) {
    const auto it = e.nodes.find(id);
    return it == e.nodes.end() ? UINT32_MAX : it->second.order;
  };
  // Of the nodes to be laid out, those still of the canvas's nodes.
  size_t kept = 0;
  for (int id : pending) {
    const auto it = e.nodes.find(id);
    if (it == e.nodes.end()) continue;
    it->second.pending = false;
    if (it->second.present) pending[kept++] = id;
  }
  pending.resize(kept);
  if (!std::is_sorted(pending.begin(), pending.end(), [&](int x, int y) { return order_of(x) < order_of(y); })) {
    std::stable_sort(pending.begin(), pending.end(), [&](int x, int y) { return order_of(x) < order_of(y); });
  }
  c.to_show.clear();
  c.to_show.reserve(drawn.size() + pending.size());
  size_t i = 0, j = 0;
  while (i < drawn.size() || j < pending.size()) {
    int next;
    if (j == pending.size() || (i < drawn.size() && order_of(drawn[i]) <= order_of(pending[j]))) {
      next = drawn[i++];
    } else {
      next = pending[j++];
    }
    if (c.to_show.empty() || c.to_show.back() != next) c.to_show.push_back(next);
  }
}

// A row block's pins lose their places (the block is named again or goes).
void forget_rows(EditorContext& e, int node_id, int block_index, const RowBlock& block) {
  for (int id : block.ids) {
    const auto it = e.pin_places.find(id);
    if (it != e.pin_places.end() && it->second.node == node_id && it->second.block == block_index) {
      e.pin_places.erase(it);
    }
  }
}

}  // namespace

void CreateContext() {
  auto& slot = context_slot();
  slot = std::make_unique<Context>();
  slot->default_editor = std::make_unique<EditorContext>();
  slot->editor = slot->default_editor.get();
  StyleColorsDark();
}

void DestroyContext() {
  if (NodeCanvasState* s = process_state_find<NodeCanvasState>()) s->context.reset();
}
// Asked by owners of editor contexts while they go, the process's end included:
// it never makes the state again.
bool ContextExists() {
  const NodeCanvasState* s = process_state_find<NodeCanvasState>();
  return s && s->context;
}

EditorContext* EditorContextCreate() { return new EditorContext(); }
void EditorContextFree(EditorContext* e) {
  if (ContextExists() && ctx().editor == e) ctx().editor = ctx().default_editor.get();
  delete e;
}
void EditorContextDeleter::operator()(EditorContext* e) const { delete e; }
void EditorContextSet(EditorContext* e) { ctx().editor = e ? e : ctx().default_editor.get(); }
EditorContext* EditorContextGet() { return ctx().editor; }
EditorContext* DefaultEditorContext() { return ctx().default_editor.get(); }

ImVec2 EditorContextGetPanning() { return editor().panning; }
void EditorContextResetPanning(const ImVec2& panning) { editor().panning = panning; }
ImVec2 EditorContextGetCanvasSize() { return editor().canvas_size; }

Style& GetStyle() { return ctx().style; }
IO& GetIO() { return ctx().io; }

void StyleColorsDark() {
  unsigned int* c = ctx().style.colors;
  c[ColorStyle_NodeBackground] = color_u32(50, 50, 50, 255);
  c[ColorStyle_NodeBackgroundHovered] = color_u32(75, 75, 75, 255);
  c[ColorStyle_NodeBackgroundSelected] = color_u32(75, 75, 75, 255);
  c[ColorStyle_NodeOutline] = color_u32(100, 100, 100, 255);
  c[ColorStyle_TitleBar] = color_u32(41, 74, 122, 255);
  c[ColorStyle_TitleBarHovered] = color_u32(66, 150, 250, 255);
  c[ColorStyle_TitleBarSelected] = color_u32(66, 150, 250, 255);
  c[ColorStyle_Link] = color_u32(61, 133, 224, 200);
  c[ColorStyle_LinkHovered] = color_u32(66, 150, 250, 255);
  c[ColorStyle_LinkSelected] = color_u32(66, 150, 250, 255);
  c[ColorStyle_Pin] = color_u32(53, 150, 250, 180);
  c[ColorStyle_PinHovered] = color_u32(53, 150, 250, 255);
  c[ColorStyle_BoxSelector] = color_u32(61, 133, 224, 30);
  c[ColorStyle_BoxSelectorOutline] = color_u32(61, 133, 224, 150);
  c[ColorStyle_GridBackground] = color_u32(40, 40, 50, 200);
  c[ColorStyle_GridLine] = color_u32(200, 200, 200, 40);
  c[ColorStyle_CountBackground] = color_u32(24, 24, 30, 235);
}

void PushColorStyle(ColorStyle item, unsigned int color) {
  Context& c = ctx();
  c.color_stack.emplace_back(item, c.style.colors[item]);
  c.style.colors[item] = color;
}

void PopColorStyle(int count) {
  Context& c = ctx();
  for (int i = 0; i < count && !c.color_stack.empty(); ++i) {
    c.style.colors[c.color_stack.back().first] = c.color_stack.back().second;
    c.color_stack.pop_back();
  }
}

void BeginNodeEditor() {
  Context& c = ctx();
  EditorContext& e = editor();
  ++e.frame;
  c.nodes.clear();
  c.pins.clear();
  c.pin_index.clear();
  c.current_node = c.current_pin = -1;
  c.node_state = nullptr;
  c.rows = RowsInProgress{};
  c.shown_pending = false;
  c.highlight_node = 0;
  c.editor_hovered = c.has_hovered_node = c.has_hovered_pin = c.has_hovered_link = false;
  c.link_started = c.link_dropped = c.link_refused = c.link_created = c.link_destroyed = c.node_drag_ended = false;

  ImGui::BeginChild("node_canvas", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
  c.draw_list = ImGui::GetWindowDrawList();
  c.canvas_min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  c.canvas_max = add(c.canvas_min, avail);
  e.canvas_size = avail;
  e.origin = grid_origin();
  c.canvas_splitter.Split(c.draw_list, 2);
  c.canvas_splitter.SetCurrentChannel(c.draw_list, 0);

  ImDrawList* dl = c.draw_list;
  const Style& s = c.style;
  dl->AddRectFilled(c.canvas_min, c.canvas_max, s.colors[ColorStyle_GridBackground]);
  const ImVec2 pan = e.panning;
  for (float x = std::fmod(pan.x, s.grid_spacing); x < avail.x; x += s.grid_spacing) {
    dl->AddLine(ImVec2(c.canvas_min.x + x, c.canvas_min.y), ImVec2(c.canvas_min.x + x, c.canvas_max.y),
                s.colors[ColorStyle_GridLine]);
  }
  for (float y = std::fmod(pan.y, s.grid_spacing); y < avail.y; y += s.grid_spacing) {
    dl->AddLine(ImVec2(c.canvas_min.x, c.canvas_min.y + y), ImVec2(c.canvas_max.x, c.canvas_min.y + y),
                s.colors[ColorStyle_GridLine]);
  }
  c.canvas_splitter.SetCurrentChannel(dl, 1);
  choose_nodes_drawn(e);
}

std::span<const int> NodesToShow() { return ctx().to_show; }

void EndNodeEditor() {
  Context& c = ctx();
  EditorContext& e = editor();
  ImDrawList* dl = c.draw_list;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool inside = mouse.x >= c.canvas_min.x && mouse.y >= c.canvas_min.y && mouse.x < c.canvas_max.x &&
                      mouse.y < c.canvas_max.y;
  c.editor_hovered = inside && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  gather_link_curves(e);
  find_hover(mouse);

  c.canvas_splitter.SetCurrentChannel(dl, 0);
  draw_link_curves(e);
  c.canvas_splitter.SetCurrentChannel(dl, 1);

  if (e.interaction == Interaction::None && c.editor_hovered) begin_interaction(mouse);
  continue_interaction(mouse);
  // Last: above the nodes, the links and a selection box or link being dragged.
  draw_undrawn_counts();

  // Nodes that do not take part in this frame (deleted, hidden) leave the
  // selection: each selected node is looked at, not every node.
  if (!e.selected.empty()) {
    std::vector<int> kept;
    kept.reserve(e.selected.size());
    for (int id : e.selected) {
      const auto it = e.nodes.find(id);
      if (it != e.nodes.end() && takes_part(e, it->second)) kept.push_back(id);
    }
    if (kept.size() != e.selected.size()) {
      e.selected_set = HashSet<int>(kept.begin(), kept.end());
      e.selected = std::move(kept);
    }
  }

  e.pin_positions.clear();
  e.pin_positions.reserve(c.pins.size());
  for (const FramePin& pin : c.pins) e.pin_positions.try_emplace(pin.id, pin.pos);
  e.hovered_node = c.has_hovered_node ? c.hovered_node : 0;
  e.hovered_pin = c.has_hovered_pin ? c.hovered_pin : 0;
  e.has_hovered_link = c.has_hovered_link;
  e.hovered_link = c.hovered_link;

  c.canvas_splitter.Merge(dl);
  ImGui::EndChild();
}

void SetNodes(std::span<const NodeEntry> nodes) {
  EditorContext& e = editor();
  const uint64_t round = ++e.members_round;
  std::vector<int> members;
  members.reserve(nodes.size());
  for (const NodeEntry& entry : nodes) {
    NodeState& state = e.nodes[entry.id];
    state.id = entry.id;
    if (state.named == round) continue;  // named twice: its first place
    state.named = round;
    state.order = static_cast<uint32_t>(members.size());
    members.push_back(entry.id);
    if (!state.present) {
      state.present = true;
      index_node(e, state);
    }
    const bool changed = !state.laid_out || !state.keyed || state.layout_key != entry.layout_key;
    if (changed && !state.pending) {
      state.pending = true;
      e.pending.push_back(entry.id);
    }
  }
  for (int id : e.members) {
    NodeState& state = e.nodes[id];
    if (state.named == round) continue;
    state.present = false;
    index_node(e, state);
  }
  e.members = std::move(members);
  e.place_all_links = true;
  geometry_changed(e);
}

void SetLinks(std::span<const LinkEnds> links) {
  EditorContext& e = editor();
  e.links.clear();
  e.links.reserve(links.size());
  for (const LinkEnds& link : links) e.links.push_back(CanvasLink{link.id, link.start, link.end});
  e.place_all_links = true;
  geometry_changed(e);
}

void SetLinkHighlight(int node_id, unsigned int color) {
  Context& c = ctx();
  c.highlight_node = node_id;
  c.highlight_color = color;
}

bool NodeShown(int node_id, uint64_t layout_key) {
  Context& c = ctx();
  EditorContext& e = editor();
  NodeState& state = e.nodes[node_id];
  state.id = node_id;
  const bool changed = !state.laid_out || !state.keyed || state.layout_key != layout_key;
  ImVec2 min, max;
  const bool meets_view = node_meets_view(state, &min, &max);
  bool drawn = false;
  if (state.present && state.laid_out) {
    // One of the canvas's nodes in view: the frame's choice.
    drawn = meets_view && state.chosen == e.frame;
  } else if (meets_view || !state.laid_out) {
    // A node never laid out has no size yet: wherever its corner is, it may
    // meet the view, so it takes room of the nodes drawn.
    drawn = c.new_nodes_drawn > 0;
    if (drawn) {
      --c.new_nodes_drawn;
    } else if (meets_view) {
      ++c.nodes_not_drawn;
    }
  }
  if (!changed && !drawn) return false;  // kept as last laid out
  c.shown_pending = true;
  c.shown_node = node_id;
  c.shown_key = layout_key;
  c.shown_changed = changed;
  c.shown_drawn = drawn;
  return true;
}

void BeginNode(int node_id) {
  Context& c = ctx();
  EditorContext& e = editor();
  NodeState& state = e.nodes[node_id];
  state.id = node_id;
  c.node_state = &state;
  c.node_keyed = c.shown_pending && c.shown_node == node_id;
  c.node_key = c.node_keyed ? c.shown_key : 0;
  c.node_changed = !c.node_keyed || c.shown_changed;
  c.node_drawn = !c.node_keyed || c.shown_drawn;
  c.shown_pending = false;
  c.node_named_pins = false;
  c.node_blocks = 0;
  c.rows = RowsInProgress{};
  // What the layout may change for the node's links.
  c.node_before.laid_out = state.laid_out;
  c.node_before.size = state.size;
  c.node_before.blocks.resize(state.blocks.size());
  for (size_t k = 0; k < state.blocks.size(); ++k) {
    const RowBlock& block = state.blocks[k];
    c.node_before.blocks[k] = RowBlock{block.top, block.pitch, block.height, block.output, {}};
  }
  std::copy(std::begin(c.style.colors), std::end(c.style.colors), std::begin(c.node_colors));
  FrameNode node;
  node.id = node_id;
  node.state = &state;
  node.min = add(grid_origin(), state.grid_pos);
  node.first_pin = c.pins.size();
  node.drawn = c.node_drawn;
  c.nodes.push_back(node);
  c.current_node = static_cast<int>(c.nodes.size()) - 1;
  c.node_has_title = false;
  state.frame = e.frame;

  if (c.node_drawn) {
    c.node_splitter.Split(c.draw_list, 2);
    c.node_splitter.SetCurrentChannel(c.draw_list, 1);
  } else {
    // Measured and placed, nothing drawn: a clip rectangle that no item meets
    // keeps the UI library from drawing the node's items.
    const ImVec2 nowhere(-FLT_MAX, -FLT_MAX);
    ImGui::PushClipRect(nowhere, nowhere, false);
  }
  ImGui::SetCursorScreenPos(add(node.min, c.style.node_padding));
  ImGui::PushID(node_id);
  ImGui::BeginGroup();
}

void BeginNodeTitleBar() { ImGui::BeginGroup(); }

void EndNodeTitleBar() {
  Context& c = ctx();
  ImGui::EndGroup();
  FrameNode& node = c.nodes[static_cast<size_t>(c.current_node)];
  c.node_state->title_width = ImGui::GetItemRectSize().x;
  node.title_bottom = ImGui::GetItemRectMax().y + c.style.node_padding.y;
  c.node_has_title = true;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMin().x, node.title_bottom + c.style.node_padding.y));
}

PinRows BeginPinRows(int count, bool output) {
  Context& c = ctx();
  EditorContext& e = editor();
  PinRows rows;
  if (c.current_node < 0 || !c.node_state) return rows;
  NodeState& state = *c.node_state;
  const FrameNode& node = c.nodes[static_cast<size_t>(c.current_node)];
  const int block_index = c.node_blocks++;
  if (state.blocks.size() <= static_cast<size_t>(block_index)) {
    state.blocks.resize(static_cast<size_t>(block_index) + 1);
  }
  RowBlock& block = state.blocks[static_cast<size_t>(block_index)];
  count = std::max(count, 0);
  rows.fresh = c.node_changed || block.ids.size() != static_cast<size_t>(count) || block.output != output;
  if (rows.fresh) {
    forget_rows(e, node.id, block_index, block);
    e.pin_places.reserve(e.pin_places.size() + static_cast<size_t>(count));
    block.ids.assign(static_cast<size_t>(count), 0);
    block.output = output;
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  block.top = at.y - node.min.y;
  block.pitch = ImGui::GetTextLineHeightWithSpacing();
  block.height = ImGui::GetTextLineHeight();
  c.rows = RowsInProgress{true, block_index, count, at.x, at.y, block.pitch, block.height};
  // The rows that meet the view, on a node that meets it across as last laid
  // out (a node never laid out is taken to).
  const float margin = node_margin().y;
  const bool across = !state.laid_out ||
                      (node.min.x - margin <= c.canvas_max.x && node.min.x + state.size.x + margin >= c.canvas_min.x);
  if (across && count > 0 && block.pitch > 0.0f && std::isfinite(at.y)) {
    const double pitch = block.pitch;
    const double first = std::ceil((c.canvas_min.y - margin - at.y - block.height) / pitch);
    const double end = std::floor((c.canvas_max.y + margin - at.y) / pitch) + 1.0;
    rows.first = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(count)));
    rows.end = std::max(rows.first, static_cast<int>(std::clamp(end, 0.0, static_cast<double>(count))));
  }
  return rows;
}

void PinRowId(int row, int attribute_id) {
  Context& c = ctx();
  if (!c.rows.active || row < 0 || row >= c.rows.count) return;
  RowBlock& block = c.node_state->blocks[static_cast<size_t>(c.rows.block)];
  block.ids[static_cast<size_t>(row)] = attribute_id;
  editor().pin_places[attribute_id] = PinPlace{c.nodes[static_cast<size_t>(c.current_node)].id, c.rows.block, row};
  c.node_named_pins = true;
}

void SetPinRow(int row) {
  Context& c = ctx();
  if (!c.rows.active || row < 0 || row >= c.rows.count) return;
  ImGui::SetCursorScreenPos(ImVec2(c.rows.x, c.rows.top + static_cast<float>(row) * c.rows.pitch));
}

void EndPinRows(float widest_row) {
  Context& c = ctx();
  if (!c.rows.active) return;
  // The node is laid out as if every row were: the last row's place, as wide as
  // the widest, so the node's size does not depend on the rows in view.
  if (c.rows.count > 0) {
    ImGui::SetCursorScreenPos(ImVec2(c.rows.x, c.rows.top + static_cast<float>(c.rows.count - 1) * c.rows.pitch));
    ImGui::Dummy(ImVec2(std::max(widest_row, 0.0f), c.rows.height));
  }
  c.rows = RowsInProgress{};
}

namespace {
void begin_attribute(int id, PinShape shape, bool output) {
  Context& c = ctx();
  FramePin pin;
  pin.id = id;
  pin.node = c.current_node;
  pin.output = output;
  pin.shape = shape;
  pin.color = c.style.colors[ColorStyle_Pin];
  pin.hovered_color = c.style.colors[ColorStyle_PinHovered];
  c.pin_index.try_emplace(id, c.pins.size());
  c.pins.push_back(pin);
  c.current_pin = static_cast<int>(c.pins.size()) - 1;
  ImGui::PushID(id);
  ImGui::BeginGroup();
}

void end_attribute() {
  Context& c = ctx();
  ImGui::EndGroup();
  ImGui::PopID();
  FramePin& pin = c.pins[static_cast<size_t>(c.current_pin)];
  pin.pos.y = (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f;
  c.current_pin = -1;
}
}  // namespace

void BeginInputAttribute(int id, PinShape shape) { begin_attribute(id, shape, false); }
void EndInputAttribute() { end_attribute(); }
void BeginOutputAttribute(int id, PinShape shape) { begin_attribute(id, shape, true); }
void EndOutputAttribute() { end_attribute(); }

void EndNode() {
  Context& c = ctx();
  EditorContext& e = editor();
  ImGui::EndGroup();
  ImGui::PopID();
  FrameNode& node = c.nodes[static_cast<size_t>(c.current_node)];
  const Style& s = c.style;
  NodeState& state = *c.node_state;
  const ImVec2 content_max = ImGui::GetItemRectMax();
  node.max = ImVec2(std::max(content_max.x, node.min.x + s.node_padding.x + state.title_width) + s.node_padding.x,
                    content_max.y + s.node_padding.y);
  state.screen_min = node.min;
  state.screen_max = node.max;
  state.size = sub(node.max, node.min);
  state.title_bottom = node.title_bottom > 0.0f ? node.title_bottom - node.min.y : 0.0f;
  // Row blocks this layout did not have go with their pins' places.
  while (state.blocks.size() > static_cast<size_t>(c.node_blocks)) {
    forget_rows(e, node.id, static_cast<int>(state.blocks.size()) - 1, state.blocks.back());
    state.blocks.pop_back();
  }
  state.laid_out = true;
  state.keyed = c.node_keyed;
  state.layout_key = c.node_key;

  ImDrawList* dl = c.draw_list;
  // A node wholly outside the canvas (laid out because it changed) is measured
  // and its pins placed, but its shapes are not drawn (the UI library clips
  // its items itself); nor are those of a node in view not drawn.
  const ImVec2 margin = node_margin();
  const bool shown =
      c.node_drawn && rects_overlap(sub(node.min, margin), add(node.max, margin), c.canvas_min, c.canvas_max);
  // The node's own pins only: they were added since its BeginNode.
  bool moved_pins = false;
  for (size_t k = node.first_pin; k < c.pins.size(); ++k) {
    FramePin& pin = c.pins[k];
    pin.pos.x = pin.output ? node.max.x : node.min.x;
    // A pin outside the pin rows is found where this layout put it.
    if (const auto row = e.pin_places.find(pin.id); row == e.pin_places.end() || row->second.node != node.id) {
      const FreePin spot{node.id, sub(pin.pos, node.min), pin.output};
      FreePin& kept = e.free_pins[pin.id];
      if (kept.node != spot.node || !same(kept.offset, spot.offset) || kept.output != spot.output) {
        kept = spot;
        moved_pins = true;
      }
    }
    if (!shown) continue;
    // Under a dragged link only a pin that takes the drop is lit.
    const bool lit = e.hovered_pin == pin.id && (e.interaction != Interaction::LinkDrag || drop_accepted(e, &pin));
    draw_pin(dl, pin, lit);
  }

  // The node's links are placed again when the layout moved their ends, and the
  // links not placed yet are tried again when it named pins.
  bool moved = moved_pins || c.node_named_pins || !c.node_before.laid_out || !same(c.node_before.size, state.size) ||
               c.node_before.blocks.size() != state.blocks.size();
  for (size_t k = 0; !moved && k < state.blocks.size(); ++k) {
    const RowBlock& a = c.node_before.blocks[k];
    const RowBlock& b = state.blocks[k];
    moved = a.top != b.top || a.pitch != b.pitch || a.height != b.height || a.output != b.output;
  }
  if (moved) {
    index_node(e, state);
    mark_dirty(e, state);
  }
  if (c.node_named_pins || moved_pins || !c.node_before.laid_out) e.retry_unplaced = true;

  if (shown) {
    c.node_splitter.SetCurrentChannel(dl, 0);
    const bool selected = IsNodeSelected(node.id);
    const bool hovered = e.hovered_node == node.id;
    const unsigned int* col = c.node_colors;
    const unsigned int background = selected  ? col[ColorStyle_NodeBackgroundSelected]
                                    : hovered ? col[ColorStyle_NodeBackgroundHovered]
                                              : col[ColorStyle_NodeBackground];
    dl->AddRectFilled(node.min, node.max, background, s.node_corner_rounding);
    if (c.node_has_title) {
      const unsigned int title = selected  ? col[ColorStyle_TitleBarSelected]
                                 : hovered ? col[ColorStyle_TitleBarHovered]
                                           : col[ColorStyle_TitleBar];
      dl->AddRectFilled(node.min, ImVec2(node.max.x, node.title_bottom), title, s.node_corner_rounding,
                        ImDrawFlags_RoundCornersTop);
    }
    dl->AddRect(node.min, node.max, col[ColorStyle_NodeOutline], s.node_corner_rounding, 0, s.node_border_thickness);
  }
  if (c.node_drawn) {
    c.node_splitter.Merge(dl);
  } else {
    ImGui::PopClipRect();
  }
  c.current_node = -1;
  c.node_state = nullptr;
}

void SetNodeGridSpacePos(int node_id, const ImVec2& grid_pos) {
  EditorContext& e = editor();
  NodeState& state = e.nodes[node_id];
  state.id = node_id;
  move_node(e, state, grid_pos);
}
ImVec2 GetNodeGridSpacePos(int node_id) { return editor().nodes[node_id].grid_pos; }
bool HasNode(int node_id) { return editor().nodes.contains(node_id); }

float GetNodeTitleBarContentWidth(int node_id) {
  const auto it = editor().nodes.find(node_id);
  return it == editor().nodes.end() ? 0.0f : it->second.title_width;
}
ImVec2 GetNodeScreenMin(int node_id) {
  const EditorContext& e = editor();
  const auto it = e.nodes.find(node_id);
  return it == e.nodes.end() ? ImVec2(0, 0) : node_screen_min(e, it->second);
}
ImVec2 GetNodeScreenMax(int node_id) {
  const EditorContext& e = editor();
  const auto it = e.nodes.find(node_id);
  if (it == e.nodes.end() || !it->second.laid_out) return ImVec2(0, 0);
  return it->second.frame == e.frame ? it->second.screen_max : add(node_screen_min(e, it->second), it->second.size);
}
bool GetPinScreenPos(int attribute_id, ImVec2* pos) {
  const EditorContext& e = editor();
  if (const auto it = e.pin_positions.find(attribute_id); it != e.pin_positions.end()) {
    *pos = it->second;
    return true;
  }
  PinEnd end;
  if (!spot_pin_end(e, attribute_id, &end)) return false;
  *pos = end.pos;
  return true;
}

int NumSelectedNodes() { return static_cast<int>(editor().selected.size()); }
std::vector<int> GetSelectedNodes() { return editor().selected; }
void SelectNode(int node_id) { selection_add(editor(), node_id); }
void ClearNodeSelection() { selection_clear(editor()); }
bool IsNodeSelected(int node_id) { return editor().selected_set.contains(node_id); }

bool IsEditorHovered() { return ctx().editor_hovered; }
bool IsNodeHovered(int* node_id) {
  if (ctx().has_hovered_node && node_id) *node_id = ctx().hovered_node;
  return ctx().has_hovered_node;
}
bool IsLinkHovered(int64_t* link_id) {
  if (ctx().has_hovered_link && link_id) *link_id = ctx().hovered_link;
  return ctx().has_hovered_link;
}
bool IsPinHovered(int* attribute_id) {
  if (ctx().has_hovered_pin && attribute_id) *attribute_id = ctx().hovered_pin;
  return ctx().has_hovered_pin;
}
bool IsLinkStarted(int* started_at_attribute_id) {
  if (ctx().link_started && started_at_attribute_id) *started_at_attribute_id = ctx().link_started_pin;
  return ctx().link_started;
}
bool IsLinkDropped() { return ctx().link_dropped; }
bool IsLinkRefused(int* started_at_attribute_id, int* refused_by_attribute_id) {
  const Context& c = ctx();
  if (c.link_refused) {
    if (started_at_attribute_id) *started_at_attribute_id = c.link_refused_start;
    if (refused_by_attribute_id) *refused_by_attribute_id = c.link_refused_end;
  }
  return c.link_refused;
}
bool IsLinkCreated(int* started_at_attribute_id, int* ended_at_attribute_id) {
  const Context& c = ctx();
  if (c.link_created) {
    if (started_at_attribute_id) *started_at_attribute_id = c.link_created_start;
    if (ended_at_attribute_id) *ended_at_attribute_id = c.link_created_end;
  }
  return c.link_created;
}
bool IsLinkDestroyed(int64_t* link_id) {
  if (ctx().link_destroyed && link_id) *link_id = ctx().link_destroyed_id;
  return ctx().link_destroyed;
}
bool IsNodeDragEnded() { return ctx().node_drag_ended; }
size_t NodesNotDrawn() { return ctx().nodes_not_drawn; }

size_t NodesLaidOut() { return ctx().nodes.size(); }
int NodesDrawnBound() { return editor().nodes_drawn_bound; }
size_t LinksNotDrawn() {
  const Context& c = ctx();
  size_t count = c.undrawn_elsewhere;
  for (const auto& [pin, undrawn] : c.undrawn) count += undrawn.count;
  return count;
}

}  // namespace node_canvas
