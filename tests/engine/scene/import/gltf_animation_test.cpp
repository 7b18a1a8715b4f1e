// Sampling glTF animation channels over time: key search by bisection, hold
// after the last key, wrap after ten durations, single keys, step, linear,
// Hermite (cubic spline) and spherical interpolation, and the time unit: an
// animation authored over one second plays in one second of caller time.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/scene/import/gltf_scene.h"

namespace {

// The key values may be left out by tests that only search the key times.
GltfChannel channel_of(std::vector<float> times, uint32_t components, int32_t interpolation,
                       std::vector<float> values = {}) {
  GltfChannel c;
  c.key_times = std::move(times);
  c.components = components;
  c.interpolation = interpolation;
  c.key_values = std::move(values);
  return c;
}

// time0 and time1 are the key times around time, and weight is how far time lies between them. The
// offsets count floats in the key values: key x components x multiplier. With 3 components key 2
// starts at 6, or at 18 with a multiplier of 3.
struct SampleCase {
  const char* what;
  std::vector<float> times;
  uint32_t multiplier;
  float time;
  float weight;
  float time0, time1;
  uint32_t offset0, offset1;
};

TEST(GltfSampleChannel, FindsTheKeyPairAroundATime) {
  const std::vector<float> five = {0, 1, 2, 3, 4};
  // A time on a key starts the pair there: 2.0 gives keys 2 and 3 with weight 0. Before the first
  // key, and on or after the last, both sides name the same key with weight 0, so blending them
  // yields that key's value.
  const SampleCase cases[] = {
      {"between keys", five, 1, 2.5f, 0.5f, 2, 3, 6, 9},
      {"between the first two", five, 1, 0.25f, 0.25f, 0, 1, 0, 3},
      {"between the last two", five, 1, 3.75f, 0.75f, 3, 4, 9, 12},
      {"exactly on a key", five, 1, 2.0f, 0.0f, 2, 3, 6, 9},
      {"exactly on the last key", five, 1, 4.0f, 0.0f, 4, 4, 12, 12},
      {"before the first key", five, 1, -1.0f, 0.0f, 0, 0, 0, 0},
      {"after the last key", five, 1, 10.0f, 0.0f, 4, 4, 12, 12},
      {"single key before", {0.5f}, 1, 0.0f, 0.0f, 0.5f, 0.5f, 0, 0},
      {"single key after", {0.5f}, 1, 7.0f, 0.0f, 0.5f, 0.5f, 0, 0},
      {"cubic keys hold three elements", five, 3, 1.5f, 0.5f, 1, 2, 9, 18},
      {"uneven spacing", {0, 0.1f, 1.1f}, 1, 0.6f, 0.5f, 0.1f, 1.1f, 3, 6},
      {"repeated key time gives no division by zero", {0, 1, 1, 2}, 1, 1.0f, 0.0f, 1, 1, 3, 6},
  };
  for (const SampleCase& c : cases) {
    // The channel carries no values, so the offsets must come from the key index and the component
    // count alone.
    const GltfChannel channel = channel_of(c.times, 3, GltfInterpolation::Linear);
    const GltfKeyPair pair = gltf_sample_channel(channel, c.time, c.multiplier);
    EXPECT_NEAR(pair.weight, c.weight, 1e-6f) << c.what;
    EXPECT_FLOAT_EQ(pair.time0, c.time0) << c.what;
    EXPECT_FLOAT_EQ(pair.time1, c.time1) << c.what;
    EXPECT_EQ(pair.offset0, c.offset0) << c.what;
    EXPECT_EQ(pair.offset1, c.offset1) << c.what;
  }
}

TEST(GltfHermite, MatchesTheCubicBasisAtItsEndsAndMiddle) {
  const vec3 v0{0, 0, 0}, t0{2, 0, 0}, v1{1, 2, 3}, t1{0, 0, -4};
  // At 0 and 1 both tangent weights vanish, so the curve passes through v0 and v1 whatever the
  // tangents are.
  const vec3 start = hermite_vec3(0.0f, v0, t0, v1, t1);
  const vec3 end = hermite_vec3(1.0f, v0, t0, v1, t1);
  const vec3 mid = hermite_vec3(0.5f, v0, t0, v1, t1);
  EXPECT_FLOAT_EQ(start.x, 0.0f);
  EXPECT_FLOAT_EQ(end.z, 3.0f);
  // 0.5 v0 + 0.125 t0 + 0.5 v1 - 0.125 t1
  EXPECT_FLOAT_EQ(mid.x, 0.75f);
  EXPECT_FLOAT_EQ(mid.y, 1.0f);
  // t1 has a negative weight, so its -4 adds to the result: 0.5 x 3 + 0.125 x 4 = 2.
  EXPECT_FLOAT_EQ(mid.z, 2.0f);
  // The same curve with a fourth component that is 1 at both ends and has zero tangents, so it
  // stays at 0.5 + 0.5 = 1.
  const vec4 mid4 = hermite_vec4(0.5f, {0, 0, 0, 1}, {2, 0, 0, 0}, {1, 2, 3, 1}, {0, 0, -4, 0});
  EXPECT_FLOAT_EQ(mid4.x, 0.75f);
  EXPECT_FLOAT_EQ(mid4.z, 2.0f);
  EXPECT_FLOAT_EQ(mid4.w, 1.0f);
}

// An animation of one node with the given channel; the node starts at rest.
struct Animated {
  // The channel and the animation's target set point at this member, so the object has to stay
  // where it was built; a copy would still animate the node of the original.
  GltfNode node;
  GltfAnimation animation;
  explicit Animated(GltfChannel channel, float duration) {
    node.name = "n";
    // The node's current matrix is rebuilt from its rotation as well, so a translation test needs
    // a proper rotation to start from.
    matrix_identity(node.rotation);
    channel.target = &node;
    animation.channels.push_back(std::move(channel));
    animation.targets.insert(&node);
    animation.duration = duration;
  }
};

// values is a flat list of floats: three per key for linear and step, nine per key for cubic
// splines.
struct TranslationCase {
  const char* what;
  int32_t interpolation;
  std::vector<float> times;
  std::vector<float> values;
  float time;
  vec3 expected;
};

TEST(GltfAnimate, TranslationAndScaleFollowTheirInterpolation) {
  // The nines in the cubic cases are the first key's in-tangent and the last key's out-tangent. No
  // segment uses them, so a mistake in the offsets that reads one pulls the result far from what
  // is expected.
  const TranslationCase cases[] = {
      {"linear halfway", GltfInterpolation::Linear, {0, 1}, {0, 0, 0, 2, 4, 6}, 0.5f, {1, 2, 3}},
      {"linear at a quarter", GltfInterpolation::Linear, {0, 1}, {0, 0, 0, 2, 4, 6}, 0.25f, {0.5f, 1, 1.5f}},
      {"step keeps the earlier key", GltfInterpolation::Step, {0, 1}, {0, 0, 0, 2, 4, 6}, 0.9f, {0, 0, 0}},
      {"step reaches the later key on it", GltfInterpolation::Step, {0, 1}, {0, 0, 0, 2, 4, 6}, 1.0f, {2, 4, 6}},
      {"single key always", GltfInterpolation::Linear, {0.5f}, {7, 8, 9}, 0.1f, {7, 8, 9}},
      {"single key after it", GltfInterpolation::Linear, {0.5f}, {7, 8, 9}, 3.0f, {7, 8, 9}},
      // Cubic keys: in-tangent, value, out-tangent. Key times 0 and 2, so the
      // tangents are scaled by 2: 0.5 (0,0,0) + 0.125 (2,0,0) + 0.5 (1,2,3) - 0.125 (0,0,-4).
      {"cubic spline", GltfInterpolation::CubicSpline, {0, 2},
       {9, 9, 9, 0, 0, 0, 1, 0, 0, /* key 1 */ 0, 0, -2, 1, 2, 3, 9, 9, 9}, 1.0f, {0.75f, 1.0f, 2.0f}},
      {"cubic spline on its last key", GltfInterpolation::CubicSpline, {0, 2},
       {9, 9, 9, 0, 0, 0, 1, 0, 0, 0, 0, -2, 1, 2, 3, 9, 9, 9}, 2.0f, {1, 2, 3}},
  };
  for (const TranslationCase& c : cases) {
    // Translation and scale both take three floats and follow the same interpolation, so the same
    // numbers serve for both, each time on a new node.
    for (int32_t path : {GltfPath::Translation, GltfPath::Scale}) {
      GltfChannel channel = channel_of(c.times, 3, c.interpolation, c.values);
      channel.path = path;
      // The last key time serves as the duration. For the single key at 0.5 the wrap comes at ten
      // times that, 5 s, so time 3 is still held.
      Animated a(std::move(channel), c.times.back());
      gltf_animate(&a.animation, c.time);
      const vec3 got = path == GltfPath::Translation ? a.node.translation : a.node.scale;
      EXPECT_NEAR(got.x, c.expected.x, 1e-5f) << c.what;
      EXPECT_NEAR(got.y, c.expected.y, 1e-5f) << c.what;
      EXPECT_NEAR(got.z, c.expected.z, 1e-5f) << c.what;
      // The matrix is row-major with the translation in its last column: x is at index 3 and z at
      // 2 x 4 + 3 = 11.
      if (path == GltfPath::Translation) {
        // The current matrix is rebuilt from translation, rotation and scale.
        EXPECT_NEAR(a.node.current.m[3], c.expected.x, 1e-5f) << c.what;
        EXPECT_NEAR(a.node.current.m[11], c.expected.z, 1e-5f) << c.what;
      }
    }
  }
}

// Angle about z of a node's rotation matrix, in degrees.
float z_angle(const GltfNode& node) {
  // For a rotation about z, element 0 of the row-major matrix is the cosine and element 4 the
  // sine. The angle comes out between -180 and 180 and means something only while the axis is z.
  return static_cast<float>(std::atan2(node.rotation.m[4], node.rotation.m[0]) * 180.0 / M_PI);
}

// 0 to 90 degrees about z between 0 s and 1 s.
GltfChannel quarter_turn(int32_t interpolation) {
  // A quaternion holds half the angle, so 90 degrees about z is (0, 0, sin 45, cos 45), and both
  // of these are 0.70710678.
  const float s = 0.70710678f;
  // A cubic key takes twelve floats, in-tangent, value and out-tangent, where a linear or step key
  // takes four.
  GltfChannel c = interpolation == GltfInterpolation::CubicSpline
                      ? channel_of({0, 1}, 4, interpolation,
                                   {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, /* key 1 */ 0, 0, 0, 0, 0, 0, s, s, 0, 0, 0, 0})
                      : channel_of({0, 1}, 4, interpolation, {0, 0, 0, 1, 0, 0, s, s});
  c.path = GltfPath::Rotation;
  return c;
}

struct RotationCase {
  const char* what;
  int32_t interpolation;
  float time;
  float degrees;
};

TEST(GltfAnimate, RotationsBlendSphericallyAndPlayInSeconds) {
  // The animation lasts one second, so wrapping starts at 10 s: 10.5 becomes 0.5, which is 45
  // degrees, and 20.25 becomes 0.25, which is 22.5. At 9.99 the last key is still held.
  const RotationCase cases[] = {
      {"slerp halfway", GltfInterpolation::Linear, 0.5f, 45.0f},
      {"slerp at a quarter: even angular speed", GltfInterpolation::Linear, 0.25f, 22.5f},
      {"one authored second plays in one second", GltfInterpolation::Linear, 1.0f, 90.0f},
      {"step", GltfInterpolation::Step, 0.75f, 0.0f},
      {"hold after the last key", GltfInterpolation::Linear, 5.0f, 90.0f},
      {"hold until ten durations", GltfInterpolation::Linear, 9.99f, 90.0f},
      {"wrap after ten durations", GltfInterpolation::Linear, 10.5f, 45.0f},
      {"wrap twice", GltfInterpolation::Linear, 20.25f, 22.5f},
      // Zero tangents: smoothstep of the quaternion components, normalised.
      {"cubic spline end", GltfInterpolation::CubicSpline, 1.0f, 90.0f},
      {"cubic spline middle", GltfInterpolation::CubicSpline, 0.5f, 45.0f},
  };
  for (const RotationCase& c : cases) {
    Animated a(quarter_turn(c.interpolation), 1.0f);
    gltf_animate(&a.animation, c.time);
    EXPECT_NEAR(z_angle(a.node), c.degrees, 1e-3f) << c.what;
    // Blending unit quaternions by components shortens them: the cubic case at 0.5 gives (0, 0,
    // 0.354, 0.854), of length about 0.924. Without normalising, the matrix made from it would not
    // be a pure rotation.
    const quat& q = a.node.rotation_quat;
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f) << c.what;
  }
}

