// The shader editor and the resource manager in the real program ("-ui") over a
// copy of the bundled "opening" project, on an X server of the test's own, with
// real X input (xdotool) and screenshots (ImageMagick's import):
// - a light's text parameter is sent to the shader editor, typed into there, and
//   the text reaches the parameter (its row in the configuration editor shows
//   it) once the editor's countdown ran out; the exit save stores it;
// - the resource manager lists the project's image with its preview; the image's
//   file is changed and "Reload" shows the new pixels.
//
// KESTRUNE_PROGRAM_UNDER_TEST runs another build of the program (the sanitizer
// build). Needs Xvfb, ImageMagick and xdotool; skipped without.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/gltf_test_support.h"
#include "support/program_under_x.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using x11session::Picture;
using Clock = std::chrono::steady_clock;

using editorscreen::Box;

// The editor's first-use layout on the test's screen.
const editorscreen::Screen& screen() {
  static const editorscreen::Screen s(x11session::kScreenWidth, x11session::kScreenHeight);
  return s;
}

bool magenta(int r, int g, int b) { return r > 200 && g < 60 && b > 200; }
bool cyan(int r, int g, int b) { return r < 60 && g > 200 && b > 200; }

class EditorToolsEndToEnd : public x11session::ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    project_ = assets_ / "projects/opening";
  }

  void write_png(const std::string& relative, uint8_t r, uint8_t g, uint8_t b) {
    testenv::write_text_file(assets_ / relative, gltftest::to_string(gltftest::png_rgb(32, 32, r, g, b)));
  }
  // Screenshots until the condition holds; a step that times out keeps its last
  // screenshot as "<step>_timeout.ppm".
  bool wait_for_screen(const x11session::OwnXServer& x, const std::function<bool(const Picture&)>& holds,
                       const char* step) {
    keep_as_ = step;
    return ProgramUnderX::wait_for_screen(x, holds, std::chrono::seconds(90));
  }
  // Real X input, then `frames` pictures of the editor after it. The pointer is
  // moved, and the editor shown a frame with it, before a button or the wheel
  // acts: the window's input back-end reads the pointer once per frame, and only
  // while the window has the focus, which the pointer's arrival gives it.
  void input(const x11session::OwnXServer& x, const std::vector<std::string>& args, int frames = 1) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args.front();
    frames_pass(x, frames);
  }
  void move(const x11session::OwnXServer& x, int px, int py) {
    input(x, {"mousemove", std::to_string(px), std::to_string(py)});
  }
  // Press and release together: the back-end keeps a press for one frame even
  // when the release came before that frame.
  void click(const x11session::OwnXServer& x, int px, int py) {
    move(x, px, py);
    input(x, {"click", "1"});
  }
  // The timeline's frame counter or the rendered picture changed `count` times.
  void frames_pass(const x11session::OwnXServer& x, int count) {
    keep_as_ = "frames";
    ASSERT_TRUE(screen_changes(x, count, sample)) << "the picture stands still";
  }
  static std::vector<unsigned char> sample(const Picture& p) {
    std::vector<unsigned char> out;
    const Box text = screen().sequencer_frame_text();
    for (int y = text.y; y < text.bottom(); y += 2) {
      for (int x = text.x; x < text.right(); x += 2) out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
    }
    const Box pic = screen().picture();
    for (int y = pic.y + pic.h / 6; y < pic.y + pic.h * 2 / 3; y += 8) {
      for (int x = pic.x + pic.w / 4; x < pic.x + pic.w * 3 / 4; x += 8)
        out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
    }
    return out;
  }
  // Clicks until the condition holds on the screen (a click can be lost while
  // the window under it only takes the focus); false after the attempts.
  bool click_until(const x11session::OwnXServer& x, int px, int py, const std::function<bool()>& done) {
    return ProgramUnderX::click_until([&] { click(x, px, py); }, done);
  }
  // True when the screen shows the condition now.
  bool screen_holds(const x11session::OwnXServer& x, const std::function<bool(const Picture&)>& holds) {
    const fs::path ppm = dir_.path() / "check.ppm";
    Picture picture;
    return x11session::screenshot(x.display(), ppm) && x11session::read_ppm(ppm, &picture) && picture.width == 1920 &&
           holds(picture);
  }
  void interrupt_and_wait() {
    ::kill(pid_, SIGINT);
    ASSERT_EQ(x11session::wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
    pid_ = -1;
  }

  fs::path project_;
};

