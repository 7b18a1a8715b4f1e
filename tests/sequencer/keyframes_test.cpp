#include "sequencer/keyframes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/graph/identity.h"
#include "sequencer/sequencer_time.h"
#include "sequencer_fixture.h"
#include "support/allocation_count.h"
#include "support/thread_time.h"

KESTRUNE_COUNTING_OPERATOR_NEW()

namespace keyframes_test {

namespace {

using seqtest::SequencerFixture;

struct Key {
  int32_t frame;
  float value;
};

struct Flags {
  bool interpolated = true;
  bool linear = false;
};

struct EvalCase {
  const char* what;
  std::vector<Key> keys;
  Flags flags;
  float t;
  float expected;
};

using KeyframeTest = SequencerFixture;

void key_all(Cvar* cvar, const std::vector<Key>& keys, Flags flags) {
  for (const Key& k : keys) {
    AddKeyframeValue(cvar, k.frame, {k.value, 2 * k.value, -k.value, 1.0f});
  }
  KeyframeTrack* track = keyframe_track_find(cvar);
  track->interpolated = flags.interpolated;
  track->linear = flags.linear;
}

TEST_F(KeyframeTest, EvaluationTable) {
  const std::vector<Key> two = {{0, 0}, {100, 10}};
  const std::vector<Key> three = {{0, 0}, {100, 10}, {200, 0}};
  const std::vector<Key> four = {{0, 0}, {100, 10}, {200, 0}, {300, 10}};
  const Flags step{false, false};
  const Flags linear{false, true};
  const Flags linear_and_spline{true, true};
  const std::vector<EvalCase> cases = {
      {"single key, before", {{50, 4}}, {}, -100, 4},
      {"single key, after", {{50, 4}}, {}, 1000, 4},
      {"two keys are linear", two, {}, 50, 5},
      {"before the first key", two, {}, -10, 0},
      {"after the last key", two, {}, 150, 10},
      {"on the last key", two, {}, 100, 10},
      {"two keys, step", two, step, 99.9f, 0},
      {"spline on a key", three, {}, 100, 10},
      // a = 0: P0 = P1 - (P2 - P1) = -10; A = 0, B = -10, C = 20 -> -2.5 + 10.
      {"spline first segment", three, {}, 50, 7.5f},
      // a = 1: P0 = 0, P1 = 10, P2 = 0, P3 = 10; A = 20, B = -30, C = 0 -> 2.5 - 7.5 + 10.
      {"spline inner segment", four, {}, 150, 5},
      // a = 1, c = min(3, 2) = 2: P0 = 0, P1 = 10, P2 = 0, P3 = 0; A = 10, B = -20, C = 0
      // -> 1.25 - 5 + 10.
      {"spline last segment", three, {}, 150, 6.25f},
      {"step holds the key before", three, step, 199.9f, 10},
      {"step on a key", three, step, 200, 0},
      {"linear flag", three, linear, 150, 5},
      {"linear wins over spline", three, linear_and_spline, 50, 5},
      {"linear with interpolation off still blends", three, linear, 25, 2.5f},
  };
  for (const EvalCase& tc : cases) {
    keyframe_tracks_test_clear();  // each case starts without tracks
    Cvar cvar;
    cvar.type = 0;
    key_all(&cvar, tc.keys, tc.flags);
    const KeyValue v = EvaluateTrack(&cvar, tc.t);
    EXPECT_NEAR(v[0], tc.expected, 1e-4) << tc.what;
    EXPECT_NEAR(v[1], 2 * tc.expected, 2e-4) << tc.what << " (second slot)";
    EXPECT_NEAR(v[2], -tc.expected, 1e-4) << tc.what << " (third slot)";
    EXPECT_NEAR(v[3], 1.0f, 1e-6) << tc.what << " (fourth slot)";
  }
}

TEST_F(KeyframeTest, UnkeyedParameterEvaluatesToItsOwnValue) {
  Cvar cvar;
  cvar.value[0] = 3;
  cvar.value[3] = 7;
  EXPECT_FALSE(HasKeyframes(&cvar));
  KeyValue v = EvaluateTrack(&cvar, 12.0f);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[3], 7);

