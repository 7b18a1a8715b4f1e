#include "sequencer/sequencer_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_index.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/json_unknown_members.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"

using nlohmann::json;

namespace {

// --- shape check ------------------------------------------------------------------
//
// The whole document is checked before anything is applied, so a bad file
// changes nothing. Every member the reader uses must have the writer's JSON type.

enum class Kind {
  kBool,
  kNumber,
  kString,
  kInt32,     // a signed 32-bit frame number
  kFrame32,   // written as the unsigned 32-bit value of a signed frame: -2^31 .. 2^32-1
  kUuid,      // unsigned 64-bit
  kArray,
  kObject,
};

// A null passes for a number: an earlier build wrote infinities and NaN so, and
// the read takes it as the value's default.
bool has_kind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::kBool: return v.is_boolean();
    case Kind::kNumber:
      return v.is_number() || v.is_null();
    case Kind::kString: return v.is_string();
    case Kind::kArray: return v.is_array();
    case Kind::kObject: return v.is_object();
    case Kind::kUuid: return v.is_number_unsigned();
    case Kind::kInt32:
    case Kind::kFrame32: {
      if (!v.is_number_integer()) {
        return false;
      }
      const int64_t high = kind == Kind::kInt32 ? std::numeric_limits<int32_t>::max()
                                                : static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
      if (v.is_number_unsigned()) {
        return v.get<uint64_t>() <= static_cast<uint64_t>(high);
      }
      const int64_t x = v.get<int64_t>();
      return x >= std::numeric_limits<int32_t>::min() && x <= high;
    }
  }
  return false;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kString: return "a string";
    case Kind::kInt32: return "a 32-bit integer";
    case Kind::kFrame32: return "a 32-bit frame number";
    case Kind::kUuid: return "an unsigned integer";
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
  }
  return "";
}

// Where a check is in the file: up to three steps of a label and an index
// ("\"components\" element 2", "cvar 1", "keyframe 4"). Made into text only when a
// check fails, so that a file of a million entries builds no text for them.
struct Where {
  struct Step {
    const char* label = nullptr;
    std::size_t index = kNoIndex;
  };
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  Step steps[3];
  int count = 0;

  Where then(const char* label, std::size_t index = kNoIndex) const {
    Where next = *this;
    next.steps[next.count++] = {label, index};
    return next;
  }
  std::string text() const {
    std::string joined;
    for (int i = 0; i < count; ++i) {
      joined += (i > 0 ? " " : "") + std::string(steps[i].label);
      if (steps[i].index != kNoIndex) joined += " " + std::to_string(steps[i].index);
    }
    return joined;
  }
};

// Checks object[key]; a missing optional member passes.
bool member_ok(const json& object, const char* key, Kind kind, bool required, const Where& where, std::string* why) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) {
      *why = fmt::format("{0}: member \"{1}\" missing", where.text(), key);
      return false;
    }
    return true;
  }
  if (!has_kind(*it, kind)) {
    *why = fmt::format("{0}: member \"{1}\" is not {2}", where.text(), key, kind_name(kind));
    return false;
  }
  return true;
}

bool check_global(const json& global, std::string* why) {
  const Where where = Where{}.then("\"global\"");
  if (!global.is_object()) {
    *why = where.text() + " is not an object";
    return false;
  }
  for (const char* key : {"frame_end", "loop_start", "loop_end"}) {
    if (!member_ok(global, key, Kind::kFrame32, true, where, why)) {
      return false;
    }
  }
  if (!member_ok(global, "frame_current", Kind::kInt32, true, where, why) ||
      !member_ok(global, "view_frame_start", Kind::kInt32, false, where, why) ||
      !member_ok(global, "view_frame_range", Kind::kNumber, false, where, why) ||
      !member_ok(global, "audio_track_name", Kind::kString, false, where, why)) {
    return false;
  }
  for (const char* key : {"export_time_to_global", "export_variables", "loop_enabled", "preview_selected_layer",
                          "auto_keyframe_enabled"}) {
    if (!member_ok(global, key, Kind::kBool, false, where, why)) {
      return false;
    }
  }
  return true;
}

bool check_range_pair(const json& object, const Where& where, std::string* why) {
  return member_ok(object, "frame_start", Kind::kInt32, true, where, why) &&
         member_ok(object, "frame_end", Kind::kInt32, true, where, why);
}

