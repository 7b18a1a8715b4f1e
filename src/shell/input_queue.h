// The editor's input queue: key and mouse-button transitions and cursor moves,
// in the order the window system reported them, handed to the UI library a
// frame at a time.
//
// The UI library samples the keys and buttons once per frame, so a press and
// release that both fall between two frames (a short tap at a low frame rate)
// would never be seen, and a button released in the same frame as a move would
// be seen with the new position and the button already up. Each frame takes
// the events from the front of the queue, in order, and stops before
// - a second press or release of a key or button already changed this frame,
// - a button change after the cursor moved this frame (the move is seen with
//   the button as it was, so a drag takes its last position before it ends),
// - a cursor move after a button changed this frame (the change is seen where
//   it happened), and
// - a key press or release after a button changed this frame (the button is
//   seen with the keys as they were: Ctrl let go just after a Ctrl+click is
//   still held when the click's release is seen);
// what is left waits for the next frame, so nothing is lost or reordered.
// Typed characters and the wheel go to the UI library directly.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

struct ImGuiIO;

struct InputEvent {
  enum Kind : uint8_t { kKey, kButton, kMove };
  Kind kind = kMove;
  int code = 0;  // key code or button index
  bool down = false;
  float x = 0.0f, y = 0.0f;  // cursor position at the event
};

struct InputQueue {
  std::deque<InputEvent> events;
  // What has been handed to the UI library so far.
  std::array<bool, 512> keys{};
  std::array<bool, 5> buttons{};
  float x = 0.0f, y = 0.0f;
  bool has_position = false;
  // The last cursor position the window system reported (queued, not
  // necessarily handed on yet).
  float reported_x = 0.0f, reported_y = 0.0f;
  bool has_reported = false;
};

// Queue a key press (true) or release (false); codes outside the UI library's
// key table are dropped.
void input_queue_key(InputQueue& queue, int key, bool down);
// Queue a button press or release where the cursor was when it happened: at
// the last position the window system reported before it. The window system
// reports a button without its position, and the cursor's position asked for
// when the report is read (a frame later at a low frame rate) may already be
// where the pointer went next; that position (`now_x`, `now_y`) is used only
// while no move was reported yet. Buttons beyond the UI library's five are
// dropped.
void input_queue_button(InputQueue& queue, int button, bool down, float now_x, float now_y);
void input_queue_move(InputQueue& queue, float x, float y);

// Takes this frame's events from the queue and writes the keys, the buttons,
// the cursor position and the modifier flags (from the GLFW codes of the left
// and right Ctrl, Shift, Alt and Super keys) into `io`. Call after the input
// back-end's new-frame step and before the UI library's new frame.
void input_queue_hand_frame(InputQueue& queue, ImGuiIO& io);
