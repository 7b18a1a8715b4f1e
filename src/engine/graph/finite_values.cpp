/*
 * Replaces infinities and NaN in place in parameter values, texture remap pairs, curve keys and
 * node positions. Each function tests a number, keeps the old one for the message, stores the
 * replacement and then asks whether this case was already reported. The replacement happens every
 * time; only the message is limited, by bits held in the parameter or a flag held in the
 * component. The return value tells the caller whether anything was changed, even when nothing was
 * logged.
 */
#include "engine/graph/finite_values.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/resource.h"
#include "system/event_log.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/strings.h"

namespace {

// The bits of Cvar::nonfinite_said: a run of slots per source, one slot per
// number the parameter saves (its four values, the remap pair, its curve's keys).
constexpr int kSlotsPerSource = 8;
// Slots 0 to 3 belong to the values, 4 to remap from and 5 to remap to.
constexpr int kRemapSlot = 4;
// One slot serves the whole curve, however many keys it has.
constexpr int kCurveSlot = 6;
// Now (4 + 1) * 8 = 40 bits. The check names the last source, so one added after kModel has to
// take its place here.
static_assert((static_cast<int>(FiniteSource::kModel) + 1) * kSlotsPerSource <= 64,
              "the bits fit Cvar::nonfinite_said");

// True the first time the number is said for the source.
bool first_said(uint64_t* said, FiniteSource source, int slot) {
  // Timeline (1) with remap to (slot 5) gives bit 1 * 8 + 5 = 13. The 64-bit one is needed because
  // kModel starts at bit 32, past the width of an int.
  const uint64_t bit = uint64_t{1} << (static_cast<int>(source) * kSlotsPerSource + slot);
  if (*said & bit) return false;
  *said |= bit;
  return true;
}

const char* source_text(FiniteSource source) {
  switch (source) {
    case FiniteSource::kValueChain:
      return "a value chain's result";
    case FiniteSource::kTimeline:
      return "the timeline's keys interpolated";
    case FiniteSource::kKey:
      return "a key set";
    case FiniteSource::kEdit:
      return "an edit";
    case FiniteSource::kModel:
      return "a model's transform";
  }
  return "";
}


// The name a value file gives number i of a parameter's value (" x", " g"), ""
// for a parameter of one number.
const char* value_name(int32_t type, int i) {
  static const char* const kVector[3] = {" x", " y", " z"};
  static const char* const kColor[4] = {" r", " g", " b", " a"};
  // Colour is handled first because it has four names; for other types with several numbers, `i`
  // must stay below 3.
  if (type == CvarType::Color) return kColor[i];
  return cvar_saved_number_count(type) > 1 ? kVector[i] : "";
}

// The line, built only when it is said: a name may be millions of characters long.
void say(const EngineComponent* owner, const std::string& what, float was, float stored, FiniteSource source) {
  const std::string node = owner ? "Node <" + text_shown(owner->name) + ">: " : std::string();
  const std::string line =
      fmt::format("{0}{1} was {2} ({3}); stored as {4}, {5}", node, what, was, source_text(source), stored,
                  std::isnan(was) ? "its default" : "the nearest number a project file holds");
  // The finished line goes in as an argument, not as the format, so a percent sign in a node's
  // name is printed as it is.
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

std::string parameter_text(const Cvar& cvar) { return "parameter <" + text_shown(cvar.name) + ">"; }

}  // namespace

bool cvar_keep_finite(Cvar* cvar, float* values, const EngineComponent* owner, FiniteSource source) {
  bool changed = false;
  // `values` must hold at least this many floats; anything after them is left untouched.
  const int count = cvar_saved_number_count(cvar->type);
  for (int i = 0; i < count; ++i) {
    if (std::isfinite(values[i])) continue;
    const float was = values[i];
    values[i] = json_finite_float(was, cvar->default_value[i]);
    changed = true;
    // Asked only after the number was replaced, so a repeated overflow is still corrected when its
    // message is held back.
    if (first_said(&cvar->nonfinite_said, source, i)) {
      say(owner, parameter_text(*cvar) + value_name(cvar->type, i), was, values[i], source);
    }
  }
  return changed;
}

bool cvar_keep_finite(Cvar* cvar, const EngineComponent* owner, FiniteSource source) {
  // The result is carried on, so a bad value is reported to the caller even when the remap pair is
  // fine.
  bool changed = cvar_keep_finite(cvar, cvar->value, owner, source);
  if (cvar->type != CvarType::Resource || cvar->resource_type != ResourceType::Texture) return changed;
  struct Remap {
    float* value;
    float fallback;
    const char* name;
  };
  // Each half has its own fallback for NaN, which gives the plain range 0 to 1 if both are lost.
  const Remap remaps[2] = {{&cvar->remap_from, 0.0f, " remap from"}, {&cvar->remap_to, 1.0f, " remap to"}};
  for (int k = 0; k < 2; ++k) {
    const Remap& r = remaps[k];
    if (std::isfinite(*r.value)) continue;
    const float was = *r.value;
    *r.value = json_finite_float(was, r.fallback);
    changed = true;
    if (first_said(&cvar->nonfinite_said, source, kRemapSlot + k)) {
      say(owner, parameter_text(*cvar) + r.name, was, *r.value, source);
    }
  }
  return changed;
}

bool cvar_curve_keep_finite(Cvar* cvar, const EngineComponent* owner, FiniteSource source) {
  if (!cvar->curve) return false;
  std::vector<CvarCurve::Key>& keys = cvar->curve->keys;
  bool changed = false;
  for (size_t k = 0; k < keys.size(); ++k) {
    for (float* coordinate : {&keys[k].x, &keys[k].y}) {
      if (std::isfinite(*coordinate)) continue;
      const float was = *coordinate;
      *coordinate = json_finite_float(was);
      changed = true;
      // If several keys are bad, only the first coordinate met is named for this source. The index
      // in the message is the key's place before the sort below.
      if (first_said(&cvar->nonfinite_said, source, kCurveSlot)) {
        say(owner, fmt::format("{0} curve key {1} {2}", parameter_text(*cvar), k, coordinate == &keys[k].x ? "x" : "y"),
            was, *coordinate, source);
      }
    }
  }
  const auto by_x = [](const CvarCurve::Key& a, const CvarCurve::Key& b) { return a.x < b.x; };
  // Sorting has to wait until the NaNs are gone, since NaN compares false with everything and
  // breaks the ordering std::stable_sort requires. Keys at x = 1, NaN, 3 become 1, 0, 3 and are
  // then sorted to 0, 1, 3. Keys with equal x keep their order.
  if (changed && !std::is_sorted(keys.begin(), keys.end(), by_x)) {
    std::stable_sort(keys.begin(), keys.end(), by_x);
  }
  return changed;
}

// The pointers may refer to a position not yet stored in the component; the component itself
// supplies the name and the flag.
bool component_position_keep_finite(EngineComponent* component, float* x, float* y, FiniteSource source) {
  bool changed = false;
  for (float* coordinate : {x, y}) {
    if (std::isfinite(*coordinate)) continue;
    const float was = *coordinate;
    *coordinate = json_finite_float(was);
    changed = true;
    // One flag covers both coordinates and every source: if x and y are both bad, only x is named,
    // yet both are replaced.
    if (!component->nonfinite_position_said) {
      component->nonfinite_position_said = true;
      say(component, coordinate == x ? "position x" : "position y", was, *coordinate, source);
    }
  }
  return changed;
}