bool check_projects(const json& projects, std::string* why) {
  if (!projects.is_array()) {
    *why = "\"projects\" is not an array";
    return false;
  }
  for (size_t i = 0; i < projects.size(); ++i) {
    const json& entry = projects[i];
    const Where where = Where{}.then("\"projects\" element", i);
    if (!entry.is_object()) {
      *why = where.text() + " is not an object";
      return false;
    }
    if (!member_ok(entry, "name", Kind::kString, true, where, why)) {
      return false;
    }
    if (!entry.contains("ranges")) {
      // The older form: one range held by the entry itself.
      if (!check_range_pair(entry, where, why)) {
        return false;
      }
      continue;
    }
    if (!member_ok(entry, "ranges", Kind::kArray, true, where, why)) {
      return false;
    }
    const json& ranges = entry["ranges"];
    for (size_t r = 0; r < ranges.size(); ++r) {
      const Where range_where = where.then("range", r);
      if (!ranges[r].is_object()) {
        *why = range_where.text() + " is not an object";
        return false;
      }
      if (!check_range_pair(ranges[r], range_where, why)) {
        return false;
      }
    }
  }
  return true;
}

bool check_cvar(const json& cvar, const Where& where, std::string* why) {
  if (!cvar.is_object()) {
    *why = where.text() + " is not an object";
    return false;
  }
  if (!member_ok(cvar, "uuid", Kind::kUuid, true, where, why)) {
    return false;
  }
  for (const char* key : {"active", "interpolated", "linear", "spherical"}) {
    if (!member_ok(cvar, key, Kind::kBool, false, where, why)) {
      return false;
    }
  }
  if (!member_ok(cvar, "keyframes", Kind::kArray, false, where, why)) {
    return false;
  }
  if (!cvar.contains("keyframes")) {
    return true;
  }
  const json& keys = cvar["keyframes"];
  for (size_t k = 0; k < keys.size(); ++k) {
    const Where key_where = where.then("keyframe", k);
    if (!keys[k].is_object()) {
      *why = key_where.text() + " is not an object";
      return false;
    }
    if (!member_ok(keys[k], "frame", Kind::kInt32, true, key_where, why)) {
      return false;
    }
    for (const char* v : {"v0", "v1", "v2", "v3"}) {
      if (!member_ok(keys[k], v, Kind::kNumber, true, key_where, why)) {
        return false;
      }
    }
  }
  return true;
}

bool check_components(const json& components, std::string* why) {
  if (!components.is_array()) {
    *why = "\"components\" is not an array";
    return false;
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const json& entry = components[i];
    const Where where = Where{}.then("\"components\" element", i);
    if (!entry.is_object()) {
      *why = where.text() + " is not an object";
      return false;
    }
    if (!member_ok(entry, "uuid", Kind::kUuid, true, where, why) ||
        !member_ok(entry, "cvars", Kind::kArray, false, where, why)) {
      return false;
    }
    if (!entry.contains("cvars")) {
      continue;
    }
    const json& cvars = entry["cvars"];
    for (size_t c = 0; c < cvars.size(); ++c) {
      if (!check_cvar(cvars[c], where.then("cvar", c), why)) {
        return false;
      }
    }
  }
  return true;
}

bool check_document(const json& document, std::string* why) {
  if (!document.is_object()) {
    *why = "the file is not a JSON object";
    return false;
  }
  if (document.contains("global") && !check_global(document["global"], why)) {
    return false;
  }
  if (document.contains("projects") && !check_projects(document["projects"], why)) {
    return false;
  }
  if (document.contains("components") && !check_components(document["components"], why)) {
    return false;
  }
  return true;
}

// --- entries this build could not resolve ------------------------------------------
//
// What the last read of a project's file named but this run has nothing for: whole
// component entries whose uuid is no component of the project (its graph was
// refused, or lost those nodes), and the tracks of known components whose uuid is
// none of their parameters. A save writes them back as they were read, so the
// animation comes back once a graph that has those components is loaded again.
struct UnresolvedEntries {
  std::vector<json> components;                // in file order
  HashMap<uint64_t, std::vector<json>> cvars;  // by the component's uuid, in file order
};

struct UnresolvedTimeline {
  HashMap<const Project*, UnresolvedEntries> projects;
};

UnresolvedEntries& unresolved_entries(const Project* project) {
  return process_state<UnresolvedTimeline>().projects[project];
}

// --- reading ----------------------------------------------------------------------

int32_t frame32(const json& v) {
  if (v.is_number_unsigned()) {
    return static_cast<int32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
  }
  return static_cast<int32_t>(v.get<int64_t>());
}

// A checked number as a float, clamped to float range with a warning: what a
// load stores is finite, as everything the program stores is. The warning is
// one of `clamped_lines`'s when the read counts them. A null is `fallback`, the
// value's default, counted in `*nulls`.
float number_as_float(const json& number, const char* what, LogLineCount* clamped_lines, float fallback,
                      std::size_t* nulls) {
  if (number.is_null()) {
    ++*nulls;
    return fallback;
  }
  bool clamped = false;
  const float value = json_number_to_float(number.get<double>(), &clamped);
  if (clamped && log_line_take(clamped_lines)) {
    LOG_WARN("Timeline number %s of <%s> is outside float range: loaded as %g", number.dump().c_str(), what,
             static_cast<double>(value));
  }
  return value;
}

