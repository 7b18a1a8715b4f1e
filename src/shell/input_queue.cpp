#include "shell/input_queue.h"

#include <imgui.h>

namespace {

// GLFW key codes of the modifier keys.
constexpr int kLeftShift = 340, kLeftControl = 341, kLeftAlt = 342, kLeftSuper = 343;
constexpr int kRightShift = 344, kRightControl = 345, kRightAlt = 346, kRightSuper = 347;

}  // namespace

void input_queue_key(InputQueue& queue, int key, bool down) {
  if (key < 0 || key >= static_cast<int>(queue.keys.size())) return;
  queue.events.push_back(InputEvent{InputEvent::kKey, key, down, 0.0f, 0.0f});
}

void input_queue_button(InputQueue& queue, int button, bool down, float now_x, float now_y) {
  if (button < 0 || button >= static_cast<int>(queue.buttons.size())) return;
  const float x = queue.has_reported ? queue.reported_x : now_x;
  const float y = queue.has_reported ? queue.reported_y : now_y;
  queue.events.push_back(InputEvent{InputEvent::kButton, button, down, x, y});
}

void input_queue_move(InputQueue& queue, float x, float y) {
  queue.events.push_back(InputEvent{InputEvent::kMove, 0, false, x, y});
  queue.reported_x = x;
  queue.reported_y = y;
  queue.has_reported = true;
}

void input_queue_hand_frame(InputQueue& queue, ImGuiIO& io) {
  std::array<bool, 512> key_changed{};
  std::array<bool, 5> button_changed{};
  bool moved = false;
  bool button_moved = false;  // a button changed this frame
  while (!queue.events.empty()) {
    const InputEvent& e = queue.events.front();
    if (e.kind == InputEvent::kKey) {
      if (queue.keys[e.code] != e.down) {
        if (key_changed[e.code] || button_moved) break;
        key_changed[e.code] = true;
        queue.keys[e.code] = e.down;
      }
    } else if (e.kind == InputEvent::kButton) {
      if (queue.buttons[e.code] != e.down) {
        if (button_changed[e.code] || moved) break;
        button_changed[e.code] = true;
        button_moved = true;
        queue.buttons[e.code] = e.down;
      }
      queue.x = e.x;
      queue.y = e.y;
      queue.has_position = true;
    } else {
      const bool elsewhere = !queue.has_position || e.x != queue.x || e.y != queue.y;
      if (button_moved && elsewhere) break;
      moved = moved || elsewhere;
      queue.x = e.x;
      queue.y = e.y;
      queue.has_position = true;
    }
    queue.events.pop_front();
  }
  for (size_t k = 0; k < queue.keys.size(); ++k) io.KeysDown[k] = queue.keys[k];
  for (size_t b = 0; b < queue.buttons.size(); ++b) io.MouseDown[b] = queue.buttons[b];
  // The back-end leaves the position invalid while the window has no mouse.
  if (queue.has_position && ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(queue.x, queue.y);
  io.KeyCtrl = queue.keys[kLeftControl] || queue.keys[kRightControl];
  io.KeyShift = queue.keys[kLeftShift] || queue.keys[kRightShift];
  io.KeyAlt = queue.keys[kLeftAlt] || queue.keys[kRightAlt];
  io.KeySuper = queue.keys[kLeftSuper] || queue.keys[kRightSuper];
}
