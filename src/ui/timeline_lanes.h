// The keyframe lanes inside the timeline widget: every expanded component row
// shows one 14-pixel lane per keyed parameter, with a legend line (name with its
// highlight switch, "Value Evaluation" and interpolation boxes, the spherical
// switch of rotation parameters, the current value) and a tick per key that can
// be selected (click, Ctrl toggles, Shift leaves the selection), dragged to other
// frames (a moved key replaces a key already at its new frame, keys stay sorted)
// and deleted with Delete. A collapsed row shows its keys as ticks inside its
// ranges.
//
// `hovered` is true while the mouse is over the widget's content; clicks,
// Delete and dragging act only then. The widget calls begin, the row draws, then
// end, every frame. Main thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

class Sequence;
struct Cvar;

namespace timeline {

inline constexpr float kLaneHeight = 14.0f;

// The lanes' colours (packed RGBA, alpha in the high byte).
inline constexpr ImU32 kKeyColor = 0xC8000000;
inline constexpr ImU32 kSelectedKeyColor = 0xFF64C8FF;
inline constexpr ImU32 kCompactKeyColor = 0xAA000000;

// The spherical switch is offered for these parameter names only.
bool is_rotation_parameter(const Cvar& cvar);

// A plain click (no Ctrl, no Shift) anywhere arms clearing the key selection.
void lanes_begin(Sequence& sequence, ImDrawList* draw_list, const ImRect& rect, bool hovered);
// The expanded view of a component row: legend lines and lanes; Delete and key drags.
void lanes_draw(Sequence& sequence, int row, ImDrawList* draw_list, const ImRect& rect, const ImRect& legend_rect,
                const ImRect& clip_rect, const ImRect& legend_clip_rect, bool hovered);
// The collapsed view of a component row: the keys inside its ranges as ticks.
void lanes_draw_compact(Sequence& sequence, int row, ImDrawList* draw_list, const ImRect& rect,
                        const ImRect& clip_rect, bool hovered);
// Clears the key selection when a plain click armed it and no key took the click.
void lanes_end(Sequence& sequence, ImDrawList* draw_list, const ImRect& rect, bool hovered);

}  // namespace timeline