template <class T>
T value_or(const json& object, const char* key, T fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : it->get<T>();
}

// The view's frame range when the file gives none.
constexpr float kViewFrameRangeDefault = 0.4f;

void apply_global(const json& global, Sequence& s, SequencerTime& t, std::size_t* nulls) {
  s.frame_max = frame32(global["frame_end"]);
  s.current_frame = frame32(global["frame_current"]);
  s.loop_start = frame32(global["loop_start"]);
  s.loop_end = frame32(global["loop_end"]);
  s.export_time_to_global = value_or(global, "export_time_to_global", false);
  t.export_variables = value_or(global, "export_variables", false);
  s.loop_enabled = value_or(global, "loop_enabled", false);
  s.first_visible_frame = global.contains("view_frame_start") ? frame32(global["view_frame_start"]) : 0;
  s.frame_pixel_width =
      global.contains("view_frame_range")
          ? number_as_float(global["view_frame_range"], "view_frame_range", nullptr, kViewFrameRangeDefault, nulls)
          : kViewFrameRangeDefault;
  t.audio_track_name = value_or(global, "audio_track_name", std::string());
  t.preview_selected_project = value_or(global, "preview_selected_layer", false);
  t.auto_keyframes = value_or(global, "auto_keyframe_enabled", true);
}

void apply_projects(const json& projects, Sequence& s, Project* project) {
  for (const json& entry : projects) {
    if (entry["name"].get<std::string>() != project->name) {
      continue;
    }
    SequenceItem* item = FindOrAddProjectItem(s, project);
    if (entry.contains("ranges")) {
      item->ranges.clear();
      for (const json& range : entry["ranges"]) {
        item->ranges.push_back({frame32(range["frame_start"]), frame32(range["frame_end"])});
      }
    } else {
      const FrameRange range{frame32(entry["frame_start"]), frame32(entry["frame_end"])};
      if (item->ranges.empty()) {
        item->ranges.push_back(range);
      } else {
        item->ranges[0] = range;
      }
    }
    return;
  }
}

// The project's components by unique id, and each component's parameters by
// theirs, made once per read of the file: a lookup per entry that walked the
// component list or a parameter tree made the read quadratic in the entries.
class ComponentIndex {
 public:
  explicit ComponentIndex(const ComponentList* list) {
    if (!list) {
      return;
    }
    components_.reserve(list->size());
    for (EngineComponent* component : *list) {
      // The first component with an id keeps it, as the list's first match did.
      if (component) {
        components_.try_emplace(component->uuid, component);
      }
    }
  }

  EngineComponent* component(uint64_t uuid) const {
    auto it = components_.find(uuid);
    return it == components_.end() ? nullptr : it->second;
  }

  // The parameter of the component with this unique id (never 0), the first in
  // the tree's walk as CvarTreeFindByUuid finds it; null when there is none.
  Cvar* parameter(EngineComponent* component, uint64_t uuid) {
    auto [it, first] = parameters_.try_emplace(component);
    if (first) {
      it->second = cvar_index_make(component->GetCvarTree());
    }
    return cvar_index_find(it->second, uuid);
  }

  // True the first time a component is named with an id none of its parameters
  // has, so that its parameters are listed once per read and not per entry.
  bool first_miss(EngineComponent* component) { return missed_.insert(component).second; }

 private:
  HashMap<uint64_t, EngineComponent*> components_;
  HashMap<EngineComponent*, CvarIndex> parameters_;
  HashSet<EngineComponent*> missed_;
};

// The keys each parameter gathers over one read of the file, added to its track
// once at the end: a parameter named in many entries (of one component entry or
// of several naming the same component) would otherwise have its whole track
// sorted again for every entry. The track's flags are those of the last entry
// with keys, as adding each entry's keys in turn left them.
struct PendingTrack {
  std::vector<Keyframe> keys;  // in the file's order
  bool active = true;
  bool interpolated = true;
  bool linear = false;
  bool spherical = false;
};

class PendingTracks {
 public:
  PendingTrack& of(Cvar* cvar) {
    auto [it, first] = tracks_.try_emplace(cvar);
    if (first) {
      order_.push_back(cvar);
    }
    return it->second;
  }

  // Keys every parameter, in the order the file first named them.
  void apply() {
    for (Cvar* cvar : order_) {
      const PendingTrack& pending = tracks_[cvar];
      keyframe_track_add_keys(cvar, pending.keys);
      KeyframeTrack* track = keyframe_track_find(cvar);
      track->active = pending.active;
      track->interpolated = pending.interpolated;
      track->linear = pending.linear;
      track->spherical = pending.spherical;
    }
  }

 private:
  HashMap<Cvar*, PendingTrack> tracks_;
  std::vector<Cvar*> order_;
};

