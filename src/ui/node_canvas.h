// The editor's node canvas: a small immediate-mode node-graph widget on Dear
// ImGui draw lists, which keeps its nodes and links from frame to frame.
//
// The owner names the canvas's nodes (SetNodes, in drawing order: later ones on
// top) and links (SetLinks) when they change, not every frame: they stay the
// canvas's until named again. A frame of the canvas is BeginNodeEditor, then each
// node of NodesToShow (NodeShown and, when it says so, BeginNode, an optional
// title bar, input and output attributes holding ordinary ImGui items,
// EndNode), then EndNodeEditor. The events and queries (link started, dropped,
// created, destroyed; hovered node; selection; node drag ended) describe that
// frame and are read after EndNodeEditor.
//
// An editor context holds one canvas: panning, each node's grid position and
// last measured size, its nodes and links, the selection in selection order and
// the mouse interaction in progress. Grid space is the nodes' own space; editor
// space is grid space plus the panning; screen space adds the canvas's top-left
// corner.
//
// What a frame lays out and draws is what lies in view, and what a frame costs
// is what lies in view and what changed, not the canvas's nodes and links. The
// canvas keeps the nodes' rectangles and the links' curve boxes in indexes of
// grid space (ui/rect_index.h), kept up to date as nodes move or are laid out
// anew, and finds the nodes and links in view there. The nodes shown in a frame
// (NodesToShow) are the nodes in view it draws and the nodes it must lay out:
// those never laid out and those named with another layout key. Any other node
// of the canvas takes part in the frame as it was last laid out (links,
// selection, box selection, hit tests) without being shown. Pins that are rows of
// one text line each (BeginPinRows) are laid out only where they meet the view;
// the places of the others follow from their row, so a link to a pin far outside
// the view, or on a node not laid out, still ends where the pin is. The links
// whose curves may cross the view are found in the index, and gathered again
// only when the view or what they join moved; they are drawn as at most
// kMostLinkCurves curves: links whose two ends fall on the same pixels (many
// links between the same two pins) are one curve, drawn with the colour of the
// last one in the links' order; past that many curves, links with both ends in
// view come first, then those whose other end lies nearest the view, and the
// rest are said as a count beside the pin in view they join ("+N"), or in the
// canvas's corner when they join none. Hovering lights a drawn curve, and a
// detach acts on the link it was drawn from (the last of those it stands for).
//
// Nodes in view are bounded the same way: past NodesDrawnBound() of them (more
// than the canvas can show side by side: they overlap), a frame draws the
// selected ones first, then those nearest the view's centre, and says the
// others as a count in the canvas's corner; they are picked out without sorting
// every node in view. A node in view not drawn takes part in the frame as any
// other does (links, box selection, drags of the selection) but not for the
// mouse: hovers find only the nodes drawn, so a click where only nodes not drawn
// lie is a click on the canvas (a selection box of no size, which takes them).
// Nodes never laid out are drawn as they come while room is left. The counts of
// what was not drawn are drawn over everything else the canvas draws, each on a
// plate of its own.
//
// Nodes are drawn in the canvas's order, each over the ones before. The mouse
// acts on what is drawn on top: where nodes overlap, on the one drawn last, and
// a pin is hovered only where no node drawn after its own covers it.
//
// Mouse: left-drag on a node moves the selected nodes (a node that was not
// selected becomes the selection), left-drag on empty canvas draws a selection
// box, middle-drag pans (left-drag with the emulation modifier when three-button
// emulation is on), dragging from a pin drags a new link that becomes a link
// created event when released over a pin of the other kind on another node that
// accepts it, and
// the detach modifier plus a click on a link destroys it and leaves a link being
// dragged from its output pin. A pin is lit as the target of a dragged link only
// where releasing the link would make one (IO::link_acceptable).
//
// Main thread only; one widget context, made by CreateContext.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace node_canvas {

struct EditorContext;

enum ColorStyle : int {
  ColorStyle_NodeBackground = 0,
  ColorStyle_NodeBackgroundHovered,
  ColorStyle_NodeBackgroundSelected,
  ColorStyle_NodeOutline,
  ColorStyle_TitleBar,
  ColorStyle_TitleBarHovered,
  ColorStyle_TitleBarSelected,
  ColorStyle_Link,
  ColorStyle_LinkHovered,
  ColorStyle_LinkSelected,
  ColorStyle_Pin,
  ColorStyle_PinHovered,
  ColorStyle_BoxSelector,
  ColorStyle_BoxSelectorOutline,
  ColorStyle_GridBackground,
  ColorStyle_GridLine,
  ColorStyle_CountBackground,  // the plate under a count of what was not drawn
  ColorStyle_Count
};

