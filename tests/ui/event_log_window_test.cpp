// The "Event log" window over the event log buffer: the filter walk (lines that
// pass, a trailing partial line, no empty last line), Copy taking exactly what is
// shown, Clear, long lines wrapped within the window, and the scroll request
// cleared by a draw.
#include "ui/event_log_window.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "headless_ui.h"
#include "support/thread_time.h"
#include "system/event_log.h"
#include "system/process_state.h"

namespace {

class EventLogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(800, 600));
  }
  void TearDown() override {
    ui_.reset();
    process_state_release();
  }
  // One frame of the window at the origin, 600 x 400.
  void frame() {
    ui_->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ui_event_log_window(&open_);
    });
  }
  // Clicks the button at the window's first row: "Clear" first, then "Copy".
  void click_button(float x) {
    ui_->click(x, 19, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ui_event_log_window(&open_);
    });
  }

  std::unique_ptr<uitest::HeadlessUi> ui_;
  bool open_ = true;
};

TEST_F(EventLogWindowTest, TheFilterWalksTheLines) {
  EventLog::AddLog("%s", "compile ok: sky\nerror: fog.fsh line 3\nwarning: unused\nerror: last");
  struct Case {
    const char* filter;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"", {"compile ok: sky\nerror: fog.fsh line 3\nwarning: unused\nerror: last"}},
      {"error", {"error: fog.fsh line 3", "error: last"}},
      {"-error", {"compile ok: sky", "warning: unused"}},
      {"sky,unused", {"compile ok: sky", "warning: unused"}},
      {"nothing like it", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    event_log_window_set_filter(c.filter);
    EXPECT_EQ(event_log_window_shown_lines(), c.shown);
  }
  // A text that ends with a newline has no empty last line to match "-x".
  EventLog::Clear();  // only this text in the log
  EventLog::AddLog("%s", "a\nb\n");
  event_log_window_set_filter("-x");
  EXPECT_EQ(event_log_window_shown_lines(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(EventLogWindowTest, CopyTakesTheShownLinesAndClearEmpties) {
  EventLog::AddLog("%s", "keep one\ndrop this\nkeep two\n");
  event_log_window_set_filter("keep");
  frame();
  frame();
  ImGui::SetClipboardText("");
  // "Clear" is at x 0..~40, "Copy" right after it.
  const float copy_x = ImGui::CalcTextSize("Clear").x + 10.0f;
  click_button(copy_x);
  const std::string copied = ImGui::GetClipboardText();
  EXPECT_NE(copied.find("keep one"), std::string::npos) << copied;
  EXPECT_NE(copied.find("keep two"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("drop this"), std::string::npos) << copied;

  click_button(5);
  EXPECT_EQ(event_log_buffer().text, "");
  EXPECT_TRUE(event_log_buffer().line_offsets.empty());
  EventLog::AddLogLine("%s", "next");
  EXPECT_EQ(event_log_buffer().line_offsets, (std::vector<int32_t>{4}));
}

// A message longer than the window is wide is read whole: it wraps within the
// window's width (nothing reaches past its right edge, no sideways scrolling)
// and takes the lines it needs, also among many others and through the filter.
TEST_F(EventLogWindowTest, ALongLineWrapsWithinTheWindow) {
  const std::string long_line =
      "Cannot link Orbit Camera.camera (camera) to Sceneplayer.fx (object, light or component): the types "
      "differ, so the link was not made";
  const auto log_region = [] {
    const ImGuiWindow* window = ImGui::FindWindowByName("Event log");
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->ParentWindow == window) return w;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  struct Case {
    const char* what;
    int lines_before;  // short lines posted before the long one
    const char* filter;
    bool continued;  // the long line comes in two posts with a frame between
  };
  const Case cases[] = {{"alone", 0, "", false},
                        {"after 3000 lines", 3000, "", false},
                        {"through the filter", 3000, "Cannot", false},
                        {"continued by a second post", 3000, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventLog::Clear();
    event_log_window_set_filter(c.filter);
    for (int k = 0; k < c.lines_before; ++k) EventLog::AddLogLine("line %d", k);
    if (c.continued) {
      EventLog::AddLog("%s", long_line.substr(0, 20).c_str());
      frame();
      EventLog::AddLogLine("%s", long_line.substr(20).c_str());
    } else {
      EventLog::AddLogLine("%s", long_line.c_str());
    }
    EventLog::AddLogLine("%s", "done");
    event_log_window_set_filter(c.filter);
    frame();
    frame();
    const ImGuiWindow* region = log_region();
    ASSERT_NE(region, nullptr);
    const float width = region->WorkRect.GetWidth();
    const float one_line = ImGui::GetTextLineHeight();
    ASSERT_GT(ImGui::CalcTextSize(long_line.c_str()).x, width * 1.5f) << "the line is longer than the window";
    EXPECT_LE(region->ContentSize.x, width) << "nothing reaches past the right edge";
    EXPECT_EQ(region->ScrollMax.x, 0.0f) << "no sideways scrolling";
    const float wrapped = ImGui::CalcTextSize(long_line.c_str(), nullptr, false, width).y;
    EXPECT_GE(wrapped, 2.0f * one_line);
    const int shown = c.filter[0] ? 1 : c.lines_before + 2;
    EXPECT_GE(region->ContentSize.y, wrapped + static_cast<float>(shown - 1) * one_line) << "room for every line";
    EXPECT_FLOAT_EQ(region->Scroll.y, region->ScrollMax.y) << "scrolled to the last line";
  }
}

// A log of two million lines with a line posted every frame (a message a frame
// from a failing node), then past its bound, so that its start is trimmed: each
// frame lays out what was added and draws the lines in view. Listing every line
// each frame and laying the whole log out again at each post took about 0.2 s
// a frame.
TEST_F(EventLogWindowTest, AFrameCostsWhatWasPostedAndTheLinesInView) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  EventLog::AddLog("%s", std::string(2000000, '\n').c_str());
  frame();
  const double start = testenv::thread_cpu_seconds();
  for (int k = 0; k < 100; ++k) {
    EventLog::AddLogLine("message %d", k);
    frame();
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 3.0, "a hundred frames"));
  const auto log_region = [] {
    const ImGuiWindow* window = ImGui::FindWindowByName("Event log");
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->ParentWindow == window) return w;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  const float step = ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y;
  for (const bool trimmed : {false, true}) {
    SCOPED_TRACE(trimmed ? "trimmed" : "grown");
    if (trimmed) {
      const uint64_t trims = event_log_buffer().trims;
      EventLog::AddLog("%s", std::string(kEventLogMaxBytes, '\n').c_str());
      EventLog::AddLogLine("%s", "last");
      ASSERT_GT(event_log_buffer().trims, trims);
    }
    frame();
    frame();
    const ImGuiWindow* region = log_region();
    ASSERT_NE(region, nullptr);
    const float lines = static_cast<float>(event_log_buffer().line_offsets.size());
    EXPECT_NEAR(region->ContentSize.y, lines * step, lines * step * 1e-3f) << "room for every line, once";
    EXPECT_FLOAT_EQ(region->Scroll.y, region->ScrollMax.y) << "scrolled to the last line";
  }
}

TEST_F(EventLogWindowTest, ADrawClearsTheScrollRequestAndTheCloseBoxTheFlag) {
  EventLog::AddLog("%s", "x\n");
  ASSERT_TRUE(event_log_buffer().scroll_to_bottom);
  frame();
  EXPECT_FALSE(event_log_buffer().scroll_to_bottom);
  EXPECT_TRUE(open_);
  // The close box sits at the right end of the title bar.
  const float right = ImGui::FindWindowByName("Event log")->Size.x;
  ui_->click(right - 6, 6, [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    if (open_) ui_event_log_window(&open_);
  });
  EXPECT_FALSE(open_);
}

}  // namespace
