#include "engine/graph/cvar_json.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json_internal.h"
#include "engine/graph/project_file_guard.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/load_stop.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/strings.h"
#include "system/timer.h"

using nlohmann::json;

namespace {

// --- checking ------------------------------------------------------------------

// Where a check is in the tree. It is made into text only when a check fails: a
// text made for each member checked would copy the names of the branches above
// it (and the caller's place, which names a node) once per member, and a name may
// be millions of characters long. Each level refers to its parent; the names are
// quoted cut (text_shown), as the editor shows them.
struct Place {
  const Place* parent = nullptr;
  const std::function<std::string()>* outer = nullptr;  // at the root: the caller's place
  const std::string* branch = nullptr;                  // a branch's name, joined with "/"
  const std::string* variable = nullptr;                // a variable's name: " variable <name>"
  const char* part = nullptr;                           // " key", " texture"
};

std::string place_text(const Place& p) {
  std::string text = p.parent ? place_text(*p.parent) : (p.outer && *p.outer ? (*p.outer)() : std::string());
  if (p.branch) text += (text.empty() ? "" : "/") + text_shown(*p.branch);
  if (p.variable) text += " variable <" + text_shown(*p.variable) + ">";
  if (p.part) text += p.part;
  return text;
}

Place part_of(const Place& where, const char* part) { return Place{&where, nullptr, nullptr, nullptr, part}; }

bool fail(std::string* error, const Place& where, const std::string& what) {
  if (error) {
    const std::string text = place_text(where);
    *error = text.empty() ? what : text + ": " + what;
  }
  return false;
}

bool require(const json& object, const char* key, json::value_t type, const Place& where, std::string* error,
             bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    return required ? fail(error, where, std::string("missing member \"") + key + "\"") : true;
  }
  bool ok;
  switch (type) {
    case json::value_t::number_float:
      // A null in a number's place is what an earlier build wrote for an
      // infinity or NaN: the apply takes it as the value's default.
      ok = it->is_number() || it->is_null();
      break;
    case json::value_t::number_integer:
      ok = it->is_number_integer();
      break;
    case json::value_t::number_unsigned:
      ok = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
      break;
    default:
      ok = it->type() == type;
  }
  if (!ok) {
    const char* expected = type == json::value_t::number_float      ? "number"
                           : type == json::value_t::number_integer  ? "integer"
                           : type == json::value_t::number_unsigned ? "unsigned integer"
                           : type == json::value_t::boolean         ? "boolean"
                           : type == json::value_t::string          ? "string"
                           : type == json::value_t::array           ? "array"
                                                                    : "object";
    return fail(error, where,
                std::string("member \"") + key + "\": type must be " + expected + ", but is " + it->type_name());
  }
  return true;
}

bool validate_value(const json& value, int64_t type, const Place& where, std::string* error) {
  using V = json::value_t;
  auto num = [&](const char* key, bool required) { return require(value, key, V::number_float, where, error, required); };
  switch (type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Enum:
    case CvarType::Bool:
      return num("v", true);
    case CvarType::Color:
      return num("r", true) && num("g", true) && num("b", true) && num("a", true);
    case CvarType::Vec3:
      return num("x", false) && num("y", false) && num("z", false);
    case CvarType::Vec2:
      return num("x", false) && num("y", false);
    case CvarType::Curve: {
      if (!require(value, "keys", V::array, where, error, false)) {
        return false;
      }
      auto keys = value.find("keys");
      if (keys == value.end()) {
        return true;
      }
      if (!require(value, "interpolation", V::number_integer, where, error, true)) {
        return false;
      }
      const Place key_place = part_of(where, " key");
      for (const json& key : *keys) {
        if (!key.is_object()) {
          return fail(error, where, "a curve key is not an object");
        }
        if (!require(key, "x", V::number_float, key_place, error, true) ||
            !require(key, "y", V::number_float, key_place, error, true)) {
          return false;
        }
      }
      return true;
    }
    case CvarType::Material:
      return require(value, "material_name", V::string, where, error, true);
    case CvarType::Resource: {
      if (!require(value, "resource_name", V::string, where, error, true) ||
          !require(value, "resource_type", V::number_integer, where, error, true)) {
        return false;
      }
      auto texture = value.find("texture");
      if (texture != value.end() && value["resource_type"].get<int64_t>() == 15) {
        if (!texture->is_object()) {
          return fail(error, where, "member \"texture\" is not an object");
        }
        const Place texture_place = part_of(where, " texture");
        return require(*texture, "clip_01", V::number_integer, texture_place, error, true) &&
               require(*texture, "remap_from", V::number_float, texture_place, error, true) &&
               require(*texture, "remap_to", V::number_float, texture_place, error, true);
      }
      return true;
    }
    case CvarType::Text:
      return require(value, "text", V::string, where, error, true);
    default:
      return true;  // buttons and unknown codes carry no value
  }
}

