// The editor's timeline widget: a legend column with one label per row, a frame
// ruler (frames and minutes:seconds), one bar per time range of every row with
// start, end and whole-bar handles, the current-frame cursor, a scroll bar with
// zoom grips and, below each expanded component row, the keyframe lanes
// (ui/timeline_lanes.h). Drawn immediate-mode on Dear ImGui draw lists; it reads
// and edits the timeline only through the row operations of `Sequence`.
//
// Input: Alt + middle button pans, Ctrl + wheel zooms about the mouse (a step
// per notch, all the notches a frame holds), a click in
// the ruler scrubs the current frame, a click on a row's label selects the row
// (with no range), a click on a bar selects it on release and
// a drag of a selected row's bar moves its start, end or the whole range (with
// Shift a project range carries the keys of the listed components along). The
// widget state (zoom and drags) is process-wide. Main thread only.
#pragma once

#include <cstdint>
#include <string>

class Sequence;

namespace timeline {

inline constexpr float kLegendWidth = 300.0f;
inline constexpr float kRowHeight = 20.0f;
inline constexpr float kScrollBarHeight = 14.0f;
inline constexpr float kMinLabelSpacing = 150.0f;
inline constexpr float kMinThumbWidth = 44.0f;
inline constexpr float kZoomMin = 0.01f;
inline constexpr float kZoomMax = 50.0f;
inline constexpr float kZoomSmoothing = 0.33f;
// The most wheel notches one frame zooms by: more than the steps from one
// zoom limit to the other.
inline constexpr float kZoomMaxNotches = 200.0f;
// The rows area shows at least this many rows however little room the window
// gives the widget (a window too short for it scrolls down to them).
inline constexpr int kMinShownRows = 3;

// The rows area's smallest height and the whole widget's (ruler, rows area,
// scroll bar and the spacing between them) with the current style.
float rows_min_height();
float widget_min_height();

// Which part of a bar a drag holds.
enum RangePart : int { kPartNone = 0, kPartStart = 1, kPartEnd = 2, kPartWhole = 3 };

struct WidgetState {
  bool initialised = false;      // the zoom was taken from the caller
  float pixel_width = 0.3f;      // pixels per frame drawn this frame
  float pixel_width_target = 0.3f;
  int moving_row = -1;
  int moving_range = -1;
  int moving_position = 0;       // mouse x (whole pixels) at the drag start or last applied step
  int moving_part = kPartNone;
  bool scrubbing = false;
  bool moving_scroll_bar = false;
  bool sizing_left = false;
  bool sizing_right = false;
  bool panning = false;
  float pan_source_x = 0.0f;
  float pan_source_y = 0.0f;
  int pan_frame = 0;             // first visible frame when the pan or thumb drag began
  float canvas_x = 0.0f;         // screen position of the widget's top-left corner at the last call
  float canvas_y = 0.0f;
  float content_y = 0.0f;        // screen y of the first row at the last call (expanded view)
};

// The one widget's state.
WidgetState& widget_state();

// Ruler spacing for a zoom: labelled marks every `major` frames (at least 150
// pixels apart), marks every `minor` frames.
struct RulerStep {
  int major = 10;
  int minor = 1;
};
RulerStep ruler_step(float pixel_width);
// "%d [%d:%02d]": the frame, then minutes and seconds at 100 frames per second.
std::string ruler_label(int frame);

// One step of a bar drag: the part's edges moved by `diff` frames, kept at or
// above frame 0 (a whole bar keeps its length) and start <= end on the moved
// side. `applied` is the movement the keys follow (the start's, or the end's
// for the end handle, after the frame-0 clamp).
struct RangeDrag {
  int start = 0;
  int end = 0;
  int applied = 0;
};
RangeDrag apply_range_drag(int start, int end, int diff, int part);

// Truncates toward zero; NaN and values outside the 32-bit range give INT32_MIN,
// so no infinity ever reaches an integer.
int to_frame(double value);

}  // namespace timeline

// Draws the widget at the cursor over the available content region of the
// current window, at least timeline::widget_min_height() tall. Every pointer may be null except sequence:
// - current_frame: the cursor, set by scrubbing;
// - expanded: false shows the one-line summary (toggled by the box at the top left);
// - selected_entry: {row, range}, written together;
// - first_frame: the first visible frame (scroll position);
// - frame_pixel_width: read once at the first call, then receives the zoom target.
// Returns true when a bar was clicked and released without moving (it is then selected).
bool timeline_widget_draw(Sequence& sequence, int* current_frame, bool* expanded, int* selected_entry,
                          int* first_frame, float* frame_pixel_width);
