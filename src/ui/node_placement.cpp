#include "ui/node_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "system/hash_map.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"

namespace {

struct NodeRect {
  ImVec2 min;
  ImVec2 max;
};

NodeRect node_rect_at(ImVec2 at, ImVec2 size) { return NodeRect{at, ImVec2(at.x + size.x, at.y + size.y)}; }

NodeRect node_rect_moved(const NodeRect& r, ImVec2 by) {
  return NodeRect{ImVec2(r.min.x + by.x, r.min.y + by.y), ImVec2(r.max.x + by.x, r.max.y + by.y)};
}

// The gaps separate the two: one lies a horizontal gap beside or a vertical gap
// above the other.
bool node_rects_apart(const NodeRect& a, const NodeRect& b) {
  return a.max.x + kNodeGapX <= b.min.x || b.max.x + kNodeGapX <= a.min.x || a.max.y + kNodeGapY <= b.min.y ||
         b.max.y + kNodeGapY <= a.min.y;
}

bool node_rect_finite(const NodeRect& r) {
  return std::isfinite(r.min.x) && std::isfinite(r.min.y) && std::isfinite(r.max.x) && std::isfinite(r.max.y);
}

// Node rectangles by the cells of a coarse grid that they touch, so that what a
// place would cover is looked for among the rectangles near it, not among every
// node of the project. A rectangle too large for its cells to be listed is
// looked at by every query; one whose corners are not finite numbers covers
// nothing.
class RectGrid {
 public:
  explicit RectGrid(std::vector<NodeRect> rects) : rects_(std::move(rects)), seen_(rects_.size(), 0) {
    for (size_t k = 0; k < rects_.size(); ++k) insert(k);
  }

  size_t size() const { return rects_.size(); }
  const NodeRect& rect(size_t k) const { return rects_[k]; }

  size_t add(const NodeRect& r) {
    rects_.push_back(r);
    seen_.push_back(0);
    insert(rects_.size() - 1);
    return rects_.size() - 1;
  }

  void move(size_t k, const NodeRect& to) {
    erase(k);
    rects_[k] = to;
    insert(k);
  }

  // Calls visit(k) once for each rectangle that the gaps do not keep apart from r.
  template <typename Visit>
  void each_covering(const NodeRect& r, Visit&& visit) {
    ++stamp_;
    const auto look = [&](size_t k) {
      if (seen_[k] == stamp_) return;
      seen_[k] = stamp_;
      if (!node_rects_apart(r, rects_[k])) visit(k);
    };
    for (size_t k : large_) look(k);
    const NodeRect around{ImVec2(r.min.x - kNodeGapX, r.min.y - kNodeGapY),
                          ImVec2(r.max.x + kNodeGapX, r.max.y + kNodeGapY)};
    Cells cells;
    if (!node_rect_finite(r) || !cells_of(around, &cells)) {
      // A place too large (or too far) for its cells: every rectangle is looked at.
      for (size_t k = 0; k < rects_.size(); ++k) {
        if (node_rect_finite(rects_[k])) look(k);
      }
      return;
    }
    for (int64_t x = cells.x0; x <= cells.x1; ++x) {
      for (int64_t y = cells.y0; y <= cells.y1; ++y) {
        const auto it = cells_.find(key(x, y));
        if (it == cells_.end()) continue;
        for (size_t k : it->second) look(k);
      }
    }
  }

 private:
  static constexpr float kCell = 256.0f;
  static constexpr int64_t kMostCells = 1024;  // listed per rectangle
  static constexpr float kFarthestCell = 1.0e9f;

  struct Cells {
    int64_t x0, y0, x1, y1;
  };

  static int64_t cell(float v) {
    return static_cast<int64_t>(std::floor(std::clamp(v / kCell, -kFarthestCell, kFarthestCell)));
  }
  static uint64_t key(int64_t x, int64_t y) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
  }
  static bool cells_of(const NodeRect& r, Cells* c) {
    *c = Cells{cell(r.min.x), cell(r.min.y), cell(r.max.x), cell(r.max.y)};
    return c->x1 >= c->x0 && c->y1 >= c->y0 && (c->x1 - c->x0 + 1) * (c->y1 - c->y0 + 1) <= kMostCells;
  }

