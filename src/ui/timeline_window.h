// The editor's "Sequencer" window: timeline settings and transport controls
// ("Save", switches, ranges, current frame, loop, music; they wrap onto further
// lines in a narrow window, and scroll in a window too short for them and a few
// of the timeline's rows) above the timeline widget; it evaluates the keyed
// parameters at the current frame, follows a new row selection to its project,
// jumps between keyframes with Ctrl + Left/Right over the widget while a row or
// a key is selected, and runs the timeline's clock step every frame, also while
// the window is collapsed or hidden. Editor mode only; main thread only.
#pragma once

#include <cstdint>

class Sequence;

// The window's visibility flag (its open flag; initially true).
bool& sequencer_window_visible();

// Draws and handles the window for this UI frame; returns the published frame.
int32_t SequencerWindow();

// "Add Range": appends to the selected row's project item a range of the
// selected range's length 100 frames after it, or {0, 3000} when no range is
// selected. False (nothing added) without a selected row with a project.
bool timeline_add_range(Sequence& sequence);
// "Delete Range": removes the selected range when the row's project keeps at
// least one other, then selects range 0.
bool timeline_delete_range(Sequence& sequence);
// "<" (delta -1) and ">" (+1): moves the current frame, never below 0.
void timeline_step_frame(Sequence& sequence, int delta);
// "Save": writes "{0}/sequencer.json" of every listed project; false when any write failed.
bool timeline_save_all(Sequence& sequence);
// The next (forwards) or previous key frame from the current frame among the
// selected component row's keys, or the keys of every component of the current
// project with an active keyed parameter; -1 when there is none. Frames below 0
// are not jump targets.
int32_t timeline_key_jump_target(const Sequence& sequence, bool forwards);
