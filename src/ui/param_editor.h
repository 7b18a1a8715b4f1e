// The parameter editor: draws a parameter tree (`CvarTreeNode` branches with
// their `Cvar`s) as nested, colour-tinted headers with one row per parameter,
// and reports each edit to the component that owns the tree (OnCvarChanged).
//
// Rows of a component's root branch start with the expose toggle (the
// parameter becomes an input pin) and, for keyable parameters, the "K" button,
// which keys the current value at the timeline's current frame. An edit made
// while the timeline stands on one of the parameter's keys updates that key;
// elsewhere edits change the live value only. Looking changes nothing that is
// saved: a resource combo whose name matches no record keeps the name until the
// user picks an item, an int or bool stored between its steps keeps its value
// until edited (shown as the node reads it), and a branch keeps its open state
// until the user opens or closes it.
//
// The editor keeps no state between frames beyond what the tree and the UI
// library store. Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>

class EngineComponent;
struct Cvar;
struct CvarTreeNode;

// How a branch is shown where the caller decides it instead of the branch's
// stored colour and open state (the configuration editor tints a node's root
// by its node type's category and opens it): shown only, never stored.
struct CvarBranchShown {
  ImVec4 tint{0.0f, 0.0f, 0.0f, 1.0f};  // a grey tint leaves the header's colour
  bool open = true;                     // open the first time it is shown
};

// Draws the branch and its children; the last parameter changed in it during
// this call (drawing order), or null. `shown` (null: the branch's own) is how
// the branch itself is shown; its children show their own. A branch's stored
// open state changes only when the user opens or closes it.
Cvar* ui_handle_cvar_tree_node(CvarTreeNode* branch, const CvarBranchShown* shown = nullptr);
// Draws one row of the branch that holds the parameter; true when its widget
// changed the parameter this frame.
bool ui_handle_cvar_tree_node_cvar(CvarTreeNode* branch, Cvar* cvar);

// The base with the hue of the tint (saturation and value of the base, alpha
// of the base); a grey tint (equal r, g, b) returns the base unchanged.
ImVec4 tint_color_hue(const ImVec4& base, const ImVec4& tint);

// The branch's owner or the nearest owning ancestor's; null when none.
EngineComponent* cvar_tree_node_find_listener(const CvarTreeNode* branch);

// "-> Editor" hands a text parameter to the shader editor through these hooks
// (that window installs them): its current target's uuid, the hand-over of a
// parameter (uuid, owning component id, text), and showing the window. The
// parameter the editor already edits is not handed over again, only shown.
// An edit in a text row's field of the parameter the editor edits is handed to
// it at once (`edited`: uuid, the parameter's new text), so both show one text.
// Without hooks the button only gives the parameter its uuid.
struct TextEditorLink {
  uint64_t (*current_target)() = nullptr;
  void (*open)(uint64_t uuid, int32_t component_id, const std::string& text) = nullptr;
  void (*show)() = nullptr;
  void (*edited)(uint64_t uuid, const std::string& text) = nullptr;
};
TextEditorLink& param_editor_text_link();

// Half the window's content-region right edge, measured from the window's left
// edge (whole pixels, then halved): the width of most parameter widgets.
float param_editor_half_width();
