#include "shell/input_queue.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <limits>

#include "ui/key_presses.h"

namespace {

// GLFW key codes of the modifier keys.
constexpr int kLeftShift = 340, kLeftControl = 341, kLeftAlt = 342, kLeftSuper = 343;
constexpr int kRightShift = 344, kRightControl = 345, kRightAlt = 346, kRightSuper = 347;

bool is_modifier(int key) { return key >= kLeftShift && key <= kRightSuper; }
bool is_shift(int key) { return key == kLeftShift || key == kRightShift; }
// GLFW key codes of the keys a text field may take as text.
constexpr int kReturn = 257, kTab = 258, kBackspace = 259, kKeypadEnter = 335;
// The keypad's keys that type characters (its digits, point, operators and =).
bool keypad_types(int key) { return (key >= 320 && key <= 334) || key == 336; }

// Keys that type a character (GLFW's printable codes, Space to the last
// "world" key): the window system repeats them itself, as characters.
bool types_characters(int key) { return key >= 32 && key < 256; }

// When the next repeat of a held key is due: the repeat delay after its press,
// then every repeat period; a period of 0 or less repeats once. Infinity when
// the key does not repeat: up, a modifier, no delay, or a key that types
// characters while Ctrl is not held (its repeated characters come from the
// window system, and nothing reads its presses as repeats: a held Space would
// only keep the input after it waiting a frame for each repeat).
double next_repeat(const InputQueue& queue, size_t key, double delay, double rate) {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  const int code = static_cast<int>(key);
  const bool ctrl = queue.keys[kLeftControl] || queue.keys[kRightControl];
  if (!queue.keys[key] || is_modifier(code) || delay <= 0.0 || (types_characters(code) && !ctrl)) return kNever;
  if (rate <= 0.0) return queue.repeats[key] == 0 ? queue.key_down_time[key] + delay : kNever;
  return queue.key_down_time[key] + delay + static_cast<double>(queue.repeats[key]) * rate;
}

// Whether the widgets of the last UI frame read the repeats of held keys: a
// text field had the keyboard (the UI library's, or the editor's text widget:
// each asks for text input in the frame that follows), or a widget took the
// keys as text in that frame (the Sequencer does while Ctrl+Left/Right step
// through its keys). Nothing else acts on a repeat: the Renderer's camera
// flies by the time a key was down, and shortcuts take presses only.
bool repeats_read(const ImGuiIO& io) {
  const ImGuiContext* context = ImGui::GetCurrentContext();
  return io.WantTextInput || (context && context->WantTextInputNextFrame > 0);
}

// The text field that held the keyboard in the last UI frame, and which keys it
// takes as text (ui/key_presses.h): the UI library's active field, or the
// editor's text widget. None without a repeat delay (a press could not then be
// hidden from the UI library's repeats).
struct TextTarget {
  bool any = false;
  bool field = false;    // the UI library's field (it takes a frame's keys after its characters)
  bool returns = false;  // Return and the keypad's Enter
  bool tabs = false;
};

// Whether the UI library's active field takes Tab as text: it allows tab input
// (or completes on Tab), and so keeps Tab from moving the keyboard. The
// field's flags are its own while it is drawn; what it asks of the keys stays.
bool field_takes_tab(const ImGuiContext& context) {
  return (context.ActiveIdUsingKeyInputMask & (ImU64{1} << ImGuiKey_Tab)) != 0;
}

TextTarget text_target(const ImGuiIO& io) {
  TextTarget target;
  const ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context || io.KeyRepeatDelay <= 0.0f) return target;
  // Read every frame, so that a claim is never left for a later frame.
  const bool text_widget = ui_text_widget_claimed_keyboard();
  if (context->ActiveId != 0 && context->InputTextState.ID == context->ActiveId) {
    target.any = target.field = true;
    target.returns = !context->InputTextState.Stb.single_line;
    target.tabs = field_takes_tab(*context);
  } else if (text_widget) {
    target.any = target.returns = target.tabs = true;
  }
  return target;
}