// "Key Spot" (a light) is selected on the node canvas; its "excluded tags" text
// goes to the shader editor with "-> Editor"; what is typed there reaches the
// parameter once the countdown ran out, and the exit save stores it.
TEST_F(EditorToolsEndToEnd, TextTypedInTheShaderEditorReachesTheParameterAndIsSaved) {
  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // The node's title bar on the fresh canvas, at its stored grid position from
  // the canvas corner; selected, the configuration editor's root header takes
  // its hue. (Points of the configuration editor are offsets from its corner.)
  int title_x = 0, title_y = 0;
  const json stored = json::parse(testenv::read_text_file(project_ / "graph.json"));
  for (const json& c : stored["components"]) {
    if (c["name"] != "Key Spot") continue;
    title_x = screen().canvas().x + static_cast<int>(c["visual"]["position"]["x"].get<double>());
    title_y = screen().canvas().y + static_cast<int>(c["visual"]["position"]["y"].get<double>());
  }
  ASSERT_GT(title_x, 0) << "no Key Spot in the project";
  const auto at = [](int dx, int dy) { return screen().configuration(dx, dy); };
  ASSERT_TRUE(click_until(x, title_x + 42, title_y + 10, [&] {
    return screen_holds(x, [&](const Picture& p) {
      return p.count(at(120, 77).x, at(120, 77).y, 200, 12, [](int r, int g, int b) { return b > g + 30; }) > 1200;
    });
  })) << "Key Spot is not selected";
  // The text row is the last one: scrolled to the end of the configuration
  // editor, "-> Editor" sits right of the label "excluded tags", 172 pixels above
  // the window's bottom.
  move(x, at(220, 280).x, at(220, 280).y);
  input(x, {"click", "--repeat", "12", "--delay", "50", "5"});
  const auto targeted = [&] { return log().find("Shader editor: editing parameter") != std::string::npos; };
  const int editor_button_y = screen().window(kWindowNodeConfiguration).bottom() - 172;
  ASSERT_TRUE(click_until(x, at(215, 0).x, editor_button_y, targeted)) << log();
  // "-> Editor" brings the shader editor forward; its text box takes the keys.
  ASSERT_TRUE(wait_for_log("Editor: window <Shader Editor> raised", std::chrono::seconds(60))) << log();
  const Box shader = screen().window(kWindowShaderEditor);
  click(x, shader.cx(), shader.cy());
  ASSERT_TRUE(x11session::xdotool(x.display(), x11session::typing("hidden_tag", "0.12")));
  ASSERT_TRUE(wait_for_log("Shader editor: <excluded tags> of <Key Spot> written", std::chrono::seconds(240))) << log();
  interrupt_and_wait();

  const json graph = json::parse(testenv::read_text_file(project_ / "graph.json"));
  std::string saved = "<missing>";
  for (const json& c : graph["components"]) {
    if (c["name"] != "Key Spot") continue;
    for (const json& v : c["variables"]["variables"]) {
      if (v["name"] == "excluded tags") saved = v["value"]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(saved, "hidden_tag");
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// An image of the project's resources file shows in the resource manager (its
// preview and its alpha beside it, the last image of the list); after its file
// changed on disk, "Reload" shows the new pixels.
TEST_F(EditorToolsEndToEnd, TheResourceManagerListsTheProjectsImageAndReloadsIt) {
  write_png("textures/e2e.png", 255, 0, 255);
  json resources = json::parse(testenv::read_text_file(project_ / "resources.json"));
  resources["texture_resources"] = json::array({json{{"name", "e2e image"}, {"path", "textures/e2e.png"}}});
  testenv::write_text_file(project_ / "resources.json", resources.dump(4));
  x11session::OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // The window at its first-use place: scrolled to its end, the image's row of
  // buttons, its line of text (which does not fit beside them), then its two
  // 64 x 64 previews.
  const Box manager = screen().window(kWindowResourceManager);
  const Box inside{manager.x, manager.y + 10, manager.w, manager.h - 10};
  move(x, manager.cx(), manager.cy());
  const auto shows = [inside](bool (*colour)(int, int, int)) {
    return
        [colour, inside](const Picture& p) { return p.count(inside.x, inside.y, inside.w, inside.h, colour) > 4000; };
  };
  // Wheeled down as a person would, until the image shows: the rows not drawn
  // yet stand in by a guessed height, so the list's end moves down as the
  // wheel draws them, and how far a run of notches reaches depends on how
  // many frames took them.
  keep_as_ = "resource_manager";
  bool listed = false;
  for (int turn = 0; turn < 6 && !listed; ++turn) {
    input(x, {"click", "--repeat", "12", "--delay", "50", "5"});
    listed = ProgramUnderX::wait_for_screen(x, shows(magenta), std::chrono::seconds(20));
  }
  ASSERT_TRUE(listed) << "the image is not listed";
  write_png("textures/e2e.png", 0, 255, 255);
  ASSERT_TRUE(click_until(x, 67, manager.bottom() - 105, [&] { return screen_holds(x, shows(cyan)); })) << log();
  EXPECT_TRUE(screen_holds(
      x, [inside](const Picture& p) { return p.count(inside.x, inside.y, inside.w, inside.h, magenta) == 0; }));
  interrupt_and_wait();
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
