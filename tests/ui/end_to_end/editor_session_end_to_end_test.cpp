// One editing session on the bundled production, from the editor to a
// recording: the real program opens copies of "opening" and "finale" in "-ui"
// on an X server of the test's own, with three gradients in the global
// resources file. Real X input (xdotool) pauses the timeline, moves it into
// the opening (the first project, shown from then on), renames one gradient and
// deletes another in the Gradient Manager, Ctrl+clicks three blocks of the
// scene in a row (each pick must select the block under the pointer at that
// click), types a new value into a keyed parameter between two of its keys and
// keys it with "K", saves the timeline and closes the window as a user does.
// The saved files must hold exactly that, and a "-record" run of the saved
// projects must load them and render.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/program_under_x.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_close.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace x11session;

using editorscreen::Box;

const editorscreen::Screen& screen() {
  static const editorscreen::Screen s(kScreenWidth, kScreenHeight);
  return s;
}

// The global gradients the session starts with.
constexpr const char* kGlobalGradients = R"({"gradient_resources": [
  {"name": "Dusk", "interpolation": 0, "entries": [{"color": "ff8000ff", "pos": 0.0}, {"color": "2000a0ff", "pos": 1.0}]},
  {"name": "Ember Glow", "interpolation": 1, "entries": [{"color": "ff0000ff", "pos": 0.0}, {"color": "ffff00ff", "pos": 1.0}]},
  {"name": "Sea", "interpolation": 0, "entries": [{"color": "0040ffff", "pos": 0.0}, {"color": "00ffffff", "pos": 1.0}]}]})";

// The opening's "Core Wobble" (a vertex noise modifier) and its keyed
// "Strength", keyed at frames 200 and 320 among others.
constexpr uint64_t kWobbleUuid = 1807872000007;
constexpr uint64_t kStrengthUuid = 1807872000009;
constexpr double kTypedStrength = 1.25;
// The timeline's ruler (one pixel per frame at the saved zoom, frame 0 at the
// end of the 300-pixel legend) is clicked at this frame: between two keys of
// Strength, in the opening's range (0..3599).
constexpr int kRulerFrame = 256;

// A gradient row of the Gradient Manager in its first-use place: a framed
// child 64 pixels tall under the "Add" button; its first line holds the name
// field and the Edit, Delete and Clone buttons, its second the interpolation
// choice and the preview.
int gradient_row_line_y(int row) { return screen().gradient_row_line_y(row); }
Box gradient_preview(int row) {
  const Box w = screen().window(kWindowGradientManager);
  return Box{w.x + 200, gradient_row_line_y(row) + editorscreen::kFrameHeight / 2 + editorscreen::kSpacing + 6, 60, 12};
}

// The controls on a row's first line as the screen shows them: runs of pixels
// that differ from the row's background, left to right (borders and other
// slivers under 8 pixels left out).
std::vector<Box> row_controls(const Picture& p, int row) {
  const Box w = screen().window(kWindowGradientManager);
  const int y = gradient_row_line_y(row);
  const unsigned char* bg = p.at(w.x + 10, y);
  std::vector<Box> runs;
  int start = -1;
  for (int x = w.x + 10; x <= w.right(); ++x) {
    bool differs = false;
    if (x < w.right()) {
      const unsigned char* c = p.at(x, y);
      differs = std::abs(c[0] - bg[0]) + std::abs(c[1] - bg[1]) + std::abs(c[2] - bg[2]) > 30;
    }
    if (differs && start < 0) start = x;
    if (!differs && start >= 0) {
      if (x - start >= 8) runs.push_back(Box{start, y - 5, x - start, 10});
      start = -1;
    }
  }
  return runs;
}
// The name field (the widest run) and the three buttons after it; false when
// the screen does not show them inside the window.
bool row_layout(const Picture& p, int row, Box* name, Box* del) {
  const std::vector<Box> runs = row_controls(p, row);
  size_t widest = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].w > runs[widest].w) widest = i;
  }
  if (runs.size() < widest + 4 || runs[widest].w < 60) return false;
  *name = runs[widest];
  *del = runs[widest + 2];
  return true;
}

class EditorSessionEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keep_as_ = "editor_session";
    ASSERT_TRUE(testenv::copy_source_asset("projects/finale", assets_));
    testenv::write_text_file(assets_ / "projects/global/resources.json", kGlobalGradients);
  }

  bool start(const OwnXServer& x, const std::string& mode, const std::string& ready) {
    return ProgramUnderX::start(x, {"-project", "opening", "-project", "finale", mode}, ready);
  }
  void xdotool(const OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args[0];
  }
  // Waits until the GPU statistics window, which shows each frame's timings,
  // changed twice: a whole editor frame ran after the input sent before, also
  // while the timeline is paused and the picture stands still.
  void frames_pass(const OwnXServer& x) {
    const Box g = screen().window(kWindowGpuQueries);
    ASSERT_TRUE(mean_changes(x, 2, g.x + 8, g.y + editorscreen::kTitleHeight + 4, g.w - 16, 120))
        << "the GPU statistics stand still";
  }
  // Each step held over whole frames: a press and release within one frame
  // would be no click.
  void click(const OwnXServer& x, int px, int py) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    frames_pass(x);
    xdotool(x, {"mousedown", "1"});
    frames_pass(x);
    xdotool(x, {"mouseup", "1"});
    frames_pass(x);
  }
  void key(const OwnXServer& x, const std::string& keys) {
    xdotool(x, x11session::tap(keys));
    frames_pass(x);
  }
  void type(const OwnXServer& x, const std::string& text) {
    xdotool(x, x11session::typing(text, "0.2"));
    frames_pass(x);
  }
  // The log's pick messages ("Viewport pick: ..."), in order.
  std::vector<std::string> pick_lines() const {
    std::vector<std::string> lines;
    const std::string text = log();
    for (size_t pos = text.find("Viewport pick: "); pos != std::string::npos;
         pos = text.find("Viewport pick: ", pos + 1)) {
      lines.push_back(text.substr(pos, text.find_first_of("\"\n", pos) - pos));
    }
    return lines;
  }
};

const json* component_named(const json& graph, const std::string& name) {
  for (const json& c : graph["components"]) {
    if (c["name"] == name) return &c;
  }
  return nullptr;
}

// The keys of one parameter in a saved timeline, as (frame, first value).
std::vector<std::pair<int, double>> keys_of(const json& timeline, uint64_t component, uint64_t cvar) {
  std::vector<std::pair<int, double>> keys;
  for (const json& c : timeline["components"]) {
    if (!c.contains("cvars") || !c.contains("uuid") || c["uuid"].get<uint64_t>() != component) continue;
    for (const json& v : c["cvars"]) {
      if (v["uuid"].get<uint64_t>() != cvar) continue;
      for (const json& k : v["keyframes"]) keys.emplace_back(k["frame"].get<int>(), k["v0"].get<double>());
    }
  }
  return keys;
}

// The log's error and warning lines (the log colours them) that name one of
// the project files or the gradients.
std::string file_complaints(const std::string& log) {
  std::string found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool flagged = line.find("\x1b[31m") != std::string::npos || line.find("\x1b[33m") != std::string::npos;
    const bool about = line.find("resources.json") != std::string::npos ||
                       line.find("graph.json") != std::string::npos ||
                       line.find("sequencer.json") != std::string::npos || line.find("radient") != std::string::npos;
    if (flagged && about) found += line + "\n";
  }
  return found;
}