// Whether a press of `key` (or a repeat of it) now is typed text for the
// field: a key that types characters (they come as characters of their own),
// or Return, Tab or Backspace where the field takes them as text, all without
// Ctrl, Alt or Super, which make them shortcuts.
bool typed_as_text(const TextTarget& target, const InputQueue& queue, int key) {
  const auto down = [&](int a, int b) { return queue.keys[a] || queue.keys[b]; };
  if (!target.any || down(kLeftControl, kRightControl) || down(kLeftAlt, kRightAlt) || down(kLeftSuper, kRightSuper)) {
    return false;
  }
  if (key == kReturn || key == kKeypadEnter) return target.returns;
  if (key == kTab) return target.tabs;
  return key == kBackspace || types_characters(key) || keypad_types(key);
}

// What a key typed as text puts among the characters (0 for a key whose
// characters come on their own).
ImWchar typed_character(int key) {
  if (key == kReturn || key == kKeypadEnter) return kTypedReturn;
  if (key == kTab) return kTypedTab;
  return key == kBackspace ? kTypedBackspace : 0;
}

// The UI library's text field reads one press of a key a frame; the rest of
// the frame's repeats of its editing keys are applied to the active field
// here, as the field applies one (ImGui 1.86's InputTextEx on Linux), before
// the field is drawn. The codes are its text-edit commands.
constexpr int kEditLeft = 0x200000, kEditRight = 0x200001, kEditUp = 0x200002, kEditDown = 0x200003;
constexpr int kEditDelete = 0x200008, kEditBackspace = 0x200009;
constexpr int kEditWordLeft = 0x20000C, kEditWordRight = 0x20000D, kEditShift = 0x400000;

void repeat_in_text_field(const InputQueue& queue, const ImGuiIO& io) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context || context->ActiveId == 0 || context->InputTextState.ID != context->ActiveId) return;
  ImGuiInputTextState& field = context->InputTextState;
  const bool read_only = (field.Flags & ImGuiInputTextFlags_ReadOnly) != 0;
  const bool multi_line = !field.Stb.single_line;
  const int shift = io.KeyShift ? kEditShift : 0;
  const auto extra = [&](ImGuiKey key) {
    const int code = io.KeyMap[key];
    if (code < 0 || code >= static_cast<int>(queue.frame_repeats.size())) return 0;
    return std::max(queue.frame_repeats[static_cast<size_t>(code)] - 1, 0);
  };
  for (int n = extra(ImGuiKey_LeftArrow); n > 0; --n)
    field.OnKeyPressed((io.KeyCtrl ? kEditWordLeft : kEditLeft) | shift);
  for (int n = extra(ImGuiKey_RightArrow); n > 0; --n) {
    field.OnKeyPressed((io.KeyCtrl ? kEditWordRight : kEditRight) | shift);
  }
  if (multi_line && !io.KeyCtrl) {
    for (int n = extra(ImGuiKey_UpArrow); n > 0; --n) field.OnKeyPressed(kEditUp | shift);
    for (int n = extra(ImGuiKey_DownArrow); n > 0; --n) field.OnKeyPressed(kEditDown | shift);
  }
  if (read_only) return;
  for (int n = extra(ImGuiKey_Delete); n > 0; --n) field.OnKeyPressed(kEditDelete | shift);
  for (int n = extra(ImGuiKey_Backspace); n > 0; --n) {
    if (io.KeyCtrl && !field.HasSelection()) field.OnKeyPressed(kEditWordLeft | kEditShift);
    field.OnKeyPressed(kEditBackspace | shift);
  }
}

