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
#include "ui/ui_text.h"

namespace node_canvas {

namespace {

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
  uint64_t frame = 0;  // the last frame of its editor it took part in
  uint64_t chosen = 0;  // the last frame it was among the nodes in view chosen to be drawn
  int id = 0;
};

// Where a pin of a row block is.
struct PinPlace {
  int node = 0;
  int block = 0;
  int row = 0;
};

enum class Interaction { None, Pan, BoxSelect, NodeDrag, LinkDrag };

struct FrameNode {
  int id = 0;
  NodeState* state = nullptr;  // its editor's, which never lets a node's state go
  ImVec2 min, max;
  float title_bottom = 0.0f;  // 0: no title bar
  size_t first_pin = 0;       // the node's pins follow this index of the frame's pins
  bool drawn = true;          // false: in view past the nodes a frame draws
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

struct FrameLink {
  int64_t id = 0;
  int start = 0;
  int end = 0;
  unsigned int color = 0;
  unsigned int hovered_color = 0;
};

// A pin where it is in the frame.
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
  uint32_t link = 0;      // index into the frame's links
};

// A curve drawn for the links whose ends fall on the same pixels.
struct LinkCurve {
  ImVec2 from, to;
  uint32_t link = 0;  // the last submitted of them: its colour and id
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
  // Node states stay where they are made (a node-based map, nothing erased):
  // the frame's nodes point to them.
  std::unordered_map<int, NodeState> nodes;
  // The nodes of the last frame, in the order they were submitted.
  std::vector<FrameNode> last_nodes;
  int nodes_drawn_bound = kLeastNodesDrawn;  // of the last frame
  // The pins of nodes' row blocks, kept from the layout that named them.
  HashMap<int, PinPlace> pin_places;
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
  std::vector<FrameLink> links;
  int current_node = -1;
  int current_pin = -1;
  bool node_has_title = false;
  // The node being laid out: its state, its colours as at BeginNode, its key.
  NodeState* node_state = nullptr;
  unsigned int node_colors[ColorStyle_Count] = {};
  bool node_keyed = false;
  uint64_t node_key = 0;
  bool node_changed = false;  // its rows are named again
  int node_blocks = 0;        // row blocks begun in it
  RowsInProgress rows;
  // What NodeShown said of the node it asked to be laid out.
  bool shown_pending = false;
  int shown_node = 0;
  uint64_t shown_key = 0;
  bool shown_changed = false;
  bool shown_drawn = true;
  // The node being laid out is drawn (false: measured and placed only).
  bool node_drawn = true;

  // The nodes in view a frame draws: of those in the last frame, all
  // (`draw_all`) or those chosen at its start; of the others, as many as
  // `new_nodes_drawn` allows, in the order they come.
  bool draw_all = true;
  size_t new_nodes_drawn = 0;
  size_t nodes_not_drawn = 0;       // in view, past those drawn
  std::vector<NodeState*> in_view;  // scratch of the choice, kept for its room

