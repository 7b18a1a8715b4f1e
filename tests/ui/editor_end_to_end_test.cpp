// The real program in editor mode ("-ui") over a copy of the bundled "opening"
// project, on an X server of its own (Xvfb) so no other test's window shares the
// screen: once the log says the first editor frame was built, screenshots of the
// whole screen (ImageMagick's import) are taken until the editor's layout shows,
// and compared by regions (the main menu bar, the windows where the first-use
// layout puts them, the free area). A second run ends with SIGINT, as a user's
// interrupt would, and must exit with status 0 after saving the project's graph,
// resources and editor state.
//
// Needs Xvfb and ImageMagick (scripts/setup.sh installs them); skipped without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/source_assets.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(fs::path(dir) / program)) return true;
  }
  return false;
}

// Starts a program; stdout and stderr go to `output` when given.
pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
            const fs::path& output = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  if (!output.empty()) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// The exit status of a child within the time, or -1 (the child is then killed).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// An X server of its own for the test.
class OwnXServer {
 public:
  OwnXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && ::poll(&p, 1, 1000) >= 0) {
      char c = 0;
      if ((p.revents & POLLIN) && ::read(fds[0], &c, 1) == 1) {
        if (c == '\n') break;
        number += c;
      } else if (p.revents & (POLLHUP | POLLERR)) {
        break;
      }
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, std::chrono::seconds(10));
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// An RGB picture read from a binary PPM.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  struct Mean {
    double r = 0, g = 0, b = 0;
  };
  // Mean colour of the rectangle.
  Mean mean(int x0, int y0, int w, int h) const {
    Mean m;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        m.r += p[0];
        m.g += p[1];
        m.b += p[2];
      }
    }
    const double n = static_cast<double>(w) * h;
    m.r /= n;
    m.g /= n;
    m.b /= n;
    return m;
  }
};

bool read_ppm(const fs::path& path, Picture* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> out->width >> out->height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || out->width <= 0 || out->height <= 0) return false;
  out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
  in.read(reinterpret_cast<char*>(out->rgb.data()), static_cast<std::streamsize>(out->rgb.size()));
  return static_cast<size_t>(in.gcount()) == out->rgb.size();
}

class EditorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = fs::path(KESTRUNE_BINARY_DIR) / "kestrune";
    ASSERT_TRUE(fs::exists(program_)) << "the program is not built: " << program_;
    if (!on_path("Xvfb") || !on_path("import") || !on_path("convert")) {
      GTEST_SKIP() << "Xvfb or ImageMagick missing (scripts/setup.sh installs them)";
    }
    // The bundled project with what it draws, in an asset folder of its own.
    const fs::path assets = dir_.path() / "assets";
    for (const char* part : {"shaders", "models", "projects/opening", "projects/global"}) {
      ASSERT_TRUE(testenv::copy_source_asset(part, assets)) << part;
    }
    // The editor fonts, from the system packages as the set-up script takes them.
    fs::create_directories(assets / "fonts/ui");
    std::error_code ec;
    fs::copy_file("/usr/share/fonts/truetype/proggy/ProggyTiny.ttf", assets / "fonts/ui/ProggyTiny.ttf", ec);
    fs::copy_file("/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf",
                  assets / "fonts/ui/fa-solid-900.ttf", ec);
    cache_ = fs::path(KESTRUNE_BINARY_DIR) / "testrun" / "editor_end_to_end_cache";
    fs::create_directories(cache_);
  }

  // Starts the editor on the X server; false when it did not reach its first
  // editor frame in time.
  bool start_editor(const OwnXServer& x) {
    std::map<std::string, std::string> env = {{"DISPLAY", x.display()}};
    pid_ = spawn({program_.string(), "-ui", "-project", "opening", "-assets", (dir_.path() / "assets").string() + "/",
                  "-shader_tmp", cache_.string()},
                 dir_.path(), env, dir_.path() / "console.txt");
    return wait_for_log("Editor: first UI frame built", std::chrono::seconds(200));
  }
  bool wait_for_log(const std::string& line, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (log().find(line) != std::string::npos) return true;
      if (!running(pid_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  std::string log() const {
    std::error_code ec;
    return fs::exists(dir_.path() / "app_log.txt", ec) ? testenv::read_text_file(dir_.path() / "app_log.txt") : "";
  }
  bool screenshot(const OwnXServer& x, const fs::path& ppm) {
    const pid_t pid =
        spawn({"import", "-display", x.display(), "-window", "root", "-depth", "8", ppm.string()}, dir_.path(), {});
    return wait_exit(pid, std::chrono::seconds(60)) == 0;
  }
  void TearDown() override {
    if (pid_ > 0 && running(pid_)) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(10));
    }
  }

  testenv::TempDir dir_;
  fs::path program_;
  fs::path cache_;
  pid_t pid_ = -1;
};

bool grey(const Picture::Mean& m, double tolerance) {
  return std::abs(m.r - m.g) <= tolerance && std::abs(m.g - m.b) <= tolerance;
}

