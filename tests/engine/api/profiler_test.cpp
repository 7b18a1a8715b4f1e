#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/gpu_profiler.h"
#include "engine/api/texture_transfer.h"
#include "support/allocation_count.h"
#include "support/gpu_extras_env.h"
#include "support/test_env.h"
#include "system/process_state.h"

KESTRUNE_COUNTING_OPERATOR_NEW()

namespace {

// ----- the profiler as a pure function over synthetic scopes and query values

class ProfilerTest : public testenv::LogFolderTest {
 protected:
  struct Scope {
    std::string name;
    bool push;
    int32_t opening;
  };
  Scope open(const std::string& name, bool push = false) {
    Scope s{"", push, -1};
    s.name = profile_scope_open(*p_, nullptr, name, push, &s.opening);
    return s;
  }
  void close(const Scope& s) { profile_scope_close(*p_, nullptr, s.name, s.push, s.opening); }

  // Query values that give each timestamp name the tick count listed.
  std::vector<uint64_t> values(const std::vector<std::pair<std::string, uint64_t>>& ticks) const {
    std::vector<uint64_t> v(p_->next_query, 0);
    for (const auto& [name, t] : ticks) {
      const TimestampRecord* r = p_->records.at(name).get();
      v.at(r->query) = t;
    }
    return v;
  }
  std::string name_of(uint32_t entry) const {
    const char* n = p_->entries[entry].name;
    return n ? n : "<null>";
  }
  std::unique_ptr<GpuProfiler> p_ = std::make_unique<GpuProfiler>();
};

// Scopes open around every pass of every frame: one whose names the profiler has
// seen before costs no allocation (its short name fits in the string itself, so
// whatever is allocated is the profiler's own).
TEST_F(ProfilerTest, AKnownScopeAllocatesNothingInLaterFrames) {
  const std::vector<uint64_t> no_values;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const alloccount::Counter counter;
    Scope outer = open("Shadow pass 1", true);
    Scope inner = open("Ground draw");
    close(inner);
    close(outer);
    if (frame > 0) {
      EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_EQ(p_->written.size(), 4u);
    profiler_results_apply(*p_, no_values, 1.0);
  }
  EXPECT_EQ(name_of(0), "Shadow pass 1");
  EXPECT_EQ(name_of(1), "Ground draw");
}

// The renderer's scopes are opened from literals longer than a string holds in
// itself ("Deferrer:RenderLightBuffer"): a scope keeps no copy of its name but
// the one in the profiler's records, so once its names are known it allocates
// nothing, and its name stays that of its record.
TEST_F(ProfilerTest, AScopeWithALongNameAllocatesNothingInLaterFrames) {
  // The process-wide profiler, from its start. When an earlier test left a device,
  // the scopes make its query pools too: the release at the end lets them go with
  // the profiler (a profiler emptied by hand would lose them alive on the device).
  process_state_release();
  GpuProfiler& profiler = gpu_profiler();
  const std::vector<uint64_t> no_values;
  RenderContext* no_context = nullptr;  // bookkeeping only
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const std::string* outer_name = nullptr;
    bool inner_named = false;
    {
      const alloccount::Counter counter;
      {
        ProfileScope outer(no_context, "Deferrer:RenderLightBuffer, a long scope name");
        ProfileScope inner(no_context, "Deferrer:LightsTiled, another long scope name");
        outer_name = &outer.name();
        inner_named = inner.name() == "Deferrer:LightsTiled, another long scope name";
      }
      if (frame > 0) {
        EXPECT_EQ(counter.count(), 0u);
      }
    }
    EXPECT_TRUE(inner_named);
    EXPECT_EQ(outer_name,
              &profiler.records.at(std::string("Deferrer:RenderLightBuffer, a long scope name_opening"))->scope);
    ASSERT_EQ(profiler.written.size(), 4u);
    EXPECT_EQ(profiler.written[2]->name, "Deferrer:LightsTiled, another long scope name") << "the inner closing";
    profiler_results_apply(profiler, no_values, 1.0);
  }
  EXPECT_STREQ(profiler.entries[0].name, "Deferrer:RenderLightBuffer, a long scope name");
  process_state_release();
}

