#include "ui/renderer_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "engine/api/texture.h"
#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/fly_camera.h"
#include "engine/renderer/ui_requests.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/layer.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/sequence.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/render_size.h"
#include "ui/draw_texture.h"
#include "ui/node_editor.h"
#include "ui/ui_renderer.h"
#include "ui/ui_text.h"
#include "ui/viewport_gizmos.h"
#include "ui/wrapping_row.h"

const char* const kViewportDebugViewNames[kViewportDebugViewCount] = {
    "Composite",
    "Albedo",
    "Emissive",
    "Normals",
    "Roughness",
    "Lighting",
    "VXLighting",
    "Lighting + VXLighting",
    "Diffuse VXOcclusion",
    "Specular VXOcclusion",
    "Diffuse SSOcclusion",
    "Diffuse Occlusion Combined",
    "Material",
    "RTMask",
    "Raytrace",
    "Raytrace Transparency",
    "Volumetric Fog",
    "Particles",
    "Component Tags",
    "Debug Image",
};

namespace {

const char* const kBboxNames[] = {"None", "All", "Selected"};

// The GLFW back-end fills io.KeysDown by GLFW key code; letter keys are their
// upper-case ASCII codes.
constexpr int kKeyD = 'D';
constexpr int kKeyRight = 262;  // GLFW_KEY_RIGHT
constexpr int kKeyLeft = 263;   // GLFW_KEY_LEFT
constexpr int kKeyDown = 264;   // GLFW_KEY_DOWN
constexpr int kKeyUp = 265;     // GLFW_KEY_UP

// Shell button codes and states of the mouse hooks.
constexpr int kShellLeft = 0;
constexpr int kShellRight = 2;
constexpr int kShellPressed = 4;
constexpr int kShellReleased = 3;

struct WindowState {
  bool visible = true;
  ViewportArrowChords arrow_chords;
  RendererWindowRecord last;
  // The picture's drag: the UI button held since a press on the picture (-1:
  // none) and the cursor last handed to the motion hook.
  int drag_button = -1;
  ImVec2 drag_last{0.0f, 0.0f};
  // The Ctrl+click waiting for the picking pass's answer: its request number
  // (0: none), the render pixel it asked about and the scene player asked.
  uint32_t pick_request = 0;
  uint32_t pick_serial = 0;
  int32_t pick_pixel[2] = {-1, -1};
  uint64_t pick_player = 0;
};

WindowState& renderer_window_state() { return process_state<WindowState>(); }

ViewportImageRect last_item_rect() {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  return ViewportImageRect{min.x, min.y, max.x - min.x, max.y - min.y};
}

// The picture the project shows: the colour target of its last visible layer.
Texture* shown_texture(const LayerResource* layer) {
  Texture* texture = layer ? layer->color_target : nullptr;
  if (!texture || texture->id == 0 || texture->width <= 0 || texture->height <= 0) {
    return nullptr;
  }
  return texture;
}

// The arrow keys move the fly camera of the project shown on the timeline.
void arrow_keys_move_camera(ViewportArrowChords& chords) {
  ViewportArrowKeys keys = viewport_arrow_keys_now();
  // Every frame, with or without a camera: a chord is a chord wherever it went.
  viewport_arrow_chords_apply(chords, keys);
  Project* shown = GetCurrentProject();
  CameraController* controller = shown ? shown->fly_camera : nullptr;
  if (!controller) return;
  vec3 steps[4];
  const int count = viewport_arrow_steps(keys, steps);
  for (int i = 0; i < count; ++i) fly_camera_move(controller, steps[i]);
}

int whole_pixel(float v) { return std::isfinite(v) ? static_cast<int>(std::clamp(std::floor(v), -1.0e9f, 1.0e9f)) : 0; }

void forward_button(int ui_button, int shell_state, ImVec2 at) {
  if (void (*button)(int, int, int, int) = viewport_mouse_hooks().button) {
    button(ui_button == ImGuiMouseButton_Left ? kShellLeft : kShellRight, shell_state, whole_pixel(at.x),
           whole_pixel(at.y));
  }
}

// Hands a press on the picture, the moves while it is held and its release to
// the shell's callbacks. One button at a time; the drag goes on off the picture
// and ends with its button, or when the window is no longer drawn.
void forward_picture_drag(WindowState& s, bool picture_hovered, bool drawn) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  const bool mouse_valid = ImGui::IsMousePosValid(&mouse);
  if (s.drag_button < 0) {
    // Ctrl + click picks; it never starts a camera drag.
    if (!drawn || !picture_hovered || !mouse_valid || io.KeyCtrl) {
      return;
    }
    for (int b : {static_cast<int>(ImGuiMouseButton_Left), static_cast<int>(ImGuiMouseButton_Right)}) {
      if (ImGui::IsMouseClicked(b)) {
        s.drag_button = b;
        s.drag_last = mouse;
        forward_button(b, kShellPressed, mouse);
        return;
      }
    }
    return;
  }
  if (mouse_valid && (mouse.x != s.drag_last.x || mouse.y != s.drag_last.y)) {
    s.drag_last = mouse;
    if (void (*motion)(float, float) = viewport_mouse_hooks().motion) {
      motion(mouse.x, mouse.y);
    }
  }
  if (!io.MouseDown[s.drag_button] || !drawn) {
    forward_button(s.drag_button, kShellReleased, s.drag_last);
    s.drag_button = -1;
  }
}

}  // namespace

