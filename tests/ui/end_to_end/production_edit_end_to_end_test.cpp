// A person's edit of the bundled production, from the editor to a recording:
// the real program opens a copy of the "opening" project in "-ui" on an X
// server of the test's own; real X input (xdotool) selects the post chain's
// "Tonemap" node on the node canvas, drags its "Saturation" to 0 in the Node
// Configuration Editor, keys it with "K" and saves the timeline; the editor's
// exit save writes the graph. A "-record" run of the saved project must then
// show the change: grey frames where the reference of the same moment is in
// colour. Screenshots of the editor's main windows are compared by regions
// along the way (stable regions only, each with its tolerance beside it).
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/program_under_x.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace x11session;

using editorscreen::Box;

// The editor's first-use layout on the test's screen: the node editor's canvas
// is unpanned, so a node stored at (x, y) has its title bar at the canvas corner
// plus (x, y); points of the Node Configuration Editor are offsets from its
// corner; the Renderer's picture is letterboxed in its window.
const editorscreen::Screen& screen() {
  static const editorscreen::Screen s(kScreenWidth, kScreenHeight);
  return s;
}
Box at(int dx, int dy, int w = 1, int h = 1) { return screen().configuration(dx, dy, w, h); }
Picture::Mean mean_of(const Picture& p, const Box& b) { return p.mean(b.x, b.y, b.w, b.h); }
// The renderer's picture, away from the window's edges.
Box scene_box() {
  const Box pic = screen().picture();
  return Box{pic.x + pic.w / 4, pic.y + pic.h / 6, pic.w / 2, pic.h / 2};
}

class ProductionEditEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    keep_as_ = "production_edit";
  }

  // Starts the program on the opening with the options; false when the log
  // line did not come in time.
  bool start(const OwnXServer& x, const std::vector<std::string>& options, const std::string& ready) {
    std::vector<std::string> args = {"-project", "opening"};
    args.insert(args.end(), options.begin(), options.end());
    return ProgramUnderX::start(x, args, ready);
  }
  void xdotool(const OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args[0];
  }
  // Waits until the Renderer's picture or the timeline's frame text changed
  // twice, so that the input sent before was seen by a whole frame (a press and
  // a release within one frame would be no click at all).
  void frames_pass(const OwnXServer& x) {
    for (int change = 0; change < 2; ++change) {
      Picture::Mean frame_text, scene;
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        frame_text = mean_of(p, screen().sequencer_frame_text());
        scene = mean_of(p, scene_box());
        return true;
      }));
      const auto differs = [](const Picture::Mean& a, const Picture::Mean& b) {
        return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 0.05;
      };
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        return differs(mean_of(p, screen().sequencer_frame_text()), frame_text) ||
               differs(mean_of(p, scene_box()), scene);
      })) << "the picture stands still";
    }
  }
  void pointer(const OwnXServer& x, int px, int py, const char* action) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    frames_pass(x);
    if (action) {
      xdotool(x, {action, "1"});
      frames_pass(x);
    }
  }
  void click(const OwnXServer& x, int px, int py) {
    pointer(x, px, py, "mousedown");
    pointer(x, px, py, "mouseup");
  }
};

// The stored node of that name in a saved graph, or null.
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

// The main windows of the editor by regions that stay put from frame to frame
// (the first-use layout); empty when they hold, else one line per region that
// does not. Each test allows the stated channel tolerance.
std::string window_regions(const Picture& p, int title_x, int title_y) {
  std::string why;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) why += what + "\n";
  };
  // Main menu bar: one mid-grey strip (channels within 6 of each other).
  const Picture::Mean menu = p.mean(200, 2, 1600, 15);
  check(std::abs(menu.r - menu.g) <= 6 && std::abs(menu.g - menu.b) <= 6 && menu.r > 20 && menu.r < 70,
        "main menu bar");
  // The windows tile the screen: every title bar where the layout puts it,
  // dark or the active blue (red below 60), never the bluish clear colour.
  for (const EditorWindowPlace& place : screen().places()) {
    if (!place.shown_at_start) continue;
    const Box t = screen().title_bar(place.title);
    const Picture::Mean m = p.mean(t.right() - 70, t.y + 4, 40, 10);
    check(m.r < 60 && !(m.b > m.r + 20 && m.r > 80), std::string(place.title) + " title");
  }
  // The "Deferred" previews: the albedo of the scene in colour (spread of at
  // least 15 between a pixel's channels on average).
  check(p.colourfulness(10, 50, 160, 90) > 15.0, "Deferred albedo preview");
  // The node editor's canvas: the post category's green title of "Tonemap"
  // (green 15 over red and blue) on the dark grid (below 60).
  const Picture::Mean title = p.mean(title_x + 8, title_y + 4, 60, 8);
  check(title.g > title.r + 15 && title.g > title.b + 15, "Tonemap title on the canvas");
  const Box canvas = screen().canvas();
  check(p.mean(canvas.right() - 140, canvas.bottom() - 50, 120, 40).grey() < 60, "node editor canvas");
  // The Sequencer's body: a dark window (below 70), not the clear colour.
  const Box sequencer = screen().window(kWindowSequencer);
  const Picture::Mean timeline = p.mean(sequencer.x + 194, sequencer.bottom() - 70, 500, 50);
  check(timeline.grey() < 70 && !(timeline.b > timeline.r + 20), "Sequencer body");
  return why;
}

// The node configuration editor lists the selected node under its root header,
// tinted with the post category's green (green 30 over red and blue).
bool tonemap_listed(const Picture& p) {
  const Picture::Mean header = mean_of(p, at(20, 77, 300, 10));
  return header.g > header.r + 30 && header.g > header.b + 30;
}

