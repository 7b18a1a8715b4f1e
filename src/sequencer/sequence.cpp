/*
 * Keeps the timeline's rows and answers which ranges a row shows, which projects are active at a
 * frame and which project is current. Projects and components have their items in two maps owned
 * by the Sequence; RebuildRows lists pointers to those items, and the row methods take an index
 * into that list and tolerate one outside it. A range edited on a project row is therefore what
 * component rows show and what GetProjectsAtFrame tests next. RebuildRows has to run again when
 * the shown project or its keyed components change. Dragging a range with Shift also carries
 * keyframes and the key selection along.
 */
#include "sequencer/sequence.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// The timeline: the sequence module's process state, made at first ask.
struct TimelineSlot {
  std::unique_ptr<Sequence> sequence;
};

// Clamps each channel to 0..1 before rounding, so no channel spills into its neighbour's byte. The
// project colour 0.8, 0.6, 0.45, 1.0 becomes 204, 153, 115, 255, packed as 0xFF7399CC.
uint32_t pack_color(float r, float g, float b, float a) {
  auto channel = [](float x) {
    return static_cast<uint32_t>(std::lround(255.0f * std::clamp(x, 0.0f, 1.0f)));
  };
  return channel(r) | (channel(g) << 8) | (channel(b) << 16) | (channel(a) << 24);
}

// A project row's label and range colour.
constexpr float kProjectColor[4] = {0.8f, 0.6f, 0.45f, 1.0f};

uint32_t category_color(int32_t type, float value) {
  // A type outside the node table falls back to category 0 instead of failing.
  const NodeTypeEntry* entry = node_type_entry(type);
  auto c = node_type_category_color(entry ? entry->category : 0, value);
  return pack_color(c[0], c[1], c[2], c[3]);
}

int keyed_parameter_count(EngineComponent* component) {
  if (!component) {
    return 0;
  }
  int count = 0;
  CvarTreeVisit(component->GetCvarTree(), [&](Cvar* cvar) {
    count += HasKeyframes(cvar) ? 1 : 0;
    return false;
  });
  return count;
}

// A project row's range for an edit; null for a component row, whose bars
// show its project's ranges.
FrameRange* editable_range(SequenceItem* item, int range) {
  if (!item || item->component || range < 0 || range >= static_cast<int>(item->ranges.size())) {
    return nullptr;
  }
  return &item->ranges[range];
}

// Frames moved by a drag step, widened so a frame near the 32-bit limit cannot
// overflow, and kept at or above 0.
int32_t shifted_frame(int32_t frame, int delta) {
  // Frame 5 moved by -10 gives 0, and INT32_MAX moved by 1 stays at INT32_MAX.
  return static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(frame) + delta, 0, INT32_MAX));
}

}  // namespace

Sequence& sequence_get() {
  std::unique_ptr<Sequence>& sequence = process_state<TimelineSlot>().sequence;
  if (!sequence) {
    sequence = std::make_unique<Sequence>();
  }
  return *sequence;
}

void sequence_test_clear() { process_state_drop<TimelineSlot>(); }

// Null both when the slot was never made and when it exists but sequence_get has not filled it
// yet.
Sequence* sequence_find() {
  const TimelineSlot* slot = process_state_find<TimelineSlot>();
  return slot ? slot->sequence.get() : nullptr;
}

SequenceItem* Sequence::row(int index) const {
  if (index < 0 || index >= static_cast<int>(rows.size())) {
    return nullptr;
  }
  return rows[index];
}

const std::vector<FrameRange>& Sequence::shown_ranges(int index) const {
  // Static, so that the reference returned for an unknown row outlives the call.
  static const std::vector<FrameRange> kNone;
  const SequenceItem* item = row(index);
  if (!item) {
    return kNone;
  }
  // The lookup goes through the project's item on each call, so an edit to the project's ranges
  // shows on its component rows at once, with no copy to keep in step.
  if (item->component && item->project) {
    const auto it = project_items.find(item->project);
    if (it != project_items.end()) {
      return it->second.ranges;
    }
  }
  return item->ranges;
}

void Sequence::OnRangeMoved(int row_index, int /*range*/, int delta, bool shift_held) {
  SequenceItem* moved = row(row_index);
  if (!shift_held || !moved || moved->component) {
    return;
  }
  // Collects the cvars whose keys were shifted. It guards against shifting a track twice when two
  // rows reach the same cvar, and it later tells which selected keys have to follow.
  HashSet<const Cvar*> moved_tracks;
  for (SequenceItem* item : rows) {
    if (!item->component) {
      continue;
    }
    for (Cvar* cvar : CvarTreeCollectCvars(item->component->GetCvarTree())) {
      KeyframeTrack* track = keyframe_track_find(cvar);
      if (!track || !moved_tracks.insert(cvar).second) {
        continue;
      }
      for (Keyframe& key : track->keys) {
        key.frame = shifted_frame(key.frame, delta);
      }
      // Keys pushed against frame 0 meet there: the one that came from furthest
      // along (the last in order) keeps the frame, so the track stays one key per frame.
      keyframe_track_sort_unique(*track);
    }
  }
  // The selection follows its keys, so Delete never reaches a key that moved
  // into a selected key's old frame. One pass: the selection is not walked per track.
  for (SelectedKey& key : selected_keys) {
    // Uses the same clamped shift as the keys, so the two cannot drift apart. With keys at 3 and 8
    // and a delta of -10, both keys and both selection entries land on 0, which is why repeated
    // entries are dropped afterwards.
    if (moved_tracks.contains(key.cvar)) {
      key.frame = shifted_frame(key.frame, delta);
    }
  }
  dedupe_selection();
}