// The UI library's active field takes all the frame's characters before any
// key: Return and Tab typed as text reach it as the characters they type ('\n'
// in a multi-line field, '\t' where it takes Tab), which its own character
// filter judges as it judges what those keys type, and the Backspaces typed
// before the first character (the queue hands none after one: see
// input_queue_hand_frame) are applied to its edit state here, before it is
// drawn, by the command the field gives Backspace.
void type_in_text_field(ImGuiIO& io) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context || context->ActiveId == 0 || context->InputTextState.ID != context->ActiveId) return;
  ImGuiInputTextState& field = context->InputTextState;
  ImVector<ImWchar>& typed = io.InputQueueCharacters;
  int leading = 0;
  while (leading < typed.Size && typed[leading] == kTypedBackspace) ++leading;
  for (int i = 0; i < leading; ++i) field.OnKeyPressed(kEditBackspace | (io.KeyShift ? kEditShift : 0));
  typed.erase(typed.begin(), typed.begin() + leading);
}

}  // namespace

void input_queue_key(InputQueue& queue, int key, bool down, double time) {
  if (key < 0 || key >= static_cast<int>(queue.keys.size())) return;
  queue.events.push_back(InputEvent{InputEvent::kKey, key, down, 0.0f, 0.0f, time});
  const auto k = static_cast<size_t>(key);
  if (down && !queue.reported_down[k]) {
    queue.reported_down[k] = true;
    queue.counted_from[k] = time;
  } else if (!down && queue.reported_down[k]) {
    queue.reported_down[k] = false;
    // A release stamped before the last hand-over (reported after it) was
    // counted up to that hand-over already.
    queue.uncounted[k] += std::max(0.0, time - queue.counted_from[k]);
  }
}

void input_queue_button(InputQueue& queue, int button, bool down, float now_x, float now_y, double time) {
  if (button < 0 || button >= static_cast<int>(queue.buttons.size())) return;
  const float x = queue.has_reported ? queue.reported_x : now_x;
  const float y = queue.has_reported ? queue.reported_y : now_y;
  queue.events.push_back(InputEvent{InputEvent::kButton, button, down, x, y, time});
}

void input_queue_move(InputQueue& queue, float x, float y, double time) {
  queue.events.push_back(InputEvent{InputEvent::kMove, 0, false, x, y, time});
  queue.reported_x = x;
  queue.reported_y = y;
  queue.has_reported = true;
}

void input_queue_wheel(InputQueue& queue, float horizontal, float vertical, float now_x, float now_y, double time) {
  if (horizontal == 0.0f && vertical == 0.0f) return;
  InputEvent e{InputEvent::kWheel, 0, false, now_x, now_y, time};
  if (queue.has_reported) {
    e.x = queue.reported_x;
    e.y = queue.reported_y;
  }
  e.wheel_x = horizontal;
  e.wheel_y = vertical;
  queue.events.push_back(e);
}

