// The editor driven with real X input (xdotool) while it draws about one frame
// a second, as it does on the software driver on a busy machine: the test holds
// the real program ("-ui" on a copy of the bundled "opening", on an X server of
// its own) stopped for a second between any two of its frames, so that the
// input sent meanwhile piles up between them. At that rate:
// - a double-click on "Core Wobble"'s falloff curve adds a key to the curve;
// - the curve's last key dragged left past the new key and out of the widget
//   stays after the new key, where the pointer let it go otherwise;
// - a click into the Shader Editor followed at once by a typed two-line text
//   puts exactly that text, with its Return, into the edited parameter, and
//   keeps it there when another parameter is sent to the editor within the 50
//   frames before its owner would be told;
// - a click on the Event log's filter followed at once by typed letters filters
//   the log by them, and none of them reaches the Shader Editor, which had the
//   keyboard before the click;
// - a node selected, copied and pasted with the node editor's buttons gives a
//   new node of a name of its own, placed where it covers no other node;
// - a node added with the toolbox is drawn where only the canvas showed
//   before (it covers no node), and a click on its title selects it;
// - Backspace held for a second in the Sequencer's "Audio Track" field takes a
//   character for its press and one for each repeat its time earned;
// - a name typed at the end of a new gradient's name without Return is the
//   gradient's name when the window is closed while the field still has the
//   keyboard.
// And in a run of its own, at that rate: Right held for two seconds flies the
// scene player's camera as far as the time held earns and no further; and a
// name typed into a gradient's name field with the window closed at once is
// the gradient's name in the save. In another: Right held for two seconds in
// the Renderer and Space pressed 0.3 s after its release pause the timeline
// within the frame under way and two more; Backspace held for 3 s at the end
// of a gradient's name takes about 57 characters and an M typed 0.3 s after
// the release is shown after what is left within the same frames.
// In another, at that rate: words typed into the Shader Editor (a Backspace
// and a Return between their letters) and at the end of a gradient's name are
// shown whole by the third frame after the last key.
// At full speed, over the Sequencer's rows: Ctrl+Right moves the paused
// timeline to the next key once a click on a row's label selected the row, and
// a Ctrl+Right whose Ctrl is let go first does not fly (and so detach) the
// scene player's camera in the frames before its Right is let go.
// The save at the window's close must hold exactly that.
//
// KESTRUNE_PROGRAM_UNDER_TEST runs another build of the program. Needs Xvfb,
// ImageMagick and xdotool; skipped without.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_close.h"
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
            // The picture is taken while the program stands, within the
            // second: on a loaded machine a screenshot takes seconds, which
            // would otherwise lengthen every stop by as much.
            const auto stopped = Clock::now();
            const std::vector<unsigned char> before = picture();
            std::this_thread::sleep_until(stopped + std::chrono::seconds(1));
            ::kill(pid, SIGCONT);
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (!done_ && Clock::now() < end && picture() == before) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (Clock::now() < end) ++frames_;
          }
          ::kill(pid, SIGCONT);
        }) {}
  ~Throttle() {
    done_ = true;
    thread_.join();
  }
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;
  // The frames seen drawn so far (the program stands stopped for a second
  // right after each).
  int frames() const { return frames_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

const json* component_named(const json& graph, const std::string& name) {
  for (const json& c : graph["components"]) {
    if (c["name"] == name) return &c;
  }
  return nullptr;
}
json* variable_named(json& component, const std::string& name) {
  for (json& v : component["variables"]["variables"]) {
    if (v["name"] == name) return &v;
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
  // How long a step made at a frame a second may take to show: a few frames,
  // each of which takes ten seconds or more on a loaded machine (the program's
  // software-rendered frame, the throttle's stop and its screenshots share
  // the cores with the rest of the test run).
  static constexpr std::chrono::seconds kSlowStep{300};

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
    keep_as_ = "low_frame_rate_frames";
    ASSERT_TRUE(screen_changes(x, 2, sample)) << "the picture stands still";
  }
  // The line of the Sequencer's controls that holds the current frame's text,
  // across the window: a selected row puts more controls before the text on
  // that line.
  static std::vector<unsigned char> sample(const Picture& p) {
    const Box text = screen().sequencer_frame_text();
    const Box window = screen().window(kWindowSequencer);
    std::vector<unsigned char> out;
    for (int y = text.y; y < text.bottom(); y += 2) {
      for (int x = window.x + editorscreen::kPadding; x < window.right() - editorscreen::kPadding; x += 2) {
        out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
      }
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
    return ProgramUnderX::click_until([&] { click(x, px, py); }, done);
  }
  bool screen_holds(const x11session::OwnXServer& x, const std::function<bool(const Picture&)>& holds) {
    return x11session::screenshot(x.display(), screen_file()) && x11session::read_ppm(screen_file(), &screen_) &&
           screen_.width == x11session::kScreenWidth && holds(screen_);
  }
  // The Gradient Manager's first row, where a gradient added on an empty list
  // shows its name; `added` is true once a click on Add (made again while the
  // row is not shown: a frame may not have drawn it in time) shows it.
  struct FirstGradient {
    int line_y = 0;
    int text_x = 0;
    std::string name = "Unnamed Gradient 1";
    bool added = false;
  };
  FirstGradient add_first_gradient(const x11session::OwnXServer& x) {
    FirstGradient row;
    row.line_y = screen().gradient_row_line_y(0);
    row.text_x = screen().gradient_name_start(0).x + editorscreen::kFramePaddingX;
    const auto name_shown = [&](const Picture& p) {
      return p.count(row.text_x, row.line_y - 5, editorscreen::text_width(row.name), 10,
                     [](int r, int g, int b) { return std::min({r, g, b}) > 170; }) > 60;
    };
    const Box add = screen().gradient_add();
    row.added = click_until(x, add.cx(), add.cy(), [&] { return screen_holds(x, name_shown); });
    return row;
  }
  // The canvas point of a node's title bar, from its stored grid position.
  Box node_title(const json& graph, const std::string& name) const {
    const json* c = component_named(graph, name);
    if (!c) return Box{};
    return Box{screen().canvas().x + static_cast<int>((*c)["visual"]["position"]["x"].get<double>()),
               screen().canvas().y + static_cast<int>((*c)["visual"]["position"]["y"].get<double>()), 120, 19};
  }

  // The rectangles of the nodes drawn on the unpanned canvas below `canvas`,
  // measured in the picture from each node's stored corner: right along its
  // title bar and down its left part until the canvas's grid shows again (the
  // part outside the canvas is not measured).
  static std::vector<Box> drawn_nodes(const Picture& p, const json& graph, const Box& canvas) {
    const auto grid = [&](int x, int y) { return canvas_grid(p.at(x, y)); };
    const auto run = [&](int x, int y, int dx, int dy) {
      int n = 0, in_grid = 0;
      while (x >= canvas.x && x < canvas.right() && y >= canvas.y && y < canvas.bottom() && in_grid < 3) {
        in_grid = grid(x, y) ? in_grid + 1 : 0;
        x += dx;
        y += dy;
        ++n;
      }
      return n - in_grid;
    };
    std::vector<Box> nodes;
    for (const json& c : graph["components"]) {
      const int x = canvas.x + static_cast<int>(c["visual"]["position"]["x"].get<double>());
      const int y = canvas.y + static_cast<int>(c["visual"]["position"]["y"].get<double>());
      if (x + 8 >= canvas.right() || y + 14 >= canvas.bottom()) {
        nodes.push_back(Box{x, y, 0, 0});
        continue;
      }
      const int w = 6 + std::min(run(x + 6, y + 6, 1, 0), run(x + 6, y + 14, 1, 0));
      const int h = 6 + run(x + 8, y + 6, 0, 1);
      nodes.push_back(Box{x, y, w, h});
    }
    return nodes;
  }

  // The canvas's grid background and lines: a dark grey a little bluer than the
  // nodes' (whose title bars are coloured by type).
  static bool canvas_grid(const unsigned char* c) {
    return c[0] == c[1] && c[2] >= c[0] + 5 && c[2] <= c[0] + 10 && c[0] < 90;
  }
  // A node's body: plain grey, lighter while hovered or selected.
  static bool node_body(int r, int g, int b, int grey) { return r == grey && g == grey && b == grey; }

  // What the toolbox step made: the node's name and the box it was drawn in.
  struct ToolboxNode {
    std::string name;
    Box drawn;
  };
  // The canvas is panned by `by` pixels with a middle-button drag along its
  // bottom line, at full speed.
  void pan_canvas(const x11session::OwnXServer& x, int by) {
    const Box canvas = screen().canvas();
    const int from = by < 0 ? canvas.x + 20 - by : canvas.x + 20, y = canvas.bottom() - 8;
    xdotool(x, {"mousemove", std::to_string(from), std::to_string(y)});
    frames_pass(x);
    xdotool(x, {"mousedown", "2"});
    frames_pass(x);
    xdotool(x, {"mousemove", std::to_string(from + by), std::to_string(y)});
    frames_pass(x);
    xdotool(x, {"mouseup", "2"});
    frames_pass(x);
  }

  // At a frame a second, the toolbox's first button: the new node is drawn where
  // the canvas showed only its grid and links before, covering no node drawn
  // then (those of earlier steps included); a click on its title then selects it
  // (its body turns the selected grey once the pointer left it).
  void add_a_node_from_the_toolbox(const x11session::OwnXServer& x, ToolboxNode* made) {
    const Box canvas = screen().canvas();
    const Box button = screen().toolbox_button(0);
    const int bx = button.x + 20, by = button.cy();
    // The canvas shows little of the opening at this size: with nowhere free in
    // view the new node would go out of it and the canvas pan to it. Panned
    // left by kToolboxPan first, the spot for new nodes lies just right of the
    // Sceneplayer and below the Output, where some room is in view.
    pan_canvas(x, -kToolboxPan);
    xdotool(x, {"mousemove", std::to_string(bx), std::to_string(by)});
    frames_pass(x);
    ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
    const Picture before = screen_;
    // The canvas points where the grid showed before and something else now.
    const auto appeared = [&](const Picture& p, Box* box) {
      int n = 0, x0 = canvas.right(), y0 = canvas.bottom(), x1 = canvas.x, y1 = canvas.y;
      for (int y = canvas.y; y < canvas.bottom(); ++y) {
        for (int px = canvas.x; px < canvas.right(); ++px) {
          if (!canvas_grid(before.at(px, y)) || canvas_grid(p.at(px, y))) continue;
          ++n;
          x0 = std::min(x0, px), y0 = std::min(y0, y), x1 = std::max(x1, px), y1 = std::max(y1, y);
        }
      }
      if (box) *box = Box{x0, y0, x1 + 1 - x0, y1 + 1 - y0};
      return n;
    };
    const auto log_at = log().size();
    Box drawn;
    {
      const auto slow = slow_down(x);
      xdotool(x, {"mousemove", std::to_string(bx), std::to_string(by), "sleep", "0.3", "click", "1"});
      ASSERT_TRUE(wait_for_screen(
          x, [&](const Picture& p) { return appeared(p, nullptr) > 2000; }, "low_frame_rate_toolbox_node", kSlowStep))
          << "no node from the toolbox is drawn";
      appeared(screen_, &drawn);
      keep("low_frame_rate_toolbox_node.ppm");
      ASSERT_GT(drawn.w, 60);
      ASSERT_GT(drawn.h, 30);
      // Inside its box (its pins stick out at the sides), before it came: no
      // node's body.
      const Box inside{drawn.x + 6, drawn.y, drawn.w - 12, drawn.h};
      const int covered = before.count(inside.x, inside.y, inside.w, inside.h, [](int r, int g, int b) {
        return node_body(r, g, b, 50) || node_body(r, g, b, 75);
      });
      EXPECT_LT(covered, 20) << "the new node at " << drawn.x << "," << drawn.y << " (" << drawn.w << "x" << drawn.h
                             << ") covers a node drawn before";
      const auto selected_grey = [&](const Picture& p) {
        return p.count(inside.x, inside.y, inside.w, inside.h,
                       [](int r, int g, int b) { return node_body(r, g, b, 75); });
      };
      ASSERT_LT(selected_grey(screen_), 100) << "the new node is shown selected before the click";
      xdotool(x, {"mousemove", std::to_string(drawn.x + 30), std::to_string(drawn.y + 6), "sleep", "0.3", "click", "1",
                  "sleep", "0.3", "mousemove", std::to_string(bx), std::to_string(by)});
      ASSERT_TRUE(wait_for_screen(
          x, [&](const Picture& p) { return selected_grey(p) > 1000; }, "low_frame_rate_toolbox_node_selected",
          kSlowStep))
          << "a click on the new node's title did not select it";
    }
    const std::string added = "Node toolbox: added <";
    const std::string text = log();
    const size_t at = text.find(added, log_at);
    ASSERT_NE(at, std::string::npos) << "no node added";
    // The name runs to the line's last ">" (the log may quote or colour the line).
    const size_t end = text.rfind('>', text.find('\n', at));
    ASSERT_TRUE(end != std::string::npos && end > at + added.size()) << text.substr(at, 200);
    made->name = text.substr(at + added.size(), end - at - added.size());
    made->drawn = drawn;
    pan_canvas(x, kToolboxPan);
  }
  static constexpr int kToolboxPan = 300;

  // Holds the program to about one frame a second while the result lives.
  std::unique_ptr<Throttle> slow_down(const x11session::OwnXServer& x) const {
    const fs::path frame_file = dir_.path() / "throttle.ppm";
    return std::make_unique<Throttle>(pid_, [&x, frame_file] {
      Picture p;
      if (!x11session::screenshot(x.display(), frame_file) || !x11session::read_ppm(frame_file, &p) ||
          p.width != x11session::kScreenWidth) {
        return std::vector<unsigned char>{};
      }
      return sample(p);
    });
  }

  // The Sequencer's second row of controls as shown with the project's row
  // selected ("[opening]" and "Add Range" join it), or with nothing selected.
  static std::vector<editorscreen::RowItem> sequencer_second_row(bool project_row_selected) {
    std::vector<editorscreen::RowItem> items = editorscreen::sequencer_second_row();
    if (project_row_selected) {
      items.insert(items.begin() + 1, {editorscreen::text("[opening]"), editorscreen::button("Add Range", 50 + 8)});
    }
    return items;
  }
  // An item of that row.
  static Box sequencer_second_row_item(bool project_row_selected, size_t index) {
    const Box w = screen().window(kWindowSequencer);
    const int width = screen().sequencer_controls().width;
    const std::vector<editorscreen::RowItem> items = sequencer_second_row(project_row_selected);
    const editorscreen::RowPlace at = editorscreen::wrap_row(items, width)[index];
    const int y = w.y + editorscreen::kTitleHeight + editorscreen::kPadding +
                  editorscreen::row_height(editorscreen::sequencer_first_row(), width) +
                  at.line * (editorscreen::kFrameHeight + editorscreen::kSpacing);
    return Box{w.x + editorscreen::kPadding + at.x, y, items[index].width, editorscreen::kFrameHeight};
  }
  // Backspace held for a second at the end of the Sequencer's "Audio Track"
  // field (the opening's "music/production.wav") while the program draws about
  // a frame a second. Returns the fewest and the most characters the hold can
  // take: one for the press and one for each repeat (0.25 s after the press,
  // then every 0.05 s) in the time it was held, which lies between a little
  // less than the second (the X server may take the press late) and the time
  // sending it took.
  std::pair<int, int> hold_backspace_in_audio_track(const x11session::OwnXServer& x) {
    const Box field = sequencer_second_row_item(false, sequencer_second_row(false).size() - 1).resized(200, 19);
    // A second click lands in the field even when the first only took the
    // focus (the frames between keep them from reading as a double-click);
    // End puts the text cursor after the name.
    click(x, field.x + 180, field.cy());
    click(x, field.x + 180, field.cy());
    xdotool(x, x11session::tap("End"));
    frames_pass(x);
    // The text's pixels past its fifth character.
    const auto text_past_five = [&](const Picture& p) {
      return p.count(field.x + 4 + 5 * editorscreen::kCharWidth, field.y + 2, 15 * editorscreen::kCharWidth, 15,
                     [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; });
    };
    EXPECT_GT(text_past_five(screen_), 20) << "the Audio Track field shows no track name";
    const auto slow = slow_down(x);
    const auto sent = Clock::now();
    xdotool(x, {"keydown", "BackSpace", "sleep", "1", "keyup", "BackSpace"});
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    const auto taken = [](double held) {
      return std::min(20, 2 + static_cast<int>(std::floor((held - 0.25) / 0.05 + 1e-6)));
    };
    // All its repeats are worked off once no more than four characters are
    // left.
    EXPECT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return text_past_five(p) == 0; }, "low_frame_rate_backspace_held", kSlowStep))
        << "the held Backspace took too few characters";
    return {taken(0.9), taken(took + 0.05)};
  }

  // A light (its title at `light`, Key Spot or Warm Fill) selected, its
  // parameters scrolled to the last, "excluded tags", and that sent to the
  // Shader Editor with "-> Editor".
  void send_excluded_tags_to_the_shader_editor(const x11session::OwnXServer& x, const Box& light) {
    show_excluded_tags(x, light);
    if (HasFatalFailure()) return;
    press_to_editor(x);
  }
  // The light selected and its parameters scrolled to the last, "excluded
  // tags", whose "-> Editor" button press_to_editor presses.
  void show_excluded_tags(const x11session::OwnXServer& x, const Box& light) {
    const auto at = [](int dx, int dy) { return screen().configuration(dx, dy); };
    // The parameters scrolled back to their top, where the selected node's
    // header shows.
    xdotool(x, {"mousemove", std::to_string(at(220, 280).x), std::to_string(at(220, 280).y)});
    frames_pass(x);
    xdotool(x, {"click", "--repeat", "12", "--delay", "50", "4"});
    frames_pass(x);
    ASSERT_TRUE(click_until(x, light.x + 42, light.y + 10, [&] {
      return screen_holds(x, [&](const Picture& p) {
        return p.count(at(120, 77).x, at(120, 77).y, 200, 12, [](int r, int g, int b) { return b > g + 30; }) > 1200;
      });
    })) << "the light is not selected";
    xdotool(x, {"mousemove", std::to_string(at(220, 280).x), std::to_string(at(220, 280).y)});
    frames_pass(x);
    xdotool(x, {"click", "--repeat", "12", "--delay", "50", "5"});
    frames_pass(x);
  }
  void press_to_editor(const x11session::OwnXServer& x) {
    const size_t sent = count(log(), "Shader editor: editing parameter");
    const size_t raised = count(log(), "Editor: window <Shader Editor> raised");
    const int editor_button_y = screen().window(kWindowNodeConfiguration).bottom() - 172;
    ASSERT_TRUE(click_until(x, screen().configuration(215, 0).x, editor_button_y,
                            [&] { return count(log(), "Shader editor: editing parameter") > sent; }))
        << log();
    ASSERT_TRUE(wait_for_log("Editor: window <Shader Editor> raised", kSlowStep, raised + 1)) << log();
  }

  // The timeline's current frame as the Sequencer's "Save" writes it.
  int saved_frame(const x11session::OwnXServer& x) {
    const fs::path file = project_ / "sequencer.json";
    std::error_code ec;
    const auto before = fs::last_write_time(file, ec);
    const Box save = screen().sequencer_save();
    ProgramUnderX::click_until(
        [&] {
          xdotool(x, {"mousemove", std::to_string(save.cx()), std::to_string(save.cy()), "sleep", "0.3", "click", "1"});
        },
        [&] { return fs::last_write_time(file, ec) != before; });
    EXPECT_NE(fs::last_write_time(file, ec), before) << "the Sequencer's Save wrote nothing";
    return json::parse(testenv::read_text_file(file))["global"]["frame_current"].get<int>();
  }
  // The key frames the project's row jumps between: every key at frame 0 or
  // later of each component with an active keyed track.
  static std::set<int> project_key_frames(const json& timeline) {
    std::set<int> frames;
    for (const json& c : timeline["components"]) {
      if (!c.contains("cvars")) continue;
      bool active = false;
      for (const json& track : c["cvars"]) active = active || (track["active"] && !track["keyframes"].empty());
      if (!active) continue;
      for (const json& track : c["cvars"]) {
        for (const json& key : track["keyframes"]) {
          if (key["frame"].get<int>() >= 0) frames.insert(key["frame"].get<int>());
        }
      }
    }
    return frames;
  }

  // At full speed, with the pointer over the Sequencer's rows and its project
  // row selected by a click on the row's label: Ctrl+Right moves the paused
  // timeline to the next key, and, the timeline playing again, a Ctrl+Right
  // whose Ctrl is let go while Right is still held for frames. Returns the
  // frame the paused timeline was on and the one Ctrl+Right moved it to.
  std::pair<int, int> ctrl_right_over_the_sequencer(const x11session::OwnXServer& x) {
    const int top = screen().sequencer_widget_top();
    const int legend_right = screen().window(kWindowSequencer).x + editorscreen::kPadding + 4 + 300;
    const std::string row_x = std::to_string(legend_right + 150), row_y = std::to_string(top + 38);
    // A click on the ruler's left end takes the keyboard from the field and
    // scrubs to the keyed start of the timeline, where the current-frame
    // cursor's red line shows over the rows until it plays on past them; Space
    // pauses there.
    const auto cursor_near_start = [&](const Picture& p) {
      return p.count(legend_right, top + 30, 800, 20, [](int r, int g, int b) { return r > 150 && g < 90 && b < 90; }) >
             10;
    };
    EXPECT_TRUE(click_until(x, legend_right + 30, top + 10, [&] { return screen_holds(x, cursor_near_start); }))
        << "the click on the ruler did not move the current frame there";
    xdotool(x, x11session::tap("space"));
    keep_as_ = "low_frame_rate_paused";
    EXPECT_TRUE(wait_for_screen(
        x,
        [&](const Picture& p) {
          const std::vector<unsigned char> now = sample(p);
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          Picture later;
          return x11session::screenshot(x.display(), screen_file()) && x11session::read_ppm(screen_file(), &later) &&
                 later.width == p.width && sample(later) == now;
        },
        "low_frame_rate_paused", std::chrono::seconds(60)))
        << "Space did not pause the timeline";
    // While paused the frame counter stands still: the clicks wait for their
    // own signs, not for frames.
    const auto click_paused = [&](int px, int py, const std::function<bool(const Picture&)>& sign) {
      return ProgramUnderX::click_until(
          [&] {
            xdotool(x, {"mousemove", std::to_string(px), std::to_string(py), "sleep", "0.3", "click", "1"});
          },
          [&] { return screen_holds(x, sign); });
    };
    // The project's row selected by a click on its label: the row's project
    // and "Add Range" join the controls.
    const auto add_range_shown = [&](const Picture& p) {
      const Box add = sequencer_second_row_item(true, 2);
      return p.count(add.x + 3, add.cy(), add.w - 6, 1, [](int r, int g, int b) { return b > r + 40; }) > 10;
    };
    EXPECT_TRUE(click_paused(legend_right - 260, top + 38, add_range_shown)) << "the project's row is not selected";
    const int paused_at = saved_frame(x);
    xdotool(x, {"mousemove", row_x, row_y});
    const std::vector<unsigned char> before = sample(screen_);
    xdotool(x, x11session::tap("ctrl+Right"));
    wait_for_screen(
        x, [&](const Picture& p) { return sample(p) != before; }, "low_frame_rate_key_jump", std::chrono::seconds(30));
    const int jumped_to = saved_frame(x);

    // Playing again: Ctrl down, Right down, Ctrl up, frames drawn, Right up.
    xdotool(x, {"mousemove", row_x, row_y, "key", "--delay", "0", "space"});
    keep_as_ = "low_frame_rate_playing";
    EXPECT_TRUE(screen_changes(x, 2, sample)) << "the timeline does not play again";
    xdotool(x, {"keydown", "ctrl", "keydown", "Right", "sleep", "0.3", "keyup", "ctrl"});
    EXPECT_TRUE(screen_changes(x, 2, sample)) << "no frame with Right held";
    xdotool(x, {"keyup", "Right"});
    // Nothing after the held Right waits for its repeats: a pause and a
    // resume sent now are logged, and the program takes input at once again.
    const size_t resumed = count(log(), "Editor: timeline playing");
    xdotool(x, {"key", "--delay", "0", "space", "sleep", "0.3", "key", "--delay", "0", "space"});
    EXPECT_TRUE(wait_for_log("Editor: timeline playing", std::chrono::seconds(180), resumed + 1))
        << "the input after the held Right is not worked off";
    return {paused_at, jumped_to};
  }

  fs::path project_;
};

