// The editor's input queue fed as the window system would at a low frame rate:
// several transitions and characters between two frames, each with the time it
// happened. Each case runs real UI frames over the queue and records what the
// widgets could see frame by frame, or what real text widgets end up holding.
#include "shell/input_queue.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ui/key_presses.h"
#include "ui/renderer_window.h"
#include "ui/text_editor.h"

namespace input_queue_test {

// GLFW key codes.
constexpr int kEnter = 257, kTab = 258, kBackspace = 259, kDelete = 261;
constexpr int kRight = 262, kLeft = 263, kDown = 264, kUp = 265, kHome = 268, kEnd = 269;
constexpr int kSpace = 32, kLeftShift = 340, kLeftControl = 341, kKeyH = 'H';

// Events between two frames, timed from `t` (the last frame's hand-over) on.
using Events = std::function<void(InputQueue&, double t)>;

// A key pressed and released as a typist does, with the character it types
// (none for 0), 10 ms per event.
void tap(InputQueue& q, double& t, int key, unsigned int character = 0) {
  input_queue_key(q, key, true, t += 0.01);
  if (character != 0) input_queue_char(q, character, t += 0.01);
  input_queue_key(q, key, false, t += 0.01);
}
// Typing a text: letters, '\n' as Return, '\b' as Backspace.
void type(InputQueue& q, double& t, const std::string& text) {
  for (const char c : text) {
    if (c == '\n') {
      tap(q, t, kEnter);
    } else if (c == '\b') {
      tap(q, t, kBackspace);
    } else {
      tap(q, t, 'A' + (c >= 'a' && c <= 'z' ? c - 'a' : 0), static_cast<unsigned char>(c));
    }
  }
}
void click_at(InputQueue& q, double& t, float x, float y) {
  input_queue_button(q, 0, true, x, y, t += 0.01);
  input_queue_button(q, 0, false, x, y, t += 0.05);
}

struct FrameCase {
  const char* what;
  Events events;  // all between two frames
  std::function<std::string()> look;
  std::vector<std::string> frames;
  double step = 1.0;  // seconds between frames
  bool dragging = false;  // the button went down at 10 some frames before
};

class InputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 400);
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // The key map the GLFW back-end sets, and the UI library's usual timings.
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, kTab},     {ImGuiKey_LeftArrow, kLeft}, {ImGuiKey_RightArrow, kRight},
        {ImGuiKey_UpArrow, kUp},  {ImGuiKey_DownArrow, kDown}, {ImGuiKey_Home, kHome},
        {ImGuiKey_End, kEnd},     {ImGuiKey_Delete, kDelete},  {ImGuiKey_Backspace, kBackspace},
        {ImGuiKey_Enter, kEnter}, {ImGuiKey_A, 'A'},           {ImGuiKey_C, 'C'},
        {ImGuiKey_V, 'V'},        {ImGuiKey_X, 'X'},           {ImGuiKey_Y, 'Y'},
        {ImGuiKey_Z, 'Z'},        {ImGuiKey_Space, kSpace}};
    for (const auto& [imgui_key, glfw_key] : keys) io.KeyMap[imgui_key] = glfw_key;
    io.KeyRepeatDelay = 0.25f;
    io.KeyRepeatRate = 0.05f;
    io.MouseDoubleClickTime = 0.30f;
    io.MouseDoubleClickMaxDist = 6.0f;
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // The next case of a table starts from nothing: a fresh UI context (no field
  // still active from the last case) and an empty queue.
  void start_afresh() {
    TearDown();
    SetUp();
    queue_ = InputQueue{};
  }
  // The borderless window at the top left that holds a case's text field.
  static void begin_field_window(ImVec2 size) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("Field", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  }

  // One frame as the main loop runs it, `step` seconds after the last: the
  // queue's share, the UI frame and the queue's judgement of its times, then
  // `look`, which describes what a widget sees.
  std::string frame(const std::function<std::string()>& look, double step = 1.0) {
    ImGuiIO& io = ImGui::GetIO();
    now_ += step;
    io.DeltaTime = static_cast<float>(step);
    io.MousePos = ImVec2(0, 0);  // the back-end's poll: the window has the mouse
    input_queue_hand_frame(queue_, io, now_);
    ImGui::NewFrame();
    input_queue_after_new_frame(queue_, io);
    std::string seen = look();
    ImGui::Render();
    return seen;
  }
  // Runs each case from a fresh queue: a quiet frame, the events, then one
  // frame for each expected sight.
  void run(const std::vector<FrameCase>& cases) {
    for (const FrameCase& c : cases) {
      SCOPED_TRACE(c.what);
      queue_ = InputQueue{};
      if (c.dragging) {
        input_queue_button(queue_, 0, true, 10, 10, now_ + 0.01);
        frame(c.look, c.step);
      }
      frame(c.look, c.step);  // a quiet frame: no transition has been handed yet
      c.events(queue_, now_);
      std::vector<std::string> seen;
      for (size_t i = 0; i < c.frames.size(); ++i) seen.push_back(frame(c.look, c.step));
      EXPECT_EQ(seen, c.frames);
      EXPECT_TRUE(queue_.events.empty());
    }
  }
  // Frames `step` apart until `until`, each reported the events that happened
  // by its time (the times are offsets from the first of these frames' start);
  // returns each frame's time and what `look` saw in it.
  struct Seen {
    double time;
    std::string what;
  };
  std::vector<Seen> play(std::vector<std::pair<double, std::function<void(double)>>> events,
                         const std::function<std::string()>& look, double step, double until) {
    const double start = now_;
    std::vector<Seen> seen;
    size_t next = 0;
    while (now_ - start < until) {
      for (; next < events.size() && start + events[next].first <= now_ + step; ++next) {
        events[next].second(start + events[next].first);
      }
      std::string what = frame(look, step);
      seen.push_back({now_ - start, std::move(what)});
    }
    return seen;
  }
  // The frames, counted from the first at or after `time`, until one whose
  // sight holds `what`; -1 when none does.
  static int frames_until(const std::vector<Seen>& seen, double time, const std::string& what) {
    int count = 0;
    for (const Seen& s : seen) {
      if (s.time < time) continue;
      if (s.what.find(what) != std::string::npos) return count;
      ++count;
    }
    return -1;
  }

  // Frames until the queue is worked off, and one more.
  void work_off(const std::function<std::string()>& look) {
    for (int i = 0; i < 200 && !queue_.events.empty(); ++i) frame(look);
    frame(look);
  }

  static std::string mouse() {
    const ImGuiIO& io = ImGui::GetIO();
    std::string text = std::to_string(static_cast<int>(io.MousePos.x));
    if (ImGui::IsMouseClicked(0)) text += " pressed";
    if (ImGui::IsMouseReleased(0)) text += " released";
    if (io.MouseDown[0]) text += " down";
    if (io.KeyCtrl) text += " ctrl";
    if (io.MouseWheel != 0.0f) text += " wheel " + std::to_string(static_cast<int>(io.MouseWheel));
    return text;
  }
  static std::string enter() {
    std::string text;
    if (ImGui::IsKeyPressed(kEnter, false)) text += "pressed";
    if (ImGui::IsKeyReleased(kEnter)) text += "released";
    return text.empty() ? "-" : text;
  }
  // The characters, Return and Backspace presses (with repeats), clicks and
  // Ctrl a frame shows.
  static std::string typing() {
    const ImGuiIO& io = ImGui::GetIO();
    std::string text;
    for (const ImWchar c : io.InputQueueCharacters) text += static_cast<char>(c);
    if (ImGui::IsKeyPressed(kEnter)) text += "<ret>";
    if (ImGui::IsKeyPressed(kBackspace)) text += "<bs>";
    if (ImGui::IsMouseClicked(0)) text += "<press>";
    if (ImGui::IsMouseReleased(0)) text += "<release>";
    if (io.KeyCtrl) text += "<ctrl>";
    return text.empty() ? "-" : text;
  }
  static std::string clicks() {
    if (!ImGui::IsMouseClicked(0)) return "-";
    return std::to_string(ImGui::GetMouseClickedCount(0)) + (ImGui::IsMouseDoubleClicked(0) ? " double" : "");
  }
  // Backspace's press and repeats in a frame, counted as a text widget counts
  // them ("-" for none), in a frame where a text field has the keyboard: it
  // asks for text input in the next frame, as the UI library's fields and the
  // editor's text widget do, so the queue makes repeats.
  static std::string backspaces_in_text() {
    ImGui::GetCurrentContext()->WantTextInputNextFrame = 1;
    const int presses = ui_key_presses(kBackspace);
    return presses == 0 ? "-" : std::to_string(presses);
  }
  // Space pressed (with repeats) and clicks.
  static std::string space() {
    std::string text;
    if (ImGui::IsKeyPressed(kSpace, true)) text += "<space>";
    if (ImGui::IsMouseClicked(0)) text += "<press>";
    return text.empty() ? "-" : text;
  }

  ImGuiContext* context_ = nullptr;
  InputQueue queue_;
  double now_ = 0.0;
};