  // The frame's link curves (made again every frame, kept for their room).
  std::vector<LinkCandidate> candidates;
  std::vector<LinkCurve> curves;
  HashMap<CurveKey, uint32_t> curve_index;
  HashMap<int, UndrawnLinks> undrawn;  // by pin
  size_t undrawn_elsewhere = 0;        // links past the curves joining no pin in view
  int hovered_curve = -1;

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

// Where a pin of a row block is in the editor's last frame: on its row of its
// node as that node took part in the frame (laid out or kept).
bool row_pin_end(const EditorContext& e, int id, PinEnd* end, RowMemo* memo = nullptr) {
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
    if (place == e.pin_places.end()) return false;
    const auto node = e.nodes.find(place->second.node);
    if (node == e.nodes.end() || !in_row(node->second, place->second.block, place->second.row)) return false;
    found = RowMemo{&node->second, place->second.node, place->second.block, place->second.row};
  }
  if (memo) *memo = found;
  const NodeState& state = *found.state;
  if (state.frame != e.frame) return false;
  const RowBlock& block = state.blocks[static_cast<size_t>(found.block)];
  end->id = id;
  end->output = block.output;
  end->node = found.node;
  end->pos = ImVec2(block.output ? state.screen_max.x : state.screen_min.x,
                    state.screen_min.y + block.top + static_cast<float>(found.row) * block.pitch + block.height * 0.5f);
  return true;
}

// Where a pin is in this frame: as laid out, else on its row.
bool pin_end(int id, PinEnd* end, RowMemo* memo = nullptr) {
  const Context& c = ctx();
  if (const FramePin* pin = frame_pin(id)) {
    *end = PinEnd{id, pin->pos, pin->output, c.nodes[static_cast<size_t>(pin->node)].id};
    return true;
  }
  return row_pin_end(editor(), id, end, memo);
}

void selection_clear(EditorContext& e) {
  e.selected.clear();
  e.selected_set.clear();
}

void selection_add(EditorContext& e, int id) {
  if (e.selected_set.insert(id).second) e.selected.push_back(id);
}

// A link lies inside the bounding box of its curve's control points.
bool link_may_cross(const ImVec2 p[4], ImVec2 lo, ImVec2 hi, float margin) {
  const float x0 = std::min(std::min(p[0].x, p[1].x), std::min(p[2].x, p[3].x)) - margin;
  const float x1 = std::max(std::max(p[0].x, p[1].x), std::max(p[2].x, p[3].x)) + margin;
  const float y0 = std::min(std::min(p[0].y, p[1].y), std::min(p[2].y, p[3].y)) - margin;
  const float y1 = std::max(std::max(p[0].y, p[1].y), std::max(p[2].y, p[3].y)) + margin;
  return x0 <= hi.x && lo.x <= x1 && y0 <= hi.y && lo.y <= y1;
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

// The frame's links as curves: each link whose two pins took part in the frame
// and whose curve may cross the view is a candidate; candidates whose ends fall
// on the same pixels are one curve. Past kMostLinkCurves curves, links with both
// ends in view come first, then those whose farther end lies nearest the view;
// the rest are counted at the pin in view they join, or as joining none. The
// curves are kept in the order their links were submitted (later ones on top).
void gather_link_curves() {
  Context& c = ctx();
  c.candidates.clear();
  c.curves.clear();
  c.curve_index.clear();
  c.undrawn.clear();
  c.undrawn_elsewhere = 0;
  c.hovered_curve = -1;
  // One memo for each end, as the links of a pin are submitted together.
  RowMemo start_memo, end_memo;
  // A link whose curve (with its stroke's width and edge) stays outside the
  // canvas draws nothing that shows.
  const float margin = c.style.link_thickness + 1.0f;
  for (size_t i = 0; i < c.links.size(); ++i) {
    const FrameLink& link = c.links[i];
    PinEnd a, b;
    if (!pin_end(link.start, &a, &start_memo) || !pin_end(link.end, &b, &end_memo)) continue;
    const PinEnd& from = a.output ? a : b;
    const PinEnd& to = a.output ? b : a;
    if (!finite(from.pos) || !finite(to.pos)) continue;
    ImVec2 p[4];
    link_curve(from.pos, to.pos, p);
    if (!link_may_cross(p, c.canvas_min, c.canvas_max, margin)) continue;
    const float priority = std::max(outside_canvas(from.pos), outside_canvas(to.pos));
    c.candidates.push_back(LinkCandidate{from.pos, to.pos, from.id, to.id, priority, static_cast<uint32_t>(i)});
  }
  const auto first = [](const LinkCandidate& x, const LinkCandidate& y) {
    return x.priority != y.priority ? x.priority < y.priority : x.link < y.link;
  };
  std::vector<LinkCandidate>& candidates = c.candidates;
  const size_t most = static_cast<size_t>(kMostLinkCurves);
  // In order only as far as the curves drawn may reach: twice their number
  // first, the rest when merged ends leave room.
  size_t ordered = candidates.size();
  if (candidates.size() > most) {
    ordered = std::min(candidates.size(), 2 * most);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(ordered), candidates.end(),
                      first);
  }
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (k == ordered && c.curves.size() < most) {
      std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(), first);
      ordered = candidates.size();
    }
    const LinkCandidate& x = candidates[k];
    const CurveKey key = curve_key(x.from, x.to);
    if (const auto it = c.curve_index.find(key); it != c.curve_index.end()) {
      LinkCurve& curve = c.curves[it->second];
      curve.link = std::max(curve.link, x.link);
      continue;
    }
    if (c.curves.size() < most) {
      c.curve_index.emplace(key, static_cast<uint32_t>(c.curves.size()));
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

void draw_link_curves() {
  Context& c = ctx();
  ImDrawList* dl = c.draw_list;
  for (size_t k = 0; k < c.curves.size(); ++k) {
    const LinkCurve& curve = c.curves[k];
    const FrameLink& link = c.links[curve.link];
    const bool hovered = c.hovered_curve == static_cast<int>(k);
    draw_curve(dl, curve.from, curve.to, hovered ? link.hovered_color : link.color, c.style.link_thickness);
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
      c.hovered_link = c.links[c.curves[k].link].id;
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
    const FrameLink& link = c.links[c.curves[static_cast<size_t>(c.hovered_curve)].link];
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
          node.grid_pos = add(node.grid_pos, delta);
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
      selection_clear(e);
      for (const FrameNode& node : c.nodes) {
        if (rects_overlap(box_min, box_max, node.min, node.max)) selection_add(e, node.id);
      }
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

// Which nodes in view this frame draws. Past NodesDrawnBound(), of the nodes of
// the last frame that meet the view, those drawn on top are chosen (the
// selected ones first, then the others), and nodes new to the frame are drawn
// while room is left; the frame never draws more than that bound of the
// nodes that use this choice. With no more nodes than that in the last frame
// there is nothing to choose among them, and no walk over them.
void choose_nodes_drawn(EditorContext& e) {
  Context& c = ctx();
  const double area = static_cast<double>(std::max(0.0f, c.canvas_max.x - c.canvas_min.x)) *
                      static_cast<double>(std::max(0.0f, c.canvas_max.y - c.canvas_min.y));
  e.nodes_drawn_bound = static_cast<int>(
      std::clamp(std::floor(area / kLeastNodeArea), double{kLeastNodesDrawn}, double{kMostNodesDrawn}));
  const size_t most = static_cast<size_t>(e.nodes_drawn_bound);
  c.nodes_not_drawn = 0;
  c.draw_all = e.last_nodes.size() <= most;
  if (c.draw_all) {
    c.new_nodes_drawn = most - e.last_nodes.size();
    return;
  }
  c.in_view.clear();
  for (auto it = e.last_nodes.rbegin(); it != e.last_nodes.rend(); ++it) {
    ImVec2 min, max;
    if (it->state && node_meets_view(*it->state, &min, &max)) c.in_view.push_back(it->state);
  }
  size_t chosen = 0;
  const auto choose = [&](bool selected) {
    for (size_t k = 0; k < c.in_view.size() && chosen < most; ++k) {
      NodeState* state = c.in_view[k];
      if (state->chosen == e.frame || e.selected_set.contains(state->id) != selected) continue;
      state->chosen = e.frame;
      ++chosen;
    }
  };
  if (!e.selected_set.empty()) choose(true);
  choose(false);
  c.new_nodes_drawn = most - chosen;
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
  ++editor().frame;
  c.nodes.clear();
  c.pins.clear();
  c.pin_index.clear();
  c.links.clear();
  c.current_node = c.current_pin = -1;
  c.node_state = nullptr;
  c.rows = RowsInProgress{};
  c.shown_pending = false;
  c.editor_hovered = c.has_hovered_node = c.has_hovered_pin = c.has_hovered_link = false;
  c.link_started = c.link_dropped = c.link_refused = c.link_created = c.link_destroyed = c.node_drag_ended = false;

  ImGui::BeginChild("node_canvas", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
  c.draw_list = ImGui::GetWindowDrawList();
  c.canvas_min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  c.canvas_max = add(c.canvas_min, avail);
  editor().canvas_size = avail;
  c.canvas_splitter.Split(c.draw_list, 2);
  c.canvas_splitter.SetCurrentChannel(c.draw_list, 0);

  ImDrawList* dl = c.draw_list;
  const Style& s = c.style;
  dl->AddRectFilled(c.canvas_min, c.canvas_max, s.colors[ColorStyle_GridBackground]);
  const ImVec2 pan = editor().panning;
  for (float x = std::fmod(pan.x, s.grid_spacing); x < avail.x; x += s.grid_spacing) {
    dl->AddLine(ImVec2(c.canvas_min.x + x, c.canvas_min.y), ImVec2(c.canvas_min.x + x, c.canvas_max.y),
                s.colors[ColorStyle_GridLine]);
  }
  for (float y = std::fmod(pan.y, s.grid_spacing); y < avail.y; y += s.grid_spacing) {
    dl->AddLine(ImVec2(c.canvas_min.x, c.canvas_min.y + y), ImVec2(c.canvas_max.x, c.canvas_min.y + y),
                s.colors[ColorStyle_GridLine]);
  }
  c.canvas_splitter.SetCurrentChannel(dl, 1);
  choose_nodes_drawn(editor());
}

void EndNodeEditor() {
  Context& c = ctx();
  EditorContext& e = editor();
  ImDrawList* dl = c.draw_list;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool inside = mouse.x >= c.canvas_min.x && mouse.y >= c.canvas_min.y && mouse.x < c.canvas_max.x &&
                      mouse.y < c.canvas_max.y;
  c.editor_hovered = inside && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  gather_link_curves();
  find_hover(mouse);

  c.canvas_splitter.SetCurrentChannel(dl, 0);
  draw_link_curves();
  c.canvas_splitter.SetCurrentChannel(dl, 1);

  if (e.interaction == Interaction::None && c.editor_hovered) begin_interaction(mouse);
  continue_interaction(mouse);
  // Last: above the nodes, the links and a selection box or link being dragged.
  draw_undrawn_counts();

  // Nodes not drawn this frame (deleted, hidden) leave the selection.
  if (!e.selected.empty()) {
    HashSet<int> drawn;
    for (const FrameNode& node : c.nodes) {
      if (e.selected_set.contains(node.id)) drawn.insert(node.id);
    }
    if (drawn.size() != e.selected.size()) {
      std::vector<int> kept;
      for (int id : e.selected) {
        if (drawn.contains(id)) kept.push_back(id);
      }
      e.selected = std::move(kept);
      e.selected_set = std::move(drawn);
    }
  }

  e.pin_positions.clear();
  e.pin_positions.reserve(c.pins.size());
  for (const FramePin& pin : c.pins) e.pin_positions.try_emplace(pin.id, pin.pos);
  e.hovered_node = c.has_hovered_node ? c.hovered_node : 0;
  e.hovered_pin = c.has_hovered_pin ? c.hovered_pin : 0;
  e.has_hovered_link = c.has_hovered_link;
  e.hovered_link = c.hovered_link;
  // The next frame chooses the nodes it draws from this one's (its room is
  // kept in the frame's list for the next frame).
  std::swap(e.last_nodes, c.nodes);
  c.nodes.clear();

  c.canvas_splitter.Merge(dl);
  ImGui::EndChild();
}

bool NodeShown(int node_id, uint64_t layout_key) {
  Context& c = ctx();
  EditorContext& e = editor();
  NodeState& state = e.nodes[node_id];
  state.id = node_id;
  const bool changed = !state.laid_out || !state.keyed || state.layout_key != layout_key;
  ImVec2 min, max;
  const bool meets_view = node_meets_view(state, &min, &max);
  // A node never laid out has no size yet: wherever its corner is, it may meet
  // the view, so it takes room of the nodes drawn.
  const bool in_view = meets_view || !state.laid_out;
  bool drawn = true;
  if (in_view) {
    const bool in_last_frame = state.laid_out && state.frame + 1 == e.frame;
    if (in_last_frame) {
      drawn = c.draw_all || state.chosen == e.frame;
    } else {
      drawn = c.new_nodes_drawn > 0;
      if (drawn) --c.new_nodes_drawn;
    }
    if (!drawn && meets_view) ++c.nodes_not_drawn;
  }
  if (!changed && (!in_view || !drawn)) {
    // Kept as last laid out, where its grid position puts it now.
    FrameNode node;
    node.id = node_id;
    node.state = &state;
    node.min = min;
    node.max = max;
    node.title_bottom = state.title_bottom > 0.0f ? min.y + state.title_bottom : 0.0f;
    node.first_pin = c.pins.size();
    node.drawn = drawn;
    c.nodes.push_back(node);
    state.screen_min = min;
    state.screen_max = max;
    state.frame = e.frame;
    return false;
  }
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
  c.node_blocks = 0;
  c.rows = RowsInProgress{};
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
  for (size_t k = node.first_pin; k < c.pins.size(); ++k) {
    FramePin& pin = c.pins[k];
    pin.pos.x = pin.output ? node.max.x : node.min.x;
    if (!shown) continue;
    // Under a dragged link only a pin that takes the drop is lit.
    const bool lit = e.hovered_pin == pin.id && (e.interaction != Interaction::LinkDrag || drop_accepted(e, &pin));
    draw_pin(dl, pin, lit);
  }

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

void Link(int64_t link_id, int start_attribute_id, int end_attribute_id) {
  Context& c = ctx();
  FrameLink link;
  link.id = link_id;
  link.start = start_attribute_id;
  link.end = end_attribute_id;
  link.color = c.style.colors[ColorStyle_Link];
  link.hovered_color = c.style.colors[ColorStyle_LinkHovered];
  c.links.push_back(link);
}

void SetNodeGridSpacePos(int node_id, const ImVec2& grid_pos) { editor().nodes[node_id].grid_pos = grid_pos; }
ImVec2 GetNodeGridSpacePos(int node_id) { return editor().nodes[node_id].grid_pos; }
bool HasNode(int node_id) { return editor().nodes.contains(node_id); }

float GetNodeTitleBarContentWidth(int node_id) {
  const auto it = editor().nodes.find(node_id);
  return it == editor().nodes.end() ? 0.0f : it->second.title_width;
}
ImVec2 GetNodeScreenMin(int node_id) {
  const auto it = editor().nodes.find(node_id);
  return it == editor().nodes.end() ? ImVec2(0, 0) : it->second.screen_min;
}
ImVec2 GetNodeScreenMax(int node_id) {
  const auto it = editor().nodes.find(node_id);
  return it == editor().nodes.end() ? ImVec2(0, 0) : it->second.screen_max;
}
bool GetPinScreenPos(int attribute_id, ImVec2* pos) {
  const EditorContext& e = editor();
  if (const auto it = e.pin_positions.find(attribute_id); it != e.pin_positions.end()) {
    *pos = it->second;
    return true;
  }
  PinEnd end;
  if (!row_pin_end(e, attribute_id, &end)) return false;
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
int NodesDrawnBound() { return editor().nodes_drawn_bound; }
size_t LinksNotDrawn() {
  const Context& c = ctx();
  size_t count = c.undrawn_elsewhere;
  for (const auto& [pin, undrawn] : c.undrawn) count += undrawn.count;
  return count;
}

}  // namespace node_canvas
