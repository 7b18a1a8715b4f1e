#include "engine/graph/cvar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

// --- the parameters of type Resource by the name they hold ----------------------
// A registry's change is told to the components whose parameters name the
// record; finding them by a walk of every component's parameters made each
// notification cost the whole project (a load of thousands of nodes that each
// tell of their own record, the number of nodes squared). Every parameter of type
// Resource is listed under its text; each knows its place in its list (in its
// CvarText), so that leaving it is one step however many parameters hold the
// name (every empty texture slot of a project holds "").
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
struct ResourceHolders {
  HashMap<std::string, std::vector<Cvar*>, NameHash, NameEq> by_name;
};

// The branches that exist: a parameter's branch is read only when it is one of
// them (a list changed by hand may have let a parameter go without telling it).
struct LiveBranches {
  HashSet<const CvarTreeNode*> branches;
};

// The one place that changes the index; reached from the text's assignments, the
// registrations (the type), a parameter's move and its end.
struct CvarTextDoor {
  static std::string& text(Cvar* cvar) { return cvar->text.text_; }

  // Takes the parameter out of its list, if it is in one.
  static void leave(Cvar* cvar) {
    CvarText& t = cvar->text;
    if (!t.indexed_) return;
    t.indexed_ = false;
    ResourceHolders* s = process_state_find<ResourceHolders>();
    if (!s) return;
    auto list = s->by_name.find(t.text_);
    // Not there at its place: the index it was listed in was released since.
    if (list == s->by_name.end() || t.place_ >= list->second.size() || list->second[t.place_] != cvar) return;
    std::vector<Cvar*>& holders = list->second;
    if (t.place_ + 1 != holders.size()) {
      holders[t.place_] = holders.back();
      holders[t.place_]->text.place_ = t.place_;
    }
    holders.pop_back();
    if (holders.empty()) s->by_name.erase(list);
  }

  // Lists the parameter under its text when it is of type Resource.
  static void enter(Cvar* cvar) {
    CvarText& t = cvar->text;
    if (t.indexed_ || cvar->type != CvarType::Resource) return;
    std::vector<Cvar*>& holders = process_state<ResourceHolders>().by_name[t.text_];
    t.place_ = static_cast<uint32_t>(holders.size());
    holders.push_back(cvar);
    t.indexed_ = true;
  }
};

CvarText& CvarText::assign(std::string text) {
  const bool listed = indexed_ || (owner_ && owner_->type == CvarType::Resource);
  if (!listed || text == text_) {
    text_ = std::move(text);
    return *this;
  }
  CvarTextDoor::leave(owner_);
  text_ = std::move(text);
  CvarTextDoor::enter(owner_);
  return *this;
}

bool CvarText::edit(const std::function<bool(std::string&)>& change) {
  if (!indexed_ && !(owner_ && owner_->type == CvarType::Resource)) return change(text_);
  CvarTextDoor::leave(owner_);
  const bool changed = change(text_);
  CvarTextDoor::enter(owner_);
  return changed;
}

namespace {

// The global parameter tree and the branch registrations go into. The root owns
// the branches and the parameters loading made; the components' own parameters
// stay theirs.
struct CvarTree {
  CvarTreeNode root{"", nullptr};
  CvarTreeNode* current = &root;
};

CvarTree& tree() { return process_state<CvarTree>(); }
CvarTreeNode& global_root() { return tree().root; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) {
      return false;
    }
  }
  return true;
}