void input_queue_char(InputQueue& queue, unsigned int character, double time) {
  if (character == 0) return;
  // No UTF-8 text holds a surrogate or a number past U+10FFFF: the UI library's
  // fields would write a surrogate's three bytes into their text as they are,
  // and the text into a project file whose writer refuses them.
  if ((character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF) character = 0xFFFD;
  queue.events.push_back(InputEvent{InputEvent::kChar, static_cast<int>(character), false, 0.0f, 0.0f, time});
}

void input_queue_hand_frame(InputQueue& queue, ImGuiIO& io, double now) {
  // The back-end passes characters on as they are reported, ahead of the
  // clicks and keys still waiting here; the queue's own copies go in below.
  io.InputQueueCharacters.resize(0);
  io.MouseWheel = io.MouseWheelH = 0.0f;
  std::array<bool, 512> key_changed{};
  std::array<bool, 5> button_changed{};
  queue.frame_clicks = {};
  queue.frame_repeats = {};
  queue.hand_time = now;
  for (size_t k = 0; k < queue.keys.size(); ++k) {
    queue.held[k] = queue.uncounted[k];
    queue.uncounted[k] = 0.0;
    if (queue.reported_down[k]) {
      queue.held[k] += std::max(0.0, now - queue.counted_from[k]);
      queue.counted_from[k] = std::max(queue.counted_from[k], now);
    }
  }
  const double delay = io.KeyRepeatDelay, rate = io.KeyRepeatRate;
  const bool read = repeats_read(io);
  const TextTarget target = text_target(io);
  // Tab moves the keyboard to the next field over the frame after the one that
  // hands it (the field that had it lets it go at once, the next takes it at
  // the end of that frame): nothing typed is handed in that frame.
  const bool keyboard_moving = queue.tab_handed;
  queue.tab_handed = false;
  std::array<bool, 512> repeated{};  // keys repeated this frame
  std::array<bool, 512> deferred{};  // keys whose repeats are left for the next frame
  bool moved = false;
  bool button_moved = false;  // a button changed this frame
  bool typed = false;         // a character (or a key typed as text) was handed this frame
  // A character was handed this frame. A Backspace after it is no typed text
  // for the UI library's field: the queue can type into the field's edit state
  // only before the field takes its characters (its character filter and the
  // growth of its text are its own while it is drawn), so the Backspace
  // reaches it as a key press, which it takes after them, and what follows
  // waits for the next frame.
  bool characters = false;
  bool any_repeat = false;    // a key was repeated this frame
  // The wheel turned this frame, first where the pointer was then: the frame's
  // pointer stays near there, so that the notches act on what they were turned
  // over.
  bool wheeled = false;
  float wheel_x = 0.0f, wheel_y = 0.0f;
  int presses = 0;            // keys other than modifiers pressed (or repeated) this frame
  bool after_press = false;   // the last event handed was such a press
  for (;;) {
    // The held keys' repeats are merged into the queue by their due times: the
    // first one due before the next event (or before now, when none waits)
    // comes first. A frame hands every repeat due in its share, so none keeps
    // what follows waiting; repeats nothing reads are passed over unseen.
    size_t repeat_key = 0;
    double repeat_time = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < queue.keys.size(); ++k) {
      const double due = deferred[k] ? repeat_time : next_repeat(queue, k, delay, rate);
      if (due < repeat_time) {
        repeat_time = due;
        repeat_key = k;
      }
    }
    if (repeat_time <= (queue.events.empty() ? now : queue.events.front().time)) {
      // A key typed as text repeats as text, among the characters; with Ctrl,
      // Alt or Super down, or the field gone, nothing takes its repeats.
      if (queue.typed_down[repeat_key]) {
        const int code = static_cast<int>(repeat_key);
        if (typed_as_text(target, queue, code)) {
          const ImWchar c = typed_character(code);
          if (button_moved || presses > 0 || keyboard_moving || (target.field && characters && c == kTypedBackspace)) {
            break;
          }
          io.AddInputCharacter(c);
          typed = true;
          characters = characters || c != kTypedBackspace;
        }
        ++queue.repeats[repeat_key];
        continue;
      }
      // A key pressed this frame is seen pressed: its repeats come in the next
      // one (the UI library counts repeats by the time a key was down, which a
      // press sets to nought), where whether they are read is judged again;
      // unread, they keep nothing waiting.
      if (!read && key_changed[repeat_key]) {
        deferred[repeat_key] = true;
        continue;
      }
      if (!read) {
        ++queue.repeats[repeat_key];
        continue;
      }
      // After a click or characters they wait too: a click moves the keyboard
      // at the end of its frame, and a text field takes a frame's characters
      // before its keys.
      if (key_changed[repeat_key] || button_moved || typed) break;
      ++queue.repeats[repeat_key];
      ++queue.frame_repeats[repeat_key];
      if (!repeated[repeat_key]) ++presses;
      repeated[repeat_key] = true;
      any_repeat = true;
      after_press = true;
      continue;
    }
    if (queue.events.empty()) break;
    const InputEvent& e = queue.events.front();
    bool pressed = false;
    const bool as_text =
        e.kind == InputEvent::kKey && queue.keys[e.code] != e.down &&
        (e.down ? typed_as_text(target, queue, e.code) && !(target.field && characters && e.code == kBackspace)
                : queue.typed_down[e.code]);
    if (as_text) {
      // A key typed as text goes down and up as often as it was typed: the
      // field sees its characters, and what it types itself, in order. Its
      // press is hidden from the widgets (input_queue_after_new_frame). It
      // waits, as characters do, for the frame after a click, and after any
      // other key pressed this frame (the UI library's field takes its keys
      // after what was typed).
      if (button_moved || (e.down && (presses > 0 || keyboard_moving))) break;
      queue.keys[e.code] = e.down;
      queue.typed_down[e.code] = e.down;
      if (e.down) {
        queue.key_down_time[e.code] = e.time;
        queue.repeats[e.code] = 0;
        if (const ImWchar c = typed_character(e.code)) {
          io.AddInputCharacter(c);
          typed = true;
          characters = characters || c != kTypedBackspace;
        }
      }
    } else if (e.kind == InputEvent::kKey) {
      if (queue.keys[e.code] != e.down) {
        // Shift changes no character already typed; Ctrl, Alt and the
        // others make the widgets read them as shortcuts.
        // A key's release waits for the frame after its repeats (the UI
        // library sees repeats of a key only while it is down), and a
        // modifier, pressed or let go, for the frame after any key pressed or
        // repeated in this one: the widgets read a frame's keys with the
        // frame's modifiers, so Ctrl let go right after A (as xdotool and some
        // keyboards' software send Ctrl+A) would make that A a plain one, and
        // Shift pressed right after Right would make Right select.
        // Ctrl, Alt and Super after typed text wait too, let go as well as
        // pressed (the field reads them when it takes the text). Shift may
        // change again while only text was typed: it changes no character
        // already typed. The UI library's field takes a key pressed after the
        // typed text in the same frame, as it takes its keys after its text.
        // A modifier after the wheel turned waits too: the notches are read
        // with the modifiers they were turned with (Ctrl+wheel zooms).
        const bool shift_again = is_shift(e.code) && target.any && presses == 0;
        if ((key_changed[e.code] && !shift_again) || repeated[e.code] || button_moved ||
            (wheeled && is_modifier(e.code)) || (e.down && typed && !is_shift(e.code) && !target.field) ||
            (typed && is_modifier(e.code) && !is_shift(e.code)) || (presses > 0 && is_modifier(e.code))) {
          break;
        }
        key_changed[e.code] = true;
        queue.keys[e.code] = e.down;
        if (e.down) {
          queue.key_down_time[e.code] = e.time;
          queue.repeats[e.code] = 0;
          pressed = !is_modifier(e.code);
          queue.tab_handed = queue.tab_handed || e.code == kTab;
        }
      }
    } else if (e.kind == InputEvent::kChar) {
      // The key that typed the character comes right before it.
      if (button_moved || keyboard_moving || presses > 1 || (presses == 1 && !after_press)) break;
      io.AddInputCharacter(static_cast<unsigned int>(e.code));
      typed = characters = true;
    } else if (e.kind == InputEvent::kButton) {
      if (queue.buttons[e.code] != e.down) {
        if (button_changed[e.code] || moved || typed || any_repeat || wheeled) break;
        button_changed[e.code] = true;
        button_moved = true;
        queue.buttons[e.code] = e.down;
        if (e.down) {
          // One more in a run of clicks when it follows the last one soon
          // enough and near enough, as the UI library counts them.
          const float dx = e.x - queue.click_x[e.code], dy = e.y - queue.click_y[e.code];
          const bool again = queue.click_count[e.code] > 0 &&
                             e.time - queue.click_time[e.code] < static_cast<double>(io.MouseDoubleClickTime) &&
                             dx * dx + dy * dy < io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
          queue.click_count[e.code] = again ? queue.click_count[e.code] + 1 : 1;
          queue.click_time[e.code] = e.time;
          queue.click_x[e.code] = e.x;
          queue.click_y[e.code] = e.y;
          queue.frame_clicks[e.code] = queue.click_count[e.code];
        }
      }
      queue.x = e.x;
      queue.y = e.y;
      queue.has_position = true;
    } else if (e.kind == InputEvent::kWheel) {
      // The UI library scrolls the window under the pointer when the frame
      // starts, before any widget sees the frame's click.
      if (button_moved) break;
      if (!wheeled) {
        wheel_x = e.x;
        wheel_y = e.y;
      }
      wheeled = true;
      io.MouseWheelH += e.wheel_x;
      io.MouseWheel += e.wheel_y;
      queue.x = e.x;
      queue.y = e.y;
      queue.has_position = true;
    } else {
      const bool elsewhere = !queue.has_position || e.x != queue.x || e.y != queue.y;
      if (button_moved && elsewhere) break;
      // A hand's tremor while it turns the wheel keeps the notches together;
      // a move off what they were turned over waits for the next frame.
      const float dx = e.x - wheel_x, dy = e.y - wheel_y;
      if (wheeled && dx * dx + dy * dy > io.MouseDragThreshold * io.MouseDragThreshold) break;
      moved = moved || elsewhere;
      queue.x = e.x;
      queue.y = e.y;
      queue.has_position = true;
    }
    if (pressed) ++presses;
    after_press = pressed;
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

double input_queue_held_seconds(const InputQueue& queue, int key) {
  if (key < 0 || key >= static_cast<int>(queue.held.size())) return 0.0;
  return queue.held[static_cast<size_t>(key)];
}

bool input_queue_waiting(const InputQueue& queue, const ImGuiIO& io, double until) {
  if (!queue.events.empty()) return true;
  if (!repeats_read(io)) return false;
  for (size_t k = 0; k < queue.keys.size(); ++k) {
    if (next_repeat(queue, k, io.KeyRepeatDelay, io.KeyRepeatRate) <= until) return true;
  }
  return false;
}

void input_queue_after_new_frame(const InputQueue& queue, ImGuiIO& io) {
  for (size_t b = 0; b < queue.buttons.size(); ++b) {
    if (!io.MouseClicked[b] || queue.frame_clicks[b] == 0) continue;
    const auto count = static_cast<ImU16>(queue.frame_clicks[b]);
    io.MouseClickedCount[b] = count;
    io.MouseClickedLastCount[b] = count;
    io.MouseDoubleClicked[b] = count == 2;
  }

  type_in_text_field(io);
  // The UI library repeats a held key when a repeat moment lies between its
  // down duration less the frame's time step and its down duration, and the
  // editor's widgets count the moments from io.KeysDownDurationPrev to it
  // (ui/key_presses.h). A key the queue repeated this frame gets a duration
  // just past its last repeat's moment (by half the step, at most half the
  // period) and a previous duration just short of the moment of its first
  // repeat in this frame; any other held key a duration short of the delay,
  // so the UI library adds no repeat of its own, and so does a key typed as
  // text in the frame of its press, whose press the field took as text.
  const double delay = io.KeyRepeatDelay;
  const double rate = io.KeyRepeatRate;
  if (delay <= 0.0) return;
  const double step = std::max(static_cast<double>(io.DeltaTime), 1e-6);
  const double period = std::max(rate, 0.0);
  const double half = 0.5 * (rate > 0.0 ? std::min(step, rate) : step);
  for (size_t k = 0; k < queue.keys.size(); ++k) {
    // Up, or pressed this frame (unless typed as text).
    if (!queue.keys[k] || (io.KeysDownDuration[k] <= 0.0f && !queue.typed_down[k])) continue;
    double duration = 0.0, before = 0.0;
    if (queue.frame_repeats[k] > 0) {
      duration = delay + static_cast<double>(queue.repeats[k] - 1) * period + half;
      before = delay + static_cast<double>(queue.repeats[k] - queue.frame_repeats[k]) * period - half;
    } else {
      duration = before = std::clamp(queue.hand_time - queue.key_down_time[k], 1e-6, delay * 0.5);
    }
    io.KeysDownDuration[k] = static_cast<float>(duration);
    io.KeysDownDurationPrev[k] = static_cast<float>(before);
  }
  repeat_in_text_field(queue, io);
}
