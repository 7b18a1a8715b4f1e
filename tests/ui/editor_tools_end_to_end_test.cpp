// The shader editor and the resource manager in the real program ("-ui") over a
// copy of the bundled "opening" project, on an X server of the test's own, with
// real X input (xdotool) and screenshots (ImageMagick's import):
// - a light's text parameter is sent to the shader editor, typed into there, and
//   the text reaches the parameter (its row in the configuration editor shows
//   it) once the editor's countdown ran out; the exit save stores it;
// - the resource manager lists the project's image with its preview; the image's
//   file is changed and "Reload" shows the new pixels; "Replace..." through the
//   path prompt swaps in another file, and the saved resources name it.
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

#include "support/editor_program.h"
#include "support/gltf_test_support.h"
#include "support/source_assets.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using editortest::Picture;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool red(int r, int g, int b) { return r > 180 && g < 60 && b < 60; }
bool green(int r, int g, int b) { return g > 180 && r < 60 && b < 60; }
bool blue(int r, int g, int b) { return b > 180 && r < 60 && g < 60; }
bool light_text(int r, int g, int b) { return r > 180 && g > 180 && b > 180; }

class EditorToolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* other = std::getenv("KESTRUNE_PROGRAM_UNDER_TEST");
    program_ = other && *other ? fs::path(other) : fs::path(KESTRUNE_BINARY_DIR) / "kestrune";
    ASSERT_TRUE(fs::exists(program_)) << "the program is not built: " << program_;
    for (const char* tool : {"Xvfb", "import", "xdotool"}) {
      if (!editortest::on_path(tool)) GTEST_SKIP() << tool << " missing (scripts/setup.sh installs it)";
    }
    assets_ = dir_.path() / "assets";
    for (const char* part : {"shaders", "models", "projects/opening", "projects/global"}) {
      ASSERT_TRUE(testenv::copy_source_asset(part, assets_)) << part;
    }
    fs::create_directories(assets_ / "fonts/ui");
    std::error_code ec;
    fs::copy_file("/usr/share/fonts/truetype/proggy/ProggyTiny.ttf", assets_ / "fonts/ui/ProggyTiny.ttf", ec);
    fs::copy_file("/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf",
                  assets_ / "fonts/ui/fa-solid-900.ttf", ec);
    cache_ = fs::path(KESTRUNE_BINARY_DIR) / "testrun" / "editor_end_to_end_cache";
    fs::create_directories(cache_);
    project_ = assets_ / "projects/opening";
  }
  void TearDown() override {
    if (pid_ > 0 && editortest::running(pid_)) {
      ::kill(pid_, SIGKILL);
      editortest::wait_exit(pid_, std::chrono::seconds(10));
    }
  }

  void write_png(const std::string& relative, uint8_t r, uint8_t g, uint8_t b) {
    testenv::write_text_file(assets_ / relative, gltftest::to_string(gltftest::png_rgb(32, 32, r, g, b)));
  }
  bool start_editor(const editortest::OwnXServer& x) {
    pid_ = editortest::spawn({program_.string(), "-ui", "-project", "opening", "-assets", assets_.string() + "/",
                              "-shader_tmp", cache_.string()},
                             dir_.path(), {{"DISPLAY", x.display()}}, dir_.path() / "console.txt");
    const auto end = Clock::now() + std::chrono::seconds(200);
    while (Clock::now() < end) {
      if (log().find("Editor: first UI frame built") != std::string::npos) return true;
      if (!editortest::running(pid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  std::string log() const {
    std::error_code ec;
    return fs::exists(dir_.path() / "app_log.txt", ec) ? testenv::read_text_file(dir_.path() / "app_log.txt") : "";
  }
  // Screenshots until the condition holds on one; false after the limit (the last
  // picture is kept in the test-run folder for a person to look at).
  bool wait_for_screen(const editortest::OwnXServer& x, const std::function<bool(const Picture&)>& holds,
                       const char* name) {
    const fs::path ppm = dir_.path() / "screen.ppm";
    const auto end = Clock::now() + std::chrono::seconds(90);
    Picture picture;
    while (Clock::now() < end) {
      if (editortest::screenshot(x.display(), ppm) && editortest::read_ppm(ppm, &picture) &&
          picture.width == 1920 && holds(picture)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::error_code ec;
    fs::copy_file(ppm, fs::path(KESTRUNE_BINARY_DIR) / "testrun" / (std::string(name) + "_timeout.ppm"),
                  fs::copy_options::overwrite_existing, ec);
    return false;
  }
  // Real X input; each step is held until the editor drew two frames after it, so
  // a press and its release never fall into one frame.
  void input(const editortest::OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(editortest::xdotool(x.display(), args)) << args.front();
    frames_pass(x);
  }
  void click(const editortest::OwnXServer& x, int px, int py) {
    input(x, {"mousemove", std::to_string(px), std::to_string(py)});
    input(x, {"mousedown", "1"});
    input(x, {"mouseup", "1"});
  }
  // The timeline's frame counter or the rendered picture changed twice.
  void frames_pass(const editortest::OwnXServer& x) {
    for (int change = 0; change < 2; ++change) {
      std::vector<unsigned char> before;
      ASSERT_TRUE(wait_for_screen(
          x,
          [&](const Picture& p) {
            before = sample(p);
            return true;
          },
          "frames"));
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) { return sample(p) != before; }, "frames"))
          << "the picture stands still";
    }
  }
  static std::vector<unsigned char> sample(const Picture& p) {
    std::vector<unsigned char> out;
    for (int y = 788; y < 814; y += 2) {
      for (int x = 760; x < 960; x += 2) out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
    }
    for (int y = 60; y < 260; y += 8) {
      for (int x = 700; x < 1000; x += 8) out.insert(out.end(), p.at(x, y), p.at(x, y) + 3);
    }
    return out;
  }
  void interrupt_and_wait() {
    ::kill(pid_, SIGINT);
    ASSERT_EQ(editortest::wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
    pid_ = -1;
  }

  testenv::TempDir dir_;
  fs::path program_, cache_, assets_, project_;
  pid_t pid_ = -1;
};

}  // namespace