void set4(float* out, float a, float b, float c, float d) {
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

// What a registration takes over from a parameter of the same name.
enum class Takeover { None, ValueX, ValueXInt, All4, XYZ, XY, EnumValue, CurvePtr, MaterialName, Text };

// Steps 1 to 3 of the registration rule: find the existing parameter, take over
// what the type keeps, remove it from the branch and destroy a loader-made one.
// Returns the branch the parameter goes into.
struct Existing {
  bool found = false;
  float value[4] = {0, 0, 0, 0};
  uint8_t loaded_nulls = 0;  // Cvar::loaded_nulls of the parameter found
  const char* const* enum_items = nullptr;
  CvarCurve* curve = nullptr;
  std::unique_ptr<CvarCurve> loaded_curve;
  std::string material_name;
  std::string text;
};

CvarTreeNode* take_existing(Cvar* cvar, std::string_view name, int32_t selector, CvarTreeNode* branch,
                            Existing* existing) {
  CvarTreeNode* target = CvarTreeSelect(selector, branch);
  if (!target) {
    return nullptr;
  }
  auto& list = target->parameters;
  for (auto it = list.begin(); it != list.end(); ++it) {
    Cvar* found = *it;
    if (!iequal(found->name, name)) {
      continue;
    }
    existing->found = true;
    std::memcpy(existing->value, found->value, sizeof(existing->value));
    existing->loaded_nulls = found->loaded_nulls;
    existing->enum_items = found->enum_items;
    existing->curve = found->curve;
    if (found->loaded_curve && found != cvar) {
      existing->loaded_curve = std::move(found->loaded_curve);
    }
    // A parameter registered again keeps the material chosen for it, loaded or not.
    existing->material_name = found->material ? cvar_material_name(found->material) : found->material_name;
    existing->text = found->text;
    list.erase(it);
    if (found->branch == target) found->branch = nullptr;
    if (found->loader_owned && found != cvar) {
      delete found;
    }
    break;
  }
  return target;
}

// Value i of a registration: the existing parameter's, where there is one and a
// load gave it a number, else the declaration's default.
float taken(const Existing& e, int i, float def) { return e.found && !((e.loaded_nulls >> i) & 1) ? e.value[i] : def; }

void finish(Cvar* cvar, std::string_view name, int32_t type, CvarTreeNode* target) {
  // The type decides whether the index lists the parameter.
  CvarTextDoor::leave(cvar);
  cvar->type = type;
  CvarTextDoor::enter(cvar);
  cvar->name = std::string(name);
  cvar->undeclared = false;
  cvar->loaded_nulls = 0;
  if (target) {
    target->parameters.push_back(cvar);
    cvar->branch = target;
  }
}

}  // namespace

Cvar::Cvar(Cvar&& other) noexcept { *this = std::move(other); }

Cvar::~Cvar() { CvarTextDoor::leave(this); }

Cvar& Cvar::operator=(Cvar&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  // Both leave the index and come back under their new texts and types.
  CvarTextDoor::leave(this);
  CvarTextDoor::leave(&other);
  uuid = other.uuid;
  name = std::move(other.name);
  CvarTextDoor::text(this) = std::move(CvarTextDoor::text(&other));
  CvarTextDoor::text(&other).clear();
  label = std::move(other.label);
  std::memcpy(value, other.value, sizeof(value));
  std::memcpy(default_value, other.default_value, sizeof(default_value));
  min = other.min;
  max = other.max;
  type = other.type;
  resource_type = other.resource_type;
  clip_01 = other.clip_01;
  remap_from = other.remap_from;
  remap_to = other.remap_to;
  has_alpha = other.has_alpha;
  undeclared = other.undeclared;
  display_only = other.display_only;
  loader_owned = other.loader_owned;
  graph_exposed = other.graph_exposed;
  keyable = other.keyable;
  opens_in_editor = other.opens_in_editor;
  fine_steps = other.fine_steps;
  texture_controls = other.texture_controls;
  frame_written = other.frame_written;
  root_material = other.root_material;
  material = other.material;
  material_name = std::move(other.material_name);
  curve = other.curve;
  enum_items = other.enum_items;
  visibility = std::move(other.visibility);
  loaded_curve = std::move(other.loaded_curve);
  text_messages = std::move(other.text_messages);
  nonfinite_said = other.nonfinite_said;
  loaded_nulls = other.loaded_nulls;
  CvarTextDoor::enter(this);
  CvarTextDoor::enter(&other);
  return *this;
}

CvarVisibilityCondition::VisibilityConditionOutput CvarVisibilityEvaluate(const Cvar& cvar) {
  using Output = CvarVisibilityCondition::VisibilityConditionOutput;
  const CvarVisibilityCondition& condition = cvar.visibility;
  if (!condition.present) {
    return Output::Shown;
  }
  switch (condition.form) {
    case CvarVisibilityCondition::Form::Fixed:
      return condition.fixed_output;
    case CvarVisibilityCondition::Form::Comparison: {
      if (!condition.other) {
        return Output::Shown;
      }
      int32_t current = static_cast<int32_t>(condition.other->value[0]);
      bool applies = condition.mode == 0 ? current == condition.value
                                         : (condition.mode == 1 ? current != condition.value : false);
      return applies ? static_cast<Output>(condition.output) : Output::Shown;
    }
    case CvarVisibilityCondition::Form::Callable:
      return condition.callable ? condition.callable() : Output::Shown;
  }
  return Output::Shown;
}