TEST_F(InputQueueTest, TransitionsBetweenTwoFramesAreHandedInOrder) {
  const auto at = [](double t, int i) { return t + 0.01 * i; };
  const std::vector<FrameCase> cases = {
      {"a key tapped between two frames is pressed, then released",
       [&](InputQueue& q, double t) {
         input_queue_key(q, kEnter, true, at(t, 1));
         input_queue_key(q, kEnter, false, at(t, 2));
       },
       enter,
       {"pressed", "released", "-"}},
      {"two taps are two presses",
       [&](InputQueue& q, double t) {
         for (int i = 0; i < 2; ++i) {
           input_queue_key(q, kEnter, true, at(t, 2 * i + 1));
           input_queue_key(q, kEnter, false, at(t, 2 * i + 2));
         }
       },
       enter,
       {"pressed", "released", "pressed", "released"}},
      {"a click between two frames is pressed and released where it was made",
       [&](InputQueue& q, double t) {
         input_queue_button(q, 0, true, 10, 10, at(t, 1));
         input_queue_button(q, 0, false, 10, 10, at(t, 2));
         input_queue_move(q, 90, 10, at(t, 3));
       },
       mouse,
       {"10 pressed down", "10 released", "90"}},
      {"a drag moved and released in one frame takes its last position before it ends",
       [&](InputQueue& q, double t) {
         input_queue_move(q, 40, 10, at(t, 1));
         input_queue_move(q, 50, 10, at(t, 2));
         input_queue_button(q, 0, false, 50, 10, at(t, 3));
       },
       mouse,
       {"50 down", "50 released", "50"},
       1.0,
       true},
      {"Ctrl held for a click is held in the frames of its press and its release",
       [&](InputQueue& q, double t) {
         input_queue_key(q, kLeftControl, true, at(t, 1));
         input_queue_button(q, 0, true, 20, 10, at(t, 2));
         input_queue_button(q, 0, false, 20, 10, at(t, 3));
         input_queue_key(q, kLeftControl, false, at(t, 4));
       },
       mouse,
       {"20 pressed down ctrl", "20 released ctrl", "20"}},
      {"the wheel turned and the pointer moved off: the notches come where they were turned, together",
       [&](InputQueue& q, double t) {
         input_queue_move(q, 20, 10, at(t, 1));
         input_queue_wheel(q, 0, 1, 20, 10, at(t, 2));
         input_queue_wheel(q, 0, 1, 20, 10, at(t, 3));
         input_queue_move(q, 90, 10, at(t, 4));
       },
       mouse,
       {"20 wheel 2", "90"}},
      {"a hand's tremor between notches keeps them together",
       [&](InputQueue& q, double t) {
         input_queue_move(q, 40, 10, at(t, 1));
         input_queue_wheel(q, 0, -1, 40, 10, at(t, 2));
         input_queue_move(q, 42, 11, at(t, 3));
         input_queue_wheel(q, 0, -1, 42, 11, at(t, 4));
         input_queue_move(q, 41, 10, at(t, 5));
         input_queue_wheel(q, 0, -1, 41, 10, at(t, 6));
         input_queue_move(q, 60, 10, at(t, 7));
       },
       mouse,
       {"41 wheel -3", "60"}},
      {"Ctrl pressed after the wheel turned: the notches are seen without it",
       [&](InputQueue& q, double t) {
         input_queue_wheel(q, 0, -1, 20, 10, at(t, 1));
         input_queue_key(q, kLeftControl, true, at(t, 2));
         input_queue_key(q, kLeftControl, false, at(t, 3));
       },
       mouse,
       {"20 wheel -1", "20 ctrl", "20"}},
      {"Ctrl let go after Ctrl+wheel: the notches are seen with Ctrl held",
       [&](InputQueue& q, double t) {
         input_queue_key(q, kLeftControl, true, at(t, 1));
         input_queue_wheel(q, 0, -1, 20, 10, at(t, 2));
         input_queue_key(q, kLeftControl, false, at(t, 3));
       },
       mouse,
       {"20 ctrl wheel -1", "20"}},
      {"a click after the wheel, and the wheel after a click, each wait for the next frame",
       [&](InputQueue& q, double t) {
         input_queue_wheel(q, 0, 1, 30, 10, at(t, 1));
         input_queue_button(q, 0, true, 30, 10, at(t, 2));
         input_queue_button(q, 0, false, 30, 10, at(t, 3));
         input_queue_wheel(q, 0, 2, 30, 10, at(t, 4));
       },
       mouse,
       {"30 wheel 1", "30 pressed down", "30 released", "30 wheel 2"}},
      {"a key pressed after a click waits for the frame after the click",
       [&](InputQueue& q, double t) {
         input_queue_button(q, 0, true, 20, 10, at(t, 1));
         input_queue_key(q, kLeftControl, true, at(t, 2));
         input_queue_key(q, kLeftControl, false, at(t, 3));
       },
       mouse,
       {"20 pressed down", "20 down ctrl", "20 down"}},
      {"a Return typed between two characters is handed between them",
       [&](InputQueue& q, double t) { type(q, t, "a\nb"); },
       typing,
       {"a", "<ret>", "b", "-"}},
      {"a Backspace typed between two characters is handed between them",
       [&](InputQueue& q, double t) { type(q, t, "a\bb"); },
       typing,
       {"a", "<bs>", "b", "-"}},
      {"characters with a Shift press between them share a frame",
       [&](InputQueue& q, double t) {
         input_queue_char(q, 'x', at(t, 1));
         input_queue_key(q, kLeftShift, true, at(t, 2));
         input_queue_char(q, 'Y', at(t, 3));
         input_queue_key(q, kLeftShift, false, at(t, 4));
       },
       typing,
       {"xY", "-"}},
      {"what is typed after a click waits for the frame after its release",
       [&](InputQueue& q, double t) {
         click_at(q, t, 30, 10);
         type(q, t, "c");
       },
       typing,
       {"<press>", "<release>", "c", "-"}},
      {"what is typed before a click is handed in a frame before it",
       [&](InputQueue& q, double t) {
         input_queue_char(q, 'a', at(t, 1));
         input_queue_button(q, 0, true, 30, 10, at(t, 2));
         input_queue_button(q, 0, false, 30, 10, at(t, 3));
       },
       typing,
       {"a", "<press>", "<release>"}},
      {"Ctrl pressed after a character waits, so the character is not read as a shortcut",
       [&](InputQueue& q, double t) {
         input_queue_char(q, 'a', at(t, 1));
         input_queue_key(q, kLeftControl, true, at(t, 2));
       },
       typing,
       {"a", "<ctrl>"}},
  };
  run(cases);
}

