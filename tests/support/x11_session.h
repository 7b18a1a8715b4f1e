// Running the real program under an X server of the test's own: child processes
// (the program, Xvfb, ImageMagick's import and convert, xdotool), screenshots
// read as binary PPM, mean colours and pixel counts of screen regions, and real X
// input (xdotool).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/source_assets.h"
#include "support/thread_time.h"

namespace x11session {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr int kScreenWidth = 1920;
inline constexpr int kScreenHeight = 1080;

// The bundled opening with what it draws, and the editor fonts from the system
// packages as the set-up script takes them, in the asset folder `assets`. Empty
// when everything was copied, else the part that was not.
inline std::string copy_editor_assets(const fs::path& assets) {
  for (const char* part : {"shaders", "models", "projects/opening", "projects/global"}) {
    if (!testenv::copy_source_asset(part, assets)) return part;
  }
  fs::create_directories(assets / "fonts/ui");
  std::error_code ec;
  fs::copy_file("/usr/share/fonts/truetype/proggy/ProggyTiny.ttf", assets / "fonts/ui/ProggyTiny.ttf", ec);
  fs::copy_file("/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf", assets / "fonts/ui/fa-solid-900.ttf",
                ec);
  return "";
}

inline bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(fs::path(dir) / program)) return true;
  }
  return false;
}

// Starts a program; stdout and stderr go to `output` when given.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::map<std::string, std::string>& env, const fs::path& output = {}) {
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

// When a wait of `limit` for what comes unless the program hangs (a line in the
// log, a child's end, a window, a picture) gives up: the limit stretched by a
// scale above 1, as a loaded or instrumented run takes longer to get there
// (support/thread_time.h). Every wait below ends there.
inline Clock::time_point wait_end(std::chrono::milliseconds limit) {
  return Clock::now() + testenv::stretched_wait(limit);
}

// The exit status of a child within the time (stretched, see wait_end), 128 +
// the signal that ended it, or -1 (the child is then killed).
inline int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = wait_end(limit);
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

inline bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The options of an X server of a test's own: one screen of that size, no
// reset and no TCP. Xvfb otherwise resets whenever its last client disconnects
// and refuses a client that connects meanwhile; the screenshots and the X input
// (each an `import` or `xdotool` process) come and go, and a program under test
// may start after one of them has gone.
inline std::vector<std::string> own_x_server_options(int width = kScreenWidth, int height = kScreenHeight) {
  return {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset", "-nolisten", "tcp"};
}

// An X server (Xvfb) of the test's own, on the display number it picks, with a
// screen of that size, or with those options.
class OwnXServer {
 public:
  explicit OwnXServer(int width = kScreenWidth, int height = kScreenHeight)
      : OwnXServer(own_x_server_options(width, height)) {}
  explicit OwnXServer(const std::vector<std::string>& options) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t test_process = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Xvfb ends with the thread that started it (the test's), also when the
      // test process crashed or was killed before the destructor ran: left
      // running it would hold the test's output open, and ctest waits for that
      // until the entry's time limit.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test_process) ::_exit(127);
      ::close(fds[0]);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = wait_end(std::chrono::seconds(30));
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
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// An RGB picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  // How many pixels of the rectangle pass the test.
  template <class Test>
  int count(int x0, int y0, int w, int h, Test test) const {
    int n = 0;
    for (int y = std::max(0, y0); y < y0 + h && y < height; ++y) {
      for (int x = std::max(0, x0); x < x0 + w && x < width; ++x) {
        const unsigned char* p = at(x, y);
        n += test(p[0], p[1], p[2]) ? 1 : 0;
      }
    }
    return n;
  }

  struct Mean {
    double r = 0, g = 0, b = 0;
    double grey() const { return (r + g + b) / 3.0; }
  };
  // Mean colour of the rectangle (clipped to the picture).
  Mean mean(int x0, int y0, int w, int h) const {
    Mean m;
    double n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        m.r += p[0];
        m.g += p[1];
        m.b += p[2];
        n += 1;
      }
    }
    if (n > 0) {
      m.r /= n;
      m.g /= n;
      m.b /= n;
    }
    return m;
  }
  // Mean over the rectangle of each pixel's largest channel difference: 0 for a
  // grey picture, however bright.
  double colourfulness(int x0, int y0, int w, int h) const {
    double sum = 0, n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        n += 1;
      }
    }
    return n > 0 ? sum / n : 0.0;
  }
};

inline bool read_ppm(const fs::path& path, Picture* out) {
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

// Any picture file ImageMagick reads (a PNG), through a PPM of the same name
// in `scratch` (never beside the source, which may be in the source tree).
inline bool read_picture(const fs::path& path, const fs::path& scratch, Picture* out) {
  const fs::path ppm = scratch / fs::path(path).filename().replace_extension(".ppm");
  const pid_t pid = spawn({"convert", path.string(), "-depth", "8", ppm.string()}, {}, {});
  return wait_exit(pid, std::chrono::seconds(60)) == 0 && read_ppm(ppm, out);
}

// The whole screen of the display as a PPM.
inline bool screenshot(const std::string& display, const fs::path& ppm) {
  const pid_t pid = spawn({"import", "-display", display, "-window", "root", "-depth", "8", ppm.string()}, {}, {});
  return wait_exit(pid, std::chrono::seconds(60)) == 0;
}

// Runs xdotool with the arguments on the display; true when it succeeded.
inline bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return wait_exit(spawn(all, {}, {{"DISPLAY", display}}), std::chrono::seconds(30)) == 0;
}

// xdotool's words that type `text` as a hand types it, a key every `pace`
// seconds, each key pressed and let go at once ("key --delay 0"): letters and
// digits as they are (capitals with Shift), ' ' as space, '\n' as Return, '\b'
// as BackSpace, '.' and '_' by their names. xdotool's own "type" and "key" wait
// half their delay between a key's press and its release; on a loaded machine
// xdotool, or the X server, may run again only a second later, and the server
// then has the key held that long: past its repeat delay (660 ms) it repeats
// the key's character, past the editor's (0.25 s) the editor repeats a
// Backspace or an arrow, and the editor types what no hand typed. Sent
// together, the press and the release lie only as far apart as the server's
// work between two requests.
inline std::vector<std::string> typing(const std::string& text, const std::string& pace = "0.08") {
  std::vector<std::string> words;
  for (const char c : text) {
    if (!words.empty()) words.insert(words.end(), {"sleep", pace});
    std::string name(1, c);
    if (c == ' ') name = "space";
    if (c == '\n') name = "Return";
    if (c == '\b') name = "BackSpace";
    if (c == '.') name = "period";
    if (c == '_') name = "underscore";
    words.insert(words.end(), {"key", "--delay", "0", name});
  }
  return words;
}
// A key or a chord ("ctrl+Right") pressed and let go at once, as typing()
// sends each key.
inline std::vector<std::string> tap(const std::string& keys) { return {"key", "--delay", "0", keys}; }

}  // namespace x11session
