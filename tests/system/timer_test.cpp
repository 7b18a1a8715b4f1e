/*
 * Drives the timer module through a hand-set clock, so elapsed times come out as exact figures
 * without sleeping. The fixture releases the process state before and after a test and installs a
 * clock function that returns one shared variable; a test moves that variable and then reads the
 * frame clock, the timer nodes or a scoped timer's log line. The frame clock and the node table
 * live in process state, so they persist across calls within a test until a release. Such a
 * release also drops the injected clock, so the clock has to be installed after it.
 */
#include "system/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

using namespace System::Timer;

// Seconds on the fake wall clock. Tests write it directly, and it may jump backwards as well as
// forwards.
double fake_now = 0.0;
double fake_clock() { return fake_now; }

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Releasing comes first: done after timerSetClockSource, it would put the steady clock back
    // and the tests would read real time.
    process_state_release();
    fake_now = 1000.0;
    timerSetClockSource(&fake_clock);
  }
  void TearDown() override { process_state_release(); }
};

// ---- clock source -------------------------------------------------------------

TEST_F(TimerTest, ClockSourceIsInjectableAndRestorable) {
  EXPECT_EQ(timerGetTime(), 1000.0);
  fake_now = 1234.5;
  EXPECT_EQ(timerGetTime(), 1234.5);

  // Null selects the built-in steady clock again.
  timerSetClockSource(nullptr);
  const double a = timerGetTime();
  const double b = timerGetTime();
  EXPECT_GE(b, a) << "the steady clock never goes back";
  // 1234.5 is the value the fake clock still holds, so reading it here would mean that the fake is
  // still installed.
  EXPECT_NE(a, 1234.5);
}

// ---- frame clock ----------------------------------------------------------------

TEST_F(TimerTest, UnsetClockIsBasedOnTheFirstRead) {
  EXPECT_FALSE(frame_clock().base_set);
  // The first read sets the base to the current clock, 1000, and therefore returns 0.
  EXPECT_EQ(timerGetFrameTime(1.0f), 0.0f);
  EXPECT_TRUE(frame_clock().base_set);
  EXPECT_EQ(frame_clock().base_time, 1000.0);

  fake_now = 1002.5;
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 2.5f);
  // The factor multiplies the elapsed time and leaves the base alone: (1002.5 - 1000) * 2 = 5.
  EXPECT_FLOAT_EQ(timerGetFrameTime(2.0f), 5.0f);
  EXPECT_FLOAT_EQ(timerGetFrameTime(0.0f), 0.0f);
  EXPECT_EQ(frame_clock().clock_last, 1002.5);
}

TEST_F(TimerTest, ResetMakesNowTimeZero) {
  fake_now = 1050.0;
  // This read sets the base to 1050, so the checks below show that a reset replaces a base already
  // set, not just a missing one.
  timerGetFrameTime(1.0f);
  fake_now = 1100.0;
  timerReset();
  EXPECT_TRUE(frame_clock().base_set);
  EXPECT_EQ(frame_clock().base_time, 1100.0);
  EXPECT_EQ(frame_clock().pause_start, 1100.0);
  EXPECT_EQ(frame_clock().clock_last, 1100.0);
  EXPECT_EQ(timerGetFrameTime(1.0f), 0.0f);
  fake_now = 1101.25;
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 1.25f);
}

TEST_F(TimerTest, PauseFreezesAndResumeContinuesFromThePausedValue) {
  timerReset();
  fake_now = 1003.0;
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 3.0f);

  timerPause();
  EXPECT_TRUE(frame_clock().paused);
  // The clock runs on for five seconds in all while each read must still give the value held at
  // the pause.
  for (double t : {1004.0, 1006.0, 1008.0}) {
    fake_now = t;
    EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 3.0f) << "paused at wall clock " << t;
  }
  // Five seconds paused, then resumed: the time goes on from 3.
  timerResume();
  EXPECT_FALSE(frame_clock().paused);
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 3.0f);
  fake_now = 1009.5;
  // The five paused seconds are left out: 1009.5 - 1000 - 5 = 4.5.
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 4.5f);
}