// What the first-use layout promises, region by region; empty when it holds.
std::string layout_differences(const Picture& p) {
  std::string why;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) why += what + "\n";
  };
  // The main menu bar: one grey strip over the whole width at the top.
  const Picture::Mean menu = p.mean(200, 2, 1600, 15);
  check(grey(menu, 6) && menu.r > 20 && menu.r < 70, "menu bar");
  // The free area right of the Renderer window shows the clear colour: bluish.
  const Picture::Mean free = p.mean(1560, 460, 300, 200);
  check(free.b > free.r + 20 && free.g > free.r + 10, "free area (clear colour)");
  // Window title bars where the layout puts them (dark or the active blue,
  // never the clear colour): "Deferred" at (0, 20), "Renderer" at (200, 20),
  // "Event log" at (0, 740), "Sequencer" at (500, 740), "GPUQueries" at (1420, 740).
  const struct {
    const char* name;
    int x, y;
  } titles[] = {{"Deferred title", 40, 24},
                {"Renderer title", 700, 24},
                {"Event log title", 150, 744},
                {"Sequencer title", 800, 744},
                {"GPUQueries title", 1600, 744}};
  for (const auto& t : titles) {
    const Picture::Mean m = p.mean(t.x, t.y, 60, 10);
    check(m.r < 60 && !(m.b > m.r + 20 && m.g > m.r + 10 && m.r > 80), t.name);
  }
  // Window bodies: the GPU statistics' translucent black over the clear colour;
  // the Renderer's opaque background beside its letterboxed picture.
  check(p.mean(1500, 800, 300, 200).r < free.r - 20, "GPUQueries body");
  const Picture::Mean bar = p.mean(1436, 100, 30, 500);
  check(grey(bar, 4) && bar.r < 30, "Renderer background beside the picture");
  // The "Deferred" previews in a column: the decoded normals of the scene (mostly
  // facing up, so green) and the depth below them.
  const Picture::Mean normals = p.mean(20, 175, 150, 80);
  check(normals.g > normals.r + 60 && normals.g > normals.b + 60, "Normal preview (decoded normals)");
  check(p.mean(20, 275, 150, 30).r > 100, "Depth preview");
  return why;
}

