// The "Graph Render Passes" window: the frame renderer's pass log of the last
// project rendered, one line per pass instance or function, in execution order.
// A line that belongs to a component is drawn in the colour of its node type's
// category (HSV category / 9.75, 0.4, 0.95, with alpha equal to its blue
// component); the others in the normal text colour.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <optional>

class EngineComponent;

// Draws the window; `open` is its open flag (the close box clears it). The
// editor frame calls it only while the flag is set.
void ui_render_pass_window(bool* open);

// The text colour of a line owned by the component; nothing for none.
std::optional<ImVec4> render_pass_line_color(const EngineComponent* component);
