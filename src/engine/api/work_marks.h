// Marks on the device around each node's work, so that a wait on work that holds
// the device can say whose work it is.
//
// A mark is two events the device sets: the first once everything recorded before
// the mark's begin has finished, the second once everything recorded before its end
// has (an execution barrier in front of the second makes a device on the CPU,
// which sets an event when its command thread reaches it, finish the mark's draws
// first). The host reads an event without waiting (vkGetEventStatus) while the device
// still works, so a mark whose first event is set and whose second is not is work
// the device is in. (Timestamp queries would say the same on a GPU, but a device on
// the CPU, lavapipe, waits for its whole queue before it answers a query: read
// while the device is held, they would hold the reader too.)
//
// The events are kept per frame slot and reused: a slot's marks are cleared, and
// their events reset from the host, when the frame slots enter that slot again
// (after its fence, so the device is done with them). At most kWorkMarksPerSlot
// marks a frame; later ones are not made (logged once). Marks are recorded only
// into the frame's root command buffer (none while no root is registered) and only
// on a device; without one, begin returns kNoWorkMark and nothing is kept.
//
// A mark also tells whether its work runs a stage built from a project's text
// (engine/shaders/shader_text.h): each draw and dispatch of such a stage says so,
// when it is recorded, to the innermost mark open on the host. Only such a stage
// can hold the device for good (a loop whose count is a parameter); the program's
// own stages do bounded work per vertex, pixel or group.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int32_t kNoWorkMark = -1;
inline constexpr uint32_t kWorkMarksPerSlot = 4096;

// Whose work a mark stands for. The node's name is kept as a label keeps it
// (system/label_name.h: its start, "..." when cut): marks are set every frame.
struct WorkMarkOwner {
  uint64_t uuid = 0;
  std::string project;
  std::string node;
  std::string type;
  // The mark's own work (not that of marks inside it) runs a stage built from a
  // project's text.
  bool project_text = false;
};

// Begins a mark (its first event) for the owner; kNoWorkMark when none was made.
// Once a slot's marks are known, a mark allocates nothing.
int32_t work_mark_begin(uint64_t uuid, std::string_view project, std::string_view node, std::string_view type);
// Ends it (its second event). kNoWorkMark, or a number no mark of the current
// frame slot has, does nothing.
void work_mark_end(int32_t mark);

// The work recorded from now on runs a stage built from a project's text: the
// innermost mark begun and not yet ended on the host says so (until its slot's
// marks are cleared). Without an open mark the slot says so instead
// (work_marks_unmarked_project_text).
void work_mark_runs_project_text();

// Whether a frame slot whose marks are not cleared yet had a stage built from a
// project's text recorded while no mark was open: then work outside every mark
// may be a project's text, and the marks cannot tell it from the program's own.
bool work_marks_unmarked_project_text();

// The innermost mark the device is in (begun and not ended on the device), looked
// at in every frame slot without waiting; none when the device is in no mark's work
// or there is no device.
std::optional<WorkMarkOwner> work_marks_held();

// The marks begun in the current frame slot (tests).
uint32_t work_marks_in_slot();

// A mark around a scope's work.
class WorkMarkScope {
 public:
  WorkMarkScope(uint64_t uuid, std::string_view project, std::string_view node, std::string_view type)
      : mark_(work_mark_begin(uuid, project, node, type)) {}
  ~WorkMarkScope() { work_mark_end(mark_); }
  WorkMarkScope(const WorkMarkScope&) = delete;
  WorkMarkScope& operator=(const WorkMarkScope&) = delete;

 private:
  int32_t mark_;
};