TEST_F(EditorSessionEndToEnd, GradientsPicksAndAKeyedEditAreWhatTheFilesAndTheRecordingHold) {
  const fs::path opening = assets_ / "projects/opening";
  const std::vector<std::pair<int, double>> strength_before =
      keys_of(json::parse(testenv::read_text_file(opening / "sequencer.json")), kWobbleUuid, kStrengthUuid);
  ASSERT_FALSE(strength_before.empty()) << "the opening's Core Wobble has no keyed Strength";
  const json original_graph = json::parse(testenv::read_text_file(opening / "graph.json"));
  const json* wobble = component_named(original_graph, "Core Wobble");
  ASSERT_NE(wobble, nullptr);
  const int wobble_x = screen().canvas().x + static_cast<int>((*wobble)["visual"]["position"]["x"].get<double>());
  const int wobble_y = screen().canvas().y + static_cast<int>((*wobble)["visual"]["position"]["y"].get<double>());

  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(start(x, "-ui", "Editor: first UI frame built")) << log();
    // The manager lists the file's gradients: Dusk (orange to blue) above
    // Ember Glow (red to yellow), every control of a row inside the window.
    ASSERT_TRUE(wait_for_screen(x, [](const Picture& p) {
      const Box a = gradient_preview(0), b = gradient_preview(1);
      const Picture::Mean dusk = p.mean(a.x, a.y, a.w, a.h), ember = p.mean(b.x, b.y, b.w, b.h);
      Box name, del;
      return dusk.r > 90 && dusk.b > 60 && ember.r > 200 && ember.b < 60 && row_layout(p, 0, &name, &del) &&
             row_layout(p, 1, &name, &del);
    })) << "the Gradient Manager does not show the gradients with their buttons";
    keep("editor_session_start.ppm");

    // Space held over whole frames pauses, once; a click in the ruler moves the
    // timeline into the opening.
    xdotool(x, {"mousemove", std::to_string(screen().window(kWindowGpuQueries).cx()),
                std::to_string(screen().window(kWindowGpuQueries).bottom() - 10)});
    xdotool(x, {"keydown", "space"});
    frames_pass(x);
    xdotool(x, {"keyup", "space"});
    ASSERT_TRUE(wait_for_log("Editor: timeline paused", std::chrono::seconds(120))) << log();
    frames_pass(x);
    ASSERT_EQ(log().find("Editor: timeline playing"), std::string::npos) << "held Space paused more than once";
    const Box sequencer = screen().window(kWindowSequencer);
    const int ruler_y = screen().sequencer_widget_top() + 10;
    click(x, sequencer.x + editorscreen::kPadding + 300 + kRulerFrame, ruler_y);

    // The first gradient renamed: its name field clicked, all of it selected,
    // the new name typed and Enter.
    Box name, del;
    ASSERT_TRUE(row_layout(screen_, 0, &name, &del));
    click(x, name.x + 20, name.cy());
    key(x, "ctrl+a");
    type(x, "Dawn");
    key(x, "Return");
    // The second (Ember Glow) deleted: the third (Sea, blue) moves up into its row.
    ASSERT_TRUE(row_layout(screen_, 1, &name, &del));
    click(x, del.cx(), del.cy());
    ASSERT_TRUE(wait_for_screen(x, [](const Picture& p) {
      const Box b = gradient_preview(1);
      const Picture::Mean m = p.mean(b.x, b.y, b.w, b.h);
      return m.b > m.r + 100;
    })) << "Ember Glow is still listed";
    keep("editor_session_gradients.ppm");

    // Three blocks Ctrl+clicked in a row, paused: each pick names the block
    // under the pointer at that click (where the scene is at the ruler's frame).
    const Box picture = screen().picture();
    ASSERT_EQ(picture.w, 684) << "the picture's size the block positions below were taken at";
    struct Target {
      const char* name;
      int dx, dy;  // from the picture's top-left corner
    };
    const Target targets[] = {{"Block 5", 145, 226}, {"Block 6", 270, 296}, {"Block 7", 498, 276}};
    std::vector<std::string> expected;
    for (const Target& t : targets) {
      SCOPED_TRACE(t.name);
      const int px = picture.x + t.dx, py = picture.y + t.dy;
      xdotool(x, {"mousemove", std::to_string(px), std::to_string(py), "keydown", "ctrl", "mousedown", "1"});
      frames_pass(x);
      xdotool(x, {"mouseup", "1", "keyup", "ctrl"});
      expected.push_back(std::string("Viewport pick: <") + t.name + "> selected");
      const auto end = Clock::now() + std::chrono::seconds(120);
      while (Clock::now() < end && pick_lines().size() < expected.size() && running(pid_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_EQ(pick_lines(), expected) << log();
      frames_pass(x);
    }

    // Core Wobble selected on the canvas; its Strength (between two keys at
    // this frame) given a typed value (Ctrl+click turns the field into a text
    // field), then keyed with "K".
    click(x, wobble_x + 40, wobble_y + 7);
    ASSERT_TRUE(wait_for_screen(x, [](const Picture& p) {
      const Box header = screen().configuration(20, 77, 300, 10);
      const Picture::Mean m = p.mean(header.x, header.y, header.w, header.h);
      return m.r > m.b + 30;
    })) << "Core Wobble is not selected";
    const Box strength = screen().configuration(111, 394);
    const Box strength_key = screen().configuration(63, 394);
    xdotool(x, {"mousemove", std::to_string(strength.x), std::to_string(strength.y), "keydown", "ctrl"});
    frames_pass(x);
    click(x, strength.x, strength.y);
    xdotool(x, {"keyup", "ctrl"});
    frames_pass(x);
    type(x, "1.25");
    key(x, "Return");
    click(x, strength_key.x, strength_key.y);
    keep("editor_session_keyed.ppm");

    // The timeline's "Save" writes "sequencer.json"; closing the window (as a
    // window manager asks) saves the rest and ends the editor.
    const std::string before = testenv::read_text_file(opening / "sequencer.json");
    click(x, screen().sequencer_save().cx(), screen().sequencer_save().cy());
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && testenv::read_text_file(opening / "sequencer.json") == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
    ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(240)), 0) << log();
    pid_ = -1;
    EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
  }

  // The global gradients: Dusk renamed, Ember Glow gone, Sea kept.
  const json global = json::parse(testenv::read_text_file(assets_ / "projects/global/resources.json"));
  std::vector<std::string> names;
  for (const json& g : global["gradient_resources"]) names.push_back(g["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Dawn", "Sea"})) << global.dump(1);

  // The timeline: paused at the ruler's frame in the opening, Strength keyed
  // there with the typed value, its other keys as they were.
  const json timeline = json::parse(testenv::read_text_file(opening / "sequencer.json"));
  const int frame = timeline["global"]["frame_current"].get<int>();
  EXPECT_GT(frame, 200);
  EXPECT_LT(frame, 320);
  std::vector<std::pair<int, double>> expected_keys = strength_before;
  expected_keys.emplace_back(frame, kTypedStrength);
  std::sort(expected_keys.begin(), expected_keys.end());
  std::vector<std::pair<int, double>> keys = keys_of(timeline, kWobbleUuid, kStrengthUuid);
  ASSERT_EQ(keys.size(), expected_keys.size()) << "Strength has no new key";
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].first, expected_keys[i].first) << i;
    EXPECT_NEAR(keys[i].second, expected_keys[i].second, 1e-4) << "key at frame " << keys[i].first;
  }
  // The graph: the last pick is the selection that was saved.
  const json graph = json::parse(testenv::read_text_file(opening / "graph.json"));
  const json* last = component_named(graph, "Core Wobble");
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE((*last)["visual"].value("selected", false)) << "the node selected last";

  // The saved projects played back: the recording loads them without a
  // complaint about their files and renders the scene.
  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    fs::remove(dir_.path() / "app_log.txt");
    ASSERT_TRUE(start(x, "-record", "")) << log();
    const fs::path frame_file = dir_.path() / "frames/frame00000002.png";
    const auto end = Clock::now() + std::chrono::seconds(240);
    while (Clock::now() < end && running(pid_) && !fs::exists(frame_file)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(fs::exists(frame_file)) << log();
    ::kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
    pid_ = -1;
    Picture recorded;
    ASSERT_TRUE(read_picture(frame_file, dir_.path(), &recorded));
    EXPECT_GT(recorded.mean(0, 0, recorded.width, recorded.height).grey(), 15.0) << "the recording shows no scene";
    EXPECT_EQ(file_complaints(log()), "");
    EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
  }
}

}  // namespace
