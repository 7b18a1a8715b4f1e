// The noise vertex modifier: its gizmo, and the displaced sphere on the software
// device against a CPU mirror of the same lattice noise, displacement direction,
// per-axis strength and falloff (so a wrong axis, scale or space shows).
#include "fx/modifiers/vertexmodifiernoisefx.h"

#include <gtest/gtest.h>

#include "vertex_modifier_reference.h"

namespace {

using modtest::ModifierTest;
using modtest::VertexModifierRenderTest;

TEST_F(ModifierTest, NoiseGizmoEditsPositionAndRotationAndItsBoxIsTheRadius) {
  SnippetNode* node = snippet("VertexModifierNoise");
  ASSERT_NE(node, nullptr);
  set(node, "Radius", {0.5f, 1.5f, 2.5f});
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(node->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, node->param("Position"));
  EXPECT_EQ(r, node->param("Rotation"));
  // There is no scale cvar to edit: the pointer must stay null, and the region's size shows only
  // in the box checked below.
  EXPECT_EQ(s, nullptr);
  for (const char* keyable : {"Position", "Rotation", "Radius", "Strength", "Noise Scale", "Noise Phase Time"}) {
    EXPECT_TRUE(node->param(keyable)->keyable) << keyable;
  }
  EXPECT_FALSE(node->param("Noise Base")->keyable);
  // Row numbers count up from this reset, which makes the row expected further down predictable.
  curve_texture_reset_rows();
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  // Each callback packs the record anew, whatever the pass, so three passes take three curve rows
  // while only the geometry pass adds a gizmo.
  for (Renderer::Pass pass : {Renderer::Shadowmap, Renderer::Geometry, Renderer::Deferred}) {
    list.requests[0].callback(&camera_, &list.requests[0].transform, pass, Timestep{});
  }
  ASSERT_EQ(ui_requests().size(), 1u) << "the gizmo is queued in the geometry pass only";
  const float box[6] = {-0.5f, -1.5f, -2.5f, 0.5f, 1.5f, 2.5f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ui_requests()[0].bounds[i], box[i]) << i;
  int32_t row;
  // Byte 412 of the record holds the curve row. After three packings that took rows 0, 1 and 2,
  // the buffer shows the last one.
  std::memcpy(&row, node->params_buffer->shadow + 412, 4);
  EXPECT_EQ(row, 2) << "a new curve row per packing";
  curve_texture_reset_rows();
}

// ----- the GLSL noise on the CPU

uint32_t noise_hash(int32_t x, int32_t y, int32_t z) {
  // The casts to unsigned make negative cells wrap instead of overflowing, so cells on both sides
  // of the origin hash in a defined way. The multiplications bind tighter than the xors.
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
               static_cast<uint32_t>(z) * 0xcb1ab31fu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// Returns the dot product of the offset from a lattice corner with one of twelve gradients, each
// the sum or difference of two axes. The hash of the corner chooses the gradient, so cells that
// share a corner agree on it.
float noise_corner(int32_t x, int32_t y, int32_t z, vec3 o) {
  const uint32_t g = noise_hash(x, y, z) % 12u;
  // Values 0 to 3 combine x and y, 4 to 7 x and z, 8 to 11 y and z, and the two low bits set the
  // signs. For g = 9 the result is -o.y + o.z.
  const float u = g < 8u ? o.x : o.y;
  const float v = g < 4u ? o.y : o.z;  // 12 and 14 never occur
  return ((g & 1u) == 0u ? u : -u) + ((g & 2u) == 0u ? v : -v);
}

float mixf(float a, float b, float t) { return a + (b - a) * t; }

// Gradient noise: the eight corners of the cell around p each give a contribution, and these are
// blended along x, then y, then z. The result lies between 0 and 1 and is exactly 0.5 on lattice
// points.
float noise3(vec3 p) {
  // Rounding goes down and not towards zero: -0.3 falls in cell -1 with a fraction of 0.7.
  // Truncation would fold the cells on either side of the origin together.
  const vec3 base{std::floor(p.x), std::floor(p.y), std::floor(p.z)};
  const vec3 f = p - base;
  const int32_t cx = static_cast<int32_t>(base.x), cy = static_cast<int32_t>(base.y), cz = static_cast<int32_t>(base.z);
  // The fade runs from 0 to 1 with a flat slope at both ends, so neighbouring cells join without a
  // crease. At t = 0.5 it gives 0.125 * (0.5 * -12 + 10) = 0.5.
  auto fade = [](float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); };
  const vec3 s{fade(f.x), fade(f.y), fade(f.z)};
  // Indexed as z, y, x, which the blends below rely on.
  float n[2][2][2];
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        // Each corner sees the point relative to itself, so a corner that coincides with the point
        // contributes zero.
        n[k][j][i] = noise_corner(cx + i, cy + j, cz + k, f - vec3{float(i), float(j), float(k)});
      }
    }
  }
  const float x00 = mixf(n[0][0][0], n[0][0][1], s.x), x10 = mixf(n[0][1][0], n[0][1][1], s.x);
  const float x01 = mixf(n[1][0][0], n[1][0][1], s.x), x11 = mixf(n[1][1][0], n[1][1][1], s.x);
  const float v = mixf(mixf(x00, x10, s.y), mixf(x01, x11, s.y), s.z);
  // The blended sum is centred on zero; this moves it to a centre of 0.5, and the clamp holds it
  // in range.
  return std::clamp(0.5f + 0.5f * v, 0.0f, 1.0f);
}