// The lines one read writes per entry, each kind counted past its first ones: a
// file may name hundreds of thousands of components and parameters.
struct TimelineEntryLines {
  LogLineCount components{"Timeline entries naming no component of the project", LogLevel::kWarning};
  LogLineCount parameters{"Timeline entries naming no parameter of their component", LogLevel::kWarning};
  LogLineCount clamped{"Timeline numbers outside float range", LogLevel::kWarning};
  // Nulls where numbers belong, each taken as its value's default (said once).
  std::size_t nulls = 0;
  // Members this build does not know, said once.
  JsonUnknownMembers unknown;
};

// What this reader knows of a timeline file: what its writer writes, a
// project's single range an earlier build wrote, and "frame_start" of the
// settings, written and not read. The entries of a component or a parameter
// this run has nothing for go back as read, so only the others are looked at.
constexpr auto kTimelineKeys = json_known_keys({"components", "global", "projects"});
constexpr auto kGlobalKeys =
    json_known_keys({"audio_track_name", "auto_keyframe_enabled", "export_time_to_global", "export_variables",
                     "frame_current", "frame_end", "frame_start", "loop_enabled", "loop_end", "loop_start",
                     "preview_selected_layer", "view_frame_range", "view_frame_start"});
constexpr auto kProjectKeys = json_known_keys({"frame_end", "frame_start", "name", "ranges"});
constexpr auto kRangeKeys = json_known_keys({"frame_end", "frame_start"});
constexpr auto kComponentEntryKeys = json_known_keys({"cvars", "uuid"});
constexpr auto kTrackKeys = json_known_keys({"active", "interpolated", "keyframes", "linear", "spherical", "uuid"});
constexpr auto kKeyKeys = json_known_keys({"frame", "v0", "v1", "v2", "v3"});

// "the node <name> (type)" of a component the file names, for a message.
std::string node_text(EngineComponent* component) {
  return "the node <" + text_shown(component->name) + "> (" + text_shown(component->GetTypeName()) + ")";
}

// Counts the members this build does not know of the settings and of every
// project's entry and ranges (the saves write them from the timeline).
void count_unknown_settings(const json& document, JsonUnknownMembers* found) {
  found->check(document, kTimelineKeys, [] { return std::string("at the top level"); });
  if (auto global = document.find("global"); global != document.end()) {
    found->check(*global, kGlobalKeys, [] { return std::string("in \"global\""); });
  }
  const auto projects = document.find("projects");
  if (projects == document.end()) return;
  for (const json& entry : *projects) {
    const auto project = [&entry] {
      return "the \"projects\" entry <" + text_shown(entry["name"].get_ref<const std::string&>()) + ">";
    };
    found->check(entry, kProjectKeys, [&project] { return "in " + project(); });
    if (auto ranges = entry.find("ranges"); ranges != entry.end()) {
      for (const json& range : *ranges) {
        found->check(range, kRangeKeys, [&project] { return "in a range of " + project(); });
      }
    }
  }
}

// False when the entry names none of the component's parameters (reported).
bool apply_cvar(const json& entry, EngineComponent* component, ComponentIndex& index, PendingTracks& pending,
                TimelineEntryLines& lines) {
  const uint64_t uuid = entry["uuid"].get<uint64_t>();
  // 0 means "no id": it must not pick whichever parameter happens to have none.
  Cvar* cvar = uuid != 0 ? index.parameter(component, uuid) : nullptr;
  if (!cvar) {
    if (lines.parameters.take()) {
      LOG_WARN("Variable with UUID <%llx> not found", static_cast<unsigned long long>(uuid));
      if (index.first_miss(component)) {
        for (Cvar* c : CvarTreeCollectCvars(component->GetCvarTree())) {
          std::printf("<%s> : %lld\n", text_shown(c->name).c_str(), static_cast<long long>(c->uuid));
        }
      }
    }
    return false;
  }
  const auto track_text = [component, cvar] {
    return "the track of <" + text_shown(cvar->name) + "> of " + node_text(component);
  };
  lines.unknown.check(entry, kTrackKeys, [&track_text] { return "in " + track_text(); });
  const json empty = json::array();
  const json& keys = entry.contains("keyframes") ? entry["keyframes"] : empty;
  if (keys.empty()) {
    return true;
  }
  PendingTrack& track = pending.of(cvar);
  for (const json& key : keys) {
    lines.unknown.check(key, kKeyKeys, [&track_text] { return "in a key of " + track_text(); });
    Keyframe k;
    k.frame = frame32(key["frame"]);
    static const char* const kNames[4] = {"v0", "v1", "v2", "v3"};
    for (int i = 0; i < 4; ++i) {
      k.v[i] = number_as_float(key[kNames[i]], kNames[i], &lines.clamped, cvar->default_value[i], &lines.nulls);
    }
    track.keys.push_back(k);
  }
  track.active = value_or(entry, "active", true);
  track.interpolated = value_or(entry, "interpolated", true);
  track.linear = value_or(entry, "linear", false);
  track.spherical = value_or(entry, "spherical", false);
  return true;
}