  void insert(size_t k) {
    const NodeRect& r = rects_[k];
    if (!node_rect_finite(r)) return;
    Cells c;
    if (!cells_of(r, &c)) {
      large_.push_back(k);
      return;
    }
    for (int64_t x = c.x0; x <= c.x1; ++x) {
      for (int64_t y = c.y0; y <= c.y1; ++y) cells_[key(x, y)].push_back(k);
    }
  }

  void erase(size_t k) {
    const NodeRect& r = rects_[k];
    if (!node_rect_finite(r)) return;
    Cells c;
    if (!cells_of(r, &c)) {
      large_.erase(std::remove(large_.begin(), large_.end(), k), large_.end());
      return;
    }
    for (int64_t x = c.x0; x <= c.x1; ++x) {
      for (int64_t y = c.y0; y <= c.y1; ++y) {
        std::vector<size_t>& list = cells_[key(x, y)];
        list.erase(std::remove(list.begin(), list.end(), k), list.end());
      }
    }
  }

  std::vector<NodeRect> rects_;
  std::vector<uint64_t> seen_;  // the query that last looked at each rectangle
  uint64_t stamp_ = 0;
  HashMap<uint64_t, std::vector<size_t>> cells_;
  std::vector<size_t> large_;
};

ImVec2 node_grid_pos(const EngineComponent* c) {
  // A node the canvas does not know yet is where the component stores it (asking
  // the canvas would make it at the library's default place).
  if (!node_canvas::HasNode(c->id)) return ImVec2(c->editor_x, c->editor_y);
  return node_canvas::GetNodeGridSpacePos(c->id);
}

void node_place(EngineComponent* c, ImVec2 at) {
  // A paste keeps its nodes' offsets, which between nodes far apart can pass the
  // float range: the place is stored finite (the graph file holds it).
  component_position_keep_finite(c, &at.x, &at.y, FiniteSource::kEdit);
  node_canvas::SetNodeGridSpacePos(c->id, at);
  c->editor_x = at.x;
  c->editor_y = at.y;
}

bool node_measured(const EngineComponent* c, ImVec2* size) {
  const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
  if (b.x <= a.x || b.y <= a.y) return false;
  *size = ImVec2(b.x - a.x, b.y - a.y);
  return true;
}

// A node's size for placement: its size as the current canvas last drew it; for
// a node not drawn yet, the largest drawn node of the same type (gathered in one
// pass over the project when first needed), else the unmeasured size.
class SizeGuess {
 public:
  ImVec2 size(const EngineComponent* component) {
    ImVec2 size(0, 0);
    if (node_measured(component, &size)) return size;
    if (!gathered_) gather();
    const auto it = largest_.find(component->type_index);
    return it != largest_.end() ? it->second : ImVec2(kUnmeasuredNodeWidth, kUnmeasuredNodeHeight);
  }

 private:
  void gather() {
    gathered_ = true;
    ComponentList* list = current_components();
    if (!list) return;
    for (const EngineComponent* c : *list) {
      ImVec2 drawn(0, 0);
      if (!c || !node_measured(c, &drawn)) continue;
      const auto [it, made] = largest_.try_emplace(c->type_index, drawn);
      if (!made) it->second = ImVec2(std::max(it->second.x, drawn.x), std::max(it->second.y, drawn.y));
    }
  }

  bool gathered_ = false;
  HashMap<int32_t, ImVec2> largest_;
};

NodeRect node_rect(const EngineComponent* c, SizeGuess& guess) { return node_rect_at(node_grid_pos(c), guess.size(c)); }

bool group_fits(const std::vector<NodeRect>& group, ImVec2 origin, RectGrid& others) {
  for (const NodeRect& g : group) {
    bool covers = false;
    others.each_covering(node_rect_moved(g, origin), [&covers](size_t) { covers = true; });
    if (covers) return false;
  }
  return true;
}

NodeRect group_box(const std::vector<NodeRect>& group) {
  NodeRect box = group.front();
  for (const NodeRect& g : group) {
    box.min = ImVec2(std::min(box.min.x, g.min.x), std::min(box.min.y, g.min.y));
    box.max = ImVec2(std::max(box.max.x, g.max.x), std::max(box.max.y, g.max.y));
  }
  return box;
}