  AddKeyframeValue(&cvar, 10, {1, 1, 1, 1});
  EXPECT_TRUE(HasKeyframes(&cvar));
  EXPECT_TRUE(RemoveKeyframe(&cvar, 10));
  EXPECT_FALSE(RemoveKeyframe(&cvar, 10));
  EXPECT_FALSE(HasKeyframes(&cvar)) << "an emptied track no longer counts";
  ASSERT_NE(keyframe_track_find(&cvar), nullptr) << "the track itself stays";
  v = EvaluateTrack(&cvar, 10.0f);
  EXPECT_EQ(v[0], 3);
}

TEST_F(KeyframeTest, AddingKeysReplacesSameFramesKeepsOrderAndGivesAnId) {
  Cvar cvar;
  cvar.value[0] = 5;
  identity_counters_restart(1, 777);
  AddKeyframe(&cvar, 200);
  EXPECT_EQ(cvar.uuid, 777u) << "a keyed parameter gets a unique id";
  cvar.value[0] = 6;
  AddKeyframe(&cvar, 100);
  AddKeyframeValue(&cvar, 200, {9, 0, 0, 0});
  AddKeyframeValue(&cvar, 0, {1, 0, 0, 0});
  EXPECT_EQ(cvar.uuid, 777u) << "the id is given once";
  const KeyframeTrack* track = keyframe_track_find(&cvar);
  ASSERT_EQ(track->keys.size(), 3u);
  EXPECT_EQ(track->keys[0].frame, 0);
  EXPECT_EQ(track->keys[1].frame, 100);
  EXPECT_EQ(track->keys[1].v[0], 6);
  EXPECT_EQ(track->keys[2].frame, 200);
  EXPECT_EQ(track->keys[2].v[0], 9);
  // New tracks start highlighted, active and interpolated.
  EXPECT_TRUE(track->highlighted);
  EXPECT_TRUE(track->active);
  EXPECT_TRUE(track->interpolated);
  EXPECT_FALSE(track->linear);
  EXPECT_FALSE(track->spherical);

  Cvar named;
  named.uuid = 42;
  AddKeyframe(&named, 0);
  EXPECT_EQ(named.uuid, 42u);
}

TEST_F(KeyframeTest, UnsortedKeysAfterADragUseTheLastKeyAtOrBeforeT) {
  Cvar cvar;
  AddKeyframeValue(&cvar, 0, {0, 0, 0, 0});
  AddKeyframeValue(&cvar, 100, {10, 0, 0, 0});
  AddKeyframeValue(&cvar, 200, {20, 0, 0, 0});
  KeyframeTrack* track = keyframe_track_find(&cvar);
  track->linear = true;
  track->keys[0].frame = 150;  // dragged in place: 150, 100, 200
  // A track left out of order (edited in place, not yet sorted again): t = 160
  // still evaluates on the segment from the key at 100 to the key at 200.
  EXPECT_NEAR(EvaluateTrack(&cvar, 160)[0], 16.0f, 1e-4);
  // Equal frames never divide by zero: the later of the two keys gives the value.
  track->keys[0].frame = 100;
  const KeyValue v = EvaluateTrack(&cvar, 100);
  EXPECT_TRUE(std::isfinite(v[0]));
  EXPECT_NEAR(v[0], 10.0f, 1e-4);
}

// What evaluation finds by the keys' order, found by a scan of every key: the
// last key at or before t, and from it the value. The value is taken from a
// track of only the keys that segment reads (the key before it to the second
// after it), where there is nothing left to search.
KeyValue scanned_value(const KeyframeTrack& track, float t) {
  const std::vector<Keyframe>& keys = track.keys;
  const int n = static_cast<int>(keys.size());
  int a = -1;
  for (int i = 0; i < n; ++i) {
    if (t >= static_cast<float>(keys[i].frame)) {
      a = i;
    }
  }
  const int from = std::max(a - 1, 0);
  const int to = std::min(std::max(a, 0) + 2, n - 1);
  // A track of the parameter's own (made by its first key), whatever an
  // earlier parameter at the same address left behind.
  Cvar local;
  AddKeyframeValue(&local, 0, {});
  KeyframeTrack* copy = keyframe_track_find(&local);
  copy->keys.assign(keys.begin() + from, keys.begin() + to + 1);
  copy->interpolated = track.interpolated;
  copy->linear = track.linear;
  copy->spherical = track.spherical;
  return EvaluateTrack(&local, t);
}

bool same_bytes(const KeyValue& a, const KeyValue& b) { return std::memcmp(a.data(), b.data(), sizeof(KeyValue)) == 0; }

// Evaluation searches the sorted keys; at every kind of time (before the first
// key, after the last, on keys, between, fractions, frames whose float is
// shared, NaN and infinities) it gives what a scan of every key gives, for
// every blending.
TEST_F(KeyframeTest, EvaluationBySearchMatchesAScanOfEveryKey) {
  struct Blend {
    const char* what;
    bool interpolated, linear, spherical;
  };
  const Blend blends[] = {{"step", false, false, false},
                          {"linear", false, true, false},
                          {"spline", true, false, false},
                          {"spherical spline", true, false, true},
                          {"spherical linear", true, true, true}};
  // Irregular gaps, negative frames, neighbours, and frames at the ends of the
  // 32-bit range (where neighbouring frames share a float).
  std::vector<int32_t> frames = {INT32_MIN, -100000,       -1000,         -3,       0, 1, 7, 100, 101, 5000, 5003,
                                 1 << 20,   (1 << 24) + 1, INT32_MAX - 3, INT32_MAX};
  // And a long track of pseudo-random gaps.
  uint32_t seed = 12345;
  int32_t frame = 6000;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    frame += 1 + static_cast<int32_t>(seed >> 24);
    frames.push_back(frame);
  }
  std::sort(frames.begin(), frames.end());
  std::vector<Keyframe> keys;
  for (size_t i = 0; i < frames.size(); ++i) {
    const float v = static_cast<float>((i * 37) % 23) - 11.0f;
    keys.push_back({{v, 10.0f * v, 3.0f - v, static_cast<float>(i)}, frames[i]});
  }
  std::vector<float> times = {-1e30f,
                              -3e9f,
                              3e9f,
                              1e30f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < frames.size(); ++i) {
    const float f = static_cast<float>(frames[i]);
    times.insert(times.end(), {f, f - 0.5f, f + 0.5f, f - 1.0f, f + 1.0f, f + 0.25f});
    if (i + 1 < frames.size()) {
      times.push_back(static_cast<float>((static_cast<double>(frames[i]) + frames[i + 1]) / 2));
    }
  }
  for (const Blend& blend : blends) {
    SCOPED_TRACE(blend.what);
    keyframe_tracks_test_clear();
    Cvar cvar;
    keyframe_track_add_keys(&cvar, keys);
    KeyframeTrack* track = keyframe_track_find(&cvar);
    ASSERT_EQ(track->keys.size(), keys.size());
    track->interpolated = blend.interpolated;
    track->linear = blend.linear;
    track->spherical = blend.spherical;
    int mismatches = 0;
    for (const float t : times) {
      const KeyValue got = EvaluateTrack(&cvar, t);
      const KeyValue want = scanned_value(*track, t);
      if (!same_bytes(got, want) && ++mismatches <= 5) {
        ADD_FAILURE() << "t = " << t << ": " << got[0] << " " << got[1] << " " << got[2] << " " << got[3]
                      << ", the scan gives " << want[0] << " " << want[1] << " " << want[2] << " " << want[3];
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// A frame evaluates every keyed parameter once; a parameter with a million
// keys costs a search, not a walk of its keys. 10,000 frames of it are far
// inside a second here (a scan of every key per frame took tens of seconds).
TEST_F(KeyframeTest, AFramesEvaluationOfAMillionKeysIsASearch) {
  Project* project = add_project("p");
  seqtest::TestNode* node = add_node(project, "n");
  std::vector<Keyframe> keys(1000000);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = {{static_cast<float>(i % 1000), 0, 0, 0}, static_cast<int32_t>(3 * i)};
  }
  keyframe_track_add_keys(&node->amount, keys);
  keyframe_track_find(&node->amount)->linear = true;
  sequencer_time().export_variables = true;
  const double start = testenv::thread_cpu_seconds();
  for (int frame = 0; frame < 10000; ++frame) {
    EvaluateSequence(300.0 * frame + 1.5);
    // Keys 100 * frame and the one after (values 100 * frame % 1000 and one more), halfway.
    const float expected = static_cast<float>((100 * frame) % 1000) + 0.5f;
    if (frame % 997 == 0) {
      EXPECT_FLOAT_EQ(node->amount.value[0], expected) << frame;
    }
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0,
                                   "10,000 evaluations of a parameter with 1,000,000 keys"));
}

TEST_F(KeyframeTest, SphericalTracksBlendRotations) {
  Cvar cvar;
  AddKeyframeValue(&cvar, 0, {0, 0, 0, 5});
  AddKeyframeValue(&cvar, 100, {0, 90, 0, 5});
  keyframe_track_find(&cvar)->spherical = true;
  KeyValue v = EvaluateTrack(&cvar, 50);
  EXPECT_NEAR(v[0], 0, 1e-3);
  EXPECT_NEAR(v[1], 45, 1e-3);
  EXPECT_NEAR(v[2], 0, 1e-3);
  EXPECT_EQ(v[3], 0) << "the fourth slot of a blended rotation is 0";

  // Through a full turn the short way: 170 to -170 degrees about y passes 180.
  keyframe_tracks_test_clear();  // a new track for the same parameter
  AddKeyframeValue(&cvar, 0, {0, 170, 0, 0});
  AddKeyframeValue(&cvar, 100, {0, -170, 0, 0});
  keyframe_track_find(&cvar)->spherical = true;
  v = EvaluateTrack(&cvar, 50);
  // 180 degrees about y: the matrix reads back as x = 180, y = 0, z = 180 or as
  // y = +-180; compare the rotations, not the angles.
  const Matrix got = matrix_from_euler(v[0], v[1], v[2]);
  const Matrix want = matrix_from_euler(0, 180, 0);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(got.m[i], want.m[i], 1e-4) << i;
  }
}

TEST_F(KeyframeTest, SphericalSplineIsSymmetricOnEvenSteps) {
  Cvar cvar;
  for (int i = 0; i < 4; ++i) {
    AddKeyframeValue(&cvar, i * 100, {0, 30.0f * i, 0, 0});
  }
  keyframe_track_find(&cvar)->spherical = true;
  // Evenly spaced rotations about one axis: the middle of the middle segment is 45.
  KeyValue v = EvaluateTrack(&cvar, 150);
  EXPECT_NEAR(v[0], 0, 1e-3);
  EXPECT_NEAR(v[1], 45, 1e-2);
  EXPECT_NEAR(v[2], 0, 1e-3);
  // Keys are met exactly.
  v = EvaluateTrack(&cvar, 100);
  EXPECT_NEAR(v[1], 30, 1e-3);
  // Rotation grows monotonically through the segment.
  float previous = 30.0f;
  for (float t = 110; t < 200; t += 10) {
    const float y = EvaluateTrack(&cvar, t)[1];
    EXPECT_GT(y, previous) << t;
    previous = y;
  }
}

TEST_F(KeyframeTest, MatrixToEulerRoundTrips) {
  struct Angles {
    float x, y, z;
  };
  const std::vector<Angles> cases = {
      {0, 0, 0},   {10, 20, 30},   {-45, 120, -60}, {80, -170, 5},
      {90, 30, 0},  // pitch up: only y - z is defined, z comes back 0
      {-90, -40, 0},
      {89.9999f, 15, 0},
  };
  for (const Angles& a : cases) {
    Matrix m = matrix_from_euler(a.x, a.y, a.z);
    std::array<float, 3> e = MatrixToEulerDegrees(m);
    Matrix back = matrix_from_euler(e[0], e[1], e[2]);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(back.m[i], m.m[i], 2e-3) << a.x << " " << a.y << " " << a.z << " element " << i;
    }
  }
  // Scale does not change the angles.
  Matrix m = matrix_from_euler(10, 20, 30);
  for (int r = 0; r < 3; ++r) {
    m.m[4 * r + 0] *= 2;
    m.m[4 * r + 1] *= 3;
    m.m[4 * r + 2] *= 0.5f;
  }
  std::array<float, 3> e = MatrixToEulerDegrees(m);
  EXPECT_NEAR(e[0], 10, 1e-3);
  EXPECT_NEAR(e[1], 20, 1e-3);
  EXPECT_NEAR(e[2], 30, 1e-3);
  // A collapsed matrix gives finite angles.
  Matrix zero{};
  e = MatrixToEulerDegrees(zero);
  for (float x : e) {
    EXPECT_TRUE(std::isfinite(x));
  }
}

