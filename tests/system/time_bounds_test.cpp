// The tests' own time bounds (tests/support/thread_time.h): the scale a run
// gives them, fractions included, and the checks that report each row.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/thread_time.h"
#include "support/x11_session.h"

namespace {

// The variables the bounds read, as the run gave them, put back at the end of
// each case.
class TimeBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t k = 0; k < std::size(kNames); ++k) {
      if (saved_[k]) {
        ::setenv(kNames[k], saved_[k]->c_str(), 1);
      } else {
        ::unsetenv(kNames[k]);
      }
    }
  }
  // Null: the scale unset.
  static void set_scale(const char* text) {
    if (text) {
      ::setenv("KESTRUNE_TEST_TIMEOUT_SCALE", text, 1);
    } else {
      ::unsetenv("KESTRUNE_TEST_TIMEOUT_SCALE");
    }
  }

  static constexpr const char* kNames[] = {"KESTRUNE_TEST_TIMEOUT_SCALE", "KESTRUNE_TEST_NOT_BOUNDED"};
  std::vector<std::optional<std::string>> saved_;
};

// A fraction narrows the bounds on what a row costs (a whole number read it as
// 1 before, so a run at 0.5 checked nothing); a wait is stretched by a scale
// above 1 and never narrowed.
TEST_F(TimeBoundsTest, TheScaleTakesFractionsAndNarrowsOnlyTheBoundsOnCosts) {
  const struct {
    const char* text;  // null: unset
    double bound;      // of 2 s
    double wait;       // of 2 s
  } cases[] = {
      {nullptr, 2.0, 2.0}, {"", 2.0, 2.0},    {"1", 2.0, 2.0},    {"4", 8.0, 8.0},
      {"1.5", 3.0, 3.0},   {"0.5", 1.0, 2.0}, {"0.25", 0.5, 2.0}, {".25", 0.5, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    set_scale(c.text);
    EXPECT_DOUBLE_EQ(testenv::scaled_bound_seconds(2.0), c.bound);
    EXPECT_DOUBLE_EQ(testenv::frame_bound_seconds(), c.bound / 2.0);
    EXPECT_DOUBLE_EQ(testenv::stretched_wait_seconds(2.0), c.wait);
    EXPECT_EQ(testenv::stretched_wait(std::chrono::seconds(2)).count(), std::lround(c.wait * 1000.0));
  }
}

// The waits of the end-to-end runs (a line in the log, a child's end, a window)
// give up at their limit stretched by a scale above 1, never narrowed: the limit
// a caller writes is the one of a plain run.
TEST_F(TimeBoundsTest, TheWaitHelpersStretchTheirLimitsByTheScale) {
  const struct {
    const char* text;  // null: unset
    double seconds;    // of a wait of 120 s
  } cases[] = {{nullptr, 120.0}, {"4", 480.0}, {"1.5", 180.0}, {"0.25", 120.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    set_scale(c.text);
    const auto before = x11session::Clock::now();
    const auto end = x11session::wait_end(std::chrono::seconds(120));
    const auto after = x11session::Clock::now();
    EXPECT_GE(end - before, std::chrono::duration<double>(c.seconds));
    EXPECT_LE(end - after, std::chrono::duration<double>(c.seconds));
  }
  // A fraction of a second is kept, rounded up to the millisecond.
  set_scale("1.5");
  EXPECT_EQ(testenv::stretched_wait(std::chrono::milliseconds(333)), std::chrono::milliseconds(500));
  set_scale("3");
  EXPECT_EQ(testenv::stretched_wait(std::chrono::milliseconds(1)), std::chrono::milliseconds(3));
}

// A scale that is no positive number ends the test program with its text,
// rather than leaving the bounds at their size unsaid.
TEST_F(TimeBoundsTest, AScaleThatIsNoPositiveNumberEndsTheRun) {
  for (const char* text : {"abc", "0", "-1", "0.5x", "1,5", "inf", "nan", "1e999"}) {
    SCOPED_TRACE(text);
    set_scale(text);
    EXPECT_EXIT(testenv::scaled_bound_seconds(1.0), ::testing::ExitedWithCode(2),
                std::string("KESTRUNE_TEST_TIMEOUT_SCALE is '") + text + "', not a positive number");
  }
}

// A row passes within its bound times the scale and fails past it, naming what
// it timed and the figures; a row timed in a ctest entry without the label
// "bounded" fails once per test, naming the entry.
TEST_F(TimeBoundsTest, ARowIsCheckedAgainstItsScaledBoundAndItsEntrysLabel) {
  // Figures of no real row, named so in the lines they write.
  set_scale("0.25");
  EXPECT_TRUE(testenv::cost_within(0.2, 1.0, "a made-up row"));
  const ::testing::AssertionResult past = testenv::cost_within(0.3, 1.0, "a made-up row");
  EXPECT_FALSE(past);
  EXPECT_NE(
      std::string(past.message()).find("a made-up row: 0.300 s, past its bound of 0.25 s (1 s times the scale 0.25)"),
      std::string::npos)
      << past.message();
  // The allowance past one of the program's limits is not narrowed.
  EXPECT_TRUE(testenv::ends_within_limit(2.9, 2.0, 1.0, "a made-up wait"));
  EXPECT_FALSE(testenv::ends_within_limit(3.1, 2.0, 1.0, "a made-up wait"));

  ::setenv("KESTRUNE_TEST_NOT_BOUNDED", "system/SomeSuite", 1);
  EXPECT_NONFATAL_FAILURE(
      {
        EXPECT_TRUE(testenv::cost_within(0.1, 1.0, "a made-up row"));
        testenv::thread_cpu_seconds();
      },
      "its ctest entry system/SomeSuite lacks the label \"bounded\"");
}

}  // namespace