TEST_F(TimerTest, RepeatedPauseOrResumeDoesNotShiftTime) {
  // The expected value is read for 'g' steps; the 0 given with 'p' and 'r' is a filler.
  struct Step {
    double wall;
    char op;  // 'p' pause, 'r' resume, 'g' read and check
    float expected;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the first case the pause counts from 1002, not from the second call at 1004: 8 s elapsed
  // less 5 s paused is 3. In the last, pauses of 2 s and 6 s add up: 11 - 8 = 3.
  const Case cases[] = {
      {"pause twice", {{1002, 'g', 2}, {1002, 'p', 0}, {1004, 'p', 0}, {1007, 'r', 0}, {1008, 'g', 3}}},
      {"resume while running", {{1002, 'g', 2}, {1005, 'r', 0}, {1006, 'g', 6}}},
      {"two pause periods",
       {{1001, 'g', 1}, {1001, 'p', 0}, {1003, 'r', 0}, {1004, 'g', 2}, {1004, 'p', 0}, {1010, 'r', 0},
        {1011, 'g', 3}}},
  };
  for (const Case& c : cases) {
    process_state_release();  // each case starts from a fresh clock
    // The release has just removed the fake clock, so it is installed again before timerReset
    // reads the time.
    timerSetClockSource(&fake_clock);
    fake_now = 1000.0;
    timerReset();
    for (const Step& s : c.steps) {
      fake_now = s.wall;
      if (s.op == 'p') {
        timerPause();
      } else if (s.op == 'r') {
        timerResume();
      } else {
        EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), s.expected) << c.what << " at " << s.wall;
      }
    }
  }
}

TEST_F(TimerTest, TimelineRebaseThroughTheClockState) {
  timerReset();
  fake_now = 1040.0;
  timerGetFrameTime(1.0f);

  // Seek to 12.5 s the way the timeline does it.
  const double now = timerGetTime();
  FrameClock& clock = frame_clock();
  // Moving the base back makes the present read as 12.5: 1040 - 12.5 = 1027.5, and a second later
  // 1041 - 1027.5 = 13.5.
  clock.base_time = now - 12.5;
  clock.clock_last = now;
  clock.frame_base = clock.frame_number;
  clock.base_set = true;
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 12.5f);
  fake_now = 1041.0;
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 13.5f);
}

TEST_F(TimerTest, FrameNumberModeCountsFramesWhateverTheWallClockDoes) {
  testenv::LogCapture log;
  timerIndependentTiming();
  EXPECT_TRUE(frame_clock().frame_number_mode);
  EXPECT_EQ(frame_clock().frames_per_second, 60.0f);
  EXPECT_NE(log.text().find("Enabled framenumber based timers"), std::string::npos);

  // Frames before the reset do not count.
  for (int i = 0; i < 17; ++i) timerAdvanceFrame();
  timerReset();
  EXPECT_EQ(timerGetFrameTime(1.0f), 0.0f);

  // 90 rendered frames at 60 fps are 1.5 s, while the wall clock jumps about.
  const double walls[] = {1000.0, 5.0, 99999.0, 1000.001};
  for (int i = 0; i < 90; ++i) {
    fake_now = walls[i % 4];
    timerAdvanceFrame();
  }
  // The frame number keeps its running total across the reset, 17 + 90 = 107; time counts from the
  // frame at the reset, so (107 - 17) / 60 = 1.5.
  EXPECT_EQ(frame_clock().frame_number, 107);
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 1.5f);
  EXPECT_FLOAT_EQ(timerGetFrameTime(2.0f), 3.0f);
  // Pausing does not stop frame-number time.
  timerPause();
  timerAdvanceFrame();
  EXPECT_FLOAT_EQ(timerGetFrameTime(1.0f), 91.0f / 60.0f);
}

TEST_F(TimerTest, FramesAdvanceOnlyInFrameNumberMode) {
  timerReset();
  for (int i = 0; i < 5; ++i) timerAdvanceFrame();
  EXPECT_EQ(frame_clock().frame_number, 0);
  // The fake clock has not moved since the reset, so any time read here would have come from the
  // frames.
  EXPECT_EQ(timerGetFrameTime(1.0f), 0.0f);
}

TEST_F(TimerTest, ProcessStateReleaseRestoresTheInitialState) {
  // Puts the mode, base, frame count, pause and node table all away from their initial values, so
  // that the checks after the release can tell them apart.
  timerIndependentTiming();
  timerReset();
  timerAdvanceFrame();
  timerPause();
  ASSERT_NE(timerCreateNode("frame"), nullptr);

  process_state_release();  // the release under test
  const FrameClock& clock = frame_clock();
  EXPECT_FALSE(clock.base_set);
  EXPECT_FALSE(clock.paused);
  EXPECT_FALSE(clock.frame_number_mode);
  EXPECT_EQ(clock.frame_number, 0);
  EXPECT_EQ(clock.frame_base, 0);
  EXPECT_EQ(timerFindNode("frame"), nullptr);
  EXPECT_NE(timerGetTime(), fake_now) << "the steady clock is back";
}

