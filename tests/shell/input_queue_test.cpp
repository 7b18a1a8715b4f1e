// The editor's input queue fed as the window system would at a low frame rate:
// several transitions between two frames. Each case runs real UI frames over
// the queue and records what the widgets could see frame by frame.
#include "shell/input_queue.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kEnter = 257;        // GLFW_KEY_ENTER
constexpr int kLeftControl = 341;  // GLFW_KEY_LEFT_CONTROL

class InputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(200, 200);
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // One frame as the main loop runs it: the queue's share, then the UI frame,
  // in which `look` describes what a widget sees.
  std::string frame(const std::function<std::string()>& look) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f;  // one frame a second
    io.MousePos = ImVec2(0, 0);  // the back-end's poll: the window has the mouse
    input_queue_hand_frame(queue_, io);
    ImGui::NewFrame();
    std::string seen = look();
    ImGui::Render();
    return seen;
  }
  static std::string mouse() {
    const ImGuiIO& io = ImGui::GetIO();
    std::string text = std::to_string(static_cast<int>(io.MousePos.x));
    if (ImGui::IsMouseClicked(0)) text += " pressed";
    if (ImGui::IsMouseReleased(0)) text += " released";
    if (io.MouseDown[0]) text += " down";
    if (io.KeyCtrl) text += " ctrl";
    return text;
  }
  static std::string enter() {
    std::string text;
    if (ImGui::IsKeyPressed(kEnter, false)) text += "pressed";
    if (ImGui::IsKeyReleased(kEnter)) text += "released";
    return text.empty() ? "-" : text;
  }

  ImGuiContext* context_ = nullptr;
  InputQueue queue_;
};

TEST_F(InputQueueTest, TransitionsBetweenTwoFramesAreHandedOneAFrameInOrder) {
  struct Case {
    const char* what;
    std::function<void(InputQueue&)> events;  // all between two frames
    std::function<std::string()> look;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"a key tapped between two frames is pressed, then released",
       [](InputQueue& q) {
         input_queue_key(q, kEnter, true);
         input_queue_key(q, kEnter, false);
       },
       enter,
       {"pressed", "released", "-"}},
      {"two taps are two presses",
       [](InputQueue& q) {
         for (int i = 0; i < 2; ++i) {
           input_queue_key(q, kEnter, true);
           input_queue_key(q, kEnter, false);
         }
       },
       enter,
       {"pressed", "released", "pressed", "released"}},
      {"a click between two frames is pressed and released where it was made",
       [](InputQueue& q) {
         input_queue_button(q, 0, true, 10, 10);
         input_queue_button(q, 0, false, 10, 10);
         input_queue_move(q, 90, 10);
       },
       mouse,
       {"10 pressed down", "10 released", "90"}},
      {"a drag moved and released in one frame takes its last position before it ends",
       [](InputQueue& q) {
         input_queue_move(q, 40, 10);
         input_queue_move(q, 50, 10);
         input_queue_button(q, 0, false, 50, 10);
       },
       mouse,
       {"50 down", "50 released", "50"}},
      {"Ctrl held for a click is held in the frames of its press and its release",
       [](InputQueue& q) {
         input_queue_key(q, kLeftControl, true);
         input_queue_button(q, 0, true, 20, 10);
         input_queue_button(q, 0, false, 20, 10);
         input_queue_key(q, kLeftControl, false);
       },
       mouse,
       {"20 pressed down ctrl", "20 released ctrl", "20"}},
      {"a key pressed after a click waits for the frame after the click",
       [](InputQueue& q) {
         input_queue_button(q, 0, true, 20, 10);
         input_queue_key(q, kLeftControl, true);
         input_queue_key(q, kLeftControl, false);
       },
       mouse,
       {"20 pressed down", "20 down ctrl", "20 down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_ = InputQueue{};
    const bool drag = std::string(c.what).find("drag") != std::string::npos;
    if (drag) {  // the button went down at 10 some frames ago
      input_queue_button(queue_, 0, true, 10, 10);
      frame(mouse);
    }
    frame(c.look);  // a quiet frame: no transition has been handed yet
    c.events(queue_);
    std::vector<std::string> seen;
    for (size_t i = 0; i < c.frames.size(); ++i) seen.push_back(frame(c.look));
    EXPECT_EQ(seen, c.frames);
    EXPECT_TRUE(queue_.events.empty());
  }
}

}  // namespace