TEST_F(EditorEndToEnd, TheEditorShowsItsMenuAndWindowsWhereTheLayoutPutsThem) {
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // The windows settle within a few frames: take pictures until the layout shows.
  const fs::path ppm = dir_.path() / "editor.ppm";
  std::string why = "no screenshot";
  Picture picture;
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && !why.empty()) {
    ASSERT_TRUE(running(pid_)) << log();
    if (screenshot(x, ppm) && read_ppm(ppm, &picture)) {
      why = picture.width == kScreenWidth && picture.height == kScreenHeight ? layout_differences(picture)
                                                                             : "screen size";
    }
    if (!why.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Kept for a person to look at.
  std::error_code ec;
  fs::copy_file(ppm, fs::path(KESTRUNE_BINARY_DIR) / "testrun" / "editor_end_to_end.ppm",
                fs::copy_options::overwrite_existing, ec);
  EXPECT_EQ(why, "") << log();
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// SIGINT, as a closed window would: the exit save runs and the process ends with status 0.
TEST_F(EditorEndToEnd, AnInterruptedEditorSavesTheProjectAndExitsCleanly) {
  const fs::path graph = dir_.path() / "assets/projects/opening/graph.json";
  const json original = json::parse(testenv::read_text_file(graph));
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // Marks the files so that the exit save shows even when it writes the same bytes.
  testenv::write_text_file(graph, "{\"components\": []}");
  testenv::write_text_file(dir_.path() / "assets/projects/opening/resources.json", "null");
  ::kill(pid_, SIGINT);
  const int status = wait_exit(pid_, std::chrono::seconds(120));
  pid_ = -1;
  EXPECT_EQ(status, 0) << log();
  const json saved = json::parse(testenv::read_text_file(graph));
  ASSERT_EQ(saved["components"].size(), original["components"].size());
  for (size_t i = 0; i < saved["components"].size(); ++i) {
    EXPECT_EQ(saved["components"][i]["uuid"], original["components"][i]["uuid"]) << i;
    EXPECT_EQ(saved["components"][i]["type"], original["components"][i]["type"]) << i;
    EXPECT_EQ(saved["components"][i]["name"], original["components"][i]["name"]) << i;
  }
  EXPECT_NE(testenv::read_text_file(dir_.path() / "assets/projects/opening/resources.json"), "null");
  const json state = json::parse(testenv::read_text_file(dir_.path() / "assets/projects/opening/ui_state.json"));
  EXPECT_TRUE(state.contains("windows") && state.contains("rendering") && state.contains("opengl"));
  EXPECT_NE(log().find("Save Graph Status:opening\\n"), std::string::npos);
}

// Real X input (xdotool) on the editor: a node is chosen in the configuration
// editor's "Select" list, its "intensity" slider dragged, keyed with "K", its
// colour dragged; the timeline's "Save" and the exit save then hold the changes.
class EditorInputEndToEnd : public EditorEndToEnd {
 protected:
  void SetUp() override {
    EditorEndToEnd::SetUp();
    if (IsSkipped()) return;
    if (!on_path("xdotool")) GTEST_SKIP() << "xdotool missing (scripts/setup.sh installs it)";
  }
  void xdotool(const OwnXServer& x, const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn(all, dir_.path(), {{"DISPLAY", x.display()}});
    ASSERT_EQ(wait_exit(pid, std::chrono::seconds(30)), 0) << args.front();
  }
  // Moves there and presses or releases the left button; each step is held
  // long enough for the editor to see it in a frame of its own.
  void pointer(const OwnXServer& x, int px, int py, const char* action) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (action) {
      xdotool(x, {action, "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }
  void click(const OwnXServer& x, int px, int py) {
    pointer(x, px, py, "mousedown");
    pointer(x, px, py, "mouseup");
  }
  // Takes screenshots until the condition holds on one; false after the limit.
  bool wait_for_screen(const OwnXServer& x, const std::function<bool(const Picture&)>& holds) {
    const fs::path ppm = dir_.path() / "input.ppm";
    const auto end = Clock::now() + std::chrono::seconds(90);
    Picture picture;
    while (Clock::now() < end) {
      if (screenshot(x, ppm) && read_ppm(ppm, &picture) && picture.width == kScreenWidth && holds(picture)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
};

TEST_F(EditorInputEndToEnd, ANodeEditedKeyedAndSavedThroughRealInput) {
  const fs::path project = dir_.path() / "assets/projects/opening";
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // The configuration editor's first-use place is (1480, 20): "Select" on its
  // first line; the list shows every component, "Key Spot" the 15th.
  click(x, 1600, 56);
  ASSERT_TRUE(wait_for_screen(x, [](const Picture& p) { return p.mean(1492, 313, 60, 10).r > 25; }))
      << "the list did not open";
  click(x, 1520, 318);
  // Its root header, tinted with the light category's hue, then its rows.
  ASSERT_TRUE(wait_for_screen(x, [](const Picture& p) {
    const Picture::Mean m = p.mean(1600, 120, 200, 12);
    return m.b > m.g + 30;
  })) << "Key Spot is not listed";
  // "intensity" (0..1000, 900 now): drag its slider to the left.
  pointer(x, 1740, 310, "mousedown");
  pointer(x, 1700, 310, nullptr);
  pointer(x, 1620, 310, nullptr);
  pointer(x, 1620, 310, "mouseup");
  // "K" keys it at the current frame: the button's letter turns from white to the
  // keyed colours (orange on the key's frame, green once the timeline moved on).
  Picture::Mean k_before;
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    k_before = p.mean(1540, 304, 8, 12);
    return true;
  }));
  click(x, 1544, 310);
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    const Picture::Mean m = p.mean(1540, 304, 8, 12);
    return std::abs(m.b - k_before.b) > 12;
  })) << "the key button did not change colour";
  // "color": drag its red component down from 1.0.
  pointer(x, 1590, 286, "mousedown");
  pointer(x, 1570, 286, nullptr);
  pointer(x, 1560, 286, nullptr);
  pointer(x, 1560, 286, "mouseup");
  // The timeline's "Save" writes "sequencer.json".
  const std::string before = testenv::read_text_file(project / "sequencer.json");
  click(x, 524, 776);
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && testenv::read_text_file(project / "sequencer.json") == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::kill(pid_, SIGINT);
  ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;

  const json graph = json::parse(testenv::read_text_file(project / "graph.json"));
  const json* light = nullptr;
  for (const json& c : graph["components"]) {
    if (c["name"] == "Key Spot") light = &c;
  }
  ASSERT_NE(light, nullptr);
  const json* intensity = nullptr;
  const json* color = nullptr;
  for (const json& v : (*light)["variables"]["variables"]) {
    if (v["name"] == "intensity") intensity = &v;
    if (v["name"] == "color") color = &v;
  }
  ASSERT_TRUE(intensity && color);
  const double value = (*intensity)["value"]["v"].get<double>();
  EXPECT_GT(value, 0.0);
  EXPECT_LT(value, 890.0) << "the drag moved the slider left";
  EXPECT_LT((*color)["value"]["r"].get<double>(), 0.99);
  EXPECT_NEAR((*color)["value"]["g"].get<double>(), 0.92, 1e-6);
  ASSERT_TRUE(intensity->contains("uuid")) << "keying gave the parameter its id";
  const uint64_t uuid = (*intensity)["uuid"].get<uint64_t>();

  const json timeline = json::parse(testenv::read_text_file(project / "sequencer.json"));
  bool keyed = false;
  for (const json& c : timeline["components"]) {
    if (!c.contains("cvars") || c["uuid"] != (*light)["uuid"]) continue;
    for (const json& cvar : c["cvars"]) {
      if (cvar["uuid"].get<uint64_t>() != uuid) continue;
      for (const json& key : cvar["keyframes"]) keyed = keyed || std::abs(key["v0"].get<double>() - value) < 1e-3;
    }
  }
  EXPECT_TRUE(keyed) << "sequencer.json has no key of intensity at " << value;
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
