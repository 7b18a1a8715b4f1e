#include "system/frame_stages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <set>
#include <string>
#include <thread>

#include "system/process_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class FrameStagesTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

uint64_t total(FrameStage stage) { return frame_stages_totals()[static_cast<size_t>(stage)]; }

uint64_t sum() {
  const FrameStageTotals& totals = frame_stages_totals();
  return std::accumulate(totals.begin(), totals.end(), uint64_t{0});
}

uint64_t ns_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

TEST_F(FrameStagesTest, EveryStageHasItsOwnName) {
  std::set<std::string> names;
  for (size_t i = 0; i < kFrameStageCount; ++i) names.insert(frame_stage_name(static_cast<FrameStage>(i)));
  EXPECT_EQ(names.size(), kFrameStageCount);
  EXPECT_EQ(names.count("?"), 0u);
  EXPECT_STREQ(frame_stage_name(FrameStage::kCount), "?");
}

// A stage opened inside another stops the outer one's clock: the inner sleep is
// charged to the inner stage only, so the totals never exceed the wall time.
// Sleeps give lower bounds only; the upper bound is the wall time itself.
TEST_F(FrameStagesTest, NestedStagesAreExclusiveAndFitInTheWallTime) {
  struct Case {
    const char* what;
    FrameStage outer;
    FrameStage inner;
  };
  const Case cases[] = {
      {"different stages", FrameStage::kUpdate, FrameStage::kRecording},
      {"a stage inside itself", FrameStage::kCollection, FrameStage::kCollection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame_stages_reset();
    const Clock::time_point start = Clock::now();
    {
      const FrameStageScope outer(c.outer);
      std::this_thread::sleep_for(milliseconds(2));
      {
        const FrameStageScope inner(c.inner);
        std::this_thread::sleep_for(milliseconds(6));
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    const uint64_t wall = ns_since(start);
    EXPECT_LE(sum(), wall);
    EXPECT_GE(sum(), uint64_t{10'000'000});
    if (c.outer != c.inner) {
      EXPECT_GE(total(c.inner), uint64_t{6'000'000});
      EXPECT_GE(total(c.outer), uint64_t{4'000'000});
      // Charged only with what ran outside the inner scope.
      EXPECT_LE(total(c.outer), wall - total(c.inner));
    }
  }
}

// After a reset the totals count from zero, an open scope only from the reset on,
// and time outside every scope is in no stage.
TEST_F(FrameStagesTest, ResetZeroesTheTotalsAndOpenScopesCountFromIt) {
  Clock::time_point reset_at;
  {
    const FrameStageScope stage(FrameStage::kSequence);
    std::this_thread::sleep_for(milliseconds(5));
    reset_at = Clock::now();
    frame_stages_reset();
    EXPECT_EQ(sum(), 0u);
    std::this_thread::sleep_for(milliseconds(1));
  }
  const uint64_t since_reset = ns_since(reset_at);
  EXPECT_GE(total(FrameStage::kSequence), uint64_t{1'000'000});
  EXPECT_LE(total(FrameStage::kSequence), since_reset) << "the time before the reset is not counted";
  EXPECT_EQ(sum(), total(FrameStage::kSequence));
  const uint64_t before = sum();
  std::this_thread::sleep_for(milliseconds(3));
  EXPECT_EQ(sum(), before) << "nothing runs outside the scopes";
}

}  // namespace