void apply_components(const json& components, Sequence& s, UnresolvedEntries& unresolved, TimelineEntryLines& lines,
                      const std::string& full) {
  ComponentIndex index(current_components());
  PendingTracks pending;
  for (const json& entry : components) {
    if (load_stop_requested()) {
      LOG_INFO("Loading <%s> stopped (interrupted): its components' tracks are not applied", full.c_str());
      return;
    }
    const uint64_t uuid = entry["uuid"].get<uint64_t>();
    EngineComponent* component = index.component(uuid);
    if (!component) {
      if (lines.components.take()) LOG_WARN("No component with UUID %lld found", static_cast<long long>(uuid));
      unresolved.components.push_back(entry);
      continue;
    }
    FindOrAddComponentItem(s, component)->component = component;
    lines.unknown.check(entry, kComponentEntryKeys,
                        [component] { return "in the timeline entry of " + node_text(component); });
    if (auto* kept = dynamic_cast<KeptComponent*>(component)) {
      // Its parameters are unknown to this build: the tracks go back to the file as read.
      kept->timeline_tracks = entry.contains("cvars") ? entry["cvars"] : json();
      continue;
    }
    if (entry.contains("cvars")) {
      for (const json& cvar : entry["cvars"]) {
        if (!apply_cvar(cvar, component, index, pending, lines)) {
          unresolved.cvars[uuid].push_back(cvar);
        }
      }
    }
  }
  pending.apply();
}

// --- writing ----------------------------------------------------------------------

// The "global" member: the timeline's settings.
json global_settings(const Sequence& s, const SequencerTime& t) {
  return json{
      {"export_time_to_global", s.export_time_to_global},
      {"export_variables", t.export_variables},
      {"frame_start", 0},
      {"frame_end", static_cast<uint32_t>(s.frame_max)},
      {"frame_current", s.current_frame},
      {"loop_start", static_cast<uint32_t>(s.loop_start)},
      {"loop_end", static_cast<uint32_t>(s.loop_end)},
      {"loop_enabled", s.loop_enabled},
      {"view_frame_start", s.first_visible_frame},
      {"view_frame_range", json_float_value(json_finite_float(s.frame_pixel_width, kViewFrameRangeDefault))},
      {"audio_track_name", t.audio_track_name},
      {"preview_selected_layer", t.preview_selected_project},
      {"auto_keyframe_enabled", t.auto_keyframes},
  };
}

// Where the value of "frame_current" lies in the text of the settings that
// begins at `from` (the settings hold no text of their own that could read as
// that key: their strings are escaped), or nothing.
std::optional<ProjectFileMaker::TextSpan> frame_current_span(const std::string& text, std::size_t from) {
  constexpr std::string_view kKey = "\"frame_current\":";
  const std::size_t at = text.find(kKey, from);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + kKey.size();
  std::size_t end = begin;
  while (end < text.size() && (text[end] == '-' || (text[end] >= '0' && text[end] <= '9'))) ++end;
  return ProjectFileMaker::TextSpan{begin, end};
}

// The kinds of the levels a timeline entry's walk enters.
constexpr uint32_t kEntryLevel = 0x54460001;
constexpr uint32_t kCvarsLevel = 0x54460002;
constexpr uint32_t kTreeTracksLevel = 0x54460003;
constexpr uint32_t kTrackLevel = 0x54460004;
constexpr uint32_t kKeysLevel = 0x54460005;
constexpr uint32_t kKeptTracksLevel = 0x54460006;
constexpr uint32_t kProjectLevel = 0x54460007;
constexpr uint32_t kRangesLevel = 0x54460008;