// ---- timer nodes ------------------------------------------------------------------

TEST_F(TimerTest, CreateAndFindNodes) {
  testenv::LogCapture log;
  EXPECT_EQ(timerFindNode("frame"), nullptr) << "no table yet";

  fake_now = 1500.25;
  TimerNode* frame = timerCreateNode("frame");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->name, "frame");
  EXPECT_EQ(frame->start, 1500.25);
  EXPECT_EQ(frame->count, 0);
  EXPECT_EQ(frame->capacity, 0);
  EXPECT_EQ(frame->average, 0.0);
  EXPECT_EQ(frame->total, 0.0);
  EXPECT_EQ(frame->last, 0.0f);
  EXPECT_TRUE(frame->values.empty());
  EXPECT_NE(log.text().find("Created frame"), std::string::npos);

  EXPECT_EQ(timerFindNode("frame"), frame);
  // Names match whole and by case: a prefix, a longer name or a trailing blank finds nothing.
  for (const char* other : {"Frame", "fram", "frame ", "frames", ""}) {
    EXPECT_EQ(timerFindNode(other), nullptr) << "\"" << other << "\"";
  }

  // A second node of the same name is refused and the first one kept.
  EXPECT_EQ(timerCreateNode("frame"), nullptr);
  EXPECT_NE(log.text().find("Timer node already created:frame (frame)"), std::string::npos);
  EXPECT_EQ(timerFindNode("frame"), frame);
}

TEST_F(TimerTest, BucketIsDjb2XorModulo8192) {
  // Worked by hand: "" is the start value; "a" is ((5381 * 33) ^ 97) % 8192.
  EXPECT_EQ(timerNodeBucket(""), 5381u);
  // In figures: 5381 * 33 = 177573, xor 97 gives 177604, and taking off 21 * 8192 leaves 5572.
  EXPECT_EQ(timerNodeBucket("a"), 5572u);
  for (const char* name : {"frame", "ProjectLoading", "a much longer timer name than usual"}) {
    EXPECT_LT(timerNodeBucket(name), kTimerNodeBuckets);
  }
}

TEST_F(TimerTest, NodesSharingABucketStaySeparate) {
  // Find two more names in the bucket of "frame".
  const uint32_t bucket = timerNodeBucket("frame");
  std::vector<std::string> names = {"frame"};
  // The bound keeps the search finite. An even spread over 8192 buckets would give about 122
  // matches in a million names, and two are enough.
  for (int i = 0; i < 1000000 && names.size() < 3; ++i) {
    const std::string name = "t" + std::to_string(i);
    if (timerNodeBucket(name) == bucket) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 3u);

  std::vector<TimerNode*> nodes;
  for (const std::string& name : names) {
    nodes.push_back(timerCreateNode(name));
    ASSERT_NE(nodes.back(), nullptr) << name;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(timerFindNode(names[i]), nodes[i]) << names[i];
    EXPECT_EQ(nodes[i]->name, names[i]);
  }
  // The duplicate check has to hold within a shared bucket too; this name was neither the first
  // nor the last one added there.
  EXPECT_EQ(timerCreateNode(names[1]), nullptr);
}

