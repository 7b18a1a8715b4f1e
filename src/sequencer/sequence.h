// The timeline model: the one process-wide `Sequence`, with one row
// (`SequenceItem`) per project holding that project's time ranges and one row
// per component that has keyed parameters.
//
// Timeline time is counted in frames of 1/100 s; a frame f lies in a range when
// start <= f <= end. The `Sequence` is created on first use and lives until the
// process ends. Main thread only.
//
// The row operations (GetFrameMax, GetItemLabel, GetRange, ...) are the ones the
// timeline widget asks a row source for; the widget itself lives with the editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sequencer/keyframes.h"

class EngineComponent;
class LogLineCount;
struct Cvar;
struct Project;

struct FrameRange {
  int32_t start = 0;
  int32_t end = 0;
};

// Range of a new item.
inline constexpr FrameRange kDefaultFrameRange{0, 300};

struct SequenceItem {
  int32_t type = 0;  // node-type index of the component; 0 for a project row
  // A project's ranges, in the order the timeline file lists them (unsorted,
  // possibly overlapping). A component row shows its project's ranges, read
  // where they are (Sequence::shown_ranges); its own list is not used.
  std::vector<FrameRange> ranges{kDefaultFrameRange};
  bool expanded = true;
  int32_t indent = 0;
  EngineComponent* component = nullptr;  // null for a project row
  Project* project = nullptr;            // a component row: the project it was listed under
};

struct SelectedKey {
  Cvar* cvar = nullptr;
  int32_t frame = 0;
};

// A key drag as it began: the keys of the tracks it moves, the selection and the
// mouse x at its start, and the frame offset applied so far. Every step moves
// the keys from there, so a key the drag passes over is replaced only where the
// drag ends and comes back when the drag moves on.
struct KeyDragStart {
  bool taken = false;
  float mouse_x = 0.0f;
  std::vector<std::pair<Cvar*, std::vector<Keyframe>>> tracks;
  std::vector<SelectedKey> selection;
  int32_t applied = 0;
};

class Sequence {
 public:
  Sequence() = default;
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // --- row source operations of the timeline widget -------------------------
  int GetFrameMin() const { return 0; }
  int GetFrameMax() const { return frame_max; }
  int GetItemCount() const { return static_cast<int>(rows.size()); }
  void BeginEdit(int /*row*/, int /*range*/) {}
  // Moves the keys of the listed components with a project range, but only while
  // Shift is held (the widget passes the keyboard state) and only for project rows.
  void OnRangeMoved(int row, int range, int delta, bool shift_held);
  // Edit a project row's range; a component row shows its project's ranges
  // and does not edit them (nothing happens).
  void SetRangeStart(int row, int range, int value);
  void SetRangeEnd(int row, int range, int value);
  void EndEdit() {}
  int GetItemTypeCount() const { return 9; }
  // The node-type key of the row at that type index ("" outside the table).
  const char* GetItemTypeName(int type) const;
  // "[%02d] %s" with the row index and the component's or project's name, in one
  // static buffer that the next call overwrites (a long name is cut there; only
  // the bytes that fit are read).
  const char* GetItemLabel(int row) const;
  // The number of ranges the row shows (shown_ranges).
  int GetRangeCount(int row) const;
  int GetItemIndent(int row) const;
  // RGBA packed with alpha in the high byte and red in the low byte.
  uint32_t GetItemColor(int row) const;
  // One range the row shows (shown_ranges), read in place. Every output may be
  // null; an index outside the row's ranges leaves start and end alone.
  void GetRange(int row, int range, int* start, int* end, int* type, uint32_t* color);
  void Add(int /*type*/) {}
  void Del(int /*row*/) {}
  void Duplicate(int /*row*/) {}
  void Copy() {}
  void Paste() {}
  // 15 pixels per keyed parameter of an expanded component row, else 0.
  size_t GetCustomHeight(int row) const;
  bool ToggleExpanded(int row);

  // Sets the current frame (not below 0) and moves the music, or the frame clock
  // when no music plays, there.
  void SeekToFrame(int32_t frame);

  // Drops repeated entries of the key selection (first kept), in time
  // proportional to the selection (with a sort).
  void dedupe_selection();

  // The row at that index, or null.
  SequenceItem* row(int index) const;
  // The ranges the row shows, where they are: a project row's own, a component
  // row's project's (the project's item; its own list while the project has no
  // item). Empty for an index outside the rows. Valid until the list is edited.
  const std::vector<FrameRange>& shown_ranges(int index) const;

  // --- state ----------------------------------------------------------------
  bool focused = false;
  int32_t frame_max = 300;
  const int32_t frames_per_second = 100;
  int32_t row_being_drawn = -1;
  std::vector<SequenceItem*> rows;
  // Node-based maps: rows point into them while they grow. Items are never removed.
  std::unordered_map<EngineComponent*, SequenceItem> component_items;
  std::unordered_map<Project*, SequenceItem> project_items;
  std::vector<SelectedKey> selected_keys;
  float drag_anchor[2] = {0, 0};
  bool key_drag_active = false;
  KeyDragStart key_drag_start;
  bool clear_selection_pending = false;
  int32_t selected_row = -1;
  int32_t selected_range = -1;
  int32_t current_frame = 0;
  int32_t first_visible_frame = 0;
  float frame_pixel_width = 0.3f;
  int32_t loop_start = 0;
  int32_t loop_end = 0;
  bool expanded = true;
  bool export_time_to_global = false;
  bool loop_enabled = false;
  bool print_debug_variables = false;
};

// The process-wide timeline, created on first use.
Sequence& sequence_get();
// The timeline when it exists, else null (nothing is created).
Sequence* sequence_find();

// The project's item, made silently when missing.
SequenceItem* FindOrAddProjectItem(Sequence& sequence, Project* project);
// The component's item, made silently when missing (type = its node-type index).
SequenceItem* FindOrAddComponentItem(Sequence& sequence, EngineComponent* component);

namespace Sequencer {
// The project's item; a new one is announced with the warning
// "New project added to sequencer <%s>".
SequenceItem* GetSequenceItemForProject(Sequence& sequence, Project* project);
// The component's item; a new one is announced with "Adding new component to the sequencer:%s".
// A caller that looks up every component of a project (a save) hands a count
// (system/log_lines.h), so that a project of many new components writes its
// first lines and then their number, not a line each.
SequenceItem* GetSequenceItemForComponent(Sequence& sequence, EngineComponent* component,
                                          LogLineCount* added = nullptr);
}  // namespace Sequencer

// Rows: every listed project in list order; right after the shown project, its
// components that have keyed parameters, in component-list order.
void RebuildRows(Sequence& sequence, Project* shown);

// The listed projects, in list order, with a range containing the frame; when
// none has one, the first listed project (nothing when the list is empty).
std::vector<Project*> GetProjectsAtFrame(int32_t frame);
// The same into `out` (cleared first), which keeps its capacity from frame to frame.
void GetProjectsAtFrame(int32_t frame, std::vector<Project*>* out);
// The project shown now: the selected row's project with "Preview Selected
// Project" on, else the last project active at the timeline's current frame.
Project* GetCurrentProject();

// Test hook: no timeline, the rest of the process state kept; the next use makes
// a fresh one.
void sequence_test_clear();

