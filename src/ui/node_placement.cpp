#include "ui/node_placement.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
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

ImVec2 node_grid_pos(const EngineComponent* c) {
  // A node the canvas does not know yet is where the component stores it (asking
  // the canvas would make it at the library's default place).
  if (!node_canvas::HasNode(c->id)) return ImVec2(c->editor_x, c->editor_y);
  return node_canvas::GetNodeGridSpacePos(c->id);
}

NodeRect node_rect(const EngineComponent* c) { return node_rect_at(node_grid_pos(c), node_placement_size(c)); }

void node_place(EngineComponent* c, ImVec2 at) {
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

bool group_fits(const std::vector<NodeRect>& group, ImVec2 origin, const std::vector<NodeRect>& others) {
  for (const NodeRect& g : group) {
    const NodeRect placed = node_rect_moved(g, origin);
    for (const NodeRect& o : others) {
      if (!node_rects_apart(placed, o)) return false;
    }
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

// The origin nearest to `preferred` at which the group (rectangles relative to
// its origin) keeps the gaps to every other node, a place in view before any
// other. Besides `preferred` itself, only origins that put the group's bounding
// box a gap beside or below or above some node are tried: a free place nearest
// to the preferred one can always be slid there. Right of every node is always
// free, so one is found.
ImVec2 group_free_origin(const std::vector<NodeRect>& group, const std::vector<NodeRect>& others, ImVec2 preferred) {
  if (group.empty() || group_fits(group, preferred, others)) return preferred;
  const NodeRect box = group_box(group);
  NodeRect view;
  const bool has_view = canvas_view(&view);
  std::vector<float> xs{preferred.x}, ys{preferred.y};
  for (const NodeRect& o : others) {
    xs.push_back(o.max.x + kNodeGapX - box.min.x);
    xs.push_back(o.min.x - kNodeGapX - box.max.x);
    ys.push_back(o.max.y + kNodeGapY - box.min.y);
    ys.push_back(o.min.y - kNodeGapY - box.max.y);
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
  return preferred;  // not reached: right of every node is free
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
void group_rects(const std::vector<EngineComponent*>& nodes, std::vector<NodeRect>* group,
                 std::vector<NodeRect>* others) {
  ComponentList* list = current_components();
  if (list) {
    for (const EngineComponent* c : *list) {
      if (c && std::find(nodes.begin(), nodes.end(), c) == nodes.end()) others->push_back(node_rect(c));
    }
  }
  const ImVec2 origin = node_grid_pos(nodes.front());
  for (const EngineComponent* c : nodes) {
    group->push_back(node_rect_moved(node_rect(c), ImVec2(-origin.x, -origin.y)));
  }
}

// The owners of the outputs connected to the component's inputs, in pin and
// connection order, each once; not the component itself.
std::vector<EngineComponent*> direct_inputs(const EngineComponent* parent) {
  std::vector<EngineComponent*> inputs;
  for (const InputPin* pin : parent->inputs) {
    for (int32_t output_id : pin->connections) {
      EngineComponent* owner = pin_owner(output_id);
      if (owner && owner != parent && std::find(inputs.begin(), inputs.end(), owner) == inputs.end()) {
        inputs.push_back(owner);
      }
    }
  }
  return inputs;
}

// `wanted` when no component of the current project but `except` is named so,
// else the first free of "wanted 2", "wanted 3", ...
std::string unique_name(const std::string& wanted, const EngineComponent* except) {
  ComponentList* list = current_components();
  const auto taken = [&](const std::string& name) {
    return list && std::any_of(list->begin(), list->end(),
                               [&](const EngineComponent* c) { return c && c != except && c->name == name; });
  };
  if (!taken(wanted)) return wanted;
  for (int n = 2;; ++n) {
    std::string name = wanted + " " + std::to_string(n);
    if (!taken(name)) return name;
  }
}

// Whether any project of the list (or the current one) holds the component.
bool held_by_a_project(int32_t id) {
  std::vector<ComponentList*> lists{current_components()};
  for (Project* project : project_list()) {
    if (project) lists.push_back(project->components);
  }
  return std::any_of(lists.begin(), lists.end(), [id](const ComponentList* list) {
    return list && std::any_of(list->begin(), list->end(), [id](const EngineComponent* c) { return c && c->id == id; });
  });
}

// Unopened groups of the current project whose nodes inside were all drawn get
// their column spread again by the drawn sizes and are placed again as new
// groups (node_placement_settle goes on with them). Groups of another project
// wait.
void settle_opened_groups(NodeEditor& editor) {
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

ImVec2 node_placement_size(const EngineComponent* component) {
  ImVec2 size(0, 0);
  if (node_measured(component, &size)) return size;
  // A node of the same type has the same pins: its size is the best guess.
  bool found = false;
  if (ComponentList* list = current_components()) {
    for (const EngineComponent* c : *list) {
      ImVec2 other(0, 0);
      if (!c || c->type_index != component->type_index || !node_measured(c, &other)) continue;
      size = ImVec2(std::max(size.x, other.x), std::max(size.y, other.y));
      found = true;
    }
  }
  return found ? size : ImVec2(kUnmeasuredNodeWidth, kUnmeasuredNodeHeight);
}

std::string node_placement_unique_name(const std::string& wanted) { return unique_name(wanted, nullptr); }

void node_placement_rename_unique(EngineComponent* component) {
  if (!component) return;
  std::string name = unique_name(component->name, component);
  if (name == component->name) return;
  component->name = std::move(name);
  if (CvarTreeNode* tree = component->GetCvarTree()) tree->name = component->name;
  component->RepublishOutputs();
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
  std::vector<NodeRect> group, others;
  group_rects(nodes, &group, &others);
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
  const ImVec2 at = node_grid_pos(group);
  float widest = 0.0f;
  float left = 0.0f;  // the shape's leftmost place
  for (size_t k = 0; k < column.size(); ++k) {
    widest = std::max(widest, node_placement_size(column[k]).x);
    left = std::min(left, shape[k].x);
  }
  const float x = at.x + std::min(left, -kNodeGapX - widest);
  float y = at.y + shape[0].y;
  for (size_t k = 0; k < column.size(); ++k) {
    if (k > 0) {
      const float step = shape[k].y - shape[k - 1].y;
      y = std::max(y + step, y + node_placement_size(column[k - 1]).y + kNodeGapY);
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
    std::vector<NodeRect> group, others;
    group_rects(nodes, &group, &others);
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
  // What a placed input must not cover: every node of the project where it is,
  // except the inputs this call moves (each joins where it is placed) unless
  // they are selected too. A node about to move would otherwise push the column
  // down out of the place it is leaving.
  std::vector<int32_t> moving;
  for (int id : selected) {
    const EngineComponent* parent = node_editor_component_by_id(id);
    if (!parent) continue;
    for (const EngineComponent* c : direct_inputs(parent)) moving.push_back(c->id);
  }
  std::vector<std::pair<int32_t, NodeRect>> taken;
  if (ComponentList* list = current_components()) {
    for (const EngineComponent* c : *list) {
      if (!c) continue;
      const bool moves = std::find(moving.begin(), moving.end(), c->id) != moving.end();
      const bool is_selected = std::find(selected.begin(), selected.end(), c->id) != selected.end();
      if (!moves || is_selected) taken.emplace_back(c->id, node_rect(c));
    }
  }
  for (int id : selected) {
    const EngineComponent* parent = node_editor_component_by_id(id);
    if (!parent || parent->inputs.empty()) continue;
    const std::vector<EngineComponent*> inputs = direct_inputs(parent);
    if (inputs.empty()) continue;
    float widest = 0.0f;
    for (const EngineComponent* c : inputs) widest = std::max(widest, node_placement_size(c).x);
    const ImVec2 at = node_grid_pos(parent);
    const float x = at.x - kNodeGapX - widest;
    float y = at.y;
    for (EngineComponent* c : inputs) {
      const ImVec2 size = node_placement_size(c);
      NodeRect r = node_rect_at(ImVec2(x, y), size);
      for (bool moved = true; moved;) {
        moved = false;
        for (const auto& [other, rect] : taken) {
          if (other == c->id || node_rects_apart(r, rect)) continue;
          r = node_rect_at(ImVec2(x, rect.max.y + kNodeGapY), size);
          moved = true;
        }
      }
      node_place(c, r.min);
      const auto own = std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return t.first == c->id; });
      if (own != taken.end()) {
        own->second = r;
      } else {
        taken.emplace_back(c->id, r);
      }
      y = r.max.y + kNodeGapY;
    }
  }
}
