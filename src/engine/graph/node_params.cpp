/*
 * Builds a node's live parameter tree from its table of rows. The build finds or makes a Cvar for
 * each row, registers it under the root or a named branch, then ties the visibility rules between
 * rows in a second pass. The declaration index is the shared key: the table, the Cvar list, the
 * transform and the rules all use it, so a look-up is an array access or a scan by name. On
 * destruction the rows leave the tree before the tree itself goes.
 */
#include "engine/graph/node_params.h"

#include <algorithm>

#include "system/log.h"

namespace {

// Single-valued kinds read only def[0], and min and max reach the Float row alone.
void register_row(NodeParams* params, const NodeParam& p, Cvar* c, CvarTreeNode* branch) {
  const std::string_view name = p.name;
  switch (p.type) {
    case ParamType::Float:
      CvarTreeRegisterFloat(c, name, p.def[0], p.min, p.max, kCvarGiven, branch);
      break;
    case ParamType::Int:
      // The default is stored as a float, so the cast drops a fraction (2.9 registers 2) and whole
      // numbers are exact only up to 16777216.
      CvarTreeRegisterInt(c, name, static_cast<int32_t>(p.def[0]), kCvarGiven, branch);
      break;
    case ParamType::Bool:
      CvarTreeRegisterBool(c, name, p.def[0], kCvarGiven, branch);
      break;
    case ParamType::Vec2:
      CvarTreeRegisterVec2(c, name, p.def, kCvarGiven, branch);
      break;
    case ParamType::Vec3:
      CvarTreeRegisterVec3(c, name, p.def, kCvarGiven, branch);
      break;
    case ParamType::Color:
      CvarTreeRegisterColor(c, name, p.def, kCvarGiven, branch);
      break;
    case ParamType::Enum:
      CvarTreeRegisterEnum(c, name, p.items, static_cast<int32_t>(p.def[0]), kCvarGiven, branch);
      break;
    case ParamType::Curve:
      // Held through a unique_ptr so that the address handed to the tree stays valid when the
      // vector grows.
      params->curves.push_back(std::make_unique<CvarCurve>());
      CvarTreeRegisterCurve(c, name, params->curves.back().get(), kCvarGiven, branch);
      break;
    case ParamType::Text:
      CvarTreeRegisterText(c, name, p.text, kCvarGiven, branch);
      break;
    case ParamType::Resource:
      CvarTreeRegisterResource(c, name, p.text, p.resource_type, kCvarGiven, branch);
      break;
    case ParamType::Button:
      CvarTreeRegisterButton(c, name, kCvarGiven, branch);
      break;
  }
  // This assignment overrides whatever a slot's Cvar held, while the flags below are only ever
  // raised: one already set on a slot stays set.
  c->keyable = p.keyable;
  if (p.fine) c->fine_steps = true;
  if (p.display_only) c->display_only = true;
  if (p.texture_controls) c->texture_controls = true;
}

// Runs once every row has its Cvar, since a rule may read a row declared after its own.
void apply_visibility(const NodeParams& params, std::size_t row, const std::string& node_name) {
  const ParamVisibility& rule = params.table[row].visible;
  if (rule.other < 0) return;
  if (static_cast<std::size_t>(rule.other) >= params.cvars.size() || static_cast<std::size_t>(rule.other) == row) {
    LOG_ERROR(
        "Node <%s>: the visibility rule of <%s> reads row %d, which is not another row of the table; the "
        "parameter is always shown",
        node_name.c_str(), params.table[row].name, rule.other);
    return;
  }
  // The condition keeps the pointer, not the value, so each call sees the other parameter as it is
  // then; that Cvar must live as long as the condition can be called.
  const Cvar* other = params.cvars[static_cast<std::size_t>(rule.other)];
  const uint32_t shown = rule.shown_values;
  const auto otherwise = rule.otherwise;
  Cvar* c = params.cvars[row];
  c->visibility.present = true;
  c->visibility.form = CvarVisibilityCondition::Form::Callable;
  c->visibility.callable = [other, shown, otherwise] {
    // Truncated toward zero like an enum; values that name no bit are not listed.
    const float v = other->value[0];
    // Checked before the cast and the shift, which are undefined outside this range. The open
    // lower bound lets -0.5 through, as it truncates to 0; 31.9 counts as 31.
    const bool in_range = v > -1.0f && v < 32.0f;  // false for NaN too
    // With shown_values 5 (bits 0 and 2), a value of 2.7 becomes 2 and 5 >> 2 has its low bit set,
    // so the row is shown; a value of 1 gives 5 >> 1 = 2, low bit clear, so otherwise applies.
    const bool listed = in_range && ((shown >> static_cast<uint32_t>(static_cast<int32_t>(v))) & 1u) != 0;
    return listed ? CvarVisibilityCondition::VisibilityConditionOutput::Shown : otherwise;
  };
}

// Compares addresses only, so a row whose Cvar is already destroyed can still be taken off. The
// recursion reaches rows registered in sub-branches.
void detach_rows(CvarTreeNode* branch, const std::vector<Cvar*>& rows) {
  CvarTreeNodeDetachIf(branch, [&rows](const Cvar* c) { return std::find(rows.begin(), rows.end(), c) != rows.end(); });
  for (CvarTreeNode* child : branch->children) detach_rows(child, rows);
}

}  // namespace