// A parameter's track: {"active","interpolated","keyframes":[...],"linear",
// "spherical","uuid"}, a key a line. A key stored as NaN (keys are made finite
// where they are set: this is the last line of defence) is written as the
// parameter's default. A track gone while its keys were under way is written
// as far as it went.
bool put_track(JsonPiecesWalk& walk, JsonPiecesWriter& out, const Cvar* cvar) {
  std::size_t stage = 0;
  if (!walk.enter(kTrackLevel, &stage)) out.open_object(JsonPiecesWriter::At::element());
  const KeyframeTrack* track = keyframe_track_find(cvar);
  for (; stage < 6; ++stage) {
    if (!walk.go_on(stage)) return false;
    switch (stage) {
      case 0:
        out.member("active", track ? track->active : true);
        break;
      case 1:
        out.member("interpolated", track ? track->interpolated : true);
        break;
      case 2: {
        std::size_t k = 0;
        if (!walk.enter(kKeysLevel, &k)) out.open_list("keyframes");
        const std::size_t count = track ? track->keys.size() : 0;
        for (; k < count; ++k) {
          if (!walk.go_on(k)) return false;
          const Keyframe& key = track->keys[k];
          out.open_object(JsonPiecesWriter::At::element());
          out.member("frame", key.frame);
          static const char* const kNames[4] = {"v0", "v1", "v2", "v3"};
          for (int i = 0; i < 4; ++i) {
            out.value(kNames[i], json_float_value(json_finite_float(key.v[i], cvar->default_value[i])));
          }
          out.end_object();
        }
        out.end_list();
        walk.leave();
        break;
      }
      case 3:
        out.member("linear", track ? track->linear : false);
        break;
      case 4:
        out.member("spherical", track ? track->spherical : false);
        break;
      default:
        out.member("uuid", cvar->uuid);
        break;
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

// The tracks with keys of a branch's parameters and then of its children's, in
// the order CvarTreeCollectCvars lists them; the branch walked by place.
bool put_tree_tracks(JsonPiecesWalk& walk, JsonPiecesWriter& out, const CvarTreeNode* branch) {
  std::size_t at = 0;
  walk.enter(kTreeTracksLevel, &at);
  const std::size_t parameters = branch->parameters.size();
  for (; at < parameters + branch->children.size(); ++at) {
    if (!walk.go_on(at)) return false;
    if (at < parameters) {
      const Cvar* cvar = branch->parameters[at];
      if (!walk.resuming()) {
        const KeyframeTrack* track = cvar ? keyframe_track_find(cvar) : nullptr;
        if (!track || track->keys.empty()) continue;
      }
      if (!cvar) {
        walk.break_off();
        return false;
      }
      if (!put_track(walk, out, cvar)) return false;
    } else if (const CvarTreeNode* child = branch->children[at - parameters]) {
      if (!put_tree_tracks(walk, out, child)) return false;
    }
  }
  walk.leave();
  return true;
}

// The entries of a list of tracks kept as read, each as it was read.
bool put_kept_tracks(JsonPiecesWalk& walk, JsonPiecesWriter& out, std::span<const json> tracks) {
  std::size_t i = 0;
  walk.enter(kKeptTracksLevel, &i);
  for (; i < tracks.size(); ++i) {
    if (!walk.go_on(i)) return false;
    if (!json_put_pieces(walk, out, JsonPiecesWriter::At::element(), tracks[i])) return false;
  }
  walk.leave();
  return true;
}

// The tracks a kept component's entry holds as read, or those of its
// parameters the last read left unresolved; empty when it has none.
std::span<const json> tracks_as_read(const EngineComponent* component, const UnresolvedEntries* unresolved) {
  if (const auto* kept = dynamic_cast<const KeptComponent*>(component); kept && kept->timeline_tracks.is_array()) {
    const auto& tracks = kept->timeline_tracks.get_ref<const json::array_t&>();
    return {tracks.data(), tracks.size()};
  }
  if (unresolved) {
    if (auto it = unresolved->cvars.find(component->uuid); it != unresolved->cvars.end()) return it->second;
  }
  return {};
}

// Whether the entry holds tracks as read: a kept component's (its list as
// read, even empty), or unresolved ones of the component's parameters.
bool entry_kept_as_read(const EngineComponent* component, const UnresolvedEntries* unresolved) {
  if (const auto* kept = dynamic_cast<const KeptComponent*>(component); kept && kept->timeline_tracks.is_array()) {
    return true;
  }
  return !tracks_as_read(component, unresolved).empty();
}

// The entry of one component: {"cvars":[...],"uuid":u}, its tracks with keys (a
// kept component's as read, and those of its parameters the last read left
// unresolved), the list left out without any; over as many calls as it takes.
bool put_component_entry(JsonPiecesWalk& walk, JsonPiecesWriter& out, EngineComponent* component,
                         const UnresolvedEntries* unresolved, std::size_t* start) {
  std::size_t stage = 0;
  if (!walk.enter(kEntryLevel, &stage)) *start = out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 2; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 1) {
      out.member("uuid", component->uuid);
      continue;
    }
    std::size_t part = 0;
    if (!walk.enter(kCvarsLevel, &part)) out.open_list("cvars", true);
    for (; part < 2; ++part) {
      if (!walk.go_on(part)) return false;
      if (part == 0) {
        const CvarTreeNode* root = component->GetCvarTree();
        if (root && !put_tree_tracks(walk, out, root)) return false;
        if (!root && walk.resuming()) walk.break_off();
      } else if (!put_kept_tracks(walk, out, tracks_as_read(component, unresolved))) {
        return false;
      }
    }
    out.end_list();
    walk.leave();
  }
  out.end_object();
  walk.leave();
  return true;
}

// A project's element of "projects": {"name":...,"ranges":[...]}.
bool put_project_entry(JsonPiecesWalk& walk, JsonPiecesWriter& out, Project* p, const Sequence& s) {
  std::size_t stage = 0;
  if (!walk.enter(kProjectLevel, &stage)) out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 2; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      if (!json_put_text_pieces(walk, out, "name", p->name)) return false;
      continue;
    }
    // A project without an item on the timeline has the ranges of the item
    // that Save adds for it (a new item's default range).
    const SequenceItem new_item;
    const auto item = s.project_items.find(p);
    const std::vector<FrameRange>& ranges = item == s.project_items.end() ? new_item.ranges : item->second.ranges;
    std::size_t r = 0;
    if (!walk.enter(kRangesLevel, &r)) out.open_list("ranges");
    for (; r < ranges.size(); ++r) {
      if (!walk.go_on(r)) return false;
      out.open_object(JsonPiecesWriter::At::element());
      out.member("frame_end", ranges[r].end);
      out.member("frame_start", ranges[r].start);
      out.end_object();
    }
    out.end_list();
    walk.leave();
  }
  out.end_object();
  walk.leave();
  return true;
}

