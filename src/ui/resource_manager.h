// The "Resource Manager" window: the current project's resources by kind
// (objects, scene files, environment maps, images) with their actions, the
// "Save Resources" button, and the files dropped onto the main window, which
// become records while the window is visible (resource_actions.h does the work).
//
// "Replace..." asks for the new image file through the editor's path prompt;
// the replacement runs when the prompt is confirmed, in the project that was
// shown when the button was pressed. "Open Folder" opens a record's folder in
// the file browser.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct Texture;
struct TextureResource;

struct ResourceManagerState {
  bool flag = false;                       // kept for the editor set-up; nothing reads it
  std::vector<std::string> dropped_paths;  // files dropped onto the window, in drop order
};

// The record the editor set-up makes for the run; the window shell's file-drop
// callback appends to its dropped_paths.
ResourceManagerState& resource_manager_state();

// Draws the window; while it is visible, handles and empties dropped_paths.
void ui_resource_manager_window(ResourceManagerState& state);

// Handles every dropped path in order (resource_drop) and empties the list.
void resource_manager_take_drops(ResourceManagerState& state);

// "Replace...": opens the path prompt pre-filled with the record's file; the
// confirmed path replaces the record (resource_image_replace) with the project
// that is current now made current for it, unless that project is gone.
void resource_manager_replace_prompt(TextureResource* record);

// The preview size of an image: 64 pixels high, width x 64 / height wide with
// the ratio clamped to 0.25 .. 4.
ImVec2 resource_preview_size(int32_t width, int32_t height);
// The format shown for an image record's texture: "NULL" without texture,
// "d32_s8" for the depth-stencil type, else the GLSL name of its image type.
std::string resource_format_name(const Texture* texture);
