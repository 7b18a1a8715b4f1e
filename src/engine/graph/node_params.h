// The node frame: how a node class declares itself.
//
// A node class is data plus the code that only it has:
//  1. Its type key: `static constexpr const char* kTypeKey = "GeometryMirror";` in
//     the class. The row of the node-type table follows from it at compile time
//     (node_type_index(kTypeKey), a key the table lacks does not compile), and so
//     does the class's registration entry: the family lists
//     `node_class_entry<geometrymirrorfx>()` (node_class.h), which names the row's
//     class and makes the factory. No literal row numbers, no factory functions.
//  2. Its parameters: a table of `NodeParam` rows (name as saved in "graph.json",
//     type, default, range, enum items, keyable, display-only, texture controls,
//     branch, visibility rule), in the order the parameter panel and the saved file list them. The
//     frame (node_params_build, or the `NodeFrame` base) registers them into the
//     node's own `CvarTreeNode` in that order, so values loaded before the
//     declaration survive it, marks the keyable ones, and answers GetCvarTree and
//     GetTransformCvars (the `ParamTransform` names the rows the gizmo edits).
//     Give the rows an enum of declaration indexes next to the table and read
//     them with `param(Index)`. A node that keeps its parameters as named `Cvar`
//     members hands them in as slots (one per row, in order) and the frame
//     registers into them instead of making its own; since members are built
//     after the base, such a node declares from its constructor's body
//     (NodeFrame::declare) rather than through the base's constructor.
//  3. Its GPU record, when it has one: a table of `RecordField` rows
//     (node_record.h) packed with record_pack into a zero-filled block; what the
//     table cannot express (matrices, counts the node keeps, converted angles) is
//     written after it by member name with the record_put_* writers, through the
//     `RecordLayout` (the GLSL block's members) the node keeps beside its table.
//  4. Its code: pins, Process, render callbacks and whatever else is its own.
//     Branches the table cannot describe (per-material sub-branches made at run
//     time) are pushed under the node's tree after the build.
//
// Main thread only (the parameter tree's current branch).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"

enum class ParamType : uint8_t { Float, Int, Bool, Vec2, Vec3, Color, Enum, Curve, Text, Resource, Button };

// How the parameter panel shows a parameter, from the value of another row of
// the same table: shown while that value (truncated toward zero) is one of
// `shown_values` (bit v for value v), `otherwise` when it is not (values
// outside 0..31 and values that are not finite are never listed).
struct ParamVisibility {
  int32_t other = -1;  // declaration index of the row read; -1: no rule
  uint32_t shown_values = 0;
  CvarVisibilityCondition::VisibilityConditionOutput otherwise =
      CvarVisibilityCondition::VisibilityConditionOutput::Disabled;
};

// One parameter of a node, in declaration order.
struct NodeParam {
  const char* name = "";
  ParamType type = ParamType::Float;
  float def[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // enum: item index; bool: 0 or 1; int: the value
  float min = 0.0f;                         // float range
  float max = 1.0f;
  bool keyable = false;
  bool fine = false;                   // vector and angle drags at a tenth of the speed
  const char* const* items = nullptr;  // enum items (null-terminated)
  const char* text = "";               // text default, or the resource name
  int32_t resource_type = 0;           // resource parameters
  // The sub-branch of the node's root the parameter goes into (null: the root).
  // Rows of one branch are consecutive; a branch name that comes back later in
  // the table opens the same branch again.
  const char* branch = nullptr;
  bool display_only = false;      // shown, never edited (statistics texts)
  bool texture_controls = false;  // a texture resource shown with its sampling controls
  ParamVisibility visible{};
};

// Which rows the gizmo edits (declaration indexes, -1: none). A node answers
// GetTransformCvars when it has a position or a rotation.
struct ParamTransform {
  int32_t position = -1;
  int32_t rotation = -1;
  int32_t scale = -1;
};

// A node's declared parameters: its tree and the `Cvar` of every row. Slots may
// be members of a class derived from the node, destroyed before this: on its
// way out it takes the rows' parameters off the tree's lists without looking at
// them, then the tree goes with the parameters loading made.
struct NodeParams {
  NodeParams() = default;
  ~NodeParams();
  NodeParams(const NodeParams&) = delete;
  NodeParams& operator=(const NodeParams&) = delete;

  std::span<const NodeParam> table{};
  std::vector<Cvar*> cvars;                        // one per row, in declaration order
  std::vector<std::unique_ptr<Cvar>> owned;        // the rows without a slot
  std::vector<std::unique_ptr<CvarCurve>> curves;  // the curve rows' own curves
  std::unique_ptr<CvarTreeNode> tree;              // last: it lists the parameters above

  // The parameter of a row; null when missing.
  Cvar* at(int32_t index) const;
  // The parameter by saved name. Rows of different branches may share a name:
  // then the name alone names none of them (null, logged) and the branch form
  // tells them apart (branch "" is the root). Null when missing.
  Cvar* find(std::string_view name) const;
  Cvar* find(std::string_view branch, std::string_view name) const;
};

// Registers the table into a new root branch named `node_name`, owned by
// `owner`, in declaration order. `slots` is empty (the frame makes every
// `Cvar`) or has one entry per row (null entries are made by the frame). The
// current branch is the same before and after. A visibility rule that names its
// own row or no row is ignored with a logged error.
void node_params_build(NodeParams* params, EngineComponent* owner, const std::string& node_name,
                       std::span<const NodeParam> table, std::span<Cvar* const> slots = {});
// The gizmo's parameters (null where the transform names none); false when the
// transform has neither position nor rotation (the node has no gizmo).
bool node_params_transform(const NodeParams& params, const ParamTransform& transform, Cvar** position, Cvar** rotation,
                           Cvar** scale);

// A node whose parameters are one table: the base makes its tree from the table
// and answers the tree and transform operations from it. Derive, pass the type
// key's row (node_type_index(kTypeKey)) and the table, add pins and code.
class NodeFrame : public EngineComponent {
 public:
  NodeFrame(int32_t type_index, const std::string& node_name, std::span<const NodeParam> table,
            ParamTransform transform = {}, std::span<Cvar* const> slots = {});
  // Without parameters yet: the derived constructor calls declare (once).
  NodeFrame(int32_t type_index, const std::string& node_name) : EngineComponent(type_index, node_name) {}

  void declare(std::span<const NodeParam> table, ParamTransform transform = {}, std::span<Cvar* const> slots = {});
  void declare(std::span<const NodeParam> table, ParamTransform transform, std::initializer_list<Cvar*> slots) {
    declare(table, transform, std::span<Cvar* const>(slots.begin(), slots.size()));
  }

  CvarTreeNode* GetCvarTree() override { return params.tree.get(); }
  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override;

  Cvar* param(int32_t index) const { return params.at(index); }
  Cvar* param(std::string_view name) const { return params.find(name); }
  Cvar* param(std::string_view branch, std::string_view name) const { return params.find(branch, name); }

  ParamTransform transform;
  NodeParams params;
};
