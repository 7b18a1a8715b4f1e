// The "Graph Render Passes" window: the frame renderer's pass log of the last
// project rendered, one line per pass instance or function, in execution order.
// A line that belongs to a component is drawn in the colour of its node type's
// category (HSV category / 9.75, 0.4, 0.95, with alpha equal to its blue
// component); the others in the normal text colour.
//
// The window draws every frame while it is open, so it makes the lines in view
// only, and a line names its owner as a label does: a long name is cut for
// display with its length (ui_text.h). The log itself refers to its owners.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <optional>
#include <span>
#include <string>

class EngineComponent;
struct RenderPassLogEntry;

// Draws the window; `open` is its open flag (the close box clears it). The
// editor frame calls it only while the flag is set.
void ui_render_pass_window(bool* open);

// The lines of the entries in view, in the current window (a clipped list);
// the window draws the pass log through it.
void ui_render_pass_list(std::span<const RenderPassLogEntry> entries);

// The text colour of a line owned by the component; nothing for none.
std::optional<ImVec4> render_pass_line_color(const EngineComponent* component);

// The line drawn for an entry: its owner's name cut for display at the length
// of a label (kUiLabelShownBytes, with its whole length), or nothing for none.
std::string render_pass_window_line(const RenderPassLogEntry& entry);
