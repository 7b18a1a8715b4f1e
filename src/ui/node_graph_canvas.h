// The lower part of the "Simple node editor" window: every component of the
// current project as a node of the node canvas, with its pins, the connections as
// links, category colours, selection, errors, link compatibility while a link is
// dragged and texture thumbnails. Links made or detached here change the
// components' connections directly; a link let go over a pin that refuses it
// says why in the event log (node_link_refusal); a right click on a node opens
// "NodePopup" ("Prune dangling cvars", "Trigger breakpoint"); hovering a node
// with status messages shows them; double-click or Ctrl+F on a node collapses it.
//
// The canvas keeps the nodes and links it was told (node_canvas.h); they are
// told again, in one pass over the list, only when the list, the graph's
// structure or connections, the node font or the collapsed flag of a node that
// hides others changed, or a node shown was collapsed or opened. A frame that
// changes none of these lays out and draws the nodes and pin rows in view, and
// costs what is in view, not the project: every look-up of a component or pin
// by id (a link's source, a node's parent, a node shown) goes through the
// graph's index (graph_manager.h), never a scan of the list. What a node's size
// is measured from (its widest input label, the outputs that may show a
// thumbnail) is taken when it is first drawn and again when its pins change,
// which is checked once per change of the graph's structure.
//
// Link ids are 64 bits: the output pin id in the high half, the input pin id in
// the low half, so any two 32-bit pin ids make a distinct id. Links may close a
// cycle: the update pass reports and cuts cycles.
//
// Main thread only.
#pragma once

#include <cstdint>

class NodeEditor;
class EngineComponent;

// The widest a node's title or a pin's name is drawn on the canvas, in pixels of
// the node font: a longer one shows its start and its whole length (ui_text.h),
// so a long-named node stays small enough to work with. The name itself is
// kept whole (the configuration editor and the files show it).
inline constexpr float kNodeTitleShownWidth = 400.0f;

int64_t node_link_id(int32_t output_pin_id, int32_t input_pin_id);
void node_link_split(int64_t link_id, int32_t* output_pin_id, int32_t* input_pin_id);

// Draws the canvas in the current window for the current project. A collapse
// request (Ctrl+F this frame) toggles the hovered node. Returns true when a node
// drag ended in this frame.
bool node_graph_canvas_draw(NodeEditor& editor, bool collapse_requested);

// The debug-break flag "Trigger breakpoint" sets; the node editor clears every
// flag of the current project at the start of its frame. Nothing stops the
// process because of it.
bool component_debug_break(const EngineComponent* component);
void component_debug_break_set(const EngineComponent* component, bool on);
void component_debug_break_clear_current_project();