class EvaluateSequenceTest : public SequencerFixture {
 protected:
  void SetUp() override {
    SequencerFixture::SetUp();
    other_ = add_project("other");
    shown_ = add_project("shown");  // current
    a_ = add_node(shown_, "a");
    b_ = add_node(other_, "b");
    AddKeyframeValue(&a_->amount, 0, {0, 0, 0, 0});
    AddKeyframeValue(&a_->amount, 100, {10, 0, 0, 0});
    AddKeyframeValue(&a_->speed, 0, {4, 0, 0, 0});
    AddKeyframeValue(&b_->amount, 0, {0, 0, 0, 0});
    AddKeyframeValue(&b_->amount, 100, {20, 0, 0, 0});
  }
  Project* other_ = nullptr;
  Project* shown_ = nullptr;
  seqtest::TestNode* a_ = nullptr;
  seqtest::TestNode* b_ = nullptr;
};

TEST_F(EvaluateSequenceTest, WithExportOffNothingChanges) {
  sequencer_time().export_variables = false;
  EvaluateSequence(50.0);
  EXPECT_EQ(a_->amount.value[0], 1.0f);
  EXPECT_EQ(b_->amount.value[0], 1.0f);
  EXPECT_TRUE(seqtest::events().empty());
  EXPECT_EQ(rendered_project(), shown_);
}