// Sorts indices, not the entries, so the surviving selection keeps its original order. For (A,5),
// (B,2), (A,5) the indices 0 and 2 end up side by side, index 2 is marked as a repeat, and (A,5),
// (B,2) remain.
void Sequence::dedupe_selection() {
  // The entries' places ordered by what they select (then by place): the
  // first of each run is the one kept.
  std::vector<size_t> order(selected_keys.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  auto less = [this](size_t a, size_t b) {
    const SelectedKey& x = selected_keys[a];
    const SelectedKey& y = selected_keys[b];
    // The index as last key puts the earliest of equal entries at the head of its run, which
    // std::sort alone would not guarantee.
    return std::tie(x.cvar, x.frame, a) < std::tie(y.cvar, y.frame, b);
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<bool> keep(selected_keys.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    const SelectedKey& key = selected_keys[order[i]];
    const SelectedKey* before = i > 0 ? &selected_keys[order[i - 1]] : nullptr;
    keep[order[i]] = !before || before->cvar != key.cvar || before->frame != key.frame;
  }
  std::vector<SelectedKey> unique;
  unique.reserve(selected_keys.size());
  for (size_t i = 0; i < selected_keys.size(); ++i) {
    if (keep[i]) {
      unique.push_back(selected_keys[i]);
    }
  }
  selected_keys = std::move(unique);
}

void Sequence::SetRangeStart(int row_index, int range, int value) {
  // Start and end are stored as given: neither setter clamps the value or compares it with the
  // other end. A range whose start exceeds its end contains no frame in GetProjectsAtFrame.
  if (FrameRange* r = editable_range(row(row_index), range)) {
    r->start = value;
  }
}

void Sequence::SetRangeEnd(int row_index, int range, int value) {
  if (FrameRange* r = editable_range(row(row_index), range)) {
    r->end = value;
  }
}

const char* Sequence::GetItemTypeName(int type) const {
  const NodeTypeEntry* entry = node_type_entry(type);
  return entry ? entry->type_key.c_str() : "";
}

const char* Sequence::GetItemLabel(int row_index) const {
  static char label[512];
  const SequenceItem* item = row(row_index);
  const char* name = "";
  if (item && item->component) {
    name = item->component->name.c_str();
  } else if (item && item->project) {
    name = item->project->name.c_str();
  }
  // The precision bounds what is read of the name: a name of megabytes costs
  // no more per frame than one that fits.
  std::snprintf(label, sizeof(label), "[%02d] %.*s", row_index, static_cast<int>(sizeof(label)), name);
  return label;
}

int Sequence::GetRangeCount(int row_index) const { return static_cast<int>(shown_ranges(row_index).size()); }

int Sequence::GetItemIndent(int row_index) const {
  const SequenceItem* item = row(row_index);
  return item ? item->indent : 0;
}

uint32_t Sequence::GetItemColor(int row_index) const {
  const SequenceItem* item = row(row_index);
  if (item && item->component) {
    return category_color(item->type, 1.0f);
  }
  return pack_color(kProjectColor[0], kProjectColor[1], kProjectColor[2], kProjectColor[3]);
}

// For a row outside the list no output is written, so the caller's values survive. For a valid row
// with a bad range index, colour and type are still filled in.
void Sequence::GetRange(int row_index, int range, int* start, int* end, int* type, uint32_t* color) {
  SequenceItem* item = row(row_index);
  if (!item) {
    return;
  }
  if (color) {
    *color = item->component ? category_color(item->type, 0.5f)
                             : pack_color(kProjectColor[0], kProjectColor[1], kProjectColor[2], kProjectColor[3]);
  }
  // Read where they are: a component row's bars are its project's ranges.
  const std::vector<FrameRange>& ranges = shown_ranges(row_index);
  if (range >= 0 && range < static_cast<int>(ranges.size())) {
    if (start) {
      *start = ranges[range].start;
    }
    if (end) {
      *end = ranges[range].end;
    }
  }
  if (type) {
    *type = item->type;
  }
}

size_t Sequence::GetCustomHeight(int row_index) const {
  const SequenceItem* item = row(row_index);
  // Collapsed rows return before the count, which walks the component's whole cvar tree on each
  // call. An expanded row with 4 keyed parameters is 60 pixels high.
  if (!item || !item->component || !item->expanded) {
    return 0;
  }
  return 15u * static_cast<size_t>(keyed_parameter_count(item->component));
}

// Returns the new state; false can also mean that there is no such row.
bool Sequence::ToggleExpanded(int row_index) {
  SequenceItem* item = row(row_index);
  if (!item) {
    return false;
  }
  item->expanded = !item->expanded;
  return item->expanded;
}

SequenceItem* FindOrAddProjectItem(Sequence& sequence, Project* project) {
  // An existing item is left untouched, ranges included. A new one starts with the default range 0
  // to 300.
  auto [it, inserted] = sequence.project_items.try_emplace(project);
  if (inserted) {
    it->second.project = project;
  }
  return &it->second;
}

SequenceItem* FindOrAddComponentItem(Sequence& sequence, EngineComponent* component) {
  auto [it, inserted] = sequence.component_items.try_emplace(component);
  if (inserted) {
    // The type is taken once, when the item is made. The item's project stays null until
    // RebuildRows lists the component under one.
    it->second.type = component ? component->type_index : 0;
    it->second.component = component;
  }
  return &it->second;
}

namespace Sequencer {

SequenceItem* GetSequenceItemForProject(Sequence& sequence, Project* project) {
  // Tested before the insertion, since afterwards a new item looks like any other.
  if (!sequence.project_items.contains(project)) {
    LOG_WARN("New project added to sequencer <%s>", project ? text_shown(project->name).c_str() : "");
  }
  return FindOrAddProjectItem(sequence, project);
}

SequenceItem* GetSequenceItemForComponent(Sequence& sequence, EngineComponent* component, LogLineCount* added) {
  // The order of the tests matters: a component that already has an item never reaches
  // log_line_take, so it does not use up the caller's count.
  if (!sequence.component_items.contains(component) && log_line_take(added)) {
    LOG_WARN("Adding new component to the sequencer:%s", component ? text_shown(component->name).c_str() : "");
  }
  return FindOrAddComponentItem(sequence, component);
}

}  // namespace Sequencer

// Refills the list but not the maps, so ranges and expanded states survive a rebuild. Row indices
// held from before, selected_row among them, may name another row afterwards.
void RebuildRows(Sequence& sequence, Project* shown) {
  sequence.rows.clear();
  for (Project* project : project_list()) {
    SequenceItem* item = FindOrAddProjectItem(sequence, project);
    item->indent = 0;
    sequence.rows.push_back(item);
    if (project != shown || !project->components) {
      continue;
    }
    // The components that hold a track: the others have no keyed parameter.
    for (EngineComponent* component : keyed_components(project)) {
      if (keyed_parameter_count(component) == 0) {
        continue;
      }
      SequenceItem* component_item = FindOrAddComponentItem(sequence, component);
      component_item->indent = 0;
      // Set on each rebuild, because shown_ranges and GetCurrentProject follow this pointer from a
      // component row to its project.
      component_item->project = shown;
      component_item->component = component;
      sequence.rows.push_back(component_item);
    }
  }
}

std::vector<Project*> GetProjectsAtFrame(int32_t frame) {
  std::vector<Project*> active;
  GetProjectsAtFrame(frame, &active);
  return active;
}

void GetProjectsAtFrame(int32_t frame, std::vector<Project*>* out) {
  std::vector<Project*>& active = *out;
  active.clear();
  Sequence& sequence = sequence_get();
  for (Project* project : project_list()) {
    // Asking also creates: a project without an item gets one here, with a logged warning, and its
    // default range makes it active at frames 0 to 300 straight away.
    const SequenceItem* item = Sequencer::GetSequenceItemForProject(sequence, project);
    // Both ends count, so ranges 0 to 300 and 300 to 600 of two projects are both active at frame
    // 300.
    const bool inside = std::any_of(item->ranges.begin(), item->ranges.end(),
                                    [&](const FrameRange& r) { return r.start <= frame && frame <= r.end; });
    if (inside) {
      active.push_back(project);
    }
  }
  if (active.empty() && !project_list().empty()) {
    active.push_back(project_list().front());
  }
}

Project* GetCurrentProject() {
  Sequence& sequence = sequence_get();
  if (sequencer_time().preview_selected_project) {
    // A selected_row of -1 or past the list yields null, and the choice falls through to the
    // current frame.
    if (const SequenceItem* item = sequence.row(sequence.selected_row)) {
      return item->project;
    }
  }
  std::vector<Project*> active = GetProjectsAtFrame(sequence.current_frame);
  // Where ranges overlap, the project later in the list wins. Null is left for an empty project
  // list, as the fallback to the first project covers frames outside all ranges.
  return active.empty() ? nullptr : active.back();
}