CvarTreeNode::CvarTreeNode(std::string branch_name, CvarTreeNode* parent_branch)
    : name(std::move(branch_name)), parent(parent_branch) {
  process_state<LiveBranches>().branches.insert(this);
}

CvarTreeNode::~CvarTreeNode() {
  for (CvarTreeNode* child : children) {
    delete child;
  }
  for (Cvar* cvar : parameters) {
    if (cvar->loader_owned) {
      delete cvar;
    } else if (cvar->branch == this) {
      cvar->branch = nullptr;
    }
  }
  if (LiveBranches* live = process_state_find<LiveBranches>()) live->branches.erase(this);
  // The tree itself may be going (its root is being destroyed): nothing to move then.
  CvarTree* tree = process_state_find<CvarTree>();
  if (tree && tree->current == this) {
    tree->current = &tree->root;
  }
}

CvarTreeNode* CvarTreeGlobalRoot() { return &global_root(); }

CvarTreeNode* CvarTreeCurrent() { return tree().current; }

void CvarTreeSetCurrent(CvarTreeNode* branch) { tree().current = branch ? branch : &global_root(); }

CvarTreeNode* CvarTreeSelect(int32_t selector, CvarTreeNode* branch) {
  switch (selector) {
    case kCvarGlobalRoot:
      return &global_root();
    case kCvarCurrent:
      return CvarTreeCurrent();
    default:
      return branch;
  }
}

CvarTreeNode* CvarTreePushBranch(std::string_view name, int32_t selector, CvarTreeNode* branch) {
  CvarTreeNode* parent = CvarTreeSelect(selector, branch);
  if (!parent) {
    LOG_WARN("No branch to push <%.*s> into", static_cast<int>(name.size()), name.data());
    return nullptr;
  }
  CvarTreeNode* child = CvarTreeFindBranch(name, kCvarGiven, parent);
  if (!child) {
    child = new CvarTreeNode(std::string(name), parent);
    parent->children.push_back(child);
  }
  tree().current = child;
  return child;
}

CvarTreeNode* CvarTreePopBranch() {
  CvarTreeNode* current = CvarTreeCurrent();
  if (current == &global_root()) {
    LOG_WARN("Reached tree root node. Can not go to parent");
    return current;
  }
  tree().current = current->parent ? current->parent : &global_root();
  return tree().current;
}

CvarTreeNode* CvarTreeFindBranch(std::string_view name, int32_t selector, CvarTreeNode* branch) {
  CvarTreeNode* parent = CvarTreeSelect(selector, branch);
  if (!parent) {
    return nullptr;
  }
  for (CvarTreeNode* child : parent->children) {
    if (child->name == name) {
      return child;
    }
  }
  return nullptr;
}

Cvar* CvarTreeNodeFindCvar(std::string_view name, const CvarTreeNode* branch) {
  if (!branch) {
    return nullptr;
  }
  for (Cvar* cvar : branch->parameters) {
    if (iequal(cvar->name, name)) {
      return cvar;
    }
  }
  return nullptr;
}

void CvarTreeNodeAddCvar(Cvar* cvar, int32_t selector, CvarTreeNode* branch) {
  CvarTreeNode* target = CvarTreeSelect(selector, branch);
  if (target && cvar) {
    target->parameters.push_back(cvar);
    cvar->branch = target;
  }
}

size_t CvarTreeNodeDetachIf(CvarTreeNode* branch, const std::function<bool(const Cvar*)>& drop) {
  if (!branch) return 0;
  return std::erase_if(branch->parameters, [&](Cvar* cvar) {
    if (!drop(cvar)) return false;
    if (cvar->branch == branch) cvar->branch = nullptr;
    return true;
  });
}