// The notches act on the window they were turned over: turned over the left
// one, with the pointer moved over the right one before the frame came, they
// scroll the left one only.
TEST_F(InputQueueTest, TheWheelScrollsTheWindowItWasTurnedOver) {
  const auto scrolled = [] {
    std::string text;
    for (const char* name : {"Left", "Right"}) {
      ImGui::SetNextWindowPos(ImVec2(name[0] == 'L' ? 0.0f : 200.0f, 0.0f));
      ImGui::SetNextWindowSize(ImVec2(200, 200));
      ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      for (int line = 0; line < 100; ++line) ImGui::Text("line %d", line);
      if (ImGui::GetScrollY() > 0.0f) text += text.empty() ? name : std::string(" ") + name;
      ImGui::End();
    }
    return text.empty() ? "-" : text;
  };
  run({{"turned over the left window, the pointer then over the right one",
        [](InputQueue& q, double t) {
          input_queue_move(q, 100, 100, t + 0.01);
          input_queue_wheel(q, 0, -3, 100, 100, t + 0.02);
          input_queue_move(q, 300, 100, t + 0.03);
        },
        scrolled,
        {"Left", "Left"}}});
}

TEST_F(InputQueueTest, ClicksCountByTheTimesTheyWereMade) {
  const std::vector<FrameCase> cases = {
      {"a double-click made between two frames at a frame a second is one",
       [](InputQueue& q, double t) {
         click_at(q, t, 50, 50);
         click_at(q, t, 51, 50);
       },
       clicks,
       {"1", "-", "2 double", "-"}},
      {"a third click soon after is a triple click, not a second double-click",
       [](InputQueue& q, double t) {
         for (int i = 0; i < 3; ++i) click_at(q, t, 50, 50);
       },
       clicks,
       {"1", "-", "2 double", "-", "3", "-"}},
      {"two clicks half a second apart are two single clicks, however quickly their frames come",
       [](InputQueue& q, double t) {
         click_at(q, t, 50, 50);
         t += 0.5;
         click_at(q, t, 50, 50);
       },
       clicks,
       {"1", "-", "1", "-"},
       1.0 / 60.0},
      {"two quick clicks far apart are two single clicks",
       [](InputQueue& q, double t) {
         click_at(q, t, 50, 50);
         click_at(q, t, 80, 50);
       },
       clicks,
       {"1", "-", "1", "-"}},
  };
  run(cases);
}