TEST_F(EvaluateSequenceTest, WritesEveryProjectAndNotifiesOnlyTheCurrentOne) {
  sequencer_time().export_variables = true;
  EvaluateSequence(50.0);
  EXPECT_FLOAT_EQ(a_->amount.value[0], 5.0f);
  EXPECT_FLOAT_EQ(a_->speed.value[0], 4.0f);
  EXPECT_FLOAT_EQ(b_->amount.value[0], 10.0f);
  EXPECT_FLOAT_EQ(a_->rotation.value[0], 0.0f) << "unkeyed parameters stay";
  EXPECT_EQ(seqtest::events(), std::vector<std::string>({"changed:a:amount", "changed:a:speed"}));
  EXPECT_EQ(rendered_project(), shown_) << "the current project is restored";

  seqtest::events().clear();
  project_set_current(other_);
  EvaluateSequence(25.0);
  EXPECT_FLOAT_EQ(b_->amount.value[0], 5.0f);
  EXPECT_FLOAT_EQ(a_->amount.value[0], 2.5f);
  EXPECT_EQ(seqtest::events(), std::vector<std::string>({"changed:b:amount"}));
  EXPECT_EQ(rendered_project(), other_);
}

TEST_F(EvaluateSequenceTest, InactiveTracksAreLeftAloneAndStepTracksUseWholeFrames) {
  sequencer_time().export_variables = true;
  keyframe_track_find(&a_->speed)->active = false;
  a_->speed.value[0] = 9;
  KeyframeTrack* b_track = keyframe_track_find(&b_->amount);
  b_track->interpolated = false;
  b_track->linear = true;
  EvaluateSequence(50.7);
  EXPECT_EQ(a_->speed.value[0], 9.0f);
  EXPECT_NEAR(a_->amount.value[0], 5.07f, 1e-4) << "interpolated: fractional frames";
  EXPECT_FLOAT_EQ(b_->amount.value[0], 10.0f) << "not interpolated: frame 50";
}