ViewportMouseHooks& viewport_mouse_hooks() { return process_state<ViewportMouseHooks>(); }

ViewportKeyHooks& viewport_key_hooks() { return process_state<ViewportKeyHooks>(); }

ViewportArrowKeys viewport_arrow_keys_now() {
  const ImGuiIO& io = ImGui::GetIO();
  double (*const held_seconds)(int) = viewport_key_hooks().held_seconds;
  ViewportArrowKeys keys;
  const int codes[4] = {kKeyDown, kKeyUp, kKeyLeft, kKeyRight};
  bool* const held[4] = {&keys.down, &keys.up, &keys.left, &keys.right};
  for (int i = 0; i < 4; ++i) {
    const bool down = ImGui::IsKeyDown(codes[i]);
    keys.held[i] = held_seconds ? held_seconds(codes[i]) : (down ? static_cast<double>(io.DeltaTime) : 0.0);
    // The UI library may see a press later than it happened (input handed
    // before it) and a release later (input handed before it, or the frame
    // after the key's last repeats in a text field).
    *held[i] = down || keys.held[i] > 0.0;
  }
  keys.shift = io.KeyShift;
  keys.ctrl = io.KeyCtrl;
  keys.text_input = io.WantTextInput;
  return keys;
}

bool& renderer_window_visible() { return renderer_window_state().visible; }

const RendererWindowRecord& renderer_window_last() { return renderer_window_state().last; }

ViewportImageRect viewport_image_rect(float x, float y, float area_width, float area_height, int32_t texture_width,
                                      int32_t texture_height) {
  if (texture_width <= 0 || texture_height <= 0 || !(area_width > 0.0f) || !(area_height > 0.0f)) {
    return ViewportImageRect{x, y, 0.0f, 0.0f};
  }
  const float tw = static_cast<float>(texture_width);
  const float th = static_cast<float>(texture_height);
  const float height = std::min(area_height, th);
  const float width = tw * height / th;
  return ViewportImageRect{x + area_width * 0.5f - width * 0.5f, y + area_height * 0.5f - height * 0.5f, width, height};
}

void viewport_image_uvs(bool zoom, float uv_min[2], float uv_max[2]) {
  const float lo = zoom ? 0.25f : 0.0f;
  const float hi = zoom ? 0.75f : 1.0f;
  uv_min[0] = lo;
  uv_min[1] = hi;
  uv_max[0] = hi;
  uv_max[1] = lo;
}

void viewport_arrow_chords_apply(ViewportArrowChords& chords, ViewportArrowKeys& keys) {
  const auto apply = [&keys](bool& taken, bool& held) {
    taken = held && (taken || keys.ctrl);
    if (taken) held = false;
  };
  apply(chords.down, keys.down);
  apply(chords.up, keys.up);
  apply(chords.left, keys.left);
  apply(chords.right, keys.right);
}

