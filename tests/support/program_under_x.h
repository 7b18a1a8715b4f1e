// A fixture for the tests that run the real program on an X server of their own:
// the program, a copy of the editor's assets in the test's folder, the shader
// cache the end-to-end runs share, the program started with them, its log read
// and waited for, screenshots taken until they show something, and the program
// killed when the test ends.
//
// Needs Xvfb, ImageMagick and xdotool (scripts/setup.sh installs them); a test
// is skipped without them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/x11_session.h"

namespace x11session {

class ProgramUnderX : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when it skipped or failed
  // (`IsSkipped() || HasFatalFailure()`).
  void SetUp() override {
    // KESTRUNE_PROGRAM_UNDER_TEST runs the steps against another build of the
    // program (an older one, to see a step fail before a fix).
    const char* other = std::getenv("KESTRUNE_PROGRAM_UNDER_TEST");
    program_ = other && *other ? fs::path(other) : testenv::binary_dir() / "kestrune";
    ASSERT_TRUE(fs::exists(program_)) << "the program is not built: " << program_;
    for (const char* tool : {"Xvfb", "import", "convert", "xdotool"}) {
      if (!on_path(tool)) GTEST_SKIP() << tool << " missing (scripts/setup.sh installs it)";
    }
    assets_ = dir_.path() / "assets";
    const std::string missing = copy_editor_assets(assets_);
    ASSERT_TRUE(missing.empty()) << missing;
    cache_ = testenv::binary_dir() / "testrun" / "editor_end_to_end_cache";
    fs::create_directories(cache_);
  }
  void TearDown() override {
    if (pid_ > 0 && running(pid_)) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(10));
    }
  }

  // Starts the program on the X server with the options, the test's asset folder
  // and the shared shader cache; then waits for the log line `ready` (none when
  // empty). False when the line did not come in time.
  bool start(const OwnXServer& x, const std::vector<std::string>& options,
             const std::string& ready = "Editor: first UI frame built",
             std::chrono::seconds limit = std::chrono::seconds(240)) {
    std::vector<std::string> args{program_.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-assets", assets_.string() + "/", "-shader_tmp", cache_.string()});
    pid_ = spawn(args, dir_.path(), {{"DISPLAY", x.display()}}, dir_.path() / "console.txt");
    return ready.empty() || wait_for_log(ready, limit);
  }
  // The editor on the bundled opening, up to its first editor frame.
  bool start_editor(const OwnXServer& x) { return start(x, {"-ui", "-project", "opening"}); }

  std::string log() const {
    std::error_code ec;
    return fs::exists(dir_.path() / "app_log.txt", ec) ? testenv::read_text_file(dir_.path() / "app_log.txt") : "";
  }
  // Waits until the log holds the line `times` times; false after the limit
  // (stretched, see wait_end) or when the program ended first.
  bool wait_for_log(const std::string& line, std::chrono::seconds limit, size_t times = 1) const {
    const auto end = wait_end(limit);
    while (Clock::now() < end) {
      if (count(log(), line) >= times) return true;
      if (!running(pid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  static size_t count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  // Takes screenshots until the condition holds on one of that width (the last
  // one stays in screen_); false after the limit (stretched, see wait_end) or
  // when the program ended, and the last screenshot is then kept as
  // "<keep_as_>_timeout.ppm" in the test-run folder for a person to look at.
  bool wait_for_screen(const OwnXServer& x, const std::function<bool(const Picture&)>& holds,
                       std::chrono::seconds limit = std::chrono::seconds(120), int width = kScreenWidth) {
    const auto end = wait_end(limit);
    while (Clock::now() < end) {
      if (!running(pid_)) break;
      if (screenshot(x.display(), screen_file()) && read_ppm(screen_file(), &screen_) && screen_.width == width &&
          holds(screen_)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    keep(keep_as_ + "_timeout.ppm");
    return false;
  }
  // Waits until `sample` of the screen changed `count` times: a whole frame ran
  // after the input sent before. False when the screen stood still or the
  // program ended (the last screenshot is kept as for wait_for_screen).
  bool screen_changes(const OwnXServer& x, int count,
                      const std::function<std::vector<unsigned char>(const Picture&)>& sample,
                      std::chrono::seconds limit = std::chrono::seconds(90)) {
    for (int change = 0; change < count; ++change) {
      std::vector<unsigned char> before;
      const auto take = [&](const Picture& p) {
        before = sample(p);
        return true;
      };
      const auto changed = [&](const Picture& p) { return sample(p) != before; };
      if (!wait_for_screen(x, take, limit) || !wait_for_screen(x, changed, limit)) return false;
    }
    return true;
  }
  // Waits until the mean colour of the rectangle changed `count` times (by more
  // than 0.01 of a level in all): where the rectangle shows each frame's
  // timings (the GPU statistics), a whole frame ran after the input sent
  // before, also while the picture stands still. False as screen_changes.
  bool mean_changes(const OwnXServer& x, int count, int left, int top, int w, int h) {
    for (int change = 0; change < count; ++change) {
      Picture::Mean before;
      const auto take = [&](const Picture& p) {
        before = p.mean(left, top, w, h);
        return true;
      };
      const auto changed = [&](const Picture& p) {
        const Picture::Mean now = p.mean(left, top, w, h);
        return std::abs(now.r - before.r) + std::abs(now.g - before.g) + std::abs(now.b - before.b) > 0.01;
      };
      if (!wait_for_screen(x, take) || !wait_for_screen(x, changed)) return false;
    }
    return true;
  }
  // Clicks (`click`) until `done` holds, watching 30 s after each click: a
  // click can be lost while the window under it only takes the focus. False
  // after four clicks.
  static bool click_until(const std::function<void()>& click, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      click();
      const auto end = wait_end(std::chrono::seconds(30));
      while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    return false;
  }
  // Sends an input (`act`, false when it could not be sent) and waits, as
  // wait_for_screen does, for the sign that the program took it. The sign must
  // be new: when a screenshot taken just before the input already shows it, an
  // earlier step or the project itself satisfies it and the wait would pass
  // before the program saw the input, so the test would run ahead of the
  // program. Empty when the sign came; otherwise what went wrong (the
  // screenshot is then kept as "<keep_as_>_before.ppm" or "_timeout.ppm").
  std::string act_and_wait_for(const OwnXServer& x, const std::function<bool()>& act,
                               const std::function<bool(const Picture&)>& sign,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!screenshot(x.display(), screen_file()) || !read_ppm(screen_file(), &screen_)) return "no screenshot";
    if (screen_.width == kScreenWidth && sign(screen_)) {
      keep(keep_as_ + "_before.ppm");
      return "the screen showed the sign before the input was sent";
    }
    if (!act()) return "the input was not sent";
    return wait_for_screen(x, sign, limit) ? "" : "the sign did not show";
  }
  // The last screenshot, kept under that name in the test-run folder.
  void keep(const std::string& name) const {
    std::error_code ec;
    fs::copy_file(screen_file(), testenv::binary_dir() / "testrun" / name, fs::copy_options::overwrite_existing, ec);
  }
  fs::path screen_file() const { return dir_.path() / "screen.ppm"; }

  testenv::TempDir dir_;
  fs::path program_;
  fs::path assets_;
  fs::path cache_;
  pid_t pid_ = -1;
  Picture screen_;
  // The name the last screenshot of a step that timed out is kept under.
  std::string keep_as_ = "end_to_end";
};

}  // namespace x11session