bool validate_branch(const json& branch, std::string* error, const Place& where, int depth) {
  using V = json::value_t;
  if (depth > 256) {
    return fail(error, where, "branches nested too deeply");
  }
  if (!branch.is_object()) {
    return fail(error, where, "a branch is not an object");
  }
  if (!require(branch, "branch_name", V::string, where, error, true) ||
      !require(branch, "open", V::boolean, where, error, false) ||
      !require(branch, "color", V::string, where, error, false) ||
      !require(branch, "variables", V::array, where, error, false) ||
      !require(branch, "children", V::array, where, error, false)) {
    return false;
  }
  const Place here{&where, nullptr, &branch["branch_name"].get_ref<const std::string&>()};
  if (auto vars = branch.find("variables"); vars != branch.end()) {
    for (const json& var : *vars) {
      if (!var.is_object()) {
        return fail(error, here, "a variable is not an object");
      }
      if (!require(var, "name", V::string, here, error, true) ||
          !require(var, "type", V::number_integer, here, error, true) ||
          !require(var, "graph_exposed", V::boolean, here, error, false) ||
          !require(var, "uuid", V::number_unsigned, here, error, false)) {
        return false;
      }
      const Place var_where{&here, nullptr, nullptr, &var["name"].get_ref<const std::string&>()};
      int64_t type = var["type"].get<int64_t>();
      bool has_value = type != CvarType::Button && type != CvarType::Unused3 && type >= CvarType::Float &&
                       type <= CvarType::Text;
      if (has_value) {
        if (!require(var, "value", V::object, var_where, error, true) ||
            !validate_value(var["value"], type, var_where, error)) {
          return false;
        }
      }
    }
  }
  if (auto children = branch.find("children"); children != branch.end()) {
    for (const json& child : *children) {
      if (!validate_branch(child, error, here, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

// --- applying ----------------------------------------------------------------------

// A checked number member: 0 when it is missing, `fallback` (the value's
// default) when it is null.
float number(const json& object, const char* key, CvarApplyLines* lines, float fallback = 0.0f) {
  auto it = object.find(key);
  return it != object.end() ? json_float(*it, key, &lines->clamped, fallback, &lines->nulls) : 0.0f;
}

// Which numbers of a value object (bit i: value[i]) the file holds as null.
uint8_t null_values(const json& value, int32_t type) {
  static const char* const kOne[] = {"v"};
  static const char* const kColor[] = {"r", "g", "b", "a"};
  static const char* const kVector[] = {"x", "y", "z"};
  const char* const* names = kOne;
  int count = 0;
  switch (type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Enum:
    case CvarType::Bool:
      count = 1;
      break;
    case CvarType::Color:
      names = kColor;
      count = 4;
      break;
    case CvarType::Vec3:
    case CvarType::Vec2:
      names = kVector;
      count = type == CvarType::Vec3 ? 3 : 2;
      break;
    default:
      break;
  }
  uint8_t mask = 0;
  for (int i = 0; i < count; ++i) {
    auto it = value.find(names[i]);
    if (it != value.end() && it->is_null()) mask |= static_cast<uint8_t>(1u << i);
  }
  return mask;
}

CvarCurve* curve_from_json(const json& value, std::unique_ptr<CvarCurve>* holder, CvarApplyLines* lines) {
  auto curve = std::make_unique<CvarCurve>();
  auto keys = value.find("keys");
  if (keys == value.end()) {
    curve->keys = {{0.0f, 0.0f}, {1.0f, 0.0f}};
    curve->interpolation = 1;
  } else {
    curve->keys.clear();
    for (const json& key : *keys) {
      curve->keys.push_back({number(key, "x", lines), number(key, "y", lines)});
    }
    curve->interpolation = value.at("interpolation").get<int32_t>();
  }
  *holder = std::move(curve);
  return holder->get();
}

// The names of the branches one apply of a parameter file reaches, made on first
// use and kept up to date as the apply adds parameters and branches, so that a
// branch of many entries (a file may list hundreds of thousands) is read in time
// proportional to them: looking each name up in the branch's list, and
// registering a new parameter (which looks for its name in the list again),
// made the read quadratic in them.
struct ApplyIndex {
  struct Branch {
    std::unordered_map<std::string, Cvar*> parameters;  // lower-cased name -> the first of that name
    std::unordered_map<std::string, CvarTreeNode*> children;  // name -> the first child of that name
  };
  // Node-based: a branch's table stays where it is while others are added.
  std::unordered_map<const CvarTreeNode*, Branch> branches;
  // A parameter that the table says is new is registered here (where its
  // registration finds no parameter to take over, as it would find none in its
  // branch) and then moved to its branch.
  CvarTreeNode scratch{std::string(), nullptr};
  // The counts of the warnings written per entry.
  CvarApplyLines* lines = nullptr;
  // The parameters an entry of this apply gave a value, so that a later entry of
  // one of them is seen as a repeat (a pointer each, no copy of a name).
  std::unordered_set<const Cvar*> applied;

  static std::string key(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }

  Branch& of(const CvarTreeNode* b) {
    auto [it, fresh] = branches.try_emplace(b);
    if (fresh) {
      for (Cvar* cvar : b->parameters) it->second.parameters.try_emplace(key(cvar->name), cvar);
      for (CvarTreeNode* child : b->children) it->second.children.try_emplace(child->name, child);
    }
    return it->second;
  }
};

// "node/branch/parameter": the branches from the tree's root down to the
// parameter, each quoted cut as the editor shows it; made only for a message.
std::string parameter_place(const CvarTreeNode* branch, const std::string& name) {
  std::vector<const CvarTreeNode*> chain;
  for (const CvarTreeNode* b = branch; b; b = b->parent) chain.push_back(b);
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->name.empty()) continue;
    text += text_shown((*it)->name) + "/";
  }
  return text + text_shown(name);
}

void apply_variable(const json& var, CvarTreeNode* branch, ApplyIndex& index) {
  std::string name = var["name"].get<std::string>();
  int64_t type64 = var["type"].get<int64_t>();
  int32_t type = (type64 < INT32_MIN || type64 > INT32_MAX) ? -2 : static_cast<int32_t>(type64);
  bool exposed = var.value("graph_exposed", false);
  CvarApplyLines* lines = index.lines;
  uint64_t uuid = var.contains("uuid") ? var["uuid"].get<uint64_t>() : 0;
  auto value_it = var.find("value");

  bool known = type >= CvarType::Float && type <= CvarType::Text && type != CvarType::Button &&
               type != CvarType::Unused3;
  ApplyIndex::Branch& names = index.of(branch);
  const std::string key = ApplyIndex::key(name);
  auto named = names.parameters.find(key);
  Cvar* p = named == names.parameters.end() ? nullptr : named->second;
  if (p && p->type != type) {
    if (index.lines->mismatched.take()) {
      LOG_WARN("Mismatch loaded variable type %d vs existing %d for variable %s", type, p->type,
               text_shown(name).c_str());
    }
  }
  if (!p && !known) {
    return;  // nothing to keep: the entry is dropped
  }
  if (p && index.applied.contains(p) && lines->repeated++ == 0) {
    lines->first_repeated = parameter_place(branch, name);
  }
  bool created = false;
  if (!p) {
    p = new Cvar;
    p->loader_owned = true;
    created = true;
  }
  CvarTreeNode* target = created ? &index.scratch : branch;
  // What a null in the file stands for: the declared parameter's default; a
  // parameter the load makes has none yet, and takes 0 until it is declared.
  const auto def = [p, created](int i) { return created ? 0.0f : p->default_value[i]; };
  p->uuid = uuid;
  p->graph_exposed = exposed;
  static const json kNoValue = json::object();
  const json& v = value_it != var.end() ? *value_it : kNoValue;
  switch (type) {
    case CvarType::Float:
    case CvarType::Bool: {
      float x = number(v, "v", lines, def(0));
      if (created) {
        if (type == CvarType::Float) {
          CvarTreeRegisterFloat(p, name, x, 0.0f, 1.0f, kCvarGiven, target);
        } else {
          CvarTreeRegisterBool(p, name, x, kCvarGiven, target);
        }
      } else {
        p->value[0] = x;
        if (p->type == CvarType::Vec3) {
          p->value[1] = p->value[2] = x;
        } else if (p->type == CvarType::Vec2) {
          p->value[1] = x;
        }
      }
      break;
    }
    case CvarType::Int:
    case CvarType::Enum: {
      // An int parameter holds it within the int range, so that its conversion to
      // int is defined (a parameter declared of another type keeps it as it is).
      const bool int_held = created || p->type == CvarType::Int || p->type == CvarType::Enum;
      const float read = number(v, "v", lines, def(0));
      const float x = int_held ? cvar_int_clamp(read) : read;
      float held = x;
      if (created) {
        const auto ix = static_cast<int32_t>(x);
        if (type == CvarType::Int) {
          CvarTreeRegisterInt(p, name, ix, kCvarGiven, target);
        } else {
          CvarTreeRegisterEnum(p, name, nullptr, ix, kCvarGiven, target);
        }
        held = static_cast<float>(ix);
      } else {
        p->value[0] = x;
      }
      // What the file holds and the parameter cannot (2147483647 is held as
      // 2147483520, the nearest float within the int range) is said, not changed
      // at the next save without a word.
      const auto written = v.find("v");
      if (int_held && written != v.end() && written->is_number() &&
          static_cast<double>(held) != written->get<double>() && lines->inexact_ints++ == 0) {
        lines->first_inexact_int = fmt::format("<{0}> {1}, held as {2}", parameter_place(branch, name), written->dump(),
                                               json_number_text(static_cast<double>(held)));
      }
      break;
    }
    case CvarType::Color: {
      float rgba[4] = {number(v, "r", lines, def(0)), number(v, "g", lines, def(1)), number(v, "b", lines, def(2)),
                       number(v, "a", lines, def(3))};
      if (created) {
        CvarTreeRegisterColor(p, name, rgba, kCvarGiven, target);
      } else {
        std::copy(rgba, rgba + 4, p->value);
      }
      break;
    }
    case CvarType::Vec3: {
      float xyz[3] = {number(v, "x", lines, def(0)), number(v, "y", lines, def(1)), number(v, "z", lines, def(2))};
      if (created) {
        CvarTreeRegisterVec3(p, name, xyz, kCvarGiven, target);
      } else {
        std::copy(xyz, xyz + 3, p->value);
      }
      break;
    }
    case CvarType::Vec2: {
      float xy[2] = {number(v, "x", lines, def(0)), number(v, "y", lines, def(1))};
      if (created) {
        CvarTreeRegisterVec2(p, name, xy, kCvarGiven, target);
      } else {
        std::copy(xy, xy + 2, p->value);
      }
      break;
    }
    case CvarType::Curve: {
      std::unique_ptr<CvarCurve> holder;
      CvarCurve* curve = curve_from_json(v, &holder, lines);
      p->loaded_curve = std::move(holder);
      if (created) {
        CvarTreeRegisterCurve(p, name, curve, kCvarGiven, target);
      } else {
        p->curve = curve;
      }
      break;
    }
    case CvarType::Material: {
      std::string material_name = v["material_name"].get<std::string>();
      if (created) {
        CvarTreeRegisterMaterial(p, name, nullptr, kCvarGiven, target);
      } else if (p->root_material) {
        auto find = cvar_material_hooks().find_material;
        p->material = find ? find(cvar_material_name(p->root_material), material_name) : nullptr;
      }
      p->material_name = material_name;
      break;
    }
    case CvarType::Resource: {
      std::string resource_name = v["resource_name"].get<std::string>();
      if (created) {
        CvarTreeRegisterResource(p, name, resource_name, v["resource_type"].get<int32_t>(), kCvarGiven, target);
      } else {
        p->text = resource_name;
      }
      p->clip_01 = 0;
      p->remap_from = 0.0f;
      p->remap_to = 1.0f;
      auto texture = v.find("texture");
      if (v["resource_type"].get<int64_t>() == 15 && texture != v.end()) {
        p->clip_01 = (*texture)["clip_01"].get<int32_t>();
        p->remap_from = json_float(texture->at("remap_from"), "remap_from", &lines->clamped, 0.0f, &lines->nulls);
        p->remap_to = json_float(texture->at("remap_to"), "remap_to", &lines->clamped, 1.0f, &lines->nulls);
      }
      break;
    }
    case CvarType::Text: {
      std::string text = v["text"].get<std::string>();
      if (created) {
        CvarTreeRegisterText(p, name, text, kCvarGiven, target);
      } else {
        p->text = text;
      }
      break;
    }
    default:
      break;  // an existing parameter keeps its value
  }
  index.applied.insert(p);
  if (created) {
    p->undeclared = true;
    // Its declaration, when it comes, gives these their defaults.
    p->loaded_nulls = null_values(v, type);
    // Registered in the scratch branch: it goes to the end of its own, as its
    // registration there would have put it.
    for (Cvar* registered : index.scratch.parameters) {
      CvarTreeNodeAddCvar(registered, kCvarGiven, branch);
      names.parameters.try_emplace(ApplyIndex::key(registered->name), registered);
    }
    index.scratch.parameters.clear();
  }
}

// False when the apply stopped on request (system/load_stop.h), between two
// entries: what was applied stays.
bool apply_branch(const json& object, CvarTreeNode* b, int depth, ApplyIndex& index) {
  std::string name = object["branch_name"].get<std::string>();
  bool open = object.value("open", false);
  std::string color = object.value("color", std::string("#00000000"));
  CvarTreeNode* t;
  CvarTreeNode* previous = nullptr;
  bool pushed = false;
  if (depth == 0 && name == b->name) {
    t = b;
  } else {
    // Pushed here and undone below: the current branch is put back to exactly
    // what it was (popping alone would leave the target branch current).
    previous = CvarTreeCurrent();
    // As CvarTreePushBranch makes it current: the first child of that name, or a new one.
    ApplyIndex::Branch& names = index.of(b);
    auto found = names.children.find(name);
    if (found != names.children.end()) {
      t = found->second;
    } else {
      t = new CvarTreeNode(name, b);
      b->children.push_back(t);
      names.children.emplace(name, t);
    }
    CvarTreeSetCurrent(t);
    pushed = true;
  }
  t->open = open;
  t->read = true;
  cvar_color_from_text(color, t->color);
  bool stopped = false;
  if (auto vars = object.find("variables"); vars != object.end()) {
    for (const json& var : *vars) {
      if (load_stop_requested()) {
        stopped = true;
        break;
      }
      apply_variable(var, t, index);
    }
  }
  if (auto children = object.find("children"); children != object.end() && !stopped) {
    for (const json& child : *children) {
      if (!apply_branch(child, t, depth + 1, index)) {
        stopped = true;
        break;
      }
    }
  }
  if (pushed) {
    CvarTreeSetCurrent(previous);
  }
  return !stopped;
}

json value_to_json(const Cvar* c) {
  auto f = [](float v) { return json_float_value(v); };
  // A value stored as NaN (the program makes what it stores finite: this is the
  // last line of defence) is written as the parameter's default.
  auto value = [c](int i) { return cvar_written_number(c->type, json_finite_float(c->value[i], c->default_value[i])); };
  switch (c->type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Enum:
    case CvarType::Bool:
      return json{{"v", value(0)}};
    case CvarType::Color:
      return json{{"r", value(0)}, {"g", value(1)}, {"b", value(2)}, {"a", value(3)}};
    case CvarType::Vec3:
      return json{{"x", value(0)}, {"y", value(1)}, {"z", value(2)}};
    case CvarType::Vec2:
      return json{{"x", value(0)}, {"y", value(1)}};
    case CvarType::Curve: {
      json keys = json::array();
      int32_t interpolation = 1;
      if (c->curve) {
        for (const auto& key : c->curve->keys) {
          keys.push_back(json{{"x", f(key.x)}, {"y", f(key.y)}});
        }
        interpolation = c->curve->interpolation;
      }
      return json{{"interpolation", interpolation}, {"keys", keys}};
    }
    case CvarType::Material: {
      std::string name = c->material ? cvar_material_name(c->material) : c->material_name;
      if (name.empty()) {
        name = c->material_name;
      }
      return json{{"material_name", name}};
    }
    case CvarType::Resource: {
      json value{{"resource_name", c->text}, {"resource_type", c->resource_type}};
      if (c->resource_type == 15) {
        value["texture"] = json{{"clip_01", c->clip_01},
                                {"remap_from", f(c->remap_from)},
                                {"remap_to", f(json_finite_float(c->remap_to, 1.0f))}};
      }
      return value;
    }
    case CvarType::Text:
      return json{{"text", c->text}};
    default:
      return json();
  }
}

}  // namespace

bool json_parse_checked(std::string_view text, json* out, std::string* message) {
  return json_parse_limited(text, out, message);
}

float json_float(const json& number, const char* what, LogLineCount* clamped_lines, float fallback,
                 std::size_t* nulls) {
  if (number.is_null()) {
    if (nulls) ++*nulls;
    return fallback;
  }
  bool clamped = false;
  const float value = json_number_to_float(number.get<double>(), &clamped);
  if (clamped && log_line_take(clamped_lines)) {
    LOG_WARN("Number %s of <%s> is outside float range: loaded as %g", number.dump().c_str(), what,
             static_cast<double>(value));
  }
  return value;
}

bool cvar_json_validate(const json& branch, std::string* error, const std::function<std::string()>& where) {
  const Place root{nullptr, &where};
  return validate_branch(branch, error, root, 0);
}

CvarTreeNode* cvar_tree_apply_json(const json& branch, int32_t selector, CvarTreeNode* target, CvarApplyLines* lines,
                                   bool* stopped) {
  CvarTreeNode* b = CvarTreeSelect(selector, target);
  if (!b) {
    return nullptr;
  }
  CvarApplyLines own_lines;
  ApplyIndex index;
  index.lines = lines ? lines : &own_lines;
  const bool whole = apply_branch(branch, b, 0, index);
  if (stopped) *stopped = !whole;
  return b;
}

namespace {

struct NotKeptWalk {
  CvarNotKept found;
  // The branch names from the object's root down to the branch being walked:
  // a path is made only for the first entry left out (names may be long, and
  // many), never one per entry.
  std::vector<std::string_view> branches;
  void left_out(std::size_t* count, std::string_view name) {
    if (found.branches + found.parameters == 0) {
      for (std::string_view branch : branches) {
        found.first.append(branch);
        found.first.push_back('/');
      }
      found.first.append(name);
    }
    ++*count;
  }
};

// The object's entries against the tree branch it was applied to, as
// apply_branch matched them: children by name, parameters by their name in
// lower case, the first of a name taking the entry.
void not_kept_in(const json& object, const CvarTreeNode* branch, NotKeptWalk& walk) {
  if (auto vars = object.find("variables"); vars != object.end() && vars->is_array() && !vars->empty()) {
    HashMap<std::string, const Cvar*> written;
    for (const Cvar* cvar : branch->parameters) {
      if (!cvar->display_only) written.try_emplace(ApplyIndex::key(cvar->name), cvar);
    }
    HashSet<std::string> met;
    for (const json& var : *vars) {
      const auto name = var.find("name");
      if (name == var.end() || !name->is_string()) continue;
      std::string key = ApplyIndex::key(name->get_ref<const std::string&>());
      const bool written_once = written.contains(key) && met.insert(std::move(key)).second;
      if (!written_once) walk.left_out(&walk.found.parameters, name->get_ref<const std::string&>());
    }
  }
  auto children = object.find("children");
  if (children == object.end() || !children->is_array() || children->empty()) return;
  HashMap<std::string_view, const CvarTreeNode*> by_name;
  for (const CvarTreeNode* child : branch->children) by_name.try_emplace(child->name, child);
  HashSet<std::string_view> met;
  for (const json& child : *children) {
    const auto name = child.find("branch_name");
    if (name == child.end() || !name->is_string()) continue;
    const std::string_view branch_name = name->get_ref<const std::string&>();
    const auto it = by_name.find(branch_name);
    if (!met.insert(branch_name).second || it == by_name.end() || !it->second->saved) {
      walk.left_out(&walk.found.branches, branch_name);
      continue;
    }
    walk.branches.push_back(branch_name);
    not_kept_in(child, it->second, walk);
    walk.branches.pop_back();
  }
}

// --- members this build does not know ----------------------------------------------

// What the reader takes of each object of the form: what cvar_tree_to_json and
// value_to_json write. A "texture" is read only for a texture resource, and a
// value not at all for a parameter type that has none; both are known.
constexpr auto kBranchKeys = json_known_keys({"branch_name", "children", "color", "open", "variables"});
constexpr auto kEntryKeys = json_known_keys({"graph_exposed", "name", "type", "uuid", "value"});
constexpr auto kOneNumberKeys = json_known_keys({"v"});
constexpr auto kColorKeys = json_known_keys({"a", "b", "g", "r"});
constexpr auto kVec3Keys = json_known_keys({"x", "y", "z"});
constexpr auto kVec2Keys = json_known_keys({"x", "y"});
constexpr auto kCurveKeys = json_known_keys({"interpolation", "keys"});
constexpr auto kCurveKeyKeys = json_known_keys({"x", "y"});
constexpr auto kMaterialKeys = json_known_keys({"material_name"});
constexpr auto kResourceKeys = json_known_keys({"resource_name", "resource_type", "texture"});
constexpr auto kTextureKeys = json_known_keys({"clip_01", "remap_from", "remap_to"});
constexpr auto kTextKeys = json_known_keys({"text"});

// The keys a value of the type holds; empty for a type whose value is not read.
std::span<const std::string_view> value_keys(int64_t type) {
  switch (type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Enum:
    case CvarType::Bool:
      return kOneNumberKeys;
    case CvarType::Color:
      return kColorKeys;
    case CvarType::Vec3:
      return kVec3Keys;
    case CvarType::Vec2:
      return kVec2Keys;
    case CvarType::Curve:
      return kCurveKeys;
    case CvarType::Material:
      return kMaterialKeys;
    case CvarType::Resource:
      return kResourceKeys;
    case CvarType::Text:
      return kTextKeys;
    default:
      return {};
  }
}

struct UnknownWalk {
  JsonUnknownMembers* found;
  const std::function<std::string()>* around;
  // The branch names from the object's root down to the branch walked, made
  // into a path only for the first member found.
  std::vector<std::string_view> branches;

  // "root/branch" or "root/branch/parameter", each name quoted cut as the
  // editor shows it; empty names (a parameter file's root) left out.
  std::string path(const std::string* parameter) const {
    std::string text;
    const auto join = [&text](std::string_view name) {
      if (name.empty()) return;
      if (!text.empty()) text += "/";
      text += text_shown(name);
    };
    for (std::string_view branch : branches) join(branch);
    if (parameter) join(*parameter);
    return text;
  }
  // The place said after a member's key, with what holds the object.
  std::string said(const std::string& place) const {
    std::string outer = *around ? (*around)() : std::string();
    return outer.empty() ? place : place + " " + outer;
  }
  std::string in_branch() const {
    const std::string branch = path(nullptr);
    return said(branch.empty() ? "in the root parameter branch" : "in the parameter branch <" + branch + ">");
  }
  std::string in_parameter(const char* part, const std::string* parameter) const {
    return said(part + ("<" + path(parameter) + ">"));
  }
};

void unknown_in_branch(const json& branch, UnknownWalk& walk) {
  walk.branches.push_back(branch["branch_name"].get_ref<const std::string&>());
  walk.found->check(branch, kBranchKeys, [&walk] { return walk.in_branch(); });
  if (auto vars = branch.find("variables"); vars != branch.end()) {
    for (const json& var : *vars) {
      const std::string* name = &var["name"].get_ref<const std::string&>();
      walk.found->check(var, kEntryKeys, [&walk, name] { return walk.in_parameter("in the parameter ", name); });
      const int64_t type = var["type"].get<int64_t>();
      const auto value = var.find("value");
      const std::span<const std::string_view> keys = value_keys(type);
      if (value == var.end() || keys.empty()) continue;
      walk.found->check(*value, keys,
                        [&walk, name] { return walk.in_parameter("in the value of the parameter ", name); });
      if (type == CvarType::Curve) {
        if (auto curve_keys = value->find("keys"); curve_keys != value->end()) {
          for (const json& key : *curve_keys) {
            walk.found->check(key, kCurveKeyKeys,
                              [&walk, name] { return walk.in_parameter("in a key of the curve ", name); });
          }
        }
      } else if (type == CvarType::Resource && (*value)["resource_type"].get<int64_t>() == 15) {
        if (auto texture = value->find("texture"); texture != value->end()) {
          walk.found->check(*texture, kTextureKeys,
                            [&walk, name] { return walk.in_parameter("in \"texture\" of the parameter ", name); });
        }
      }
    }
  }
  if (auto children = branch.find("children"); children != branch.end()) {
    for (const json& child : *children) unknown_in_branch(child, walk);
  }
  walk.branches.pop_back();
}

}  // namespace

void cvar_json_unknown_members(const json& branch, JsonUnknownMembers* found,
                               const std::function<std::string()>& around) {
  UnknownWalk walk{found, &around, {}};
  unknown_in_branch(branch, walk);
}

CvarNotKept cvar_tree_json_not_kept(const json& branch, const CvarTreeNode* target) {
  NotKeptWalk walk;
  if (!target || !branch.is_object()) return walk.found;
  const std::string name = branch.value("branch_name", std::string());
  // As the apply: an object named otherwise than the target went into a child of its name.
  const CvarTreeNode* applied = target;
  if (name != target->name) {
    applied = nullptr;
    for (const CvarTreeNode* child : target->children) {
      if (child->name == name) {
        applied = child;
        break;
      }
    }
  }
  if (!target->saved || !applied || !applied->saved) {
    walk.left_out(&walk.found.branches, name);
    return walk.found;
  }
  not_kept_in(branch, applied, walk);
  return walk.found;
}

json cvar_tree_to_json(const CvarTreeNode* branch) {
  if (!branch || !branch->saved) {
    return json();
  }
  json object;
  object["branch_name"] = branch->name;
  object["open"] = branch->open;
  object["color"] = cvar_color_to_text(branch->color);
  json vars = json::array();
  for (const Cvar* c : branch->parameters) {
    if (c->display_only) {
      continue;
    }
    json var;
    var["name"] = c->name;
    var["type"] = c->type;
    if (c->graph_exposed) {
      var["graph_exposed"] = true;
    }
    if (c->uuid != 0) {
      var["uuid"] = c->uuid;
    }
    if (c->type != CvarType::Button && c->type != CvarType::Unused3) {
      json value = value_to_json(c);
      if (!value.is_null()) {
        var["value"] = std::move(value);
      }
    }
    vars.push_back(std::move(var));
  }
  if (!vars.empty()) {
    object["variables"] = std::move(vars);
  }
  json children = json::array();
  for (const CvarTreeNode* child : branch->children) {
    if (child->saved) {
      children.push_back(cvar_tree_to_json(child));
    }
  }
  if (!children.empty()) {
    object["children"] = std::move(children);
  }
  return object;
}

namespace {

// The kinds of the levels a branch's walk enters.
constexpr uint32_t kBranchLevel = 0x43560001;
constexpr uint32_t kChildrenLevel = 0x43560002;
constexpr uint32_t kVariablesLevel = 0x43560003;
constexpr uint32_t kCurveValueLevel = 0x43560004;
constexpr uint32_t kCurveKeysLevel = 0x43560005;
constexpr uint32_t kTextValueLevel = 0x43560006;
constexpr uint32_t kResourceValueLevel = 0x43560007;
// A parameter's level: its type is part of its kind, as its value's members follow it.
uint32_t variable_level(int32_t type) { return 0x43570000u ^ static_cast<uint32_t>(type); }

bool put_branch(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, const CvarTreeNode* branch);

// A curve's keys, a key a value pair: {"interpolation":i,"keys":[{"x":..,"y":..}, ...]}.
bool put_curve_value(JsonPiecesWalk& walk, JsonPiecesWriter& out, const Cvar* c) {
  std::size_t stage = 0;
  if (!walk.enter(kCurveValueLevel, &stage)) out.open_object("value");
  const CvarCurve* curve = c->curve;
  for (; stage < 2; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      out.member("interpolation", curve ? curve->interpolation : 1);
      continue;
    }
    std::size_t k = 0;
    if (!walk.enter(kCurveKeysLevel, &k)) out.open_list("keys");
    const std::size_t count = curve ? curve->keys.size() : 0;
    for (; k < count; ++k) {
      if (!walk.go_on(k)) return false;
      const CvarCurve::Key& key = curve->keys[k];
      out.open_object(JsonPiecesWriter::At::element());
      out.value("x", json_float_value(key.x));
      out.value("y", json_float_value(key.y));
      out.end_object();
    }
    out.end_list();
    walk.leave();
  }
  out.end_object();
  walk.leave();
  return true;
}

// A value whose one member is a text: {"text":...}.
bool put_text_value(JsonPiecesWalk& walk, JsonPiecesWriter& out, const char* key, std::string_view text) {
  std::size_t stage = 0;
  if (!walk.enter(kTextValueLevel, &stage)) out.open_object("value");
  for (; stage < 1; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (!json_put_text_pieces(walk, out, key, text)) return false;
  }
  out.end_object();
  walk.leave();
  return true;
}

// {"resource_name":...,"resource_type":t[,"texture":{...}]}, as value_to_json writes it.
bool put_resource_value(JsonPiecesWalk& walk, JsonPiecesWriter& out, const Cvar* c) {
  std::size_t stage = 0;
  if (!walk.enter(kResourceValueLevel, &stage)) out.open_object("value");
  for (; stage < 3; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      if (!json_put_text_pieces(walk, out, "resource_name", c->text.str())) return false;
    } else if (stage == 1) {
      out.member("resource_type", c->resource_type);
    } else if (c->resource_type == 15) {
      out.member("texture", json{{"clip_01", c->clip_01},
                                 {"remap_from", json_float_value(c->remap_from)},
                                 {"remap_to", json_float_value(json_finite_float(c->remap_to, 1.0f))}});
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

// A parameter's object, as cvar_tree_to_json writes it.
bool put_variable(JsonPiecesWalk& walk, JsonPiecesWriter& out, const Cvar* c) {
  std::size_t stage = 0;
  if (!walk.enter(variable_level(c->type), &stage)) out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 5; ++stage) {
    if (!walk.go_on(stage)) return false;
    switch (stage) {
      case 0:
        if (c->graph_exposed) out.member("graph_exposed", true);
        break;
      case 1:
        if (!json_put_text_pieces(walk, out, "name", c->name)) return false;
        break;
      case 2:
        out.member("type", c->type);
        break;
      case 3:
        if (c->uuid != 0) out.member("uuid", c->uuid);
        break;
      default:
        if (c->type == CvarType::Button || c->type == CvarType::Unused3) break;
        if (c->type == CvarType::Curve) {
          if (!put_curve_value(walk, out, c)) return false;
        } else if (c->type == CvarType::Text) {
          if (!put_text_value(walk, out, "text", c->text.str())) return false;
        } else if (c->type == CvarType::Resource) {
          if (!put_resource_value(walk, out, c)) return false;
        } else if (json value = value_to_json(c); !value.is_null()) {
          const std::size_t begin = out.size();
          out.member("value", value);
          // A value the frames write (a controller following its camera) has
          // no unique id to be known by: its text is noted instead.
          if (c->frame_written) out.note_since(begin);
        }
        break;
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

bool put_children(JsonPiecesWalk& walk, JsonPiecesWriter& out, const CvarTreeNode* branch) {
  std::size_t i = 0;
  if (!walk.enter(kChildrenLevel, &i)) out.open_list("children", true);
  for (; i < branch->children.size(); ++i) {
    if (!walk.go_on(i)) return false;
    const CvarTreeNode* child = branch->children[i];
    if (!child || (!child->saved && !walk.resuming())) continue;
    if (!put_branch(walk, out, JsonPiecesWriter::At::element(), child)) return false;
  }
  out.end_list();
  walk.leave();
  return true;
}

bool put_variables(JsonPiecesWalk& walk, JsonPiecesWriter& out, const CvarTreeNode* branch) {
  std::size_t i = 0;
  if (!walk.enter(kVariablesLevel, &i)) out.open_list("variables", true);
  for (; i < branch->parameters.size(); ++i) {
    if (!walk.go_on(i)) return false;
    const Cvar* c = branch->parameters[i];
    if (!c || (c->display_only && !walk.resuming())) continue;
    if (!put_variable(walk, out, c)) return false;
  }
  out.end_list();
  walk.leave();
  return true;
}

// The members in key order: "branch_name", "children", "color", "open", "variables".
bool put_branch(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at, const CvarTreeNode* branch) {
  std::size_t stage = 0;
  if (!walk.enter(kBranchLevel, &stage)) out.open_object(at);
  for (; stage < 5; ++stage) {
    if (!walk.go_on(stage)) return false;
    switch (stage) {
      case 0:
        if (!json_put_text_pieces(walk, out, "branch_name", branch->name)) return false;
        break;
      case 1:
        if (!put_children(walk, out, branch)) return false;
        break;
      case 2:
        out.member("color", cvar_color_to_text(branch->color));
        break;
      case 3:
        out.member("open", branch->open);
        break;
      default:
        if (!put_variables(walk, out, branch)) return false;
        break;
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

}  // namespace

bool cvar_tree_put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at,
                          const CvarTreeNode* branch) {
  return put_branch(walk, out, at, branch);
}

void cvar_tree_visit_written_values(const CvarTreeNode* branch, const std::function<void(const Cvar&, int)>& visit) {
  // As cvar_tree_to_json walks the branch.
  if (!branch || !branch->saved) {
    return;
  }
  for (const Cvar* c : branch->parameters) {
    if (c->display_only) continue;
    if (const int count = cvar_saved_number_count(c->type)) visit(*c, count);
  }
  for (const CvarTreeNode* child : branch->children) {
    cvar_tree_visit_written_values(child, visit);
  }
}

std::string cvar_color_to_text(const float rgba[4]) {
  int bytes[4];
  for (int i = 0; i < 4; ++i) {
    float scaled = rgba[i] * 255.0f;
    int v = scaled != scaled ? 0 : static_cast<int>(std::max(-1.0f, std::min(256.0f, scaled)));
    bytes[i] = std::clamp(v, 0, 255);
  }
  char text[32];
  std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

void cvar_color_from_text(std::string_view text, float rgba[4]) {
  for (int i = 0; i < 4; ++i) {
    rgba[i] = 0.0f;
    size_t at = 1 + static_cast<size_t>(i) * 2;
    if (at + 2 > text.size()) {
      continue;
    }
    char digits[3] = {text[at], text[at + 1], 0};
    char* end = nullptr;
    long v = std::strtol(digits, &end, 16);
    if (end == digits) {
      continue;
    }
    rgba[i] = static_cast<float>(v) / 255.0f;
  }
}

std::string CvarTreeToJsonString(const CvarTreeNode* branch) {
  if (!branch || !branch->saved) {
    return {};
  }
  return json_to_file_text(cvar_tree_to_json(branch));
}

std::size_t cvar_tree_text_size(const CvarTreeNode* branch) {
  if (!branch || !branch->saved) {
    return 0;
  }
  return json_file_text_size(cvar_tree_to_json(branch));
}

CvarTreeNode* CvarTreeFromJson(std::string_view text, int32_t selector, CvarTreeNode* branch,
                               const std::string& source) {
  json document;
  std::string message;
  if (!json_parse_checked(text, &document, &message)) {
    LOG_ERROR("Failed to parse parameter file <%s>: %s", source.c_str(), message.c_str());
    return nullptr;
  }
  std::string error;
  if (!cvar_json_validate(document, &error)) {
    LOG_ERROR("Malformed parameter file <%s>: %s", source.c_str(), error.c_str());
    return nullptr;
  }
  bool stopped = false;
  CvarApplyLines lines;
  CvarTreeNode* applied = cvar_tree_apply_json(document, selector, branch, &lines, &stopped);
  json_null_numbers_said(lines.nulls, source);
  cvar_apply_lines_said(lines, source);
  JsonUnknownMembers unknown;
  cvar_json_unknown_members(document, &unknown, nullptr);
  json_unknown_members_said(unknown, source);
  // Entries the tree could not take (a type this build does not know, naming no
  // parameter that is declared): its next save leaves them out.
  if (applied && !stopped) {
    const CvarNotKept not_kept = cvar_tree_json_not_kept(document, applied);
    if (not_kept.branches + not_kept.parameters > 0) {
      const std::size_t count = not_kept.branches + not_kept.parameters;
      const std::string message = fmt::format(
          "<{0}>: {1} {2} this build cannot hold (of a type it does not know) {3} left out of its next save; the "
          "first: <{4}>",
          text_shown(source), count_grouped(count), count == 1 ? "parameter entry" : "parameter entries",
          count == 1 ? "is" : "are", text_shown(not_kept.first));
      LOG_WARN("%s", message.c_str());
      EventLog::AddLogLine("%s", message.c_str());
    }
  }
  if (stopped) {
    LOG_INFO("Loading parameter file <%s> stopped (interrupted): its entries are applied in part", source.c_str());
  }
  return applied;
}

CvarTreeNode* CvarTreeLoad(const std::string& path) {
  ScopedTimer timer("CvarTreeLoad");
  std::string full = dataGetFullPath(path);
  LOG_INFO("Loading cvar tree from <%s>", full.c_str());
  auto file = project_file_read(path);
  if (!file) {
    LOG_ERROR("Failed to load cvar file <%s>", path.c_str());
    return nullptr;
  }
  CvarTreeNode* root = CvarTreeFromJson(file->view(), kCvarGlobalRoot, nullptr, full);
  if (!root) {
    project_file_refused(full);
  }
  return root;
}

bool CvarTreeSave(const CvarTreeNode* branch, const std::string& path) {
  bool absolute = path.find(":\\") != std::string::npos || path.find(":/") != std::string::npos ||
                  (!path.empty() && path[0] == '/');
  std::string full = absolute ? path : dataGetFullPath(path);
  LOG_INFO("Saving cvar tree node <%s> to <%s>", branch ? branch->name.c_str() : "", full.c_str());
  // A branch that is not saved writes an empty file, as CvarTreeToJsonString gives.
  // An absolute path outside the asset folder is a place the user named (an
  // export), no project file; every other path is written confined to the folder.
  const bool named_outside = absolute && !dataRelativeByName(full);
  bool written = false;
  if (branch && branch->saved) {
    written = absolute ? project_file_export_json(full, cvar_tree_to_json(branch))
                       : project_file_write_json(full, cvar_tree_to_json(branch));
  } else {
    written =
        named_outside ? dataWriteFileAtomic(full, std::string_view()) : project_file_write(full, std::string_view());
  }
  if (!written) {
    LOG_ERROR("Failed to open file. Aborting");
    return false;
  }
  return true;
}

int cvar_saved_number_count(int32_t type) {
  switch (type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Enum:
    case CvarType::Bool:
      return 1;
    case CvarType::Vec2:
      return 2;
    case CvarType::Vec3:
      return 3;
    case CvarType::Color:
      return 4;
    default:
      return 0;
  }
}

double cvar_written_number(int32_t type, float value) {
  const bool whole_number =
      (type == CvarType::Int || type == CvarType::Enum) && std::isfinite(value) && std::trunc(value) == value;
  // A whole float is a whole double, which the writer spells out in full.
  return whole_number ? static_cast<double>(value) : json_float_value(value);
}

std::size_t cvar_written_number_text_size(int32_t type, float value) {
  return json_number_text(cvar_written_number(type, value)).size();
}

void cvar_apply_lines_said(const CvarApplyLines& lines, const std::string& file) {
  if (lines.repeated > 0) {
    LOG_WARN(
        "%s of <%s> name a parameter an earlier entry of their branch named (the first: <%s>): each later "
        "value replaces the earlier one, and the saves write the parameter once",
        (count_grouped(lines.repeated) + (lines.repeated == 1 ? " parameter entry" : " parameter entries")).c_str(),
        text_shown(file).c_str(), lines.first_repeated.c_str());
  }
  if (lines.inexact_ints > 0) {
    LOG_WARN(
        "%s of <%s> hold a number the parameter cannot hold as written (the first: %s): the parameter "
        "holds the nearest it can, and the saves write that",
        (count_grouped(lines.inexact_ints) +
         (lines.inexact_ints == 1 ? " int or enum parameter" : " int or enum parameters"))
            .c_str(),
        text_shown(file).c_str(), lines.first_inexact_int.c_str());
  }
}
