// A new user's first minutes in the editor, with the real program ("-ui") over a
// copy of the bundled "opening" project on an X server of the test's own, real X
// input (xdotool) and screenshots (ImageMagick's import):
// - at 1920 x 1080 and at 1280 x 720 every window of the first-use layout shows
//   its title bar where the layout puts it (the windows tile the screen, so none
//   is in front of another);
// - a click on the picture leaves the node editor and the toolbox in sight, and a
//   toolbox button still adds a node;
// - the Sequencer closed with its close box comes back from the "Windows" menu;
// - the program's window shrunk and restored gives the layout back.
// Each step waits for the program's log line or for the screen to show it.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/editor_screen.h"
#include "support/program_under_x.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using editorscreen::Box;
using editorscreen::Screen;
using x11session::Clock;
using x11session::OwnXServer;
using x11session::Picture;
using x11session::ProgramUnderX;

// The bluish clear colour where no window is.
bool clear_colour(const Picture::Mean& m) { return m.b > m.r + 20 && m.g > m.r + 10 && m.r > 80; }

// Title bars where the layout puts them, for every window shown at start: dark
// or the active blue, never the clear colour. Empty when they all show.
std::string missing_title_bars(const Picture& p, const Screen& s) {
  std::string why;
  for (const EditorWindowPlace& place : s.places()) {
    if (!place.shown_at_start) continue;
    const Box t = s.title_bar(place.title);
    const Picture::Mean m = p.mean(t.right() - 70, t.y + 4, 40, 10);
    if (!(m.r < 60 && !clear_colour(m))) why += std::string(place.title) + "\n";
  }
  return why;
}

class FirstUseLayoutEndToEnd : public ProgramUnderX {
 protected:
  // Screenshots of that width until the condition holds; a step that times out
  // keeps its last screenshot as "first_use_<step>_timeout.ppm".
  bool wait_for_screen(const OwnXServer& x, int width, const std::function<bool(const Picture&)>& holds,
                       const std::string& step) {
    keep_as_ = "first_use_" + step;
    return ProgramUnderX::wait_for_screen(x, holds, std::chrono::seconds(120), width);
  }
  // Waits until the screen changed twice where it changes every frame (the
  // picture, the Sequencer's frame counter, the statistics' frame time): a whole
  // frame ran after the input sent before (the window's input back-end reads the
  // pointer once per frame).
  void frames_pass(const OwnXServer& x, const Screen& s) {
    const Box pic = s.picture();
    const Box sequencer = s.sequencer_frame_text();
    const Box gpu = s.window(kWindowGpuQueries);
    const std::vector<Box> areas = {Box{pic.x + pic.w / 4, pic.y + pic.h / 6, pic.w / 2, pic.h / 2}, sequencer,
                                    Box{gpu.x + 8, gpu.y + 22, gpu.w - 16, 14}};
    const auto sample = [&](const Picture& p) {
      std::vector<Picture::Mean> means;
      for (const Box& a : areas) means.push_back(p.mean(a.x, a.y, a.w, a.h));
      return means;
    };
    for (int change = 0; change < 2; ++change) {
      std::vector<Picture::Mean> before;
      ASSERT_TRUE(wait_for_screen(
          x, s.width(),
          [&](const Picture& p) {
            before = sample(p);
            return true;
          },
          "frames"));
      ASSERT_TRUE(wait_for_screen(
          x, s.width(),
          [&](const Picture& p) {
            const std::vector<Picture::Mean> now = sample(p);
            for (size_t i = 0; i < now.size(); ++i) {
              if (std::abs(now[i].r - before[i].r) + std::abs(now[i].g - before[i].g) +
                      std::abs(now[i].b - before[i].b) >
                  0.05) {
                return true;
              }
            }
            return false;
          },
          "frames"))
          << "the screen stands still";
    }
  }
  void xdotool(const OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args.front();
  }
  // Pointer there, a frame, the press, a frame, the release, a frame (a press
  // and a release within one frame, or a release off the button, would be no
  // click at all), then the pointer parked
  // over the shader editor (where hovering shows nothing: over the G-buffer
  // previews it would open their enlarged view), a frame.
  void click(const OwnXServer& x, const Screen& s, int px, int py) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    frames_pass(x, s);
    xdotool(x, {"mousedown", "1"});
    frames_pass(x, s);
    xdotool(x, {"mouseup", "1"});
    frames_pass(x, s);
    const Box park = s.window(kWindowShaderEditor);
    xdotool(x, {"mousemove", std::to_string(park.cx()), std::to_string(park.cy())});
    frames_pass(x, s);
  }
  // The program's window resized (no window manager: the request is the size).
  void resize(const OwnXServer& x, int width, int height) {
    xdotool(x, {"search", "--name", "Rendering Window", "windowsize", std::to_string(width), std::to_string(height)});
  }

  // The layout holds; a click on the picture hides neither the node editor nor
  // the toolbox, whose first button still adds a node.
  void layout_survives_a_click_on_the_picture(const OwnXServer& x, const Screen& s) {
    ASSERT_TRUE(wait_for_screen(
        x, s.width(), [&](const Picture& p) { return missing_title_bars(p, s).empty(); }, "layout"))
        << missing_title_bars(screen_, s);
    const Box pic = s.picture();
    click(x, s, pic.cx(), pic.cy());
    ASSERT_EQ(missing_title_bars(screen_, s), "") << "after a click on the picture";
    const Box button = s.toolbox_button(0);
    click(x, s, button.x + 20, button.cy());
    EXPECT_TRUE(wait_for_log("Node toolbox: added <", std::chrono::seconds(60))) << "the toolbox is out of reach";
  }
  // The Sequencer shows the timeline's rows below its controls: a click on the
  // bar of the second row ("[01] Core", a component of the opening) selects
  // the opening's row above it, whose bar turns opaque yellow-green.
  void rows_are_in_sight(const OwnXServer& x, const Screen& s) {
    const Box sequencer = s.window(kWindowSequencer);
    // The rows area: below the ruler and the spacing, inside its frame padding;
    // the bars start after the 300-pixel legend.
    const int rows_top = s.sequencer_widget_top() + 20 + editorscreen::kSpacing + 3;
    const int bars_x = sequencer.x + editorscreen::kPadding + 4 + 300;
    const Box first_bar{bars_x + 20, rows_top + 6, 100, 8};
    ASSERT_LE(rows_top + 2 * 20, sequencer.bottom() - editorscreen::kPadding) << "the rows lie outside the window";
    const auto selected = [&](const Picture& p) {
      const Picture::Mean m = p.mean(first_bar.x, first_bar.y, first_bar.w, first_bar.h);
      return m.g > 180 && m.r > 150 && m.b < 140;
    };
    ASSERT_FALSE(selected(screen_)) << "the opening's row is selected before the click";
    click(x, s, bars_x + 60, rows_top + 20 + 10);
    ASSERT_TRUE(wait_for_screen(x, s.width(), selected, "row_selected")) << "no row of the timeline in sight";
  }
};