// The file Save writes for the project: the entry of every component of the
// project, then the entries the last read could not resolve (those of
// components not in the project), then the settings and every project's
// ranges. It changes nothing: a project without an item on the timeline is
// written with the ranges of the item that Save adds for it (a new item's
// default range). Components are walked by place, the kept entries and the
// projects by place; an entry is put over as many calls as it takes (its
// tracks, keys and kept entries in pieces), and one whose component left its
// place meanwhile (told by its id) is taken back and the entry of the
// component now at the place put from its start.
class TimelineFileMaker final : public ProjectFileMaker {
 public:
  explicit TimelineFileMaker(Project* project) : project_(project) {}

  bool make(JsonPiecesWriter& out, const std::function<bool()>& more) override {
    pieces_.begin_call(out, more);
    if (stage_ == Stage::kStart) {
      out.begin_object(false);
      out.begin_list("components", false);
      stage_ = Stage::kComponents;
    }
    const UnresolvedEntries* unresolved = nullptr;
    if (UnresolvedTimeline* kept = process_state_find<UnresolvedTimeline>()) {
      auto it = kept->projects.find(project_);
      unresolved = it == kept->projects.end() ? nullptr : &it->second;
    }
    using After = ProjectFilePieces::After;
    const ComponentList* list = project_ ? project_->components : nullptr;
    while (stage_ == Stage::kComponents && list && next_component_ < list->size()) {
      EngineComponent* component = (*list)[next_component_];
      if (!component) {
        pieces_.drop();
        ++next_component_;
        continue;
      }
      if (!pieces_.begin(static_cast<uint32_t>(component->id))) return false;
      const After after =
          pieces_.after(put_component_entry(pieces_.walk(), out, component, unresolved, pieces_.start()));
      if (after == After::kAgain) continue;
      if (after == After::kStop) return false;
      ++next_component_;
      listed_.insert(component->uuid);
      ProjectFilePart part;
      part.component = component;
      part.kept = entry_kept_as_read(component, unresolved);
      part.bytes = pieces_.bytes();
      tell(part);
    }
    if (stage_ == Stage::kComponents) {
      // A component under way that left the end of the list.
      pieces_.drop();
      stage_ = Stage::kUnresolved;
    }
    while (stage_ == Stage::kUnresolved && unresolved && next_unresolved_ < unresolved->components.size()) {
      const json& entry = unresolved->components[next_unresolved_];
      // A component of the list that took such a uuid since has its own entry above.
      if (!pieces_.open() && listed_.contains(entry["uuid"].get<uint64_t>())) {
        ++next_unresolved_;
        continue;
      }
      if (!pieces_.begin(next_unresolved_)) return false;
      const After after =
          pieces_.after(json_put_pieces(pieces_.walk(), out, JsonPiecesWriter::At::element(), entry, {}, pieces_.start()));
      if (after == After::kAgain) continue;
      if (after == After::kStop) return false;
      ++next_unresolved_;
      ProjectFilePart part;
      part.kept = true;
      part.bytes = pieces_.bytes();
      tell(part);
    }
    const Sequence& s = sequence_get();
    if (stage_ == Stage::kUnresolved) {
      // The kept entries went (a new read) while one was under way.
      pieces_.drop();
      out.end_list();
      const std::size_t global_begin = out.size();
      out.member("global", global_settings(s, sequencer_time()));
      if (out.has_text()) play_position = frame_current_span(out.text(), global_begin);
      out.begin_list("projects", false);
      stage_ = Stage::kProjects;
    }
    const std::vector<Project*>& projects = project_list();
    while (next_project_ < projects.size()) {
      Project* p = projects[next_project_];
      if (!p) {
        pieces_.drop();
        ++next_project_;
        continue;
      }
      if (!pieces_.begin(next_project_)) return false;
      const After after = pieces_.after(put_project_entry(pieces_.walk(), out, p, s));
      if (after == After::kAgain) continue;
      if (after == After::kStop) return false;
      ++next_project_;
    }
    // The project under way left the end of the list.
    pieces_.drop();
    out.end_list();
    out.end_object();
    return true;
  }