int viewport_arrow_steps(const ViewportArrowKeys& keys, vec3 steps_out[4]) {
  if (keys.ctrl || keys.text_input) return 0;
  const double h = keys.shift ? 5.0 : 1.0;
  const bool held[4] = {keys.down, keys.up, keys.left, keys.right};
  const vec3 directions[4] = {{0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}, {-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    if (!held[i] || !(keys.held[i] > 0.0)) continue;
    const auto length = static_cast<float>(h * kViewportArrowStepsPerSecond * keys.held[i]);
    steps_out[count++] = directions[i] * length;
  }
  return count;
}

bool viewport_pick_pixel(const ViewportImageRect& rect, float mouse_x, float mouse_y, int32_t render_width,
                         int32_t render_height, int32_t pixel_out[2]) {
  pixel_out[0] = -1;
  pixel_out[1] = -1;
  if (rect.empty() || render_width <= 0 || render_height <= 0) {
    return false;
  }
  const float u = (mouse_x - rect.x) / rect.width;
  const float v = (mouse_y - rect.y) / rect.height;
  // Outside on either side, also just left of or above the picture, where a
  // truncation towards zero would still land on pixel 0.
  if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f)) {
    return false;
  }
  pixel_out[0] = std::min(static_cast<int32_t>(std::floor(u * static_cast<float>(render_width))), render_width - 1);
  pixel_out[1] = std::min(static_cast<int32_t>(std::floor(v * static_cast<float>(render_height))), render_height - 1);
  return true;
}

sceneplayerfx* viewport_scene_player(const Project* project) {
  if (!project || !project->components) {
    return nullptr;
  }
  // Asked every frame: for the current project, from the graph's index of its
  // components by type, not a walk of its list.
  if (project->components == current_components()) {
    const std::span<EngineComponent* const> players = component_type_list(kScenePlayerTypeIndex);
    return players.empty() ? nullptr : dynamic_cast<sceneplayerfx*>(players.front());
  }
  for (EngineComponent* c : *project->components) {
    if (c && c->type_index == kScenePlayerTypeIndex) {
      return dynamic_cast<sceneplayerfx*>(c);
    }
  }
  return nullptr;
}

void viewport_select_component(Project* project, EngineComponent* picked) {
  if (!project || !project->components || !picked) {
    return;
  }
  // The picking pass names a component of an earlier frame: only one still in
  // the project is selected.
  const ComponentList& list = *project->components;
  if (std::find(list.begin(), list.end(), picked) == list.end()) {
    return;
  }
  for (EngineComponent* c : list) {
    if (c && c != picked && c->selected) {
      c->selected = false;
      c->SetSelected(false);
    }
  }
  ui_requests_remove_project(project);
  picked->selected = true;
  picked->SetSelected(true);
  // The node editor takes the pick as its selection in its next frame.
  node_editor_flags_set(picked);
  LOG_INFO("Viewport pick: <%s> selected", picked->name.c_str());
}