TEST_F(FirstUseLayoutEndToEnd, AtFullHdTheLayoutHoldsThroughClicksTheMenuAndAResize) {
  const Screen s(1920, 1080);
  OwnXServer x(s.width(), s.height());
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  layout_survives_a_click_on_the_picture(x, s);

  // The Sequencer's close box hides it (the clear colour shows where it was);
  // the "Windows" menu brings it back.
  const Box sequencer = s.title_bar(kWindowSequencer);
  click(x, s, sequencer.right() - 10, sequencer.y + 9);
  ASSERT_TRUE(wait_for_screen(
      x, s.width(),
      [&](const Picture& p) { return clear_colour(p.mean(sequencer.right() - 70, sequencer.y + 4, 40, 10)); },
      "closed"))
      << "the Sequencer did not close";
  const Box menu = Screen::windows_menu();
  click(x, s, menu.cx(), menu.cy());
  const Box entry = Screen::menu_entry(kWindowSequencer);
  click(x, s, entry.cx(), entry.cy());
  ASSERT_TRUE(wait_for_log("Editor: window <Sequencer> raised", std::chrono::seconds(60))) << log();
  ASSERT_TRUE(wait_for_screen(
      x, s.width(), [&](const Picture& p) { return missing_title_bars(p, s).empty(); }, "reopened"))
      << missing_title_bars(screen_, s);

  // Shrunk: the windows keep their proportions inside the small screen; restored:
  // the layout is back.
  resize(x, 900, 500);
  ASSERT_TRUE(wait_for_log("Editor layout: display 900 x 500, windows re-placed", std::chrono::seconds(60))) << log();
  const Screen small(900, 500);
  ASSERT_TRUE(wait_for_screen(
      x, s.width(), [&](const Picture& p) { return missing_title_bars(p, small).empty(); }, "shrunk"))
      << missing_title_bars(screen_, small);
  resize(x, 1920, 1080);
  ASSERT_TRUE(wait_for_log("Editor layout: display 1920 x 1080, windows re-placed", std::chrono::seconds(60))) << log();
  ASSERT_TRUE(wait_for_screen(
      x, s.width(), [&](const Picture& p) { return missing_title_bars(p, s).empty(); }, "restored"))
      << missing_title_bars(screen_, s);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// On a 1280 x 720 screen the program's window (1920 x 1080 by default, which a
// window manager would fit to the screen) takes the screen's size, and the
// layout is the one made for it.
TEST_F(FirstUseLayoutEndToEnd, AtTheSmallestSizeTheLayoutHoldsThroughAClickOnThePicture) {
  const Screen s(1280, 720);
  OwnXServer x(s.width(), s.height());
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  resize(x, s.width(), s.height());
  ASSERT_TRUE(wait_for_log("Editor layout: display 1280 x 720, windows re-placed", std::chrono::seconds(60))) << log();
  layout_survives_a_click_on_the_picture(x, s);
  rows_are_in_sight(x, s);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
