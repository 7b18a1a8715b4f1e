// A model added in the editor as a person adds one: the real program, in "-ui"
// on an X server of the test's own, opens a new project (the default scene: a
// scene player seen from its camera at z = -100). A glTF model of three
// materials is dragged onto the window (XDND, as a file manager drops it) and
// "Add" is pressed beside its entry in the Resource Manager: the model must draw
// at once, without "Load Resources" first, and a Ctrl+click on it in the
// Renderer selects its node, whose parameters the panel shows; closing the
// window saves the project. The next start must draw it again, from the same camera, and its
// exit save must write the project's files byte for byte as the first one did
// (but for the timeline's current frame, which moves while the editor runs):
// the new project's first save is what its next load makes.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); skipped
// without.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/editor_screen.h"
#include "support/gltf_test_support.h"
#include "support/program_under_x.h"
#include "support/test_env.h"
#include "support/x11_close.h"
#include "support/x11_drop.h"
#include "support/x11_session.h"
#include "system/json_output.h"

namespace {

namespace fs = std::filesystem;
using namespace x11session;
using editorscreen::Box;

const editorscreen::Screen& added_model_screen() {
  static const editorscreen::Screen s(kScreenWidth, kScreenHeight);
  return s;
}

constexpr const char* kProject = "dropped";
constexpr const char* kModel = "models/knot/model.gltf";

// The project's files the editor's exit save writes, by name, with their bytes.
std::map<std::string, std::string> project_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json") {
      files[e.path().filename().string()] = testenv::read_text_file(e.path());
    }
  }
  return files;
}

// Where two texts first differ, with some of each around it.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at > 80 ? at - 80 : 0;
  return "at byte " + std::to_string(at) + ":\n" + a.substr(from, 240) + "\n---\n" + b.substr(from, 240);
}

class AddedModelEndToEnd : public ProgramUnderX {
 protected:
  void SetUp() override {
    ProgramUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keep_as_ = "added_model";
    // A new project: its folder holds nothing yet, so it starts with the default scene.
    fs::create_directories(assets_ / "projects" / kProject);
    // Three materials on a cube grown to 60 units, 100 units ahead of the
    // scene player's camera.
    gltftest::Builder model = gltftest::dense_cube_scene(8, 3);
    model.doc["nodes"][0]["scale"] = {30, 30, 30};
    model.doc["nodes"][0]["translation"] = {0, 0, 100};
    model.doc["nodes"][0]["rotation"] = {0.2, 0.3, 0.1, 0.927};
    fs::create_directories((assets_ / kModel).parent_path());
    testenv::write_text_file(assets_ / kModel, model.gltf_external("model.bin"));
    const gltftest::Bytes bin = model.padded();
    testenv::write_text_file((assets_ / kModel).parent_path() / "model.bin", gltftest::to_string(bin));
  }

  // The Renderer's picture, where the scene player's frame is shown.
  Box picture() const { return added_model_screen().picture(); }
  // How far the picture's mean colour lies from `from`'s.
  double picture_change(const Picture& p, const Picture::Mean& from) const {
    const Box b = picture();
    const Picture::Mean m = p.mean(b.x, b.y, b.w, b.h);
    return std::abs(m.r - from.r) + std::abs(m.g - from.g) + std::abs(m.b - from.b);
  }

  // The "Add" button of the Scenes table's first row in the Resource Manager's
  // first-use place: below the window's title and padding, the "Save
  // Resources" button, the closed "Objects" and open "Scenes" headers, the
  // table's header row and the row's line of text (its path); right of the
  // first column (the "Load On Startup" check box and "Del") and the cells'
  // padding.
  Box scene_add_button() const {
    const Box w = added_model_screen().window(kWindowResourceManager);
    return Box{w.x + 72, w.y + 136, editorscreen::button("Add").width, editorscreen::kFrameHeight};
  }
  // Presses and lets go over whole frames of the slow software-rendered editor:
  // a press and a release within one frame would be no click.
  void click(const OwnXServer& x, int px, int py) {
    ASSERT_TRUE(xdotool(x.display(), {"mousemove", std::to_string(px), std::to_string(py)}));
    frames_pass(x);
    ASSERT_TRUE(xdotool(x.display(), {"mousedown", "1"}));
    frames_pass(x);
    ASSERT_TRUE(xdotool(x.display(), {"mouseup", "1"}));
    frames_pass(x);
  }
  // Waits until the GPU statistics, which show each frame's timings, changed
  // twice: a whole editor frame ran after the input sent before.
  void frames_pass(const OwnXServer& x) {
    const Box g = added_model_screen().window(kWindowGpuQueries);
    ASSERT_TRUE(mean_changes(x, 2, g.x + 8, g.y + editorscreen::kTitleHeight + 4, g.w - 16, 120))
        << "the GPU statistics stand still";
  }

  // The editor on the project, up to its first editor frame, with a log of
  // its own (each start's lines are looked for apart from the others').
  bool start_project(const OwnXServer& x) {
    fs::remove(dir_.path() / "app_log.txt");
    return start(x, {"-ui", "-project", kProject});
  }
  // Closes the window as a window manager asks; the editor saves and ends.
  void close_and_wait(const OwnXServer& x) {
    ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
    const int status = wait_exit(pid_, std::chrono::seconds(240));
    std::string console = testenv::read_text_file(dir_.path() / "console.txt");
    if (console.size() > 8000) console = console.substr(console.size() - 8000);
    ASSERT_EQ(status, 0) << "the end of its standard output and error:\n" << console;
    pid_ = -1;
  }
};

