// Timeline files written to hurt: keys at the ends of the 32-bit frame range,
// numbers beyond float range, nesting deep enough to exhaust the stack. Each must
// load into something the program can evaluate and save again, or be refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "sequencer_fixture.h"
#include "system/data.h"
#include "system/json_input.h"

namespace {

using seqtest::SequencerFixture;
using seqtest::TestNode;

struct Key {
  int32_t frame;
  float value;
};

struct ExtremeCase {
  const char* what;
  std::vector<Key> keys;
  bool linear;
  float t;
  float expected;
};

using ExtremeFramesTest = SequencerFixture;

// The frame difference of a segment spanning the whole int32 range does not fit
// in 32 bits; every evaluation must still land between the segment's keys.
TEST_F(ExtremeFramesTest, SegmentsAcrossTheWholeFrameRangeInterpolate) {
  const std::vector<Key> ends = {{INT32_MIN, 0}, {INT32_MAX, 10}};
  const std::vector<Key> three = {{INT32_MIN, 0}, {0, 10}, {INT32_MAX, 0}};
  const std::vector<ExtremeCase> cases = {
      {"two keys, middle", ends, false, 0.0f, 5.0f},
      {"two keys, a quarter in", ends, false, -1073741824.0f, 2.5f},
      {"two keys, on the first", ends, false, static_cast<float>(INT32_MIN), 0.0f},
      {"two keys, on the last", ends, false, static_cast<float>(INT32_MAX), 10.0f},
      {"two keys, before", ends, false, -3e9f, 0.0f},
      {"linear, first half", three, true, -1073741824.0f, 5.0f},
      {"linear, second half", three, true, 1073741824.0f, 5.0f},
      // a = 0: P0 = -10, P1 = 0, P2 = 10, P3 = 0; A = 0, B = -10, C = 20 at u = 0.5.
      {"spline, first segment", three, false, -1073741824.0f, 7.5f},
      {"spline, on the middle key", three, false, 0.0f, 10.0f},
  };
  for (const ExtremeCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case starts without tracks.
    TearDown();
    SetUp();
    Cvar cvar;
    cvar.type = 0;
    for (const Key& k : tc.keys) {
      AddKeyframeValue(&cvar, k.frame, {k.value, 0, 0, 0});
    }
    keyframe_track_find(&cvar)->linear = tc.linear;
    const KeyValue v = EvaluateTrack(&cvar, tc.t);
    EXPECT_NEAR(v[0], tc.expected, 1e-3f);
  }
}

class HostileTimelineFileTest : public SequencerFixture {
 protected:
  void write_file(Project* project, const std::string& text) {
    testenv::write_text_file(asset(project->path + "/sequencer.json"), text);
  }
  bool load(Project* project) {
    project_set_current(project);
    return SequencerManager::Load(project->path + "/sequencer.json");
  }
  std::string save_text(Project* project) {
    project_set_current(project);
    const std::string path = dataGetFullPath(project->path + "/sequencer.json");
    EXPECT_TRUE(SequencerManager::Save(path));
    return testenv::read_text_file(path);
  }
  static std::string one_track(const std::string& keyframes) {
    return R"({"components": [{"uuid": 1000, "cvars": [{"uuid": 5000, "keyframes": [)" + keyframes + "]}]}]}";
  }
};

TEST_F(HostileTimelineFileTest, KeysAtTheFrameLimitsLoadAndEvaluate) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  n->uuid = 1000;
  n->amount.uuid = 5000;
  write_file(p, one_track(R"({"frame": -2147483648, "v0": 0, "v1": 0, "v2": 0, "v3": 0},
                             {"frame": 2147483647, "v0": 10, "v1": 0, "v2": 0, "v3": 0})"));
  ASSERT_TRUE(load(p)) << log_text();
  EXPECT_NEAR(EvaluateTrack(&n->amount, 0.0f)[0], 5.0f, 1e-3f);
}

// A number beyond float range loads as the largest float of its sign, with a
// warning; saving writes that number back, never null (which the next load would
// refuse along with the whole file).
TEST_F(HostileTimelineFileTest, NumbersBeyondFloatRangeSurviveARoundTrip) {
  Project* p = add_project("solo");
  TestNode* n = add_node(p, "n");
  n->uuid = 1000;
  n->amount.uuid = 5000;
  write_file(p, R"({"global": {"frame_end": 100, "frame_current": 0, "loop_start": 0, "loop_end": 100,
                               "view_frame_range": 1e39},
                    "components": [{"uuid": 1000, "cvars": [{"uuid": 5000, "keyframes": [
                      {"frame": 0, "v0": 1e39, "v1": -1e39, "v2": 1e300, "v3": 0.5}]}]}]})");
  ASSERT_TRUE(load(p)) << log_text();
  const KeyValue v = EvaluateTrack(&n->amount, 0.0f);
  EXPECT_EQ(v[0], FLT_MAX);
  EXPECT_EQ(v[1], -FLT_MAX);
  EXPECT_EQ(v[2], FLT_MAX);
  EXPECT_EQ(v[3], 0.5f);
  EXPECT_EQ(sequence_get().frame_pixel_width, FLT_MAX);
  EXPECT_EQ(testenv::count_of(log_text(), "outside float range"), 4u) << log_text();

  const std::string saved = save_text(p);
  EXPECT_EQ(saved.find("null"), std::string::npos) << saved;
  // The load below starts from no timeline, as a new run would.
  TearDown();
  SetUp();
  p = add_project("solo");
  n = add_node(p, "n");
  n->uuid = 1000;
  n->amount.uuid = 5000;
  write_file(p, saved);
  ASSERT_TRUE(load(p)) << log_text();
  EXPECT_EQ(EvaluateTrack(&n->amount, 0.0f)[0], FLT_MAX);
}

TEST_F(HostileTimelineFileTest, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  Project* p = add_project("solo");
  add_node(p, "n");
  struct Case {
    int depth;
    bool loads;
  };
  // One level for the document, the rest in an unknown member the reader skips.
  for (const Case& c : {Case{kJsonMaxDepth, true}, Case{kJsonMaxDepth + 1, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string nested = std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']');
    write_file(p, R"({"unknown": )" + nested + "}");
    EXPECT_EQ(load(p), c.loads) << log_text();
  }
  EXPECT_NE(log_text().find("nest deeper than"), std::string::npos) << log_text();
}

}  // namespace