TEST_F(InputQueueTest, KeysRepeatByHowLongTheyWereHeld) {
  // A Backspace tapped for a tenth of a second around a click is seen held in
  // two frames a second apart; it was not held for the repeat delay.
  frame(backspaces_in_text);
  input_queue_key(queue_, kBackspace, true, now_ + 0.01);
  input_queue_button(queue_, 0, true, 10, 10, now_ + 0.02);
  input_queue_button(queue_, 0, false, 10, 10, now_ + 0.05);
  input_queue_key(queue_, kBackspace, false, now_ + 0.11);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(frame(backspaces_in_text));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "-", "-"}));

  // Held between frames that come far apart, a key in a text field gives every
  // repeat its time earned (0.25 s after the press, then every 0.05 s), all in
  // the frame after its press, and its release in the next.
  const std::vector<FrameCase> held = {
      {"held for a second between frames a second apart: the press and 15 repeats",
       [](InputQueue& q, double t) {
         input_queue_key(q, kBackspace, true, t + 0.01);
         input_queue_key(q, kBackspace, false, t + 1.0);
       },
       backspaces_in_text,
       {"1", "15", "-"}},
      {"held for 0.36 s: the press and 3 repeats, whatever the frames",
       [](InputQueue& q, double t) {
         input_queue_key(q, kBackspace, true, t + 0.01);
         input_queue_key(q, kBackspace, false, t + 0.37);
       },
       backspaces_in_text,
       {"1", "3", "-"},
       3.0},
  };
  run(held);

  // Where no text field has the keyboard nothing reads a repeat: a key held
  // for a second is seen pressed once and down until its release.
  run({{"held for a second with no text field",
        [](InputQueue& q, double t) {
          input_queue_key(q, kBackspace, true, t + 0.01);
          input_queue_key(q, kBackspace, false, t + 1.0);
        },
        [] {
          const int presses = ui_key_presses(kBackspace);
          return std::to_string(presses) + (ImGui::IsKeyDown(kBackspace) ? " down" : "");
        },
        {"1 down", "0"}}});

  // Keys that type characters are repeated by the window system itself, as
  // characters: a Space held for a second gives its press alone, and a click
  // after it waits for no repeat.
  run({{"Space held for a second, then a click",
        [](InputQueue& q, double t) {
          input_queue_key(q, kSpace, true, t + 0.01);
          input_queue_key(q, kSpace, false, t + 1.0);
          input_queue_button(q, 0, true, 10, 10, t + 1.1);
          input_queue_button(q, 0, false, 10, 10, t + 1.2);
        },
        space,
        {"<space>", "<press>", "-"}}});

  // A Backspace held on from 0.01 s after a frame, with frames coming at
  // uneven times: a frame hands every repeat due by then (0.25 s after the
  // press, then every 0.05 s) that the frames before did not.
  const struct {
    double step;
    const char* seen;
  } frames[] = {{0.10, "1"}, {0.10, "-"}, {0.12, "2"},  {0.01, "-"},
                {0.04, "1"}, {0.01, "-"}, {1.00, "20"}, {0.003, "-"}};
  queue_ = InputQueue{};
  frame(backspaces_in_text);
  input_queue_key(queue_, kBackspace, true, now_ + 0.01);
  for (size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(frame(backspaces_in_text, frames[i].step), frames[i].seen);
  }
}

TEST_F(InputQueueTest, KeysRepeatAtTheirDueTimesAtFullFrameRate) {
  // At 60 frames a second the press is seen in the first frame after it and
  // each repeat in the first frame at or after its moment; the key is let go
  // 0.99 s after the press.
  const double step = 1.0 / 60.0;
  frame(backspaces_in_text, step);
  const double pressed_at = now_ + 0.001;
  input_queue_key(queue_, kBackspace, true, pressed_at);
  std::vector<double> seen;
  for (int i = 0; i < 90; ++i) {
    if (now_ <= pressed_at + 0.99 && now_ + step > pressed_at + 0.99) {
      input_queue_key(queue_, kBackspace, false, pressed_at + 0.99);
    }
    if (frame(backspaces_in_text, step) == "1") seen.push_back(now_);
  }
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_LT(seen[0] - pressed_at, step);
  for (size_t n = 1; n < seen.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "repeat " << n);
    const double due = pressed_at + 0.25 + 0.05 * static_cast<double>(n - 1);
    EXPECT_GE(seen[n], due);
    EXPECT_LT(seen[n], due + step + 1e-9);
  }
}

// The queue the renderer window's held-key hook reads in the test below.
const InputQueue*& hooked_queue() {
  static const InputQueue* queue = nullptr;
  return queue;
}
double hooked_held_seconds(int key) { return input_queue_held_seconds(*hooked_queue(), key); }

// Right held from mid-frame for a while, at a frame a second (where a frame
// sees it down for a whole second whatever part of it it was held) and at 60
// frames a second: the camera's flight the renderer window reads from the
// frame moves as far as the time held earns, and no further in any frame after
// the one that counts the release. With Ctrl held around it, Right moves no
// camera and steps by its press and repeats (16 in 0.99 s), as the Sequencer's
// Ctrl+Right reads it.
TEST_F(InputQueueTest, AHeldArrowFliesByTheTimeItWasDownAndStopsAtItsRelease) {
  struct Case {
    double held, fps;
    bool ctrl;
    int presses;  // Right presses seen with Ctrl (with repeats)
  };
  const Case cases[] = {{0.1, 1, false, 0},  {2.0, 1, false, 0},  {3.0, 1, false, 0}, {0.1, 60, false, 0},
                        {2.0, 60, false, 0}, {3.0, 60, false, 0}, {0.99, 1, true, 16}};
  hooked_queue() = &queue_;
  viewport_key_hooks().held_seconds = hooked_held_seconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " s at " << c.fps << " fps"
                                    << (c.ctrl ? " with Ctrl" : ""));
    const double step = 1.0 / c.fps;
    queue_ = InputQueue{};
    ViewportArrowChords chords;
    double moved = 0.0, last_move = 0.0;
    int presses = 0;
    const auto look = [&] {
      ViewportArrowKeys keys = viewport_arrow_keys_now();
      viewport_arrow_chords_apply(chords, keys);
      vec3 steps[4];
      const int count = viewport_arrow_steps(keys, steps);
      for (int i = 0; i < count; ++i) {
        moved += steps[i].x;
        last_move = now_;
      }
      // With Ctrl over its keys the Sequencer takes the arrows as text.
      if (ImGui::GetIO().KeyCtrl) {
        ImGui::GetIO().WantTextInput = true;
        presses += ui_key_presses(kRight);
      }
      return std::string();
    };
    frame(look, step);
    const double pressed = now_ + 0.3 * step, released = pressed + c.held;
    std::vector<std::pair<double, std::function<void()>>> events = {
        {pressed, [&] { input_queue_key(queue_, kRight, true, pressed); }},
        {released, [&] { input_queue_key(queue_, kRight, false, released); }}};
    if (c.ctrl) {
      events.insert(events.begin(),
                    {pressed - 0.01, [&] { input_queue_key(queue_, kLeftControl, true, pressed - 0.01); }});
      events.push_back({released + 0.01, [&] { input_queue_key(queue_, kLeftControl, false, released + 0.01); }});
    }
    // Each event is reported to the first frame after it; frames go on for 70
    // seconds past the release (the repeats of 3 s handed one a frame kept
    // Right down for the UI library for about 55 of them).
    size_t next = 0;
    while (now_ < released + 70.0) {
      for (; next < events.size() && events[next].first <= now_ + step; ++next) events[next].second();
      frame(look, step);
    }
    EXPECT_TRUE(queue_.events.empty());
    EXPECT_FALSE(ImGui::IsKeyDown(kRight));
    EXPECT_NEAR(moved, c.ctrl ? 0.0 : kViewportArrowStepsPerSecond * c.held, 1e-3);
    if (!c.ctrl) {
      EXPECT_LT(last_move, released + step) << "moved in a frame after the release";
    }
    EXPECT_EQ(presses, c.presses);
  }
  viewport_key_hooks().held_seconds = nullptr;
}