TEST_F(TimerTest, AverageCountsSamplesFrom201On) {
  struct Case {
    int samples;
  };
  // Both sides of the threshold: up to 200 samples the average stays 0, with 201 it is that one
  // sample, and with 202 it is (201 + 202) / 2 = 201.5.
  const Case cases[] = {{1}, {199}, {200}, {201}, {202}, {500}};
  for (const Case& c : cases) {
    // Nodes of earlier cases remain in the table, so each case needs a name of its own or the
    // creation would return null.
    TimerNode* node = timerCreateNode("avg" + std::to_string(c.samples));
    ASSERT_NE(node, nullptr);
    // Sample i (1-based) has the value i, so samples 201..n average (201 + n) / 2.
    for (int i = 1; i <= c.samples; ++i) {
      timernodeAddValue(node, static_cast<float>(i));
      if (i <= 200) {
        ASSERT_EQ(node->average, 0.0) << "after sample " << i;
        ASSERT_EQ(node->total, 0.0) << "after sample " << i;
      }
    }
    EXPECT_EQ(node->count, c.samples);
    EXPECT_EQ(node->last, static_cast<float>(c.samples));
    // The first 200 samples are left out of the total but are still stored.
    ASSERT_EQ(node->values.size(), static_cast<size_t>(c.samples));
    EXPECT_EQ(node->values.front(), 1.0f);
    EXPECT_EQ(node->values.back(), static_cast<float>(c.samples));
    if (c.samples <= 200) {
      EXPECT_EQ(node->average, 0.0) << c.samples;
    } else {
      const int counted = c.samples - 200;
      const double sum = (201.0 + c.samples) * counted / 2.0;
      EXPECT_DOUBLE_EQ(node->total, sum) << c.samples;
      EXPECT_DOUBLE_EQ(node->average, sum / counted) << c.samples;
    }
  }
}

TEST_F(TimerTest, SampleArrayGrowsInStepsOf10000) {
  TimerNode* node = timerCreateNode("grow");
  ASSERT_NE(node, nullptr);
  struct Step {
    int count_after;
    int capacity;
  };
  // Capacity grows when a sample finds the array full: the 10000th still fits, the 10001st adds a
  // block. Counts must ascend, because the one node is filled further from step to step.
  const Step steps[] = {{1, 10000}, {9999, 10000}, {10000, 10000}, {10001, 20000}, {20001, 30000}};
  for (const Step& s : steps) {
    while (node->count < s.count_after) {
      // Each sample's value is its own index, which the check after the loop relies on.
      timernodeAddValue(node, static_cast<float>(node->count));
    }
    EXPECT_EQ(node->capacity, s.capacity) << "after " << s.count_after << " samples";
  }
  // Growing keeps every earlier sample.
  for (int i = 0; i < node->count; i += 997) {
    ASSERT_EQ(node->values[i], static_cast<float>(i));
  }
}

TEST_F(TimerTest, AddingToNoNodeDoesNothing) {
  timernodeAddValue(nullptr, 1.0f);
  // The ignored call must not create a node as a side effect either.
  EXPECT_EQ(timerFindNode("frame"), nullptr);
}

TEST_F(TimerTest, FrameDriverStyleMeasurement) {
  TimerNode* node = timerFindNode("frame");
  // Finds the node or creates it on first use, since creating an existing name returns null.
  if (!node) node = timerCreateNode("frame");
  ASSERT_NE(node, nullptr);
  node->start = timerGetTime();
  fake_now += 0.016;
  timernodeAddValue(node, static_cast<float>(timerGetTime() - node->start));
  // A tolerance is needed: 1000.016 - 1000 in double, narrowed to float, need not equal 0.016f
  // exactly.
  EXPECT_NEAR(node->last, 0.016f, 1e-6f);
  EXPECT_EQ(timerFindNode("frame"), node);
}

// ---- ScopedTimer -----------------------------------------------------------------

TEST_F(TimerTest, ScopedTimerLogsWholeMilliseconds) {
  struct Case {
    const char* name;
    double elapsed;
    const char* expected;
  };
  // Fractions of a millisecond are dropped, not rounded, and the seconds show the same whole
  // milliseconds: 0.0015 s logs as 1ms and 0.0010s, 75.9999 s as 75999ms and 75.9990s.
  const Case cases[] = {
      {"short", 0.000999, "\"short : 0ms : 0.0000s\""},
      {"tiny", 0.0, "\"tiny : 0ms : 0.0000s\""},
      {"milli", 0.0015, "\"milli : 1ms : 0.0010s\""},
      {"ProjectLoading", 1.234, "\"ProjectLoading : 1234ms : 1.2340s\""},
      {"long", 75.9999, "\"long : 75999ms : 75.9990s\""},
  };
  for (const Case& c : cases) {
    testenv::LogCapture log;
    fake_now = 1000.0;
    {
      // The line is written when the timer goes out of scope, so the inner block must close before
      // the log is read.
      ScopedTimer timer(c.name);
      fake_now += c.elapsed;
    }
    EXPECT_NE(log.text().find(c.expected), std::string::npos)
        << "expected " << c.expected << " in:\n" << log.text();
  }
}

}  // namespace