void CvarTreeRegisterFloat(Cvar* cvar, std::string_view name, float def, float min, float max, int32_t selector,
                           CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  float x = taken(e, 0, def);
  set4(cvar->value, x, 0, 0, 0);
  set4(cvar->default_value, def, 0, 0, 0);
  cvar->min = min;
  cvar->max = max;
  cvar->text.clear();
  finish(cvar, name, CvarType::Float, target);
}

float cvar_int_clamp(float x) {
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, -2147483648.0f, 2147483520.0f);
}

void CvarTreeRegisterInt(Cvar* cvar, std::string_view name, int32_t def, int32_t selector, CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  float x = taken(e, 0, static_cast<float>(def));
  // A value taken over may lie past the int range (a float parameter of the name,
  // a number a file held): its conversion to int would not be defined.
  if (e.found) x = static_cast<float>(static_cast<int32_t>(cvar_int_clamp(x)));
  set4(cvar->value, x, 0, 0, 0);
  set4(cvar->default_value, static_cast<float>(def), 0, 0, 0);
  cvar->min = 0;
  cvar->max = 0;
  cvar->text.clear();
  finish(cvar, name, CvarType::Int, target);
}

void CvarTreeRegisterButton(Cvar* cvar, std::string_view name, int32_t selector, CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, 0, 0, 0, 0);
  cvar->min = 0;
  cvar->max = 1;
  cvar->text.clear();
  finish(cvar, name, CvarType::Button, target);
}

void CvarTreeRegisterColor(Cvar* cvar, std::string_view name, const float rgba[4], int32_t selector,
                           CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, taken(e, 0, rgba[0]), taken(e, 1, rgba[1]), taken(e, 2, rgba[2]), taken(e, 3, rgba[3]));
  set4(cvar->default_value, rgba[0], rgba[1], rgba[2], rgba[3]);
  cvar->min = 0;
  cvar->max = 0;
  cvar->text.clear();
  finish(cvar, name, CvarType::Color, target);
}

void CvarTreeRegisterVec3(Cvar* cvar, std::string_view name, const float xyz[3], int32_t selector,
                          CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, taken(e, 0, xyz[0]), taken(e, 1, xyz[1]), taken(e, 2, xyz[2]), 0);
  set4(cvar->default_value, xyz[0], xyz[1], xyz[2], 0);
  cvar->min = 0;
  cvar->max = 0;
  cvar->text.clear();
  finish(cvar, name, CvarType::Vec3, target);
}

void CvarTreeRegisterEnum(Cvar* cvar, std::string_view name, const char* const* items, int32_t def, int32_t selector,
                          CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  float x = taken(e, 0, static_cast<float>(def));
  set4(cvar->value, x, 0, 0, 0);
  cvar->enum_items = (e.found && e.enum_items) ? e.enum_items : items;
  cvar->min = 0;
  cvar->max = 1;
  cvar->text.clear();
  finish(cvar, name, CvarType::Enum, target);
}

void CvarTreeRegisterCurve(Cvar* cvar, std::string_view name, CvarCurve* curve, int32_t selector,
                           CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  // An existing parameter's curve replaces the given one; one without a curve
  // (never the case for a registered curve) leaves the given one in place.
  if (e.found && e.curve) {
    cvar->curve = e.curve;
    if (e.loaded_curve) {
      cvar->loaded_curve = std::move(e.loaded_curve);
    }
  } else {
    cvar->curve = curve;
  }
  set4(cvar->value, 0, 0, 0, 0);
  cvar->min = 0;
  cvar->max = 0;
  cvar->text.clear();
  cvar->root_material = nullptr;
  cvar->material = nullptr;
  finish(cvar, name, CvarType::Curve, target);
}

void CvarTreeRegisterMaterial(Cvar* cvar, std::string_view name, Material* root, int32_t selector,
                              CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  cvar->root_material = root;
  cvar->material = root;
  if (e.found && !e.material_name.empty()) {
    cvar->material_name = e.material_name;
    std::string root_name = cvar_material_name(root);
    Material* chosen = nullptr;
    if (cvar_material_hooks().find_material) {
      chosen = cvar_material_hooks().find_material(root_name, e.material_name);
    }
    if (chosen) {
      cvar->material = chosen;
    } else {
      LOG_WARN("Loaded material <%s> for root_material <%s> does not exist, ignoring", e.material_name.c_str(),
               root_name.c_str());
    }
  }
  cvar->min = 0;
  cvar->max = 0;
  finish(cvar, name, CvarType::Material, target);
}