// A one-line text field of the UI library, as the Event log's filter is, typed
// into and then edited with a held Backspace.
TEST_F(InputQueueTest, AHeldBackspaceTakesACharacterForEachRepeatInOrderWithTheTyping) {
  struct Case {
    const char* what;
    double held;           // seconds Backspace is held, all between two frames
    std::string after;     // typed once it is let go, in the same gap
    double step;           // seconds between frames
    std::string expected;  // what the field holds at the end
  };
  // 20 characters; the press takes one, each repeat (0.25 s after the press,
  // then every 0.05 s) one more.
  const std::string typed = "abcdefghijklmnopqrst";
  const Case cases[] = {
      {"held for a second at a frame a second: 16 characters go", 0.99, "", 1.0, "abcd"},
      {"held for half a second, then typed: 6 characters go before the new ones come", 0.49, "xy", 1.0,
       "abcdefghijklmnxy"},
      {"held for a second at 60 frames a second", 0.99, "", 1.0 / 60.0, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    char text[64] = "";
    const auto draw = [&]() -> std::string {
      begin_field_window(ImVec2(300, 60));
      ImGui::InputText("##line", text, sizeof(text));
      ImGui::End();
      return "";
    };
    frame(draw);
    double t = now_;
    click_at(queue_, t, 40, 15);
    type(queue_, t, typed);
    work_off(draw);
    ASSERT_EQ(text, typed);

    t = now_;
    const double pressed_at = t + 0.01;
    input_queue_key(queue_, kBackspace, true, pressed_at);
    if (c.step >= 1.0) {
      input_queue_key(queue_, kBackspace, false, pressed_at + c.held);
      t = pressed_at + c.held;
      type(queue_, t, c.after);
      work_off(draw);
    } else {
      // The release reaches the queue before the first frame after it.
      while (now_ + c.step < pressed_at + c.held) frame(draw, c.step);
      input_queue_key(queue_, kBackspace, false, pressed_at + c.held);
      for (int i = 0; i < 5; ++i) frame(draw, c.step);
    }
    EXPECT_EQ(text, c.expected);
  }
}

// At a frame a second nothing waits behind a held key's repeats. Where no text
// field has the keyboard (the Renderer) a held arrow makes none: a Space, or
// Ctrl+H, pressed 0.3 s after holds of 2 s is taken in the first or second
// frame after it, and taken once. In a text field (the UI library's, and the
// editor's text widget) a Backspace held for 3 s takes as many characters as
// its press and repeats give (0.25 s after the press, then every 0.05 s: 57),
// all of them by the frame that hands its release over, and a character typed
// 0.3 s after the release comes after them within two frames. At 60 frames a
// second the same holds.
TEST_F(InputQueueTest, NothingWaitsBehindAHeldKeysRepeats) {
  using Events = std::vector<std::pair<double, std::function<void(double)>>>;
  const auto key = [this](int code, bool down) {
    return [this, code, down](double at) { input_queue_key(queue_, code, down, at); };
  };
  struct KeyCase {
    const char* what;
    std::vector<int> held;  // keys held 2 s each, one after another
    int then;               // pressed 0.3 s after the last release
    bool ctrl;              // with Ctrl
  };
  const KeyCase key_cases[] = {
      {"Right held 2 s, then Space", {kRight}, kSpace, false},
      {"Right, then Left held 2 s, then Ctrl+H", {kRight, kLeft}, kKeyH, true},
      {"Backspace held 2 s outside a text field, then Space", {kBackspace}, kSpace, false},
  };
  for (const double fps : {1.0, 60.0}) {
    for (const KeyCase& c : key_cases) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << fps << " fps");
      queue_ = InputQueue{};
      bool paused = false, help = false;
      int toggles = 0, presses = 0;
      // As the editor reads them: Space pauses, Ctrl+H shows or hides the
      // Help, and the held arrows are pressed (with repeats) how often.
      const auto look = [&]() -> std::string {
        const ImGuiIO& io = ImGui::GetIO();
        std::string seen;
        if (!io.KeyCtrl && ImGui::IsKeyPressed(kSpace, false)) {
          paused = !paused;
          ++toggles;
          seen += "<space>";
        }
        if (io.KeyCtrl && ImGui::IsKeyPressed(kKeyH, false)) {
          help = !help;
          ++toggles;
          seen += "<help>";
        }
        for (const int held : c.held) presses += ui_key_presses(held);
        return seen;
      };
      frame(look, 1.0 / fps);
      Events events;
      double t = 0.3;
      for (const int held : c.held) {
        events.emplace_back(t, key(held, true));
        events.emplace_back(t + 2.0, key(held, false));
        t += 2.0 + 0.3;
      }
      if (c.ctrl) events.emplace_back(t - 0.05, key(kLeftControl, true));
      events.emplace_back(t, key(c.then, true));
      events.emplace_back(t + 0.1, key(c.then, false));
      if (c.ctrl) events.emplace_back(t + 0.15, key(kLeftControl, false));
      const std::vector<Seen> seen = play(events, look, 1.0 / fps, t + 5.0);
      const int frames = frames_until(seen, t, c.then == kSpace ? "<space>" : "<help>");
      EXPECT_GE(frames, 0) << "never taken";
      EXPECT_LE(frames, 1) << "taken in frame " << frames + 1 << " after it";
      EXPECT_EQ(toggles, 1);
      EXPECT_TRUE(c.then == kSpace ? paused : help);
      EXPECT_EQ(presses, static_cast<int>(c.held.size())) << "a held key repeated where nothing reads repeats";
      EXPECT_TRUE(queue_.events.empty());
    }
  }

  // 70 characters, the last 57 of them to go.
  const std::string typed = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr";
  const std::string kept = typed.substr(0, typed.size() - 57);
  for (const bool editor_widget : {false, true}) {
    for (const double fps : {1.0, 60.0}) {
      SCOPED_TRACE(testing::Message() << (editor_widget ? "the editor's text widget" : "the UI library's text field")
                                      << " at " << fps << " fps");
      start_afresh();
      char text[128] = "";
      TextEditor text_editor;
      bool released = false;
      const auto draw = [&]() -> std::string {
        begin_field_window(ImVec2(390, 100));
        if (editor_widget) {
          text_editor.Render("##editor");
        } else {
          ImGui::InputText("##line", text, sizeof(text));
        }
        ImGui::End();
        // The frame that hands the release over, and the text from then on.
        released = released || ImGui::IsKeyReleased(kBackspace);
        return released ? (editor_widget ? text_editor.GetText() : std::string(text)) : "-";
      };
      frame(draw);
      double t = now_;
      click_at(queue_, t, 40, 15);
      type(queue_, t, typed);
      work_off(draw);
      ASSERT_EQ(editor_widget ? text_editor.GetText() : std::string(text), typed);

      // Held for 3 s (3.01, off the moment of a repeat), x typed 0.3 s after.
      const double step = 1.0 / fps;
      const Events events = {{0.3, key(kBackspace, true)},
                             {3.31, key(kBackspace, false)},
                             {3.61, key('X', true)},
                             {3.61, [this](double at) { input_queue_char(queue_, 'x', at); }},
                             {3.65, key('X', false)}};
      const std::vector<Seen> seen = play(events, draw, step, 8.0);
      const auto release = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.what != "-"; });
      ASSERT_NE(release, seen.end());
      // At a frame a second the x comes in the same frame as the release.
      EXPECT_TRUE(release->what == kept || release->what == kept + "x")
          << "at the frame that hands the release over: " << release->what;
      const int frames = frames_until(seen, 3.61, kept + "x");
      EXPECT_GE(frames, 0) << "x never came";
      EXPECT_LE(frames, 1) << "x came in frame " << frames + 1 << " after it";
      EXPECT_EQ(seen.back().what, kept + "x");
    }
  }
}