// The frame driver evaluates once per frame over every parameter of every
// project, for the projects it renders: once the values hold still, such an
// evaluation allocates nothing.
TEST_F(EvaluateSequenceTest, ASteadyEvaluationAllocatesNothing) {
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "export on" : "export off");
    sequencer_time().export_variables = write;
    const std::vector<Project*> rendered = {shown_};
    EvaluateSequence(50.0, rendered);
    seqtest::events().clear();
    const alloccount::Counter counter;
    EvaluateSequence(50.0, rendered);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(seqtest::events().empty()) << "nothing changed, so nobody is told";
  }
  EXPECT_FLOAT_EQ(a_->amount.value[0], 5.0f);
  EXPECT_FLOAT_EQ(b_->amount.value[0], 10.0f);
}

// Among many parameters, exactly the keyed ones get their track's value, also
// after tracks were dropped and others keyed again.
TEST_F(EvaluateSequenceTest, AmongManyParametersOnlyAndEveryKeyedOneIsEvaluated) {
  sequencer_time().export_variables = true;
  std::vector<seqtest::TestNode*> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(add_node(i % 2 ? shown_ : other_, "n" + std::to_string(i)));
  auto key = [](Cvar* cvar) {
    AddKeyframeValue(cvar, 0, {0, 0, 0, 0});
    AddKeyframeValue(cvar, 100, {10, 0, 0, 0});
  };
  for (size_t i = 0; i < nodes.size(); i += 3) key(&nodes[i]->amount);
  EvaluateSequence(50.0);
  // Keyed after an evaluation; then some dropped, and keyed again after the drop.
  for (size_t i = 0; i < nodes.size(); i += 12) key(&nodes[i]->speed);
  EvaluateSequence(50.0);
  for (size_t i = 0; i < nodes.size(); i += 6) keyframe_tracks_forget_branch(nodes[i]->GetCvarTree());
  for (size_t i = 0; i < nodes.size(); i += 12) key(&nodes[i]->speed);
  for (seqtest::TestNode* n : nodes) n->amount.value[0] = n->speed.value[0] = 1.0f;
  EvaluateSequence(50.0);
  for (size_t i = 0; i < nodes.size(); i += 12) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(nodes[i]->speed.value[0], 5.0f);
    nodes[i]->speed.value[0] = 1.0f;
  }
  for (size_t i = 0; i < nodes.size(); i += 12) key(&nodes[i + 3]->speed);
  EvaluateSequence(50.0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    const bool amount_keyed = i % 3 == 0 && i % 6 != 0;
    EXPECT_FLOAT_EQ(nodes[i]->amount.value[0], amount_keyed ? 5.0f : 1.0f);
    EXPECT_FLOAT_EQ(nodes[i]->speed.value[0], i % 12 == 0 || i % 12 == 3 ? 5.0f : 1.0f);
  }
}