enum PinShape : int {
  PinShape_Circle = 0,
  PinShape_CircleFilled,
  PinShape_Triangle,
  PinShape_TriangleFilled,
  PinShape_Quad,
  PinShape_QuadFilled
};

struct Style {
  float grid_spacing = 32.0f;
  float node_corner_rounding = 4.0f;
  ImVec2 node_padding = ImVec2(8.0f, 8.0f);
  float node_border_thickness = 1.0f;
  float link_thickness = 3.0f;
  float link_hover_distance = 10.0f;
  float pin_circle_radius = 4.0f;
  float pin_triangle_side = 9.5f;
  float pin_quad_side = 7.0f;
  float pin_hover_radius = 10.0f;
  float pin_line_thickness = 1.0f;
  unsigned int colors[ColorStyle_Count] = {};
};

struct IO {
  // Left-drag with *modifier held pans like a middle-drag (only while enabled).
  bool emulate_three_button_mouse = false;
  const bool* emulate_three_button_modifier = nullptr;
  // A click on a link with *modifier held detaches it (null: never).
  const bool* link_detach_modifier = nullptr;
  // Whether a link dragged from the first attribute may be dropped on the second,
  // asked only for pins of the other kind on another node (null: every such pin
  // accepts). The same answer lights the pin under a dragged link and makes the
  // link when it is released there, so what the pin shows is what the drop does.
  bool (*link_acceptable)(int dragged_attribute_id, int target_attribute_id) = nullptr;
};

// The widget context with its default editor context, made current.
void CreateContext();
void DestroyContext();
bool ContextExists();

EditorContext* EditorContextCreate();
void EditorContextFree(EditorContext* editor);
// Deletes an editor context without looking at the widget context, so an owner
// may go at any time, the process's end included (after the widget context). An
// owner that goes while the widget context lives frees its contexts with
// EditorContextFree first, so the widget context never points to a deleted one.
struct EditorContextDeleter {
  void operator()(EditorContext* editor) const;
};
void EditorContextSet(EditorContext* editor);
EditorContext* EditorContextGet();
// The editor context made with the widget context.
EditorContext* DefaultEditorContext();

ImVec2 EditorContextGetPanning();
void EditorContextResetPanning(const ImVec2& panning);
// The size of the canvas region as last drawn ((0, 0) before): with the panning
// it tells which part of grid space is in view.
ImVec2 EditorContextGetCanvasSize();

Style& GetStyle();
IO& GetIO();
// The dark colour preset.
void StyleColorsDark();

// Colours pushed here are used by the nodes, pins and links submitted while they are on the stack.
void PushColorStyle(ColorStyle item, unsigned int color);
void PopColorStyle(int count = 1);

// The canvas's nodes, in drawing order (each over the ones before), with the
// key of what each shows (see NodeShown): named whenever a node comes or goes,
// the order changes, or a node's key may have changed; they stay the canvas's
// until named again. A node named twice takes its first place. Nodes no longer
// named leave the canvas (and, at the next frame's end, the selection) but keep
// their positions. A node new to the canvas, or named with another key than it
// was last laid out with, is shown at the next frame.
struct NodeEntry {
  int id = 0;
  uint64_t layout_key = 0;
};
void SetNodes(std::span<const NodeEntry> nodes);

// The canvas's links, each from an output attribute to an input attribute (in
// either order), in drawing order: stay until named again. A link whose pins'
// nodes do not take part in a frame (neither nodes of the canvas nor laid out
// in that frame) is not drawn.
struct LinkEnds {
  int64_t id = 0;
  int start = 0;
  int end = 0;
};
void SetLinks(std::span<const LinkEnds> links);

void BeginNodeEditor();
// After BeginNodeEditor: the nodes the frame shows, in drawing order: those in
// view it draws and those it must lay out. The caller passes each to NodeShown
// and lays it out when told to. Valid until EndNodeEditor.
std::span<const int> NodesToShow();
// Until EndNodeEditor: the links from this node's outputs are drawn in this
// colour (0: none).
void SetLinkHighlight(int node_id, unsigned int color);
void EndNodeEditor();

void BeginNode(int node_id);
void EndNode();
void BeginNodeTitleBar();
void EndNodeTitleBar();
void BeginInputAttribute(int attribute_id, PinShape shape = PinShape_CircleFilled);
void EndInputAttribute();
void BeginOutputAttribute(int attribute_id, PinShape shape = PinShape_CircleFilled);
void EndOutputAttribute();

// The most link curves a frame draws.
inline constexpr int kMostLinkCurves = 4096;
// The most nodes in view a frame draws of those submitted through NodeShown:
// as many as the canvas holds side by side, its area over kLeastNodeArea (a
// node is never smaller: a title of two lines over a pin row), no fewer than
// kLeastNodesDrawn and no more than kMostNodesDrawn.
inline constexpr float kLeastNodeArea = 4000.0f;
inline constexpr int kLeastNodesDrawn = 64;
inline constexpr int kMostNodesDrawn = 2048;
// The bound of the current editor context's last frame (kLeastNodesDrawn
// before its first).
int NodesDrawnBound();