void ui_renderer_window(ViewportToggles& toggles, const char* title) {
  WindowState& s = renderer_window_state();
  RendererWindowRecord& rec = s.last;
  rec = RendererWindowRecord{};
  arrow_keys_move_camera(s.arrow_chords);

  Project* project = rendered_project();
  const LayerResource* layer = layer_last_visible(layer_resources_collect());
  Texture* texture = shown_texture(layer);
  bool picture_hovered = false;
  bool gizmo_used = false;

  if (s.visible) {
    // No close box: the editor's viewport is always there (its place and size
    // come from the editor's layout).
    const bool open = ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoScrollbar);
    if (open) {
      rec.drawn = true;
      ImGui::BeginGroup();
      const ImGuiIO& io = ImGui::GetIO();
      // The row of controls wraps in a narrow window, so none is cut off.
      ImGui::Text("Qualifier:%d Ctrl:%d", io.KeyAlt ? 1 : 0, io.KeyCtrl ? 1 : 0);
      row_next(row_field_width(100.0f, "BBox"));
      ImGui::SetNextItemWidth(100.0f);
      ImGui::Combo("BBox", &viewport_bbox_mode(), kBboxNames, IM_ARRAYSIZE(kBboxNames));
      rec.bbox_combo = last_item_rect();
      row_next(row_field_width(100.0f, "Main"));
      ImGui::SetNextItemWidth(100.0f);
      ImGui::Combo("Main", &viewport_debug_view(), kViewportDebugViewNames, kViewportDebugViewCount,
                   kViewportDebugViewCount);
      rec.main_combo = last_item_rect();
      row_next(row_checkbox_width("Transform World Space"));
      ImGui::Checkbox("Transform World Space", &toggles.world_space);
      rec.world_box = last_item_rect();
      row_next(row_checkbox_width("Grid"));
      ImGui::Checkbox("Grid", &toggles.grid);
      rec.grid_box = last_item_rect();
      row_next(row_checkbox_width("Gizmos"));
      ImGui::Checkbox("Gizmos", &toggles.gizmos);
      rec.gizmos_box = last_item_rect();
      row_next(row_checkbox_width("Zoom"));
      ImGui::Checkbox("Zoom", &toggles.zoom);
      rec.zoom_box = last_item_rect();
      // Cut to the window's width, so the note of a long name's length stays in view.
      const std::string buffer = ui_text_shown_between(
          "Image Buffer:", texture ? std::string_view(layer->name) : "<None>", "", UiFitWidth{row_line_width()});
      row_next(ui_text_size(buffer).x, 150.0f + ImGui::GetStyle().ItemSpacing.x);
      ui_text(buffer);

      // The picture is fitted into what is left of the window below the header,
      // so its bottom is never cut off by the window's edge.
      const ImVec2 cursor = ImGui::GetCursorScreenPos();
      const ImVec2 area = ImGui::GetContentRegionAvail();
      if (texture) {
        rec.image = viewport_image_rect(cursor.x, cursor.y, area.x, area.y, texture->width, texture->height);
      }
      if (!rec.image.empty()) {
        rec.shown_texture = texture->id;
        viewport_image_uvs(toggles.zoom, rec.uv_min, rec.uv_max);
        // An item under the picture takes its clicks, so a click on the picture
        // never starts a move of the window.
        ImGui::SetCursorScreenPos(ImVec2(rec.image.x, rec.image.y));
        ImGui::InvisibleButton("##picture", ImVec2(rec.image.width, rec.image.height));
        picture_hovered = ImGui::IsItemHovered();
        const ImVec2 p0(rec.image.x, rec.image.y);
        const ImVec2 p1(rec.image.x + rec.image.width, rec.image.y + rec.image.height);
        DrawTextureImage(ImGui::GetWindowDrawList(), texture, p0, p1, ImVec2(rec.uv_min[0], rec.uv_min[1]),
                         ImVec2(rec.uv_max[0], rec.uv_max[1]));
        if (toggles.gizmos && !ui_requests().empty()) {
          gizmo_used = viewport_gizmos_draw(rec.image.x, rec.image.y, rec.image.width, rec.image.height,
                                            toggles.world_space, toggles.grid);
        }
      }
      ImGui::EndGroup();
    }
    ImGui::End();
  }
  rec.gizmo_used = gizmo_used;
  // While a gizmo is dragged the picture's own mouse handling is off: the press
  // that grabbed the gizmo starts no camera drag and picks nothing.
  if (!gizmo_used) {
    forward_picture_drag(s, picture_hovered, !rec.image.empty());
  }
  toggles.dragging = s.drag_button >= 0;

  sceneplayerfx* player = viewport_scene_player(project);
  if (!player) {
    return;
  }
  player->gizmos = toggles.gizmos ? 1 : 0;
  const ImGuiIO& io = ImGui::GetIO();
  const RenderSize& size = render_size();
  // The picking pass answers a pixel a few frames after it was asked (the
  // read-back waits for its frame slot), so what it found at the moment of a
  // click lies under where the pointer was some frames before: at a low frame
  // rate, under the previous click. A click therefore asks about its own pixel
  // and selects what the answer to that request names.
  if (s.pick_request != 0 && s.pick_player != player->uuid) {
    s.pick_request = 0;
  }
  if (s.pick_request == 0) {
    viewport_pick_pixel(rec.image, io.MousePos.x, io.MousePos.y, size.width, size.height, player->picking_position);
  } else {
    player->picking_position[0] = s.pick_pixel[0];
    player->picking_position[1] = s.pick_pixel[1];
  }
  player->picking_request = s.pick_request;
  if (rec.image.empty() || project != GetCurrentProject()) {
    return;
  }
  if (!io.WantTextInput && io.KeyCtrl && ImGui::IsKeyPressed(kKeyD, true)) {
    player->controller.detached.value[0] = 0.0f;
  }
  if (s.pick_request != 0 && player->picked_request == s.pick_request) {
    if (player->picked_component) {
      viewport_select_component(project, player->picked_component);
    } else {
      LOG_INFO("Viewport pick: nothing under the pointer");
    }
    s.pick_request = 0;
    player->picking_request = 0;
  }
  if (!gizmo_used && io.KeyCtrl && picture_hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
    int32_t pixel[2];
    if (viewport_pick_pixel(rec.image, io.MousePos.x, io.MousePos.y, size.width, size.height, pixel)) {
      s.pick_request = ++s.pick_serial == 0 ? ++s.pick_serial : s.pick_serial;
      s.pick_pixel[0] = pixel[0];
      s.pick_pixel[1] = pixel[1];
      s.pick_player = player->uuid;
      player->picking_position[0] = pixel[0];
      player->picking_position[1] = pixel[1];
      player->picking_request = s.pick_request;
    }
  }
}