TEST_F(EvaluateSequenceTest, ForgettingADeletedComponentsTracks) {
  keyframe_tracks_forget_branch(a_->GetCvarTree());
  EXPECT_FALSE(HasKeyframes(&a_->amount));
  EXPECT_FALSE(HasKeyframes(&a_->speed));
  EXPECT_EQ(keyframe_track_find(&a_->amount), nullptr);
  EXPECT_TRUE(HasKeyframes(&b_->amount));
}

}  // namespace

namespace {

struct MoveCase {
  const char* what;
  std::vector<int32_t> keys;       // key frames before; the value of each key is its frame
  std::vector<int32_t> moved;      // the frames of the keys that move
  int32_t delta;
  std::vector<int32_t> expected_frames;
  std::vector<float> expected_values;  // v0 of the keys after, in order
  std::vector<int32_t> expected_moved_to;
};

std::vector<int32_t> frames_of(const Cvar* cvar) {
  std::vector<int32_t> out;
  for (const Keyframe& k : keyframe_track_find(cvar)->keys) {
    out.push_back(k.frame);
  }
  return out;
}

std::vector<float> values_of(const Cvar* cvar) {
  std::vector<float> out;
  for (const Keyframe& k : keyframe_track_find(cvar)->keys) {
    out.push_back(k.v[0]);
  }
  return out;
}

}  // namespace

TEST_F(KeyframeTest, MovingKeysKeepsTheTrackSortedWithOneKeyPerFrame) {
  const MoveCase cases[] = {
      {"two keys by +50", {100, 200}, {100, 200}, 50, {150, 250}, {100, 200}, {150, 250}},
      {"past a key that stays", {100, 200, 300}, {100}, 150, {200, 250, 300}, {200, 100, 300}, {250}},
      {"onto a key that stays replaces it", {100, 150, 200}, {100}, 50, {150, 200}, {100, 200}, {150}},
      {"onto a key that moves away too", {100, 200}, {100, 200}, 100, {200, 300}, {100, 200}, {200, 300}},
      {"an absent frame is left as it is", {100}, {40, 100}, -10, {90}, {100}, {40, 90}},
      {"a zero delta changes nothing", {10, 20}, {10}, 0, {10, 20}, {10, 20}, {10}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.what);
    keyframe_tracks_test_clear();  // each case starts without tracks
    Cvar cvar;
    for (int32_t f : c.keys) {
      AddKeyframeValue(&cvar, f, {static_cast<float>(f), 0, 0, 0});
    }
    EXPECT_EQ(MoveKeyframes(&cvar, c.moved, c.delta), c.expected_moved_to);
    EXPECT_EQ(frames_of(&cvar), c.expected_frames);
    EXPECT_EQ(values_of(&cvar), c.expected_values);
  }
}

TEST_F(KeyframeTest, SortUniqueKeepsTheLastKeyOfAFrame) {
  KeyframeTrack track;
  track.keys = {{{1, 0, 0, 0}, 30}, {{2, 0, 0, 0}, 0}, {{3, 0, 0, 0}, 0}, {{4, 0, 0, 0}, 10}};
  keyframe_track_sort_unique(track);
  ASSERT_EQ(track.keys.size(), 3u);
  EXPECT_EQ(track.keys[0].frame, 0);
  EXPECT_EQ(track.keys[0].v[0], 3.0f);
  EXPECT_EQ(track.keys[1].frame, 10);
  EXPECT_EQ(track.keys[2].frame, 30);
}

}  // namespace keyframes_test