// The editing keys held in the UI library's fields (a one-line one, and a
// multi-line one for Up and Down), with Ctrl or Shift held around them where
// given, then a character typed: at a frame a second, where a frame hands the
// field a second's repeats at once, each key does what it does at 60 frames a
// second, where the field takes them one a frame itself. Held 0.99 s, a key
// acts 16 times (its press, and a repeat 0.25 s after it, then every 0.05 s).
TEST_F(InputQueueTest, AHeldEditingKeyDoesInAFrameWhatItsRepeatsDoOneAFrame) {
  struct Case {
    const char* what;
    bool multi_line;
    std::string text;      // typed first
    int before;            // a key tapped before the hold (0 for none)
    bool ctrl_before;      // with Ctrl
    int modifier;          // held around the hold (0 for none)
    int key;               // held
    std::string expected;  // the field at the end, an x typed after the hold
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const std::string words = "aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr ss";
  const std::string lines = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr\ns\nt";
  const Case cases[] = {
      {"Backspace", false, letters, 0, false, 0, kBackspace, "abcdefghijx"},
      {"Delete at the start", false, letters, kHome, false, 0, kDelete, "xqrstuvwxyz"},
      {"Left", false, letters, 0, false, 0, kLeft, "abcdefghijxklmnopqrstuvwxyz"},
      {"Right from the start", false, letters, kHome, false, 0, kRight, "abcdefghijklmnopxqrstuvwxyz"},
      {"Shift+Left", false, letters, 0, false, kLeftShift, kLeft, "abcdefghijx"},
      {"Ctrl+Backspace", false, words, 0, false, kLeftControl, kBackspace, ""},
      {"Ctrl+Left", false, words, 0, false, kLeftControl, kLeft, ""},
      {"Up", true, lines, 0, false, 0, kUp, ""},
      {"Down from the start", true, lines, kHome, true, 0, kDown, ""},
  };
  for (const Case& c : cases) {
    std::string at_full_speed;
    for (const double fps : {60.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << fps << " fps");
      start_afresh();
      char text[128] = "";
      const auto draw = [&]() -> std::string {
        begin_field_window(ImVec2(390, 390));
        if (c.multi_line) {
          ImGui::InputTextMultiline("##field", text, sizeof(text), ImVec2(370, 370));
        } else {
          ImGui::InputText("##line", text, sizeof(text));
        }
        ImGui::End();
        return "";
      };
      frame(draw);
      double t = now_;
      click_at(queue_, t, 40, 15);
      type(queue_, t, c.text);
      work_off(draw);
      ASSERT_EQ(std::string(text), c.text);
      if (c.before != 0) {
        t = now_;
        if (c.ctrl_before) input_queue_key(queue_, kLeftControl, true, t += 0.01);
        tap(queue_, t, c.before);
        if (c.ctrl_before) input_queue_key(queue_, kLeftControl, false, t += 0.01);
        work_off(draw);
      }
      // Held from 0.3 s after a frame, each event reported to the first frame
      // after it; x typed 0.3 s after the release.
      std::vector<std::pair<double, std::function<void(double)>>> events;
      const auto key = [this](int code, bool down) {
        return [this, code, down](double at) { input_queue_key(queue_, code, down, at); };
      };
      if (c.modifier != 0) events.emplace_back(0.25, key(c.modifier, true));
      events.emplace_back(0.3, key(c.key, true));
      events.emplace_back(1.29, key(c.key, false));
      if (c.modifier != 0) events.emplace_back(1.34, key(c.modifier, false));
      events.emplace_back(1.6, key('X', true));
      events.emplace_back(1.6, [this](double at) { input_queue_char(queue_, 'x', at); });
      events.emplace_back(1.65, key('X', false));
      play(events, draw, 1.0 / fps, 6.0);
      EXPECT_TRUE(queue_.events.empty());
      if (fps == 60.0) {
        at_full_speed = text;
        if (!c.expected.empty()) {
          EXPECT_EQ(at_full_speed, c.expected);
        }
      } else {
        EXPECT_EQ(std::string(text), at_full_speed);
      }
    }
  }
}

// Two windows: the editor's text widget, drawn first, and below it the UI
// library's own text fields (a multi-line one above a one-line one), as the
// Shader Editor and the Event log's filter are; each case clicks one, types,
// and reads what each holds.
TEST_F(InputQueueTest, TypedTextGoesWhereTheClicksAndKeysBeforeItSentIt) {
  struct Case {
    const char* what;
    Events first;  // worked off before `then`
    Events then;   // all between two frames
    std::string field, line, editor;  // what each holds at the end
  };
  // The widgets' places (window at the origin, no padding around the fields).
  const ImVec2 field(40, 20), line(40, 75), editor(40, 150);
  const auto into = [](ImVec2 at, const std::string& text) {
    return [at, text](InputQueue& q, double t) {
      click_at(q, t, at.x, at.y);
      type(q, t, text);
    };
  };
  // Code points typed one by one, each with a key of its own.
  const auto code_points = [](ImVec2 at, std::vector<unsigned> typed) {
    return [at, typed](InputQueue& q, double t) {
      click_at(q, t, at.x, at.y);
      for (const unsigned c : typed) tap(q, t, 'A', c);
    };
  };
  // A surrogate and a number past U+10FFFF, which no text holds: U+FFFD in
  // every widget (the UI library's fields wrote a surrogate's three bytes into
  // their text, which a project file's writer refuses).
  const std::vector<unsigned> no_text = {'a', 0xD800, 'b', 0xDFFF, 0x110000, 0xE9};
  const std::string no_text_read = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9";
  const Events nothing = [](InputQueue&, double) {};
  const Case cases[] = {
      {"a multi-line text keeps its Returns", nothing, into(field, "a\nb\nc"), "a\nb\nc", "", ""},
      {"code points no text holds reach a field as U+FFFD", nothing, code_points(line, no_text), "", no_text_read, ""},
      {"code points no text holds reach the editor's text widget as U+FFFD", nothing, code_points(editor, no_text), "",
       "", no_text_read},
      {"Backspace takes the character typed just before it", nothing, into(line, "ab\bc"), "", "ac", ""},
      {"the editor's text widget keeps the Returns", nothing, into(editor, "x\ny\n\bz"), "", "", "x\nyz"},
      {"text typed at once after a click goes to the field clicked, not to the widget that had the keyboard",
       into(editor, ""), into(line, "abc"), "", "abc", ""},
      {"text typed at once after a click goes to the widget clicked, not to the field that had the keyboard",
       into(line, ""), into(editor, "abc"), "", "", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    char field_text[64] = "";
    char line_text[64] = "";
    TextEditor text_editor;
    const auto draw = [&]() -> std::string {
      ImGui::SetNextWindowPos(ImVec2(0, 120));
      ImGui::SetNextWindowSize(ImVec2(300, 150));
      ImGui::Begin("Editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      text_editor.Render("##editor");
      ImGui::End();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 110));
      ImGui::Begin("Fields", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::InputTextMultiline("##field", field_text, sizeof(field_text), ImVec2(280, 50));
      ImGui::InputText("##line", line_text, sizeof(line_text));
      ImGui::End();
      return "";
    };
    frame(draw);
    c.first(queue_, now_);
    work_off(draw);
    c.then(queue_, now_);
    work_off(draw);
    EXPECT_EQ(field_text, c.field);
    EXPECT_EQ(line_text, c.line);
    EXPECT_EQ(text_editor.GetText(), c.editor);
  }
}

// A chord (a modifier and a key) reaches the UI library's field with the
// modifiers that were down when its key went down, wherever the frames split
// its four transitions. xdotool, like some keyboards' software, lets go of the
// modifier before the key; a frame that handed the key's press together with
// the modifier's release showed the key alone (Ctrl+A became a plain A, and
// what was typed next went in at the cursor instead of over the selection).
// Each case clicks into "dusk" after "du", sends the chord split after each of
// its transitions, types, and reads the field.
TEST_F(InputQueueTest, AChordIsSeenWithTheModifiersDownAtItsKeysPressWhereverTheFramesSplitIt) {
  struct Transition {
    int key;
    bool down;
  };
  struct Case {
    const char* what;
    std::vector<Transition> chord;
    std::string typed, expected;
  };
  const Case cases[] = {
      {"Ctrl+A with Ctrl let go first selects all", {{kLeftControl, true}, {'A', true}, {kLeftControl, false}, {'A', false}},
       "dawn", "dawn"},
      {"Ctrl+A with A let go first selects all", {{kLeftControl, true}, {'A', true}, {'A', false}, {kLeftControl, false}},
       "dawn", "dawn"},
      {"Shift+Right with Shift let go first selects the next character",
       {{kLeftShift, true}, {kRight, true}, {kLeftShift, false}, {kRight, false}}, "x", "duxk"},
      {"Right pressed before Shift only moves the cursor",
       {{kRight, true}, {kLeftShift, true}, {kRight, false}, {kLeftShift, false}}, "x", "dusxk"},
      {"no chord: the typing goes in at the click", {}, "dawn", "dudawnsk"},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.chord.size(); ++split) {
      SCOPED_TRACE(testing::Message() << c.what << ", a frame after " << split << " transitions");
      start_afresh();
      std::string text = "dusk";
      const auto draw = [&]() -> std::string {
        begin_field_window(ImVec2(390, 390));
        ImGui::InputText("##name", &text);
        ImGui::End();
        return "";
      };
      frame(draw);
      // The field starts at the window's padding (8) and its own (4); the
      // default font's characters are 7 pixels wide.
      double t = now_;
      click_at(queue_, t, 8 + 4 + 2 * 7 + 1, 15);
      work_off(draw);
      // The chord takes 24 ms, well short of the repeat delay: no key in it
      // is held long enough to repeat.
      t = now_;
      for (size_t i = 0; i < c.chord.size(); ++i) {
        if (i == split) {
          frame(draw, t + 0.001 - now_);
          t = now_;
        }
        input_queue_key(queue_, c.chord[i].key, c.chord[i].down, t += 0.006);
      }
      work_off(draw);
      t = now_;
      type(queue_, t, c.typed);
      work_off(draw);
      EXPECT_EQ(text, c.expected);
    }
  }
}

// Text typed as a typist types it (a key every 80 ms: capitals with Shift held
// around them, '\n' Return, '\t' Tab, '\b' Backspace) into each kind of text
// field: the UI library's one-line and multi-line fields (one that takes Tab
// as text, one whose characters a filter picks, two one-line fields Tab moves
// between) and the editor's text widget. At a frame a second, where all of it
// comes between two or three frames, each holds what it holds at 60 frames a
// second, where each key comes in a frame of its own, and holds it by the
// first or second frame after the last key.
TEST_F(InputQueueTest, TextTypedBeforeAFrameLandsInThatFrameInOrder) {
  enum class Widget { kLine, kGrowing, kMultiLine, kTabbing, kNumber, kTwoLines, kEditor };
  struct Case {
    const char* what;
    Widget widget;
    std::string typed;
    std::string expected;  // what the widget holds (two fields: "first|second")
    // The frames after the last key by which the text is complete at a frame
    // a second: two, or three where Tab moves the keyboard to another field
    // (the field that takes it takes it at the end of the frame after Tab's).
    int frames = 2;
  };
  const Case cases[] = {
      {"one-line: a word, Return (which ends the editing), a word", Widget::kLine, "Hello\nWorld", "Hello"},
      {"one-line: Backspace between characters", Widget::kLine, "Helo\b\blp", "Help"},
      {"one-line holding a string that grows past its first room", Widget::kGrowing, "abcdefghijklmnopqrstu\bv",
       "abcdefghijklmnopqrstv"},
      {"multi-line: a word, Return, a word", Widget::kMultiLine, "Hello\nWorld", "Hello\nWorld"},
      {"multi-line: Backspace after Return", Widget::kMultiLine, "ab\n\bc\nd", "abc\nd"},
      {"multi-line taking Tab: Tab and Backspace between characters", Widget::kTabbing, "a\tb\tc\bd", "a\tb\td"},
      {"a field that takes numbers: what its filter drops", Widget::kNumber, "1x.5 e3", "1.5e3"},
      {"a field that takes numbers: Backspace between digits", Widget::kNumber, "1.55\b2e3", "1.52e3"},
      {"one-line: Tab moves to the next field", Widget::kTwoLines, "ab\tcd", "ab|cd", 3},
      {"the editor's text widget: a word, Return, a word", Widget::kEditor, "Hello\nWorld", "Hello\nWorld"},
      {"the editor's text widget: Tab and Backspace between characters", Widget::kEditor, "a\tb\b\bc\n\td\be",
       "ac\n\te"},
  };
  for (const Case& c : cases) {
    std::string at_full_speed;
    for (const double fps : {60.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << fps << " fps");
      start_afresh();
      char first[64] = "";
      char second[64] = "";
      std::string growing;
      TextEditor text_editor;
      const auto draw = [&]() -> std::string {
        begin_field_window(ImVec2(390, 390));
        switch (c.widget) {
          case Widget::kLine:
            ImGui::InputText("##line", first, sizeof(first));
            break;
          case Widget::kGrowing:
            ImGui::InputText("##line", &growing);
            break;
          case Widget::kMultiLine:
            ImGui::InputTextMultiline("##field", first, sizeof(first), ImVec2(370, 200));
            break;
          case Widget::kTabbing:
            ImGui::InputTextMultiline("##field", first, sizeof(first), ImVec2(370, 200),
                                      ImGuiInputTextFlags_AllowTabInput);
            break;
          case Widget::kNumber:
            ImGui::InputText("##number", first, sizeof(first), ImGuiInputTextFlags_CharsScientific);
            break;
          case Widget::kTwoLines:
            ImGui::InputText("##line", first, sizeof(first));
            ImGui::InputText("##next", second, sizeof(second));
            break;
          case Widget::kEditor:
            text_editor.Render("##editor");
            break;
        }
        ImGui::End();
        if (c.widget == Widget::kEditor) return text_editor.GetText();
        if (c.widget == Widget::kGrowing) return growing;
        return c.widget == Widget::kTwoLines ? std::string(first) + "|" + second : std::string(first);
      };
      frame(draw, 1.0 / fps);
      double t = now_;
      click_at(queue_, t, 40, 15);
      work_off(draw);

      // From 0.3 s after a frame, each event reported to the first frame after it.
      std::vector<std::pair<double, std::function<void(double)>>> events;
      const auto key = [this](int code, bool down) {
        return [this, code, down](double at) { input_queue_key(queue_, code, down, at); };
      };
      double at = 0.3;
      for (const char ch : c.typed) {
        const bool capital = ch >= 'A' && ch <= 'Z';
        const int code = ch == '\n'               ? kEnter
                         : ch == '\t'             ? kTab
                         : ch == '\b'             ? kBackspace
                         : capital                ? ch
                         : ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A'
                                                  : ch;
        if (capital) events.emplace_back(at - 0.02, key(kLeftShift, true));
        events.emplace_back(at, key(code, true));
        if (ch != '\n' && ch != '\t' && ch != '\b') {
          events.emplace_back(
              at, [this, ch](double when) { input_queue_char(queue_, static_cast<unsigned char>(ch), when); });
        }
        events.emplace_back(at + 0.04, key(code, false));
        if (capital) events.emplace_back(at + 0.05, key(kLeftShift, false));
        at += 0.08;
      }
      const double last = at - 0.08;
      const std::vector<Seen> seen = play(events, draw, 1.0 / fps, last + 20.0);
      EXPECT_TRUE(queue_.events.empty());
      const std::string held = seen.back().what;
      EXPECT_EQ(held, c.expected);
      if (fps == 60.0) {
        at_full_speed = held;
      } else {
        EXPECT_EQ(held, at_full_speed);
        // Counted from the first frame at or after the last key, it shows
        // the text from its first or second frame on.
        int index = 0, shown_from = -1;
        for (const Seen& s : seen) {
          if (s.time < last) continue;
          if (s.what == held && shown_from < 0) shown_from = index;
          if (shown_from >= 0) {
            EXPECT_EQ(s.what, held) << "at " << s.time << " s";
          }
          ++index;
        }
        EXPECT_GE(shown_from, 0);
        EXPECT_LT(shown_from, c.frames) << "the text came in frame " << shown_from + 1 << " after the last key";
      }
    }
  }
}

}  // namespace input_queue_test