void CvarTreeRegisterBool(Cvar* cvar, std::string_view name, float def, int32_t selector, CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  float x = taken(e, 0, def);
  set4(cvar->value, x, 0, 0, 0);
  set4(cvar->default_value, def, 0, 0, 0);
  cvar->min = 0;
  cvar->max = 1;
  cvar->text.clear();
  finish(cvar, name, CvarType::Bool, target);
}

void CvarTreeRegisterResource(Cvar* cvar, std::string_view name, std::string_view resource_name,
                              int32_t resource_type, int32_t selector, CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, 0, 0, 0, 0);
  cvar->text = e.found ? e.text : std::string(resource_name);
  cvar->resource_type = resource_type;
  cvar->min = 0;
  cvar->max = 0;
  cvar->root_material = nullptr;
  cvar->material = nullptr;
  finish(cvar, name, CvarType::Resource, target);
}

void CvarTreeRegisterVec2(Cvar* cvar, std::string_view name, const float xy[2], int32_t selector,
                          CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, taken(e, 0, xy[0]), taken(e, 1, xy[1]), 0, 0);
  set4(cvar->default_value, xy[0], xy[1], 0, 0);
  cvar->min = 0;
  cvar->max = 0;
  cvar->text.clear();
  finish(cvar, name, CvarType::Vec2, target);
}

void CvarTreeRegisterText(Cvar* cvar, std::string_view name, std::string_view text, int32_t selector,
                          CvarTreeNode* branch) {
  Existing e;
  CvarTreeNode* target = take_existing(cvar, name, selector, branch, &e);
  set4(cvar->value, 0, 0, 0, 0);
  cvar->text = e.found ? e.text : std::string(text);
  cvar->min = 0;
  cvar->max = 0;
  cvar->root_material = nullptr;
  cvar->material = nullptr;
  finish(cvar, name, CvarType::Text, target);
}

namespace {

// Depth-first walk without recursion, so deep trees cannot exhaust the stack.
template <class Visitor>
bool walk(const CvarTreeNode* root, Visitor&& visit) {
  if (!root) {
    return false;
  }
  std::vector<const CvarTreeNode*> stack{root};
  while (!stack.empty()) {
    const CvarTreeNode* branch = stack.back();
    stack.pop_back();
    for (Cvar* cvar : branch->parameters) {
      if (visit(cvar, const_cast<CvarTreeNode*>(branch))) {
        return true;
      }
    }
    for (auto it = branch->children.rbegin(); it != branch->children.rend(); ++it) {
      stack.push_back(*it);
    }
  }
  return false;
}

}  // namespace

std::vector<Cvar*> CvarTreeCollectCvars(const CvarTreeNode* branch, int32_t type_filter) {
  std::vector<Cvar*> found;
  walk(branch, [&](Cvar* cvar, CvarTreeNode*) {
    if (type_filter == -1 || cvar->type == type_filter) {
      found.push_back(cvar);
    }
    return false;
  });
  return found;
}

bool CvarTreeVisit(const CvarTreeNode* branch, const std::function<bool(Cvar*)>& callback) {
  return walk(branch, [&](Cvar* cvar, CvarTreeNode*) { return callback(cvar); });
}

bool CvarTreeVisit(const CvarTreeNode* branch, const std::function<bool(Cvar*, CvarTreeNode*)>& callback) {
  return walk(branch, [&](Cvar* cvar, CvarTreeNode* owner) { return callback(cvar, owner); });
}

Cvar* CvarTreeFindByUuid(uint64_t uuid, const CvarTreeNode* branch) {
  Cvar* found = nullptr;
  walk(branch, [&](Cvar* cvar, CvarTreeNode*) {
    if (cvar->uuid == uuid) {
      found = cvar;
      return true;
    }
    return false;
  });
  return found;
}

std::string CvarTreeGetPath(const CvarTreeNode* branch) {
  std::vector<const CvarTreeNode*> chain;
  for (const CvarTreeNode* b = branch; b && b->parent; b = b->parent) {
    chain.push_back(b);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path = path.empty() ? (*it)->name : fmt::format("{0}/{1}", path, (*it)->name);
  }
  return path;
}

