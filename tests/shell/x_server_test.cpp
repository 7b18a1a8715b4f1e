// The X servers the tests run on take every client, however the clients come
// and go. The test processes of a run connect and disconnect at any moment;
// Xvfb started without -noreset resets whenever its last client disconnects
// and refuses a client that connects while it resets, and a window test then
// failed with "X11: Failed to open display". Each server is started with the
// options it has in the test run and hammered with short connections from
// several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/x11_session.h"

// Last: Xlib's macros (Bool, None, Status) clash with the other headers.
#include <X11/Xlib.h>

namespace x_server_test {

namespace {

namespace fs = std::filesystem;

// The words of the options scripts/xvfb_options.sh gives the X server of the
// test run (and of the sanitizer runs and the recordings), as the scripts read
// them; empty when the file could not be read.
std::vector<std::string> test_run_options(const fs::path& scratch) {
  const fs::path script = testenv::source_dir() / "scripts" / "xvfb_options.sh";
  const fs::path out = scratch / "options.txt";
  const pid_t pid = x11session::spawn(
      {"bash", "-c", "source \"$1\" && printf '%s\\n' $xvfb_options", "bash", script.string()}, {}, {}, out);
  if (x11session::wait_exit(pid, std::chrono::seconds(30)) != 0) return {};
  std::istringstream lines(testenv::read_text_file(out));
  std::vector<std::string> words;
  for (std::string word; std::getline(lines, word);) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// Opens and closes `per_lane` connections to the display from each of `lanes`
// threads, each connection its own short-lived client, with a pause of up to
// `max_pause` after each; how many connections were refused.
int refused_connections(const std::string& display, int lanes, int per_lane, std::chrono::microseconds max_pause) {
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&, lane] {
      std::minstd_rand random(static_cast<unsigned>(lane) + 1);
      std::uniform_int_distribution<long> pause(0, max_pause.count());
      for (int i = 0; i < per_lane; ++i) {
        if (Display* d = XOpenDisplay(display.c_str())) {
          XCloseDisplay(d);
        } else {
          ++refused;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return refused.load();
}

TEST(XServer, NoShortConnectionIsRefused) {
  if (!x11session::on_path("Xvfb")) GTEST_SKIP() << "Xvfb missing (scripts/setup.sh installs it)";
  XInitThreads();
  testenv::TempDir dir;
  struct Case {
    const char* server;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"the test run's (scripts/xvfb_options.sh)", test_run_options(dir.path())},
      {"a test's own (x11session::OwnXServer)", x11session::own_x_server_options()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ASSERT_FALSE(c.options.empty()) << "no options";
    const x11session::OwnXServer x(c.options);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // Six lanes of 60: a server that resets refuses a few of these 360 on every
    // run; one that does not takes them all in well under a second.
    EXPECT_EQ(refused_connections(x.display(), 6, 60, std::chrono::milliseconds(2)), 0);
  }
}

// An X server of a test's own ends with the test process, also when that ends
// without running the server's destructor (a crash, a kill at the time limit):
// left running it would hold the test's output open, and ctest would wait for
// that until the entry's time limit. The test process is a child running the
// disabled case below, which names the server's display in a file and leaves.
constexpr const char* kChildVariable = "KESTRUNE_OWN_X_SERVER_CHILD";

TEST(XServerChild, DISABLED_StartsAServerAndEndsWithoutItsDestructor) {
  const char* named = std::getenv(kChildVariable);
  if (!named) GTEST_SKIP() << "runs only in the child process of AnOwnServerEndsWithItsTestProcess";
  const auto* x = new x11session::OwnXServer();
  testenv::write_text_file(named, x->display());
  std::fflush(stdout);
  ::_exit(x->display().empty() ? 1 : 0);
}

TEST(XServer, AnOwnServerEndsWithItsTestProcess) {
  if (!x11session::on_path("Xvfb")) GTEST_SKIP() << "Xvfb missing (scripts/setup.sh installs it)";
  testenv::TempDir dir;
  const fs::path named = dir.path() / "display.txt";
  const pid_t child = x11session::spawn({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=XServerChild.DISABLED_StartsAServerAndEndsWithoutItsDestructor"},
                                        {}, {{kChildVariable, named.string()}}, dir.path() / "child.txt");
  ASSERT_EQ(x11session::wait_exit(child, std::chrono::seconds(60)), 0) << testenv::read_text_file(dir.path() / "child.txt");
  const std::string display = testenv::read_text_file(named);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    Display* d = XOpenDisplay(display.c_str());
    ended = d == nullptr;
    if (d) {
      XCloseDisplay(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(ended) << "the X server on " << display << " still runs 10 s after its test process ended";
}

}  // namespace

}  // namespace x_server_test
