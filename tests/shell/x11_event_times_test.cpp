// The X server's event stamps on the program's clock: events read in batches,
// a frame or more after they happened, keep the spacing they happened at.
#include "shell/x11_event_times.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/own_display.h"

namespace x11_event_times_test {

struct Read {
  double now;                    // when the batch was read (program clock, s)
  std::vector<uint32_t> stamps;  // server clock, ms
};

// The stamps of every batch on the program's clock, each mapped as it is read.
std::vector<double> times_of(const std::vector<Read>& reads) {
  ServerClock clock;
  std::vector<double> times;
  for (const Read& r : reads) {
    server_clock_read(clock, r.stamps.data(), r.stamps.size(), r.now);
    for (const uint32_t stamp : r.stamps) times.push_back(server_clock_time(clock, stamp, r.now));
  }
  return times;
}

TEST(ServerClockTest, EventsReadLateKeepTheSpacingTheyHappenedAt) {
  const struct {
    const char* what;
    std::vector<Read> reads;
    std::vector<double> times;
  } cases[] = {
      {"a double-click's second click read a second after its first is 0.12 s after it",
       {{10.0, {5000, 5050}}, {11.0, {5120, 5170}}},
       {9.95, 10.0, 10.07, 10.12}},
      {"two clicks a second apart read in one batch are a second apart",
       {{20.0, {5000, 5050, 6000, 6050}}},
       {18.95, 19.0, 19.95, 20.0}},
      {"a batch read at once after one read late sets the offset for what follows",
       {{12.0, {5000}}, {12.31, {7300}}, {13.0, {7400}}},
       {12.0, 12.31, 12.41}},
      {"a server clock that wrapped starts afresh",
       {{10.0, {4294967000u}}, {10.5, {200}}},
       {10.0, 10.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> times = times_of(c.reads);
    ASSERT_EQ(times.size(), c.times.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-9) << i;
  }
}

TEST(ServerClockTest, WithoutStampsTheTimeOfReadingIsUsed) {
  ServerClock clock;
  EXPECT_EQ(server_clock_time(clock, 1234, 7.5), 7.5);
  std::deque<double> none;
  EXPECT_EQ(event_times_take(none, 3.25), 3.25);
  std::deque<double> kept{1.0, 2.0};
  EXPECT_EQ(event_times_take(kept, 3.25), 1.0);
  EXPECT_EQ(event_times_take(kept, 3.25), 2.0);
  EXPECT_EQ(event_times_take(kept, 3.25), 3.25);
}

// A window of the window library's on a display of the suite's own, its events
// looked at as the editor does.
class EventTimesOnAServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { own_display_ = std::make_unique<testenv::OwnDisplay>(); }
  static void TearDownTestSuite() { own_display_.reset(); }
  void SetUp() override {
    if (!own_display_->installed()) GTEST_SKIP() << "Xvfb missing (scripts/setup.sh installs it)";
    ASSERT_FALSE(own_display_->display().empty()) << "Xvfb did not start";
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    window_ = glfwCreateWindow(200, 150, "event times", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    display_ = glfwGetX11Display();
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
  }
  // The pointer put into the window (a motion event the server stamps), at
  // `x`, `y`; returns when the request was sent, on the window library's clock.
  double warp_pointer(int x, int y) {
    XWarpPointer(display_, None, glfwGetX11Window(window_), 0, 0, 0, 0, x, y);
    const double sent = glfwGetTime();
    XFlush(display_);
    return sent;
  }
  inline static std::unique_ptr<testenv::OwnDisplay> own_display_;
  GLFWwindow* window_ = nullptr;
  Display* display_ = nullptr;
};

// The first input the program reads may have waited a frame: a press read a
// second late and its release read at once must still be as far apart as they
// happened, so the press keeps its own time. The server's processing and a
// busy machine may make a time a little late, never early, and never by the
// wait.
TEST_F(EventTimesOnAServerTest, InputReadLateFirstKeepsTheTimeItHappenedAt) {
  constexpr double kLate = 0.8;
  EventTimes times;
  const double first_sent = warp_pointer(20, 20);
  std::this_thread::sleep_for(std::chrono::duration<double>(kLate));
  event_times_collect(times, window_, glfwGetTime());
  ASSERT_EQ(times.moves.size(), 1u) << "one motion event waits";
  const double first = times.moves.front();
  glfwPollEvents();
  EXPECT_GE(first, first_sent - 0.005);
  EXPECT_LT(first, first_sent + kLate / 2) << "the first motion took the time it was read at";

  // The next, read at once, keeps the spacing they were sent at.
  const double second_sent = warp_pointer(40, 40);
  XSync(display_, False);
  event_times_collect(times, window_, glfwGetTime());
  ASSERT_EQ(times.moves.size(), 1u) << "one motion event waits";
  const double second = times.moves.front();
  glfwPollEvents();
  EXPECT_NEAR(second - first, second_sent - first_sent, kLate / 4);
}

}  // namespace x11_event_times_test