TEST_F(AddedModelEndToEnd, AModelDroppedAndAddedDrawsNowAndAtTheNextStartWhoseSaveChangesNothing) {
  const fs::path folder = assets_ / "projects" / kProject;
  // The sums of the three channels' mean differences over the picture: the
  // model covers about a third of it in grey on black (some 90 apart); two
  // frames of the same still scene differ by a few at most.
  constexpr double kDrawn = 20.0;
  constexpr double kSame = 6.0;

  Picture::Mean empty_scene, drawn;
  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(start_project(x)) << log();
    const Box p = picture();
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& s) {
      empty_scene = s.mean(p.x, p.y, p.w, p.h);
      return true;
    }));

    // The file dropped on the Resource Manager: an entry, nothing read yet.
    const Box manager = added_model_screen().window(kWindowResourceManager);
    ASSERT_TRUE(testenv::x11_drop_files(x.display().c_str(), "Rendering Window", pid_,
                                        {fs::absolute(assets_ / kModel).string()}, manager.cx(), manager.cy()))
        << "the window did not take the drop";
    ASSERT_TRUE(wait_for_log("Scene <models/knot/model.gltf> added as the entry", std::chrono::seconds(60))) << log();

    // "Add" beside it, not "Load Resources": the model is imported, its nodes
    // made and linked into the scene the player draws.
    const Box add = scene_add_button();
    ASSERT_TRUE(click_until([&] { click(x, add.cx(), add.cy()); },
                            [&] { return count(log(), "is linked to the scene player") > 0; }))
        << "\"Add\" was not pressed or linked nothing";
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& s) { return picture_change(s, empty_scene) > kDrawn; }))
        << "the model does not draw";
    keep("added_model_added.ppm");
    const Box b = picture();
    drawn = screen_.mean(b.x, b.y, b.w, b.h);
    EXPECT_EQ(count(log(), "which is not loaded"), 0u);

    // The model Ctrl+clicked in the Renderer: its mesh renderer, inside the
    // group "Add" left collapsed, is selected and its parameters fill the Node
    // Configuration Editor. It used to be said selected in the log while the
    // panel stayed empty for the rest of the session.
    const Box panel = added_model_screen().configuration(8, editorscreen::kTitleHeight + 4, 300, 120);
    Picture::Mean empty_panel;
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& s) {
      empty_panel = s.mean(panel.x, panel.y, panel.w, panel.h);
      return true;
    }));
    ASSERT_TRUE(xdotool(x.display(), {"mousemove", std::to_string(b.cx()), std::to_string(b.cy()), "keydown", "ctrl",
                                      "mousedown", "1"}));
    frames_pass(x);
    ASSERT_TRUE(xdotool(x.display(), {"mouseup", "1", "keyup", "ctrl"}));
    ASSERT_TRUE(wait_for_log("Viewport pick: <", std::chrono::seconds(120))) << log();
    EXPECT_EQ(count(log(), "Viewport pick: nothing under the pointer"), 0u) << "the pick missed the model";
    EXPECT_TRUE(wait_for_log("opened to show <", std::chrono::seconds(60)))
        << "the group holding the pick was not opened\n"
        << log();
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& s) {
      const Picture::Mean m = s.mean(panel.x, panel.y, panel.w, panel.h);
      return std::abs(m.r - empty_panel.r) + std::abs(m.g - empty_panel.g) + std::abs(m.b - empty_panel.b) > 6.0;
    })) << "the panel does not show the picked node";
    keep("added_model_picked.ppm");
    close_and_wait(x);
  }
  const std::map<std::string, std::string> first = project_files(folder);
  ASSERT_TRUE(first.count("graph.json") && first.count("resources.json")) << "the exit save wrote the project";
  const nlohmann::json resources = nlohmann::json::parse(first.at("resources.json"));
  ASSERT_EQ(resources["scene_uri_resources"].size(), 1u) << resources.dump();
  EXPECT_TRUE(resources["scene_uri_resources"][0]["load_on_startup"].get<bool>()) << "loaded at the next start";

  // The next start loads the model with the project and draws it as before;
  // its exit save writes every file as the first one did.
  {
    OwnXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(start_project(x)) << log();
    ASSERT_TRUE(wait_for_screen(x, [&](const Picture& s) { return picture_change(s, drawn) < kSame; }))
        << "the model does not draw as it did";
    EXPECT_EQ(count(log(), "which is not loaded"), 0u);
    close_and_wait(x);
  }
  // The timeline plays while the editor runs, so the frame it stood at when
  // the window closed is the one value that differs, by the time each run took.
  std::map<std::string, std::string> second = project_files(folder);
  EXPECT_EQ(second.size(), first.size());
  for (const auto& [name, bytes] : first) {
    ASSERT_TRUE(second.count(name)) << name;
    std::string again = second.at(name);
    if (name == "sequencer.json") {
      nlohmann::json timeline = nlohmann::json::parse(again);
      timeline["global"]["frame_current"] = nlohmann::json::parse(bytes)["global"]["frame_current"];
      again = json_to_file_text(timeline);
    }
    EXPECT_TRUE(again == bytes) << name << " changed by an open and a save " << first_difference(bytes, again);
  }
}

}  // namespace
