// Path instancing: the node's parameters and pins, the sampling of its own keyframe
// tracks (counts, times, dropped samples, orientation along the path) and instances
// along a two-key track drawn through a mesh renderer on the software device.
#include "fx/instancing/instancingpathfx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "instancing_test_env.h"
#include "sequencer/keyframes.h"

namespace {

// Checks how a keyframed position track becomes a row of instances, from the sampled numbers to
// the drawn cubes. The tests fill the track with two_keys, set the sampling parameters and call
// instancing_path_place, then read the rows and hashes back; the last one renders instead. A time
// of 1 corresponds to frame 100, so on these tracks a sample at time t lies the fraction t of the
// way between the keys. Parameters must be set before placing, since placement is what samples
// them.
class PathTest : public insttest::InstancingTest {
 protected:
  instancingpathfx* make(const std::string& name = "Path") { return node<instancingpathfx>("InstancingPath", name); }
  // A linear "Position" track from `from` at frame 0 to `to` at frame 100.
  static void two_keys(instancingpathfx* p, vec3 from, vec3 to) {
    AddKeyframeValue(p->param(InstancingPathParam::Position), 0, KeyValue{from.x, from.y, from.z, 0.0f});
    AddKeyframeValue(p->param(InstancingPathParam::Position), 100, KeyValue{to.x, to.y, to.z, 0.0f});
    KeyframeTrack* track = keyframe_track_find(p->param(InstancingPathParam::Position));
    ASSERT_NE(track, nullptr);
    // Straight interpolation lets the tests work out positions by hand: from -4 to 4, frame 25
    // gives -4 + 8 * 0.25 = -2.
    track->linear = true;
  }
};

TEST_F(PathTest, ANewNodeHasKeyableParametersTransformPinsAndRecord) {
  instancingpathfx* p = make("Path1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type_index, 45);
  std::vector<std::string> names;
  for (const Cvar* c : p->GetCvarTree()->parameters) {
    names.push_back(c->name);
    EXPECT_TRUE(c->keyable) << c->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Position", "Rotation", "Scale", "Replicas", "Time Base", "Time Step"}));
  EXPECT_NE(p->child_input, nullptr) << "transform parameters give the child input";
  EXPECT_EQ(p->static_inputs.size(), 1u);
  EXPECT_EQ(p->record.name, "Path1/internal");
  ASSERT_NE(p->set, nullptr);
  // The default number of replicas is already placed when the node is created.
  EXPECT_EQ(p->set->count, 10u);
}

TEST_F(PathTest, SamplesFollowTheTrackAndDropNegativeTimes) {
  struct Case {
    const char* label;
    float replicas, base, step;
    std::vector<uint32_t> hashes;  // of the instances written, in order
    std::vector<float> x;          // their x translation
  };
  // Sample k is taken at base + k * step. In the dropped case the times are -0.15, -0.05, 0.05 and
  // 0.15, so only samples 2 and 3 remain, at x = -4 + 8 * 0.05 = -3.6 and -2.8. A replica count of
  // zero or less still gives one sample, taken at the base time.
  const std::vector<Case> cases = {
      {"five samples over the keys", 5, 0.0f, 0.25f, {0, 1, 2, 3, 4}, {-4, -2, 0, 2, 4}},
      {"zero replicas is one sample", 0, 0.5f, 0.1f, {0}, {0}},
      {"negative replicas is one sample", -3, 0.0f, 0.1f, {0}, {-4}},
      {"negative times are dropped", 4, -0.15f, 0.1f, {2, 3}, {-3.6f, -2.8f}},
      {"ten at frames 0 to 90",
       10,
       0.0f,
       0.1f,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {-4, -3.2f, -2.4f, -1.6f, -0.8f, 0, 0.8f, 1.6f, 2.4f, 3.2f}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    instancingpathfx* p = make("P" + std::to_string(k++));
    ASSERT_NE(p, nullptr);
    two_keys(p, vec3{-4, 1, 2}, vec3{4, 1, 2});
    p->param(InstancingPathParam::Replicas)->value[0] = c.replicas;
    p->param(InstancingPathParam::TimeBase)->value[0] = c.base;
    p->param(InstancingPathParam::TimeStep)->value[0] = c.step;
    ASSERT_EQ(instancing_path_place(p), c.hashes.size());
    EXPECT_EQ(p->set->count, c.hashes.size());
    EXPECT_EQ(p->set->params.instance_count, static_cast<int32_t>(c.hashes.size()));
    for (std::size_t i = 0; i < c.hashes.size(); ++i) {
      const std::vector<float> m = rows(p, static_cast<uint32_t>(i));
      // Kept samples are packed from row 0, but the hash holds the original sample number, so
      // dropping early samples does not renumber the others.
      EXPECT_EQ(*instance_hash_word(p->set, static_cast<uint32_t>(i)), c.hashes[i]) << i;
      EXPECT_NEAR(m[3], c.x[i], 1e-4f) << i;
      EXPECT_NEAR(m[7], 1.0f, 1e-5f) << "on the line between the keys";
      EXPECT_NEAR(m[11], 2.0f, 1e-5f);
    }
  }
}

TEST_F(PathTest, InstancesFaceAlongThePathUnlessItStandsStill) {
  instancingpathfx* p = make();
  ASSERT_NE(p, nullptr);
  two_keys(p, vec3{-4, 0, 0}, vec3{4, 0, 0});
  p->param(InstancingPathParam::Replicas)->value[0] = 2;
  p->param(InstancingPathParam::TimeStep)->value[0] = 1.0f;  // frames 0 and 100: the second sample sees no movement
  ASSERT_EQ(instancing_path_place(p), 2u);
  const std::vector<float> moving = rows(p, 0);
  // The local z axis (third column) points along +x.
  EXPECT_NEAR(moving[2], 1.0f, 1e-4f);
  // Elements 2, 6 and 10 form the third column of the three rows of four, so together these checks
  // pin the whole axis to (1, 0, 0).
  EXPECT_NEAR(moving[6], 0.0f, 1e-4f);
  EXPECT_NEAR(moving[10], 0.0f, 1e-4f);
  // Past the last key the position no longer changes, which leaves no direction to face, so the
  // rotation part must stay the identity.
  const std::vector<float> still = rows(p, 1);
  EXPECT_NEAR(still[0], 1.0f, 1e-6f);
  EXPECT_NEAR(still[5], 1.0f, 1e-6f);
  EXPECT_NEAR(still[10], 1.0f, 1e-6f) << "identity orientation";

  // Without keys every sample sits at the current values.
  instancingpathfx* q = make("Still");
  ASSERT_NE(q, nullptr);
  q->param(InstancingPathParam::Position)->value[0] = 3.0f;
  q->param(InstancingPathParam::Scale)->value[1] = 2.0f;
  q->param(InstancingPathParam::Replicas)->value[0] = 3;
  // With no track the time step has no effect: all three samples are kept and share x = 3 and a y
  // scale of 2.
  ASSERT_EQ(instancing_path_place(q), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const std::vector<float> m = rows(q, i);
    EXPECT_EQ(m, (std::vector<float>{1, 0, 0, 3, 0, 2, 0, 0, 0, 0, 1, 0})) << i;
  }
}

TEST_F(PathTest, TheSamePlacementIsUploadedOnceAndAChangeAgain) {
  instancingpathfx* p = make();
  ASSERT_NE(p, nullptr);
  two_keys(p, vec3{-4, 0, 0}, vec3{4, 0, 0});
  p->param(InstancingPathParam::Replicas)->value[0] = 6;
  ASSERT_EQ(instancing_path_place(p), 6u);
  // Taken as a baseline after the first placement, so uploads made while the node was set up do
  // not matter.
  const uint64_t first = p->set->uploads;
  for (int frame = 0; frame < 3; ++frame) instancing_path_place(p);
  EXPECT_EQ(p->set->uploads, first) << "a still path is not uploaded every frame";
  // Doubling the step moves sample 1 from x = -3.2 to -4 + 8 * 0.2 = -2.4, so the rows differ and
  // exactly one more upload is due.
  p->param(InstancingPathParam::TimeStep)->value[0] = 0.2f;
  instancing_path_place(p);
  EXPECT_EQ(p->set->uploads, first + 1);
  EXPECT_NEAR(rows(p, 1)[3], -2.4f, 1e-4f) << "the second sample at frame 20";
}

TEST_F(PathTest, InstancesAlongATwoKeyTrackDrawBetweenTheKeys) {
  make_cube();
  instancingpathfx* p = make();
  ASSERT_NE(p, nullptr);
  two_keys(p, vec3{-4, 0, 0}, vec3{4, 0, 0});
  set(p, "Replicas", {5});
  set(p, "Time Step", {0.25f});
  set(p, "Scale", {0.5f, 0.5f, 0.5f});
  // The path itself runs at z = 0; the renderer's position moves the instances to z = 14, in line
  // with the boxes below.
  ASSERT_NE(cube_renderer(p, vec3{0, 0, 14}), nullptr);
  render(2);
  const std::vector<uint8_t> got = drawn();
  std::vector<insttest::Box> boxes;
  // A step of 0.25 puts the centres 2 units apart, and a scale of 0.5 makes each cube 1 unit wide,
  // so there is a gap between neighbours and a misplaced cube shows.
  for (float x : {-4.0f, -2.0f, 0.0f, 2.0f, 4.0f}) boxes.push_back({vec3{x, 0, 14}, vec3{0.5f, 0.5f, 0.5f}});
  const std::vector<uint8_t> want = covered(boxes, false);
  ASSERT_GT(count(want), 40);
  // The drawn area must exceed about four fifths of the expected one, so missing cubes fail here
  // directly.
  EXPECT_GT(count(got), count(want) * 8 / 10);
  EXPECT_LE(best_mismatch(got, boxes), 3) << "five small cubes between the keys";
  EXPECT_EQ(p->chain.program_error, 0) << p->chain.program_error_text;
}

}  // namespace