struct NoiseCase {
  const char* label;
  std::vector<std::pair<const char*, std::vector<float>>> edits;
  // A constant curve takes the falloff out of the comparison, so a mismatch then points to the
  // noise, the direction or the strength.
  bool constant_curve = true;  // keys (0, 1), (1, 1); otherwise the default linear curve
};

TEST_F(VertexModifierRenderTest, NoiseDisplacedSphereMatchesTheCpuNoise) {
  use_curve_texture();
  const std::vector<NoiseCase> cases = {
      {"along the normal, noise in region space",
       {{"Strength", {0.4f, 0.4f, 0.4f}}, {"Noise Scale", {2, 2, 2}}, {"Noise Phase 3D", {0.3f, 0.1f, 0.7f}},
        {"Noise Phase Time", {0.25f}}}},
      {"strength only along z, anisotropic noise scale",
       {{"Strength", {0, 0, 0.8f}}, {"Noise Scale", {1.5f, 0.5f, 3}}, {"Noise Base", {0.3f}}}},
      {"radial from an offset region centre, absolute value",
       {{"Position", {0.2f, -0.1f, -0.4f}}, {"Displacement Mode", {1}}, {"Absolute Noise Value", {1}},
        {"Noise Base", {0.6f}}, {"Strength", {0.5f, 0.5f, 0.5f}}, {"Noise Scale", {2.5f, 2.5f, 2.5f}}}},
      {"not relative to the modifier: noise at the vertex's own point",
       {{"Position", {0.7f, 0.2f, 0}}, {"Relative to Modifier", {0}}, {"Strength", {0.4f, 0.4f, 0.4f}},
        {"Noise Scale", {2, 2, 2}}}},
      {"global: the region and the noise in the world, linear falloff",
       {{"Influence Scope", {1}}, {"Position", {0.3f, 0, kSphereDistance}}, {"Radius", {2, 2, 2}},
        {"Relative to Modifier", {0}}, {"Strength", {0.6f, 0.6f, 0.6f}}, {"Noise Scale", {1.7f, 1.7f, 1.7f}}},
       false},
  };
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* noise = snippet("VertexModifierNoise");
    ASSERT_NE(noise, nullptr);
    for (const auto& [name, values] : c.edits) set(noise, name, values);
    if (c.constant_curve) noise->param("Falloff Curve")->curve->keys = {{0, 1}, {1, 1}};
    meshrendererfx* node = chain_on_sphere({noise});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));

    auto value = [&](const char* name, int i = 0) { return noise->param(name)->value[i]; };
    auto vec = [&](const char* name) { return vec3{value(name, 0), value(name, 1), value(name, 2)}; };
    const bool global = value("Influence Scope") >= 1.0f;
    const Matrix g = noise->GizmoMatrix();
    Matrix g_inverse;
    matrix_inverse_affine(g, g_inverse);
    // In global scope the region and the noise are placed in world space, so the vertex has to be
    // moved there before it is compared with them. In local scope the shift is zero.
    const vec3 to_world{0, 0, global ? kSphereDistance : 0.0f};  // the renderer only moves the sphere
    const auto reference = reference_depths(deformed_sphere([&](vec3 local, vec3 n) {
      const vec3 p = local + to_world;
      const vec3 q = modtest::transform_point(g_inverse, p);
      const vec3 r = vec("Radius");
      // The weight before clamping is 1 at the centre and 0 on the ellipsoid given by Radius. With
      // a radius of 2 on every axis, a vertex one unit from the centre gets 0.5.
      float w = 1.0f - modtest::length3({q.x / r.x, q.y / r.y, q.z / r.z});
      w = c.constant_curve ? 1.0f : std::clamp(w, 0.0f, 1.0f);
      // The phases are added after the scale, so they shift the noise in lattice units whatever
      // Noise Scale is.
      const vec3 x = modtest::mul3(value("Relative to Modifier") >= 1.0f ? q : p, vec("Noise Scale")) +
                     vec("Noise Phase 3D") + vec3{1, 1, 1} * value("Noise Phase Time");
      float v = noise3(x) - value("Noise Base");
      // The absolute value is taken after the base is subtracted: noise 0.4 with base 0.6 gives
      // -0.2 and then 0.2, an outward push instead of an inward one.
      if (value("Absolute Noise Value") > 0.5f) v = std::fabs(v);
      vec3 direction = n;
      if (value("Displacement Mode") >= 1.0f) {
        // Elements 3, 7 and 11 hold the translation of the gizmo matrix, which is the region's
        // centre. The radial case puts it about 0.46 from the sphere's centre, so no vertex lies
        // on it and the division below has a length to work with.
        const vec3 from_centre = p - vec3{g.m[3], g.m[7], g.m[11]};
        direction = from_centre * (1.0f / modtest::length3(from_centre));
      }
      // Strength scales the direction per axis, so (0, 0, 0.8) moves vertices along z only. The
      // offset is added to the local position and not to p, which would count the world shift
      // twice.
      return local + modtest::mul3(direction, vec("Strength")) * (v * w);
    }));
    const auto result = expect_depths(reference, 0.01f);
    EXPECT_GT(result.compared, 300);
    EXPECT_GT(result.changed, 40) << "the noise must move the surface visibly";
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
