// The "Gradient Manager" window: the global gradients (the one set every project
// shares, engine/graph/gradient_set.h), each with its name field, edit, delete
// and clone buttons, its interpolation and its bar (or, for the one being
// edited, the full gradient editor). Whichever project is shown, an action acts
// on that set, so every project and the save see it. Any change re-bakes the
// gradient texture from every gradient of the set: an edit, a new
// interpolation, and a set that differs from the one last baked (a gradient
// added, cloned, deleted or renamed, here or elsewhere). A frame without a
// change bakes nothing, and only the rows in view are drawn.
//
// A name typed into a gradient's field is kept as it is typed and given to the
// gradient when the field lets go of the keyboard, when the field is no longer
// drawn, or at the save (gradient_manager_finish_edit).
//
// A deleted gradient takes its widget state, the mark selection inside it and
// the editor's hold on it along, so no later gradient at the same address
// inherits them. A rename onto a name a project's registry already holds is
// refused (the registry would keep the other record and drop this one). Main
// thread only.
#pragma once

#include <string>

struct Gradient;
struct GradientResource;

struct GradientManagerState {
  Gradient* edited_gradient = nullptr;  // the gradient whose editor is open
  bool flag = false;                    // kept for the editor set-up; nothing reads it
};

// The record the editor set-up makes for the run.
GradientManagerState& gradient_manager_state();
// The window's open flag (true at start).
bool& gradient_manager_open();

void ui_gradient_manager_window(GradientManagerState& state);

// The window's actions, also used by its buttons.
// "Add": a single white mark at 0, named "Unnamed Gradient {0}" with the first free number.
// Added and cloned records own their gradients.
GradientResource* gradient_manager_add();
// "Clone": a copy of the entries and interpolation named "{0} Clone #{1}".
GradientResource* gradient_manager_clone(const GradientResource* record);
// Renames the record; false (logged, nothing changed) when the name is empty or
// another record holds it.
bool gradient_manager_rename(GradientResource* record, const std::string& name);
// A name typed into a gradient's field and not yet given to it: given now, as
// Return would give it (refused and logged when empty or taken). The window
// does it when the field lets go of the keyboard or is no longer drawn; the
// save calls it first, so a name typed just before the program ends is saved.
void gradient_manager_finish_edit();
// Takes the record out of every project's registry and frees it with the
// gradient it owns, after dropping every hold on the gradient.
void gradient_manager_delete(GradientManagerState& state, GradientResource* record);
// Bakes every gradient of the set into the gradient texture.
void gradient_manager_rebake();
