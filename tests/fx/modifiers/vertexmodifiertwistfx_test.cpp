// The twist vertex modifier: its gizmo (position and Radius, no rotation, while
// the region still turns with "Rotation") and the twisted sphere on the software
// device against a CPU twist of the same vertices.
#include "fx/modifiers/vertexmodifiertwistfx.h"

#include <gtest/gtest.h>

#include "vertex_modifier_reference.h"

namespace {

using modtest::ModifierTest;
using modtest::VertexModifierRenderTest;

TEST_F(ModifierTest, TwistGizmoEditsPositionAndRadiusWhileTheRegionTurnsWithRotation) {
  SnippetNode* node = snippet("VertexModifierTwist");
  ASSERT_NE(node, nullptr);
  set(node, "Position", {1.0f, -2.0f, 0.5f});
  set(node, "Rotation", {0.0f, 30.0f, 0.0f});
  set(node, "Radius", {2.0f, 3.0f, 4.0f});
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(node->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, node->param("Position"));
  // Rotation exists as a parameter but is not offered to the gizmo. The matrices checked below
  // still have to contain it.
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, node->param("Radius"));

  curve_texture_reset_rows();
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  // The expected region matrix is the rotation with the position written into elements 3, 7 and
  // 11. Radius is left out of it and shows only in the box.
  Matrix expected = matrix_from_euler(0.0f, 30.0f, 0.0f);
  expected.m[3] = 1.0f;
  expected.m[7] = -2.0f;
  expected.m[11] = 0.5f;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(list.requests[0].transform.m[i], expected.m[i], 1e-6f) << i;
  list.requests[0].callback(&camera_, &list.requests[0].transform, Renderer::Geometry, Timestep{});
  ASSERT_EQ(ui_requests().size(), 1u);
  const float box[6] = {-2.0f, -3.0f, -4.0f, 2.0f, 3.0f, 4.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ui_requests()[0].bounds[i], box[i]) << i;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(ui_requests()[0].local_matrix.m[i], expected.m[i], 1e-6f) << i;
  // G in the record's transform block (offset 128).
  float g[16];
  // The same matrix must reach the request, the gizmo and the packed record; if one of them
  // differed, the handles would be drawn elsewhere than the region that twists the vertices.
  std::memcpy(g, node->params_buffer->shadow + 128, 64);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(g[i], expected.m[i], 1e-6f) << i;
  curve_texture_reset_rows();
}

// The GLSL twist on the CPU: the vertex in region space (inverse of G), turned
// about the unit axis by angle x (distance along the axis), weighted by the falloff.
vec3 rotate_about(vec3 v, vec3 a, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return v * c + cross(a, v) * s + a * (modtest::dot3(a, v) * (1.0f - c));
}

struct TwistCase {
  const char* label;
  vec3 position;
  vec3 rotation;
  vec3 radius;
  vec3 axis;
  float degrees;
  int blend_mode;
  std::vector<CvarCurve::Key> curve;
  // Has to describe the same function as the keys above it, since the device samples the keys and
  // the reference calls this. It also receives negative arguments, for vertices outside the
  // region.
  std::function<float(float)> curve_value;  // the same curve on the CPU
  bool inverse = false;
};

TEST_F(VertexModifierRenderTest, TwistedSphereMatchesTheCpuTwist) {
  use_curve_texture();
  const auto one = [](float) { return 1.0f; };
  const auto linear = [](float x) { return std::clamp(x, 0.0f, 1.0f); };
  const std::vector<TwistCase> cases = {
      {"90 degrees per unit about y through (0.5, 0, 0), full weight everywhere",
       {0.5f, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 1, 0}, 90.0f, 0, {{0, 1}, {1, 1}}, one},
      {"the region turned 90 degrees about x: its z axis is the object's -y",
       {0.4f, 0, 0}, {90, 0, 0}, {2, 2, 2}, {0, 0, 1}, 90.0f, 0, {{0, 0}, {1, 1}}, linear},
      {"blending the transformed position halfway",
       {0.5f, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 1, 0}, 90.0f, 1, {{0, 0.5f}, {1, 0.5f}},
       [](float) { return 0.5f; }},
      {"inverse falloff over a larger region, axis not normalised",
       {0, 0, -0.5f}, {0, 0, 0}, {1.5f, 1.5f, 1.5f}, {2, 0, 0}, -60.0f, 0, {{0, 0}, {1, 1}}, linear, true},
  };
  for (const TwistCase& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* twist = snippet("VertexModifierTwist");
    ASSERT_NE(twist, nullptr);
    set(twist, "Position", {c.position.x, c.position.y, c.position.z});
    set(twist, "Rotation", {c.rotation.x, c.rotation.y, c.rotation.z});
    set(twist, "Radius", {c.radius.x, c.radius.y, c.radius.z});
    set(twist, "Twist Axis", {c.axis.x, c.axis.y, c.axis.z});
    set(twist, "Angle", {c.degrees});
    set(twist, "Blend Mode", {static_cast<float>(c.blend_mode)});
    set(twist, "Inverse Falloff", {c.inverse ? 1.0f : 0.0f});
    twist->param("Falloff Curve")->curve->keys = c.curve;
    meshrendererfx* node = chain_on_sphere({twist});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));

    const Matrix g = twist->GizmoMatrix();
    Matrix g_inverse;
    matrix_inverse_affine(g, g_inverse);
    // The axis (2, 0, 0) becomes (1, 0, 0). Left as it is, it would double the distance along the
    // axis, and with it the angle.
    const vec3 axis = c.axis * (1.0f / modtest::length3(c.axis));
    const float angle = twist_angle_radians(c.degrees);
    const auto reference = reference_depths(deformed_sphere([&](vec3 p, vec3) {
      const vec3 q = modtest::transform_point(g_inverse, p);
      // The curve is read at 1 in the centre and at 0 on the ellipsoid given by Radius.
      float w = c.curve_value(1.0f - modtest::length3({q.x / c.radius.x, q.y / c.radius.y, q.z / c.radius.z}));
      // Inverted after the curve is read. In the last case the vertex at z = 1 lies 1.5 from the
      // centre, exactly one radius, so its weight goes from 0 to 1.
      if (c.inverse) w = 1.0f - w;
      // The angle grows with the distance along the axis: 90 degrees per unit gives 45 degrees at
      // 0.5, and the turn reverses on the other side of the centre.
      const float full = angle * modtest::dot3(q, axis);
      // The modes differ for partial weights. At a full turn of 90 degrees and weight 0.5, mode 0
      // turns by 45 degrees and keeps the distance from the axis, while mode 1 stops halfway along
      // the straight line, at about 0.71 of it.
      const vec3 turned = c.blend_mode != 0 ? q + (rotate_about(q, axis, full) - q) * w : rotate_about(q, axis, full * w);
      return modtest::transform_point(g, turned);
    }));
    const auto result = expect_depths(reference, 0.01f);
    EXPECT_GT(result.compared, 300);
    // Guards against a reference that barely differs from the plain sphere, which an unmodified
    // render would match as well.
    EXPECT_GT(result.changed, 40) << "the twist must move the surface visibly";
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