TEST_F(ProfilerTest, PushedFrameScopeAroundOnePass) {
  Scope frame = open("RenderFrame", true);
  Scope pass = open("Pass");
  close(pass);
  close(frame);

  ASSERT_EQ(p_->written.size(), 4u);
  const std::vector<std::pair<std::string, uint32_t>> list = {
      {"RenderFrame_opening", 0}, {"Pass_opening", 1}, {"Pass", 1}, {"RenderFrame", 0}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(p_->written[i]->name, list[i].first) << i;
    EXPECT_EQ(p_->written[i]->depth, list[i].second) << i;
  }
  EXPECT_EQ(p_->written[2]->parent, 1);
  EXPECT_EQ(p_->written[3]->parent, 0);
  EXPECT_EQ(p_->written[0]->parent, -1);

  // Ticks of 2 microseconds each.
  profiler_results_apply(
      *p_, values({{"RenderFrame_opening", 1000}, {"Pass_opening", 1200}, {"Pass", 1700}, {"RenderFrame", 2500}}), 2.0);
  EXPECT_EQ(p_->entry_count, 4u);
  EXPECT_EQ(name_of(0), "RenderFrame");
  EXPECT_EQ(p_->entries[0].duration, 3000u);
  EXPECT_EQ(p_->entries[0].depth, 0u);
  EXPECT_EQ(name_of(1), "Pass");
  EXPECT_EQ(p_->entries[1].duration, 1000u);
  EXPECT_EQ(p_->entries[1].depth, 1u);
  EXPECT_EQ(name_of(2), "<null>");
  EXPECT_EQ(name_of(3), "<null>");
  // The frame's list is emptied for the next frame; the records stay.
  EXPECT_TRUE(p_->written.empty());
  EXPECT_TRUE(p_->names_this_frame.empty());
  EXPECT_EQ(p_->records.size(), 4u);
}

TEST_F(ProfilerTest, RepeatedNamesGetNumbersAndKeepTheirQueriesAcrossFrames) {
  std::vector<uint32_t> first_queries;
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      Scope s = open("Draw");
      names.push_back(s.name);
      close(s);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Draw", "Draw_1", "Draw_2"})) << frame;
    std::vector<uint32_t> queries;
    for (TimestampRecord* r : p_->written) queries.push_back(r->query);
    if (frame == 0) {
      first_queries = queries;
      EXPECT_EQ(queries, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    } else {
      EXPECT_EQ(queries, first_queries) << "query indices are stable per name";
    }
    profiler_results_apply(*p_, {}, 1.0);
  }
  EXPECT_EQ(p_->next_query, 6u);
}

TEST_F(ProfilerTest, ANestedScopeOfTheSameNameGetsItsOwnName) {
  Scope outer = open("Blur", true);
  Scope inner = open("Blur", true);
  EXPECT_EQ(outer.name, "Blur");
  EXPECT_EQ(inner.name, "Blur_1") << "the open outer scope's opening is taken this frame";
  close(inner);
  close(outer);
  profiler_results_apply(*p_, values({{"Blur_opening", 10}, {"Blur_1_opening", 20}, {"Blur_1", 50}, {"Blur", 70}}),
                         1.0);
  EXPECT_EQ(name_of(0), "Blur");
  EXPECT_EQ(p_->entries[0].duration, 60u);
  EXPECT_EQ(name_of(1), "Blur_1");
  EXPECT_EQ(p_->entries[1].duration, 30u);
  EXPECT_EQ(p_->entries[1].depth, 1u);
  EXPECT_EQ(p_->dropped_timestamps, 0u);
}

TEST_F(ProfilerTest, AverageAndMaximumOverTheLastSixteenFrames) {
  std::vector<uint64_t> durations;
  for (uint64_t frame = 1; frame <= 20; ++frame) {
    // Durations 7, 14, ... 140 and one spike in frame 3.
    const uint64_t d = frame == 3 ? 1000 : 7 * frame;
    durations.push_back(d);
    Scope s = open("S");
    close(s);
    profiler_results_apply(*p_, values({{"S_opening", 100}, {"S", 100 + d}}), 1.0);

    uint64_t sum = 0;
    uint64_t maximum = 0;
    for (std::size_t i = durations.size() > 16 ? durations.size() - 16 : 0; i < durations.size(); ++i) {
      sum += durations[i];
      maximum = std::max(maximum, durations[i]);
    }
    EXPECT_EQ(p_->entries[0].duration, d) << frame;
    EXPECT_EQ(p_->entries[0].average, sum / 16) << frame;
    EXPECT_EQ(p_->entries[0].maximum, maximum) << frame;
  }
}

TEST_F(ProfilerTest, MissingOrOutOfOrderValuesGiveNoDuration) {
  struct Case {
    const char* what;
    uint64_t opening;
    uint64_t closing;
    bool fetched;
    uint64_t duration;
  };
  const Case cases[] = {
      {"nothing fetched (first frames)", 0, 0, false, 0},
      {"opening not available", 0, 500, true, 0},
      {"closing not available", 500, 0, true, 0},
      {"closing before opening", 900, 500, true, 0},
      {"both available", 500, 900, true, 400},
  };
  for (const Case& c : cases) {
    Scope s = open("S");
    close(s);
    profiler_results_apply(
        *p_, c.fetched ? values({{"S_opening", c.opening}, {"S", c.closing}}) : std::vector<uint64_t>{}, 1.0);
    EXPECT_EQ(name_of(0), "S") << c.what;
    EXPECT_EQ(p_->entries[0].duration, c.duration) << c.what;
  }
}