bool overlap(const Box& a, const Box& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

TEST_F(LowFrameRateInputEndToEnd, ClicksTypingAndADoubleClickAtAFrameASecondDoWhatTheyDoAtFullSpeed) {
  const json stored = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const Box key_spot = node_title(stored, "Key Spot");
  const Box wobble = node_title(stored, "Core Wobble");
  const Box warm_fill = node_title(stored, "Warm Fill");
  ASSERT_GT(key_spot.x, 0) << "no Key Spot in the project";
  ASSERT_GT(warm_fill.x, 0) << "no Warm Fill in the project";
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
  int grab_x = 0, grab_y = 0, release_y = 0;
  ASSERT_TRUE(click_until(x, wobble.x + 42, wobble.y + 10, [&] {
    xdotool(x, {"mousemove", std::to_string(config.x + 4), std::to_string(config.bottom() - 4)});
    return screen_holds(x, [&](const Picture& p) { return (curve_y = curve_at(p)) > 0; });
  })) << "Core Wobble's falloff curve is not shown";
  keep("low_frame_rate_start.ppm");
  const auto str = [](int v) { return std::to_string(v); };
  // The program held to about one frame a second; what is sent meanwhile goes
  // at once, at a person's pace, whatever the editor has shown of it.
  const auto throttle = [&] { return slow_down(x); };
  {
    const auto slow = throttle();
    xdotool(x, {"mousemove", str(curve_x), str(curve_y), "sleep", "0.3", "click", "--repeat", "2", "--delay", "120",
                "1"});
    // The new key's mark (an orange outline, blended into the box's blue) on
    // the curve where it was clicked.
    const auto key_mark = [](int r, int g, int b) { return r > 110 && g > 80 && g < 140 && r > b + 20; };
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return p.count(curve_x - 6, curve_y - 6, 13, 13, key_mark) > 6; },
        "low_frame_rate_double_click", kSlowStep))
        << "the double-click added no key";

    // The last key, (1,1), at the box's top-right corner, is pressed, dragged
    // left past the new key and out of the widget, and let go 20 pixels above
    // where the new key was added. Each phase waits for the screen to show the
    // one before.
    int mark_x = 0, mark_y = 0;
    ASSERT_TRUE(wait_for_screen(
        x,
        [&](const Picture& p) {
          int sx = 0, sy = 0, n = 0;
          for (int y = curve_y - 60; y < curve_y - 25; ++y) {
            for (int px = config.right() - 40; px < config.right(); ++px) {
              const unsigned char* c = p.at(px, y);
              if (key_mark(c[0], c[1], c[2])) sx += px, sy += y, ++n;
            }
          }
          if (n < 6) return false;
          mark_x = sx / n;
          mark_y = sy / n;
          return true;
        },
        "low_frame_rate_end_key", kSlowStep))
        << "no mark of the curve's last key";
    const auto selected_mark_at = [](int cx, int cy) {
      return [cx, cy](const Picture& p) {
        // The selected key's white outline, half blended into the box's blue.
        return p.count(cx - 7, cy - 7, 15, 15,
                       [](int r, int g, int b) { return r > 110 && g > 110 && b > 120 && std::abs(r - g) < 30; }) > 4;
      };
    };
    grab_x = mark_x;
    grab_y = mark_y;
    release_y = curve_y - 20;
    xdotool(x, {"mousemove", str(grab_x), str(grab_y), "sleep", "0.3", "mousedown", "1"});
    ASSERT_TRUE(wait_for_screen(x, selected_mark_at(grab_x, grab_y), "low_frame_rate_key_grabbed", kSlowStep))
        << "the last key is not selected by the press";
    xdotool(x, {"mousemove", str(curve_x + 40), str(release_y), "sleep", "0.2", "mousemove", str(curve_x - 30),
                str(release_y), "sleep", "0.2", "mousemove", str(config.x - 30), str(release_y)});
    ASSERT_TRUE(wait_for_screen(x, selected_mark_at(curve_x, release_y), "low_frame_rate_key_dragged", kSlowStep))
        << "the dragged key is not held after the new key";
    xdotool(x, {"mouseup", "1"});
    frames_pass(x);
  }

  // At full speed: Key Spot's "excluded tags" (the last row of its parameters)
  // goes to the Shader Editor with "-> Editor".
  send_excluded_tags_to_the_shader_editor(x, key_spot);
  if (HasFatalFailure()) return;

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
    // Warm Fill selected with its "excluded tags" in view; the Shader Editor
    // still holds Key Spot's.
    show_excluded_tags(x, warm_fill);
    if (HasFatalFailure()) return;
    xdotool(x, {"mousemove", str(shader.cx()), str(shader.cy()), "sleep", "0.3", "click", "1"});
    xdotool(x, x11session::typing("a\nb"));
    // Warm Fill's sent to the Shader Editor right after the typing, a few
    // frames into the count from the last keystroke (not a count of seconds:
    // a frame the throttle sees no change in runs on unthrottled). The text
    // typed for Key Spot is written by the switch itself, its line said just
    // before the switch's own.
    press_to_editor(x);
    if (HasFatalFailure()) return;
    const std::string text = log();
    const size_t written = text.find("Shader editor: <excluded tags> of <Key Spot> written");
    ASSERT_NE(written, std::string::npos) << "the typed text was not written by the switch\n" << text;
    // Unless a save wrote it first: a timed backup that falls between the
    // typing and the switch writes the text back as every save does (its line
    // then follows the save's "Save Graph Status"), and the backup's lines may
    // come between the switch's two.
    const size_t line_start = text.rfind('\n', written);
    const bool by_a_save = line_start != std::string::npos && line_start > 0 &&
                           text.rfind("Save Graph Status", line_start) != std::string::npos &&
                           text.rfind('\n', line_start - 1) < text.rfind("Save Graph Status", line_start);
    size_t next_line = text.find('\n', written);
    ASSERT_NE(next_line, std::string::npos);
    size_t line_after = text.find('\n', next_line + 1);
    while (line_after != std::string::npos &&
           text.substr(next_line, line_after - next_line).find("backup") != std::string::npos) {
      next_line = line_after;
      line_after = text.find('\n', next_line + 1);
    }
    EXPECT_TRUE(by_a_save || text.substr(next_line, line_after - next_line).find("Shader editor: editing parameter") !=
                                 std::string::npos)
        << "written by the count before the switch: the switch was not tried\n"
        << text;
    xdotool(x, {"sleep", "0.5", "mousemove", str(filter.cx()), str(filter.cy()), "sleep", "0.3", "click", "1"});
    xdotool(x, x11session::typing("haq"));
    // The log filtered by the typed letters shows no line once the last one
    // is in ("h" and "ha" still pass its "Shader reloaded" lines): all the
    // input was taken.
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return shown_text(p) < 5; }, "low_frame_rate_filter", kSlowStep))
        << "the Event log is not filtered";
  }
  keep("low_frame_rate_filtered.ppm");

  // "Glow" selected, copied and pasted with the node editor's buttons, all at a
  // frame a second. Copy shows while a node is selected, Paste once something
  // was copied; the row may wrap anew, and the canvas under it moves with it.
  const std::vector<std::string> selected_row = {"SaveGraphLayout", "First", "Next", "Prev", "Add Inputs To Selection",
                                                 "Organize Child", "Clone", "Copy", "Delete", "Delete With Inputs"};
  std::vector<std::string> pasting_row = selected_row;
  pasting_row.insert(pasting_row.begin() + 8, "Paste");
  const Box copy_button = screen().node_editor_command(selected_row, "Copy");
  const Box paste_button = screen().node_editor_command(pasting_row, "Paste");
  ASSERT_GT(copy_button.w, 0);
  ASSERT_GT(paste_button.w, 0);
  // A button ends where the label's button ends (the row's next item begins
  // after the spacing).
  const auto button_ends = [](const Box& b) {
    return [b](const Picture& p) {
      const auto framed = [&](int x) {
        const unsigned char* c = p.at(x, b.cy());
        return c[2] > c[0] + 40;
      };
      return framed(b.x + 3) && framed(b.right() - 3) && !framed(b.right() + 3);
    };
  };
  const Box before_canvas = screen().canvas_below(selected_row);
  const json* glow = component_named(stored, "Glow");
  ASSERT_NE(glow, nullptr);
  const Box glow_title{before_canvas.x + static_cast<int>((*glow)["visual"]["position"]["x"].get<double>()),
                       before_canvas.y + static_cast<int>((*glow)["visual"]["position"]["y"].get<double>()), 100, 19};
  const Box paste_canvas = screen().canvas_below(pasting_row);
  std::vector<Box> nodes_before;
  Picture pasted_picture;
  {
    const auto slow = throttle();
    // Glow is selected once its body is drawn in the selected grey with the
    // pointer gone from it.
    const auto glow_selected = [&](const Picture& p) {
      return p.count(glow_title.x + 4, glow_title.y + 44, 40, 10, [](int r, int g, int b) {
               return r == 75 && g == 75 && b == 75;
             }) > 200;
    };
    xdotool(x, {"mousemove", str(glow_title.x + 30), str(glow_title.y + 9), "sleep", "0.3", "click", "1", "sleep",
                "0.3", "mousemove", str(copy_button.cx()), str(copy_button.cy() + 40)});
    ASSERT_TRUE(wait_for_screen(x, glow_selected, "low_frame_rate_glow_selected", kSlowStep)) << "Glow is not selected";
    ASSERT_TRUE(wait_for_screen(x, button_ends(copy_button), "low_frame_rate_copy_shown", kSlowStep))
        << "no Copy button";
    xdotool(x, {"mousemove", str(copy_button.cx()), str(copy_button.cy()), "sleep", "0.3", "click", "1", "sleep", "0.3",
                "mousemove", str(paste_button.cx()), str(paste_button.cy() + 60)});
    ASSERT_TRUE(wait_for_screen(x, button_ends(paste_button), "low_frame_rate_paste_shown", kSlowStep))
        << "no Paste button after Copy";
    nodes_before = drawn_nodes(screen_, stored, paste_canvas);
    const auto node_grey = [](const Picture& p, const Box& c) {
      return p.count(c.x, c.y, c.w, c.h, [](int r, int g, int b) { return r == g && g == b && (r == 50 || r == 75); });
    };
    const int grey_before = node_grey(screen_, paste_canvas);
    xdotool(x, {"mousemove", str(paste_button.cx()), str(paste_button.cy()), "sleep", "0.3", "click", "1", "sleep",
                "0.3", "mousemove", str(paste_button.cx()), str(paste_button.cy() + 60)});
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return node_grey(p, paste_canvas) > grey_before + 600; }, "low_frame_rate_pasted",
        kSlowStep))
        << "no pasted node is drawn";
    pasted_picture = screen_;
  }
  ToolboxNode toolbox_node;
  add_a_node_from_the_toolbox(x, &toolbox_node);
  if (HasFatalFailure()) return;
  keep("low_frame_rate_end.ppm");

  const std::pair<int, int> backspaced = hold_backspace_in_audio_track(x);
  const std::pair<int, int> jump = ctrl_right_over_the_sequencer(x);

  // A gradient added in the Gradient Manager and " Dawn" typed at the end of its
  // name, without Return, at a frame a second; the window is closed while the
  // name field still has the keyboard.
  {
    const Box add = screen().gradient_add();
    const int line_y = screen().gradient_row_line_y(0);
    const int text_x = screen().gradient_name_start(0).x + editorscreen::kFramePaddingX;
    const std::string added = "Unnamed Gradient 1";
    const auto text_in = [line_y](int from, int width) {
      return [=](const Picture& p) {
        return p.count(from, line_y - 5, width, 10, [](int r, int g, int b) { return std::min({r, g, b}) > 170; });
      };
    };
    const int typed_x = text_x + editorscreen::text_width(added + " ");
    const auto slow = throttle();
    xdotool(x, {"mousemove", str(add.cx()), str(add.cy()), "sleep", "0.3", "click", "1"});
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return text_in(text_x, editorscreen::text_width(added))(p) > 60; },
        "low_frame_rate_gradient_added", kSlowStep))
        << "no gradient row after Add";
    xdotool(x, {"mousemove", str(typed_x + 12), str(line_y), "sleep", "0.3", "click", "1"});
    xdotool(x, x11session::typing(" Dawn"));
    // The last letter shown (right of where the text cursor stood before it).
    const int last_x = typed_x + editorscreen::text_width("Daw") + 2;
    ASSERT_TRUE(wait_for_screen(
        x,
        [&](const Picture& p) {
          return text_in(typed_x, editorscreen::text_width("Daw"))(p) > 15 && text_in(last_x, 4)(p) > 3;
        },
        "low_frame_rate_gradient_typed", kSlowStep))
        << "the typed name is not shown";
  }
  frames_pass(x);

  ASSERT_TRUE(wait_for_log("Shader editor: <excluded tags> of <Key Spot> written", std::chrono::seconds(240)))
      << log();
  ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;

  // The gradient under the name typed into its field.
  const json gradients = json::parse(testenv::read_text_file(assets_ / "projects/global/resources.json"));
  ASSERT_EQ(gradients["gradient_resources"].size(), 1u) << gradients.dump();
  EXPECT_EQ(gradients["gradient_resources"][0]["name"], "Unnamed Gradient 1 Dawn");

  const json saved = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const json* tags = variable_named(*component_named(saved, "Key Spot"), "excluded tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ((*tags)["value"]["text"], "a\nb") << "the Shader Editor's text";
  const json* curve = variable_named(*component_named(saved, "Core Wobble"), "Falloff Curve");
  ASSERT_NE(curve, nullptr);
  const json& keys = (*curve)["value"]["keys"];
  ASSERT_EQ(keys.size(), 3u) << curve->dump();
  EXPECT_EQ(keys[0], (*falloff)["value"]["keys"][0]) << curve->dump();
  EXPECT_NEAR(keys[1]["x"].get<double>(), 0.5, 0.05) << curve->dump();
  EXPECT_NEAR(keys[1]["y"].get<double>(), 0.5, 0.05) << curve->dump();
  // The dragged key: held just after the new key, at the height the pointer let
  // it go (the widget is 100 pixels tall for 1.15 of the value), within a pixel.
  const double key_gap = 1.0e-3, pixel = 1.15 / 100.0;
  EXPECT_LT(keys[1]["x"].get<double>(), keys[2]["x"].get<double>()) << curve->dump();
  EXPECT_NEAR(keys[2]["x"].get<double>(), keys[1]["x"].get<double>() + key_gap, key_gap / 4) << curve->dump();
  EXPECT_NEAR(keys[2]["y"].get<double>(), 1.0 + (grab_y - release_y) * pixel, pixel) << curve->dump();

  // Every component as it was stored, apart from the two edited values. Left
  // out of the comparison: the values the timeline drives (the variables with
  // an id of their own; the timeline played), the view kept in the camera
  // controller branches (the camera moved with the timeline), the node selection, the colour
  // the configuration editor gives the branches it showed, and the id an edited
  // text takes.
  json expected = stored;
  for (json& c : expected["components"]) {
    if (c["name"] == "Key Spot") (*variable_named(c, "excluded tags"))["value"]["text"] = "a\nb";
    if (c["name"] == "Core Wobble") *variable_named(c, "Falloff Curve") = *curve;
  }
  const std::function<void(json&, const json&)> leave_out = [&](json& branch, const json& as_stored) {
    branch.erase("color");
    if (branch["branch_name"] == "controller" || branch["branch_name"] == "Controller") {
      branch.erase("variables");
      return;
    }
    for (json& v : branch["variables"]) {
      const json* before = nullptr;
      for (const json& b : as_stored["variables"]) {
        if (b["name"] == v["name"]) before = &b;
      }
      if (before && before->contains("uuid")) v.erase("value");
      if (v["type"] == 12 && before && !before->contains("uuid")) v.erase("uuid");
    }
    if (!branch.contains("children")) return;
    for (size_t i = 0; i < branch["children"].size() && i < as_stored["children"].size(); ++i) {
      leave_out(branch["children"][i], as_stored["children"][i]);
    }
  };
  // Parameters hold floats: the stored file may spell a value with a double's
  // digits (0.10000000149011612) where the save writes the float's shortest (0.1).
  const std::function<void(json&)> as_floats = [&](json& value) {
    if (value.is_number_float()) {
      value = static_cast<double>(static_cast<float>(value.get<double>()));
    } else if (value.is_structured()) {
      for (json& item : value) as_floats(item);
    }
  };
  const auto comparable = [&](json c, const json& as_stored) {
    c["visual"].erase("selected");
    leave_out(c["variables"], as_stored["variables"]);
    as_floats(c);
    return c;
  };
  std::vector<std::string> names;
  for (const json& c : saved["components"]) names.push_back(c["name"]);
  for (const json& c : expected["components"]) {
    const json* kept = component_named(saved, c["name"]);
    ASSERT_NE(kept, nullptr) << c["name"];
    EXPECT_EQ(comparable(*kept, c), comparable(c, c)) << c["name"];
  }
  // The node from the toolbox, of a name no other component has, saved where
  // it was drawn.
  const json* from_toolbox = component_named(saved, toolbox_node.name);
  ASSERT_NE(from_toolbox, nullptr) << toolbox_node.name;
  EXPECT_EQ(std::count(names.begin(), names.end(), toolbox_node.name), 1) << toolbox_node.name;
  EXPECT_EQ(component_named(stored, toolbox_node.name), nullptr) << toolbox_node.name;
  const Box canvas = screen().canvas();
  // (The canvas was panned for it; the drawn box starts at its input pins, 4
  // left of the node.)
  EXPECT_NEAR(canvas.x - kToolboxPan + (*from_toolbox)["visual"]["position"]["x"].get<double>(), toolbox_node.drawn.x,
              6.0);
  EXPECT_NEAR(canvas.y + (*from_toolbox)["visual"]["position"]["y"].get<double>(), toolbox_node.drawn.y, 2.0);

  // One pasted Glow more, of a name no other component has, where it covers no
  // node as drawn before the paste.
  ASSERT_EQ(saved["components"].size(), stored["components"].size() + 2) << saved.dump(1);
  const json* pasted = nullptr;
  for (const json& c : saved["components"]) {
    if (!component_named(stored, c["name"]) && c["name"] != toolbox_node.name) pasted = &c;
  }
  ASSERT_NE(pasted, nullptr);
  EXPECT_EQ(std::count(names.begin(), names.end(), (*pasted)["name"].get<std::string>()), 1) << (*pasted)["name"];
  EXPECT_EQ((*pasted)["type"], (*glow)["type"]);
  json pasted_values = (*pasted)["variables"]["variables"];
  json glow_values = (*glow)["variables"]["variables"];
  as_floats(pasted_values);
  as_floats(glow_values);
  EXPECT_EQ(pasted_values, glow_values);
  json pasted_only;
  pasted_only["components"] = json::array({*pasted});
  const Box pasted_box = drawn_nodes(pasted_picture, pasted_only, paste_canvas).front();
  ASSERT_GT(pasted_box.w, 20) << "the pasted node is not drawn where it is stored";
  ASSERT_GT(pasted_box.h, 19) << "the pasted node is not drawn where it is stored";
  for (size_t i = 0; i < nodes_before.size(); ++i) {
    EXPECT_FALSE(overlap(pasted_box, nodes_before[i]))
        << "the pasted node at " << pasted_box.x << "," << pasted_box.y << " (" << pasted_box.w << "x" << pasted_box.h
        << ") covers " << stored["components"][i]["name"] << " at " << nodes_before[i].x << "," << nodes_before[i].y
        << " (" << nodes_before[i].w << "x" << nodes_before[i].h << ")";
  }
  // The held Backspace took what its repeats earned from the track's name.
  const json timeline = json::parse(testenv::read_text_file(project_ / "sequencer.json"));
  const std::string track = "music/production.wav";
  const std::string kept_track = timeline["global"]["audio_track_name"];
  EXPECT_EQ(kept_track, track.substr(0, kept_track.size())) << "only the name's end is taken";
  EXPECT_GE(static_cast<int>(track.size() - kept_track.size()), backspaced.first) << kept_track;
  EXPECT_LE(static_cast<int>(track.size() - kept_track.size()), backspaced.second) << kept_track;
  // Ctrl+Right went to the next key of the project's keyed components.
  const std::set<int> key_frames = project_key_frames(timeline);
  const auto next = key_frames.upper_bound(jump.first);
  ASSERT_NE(next, key_frames.end()) << "no key after frame " << jump.first;
  EXPECT_EQ(jump.second, *next) << "Ctrl+Right from frame " << jump.first;
  // The scene player's camera was never flown: it is still attached.
  const auto detached = [](const json& graph) {
    for (const json& branch : (*component_named(graph, "Sceneplayer"))["variables"]["children"]) {
      if (branch["branch_name"] != "controller") continue;
      for (const json& v : branch["variables"]) {
        if (v["name"] == "detached") return v["value"]["v"].get<double>();
      }
    }
    return -1.0;
  };
  EXPECT_EQ(detached(stored), 0.0);
  EXPECT_EQ(detached(saved), detached(stored)) << "the camera was saved detached";

  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// The scene player's camera is stored detached at the origin with a tenth of
// the usual sensitivity (6 units a second held), so that where the save finds
// it is how far it flew.
TEST_F(LowFrameRateInputEndToEnd, AHeldArrowFliesUntilItsReleaseAndANameTypedAsTheWindowClosesIsSaved) {
  json graph = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const auto controller = [](json& g) -> json* {
    for (json& c : g["components"]) {
      if (c["name"] != "Sceneplayer") continue;
      for (json& branch : c["variables"]["children"]) {
        if (branch["branch_name"] == "controller") return &branch;
      }
    }
    return nullptr;
  };
  json* stored = controller(graph);
  ASSERT_NE(stored, nullptr) << "no scene player's controller in the project";
  constexpr double kSensitivity = 0.1, kUnitsPerSecond = 60.0 * kSensitivity;
  for (json& v : (*stored)["variables"]) {
    if (v["name"] == "sensitivity") v["value"]["v"] = kSensitivity;
    if (v["name"] == "detached") v["value"]["v"] = 1.0;
    if (v["name"] == "position") v["value"] = json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}};
  }
  testenv::write_text_file(project_ / "graph.json", graph.dump(1));

  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  frames_pass(x);
  double took = 0.0;
  {
    const auto slow = slow_down(x);
    const auto sent = Clock::now();
    xdotool(x, {"keydown", "Right", "sleep", "2", "keyup", "Right"});
    took = std::chrono::duration<double>(Clock::now() - sent).count();
    // Frames after the release, with Right still down for the UI library.
    for (int i = 0; i < 3; ++i) frames_pass(x);
  }

  // A gradient added at full speed (once Right's repeats are worked off), then,
  // at a frame a second, " Dawn" typed at the end of its name and the window
  // closed at once.
  const FirstGradient gradient = add_first_gradient(x);
  ASSERT_TRUE(gradient.added) << "no gradient row after Add";
  const int line_y = gradient.line_y;
  const int text_x = gradient.text_x;
  const std::string& added = gradient.name;
  const int typed_x = text_x + editorscreen::text_width(added + " ");
  {
    const auto slow = slow_down(x);
    xdotool(x, {"mousemove", std::to_string(typed_x + 12), std::to_string(line_y), "sleep", "0.3", "click", "1"});
    xdotool(x, x11session::typing(" Dawn"));
    ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  }
  // The throttle ends with the close. A close gives the frame under way 5 s to
  // finish on the device before the editor saves without it (and without the
  // input still queued); on a loaded machine the throttle holds the program
  // stopped for seconds at a time (its screenshot is taken while the program
  // stands), which would spend them, as a frame that holds the device would.
  ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;

  // (A click on Add that was not shown in time was made again: the first
  // gradient is the one typed into.)
  const json gradients = json::parse(testenv::read_text_file(assets_ / "projects/global/resources.json"));
  ASSERT_GE(gradients["gradient_resources"].size(), 1u) << gradients.dump();
  EXPECT_EQ(gradients["gradient_resources"][0]["name"], "Unnamed Gradient 1 Dawn") << gradients.dump();

  // Along the camera's right axis (world x), as far as 2 s held earn: the X
  // server may take the press a little late, and the hold lasted at most as
  // long as sending it took.
  json saved = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const json* kept = controller(saved);
  ASSERT_NE(kept, nullptr);
  json position;
  for (const json& v : (*kept)["variables"]) {
    if (v["name"] == "position") position = v["value"];
  }
  ASSERT_TRUE(position.is_object()) << kept->dump();
  EXPECT_NEAR(position["y"].get<double>(), 0.0, 1e-3) << position.dump();
  EXPECT_NEAR(position["z"].get<double>(), 0.0, 1e-3) << position.dump();
  EXPECT_GT(position["x"].get<double>(), kUnitsPerSecond * 1.9) << position.dump();
  EXPECT_LT(position["x"].get<double>(), kUnitsPerSecond * (took + 0.1)) << position.dump() << " held " << took;
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// At a frame a second nothing waits behind a held key: in the Renderer, where
// nothing reads a repeat, and in a text field, where a frame applies all the
// repeats due since the last. "Within two frames" is counted from the frame
// under way when the input was sent, and the frame that takes it may have been
// seen drawn before its log line is read: at most three frames.
TEST_F(LowFrameRateInputEndToEnd, NothingWaitsBehindAHeldKeyAtAFrameASecond) {
  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  frames_pass(x);
  // The Renderer's title bar clicked: the Renderer has the focus, and no text
  // field the keyboard.
  const Box renderer = screen().window(kWindowRenderer);
  click(x, renderer.x + 60, renderer.y + editorscreen::kTitleHeight / 2);
  constexpr int kFramesAfter = 3;
  {
    const auto slow = slow_down(x);
    const size_t paused = count(log(), "Editor: timeline paused");
    xdotool(x, {"keydown", "Right", "sleep", "2", "keyup", "Right", "sleep", "0.3", "key", "--delay", "0", "space"});
    const int sent = slow->frames();
    const auto end = Clock::now() + kSlowStep;
    while (Clock::now() < end && count(log(), "Editor: timeline paused") == paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int frames = slow->frames() - sent;
    ASSERT_GT(count(log(), "Editor: timeline paused"), paused) << "Space did not pause the timeline";
    EXPECT_LE(frames, kFramesAfter) << "Space after a held Right paused the timeline " << frames << " frames late";
  }
  // Playing again for the throttle, which tells frames by the timeline's
  // frame counter.
  const size_t playing = count(log(), "Editor: timeline playing");
  xdotool(x, x11session::tap("space"));
  ASSERT_TRUE(wait_for_log("Editor: timeline playing", std::chrono::seconds(60), playing + 1));

  // A gradient added at full speed, its name made 70 characters long.
  const FirstGradient gradient = add_first_gradient(x);
  ASSERT_TRUE(gradient.added) << "no gradient row after Add";
  const int line_y = gradient.line_y;
  const int text_x = gradient.text_x;
  const std::string& added = gradient.name;
  const std::string more = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
  const std::string typed = added + more;
  // How wide the strip of the name's line where two pictures differ in their
  // text pixels is: 2 at most where only the text cursor, which blinks, tells
  // them apart. The field may have scrolled the text.
  const int field_end = std::min(text_x + editorscreen::text_width(typed),
                                 screen().window(kWindowGradientManager).right() - editorscreen::kPadding);
  const auto differ = [&](const Picture& a, const Picture& b) {
    int first = field_end, last = text_x - 3;
    for (int y = line_y - 7; y < line_y + 7; ++y) {
      for (int px = text_x - 2; px < field_end; ++px) {
        const auto bright = [&](const Picture& p) {
          const unsigned char* c = p.at(px, y);
          return std::min({c[0], c[1], c[2]}) > 170;
        };
        if (bright(a) != bright(b)) {
          first = std::min(first, px);
          last = std::max(last, px);
        }
      }
    }
    return last < first ? 0 : last - first + 1;
  };
  click(x, text_x + editorscreen::text_width(added) + 12, line_y);
  xdotool(x, x11session::typing(more, "0.03"));
  // Typing shows about a character a frame: until the name stands still.
  bool typed_in = false;
  for (int attempt = 0; attempt < 60 && !typed_in; ++attempt) {
    ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
    const Picture before = screen_;
    frames_pass(x);
    frames_pass(x);
    ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
    typed_in = differ(before, screen_) <= 2;
  }
  ASSERT_TRUE(typed_in) << "the typed name does not stand still";

  // Backspace held for 3 s, M typed 0.3 s after the release; the name's line
  // as shown the third frame after.
  Picture soon;
  double took = 0.0;
  {
    const auto slow = slow_down(x);
    const auto sent_at = Clock::now();
    xdotool(x, {"keydown", "BackSpace", "sleep", "3", "keyup", "BackSpace"});
    took = std::chrono::duration<double>(Clock::now() - sent_at).count();
    xdotool(x, {"sleep", "0.3", "key", "--delay", "0", "M"});
    const int sent = slow->frames();
    const auto end = Clock::now() + kSlowStep;
    while (Clock::now() < end && slow->frames() < sent + kFramesAfter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The program stands stopped for a second after the frame.
    ASSERT_TRUE(x11session::screenshot(x.display(), screen_file()) && x11session::read_ppm(screen_file(), &soon));
  }
  frames_pass(x);
  frames_pass(x);
  ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
  const Picture settled = screen_;
  ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;

  // The name lost its end to the press and each repeat (0.25 s after the
  // press, then every 0.05 s) in the time held, which lies between a little
  // less than the 3 s (the X server may take the press late) and the time
  // sending it took, and M came after what was left.
  const json gradients = json::parse(testenv::read_text_file(assets_ / "projects/global/resources.json"));
  ASSERT_GE(gradients["gradient_resources"].size(), 1u) << gradients.dump();
  const std::string name = gradients["gradient_resources"][0]["name"];
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.back(), 'M') << name;
  const std::string kept = name.substr(0, name.size() - 1);
  EXPECT_EQ(kept, typed.substr(0, kept.size())) << "only the name's end is taken: " << name;
  const auto taken = [](double held) { return 2 + static_cast<int>(std::floor((held - 0.25) / 0.05 + 1e-6)); };
  const int gone = static_cast<int>(typed.size() - kept.size());
  EXPECT_GE(gone, taken(2.9)) << name;
  EXPECT_LE(gone, taken(took + 0.05)) << name << " held " << took;
  // The third frame after M showed the name as it ended.
  EXPECT_LE(differ(soon, settled), 2) << "the name shown " << kFramesAfter
                                      << " frames after M is not the one it ended with";
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// At a frame a second, words typed into the Shader Editor (a Backspace and a
// Return between their letters) and at the end of a gradient's name (a
// one-line field) are shown whole by the third frame after the last key was
// sent (the frame under way, the one that takes them, and one more, which may
// be seen drawn before it), as they stand once typing has long ended; the save
// holds exactly the typed text.
TEST_F(LowFrameRateInputEndToEnd, WordsTypedAtAFrameASecondShowWithinTwoFramesOfTheLastKey) {
  const json stored = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const Box key_spot = node_title(stored, "Key Spot");
  ASSERT_GT(key_spot.x, 0) << "no Key Spot in the project";

  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  frames_pass(x);
  send_excluded_tags_to_the_shader_editor(x, key_spot);
  if (HasFatalFailure()) return;
  constexpr int kFramesAfter = 3;
  // How wide the strip of a box where two pictures differ is: 2 at most where
  // only a text cursor, which blinks in the UI library's fields, tells them
  // apart.
  const auto differ = [](const Picture& a, const Picture& b, const Box& box) {
    int first = box.right(), last = box.x - 1;
    for (int y = box.y; y < box.bottom(); ++y) {
      for (int px = box.x; px < box.right(); ++px) {
        if (!std::equal(a.at(px, y), a.at(px, y) + 3, b.at(px, y))) {
          first = std::min(first, px);
          last = std::max(last, px);
        }
      }
    }
    return last < first ? 0 : last - first + 1;
  };
  // Sends the keys at a frame a second; returns the picture the third frame
  // after shows, and the one shown once typing has long ended.
  const auto type_slowly = [&](const std::vector<std::vector<std::string>>& keys, Picture* soon, Picture* settled) {
    {
      const auto slow = slow_down(x);
      for (const std::vector<std::string>& k : keys) xdotool(x, k);
      const int sent = slow->frames();
      const auto end = Clock::now() + kSlowStep;
      while (Clock::now() < end && slow->frames() < sent + kFramesAfter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The program stands stopped for a second after the frame.
      ASSERT_TRUE(x11session::screenshot(x.display(), screen_file()) && x11session::read_ppm(screen_file(), soon));
    }
    for (int i = 0; i < 3; ++i) frames_pass(x);
    ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
    *settled = screen_;
  };

  // The Shader Editor's text, typed after a click into it at full speed.
  const Box shader = screen().window(kWindowShaderEditor);
  // Its first lines, with their numbers.
  const Box shader_text{shader.x + 2, shader.y + editorscreen::kTitleHeight + 2, std::min(shader.w - 4, 240), 40};
  click(x, shader.cx(), shader.cy());
  ASSERT_TRUE(screen_holds(x, [](const Picture&) { return true; }));
  const Picture empty = screen_;
  Picture soon, settled;
  type_slowly({x11session::typing("tagz\bs\nmore")}, &soon, &settled);
  if (HasFatalFailure()) return;
  EXPECT_GT(differ(empty, settled, shader_text), editorscreen::text_width("tag")) << "no typed text is shown";
  EXPECT_EQ(differ(soon, settled, shader_text), 0)
      << "the Shader Editor's text shown " << kFramesAfter << " frames after the last key is not the one it ended with";

  // A gradient's name, typed at its end after a click at full speed.
  const FirstGradient gradient = add_first_gradient(x);
  ASSERT_TRUE(gradient.added) << "no gradient row after Add";
  click(x, gradient.text_x + editorscreen::text_width(gradient.name) + 12, gradient.line_y);
  const Box manager = screen().window(kWindowGradientManager);
  const Box name_line{gradient.text_x - 2, gradient.line_y - 7,
                      manager.right() - editorscreen::kPadding - gradient.text_x, 14};
  type_slowly({x11session::typing(" Dawm\bn")}, &soon, &settled);
  if (HasFatalFailure()) return;
  EXPECT_LE(differ(soon, settled, name_line), 2)
      << "the name shown " << kFramesAfter << " frames after the last key is not the one it ended with";

  ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
  pid_ = -1;
  const json saved = json::parse(testenv::read_text_file(project_ / "graph.json"));
  const json* tags = variable_named(*component_named(saved, "Key Spot"), "excluded tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ((*tags)["value"]["text"], "tags\nmore") << "the Shader Editor's text";
  const json gradients = json::parse(testenv::read_text_file(assets_ / "projects/global/resources.json"));
  ASSERT_GE(gradients["gradient_resources"].size(), 1u) << gradients.dump();
  EXPECT_EQ(gradients["gradient_resources"][0]["name"], gradient.name + " Dawn") << gradients.dump();
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