// Whether the node is laid out in this frame: true when its rectangle as last
// laid out meets the view and the frame draws it, when it was never laid out,
// or when `layout_key` differs from the key it was last laid out with; the
// caller then submits it (BeginNode ... EndNode), and a node that the frame
// does not draw is measured and placed with nothing drawn (its items are
// clipped away). Otherwise the node takes part in the frame as it was
// last laid out, at the place its grid position gives, and the caller submits
// nothing more for it. The caller changes the key whenever what the node shows
// may change its size or its pins: their number, ids or labels, its title, its
// font; a node not shown takes a new key when it is named with it (SetNodes) or
// shown again. A node submitted with BeginNode without this call is laid out,
// its pin rows given again, every frame, and takes part in that frame.
bool NodeShown(int node_id, uint64_t layout_key);

// Pin rows: within a node, after BeginPinRows(count, output), the next
// attributes are `count` rows of input attributes (output ones when `output`),
// each one text line high (ImGui::GetTextLineHeight(); no taller content), one
// line with spacing apart, starting at the cursor. `first` .. `end` are the rows that meet the view: only those are
// submitted, each as SetPinRow(row) followed by its attribute. When `fresh`,
// the canvas does not know the rows' pins (the node is new, or its layout key
// changed): the caller names every row's pin with PinRowId before EndPinRows.
// EndPinRows takes the width of the widest row from the cursor's x, which the
// node is made at least as wide as, and leaves the cursor below the last row.
// A node has any number of row blocks, in the same order every time it is
// laid out.
struct PinRows {
  int first = 0;
  int end = 0;
  bool fresh = false;
};
PinRows BeginPinRows(int count, bool output);
void PinRowId(int row, int attribute_id);
void SetPinRow(int row);
void EndPinRows(float widest_row);

// Node positions of the current editor context. A node the context has not seen
// yet is made at grid position (100, 100).
void SetNodeGridSpacePos(int node_id, const ImVec2& grid_pos);
ImVec2 GetNodeGridSpacePos(int node_id);
// The current editor context has a position for the node.
bool HasNode(int node_id);
// The width of the node's title bar content as measured when it was last drawn (0 before that).
float GetNodeTitleBarContentWidth(int node_id);
// The node's screen rectangle: as the last frame laid it out, or, for a node
// that frame did not lay out, where its grid position put it at that frame's
// start (zero size before it was first laid out).
ImVec2 GetNodeScreenMin(int node_id);
ImVec2 GetNodeScreenMax(int node_id);
// The pin's screen position in the last frame: as laid out, or by its row on a
// node that took part in that frame; false when neither.
bool GetPinScreenPos(int attribute_id, ImVec2* pos);

// Selection of the current editor context, in selection order.
int NumSelectedNodes();
std::vector<int> GetSelectedNodes();
void SelectNode(int node_id);
void ClearNodeSelection();
bool IsNodeSelected(int node_id);

// Queries about the last EndNodeEditor.
bool IsEditorHovered();
bool IsNodeHovered(int* node_id);
// The link curve under the mouse: the link it was drawn from (of links drawn as
// one curve, the last submitted).
bool IsLinkHovered(int64_t* link_id);
bool IsPinHovered(int* attribute_id);
// A link drag began at that attribute.
bool IsLinkStarted(int* started_at_attribute_id);
// A dragged link was released without making a link.
bool IsLinkDropped();
// A dragged link was released over a pin that did not take it (of the same
// kind, on the same node, or refused by IO::link_acceptable); not over the pin
// it started at. Also reported as dropped.
bool IsLinkRefused(int* started_at_attribute_id, int* refused_by_attribute_id);
// A dragged link was released over a pin of the other kind on another node.
bool IsLinkCreated(int* started_at_attribute_id, int* ended_at_attribute_id);
// A link was detached with the detach modifier: the link the clicked curve was
// drawn from (IsLinkHovered's).
bool IsLinkDestroyed(int64_t* link_id);
// A node drag ended (the left button was released) in this frame.
bool IsNodeDragEnded();
// How many links whose curves may cross the view were not drawn one by one,
// past kMostLinkCurves curves (the counts beside their pins and in the corner).
size_t LinksNotDrawn();
// How many nodes in view were not drawn, past NodesDrawnBound() (the count in the
// corner).
size_t NodesNotDrawn();
// How many nodes the last frame laid out (BeginNode ... EndNode): those it drew,
// and those it measured and placed because they were new to the canvas or their
// key changed (NodeShown). The others took part as last laid out.
size_t NodesLaidOut();

}  // namespace node_canvas