TEST_F(ProfilerTest, MoreNamesThanQueriesAreDroppedAndReportedOnce) {
  for (uint32_t i = 0; i < kProfilerMaxQueries / 2; ++i) {
    close(open("S" + std::to_string(i)));
  }
  EXPECT_EQ(p_->next_query, kProfilerMaxQueries);
  EXPECT_EQ(p_->written.size(), kProfilerMaxEntries);
  EXPECT_EQ(p_->dropped_names, 0u);
  profiler_results_apply(*p_, {}, 1.0);
  EXPECT_EQ(p_->entry_count, kProfilerMaxEntries);

  // Every query is taken: new names are not timed, old ones still are.
  Scope late = open("Late");
  EXPECT_EQ(late.opening, -1);
  close(late);
  close(open("Later"));
  Scope old = open("S7");
  EXPECT_EQ(old.opening, 0);
  close(old);
  EXPECT_EQ(p_->dropped_names, 2u);
  EXPECT_EQ(p_->written.size(), 2u);
  const std::string log = log_text();
  EXPECT_EQ(testenv::count_of(log, "more than 4096 timestamp names"), 1u) << log;
}

// ----- one real frame on the software driver

// The fixture's reset lets the profiler and its pools go: the pools of a test are made
// by its first scope, and the read-backs count from that frame.
class ProfilerGpuTest : public GpuExtrasTest {};

TEST_F(ProfilerGpuTest, TwoNamedScopesInsideTheFrameScope) {
  gpu_profiler_setup();
  ASSERT_TRUE(gpu_profiler_active()) << "the software driver writes timestamps";
  GpuProfiler& profiler = gpu_profiler();
  ASSERT_EQ(profiler.count, kFrameSlotCount);
  GpuBuffer* work = storage("work", 8u << 20);

  for (uint32_t frame = 0; frame < 6; ++frame) {
    {
      ProfileScope whole("RenderFrame", true);
      {
        // Timestamps through short contexts of their own.
        ProfileScope fill("Clear");
        buffer_clear(work);
      }
      RenderContext ctx;
      ASSERT_TRUE(render_context_begin(&ctx));
      {
        // Both timestamps on the given context.
        ProfileScope fill(&ctx, "Fill");
        EXPECT_EQ(fill.name(), "Fill");
        buffer_fill(&ctx, work->id, 0, static_cast<uint32_t>(work->size), 7u);
      }
      render_context_end(&ctx);
    }
    EXPECT_EQ(profiler.written.size(), 6u);
    gputest::advance_frames(1);

    ASSERT_EQ(profiler.entry_count, 6u) << frame;
    const std::vector<std::pair<const char*, uint32_t>> expected = {{"RenderFrame", 0}, {"Clear", 1}, {nullptr, 1},
                                                                    {"Fill", 1},        {nullptr, 1}, {nullptr, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProfilerEntry& e = profiler.entries[i];
      if (expected[i].first) {
        ASSERT_NE(e.name, nullptr) << frame << " " << i;
        EXPECT_STREQ(e.name, expected[i].first) << frame;
      } else {
        EXPECT_EQ(e.name, nullptr) << frame << " " << i;
      }
      EXPECT_EQ(e.depth, expected[i].second) << frame << " " << i;
    }
    const uint64_t whole = profiler.entries[0].duration;
    if (frame < kFrameSlotCount) {
      // Nothing is fetched until every pool has been written once.
      EXPECT_EQ(whole, 0u) << frame;
      EXPECT_EQ(profiler.entries[1].duration, 0u) << frame;
    } else {
      EXPECT_GT(whole, 0u) << frame;
      EXPECT_GE(whole, profiler.entries[1].duration) << frame;
      EXPECT_GE(whole, profiler.entries[3].duration) << frame;
    }
  }
  EXPECT_EQ(profiler.dropped_timestamps, 0u);
}

TEST_F(ProfilerGpuTest, ScopesWithoutDeviceWorkStillFillTheTable) {
  // The frame driver's scopes before any pass: names and depths only.
  {
    ProfileScope whole("RenderFrame", true);
    ProfileScope project("Graph Processing: demo", true);
  }
  gputest::advance_frames(1);
  GpuProfiler& profiler = gpu_profiler();
  ASSERT_EQ(profiler.entry_count, 4u);
  EXPECT_STREQ(profiler.entries[0].name, "RenderFrame");
  EXPECT_STREQ(profiler.entries[1].name, "Graph Processing: demo");
  EXPECT_EQ(profiler.entries[1].depth, 1u);
}

}  // namespace
