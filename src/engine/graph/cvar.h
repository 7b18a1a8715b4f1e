// Typed parameters (`Cvar`) and the branches (`CvarTreeNode`) that hold them.
//
// Every component has its own tree: a root branch named after the component, with
// no parent, and sub-branches for groups of parameters. One global tree, whose
// static root has an empty name, holds the branches of "variables.json". Nodes
// declare ("register") their parameters into the current branch; registering a
// name that already exists in the branch (compared without regard to case)
// takes over the existing value, so values loaded before a declaration survive it.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shaders/shader_text.h"

class EngineComponent;
class Material;
struct Cvar;
struct CvarTreeNode;

namespace CvarType {
enum : int32_t {
  Unregistered = -1,
  Float = 0,
  Int = 1,
  Button = 2,
  Unused3 = 3,  // no parameter of this type is ever registered
  Color = 4,
  Vec3 = 5,
  Enum = 6,
  Curve = 7,
  Material = 8,
  Bool = 9,
  Resource = 10,
  Vec2 = 11,
  Text = 12,
};
}  // namespace CvarType

// A curve parameter's keys (x, y), kept sorted by x by the curve editor.
struct CvarCurve {
  struct Key {
    float x = 0.0f;
    float y = 0.0f;
  };
  // 0 "Discreete", 1 "Linear", 2 "Cubic", 3 "Predefined Linear 0-1 Range",
  // 4 "Predefined Quadratic 0-1 Range", 5 "Predefined Smoothstep 0-1 Range".
  // From an array rather than a brace list: GCC 12 takes the brace list's
  // temporary for uninitialised where this default member is inlined.
  static constexpr Key kDefaultKeys[2] = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  std::vector<Key> keys = std::vector<Key>(std::begin(kDefaultKeys), std::end(kDefaultKeys));
  int32_t interpolation = 1;
  int32_t curve_row = -1;  // row in the curve lookup texture, -1 until given one
};

// How the parameter panel shows a parameter.
struct CvarVisibilityCondition {
  enum class VisibilityConditionOutput : int32_t { Shown = 0, Disabled = 1, Hidden = 2 };
  enum class Form : uint8_t { Fixed, Comparison, Callable };

  bool present = false;
  Form form = Form::Fixed;
  VisibilityConditionOutput fixed_output = VisibilityConditionOutput::Shown;
  // Comparison: mode 0 applies `output` when the other parameter's value x,
  // truncated to an integer, equals `value`; mode 1 when it differs.
  const Cvar* other = nullptr;
  int32_t value = 0;
  uint8_t mode = 0;
  int32_t output = 0;
  std::function<VisibilityConditionOutput()> callable;
};

// A compiler's message about one line of a text parameter's text.
struct CvarTextMessage {
  int32_t line = 0;  // within the parameter's text, from 1
  std::string text;  // the message after its "file:line: " (e.g. "error: 'x' : undeclared identifier")
  bool operator==(const CvarTextMessage&) const = default;
};

// A parameter's text (the text of a text parameter, the record name of a resource
// parameter), read like the std::string it holds. Its assignments and clear() are
// the one way to change it: for a parameter of type Resource they keep the index
// of the parameters by the name they hold (cvar_resource_holders) current, so
// that a record's change reaches the parameters naming it without a walk of every
// parameter. A widget edits it in place through edit().
class CvarText {
 public:
  explicit CvarText(Cvar* owner) : owner_(owner) {}
  CvarText(const CvarText&) = delete;
  CvarText& operator=(const CvarText& other) { return assign(other.text_); }
  CvarText& operator=(std::string text) { return assign(std::move(text)); }
  void clear() { assign(std::string()); }
  CvarText& operator+=(std::string_view more) { return assign(text_ + std::string(more)); }
  // Lends the string to `change` (a widget that edits it where it lies, a large
  // text not copied per frame) and keeps the index; returns what `change` returns.
  bool edit(const std::function<bool(std::string&)>& change);