TEST_F(ProductionEditEndToEnd, ASaturationKeyedInTheEditorShowsInTheRecording) {
  const fs::path project = assets_ / "projects/opening";
  const json original = json::parse(testenv::read_text_file(project / "graph.json"));
  const json* stored_tonemap = component_named(original, "Tonemap");
  ASSERT_NE(stored_tonemap, nullptr) << "the opening has no post chain";
  const int title_x =
      screen().canvas().x + static_cast<int>((*stored_tonemap)["visual"]["position"]["x"].get<double>());
  const int title_y =
      screen().canvas().y + static_cast<int>((*stored_tonemap)["visual"]["position"]["y"].get<double>());
  // The first frame of the opening is in colour: its golden reference has a
  // clear spread between channels, so a grey recording below is the edit's.
  Picture reference;
  ASSERT_TRUE(read_picture(testenv::source_dir() / "tests/golden/reference/production_opening_0s00.png", dir_.path(),
                           &reference));
  ASSERT_GT(reference.colourfulness(0, 0, reference.width, reference.height), 8.0);

  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(start(x, {"-ui"}, "Editor: first UI frame built")) << log();
    ASSERT_TRUE(wait_for_screen(
        x, [&](const Picture& p) { return window_regions(p, title_x, title_y).empty(); }, std::chrono::seconds(120)))
        << window_regions(screen_, title_x, title_y);
    keep("production_edit_start.ppm");

    // A click on the title bar selects the node; the configuration editor lists it.
    click(x, title_x + 40, title_y + 7);
    ASSERT_TRUE(wait_for_screen(x, tonemap_listed)) << "Tonemap is not selected";
    ASSERT_EQ(window_regions(screen_, title_x, title_y), "");
    keep("production_edit_selected.ppm");

    // "Saturation" (0..2, the last row of the node's table): its slider dragged
    // past its left end sets 0.
    pointer(x, at(220, 266).x, at(220, 266).y, "mousedown");
    pointer(x, at(140, 266).x, at(140, 266).y, nullptr);
    pointer(x, at(20, 266).x, at(20, 266).y, nullptr);
    pointer(x, at(20, 266).x, at(20, 266).y, "mouseup");
    // "K" keys it at the current frame: its letter turns from white to the keyed
    // colours (read away from the button, whose hover colour would pass).
    Picture::Mean k_before;
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
      k_before = mean_of(p, at(60, 260, 8, 12));
      return true;
    }));
    click(x, at(64, 266).x, at(64, 266).y);
    pointer(x, at(220, 580).x, at(220, 580).y, nullptr);
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
      const Picture::Mean m = mean_of(p, at(60, 260, 8, 12));
      return std::abs(m.b - k_before.b) > 12;
    })) << "the key button did not change colour";
    keep("production_edit_keyed.ppm");

    // The timeline's "Save" writes "sequencer.json"; the interrupt's exit save
    // writes the graph.
    const std::string before = testenv::read_text_file(project / "sequencer.json");
    click(x, screen().sequencer_save().cx(), screen().sequencer_save().cy());
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && testenv::read_text_file(project / "sequencer.json") == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::kill(pid_, SIGINT);
    ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
    pid_ = -1;
  }

  const json graph = json::parse(testenv::read_text_file(project / "graph.json"));
  const json* tonemap = component_named(graph, "Tonemap");
  ASSERT_NE(tonemap, nullptr);
  const json* saturation = variable_named(*tonemap, "Saturation");
  ASSERT_NE(saturation, nullptr);
  EXPECT_NEAR((*saturation)["value"]["v"].get<double>(), 0.0, 1e-6) << "the drag ends at the slider's minimum";
  ASSERT_TRUE(saturation->contains("uuid")) << "keying gave the parameter its id";
  const uint64_t uuid = (*saturation)["uuid"].get<uint64_t>();
  const json timeline = json::parse(testenv::read_text_file(project / "sequencer.json"));
  bool keyed = false;
  for (const json& c : timeline["components"]) {
    if (!c.contains("cvars") || c["uuid"] != (*tonemap)["uuid"]) continue;
    for (const json& cvar : c["cvars"]) {
      if (cvar["uuid"].get<uint64_t>() != uuid) continue;
      for (const json& key : cvar["keyframes"]) keyed = keyed || std::abs(key["v0"].get<double>()) < 1e-6;
    }
  }
  ASSERT_TRUE(keyed) << "sequencer.json has no key of Saturation at 0";

  // The saved project played back: a recording's third frame is grey, with the
  // scene still in it (the glowing torus and the lit ground: light well above
  // black).
  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    fs::remove(dir_.path() / "app_log.txt");
    ASSERT_TRUE(start(x, {"-record"}, "")) << log();
    const fs::path frame = dir_.path() / "frames/frame00000002.png";
    const auto end = Clock::now() + std::chrono::seconds(200);
    while (Clock::now() < end && running(pid_) && !fs::exists(frame)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(fs::exists(frame)) << log();
    // Interrupted as a user would; the frame is read once the program ended.
    ::kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
    pid_ = -1;
    Picture recorded;
    ASSERT_TRUE(read_picture(frame, dir_.path(), &recorded));
    EXPECT_LT(recorded.colourfulness(0, 0, recorded.width, recorded.height), 1.0) << "the recording is not grey";
    EXPECT_GT(recorded.mean(0, 0, recorded.width, recorded.height).grey(), 15.0) << "the recording shows no scene";
    EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
  }
}

}  // namespace