NodeParams::~NodeParams() {
  if (!tree) return;
  // The Cvars and curves in owned and curves are still alive here: members are destroyed only
  // after this body has run.
  detach_rows(tree.get(), cvars);
  tree.reset();
}

// An index of -1, the mark for no row, yields null, which node_params_transform relies on for
// absent parts.
Cvar* NodeParams::at(int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= cvars.size()) return nullptr;
  return cvars[static_cast<std::size_t>(index)];
}

// The scan goes on after a match, because only a full pass can tell that the name is unique.
Cvar* NodeParams::find(std::string_view name) const {
  Cvar* found = nullptr;
  for (std::size_t i = 0; i < cvars.size() && i < table.size(); ++i) {
    if (name != table[i].name) continue;
    if (found) {
      LOG_ERROR("Node parameters: <%.*s> names rows of several branches; the look-up needs the branch",
                static_cast<int>(name.size()), name.data());
      return nullptr;
    }
    found = cvars[i];
  }
  return found;
}

// A null branch in the table equals "". If two rows share both branch and name, the first wins and
// the later one is reachable by index only.
Cvar* NodeParams::find(std::string_view branch, std::string_view name) const {
  for (std::size_t i = 0; i < cvars.size() && i < table.size(); ++i) {
    const std::string_view row_branch = table[i].branch ? table[i].branch : "";
    if (name == table[i].name && branch == row_branch) return cvars[i];
  }
  return nullptr;
}

void node_params_build(NodeParams* params, EngineComponent* owner, const std::string& node_name,
                       std::span<const NodeParam> table, std::span<Cvar* const> slots) {
  if (!slots.empty() && slots.size() != table.size()) {
    LOG_ERROR("Node <%s>: %zu parameter slots for %zu rows; the frame makes its own", node_name.c_str(), slots.size(),
              table.size());
    // A count mismatch drops all the slots, not just the surplus, as no slot can be matched to its
    // row with certainty; the caller's Cvars then stay unregistered.
    slots = {};
  }
  CvarTreeNode* previous = CvarTreeCurrent();
  // The span is kept, not copied, so the rows and their names must outlive the parameters.
  params->table = table;
  params->tree = std::make_unique<CvarTreeNode>(node_name);
  CvarTreeNode* root = params->tree.get();
  params->cvars.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Slots may be given in part: {&a, nullptr, &b} gives cvars {&a, own, &b} with one entry in
    // owned.
    Cvar* c = slots.empty() ? nullptr : slots[i];
    if (!c) {
      params->owned.push_back(std::make_unique<Cvar>());
      c = params->owned.back().get();
    }
    params->cvars.push_back(c);
    CvarTreeNode* branch = table[i].branch ? CvarTreePushBranch(table[i].branch, kCvarGiven, root) : root;
    register_row(params, table[i], c, branch);
  }
  for (std::size_t i = 0; i < table.size(); ++i) apply_visibility(*params, i, node_name);
  root->owner = owner;
  CvarTreeSetCurrent(previous);
}

// On false the three outputs are left untouched. The result rests on the indexes, not on what they
// find: a position index past the table still returns true, with a null position.
bool node_params_transform(const NodeParams& params, const ParamTransform& transform, Cvar** position, Cvar** rotation,
                           Cvar** scale) {
  if (transform.position < 0 && transform.rotation < 0) return false;
  *position = params.at(transform.position);
  *rotation = params.at(transform.rotation);
  *scale = params.at(transform.scale);
  return true;
}

NodeFrame::NodeFrame(int32_t type_index, const std::string& node_name, std::span<const NodeParam> table,
                     ParamTransform node_transform, std::span<Cvar* const> slots)
    : EngineComponent(type_index, node_name), transform(node_transform) {
  node_params_build(&params, this, node_name, table, slots);
}

void NodeFrame::declare(std::span<const NodeParam> table, ParamTransform node_transform, std::span<Cvar* const> slots) {
  // The tree doubles as the mark of a finished declaration, so a node built through the table
  // constructor is refused here too, and its transform stays as it was.
  if (params.tree) {
    LOG_ERROR("Node <%s>: parameters declared twice; the second table is ignored", name.c_str());
    return;
  }
  transform = node_transform;
  node_params_build(&params, this, name, table, slots);
}

bool NodeFrame::GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) {
  if (node_params_transform(params, transform, position, rotation, scale)) return true;
  return EngineComponent::GetTransformCvars(position, rotation, scale);
}