 private:
  enum class Stage { kStart, kComponents, kUnresolved, kProjects };
  Project* project_;
  Stage stage_ = Stage::kStart;
  std::size_t next_component_ = 0;
  std::size_t next_unresolved_ = 0;
  std::size_t next_project_ = 0;
  HashSet<uint64_t> listed_;
  ProjectFilePieces pieces_;
};

}  // namespace

namespace SequencerManager {

bool Save(const std::string& full_path) {
  Project* project = rendered_project();
  sequencer_prepare_save(project);
  return project_file_write_made(full_path, sequencer_file_maker(project));
}

bool Load(const std::string& path) {
  Sequence& s = sequence_get();
  Project* project = rendered_project();
  if (!project) {
    LOG_ERROR("Timeline file <%s> not loaded: no current project", path.c_str());
    return false;
  }
  std::optional<FileData> file = project_file_read(path);
  if (!file) {
    return false;
  }
  const std::string full = dataGetFullPath(path);
  json document;
  std::string message;
  if (!json_parse_limited(file->view(), &document, &message)) {
    LOG_ERROR("Failed to parse <%s>: %s", full.c_str(), message.c_str());
    project_file_refused(full);
    return false;
  }
  std::string why;
  if (!check_document(document, &why)) {
    LOG_ERROR("Malformed timeline file <%s>: %s", full.c_str(), why.c_str());
    project_file_refused(full);
    return false;
  }

  // What an earlier read of the project's file left unresolved is replaced by what
  // this one leaves.
  UnresolvedEntries& unresolved = unresolved_entries(project);
  unresolved = UnresolvedEntries{};
  TimelineEntryLines lines;
  count_unknown_settings(document, &lines.unknown);
  if (document.contains("global")) {
    apply_global(document["global"], s, sequencer_time(), &lines.nulls);
  }
  if (document.contains("projects")) {
    apply_projects(document["projects"], s, project);
  }
  if (document.contains("components")) {
    apply_components(document["components"], s, unresolved, lines, full);
  }
  json_null_numbers_said(lines.nulls, full);
  json_unknown_members_said(lines.unknown, full);
  return true;
}

}  // namespace SequencerManager

std::unique_ptr<ProjectFileMaker> sequencer_file_maker(Project* project) {
  return std::make_unique<TimelineFileMaker>(project);
}

ProjectFileReach sequencer_text_reach_of(std::size_t now) {
  const Sequence& s = sequence_get();
  const std::size_t frame = json_file_text_size(json(s.current_frame));
  const std::size_t zoom = json_float_text_size(s.frame_pixel_width);
  // "-2147483648": the longest frame; "0" to "9" the shortest.
  constexpr std::size_t kFrameTextMost = 11;
  return ProjectFileReach{now - (frame - 1) - (zoom - std::min(zoom, kJsonFloatTextMinBytes)), now,
                          now + (kFrameTextMost - frame) + (std::max(zoom, kJsonFloatTextMaxBytes) - zoom)};
}

void sequencer_prepare_save(Project* project) {
  Sequence& s = sequence_get();
  RebuildRows(s, project);
  for (Project* p : project_list()) {
    Sequencer::GetSequenceItemForProject(s, p);
  }
  if (project && project->components) {
    // One line per component the timeline lacks, counted: a first save of a
    // large graph would write a line for each of its nodes.
    LogLineCount added("Components added to the timeline", LogLevel::kWarning);
    for (EngineComponent* component : *project->components) {
      if (component) {
        Sequencer::GetSequenceItemForComponent(s, component, &added);
      }
    }
  }
}

ProjectFileEntry sequencer_file_entry() {
  using Kind = ProjectFileLargest::Kind;
  ProjectFileEntry entry;
  entry.name = "sequencer.json";
  entry.prepare = [](Project* project, ProjectFileUse use) {
    if (use != ProjectFileUse::kMeasure) sequencer_prepare_save(project);
  };
  entry.make = [](Project* project) { return sequencer_file_maker(project); };
  entry.parts_name = "timeline entries";
  entry.describe = [](const ProjectFilePart& part, ProjectFileLargest& largest) {
    largest.kind = !part.kept ? Kind::kPart : part.component ? Kind::kKeptTracks : Kind::kKeptTimeline;
    largest.what =
        part.component ? fmt::format("the timeline of {0}", project_file_node_named(part.component)) : std::string();
  };
  entry.reach = [](std::size_t now) { return sequencer_text_reach_of(now); };
  return entry;
}
