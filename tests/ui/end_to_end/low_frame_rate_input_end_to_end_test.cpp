// The editor driven with real X input (xdotool) while it draws about one frame
// a second, as it does on the software driver on a busy machine: the test holds
// the real program ("-ui" on a copy of the bundled "opening", on an X server of
// its own) stopped for a second between any two of its frames, so that the
// input sent meanwhile piles up between them. At that rate:
// - a double-click on "Core Wobble"'s falloff curve adds a key to the curve;
// - a click into the Shader Editor followed at once by a typed two-line text
//   puts exactly that text, with its Return, into the edited parameter;
// - a click on the Event log's filter followed at once by typed letters filters
//   the log by them, and none of them reaches the Shader Editor, which had the
//   keyboard before the click.
// The exit save must hold exactly that.
//
// KESTRUNE_PROGRAM_UNDER_TEST runs another build of the program. Needs Xvfb,
// ImageMagick and xdotool; skipped without.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using x11session::Picture;
using Clock = std::chrono::steady_clock;

using editorscreen::Box;

const editorscreen::Screen& screen() {
  static const editorscreen::Screen s(x11session::kScreenWidth, x11session::kScreenHeight);
  return s;
}

// Holds the program to about one frame a second while it lives: stopped for a
// second, then let run until the screen shows a new frame, again and again.
// What the X server sends the program meanwhile waits in its connection, as it
// does while a slow frame is drawn. `picture` tells one frame from the next.
class Throttle {
 public:
  Throttle(pid_t pid, std::function<std::vector<unsigned char>()> picture)
      : thread_([this, pid, picture = std::move(picture)] {
          while (!done_) {
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::vector<unsigned char> before = picture();
            ::kill(pid, SIGCONT);
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (!done_ && Clock::now() < end && picture() == before) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
          ::kill(pid, SIGCONT);
        }) {}
  ~Throttle() {
    done_ = true;
    thread_.join();
  }
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

const json* component_named(const json& graph, const std::string& name) {
  for (const json& c : graph["components"]) {
    if (c["name"] == name) return &c;
  }
  return nullptr;
}
const json* variable_named(const json& component, const std::string& name) {
  for (const json& v : component["variables"]["variables"]) {
    if (v["name"] == name) return &v;
  }
  return nullptr;
}

class LowFrameRateInputEndToEnd : public x11session::ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    project_ = assets_ / "projects/opening";
  }

  void xdotool(const x11session::OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args.front();
  }
  // Screenshots until the condition holds; a step that times out keeps its last
  // screenshot as "<step>_timeout.ppm".
  bool wait_for_screen(const x11session::OwnXServer& x, const std::function<bool(const Picture&)>& holds,
                       const char* step, std::chrono::seconds limit = std::chrono::seconds(90)) {
    keep_as_ = step;
    return ProgramUnderX::wait_for_screen(x, holds, limit);
  }
  // Waits until the picture or the timeline's frame counter changed twice: a
  // whole frame ran after the input sent before (the timeline plays).
  void frames_pass(const x11session::OwnXServer& x) {
    for (int change = 0; change < 2; ++change) {
      std::vector<unsigned char> before;
      ASSERT_TRUE(wait_for_screen(
          x,
          [&](const Picture& p) {
            before = sample(p);
            return true;
          },
          "low_frame_rate_frames"));
      ASSERT_TRUE(wait_for_screen(
          x, [&](const Picture& p) { return sample(p) != before; }, "low_frame_rate_frames"))
          << "the picture stands still";
    }
  }
  static std::vector<unsigned char> sample(const Picture& p) {
    std::vector<unsigned char> out;
    const Box text = screen().sequencer_frame_text();
    for (int y = text.y; y < text.bottom(); y += 2) {
      for (int x = text.x; x < text.right(); x += 2) out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
    }
    return out;
  }
  // A click at full speed: the pointer moved there and shown a frame, then the
  // button.
  void click(const x11session::OwnXServer& x, int px, int py) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    frames_pass(x);
    xdotool(x, {"click", "1"});
    frames_pass(x);
  }
  // Clicks until the condition holds (a click can be lost while the window
  // under it only takes the focus); false after the attempts.
  bool click_until(const x11session::OwnXServer& x, int px, int py, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      click(x, px, py);
      const auto end = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    return false;
  }
  bool screen_holds(const x11session::OwnXServer& x, const std::function<bool(const Picture&)>& holds) {
    return x11session::screenshot(x.display(), screen_file()) && x11session::read_ppm(screen_file(), &screen_) &&
           screen_.width == x11session::kScreenWidth && holds(screen_);
  }
  // The canvas point of a node's title bar, from its stored grid position.
  Box node_title(const json& graph, const std::string& name) const {
    const json* c = component_named(graph, name);
    if (!c) return Box{};
    return Box{screen().canvas().x + static_cast<int>((*c)["visual"]["position"]["x"].get<double>()),
               screen().canvas().y + static_cast<int>((*c)["visual"]["position"]["y"].get<double>()), 120, 19};
  }

  fs::path project_;
};