  operator const std::string&() const { return text_; }  // NOLINT: read as the string it is
  operator std::string_view() const { return text_; }    // NOLINT
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  const char* data() const { return text_.data(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  size_t length() const { return text_.size(); }
  std::string::const_iterator begin() const { return text_.begin(); }
  std::string::const_iterator end() const { return text_.end(); }
  const char& operator[](size_t i) const { return text_[i]; }
  size_t find(std::string_view what, size_t from = 0) const { return text_.find(what, from); }
  size_t find(char what, size_t from = 0) const { return text_.find(what, from); }
  std::string substr(size_t from = 0, size_t count = std::string::npos) const { return text_.substr(from, count); }
  bool starts_with(std::string_view prefix) const { return text_.starts_with(prefix); }
  friend bool operator==(const CvarText& a, std::string_view b) { return std::string_view(a.text_) == b; }
  friend bool operator==(const CvarText& a, const CvarText& b) { return a.text_ == b.text_; }

 private:
  friend struct CvarTextDoor;  // cvar.cpp: the index of the resource parameters
  CvarText& assign(std::string text);

  Cvar* owner_;
  std::string text_;
  bool indexed_ = false;  // listed under text_ in the index, at place_
  uint32_t place_ = 0;
};

struct Cvar {
  uint64_t uuid = 0;
  std::string name;
  CvarText text{this};  // text of a text parameter, resource name of a resource parameter
  std::string label;  // shown instead of the name when non-empty
  float value[4] = {0, 0, 0, 0};
  float default_value[4] = {0, 0, 0, 0};
  float min = 0.0f;
  float max = 0.0f;
  int32_t type = CvarType::Unregistered;
  int32_t resource_type = 0;
  // Texture settings of a texture resource parameter.
  int32_t clip_01 = 0;
  float remap_from = 0.0f;
  float remap_to = 1.0f;
  bool has_alpha = true;
  bool undeclared = false;
  bool display_only = false;
  bool loader_owned = false;
  bool graph_exposed = false;
  bool keyable = false;
  bool opens_in_editor = true;
  bool fine_steps = false;
  bool texture_controls = false;
  // The program writes its values every frame (a camera controller's placement,
  // which follows its camera), so a save writes whatever the last frame left and
  // the editor's measure of the saves takes them at any value.
  bool frame_written = false;
  Material* root_material = nullptr;
  Material* material = nullptr;
  std::string material_name;
  CvarCurve* curve = nullptr;
  const char* const* enum_items = nullptr;  // item names ending with a null entry
  CvarVisibilityCondition visibility;
  // A curve that loading made for this parameter; `curve` then points to it. The
  // parameter does not own curves it was given.
  std::unique_ptr<CvarCurve> loaded_curve;
  // What the last compile of a text parameter's text said about its lines (set
  // by the node that compiles it, empty after a clean compile; not saved).
  std::vector<CvarTextMessage> text_messages;
  // Which of its numbers were said to be made finite where they were stored,
  // by source (engine/graph/finite_values.h); not saved.
  uint64_t nonfinite_said = 0;
  // Values (bit i: value[i]) that a load found as null (an earlier build's
  // infinity or NaN) for a parameter not declared yet: its declaration gives
  // them its defaults, as a null of a declared parameter loads. Not saved.
  uint8_t loaded_nulls = 0;

  // The branch whose list holds the parameter, as the tree's calls keep it (null:
  // none known); read through cvar_tree_owner, which reads only branches that exist.
  CvarTreeNode* branch = nullptr;

  Cvar() = default;
  // Leaves the index of the resource parameters.
  ~Cvar();
  Cvar(const Cvar&) = delete;
  Cvar& operator=(const Cvar&) = delete;
  // Moves the strings, the visibility condition and a loaded curve; copies the
  // rest but the branch, which stays each one's own (the moved-from text is empty).
  Cvar(Cvar&& other) noexcept;
  Cvar& operator=(Cvar&& other) noexcept;
};

CvarVisibilityCondition::VisibilityConditionOutput CvarVisibilityEvaluate(const Cvar& cvar);

// Whether a bool parameter is set: its value is above one half. A null parameter
// is not set.
inline bool cvar_on(const Cvar& cvar) { return cvar.value[0] > 0.5f; }
inline bool cvar_on(const Cvar* cvar) { return cvar && cvar->value[0] > 0.5f; }

// The parameter's text as shader text a project supplied: what a project file
// loaded into the parameter or the editor typed there, whatever it holds. The
// only way a parameter's text reaches the shader compiler (shader_text.h), so it
// is compiled apart from the program.
ProjectShaderText cvar_shader_text(const Cvar& cvar);

struct CvarTreeNode {
  std::string annotation;
  std::string name;
  std::vector<Cvar*> parameters;
  std::vector<CvarTreeNode*> children;  // owned: branches are made by CvarTreePushBranch
  float color[4] = {0, 0, 0, 1};
  EngineComponent* owner = nullptr;
  CvarTreeNode* parent = nullptr;
  bool open = true;
  bool saved = true;
  bool visible = true;
  // Set when a parameter document's branch object was applied to this branch
  // (cvar_tree_apply_json, CvarTreeFromJson): what a file held for it. Nothing
  // clears it but its owner, which clears it before an apply whose reach it asks
  // about (a node that keeps, while its model is not loaded, the branches its
  // file held). Not saved.
  bool read = false;

  // Does not add itself to the parent's children; CvarTreePushBranch does.
  explicit CvarTreeNode(std::string branch_name, CvarTreeNode* parent_branch = nullptr);
  // Destroys the children and the parameters that loading created.
  ~CvarTreeNode();
  CvarTreeNode(const CvarTreeNode&) = delete;
  CvarTreeNode& operator=(const CvarTreeNode&) = delete;
};

// Branch selector: 0 the global root, 1 the current branch, 2 the branch passed.
enum CvarTreeSelector : int32_t { kCvarGlobalRoot = 0, kCvarCurrent = 1, kCvarGiven = 2 };

CvarTreeNode* CvarTreeGlobalRoot();
CvarTreeNode* CvarTreeCurrent();
void CvarTreeSetCurrent(CvarTreeNode* branch);
CvarTreeNode* CvarTreeSelect(int32_t selector, CvarTreeNode* branch);

CvarTreeNode* CvarTreePushBranch(std::string_view name, int32_t selector = kCvarCurrent,
                                 CvarTreeNode* branch = nullptr);
CvarTreeNode* CvarTreePopBranch();
CvarTreeNode* CvarTreeFindBranch(std::string_view name, int32_t selector = kCvarCurrent,
                                 CvarTreeNode* branch = nullptr);
Cvar* CvarTreeNodeFindCvar(std::string_view name, const CvarTreeNode* branch);
void CvarTreeNodeAddCvar(Cvar* cvar, int32_t selector = kCvarCurrent, CvarTreeNode* branch = nullptr);

// The nearest value to `x` an int parameter can hold: within the int range (whose
// top, 2147483647, is no float: the largest float below it is 2147483520), so
// that converting it to int32_t is defined; NaN gives 0.
float cvar_int_clamp(float x);

// Registration (declaration) of parameters; see the .cpp for the take-over rule.
void CvarTreeRegisterFloat(Cvar* cvar, std::string_view name, float def, float min, float max,
                           int32_t selector = kCvarCurrent, CvarTreeNode* branch = nullptr);
void CvarTreeRegisterInt(Cvar* cvar, std::string_view name, int32_t def, int32_t selector = kCvarCurrent,
                         CvarTreeNode* branch = nullptr);
void CvarTreeRegisterButton(Cvar* cvar, std::string_view name, int32_t selector = kCvarCurrent,
                            CvarTreeNode* branch = nullptr);
void CvarTreeRegisterColor(Cvar* cvar, std::string_view name, const float rgba[4], int32_t selector = kCvarCurrent,
                           CvarTreeNode* branch = nullptr);
void CvarTreeRegisterVec3(Cvar* cvar, std::string_view name, const float xyz[3], int32_t selector = kCvarCurrent,
                          CvarTreeNode* branch = nullptr);
void CvarTreeRegisterEnum(Cvar* cvar, std::string_view name, const char* const* items, int32_t def,
                          int32_t selector = kCvarCurrent, CvarTreeNode* branch = nullptr);
void CvarTreeRegisterCurve(Cvar* cvar, std::string_view name, CvarCurve* curve, int32_t selector = kCvarCurrent,
                           CvarTreeNode* branch = nullptr);
void CvarTreeRegisterMaterial(Cvar* cvar, std::string_view name, Material* root, int32_t selector = kCvarCurrent,
                              CvarTreeNode* branch = nullptr);
void CvarTreeRegisterBool(Cvar* cvar, std::string_view name, float def, int32_t selector = kCvarCurrent,
                          CvarTreeNode* branch = nullptr);
void CvarTreeRegisterResource(Cvar* cvar, std::string_view name, std::string_view resource_name,
                              int32_t resource_type, int32_t selector = kCvarCurrent, CvarTreeNode* branch = nullptr);
void CvarTreeRegisterVec2(Cvar* cvar, std::string_view name, const float xy[2], int32_t selector = kCvarCurrent,
                          CvarTreeNode* branch = nullptr);
void CvarTreeRegisterText(Cvar* cvar, std::string_view name, std::string_view text, int32_t selector = kCvarCurrent,
                          CvarTreeNode* branch = nullptr);

// Walks go depth first: a branch's own parameters in order, then each child's subtree.
std::vector<Cvar*> CvarTreeCollectCvars(const CvarTreeNode* branch, int32_t type_filter = -1);
bool CvarTreeVisit(const CvarTreeNode* branch, const std::function<bool(Cvar*)>& callback);
bool CvarTreeVisit(const CvarTreeNode* branch, const std::function<bool(Cvar*, CvarTreeNode*)>& callback);
Cvar* CvarTreeFindByUuid(uint64_t uuid, const CvarTreeNode* branch);
// Names from below the tree's root down to the branch, joined with "/"; "" for a root.
std::string CvarTreeGetPath(const CvarTreeNode* branch);
// The first part of the path is the root's name.
CvarTreeNode* CvarTreeFindByPath(std::string_view path, CvarTreeNode* root);
void CvarTreePruneUndeclared(CvarTreeNode* branch);

// The owner of the branch or of its nearest ancestor that has one; null if none.
EngineComponent* CvarTreeFindOwner(const CvarTreeNode* branch);
// Calls OnCvarChanged on that owner.
void CvarTreeNotifyOwner(const CvarTreeNode* branch, Cvar* cvar);

// Takes every parameter that `drop` takes out of the branch's own list (not its
// children's), keeping the order of the others; their branch becomes null.
// Returns how many went. The parameters are not destroyed.
size_t CvarTreeNodeDetachIf(CvarTreeNode* branch, const std::function<bool(const Cvar*)>& drop);

// The parameters of type Resource whose text is `name`, of every tree and of
// none, in no particular order; valid until the next change of a parameter's
// text or type, or a parameter's end. The text's assignments, the registrations
// (which set the type) and a parameter's end keep it, so asking costs the
// parameters that hold the name, not every parameter. Main thread only.
std::span<Cvar* const> cvar_resource_holders(std::string_view name);
// The component whose tree lists the parameter, as far as the tree's calls know:
// the owner (CvarTreeFindOwner) of the branch they last listed it in
// (Cvar::branch), reading only branches that still exist; null when there is
// none. A hint: a list changed by hand may no longer hold the parameter, so a
// caller looks for it in the owner's tree before it tells the owner anything.
EngineComponent* cvar_tree_owner(const Cvar* cvar);

// Materials belong to the scene model above this layer: the parameter tree asks
// these hooks, which the program's wiring installs; without them a material has no
// name and no look-up finds one.
struct CvarMaterialHooks {
  std::string (*material_name)(const Material* material) = nullptr;
  Material* (*find_material)(const std::string& root_name, const std::string& name) = nullptr;
};
CvarMaterialHooks& cvar_material_hooks();
std::string cvar_material_name(const Material* material);

// Empties the global tree (its branches and the parameters loading made go; the
// components' own parameters are only let go) and makes the new root current.
// Tests use it to load into an empty tree; pointers to the old root or its
// branches are dangling afterwards.
void CvarTreeClear();