CvarTreeNode* CvarTreeFindByPath(std::string_view path, CvarTreeNode* root) {
  constexpr size_t kMaxPath = 2047;
  constexpr size_t kMaxParts = 128;
  if (path.empty()) {
    LOG_WARN("Empty path encountered");
    return nullptr;
  }
  if (path.size() > kMaxPath) {
    LOG_WARN("Path of %zu characters is longer than %zu, not resolved", path.size(), kMaxPath);
    return nullptr;
  }
  if (!root) {
    return nullptr;
  }
  std::string text(path);
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (parts.size() + 1 < kMaxParts) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      break;
    }
    parts.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  parts.push_back(rest);  // the last part keeps whatever is left, separators included
  if (parts[0] != root->name) {
    LOG_WARN("Root node <%s> for path <%s> not matching\\n", root->name.c_str(), text.c_str());
    return nullptr;
  }
  CvarTreeNode* branch = root;
  for (size_t i = 1; i < parts.size(); ++i) {
    branch = CvarTreeFindBranch(parts[i], kCvarGiven, branch);
    if (!branch) {
      LOG_WARN("Path <%s> could not be resolved to tree node", text.c_str());
      return nullptr;
    }
  }
  return branch;
}

void CvarTreePruneUndeclared(CvarTreeNode* branch) {
  if (!branch) {
    return;
  }
  auto& params = branch->parameters;
  params.erase(std::remove_if(params.begin(), params.end(),
                              [branch](Cvar* cvar) {
                                if (!cvar->undeclared) {
                                  return false;
                                }
                                if (cvar->loader_owned) {
                                  delete cvar;
                                } else if (cvar->branch == branch) {
                                  cvar->branch = nullptr;
                                }
                                return true;
                              }),
               params.end());
  for (CvarTreeNode* child : branch->children) {
    CvarTreePruneUndeclared(child);
  }
  auto& children = branch->children;
  children.erase(std::remove_if(children.begin(), children.end(),
                                [](CvarTreeNode* child) {
                                  if (!child->parameters.empty() || !child->children.empty()) {
                                    return false;
                                  }
                                  delete child;
                                  return true;
                                }),
                 children.end());
}

EngineComponent* CvarTreeFindOwner(const CvarTreeNode* branch) {
  // Bounded by the number of steps a sane tree can have, so a parent loop
  // made by a faulty caller cannot hang the program.
  size_t steps = 0;
  for (const CvarTreeNode* b = branch; b && steps < 1u << 20; b = b->parent, ++steps) {
    if (b->owner) {
      return b->owner;
    }
  }
  return nullptr;
}

void CvarTreeNotifyOwner(const CvarTreeNode* branch, Cvar* cvar) {
  if (EngineComponent* owner = CvarTreeFindOwner(branch)) {
    owner->OnCvarChanged(cvar);
  }
}

std::span<Cvar* const> cvar_resource_holders(std::string_view name) {
  const ResourceHolders* s = process_state_find<ResourceHolders>();
  if (!s) return {};
  auto list = s->by_name.find(name);
  if (list == s->by_name.end()) return {};
  return std::span<Cvar* const>(list->second.data(), list->second.size());
}

EngineComponent* cvar_tree_owner(const Cvar* cvar) {
  const LiveBranches* live = process_state_find<LiveBranches>();
  if (!cvar || !live) return nullptr;
  // As CvarTreeFindOwner, reading only branches that exist (a parent may have gone
  // before a child that was never listed in it).
  size_t steps = 0;
  for (const CvarTreeNode* b = cvar->branch; b && live->branches.contains(b) && steps < 1u << 20;
       b = b->parent, ++steps) {
    if (b->owner) return b->owner;
  }
  return nullptr;
}

CvarMaterialHooks& cvar_material_hooks() { return process_state<CvarMaterialHooks>(); }

std::string cvar_material_name(const Material* material) {
  if (!material || !cvar_material_hooks().material_name) {
    return {};
  }
  return cvar_material_hooks().material_name(material);
}

void CvarTreeClear() { process_state_drop<CvarTree>(); }

ProjectShaderText cvar_shader_text(const Cvar& cvar) { return ProjectShaderText(cvar.text); }