// The part of grid space the current canvas shows; false before it was drawn.
bool canvas_view(NodeRect* view) {
  const ImVec2 size = node_canvas::EditorContextGetCanvasSize();
  if (size.x <= 0.0f || size.y <= 0.0f) return false;
  const ImVec2 panning = node_canvas::EditorContextGetPanning();
  *view = NodeRect{ImVec2(-panning.x, -panning.y), ImVec2(size.x - panning.x, size.y - panning.y)};
  return true;
}

bool inside(const NodeRect& r, const NodeRect& view) {
  return r.min.x >= view.min.x && r.min.y >= view.min.y && r.max.x <= view.max.x && r.max.y <= view.max.y;
}

// How far apart two rectangles lie (0 where they meet), squared.
float rect_distance2(const NodeRect& a, const NodeRect& b) {
  const float dx = std::max({0.0f, a.min.x - b.max.x, b.min.x - a.max.x});
  const float dy = std::max({0.0f, a.min.y - b.max.y, b.min.y - a.max.y});
  return dx * dx + dy * dy;
}

// The places are tried beside this many nodes nearest to the preferred one.
constexpr size_t kPlacesBesideNearest = 128;

// The origin nearest to `preferred` at which the group (rectangles relative to
// its origin) keeps the gaps to every other node, a place in view before any
// other. Besides `preferred` itself, only origins that put the group's bounding
// box a gap beside or below or above one of the nodes nearest to it, or right
// of or below every node, are tried: a free place nearest to the preferred one
// can always be slid there, and right of every node is always free, so one is
// found. The nearest nodes bound the work in a project of any size; in one of
// up to that many nodes every node is among them.
ImVec2 group_free_origin(const std::vector<NodeRect>& group, RectGrid& others, ImVec2 preferred) {
  if (group.empty() || group_fits(group, preferred, others)) return preferred;
  const NodeRect box = group_box(group);
  NodeRect view;
  const bool has_view = canvas_view(&view);
  std::vector<size_t> near;
  float right = -std::numeric_limits<float>::infinity(), bottom = right;
  for (size_t k = 0; k < others.size(); ++k) {
    const NodeRect& o = others.rect(k);
    if (!node_rect_finite(o)) continue;
    near.push_back(k);
    right = std::max(right, o.max.x);
    bottom = std::max(bottom, o.max.y);
  }
  if (near.size() > kPlacesBesideNearest) {
    const NodeRect at = node_rect_moved(box, preferred);
    const auto closer = [&](size_t a, size_t b) {
      return rect_distance2(others.rect(a), at) < rect_distance2(others.rect(b), at);
    };
    std::nth_element(near.begin(), near.begin() + kPlacesBesideNearest, near.end(), closer);
    near.resize(kPlacesBesideNearest);
    std::sort(near.begin(), near.end());
  }
  std::vector<float> xs{preferred.x}, ys{preferred.y};
  for (size_t k : near) {
    const NodeRect& o = others.rect(k);
    xs.push_back(o.max.x + kNodeGapX - box.min.x);
    xs.push_back(o.min.x - kNodeGapX - box.max.x);
    ys.push_back(o.max.y + kNodeGapY - box.min.y);
    ys.push_back(o.min.y - kNodeGapY - box.max.y);
  }
  const ImVec2 right_of_all(near.empty() ? preferred.x : right + kNodeGapX - box.min.x, preferred.y);
  if (!near.empty()) {
    xs.push_back(right_of_all.x);
    ys.push_back(bottom + kNodeGapY - box.min.y);
  }
  struct Candidate {
    bool hidden;  // not wholly in view
    float distance;
    ImVec2 origin;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(xs.size() * ys.size());
  for (float x : xs) {
    for (float y : ys) {
      const float dx = x - preferred.x, dy = y - preferred.y;
      const bool hidden = has_view && !inside(node_rect_moved(box, ImVec2(x, y)), view);
      candidates.push_back(Candidate{hidden, dx * dx + dy * dy, ImVec2(x, y)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.hidden != b.hidden ? !a.hidden : a.distance < b.distance;
  });
  for (const Candidate& c : candidates) {
    if (group_fits(group, c.origin, others)) return c.origin;
  }
  return right_of_all;  // not reached: right of every node is free
}

// Pans the canvas as little as it takes to show the placed group whole (its
// top-left corner when it is larger than the view), with a gap around it.
void bring_into_view(const std::vector<NodeRect>& group, ImVec2 origin) {
  NodeRect view;
  if (group.empty() || !canvas_view(&view)) return;
  const NodeRect box = node_rect_moved(group_box(group), origin);
  if (inside(box, view)) return;
  const ImVec2 size(view.max.x - view.min.x, view.max.y - view.min.y);
  const auto axis = [](float lo, float hi, float view_lo, float extent, float gap) {
    if (lo - gap < view_lo || hi - lo + 2.0f * gap > extent) return lo - gap;
    if (hi + gap > view_lo + extent) return hi + gap - extent;
    return view_lo;
  };
  const float x = axis(box.min.x, box.max.x, view.min.x, size.x, kNodeGapX);
  const float y = axis(box.min.y, box.max.y, view.min.y, size.y, kNodeGapY);
  node_canvas::EditorContextResetPanning(ImVec2(-x, -y));
}

// The group's nodes relative to the first one's position, and every other
// node of the current project.
RectGrid group_rects(const std::vector<EngineComponent*>& nodes, std::vector<NodeRect>* group) {
  SizeGuess guess;
  std::vector<NodeRect> others;
  const HashSet<const EngineComponent*> in_group(nodes.begin(), nodes.end());
  if (ComponentList* list = current_components()) {
    for (const EngineComponent* c : *list) {
      if (c && !in_group.contains(c)) others.push_back(node_rect(c, guess));
    }
  }
  const ImVec2 origin = node_grid_pos(nodes.front());
  for (const EngineComponent* c : nodes) {
    group->push_back(node_rect_moved(node_rect(c, guess), ImVec2(-origin.x, -origin.y)));
  }
  return RectGrid(std::move(others));
}

// The owners of the outputs connected to the component's inputs, in pin and
// connection order, each once; not the component itself.
std::vector<EngineComponent*> direct_inputs(const EngineComponent* parent) {
  std::vector<EngineComponent*> inputs;
  HashSet<const EngineComponent*> listed;
  for (const InputPin* pin : parent->inputs) {
    for (int32_t output_id : pin->connections) {
      EngineComponent* owner = pin_owner(output_id);
      if (owner && owner != parent && listed.insert(owner).second) inputs.push_back(owner);
    }
  }
  return inputs;
}

// Unopened groups of the current project whose nodes inside were all drawn get
// their column spread again by the drawn sizes and are placed again as new
// groups (node_placement_settle goes on with them). Groups of another project
// wait.
void settle_opened_groups(NodeEditor& editor) {
  // The ids of every project's components, gathered once when a group of
  // another project is met.
  bool gathered = false;
  HashSet<int32_t> held;
  const auto held_by_a_project = [&](int32_t id) {
    if (!gathered) {
      gathered = true;
      std::vector<ComponentList*> lists{current_components()};
      for (Project* project : project_list()) {
        if (project) lists.push_back(project->components);
      }
      for (const ComponentList* list : lists) {
        if (!list) continue;
        for (const EngineComponent* c : *list) {
          if (c) held.insert(c->id);
        }
      }
    }
    return held.contains(id);
  };
  std::vector<UnopenedGroup> waiting;
  for (UnopenedGroup& unopened : editor.unopened_groups) {
    const EngineComponent* group = node_editor_component_by_id(unopened.group);
    if (!group) {
      if (held_by_a_project(unopened.group)) waiting.push_back(std::move(unopened));
      continue;
    }
    std::vector<EngineComponent*> column;
    std::vector<ImVec2> shape;
    bool drawn = true;
    for (size_t k = 0; k < unopened.column.size(); ++k) {
      EngineComponent* c = node_editor_component_by_id(unopened.column[k]);
      if (!c) continue;  // deleted since
      ImVec2 size;
      drawn = drawn && node_measured(c, &size);
      column.push_back(c);
      shape.push_back(unopened.shape[k]);
    }
    if (column.empty()) continue;  // nothing left inside
    if (!drawn) {
      waiting.push_back(std::move(unopened));
      continue;
    }
    node_placement_spread_column(group, column, shape);
    std::vector<int32_t> placed{group->id};
    for (const EngineComponent* c : column) placed.push_back(c->id);
    editor.placing.push_back(std::move(placed));
  }
  editor.unopened_groups = std::move(waiting);
}

}  // namespace

NodeNameChooser::NodeNameChooser(const EngineComponent* except) {
  ComponentList* list = current_components();
  if (!list) return;
  taken_.reserve(list->size());
  for (const EngineComponent* c : *list) {
    if (c && c != except) taken_.insert(c->name);
  }
}

std::string NodeNameChooser::choose(const std::string& wanted) {
  if (!taken_.contains(wanted)) return wanted;
  // The numbers below the one found last for this name were taken then and are still.
  int& n = next_number_[wanted];
  if (n < 2) n = 2;
  for (;; ++n) {
    std::string name = wanted + " " + std::to_string(n);
    if (!taken_.contains(name)) return name;
  }
}

void NodeNameChooser::reserve(const std::string& name) {
  if (taken_.contains(name)) return;
  reserved_.push_back(name);
  taken_.insert(reserved_.back());
}

std::string node_placement_unique_name(const std::string& wanted) { return NodeNameChooser().choose(wanted); }

void node_placement_rename_unique(const std::vector<EngineComponent*>& components) {
  ComponentList* list = current_components();
  // How many components of the project have each name, kept as names change.
  HashMap<std::string, int> holders;
  HashSet<const EngineComponent*> listed;
  if (list) {
    for (const EngineComponent* c : *list) {
      if (!c) continue;
      ++holders[c->name];
      listed.insert(c);
    }
  }
  HashMap<std::string, int> next_number;
  for (EngineComponent* component : components) {
    if (!component) continue;
    const int own = listed.contains(component) ? 1 : 0;
    const auto held = holders.find(component->name);
    if (held == holders.end() || held->second - own < 1) continue;
    int& n = next_number[component->name];
    if (n < 2) n = 2;
    std::string name;
    for (;; ++n) {
      name = component->name + " " + std::to_string(n);
      const auto it = holders.find(name);
      if (it == holders.end() || it->second == 0) break;
    }
    if (own) {
      --held->second;
      ++holders[name];
    }
    component->name = std::move(name);
    if (CvarTreeNode* tree = component->GetCvarTree()) tree->name = component->name;
    component->RepublishOutputs();
  }
}

ImVec2 node_placement_new_spot() {
  const ImVec2 panning = node_canvas::EditorContextGetPanning();
  return ImVec2(400.0f - panning.x, 200.0f - panning.y);
}

void node_placement_place_group(NodeEditor& editor, const std::vector<EngineComponent*>& nodes,
                                const std::vector<ImVec2>& offsets, ImVec2 preferred) {
  if (nodes.empty() || offsets.size() != nodes.size()) return;
  for (size_t i = 0; i < nodes.size(); ++i) {
    node_place(nodes[i], ImVec2(preferred.x + offsets[i].x - offsets[0].x, preferred.y + offsets[i].y - offsets[0].y));
  }
  std::vector<NodeRect> group;
  RectGrid others = group_rects(nodes, &group);
  const ImVec2 origin = group_free_origin(group, others, preferred);
  const ImVec2 first = node_grid_pos(nodes.front());
  std::vector<int32_t> ids;
  for (EngineComponent* c : nodes) {
    const ImVec2 at = node_grid_pos(c);
    node_place(c, ImVec2(origin.x + at.x - first.x, origin.y + at.y - first.y));
    ids.push_back(c->id);
  }
  bring_into_view(group, origin);
  editor.placing.push_back(std::move(ids));
}

void node_placement_spread_column(const EngineComponent* group, const std::vector<EngineComponent*>& column,
                                  const std::vector<ImVec2>& shape) {
  if (!group || column.empty() || shape.size() != column.size()) return;
  SizeGuess guess;
  const ImVec2 at = node_grid_pos(group);
  float widest = 0.0f;
  float left = 0.0f;  // the shape's leftmost place
  for (size_t k = 0; k < column.size(); ++k) {
    widest = std::max(widest, guess.size(column[k]).x);
    left = std::min(left, shape[k].x);
  }
  const float x = at.x + std::min(left, -kNodeGapX - widest);
  float y = at.y + shape[0].y;
  for (size_t k = 0; k < column.size(); ++k) {
    if (k > 0) {
      const float step = shape[k].y - shape[k - 1].y;
      y = std::max(y + step, y + guess.size(column[k - 1]).y + kNodeGapY);
    }
    node_place(column[k], ImVec2(x, y));
  }
}

void node_placement_unopened_group(NodeEditor& editor, const EngineComponent* group,
                                   const std::vector<EngineComponent*>& column, const std::vector<ImVec2>& shape) {
  if (!group || column.empty() || shape.size() != column.size()) return;
  UnopenedGroup unopened{group->id, {}, shape};
  for (const EngineComponent* c : column) unopened.column.push_back(c->id);
  editor.unopened_groups.push_back(std::move(unopened));
}

void node_placement_settle(NodeEditor& editor) {
  settle_opened_groups(editor);
  if (editor.placing.empty()) return;
  const std::vector<std::vector<int32_t>> groups = std::move(editor.placing);
  editor.placing.clear();
  for (const std::vector<int32_t>& ids : groups) {
    std::vector<EngineComponent*> nodes;
    for (int32_t id : ids) {
      if (EngineComponent* c = node_editor_component_by_id(id)) nodes.push_back(c);
    }
    if (nodes.empty()) continue;
    std::vector<NodeRect> group;
    RectGrid others = group_rects(nodes, &group);
    const ImVec2 first = node_grid_pos(nodes.front());
    const ImVec2 origin = group_free_origin(group, others, first);
    if (origin.x == first.x && origin.y == first.y) continue;
    for (EngineComponent* c : nodes) {
      const ImVec2 at = node_grid_pos(c);
      node_place(c, ImVec2(origin.x + at.x - first.x, origin.y + at.y - first.y));
    }
    bring_into_view(group, origin);
  }
}

void node_placement_organize_inputs() {
  const std::vector<int> selected = node_canvas::GetSelectedNodes();
  const HashSet<int32_t> is_selected(selected.begin(), selected.end());
  // What a placed input must not cover: every node of the project where it is,
  // except the inputs this call moves (each joins where it is placed) unless
  // they are selected too. A node about to move would otherwise push the column
  // down out of the place it is leaving.
  HashSet<int32_t> moving;
  for (int id : selected) {
    const EngineComponent* parent = node_editor_component_by_id(id);
    if (!parent) continue;
    for (const EngineComponent* c : direct_inputs(parent)) moving.insert(c->id);
  }
  SizeGuess guess;
  std::vector<int32_t> taken_ids;
  std::vector<NodeRect> taken_rects;
  if (ComponentList* list = current_components()) {
    for (const EngineComponent* c : *list) {
      if (!c) continue;
      if (!moving.contains(c->id) || is_selected.contains(c->id)) {
        taken_ids.push_back(c->id);
        taken_rects.push_back(node_rect(c, guess));
      }
    }
  }
  HashMap<int32_t, size_t> taken_slot;  // id -> its rectangle (the first of that id)
  for (size_t k = 0; k < taken_ids.size(); ++k) taken_slot.try_emplace(taken_ids[k], k);
  RectGrid taken(std::move(taken_rects));
  for (int id : selected) {
    const EngineComponent* parent = node_editor_component_by_id(id);
    if (!parent || parent->inputs.empty()) continue;
    const std::vector<EngineComponent*> inputs = direct_inputs(parent);
    if (inputs.empty()) continue;
    float widest = 0.0f;
    for (const EngineComponent* c : inputs) widest = std::max(widest, guess.size(c).x);
    const ImVec2 at = node_grid_pos(parent);
    const float x = at.x - kNodeGapX - widest;
    float y = at.y;
    for (EngineComponent* c : inputs) {
      const ImVec2 size = guess.size(c);
      NodeRect r = node_rect_at(ImVec2(x, y), size);
      // Down past the nodes the place covers until it covers none: every place
      // between is covered by the lowest of them.
      for (;;) {
        float below = -std::numeric_limits<float>::infinity();
        taken.each_covering(r, [&](size_t k) {
          if (taken_ids[k] != c->id) below = std::max(below, taken.rect(k).max.y + kNodeGapY);
        });
        if (!(below > r.min.y)) break;
        r = node_rect_at(ImVec2(x, below), size);
      }
      node_place(c, r.min);
      if (const auto own = taken_slot.find(c->id); own != taken_slot.end()) {
        taken.move(own->second, r);
      } else {
        taken_slot.emplace(c->id, taken.add(r));
        taken_ids.push_back(c->id);
      }
      y = r.max.y + kNodeGapY;
    }
  }
}