TEST(GltfAnimate, CubicSplineRotationIsNotTheLinearBlend) {
  // With zero tangents the cubic spline eases in: behind the slerp at a quarter.
  Animated cubic(quarter_turn(GltfInterpolation::CubicSpline), 1.0f);
  Animated linear(quarter_turn(GltfInterpolation::Linear), 1.0f);
  gltf_animate(&cubic.animation, 0.25f);
  gltf_animate(&linear.animation, 0.25f);
  // At 0.25 the smoothstep weight is 0.15625, which gives about 13.2 degrees against the slerp's
  // 22.5. The margin of 5 degrees tells the two apart without hanging on rounding.
  EXPECT_LT(z_angle(cubic.node), z_angle(linear.node) - 5.0f);
}

TEST(GltfAnimationLocalTime, WrapsAtTenDurationsAndSurvivesAZeroDuration) {
  GltfAnimation animation;
  animation.duration = 2.0f;
  // Ten durations of 2 s are 20 s. Time 3 is past the end but below that, so it is passed on
  // unchanged and the key search does the holding; 21 comes back as 1.
  EXPECT_FLOAT_EQ(gltf_animation_local_time(animation, 3.0f), 3.0f);
  EXPECT_FLOAT_EQ(gltf_animation_local_time(animation, 21.0f), 1.0f);
  animation.duration = 0.0f;
  // A zero duration would make the wrap length zero, and a remainder by zero is NaN, so the time
  // is passed through as it is.
  EXPECT_FLOAT_EQ(gltf_animation_local_time(animation, 21.0f), 21.0f);
  animation.duration = NAN;
  // Comparisons with NaN are false, so a guard that only asked whether the duration is <= 0 would
  // let this one through to the wrap.
  EXPECT_FLOAT_EQ(gltf_animation_local_time(animation, 4.0f), 4.0f);
}

}  // namespace