TEST_F(LowFrameRateInputEndToEnd, ClicksTypingAndADoubleClickAtAFrameASecondDoWhatTheyDoAtFullSpeed) {
  const json stored = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const Box key_spot = node_title(stored, "Key Spot");
  const Box wobble = node_title(stored, "Core Wobble");
  ASSERT_GT(key_spot.x, 0) << "no Key Spot in the project";
  ASSERT_GT(wobble.x, 0) << "no Core Wobble in the project";
  const json* falloff = variable_named(*component_named(stored, "Core Wobble"), "Falloff Curve");
  ASSERT_NE(falloff, nullptr);
  ASSERT_EQ((*falloff)["value"]["keys"].size(), 2u) << falloff->dump();

  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();

  // Core Wobble selected at full speed: its falloff curve runs from its box's
  // bottom-left to its top-right corner (keys (0,0) and (1,1)), drawn in red
  // while the pointer is elsewhere; it is double-clicked where it crosses the
  // middle column of the configuration editor.
  const Box config = screen().window(kWindowNodeConfiguration);
  const int curve_x = config.x + 222;
  const auto curve_at = [&](const Picture& p) {
    for (int y = config.y + 30; y < config.bottom() - 10; ++y) {
      // Red, however the line is smoothed, in the box's blue.
      const unsigned char* c = p.at(curve_x, y);
      const unsigned char* box = p.at(curve_x, y - 6);
      if (c[0] > 120 && c[1] < 60 && c[2] < 70 && box[2] > box[0] + 20 && box[2] > 50) return y;
    }
    return -1;
  };
  int curve_y = -1;
  ASSERT_TRUE(click_until(x, wobble.x + 42, wobble.y + 10, [&] {
    xdotool(x, {"mousemove", std::to_string(config.x + 4), std::to_string(config.bottom() - 4)});
    return screen_holds(x, [&](const Picture& p) { return (curve_y = curve_at(p)) > 0; });
  })) << "Core Wobble's falloff curve is not shown";
  keep("low_frame_rate_start.ppm");
  const auto str = [](int v) { return std::to_string(v); };
  // The program held to about one frame a second; what is sent meanwhile goes
  // at once, at a person's pace, whatever the editor has shown of it.
  const auto throttle = [&] {
    const fs::path frame_file = dir_.path() / "throttle.ppm";
    return std::make_unique<Throttle>(pid_, [&x, frame_file] {
      Picture p;
      if (!x11session::screenshot(x.display(), frame_file) || !x11session::read_ppm(frame_file, &p) ||
          p.width != x11session::kScreenWidth) {
        return std::vector<unsigned char>{};
      }
      return sample(p);
    });
  };
  {
    const auto slow = throttle();
    xdotool(x, {"mousemove", str(curve_x), str(curve_y), "sleep", "0.3", "click", "--repeat", "2", "--delay", "120",
                "1"});
    // The new key's mark (an orange outline, blended into the box's blue) on
    // the curve where it was clicked.
    const auto key_mark = [](int r, int g, int b) { return r > 110 && g > 80 && g < 140 && r > b + 20; };
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return p.count(curve_x - 6, curve_y - 6, 13, 13, key_mark) > 6; },
        "low_frame_rate_double_click", std::chrono::seconds(60)))
        << "the double-click added no key";
  }

  // At full speed: Key Spot's "excluded tags" (the last row of its parameters)
  // goes to the Shader Editor with "-> Editor".
  const auto at = [](int dx, int dy) { return screen().configuration(dx, dy); };
  ASSERT_TRUE(click_until(x, key_spot.x + 42, key_spot.y + 10, [&] {
    return screen_holds(x, [&](const Picture& p) {
      return p.count(at(120, 77).x, at(120, 77).y, 200, 12, [](int r, int g, int b) { return b > g + 30; }) > 1200;
    });
  })) << "Key Spot is not selected";
  xdotool(x, {"mousemove", str(at(220, 280).x), str(at(220, 280).y)});
  frames_pass(x);
  xdotool(x, {"click", "--repeat", "12", "--delay", "50", "5"});
  frames_pass(x);
  const int editor_button_y = config.bottom() - 172;
  ASSERT_TRUE(click_until(x, at(215, 0).x, editor_button_y, [&] {
    return log().find("Shader editor: editing parameter") != std::string::npos;
  })) << log();
  ASSERT_TRUE(wait_for_log("Editor: window <Shader Editor> raised", std::chrono::seconds(60))) << log();

  // The log's lines, shown before the filter is typed.
  const Box event_log = screen().window(kWindowEventLog);
  // (Its right part lies under the Sequencer.)
  const int log_width = std::min(event_log.right(), screen().window(kWindowSequencer).x) - event_log.x;
  const Box log_lines{event_log.x + 8, event_log.y + 60, log_width - 24, event_log.h - 70};
  const auto shown_text = [&](const Picture& p) {
    return p.count(log_lines.x, log_lines.y, log_lines.w, log_lines.h,
                   [](int r, int g, int b) { return std::max({r, g, b}) > 180; });
  };
  ASSERT_GT(shown_text(screen_), 200) << "the Event log shows no lines";
  const Box shader = screen().window(kWindowShaderEditor);
  const Box filter{event_log.x + 100, event_log.y + editorscreen::kTitleHeight + editorscreen::kPadding,
                   event_log.w - 216, editorscreen::kFrameHeight};
  ASSERT_GT(filter.w, 20) << "no room for the Event log's filter";
  {
    const auto slow = throttle();
    xdotool(x, {"mousemove", str(shader.cx()), str(shader.cy()), "sleep", "0.3", "click", "1"});
    xdotool(x, {"type", "--delay", "80", "a"});
    xdotool(x, {"key", "Return"});
    xdotool(x, {"type", "--delay", "80", "b"});
    xdotool(x, {"sleep", "0.5", "mousemove", str(filter.cx()), str(filter.cy()), "sleep", "0.3", "click", "1"});
    xdotool(x, {"type", "--delay", "80", "haq"});
    // The log filtered by the typed letters shows no line once the last one
    // is in ("h" and "ha" still pass its "Shader reloaded" lines): all the
    // input was taken.
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return shown_text(p) < 5; }, "low_frame_rate_filter", std::chrono::seconds(120)))
        << "the Event log is not filtered";
  }
  keep("low_frame_rate_end.ppm");
  ASSERT_TRUE(wait_for_log("Shader editor: <excluded tags> of <Key Spot> written", std::chrono::seconds(240)))
      << log();
  ::kill(pid_, SIGINT);
  ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;

  const json saved = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const json* tags = variable_named(*component_named(saved, "Key Spot"), "excluded tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ((*tags)["value"]["text"], "a\nb") << "the Shader Editor's text";
  const json* curve = variable_named(*component_named(saved, "Core Wobble"), "Falloff Curve");
  ASSERT_NE(curve, nullptr);
  const json& keys = (*curve)["value"]["keys"];
  ASSERT_EQ(keys.size(), 3u) << curve->dump();
  EXPECT_NEAR(keys[1]["x"].get<double>(), 0.5, 0.05) << curve->dump();
  EXPECT_NEAR(keys[1]["y"].get<double>(), 0.5, 0.05) << curve->dump();
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
