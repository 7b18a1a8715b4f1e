// The UV vertex modifier: its texture-coordinate matrix and gizmo, the rebuild
// that "Stage" asks for, and the coordinates it gives the sphere's vertices
// (made visible as vertex colours by a custom link, read back from the albedo).
#include "fx/modifiers/vertexmodifieruvfx.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/renderer/ui_requests.h"
#include "mesh_reference_env.h"

namespace {

using modtest::MeshReferenceTest;
using modtest::transform_point;

// Each wanted point is rebuilt step by step from matrix_from_euler and compared with the single
// combined matrix. In the quarter-turn case (1, 0) scales to length 2 and then turns onto the y
// axis. Rotating first would give it length 3 instead, so the uneven scale exposes a wrong order.
TEST(UvMatrix, ScalesFirstThenRotatesAndShifts) {
  struct Case {
    const char* label;
    vec3 shift, scale, rotation;
  };
  const std::vector<Case> cases = {
      {"identity", {0, 0, 0}, {1, 1, 0}, {0, 0, 0}},
      {"quarter turn with uneven scale", {0.5f, -0.25f, 0}, {2, 3, 0}, {0, 0, 90}},
      {"a turn about every axis", {-1, 2, 0}, {0.5f, 4, 0}, {20, -35, 70}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    struct {
      Cvar shift, scale, rotation;
    } c;
    auto fill = [](Cvar& cvar, vec3 v) {
      cvar.value[0] = v.x;
      cvar.value[1] = v.y;
      cvar.value[2] = v.z;
    };
    fill(c.shift, k.shift);
    fill(c.scale, k.scale);
    fill(c.rotation, k.rotation);
    const Matrix u = vertex_modifier_uv_matrix(c.shift, c.scale, c.rotation);
    const Matrix r = matrix_from_euler(c.rotation.value[0], c.rotation.value[1], c.rotation.value[2]);
    // The first two points each pick out one column of the matrix and the third mixes them. All
    // have z 0, as texture coordinates do, so the third column plays no part here.
    for (const vec3 p : {vec3{1, 0, 0}, vec3{0, 1, 0}, vec3{0.3f, -0.7f, 0}}) {
      // Scaled, then rotated, then shifted.
      const vec3 scaled{p.x * c.scale.value[0], p.y * c.scale.value[1], 0.0f};
      vec3 want = transform_point(r, scaled);
      want.x += c.shift.value[0];
      want.y += c.shift.value[1];
      const vec3 got = transform_point(u, p);
      EXPECT_NEAR(got.x, want.x, 1e-5f);
      EXPECT_NEAR(got.y, want.y, 1e-5f);
      // The turn about every axis tilts the point out of the plane, so z is compared with the
      // rotated value rather than with 0.
      EXPECT_NEAR(got.z, want.z, 1e-5f);
    }
    // Storage is row by row, so elements 12 to 15 are the last row, which must be exactly that of
    // an affine matrix.
    EXPECT_EQ(u.m[12], 0.0f);
    EXPECT_EQ(u.m[13], 0.0f);
    EXPECT_EQ(u.m[14], 0.0f);
    EXPECT_EQ(u.m[15], 1.0f);
  }
}

TEST_F(MeshReferenceTest, UvGizmoIsInvertibleAndShownInGeometryOnly) {
  SnippetNode* node = snippet("VertexModifierUV");
  ASSERT_NE(node, nullptr);
  set(node, "Position", {1, 2, 3});
  set(node, "Rotation", {0, 0, 30});
  set(node, "Scale", {2, 0.5f});
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(node->GetTransformCvars(&p, &r, &s));
  // The pointers themselves are compared: an edit made through them has to land in the node's own
  // parameters. The gizmo moves "Position", while the texture matrix takes its offset from
  // "Shift".
  EXPECT_EQ(p, node->param("Position"));
  EXPECT_EQ(r, node->param("Rotation"));
  EXPECT_EQ(s, node->param("Scale"));

  const Matrix g = node->GizmoMatrix();
  const Matrix rot = matrix_from_euler(0, 0, 30);
  // Scale multiplies whole columns, which means it acts before the rotation. It is set with two
  // components only, and a third column scaled to 0 would leave the matrix without an inverse.
  for (int row = 0; row < 3; ++row) {
    EXPECT_FLOAT_EQ(g.m[row * 4 + 0], rot.m[row * 4 + 0] * 2.0f);
    EXPECT_FLOAT_EQ(g.m[row * 4 + 1], rot.m[row * 4 + 1] * 0.5f);
    EXPECT_FLOAT_EQ(g.m[row * 4 + 2], rot.m[row * 4 + 2]) << "the third column keeps its length";
  }
  EXPECT_EQ(g.m[3], 1.0f);
  EXPECT_EQ(g.m[7], 2.0f);
  EXPECT_EQ(g.m[11], 3.0f);
  Matrix inverse, product;
  matrix_inverse_affine(g, inverse);
  // The result goes into the middle argument; the operands are the first and the last.
  matrix_multiply(g, product, inverse);
  // Indices 0, 5, 10 and 15 are the diagonal, the multiples of 5.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5f) << i;

  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u) << "request update";
  EXPECT_EQ(std::memcmp(list.requests[0].transform.m, g.m, 64), 0);
  // The matrix handed to the callback differs from the node's own by 5 in x (6 instead of 1), so a
  // record that mixed up its local and world matrices would fail below.
  Matrix m = g;
  m.m[3] += 5.0f;
  for (Renderer::Pass pass : {Renderer::Geometry, Renderer::Shadowmap, Renderer::Deferred}) {
    list.requests[0].callback(&camera_, &m, pass, Timestep{});
  }
  // Three passes ran but one record is expected. The count relies on the list being empty when the
  // test starts.
  ASSERT_EQ(ui_requests().size(), 1u);
  const UiRequest& gizmo = ui_requests()[0];
  EXPECT_EQ(gizmo.subcomponent, -1);
  EXPECT_EQ(gizmo.mode, 0);
  EXPECT_EQ(std::memcmp(gizmo.local_matrix.m, g.m, 64), 0);
  EXPECT_EQ(std::memcmp(gizmo.world_matrix.m, m.m, 64), 0);
  const float box[6] = {-1, -1, -1, 1, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gizmo.bounds[i], box[i]) << "the unscaled cube";
  // The record does not depend on the request's matrix.
  const Matrix u = vertex_modifier_uv_matrix(*node->param("Shift"), *node->param("Scale"), *node->param("Rotation"));
  // The first 64 bytes of the shadow copy are the sixteen floats of the texture matrix. Neither
  // "Position" nor the moved matrix given to the callback may show up in them.
  EXPECT_EQ(std::memcmp(node->params_buffer->shadow, u.m, 64), 0);
}

TEST_F(MeshReferenceTest, UvStageMakesConsumersRebuildOtherParametersDoNot) {
  SnippetNode* node = snippet("VertexModifierUV");
  ASSERT_NE(node, nullptr);
  meshrendererfx* consumer = chain_on_sphere({node});
  ASSERT_NE(consumer, nullptr);
  // The countdown has to start at 0, or the later check that "Stage" raised it would prove
  // nothing.
  ASSERT_EQ(consumer->rebuild_countdown, 0);
  Matrix identity;
  matrix_identity(identity);
  // Runs one update and its callback so that the shadow copy holds the current values. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto pack = [&] {
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    ASSERT_EQ(list.requests.size(), 1u);
    list.requests[0].callback(&camera_, &identity, Renderer::Deferred, Timestep{});
  };
  pack();
  // A copy is needed because the second pack writes to the same shadow memory. The 80 bytes cover
  // the matrix and the 16 bytes after it.
  std::vector<uint8_t> before(node->params_buffer->shadow, node->params_buffer->shadow + 80);
  set(node, "Shift", {0.5f, 0.5f});
  set(node, "Override Mode", {2});
  // This check must come before "Stage" is edited, since that edit raises the same countdown.
  EXPECT_EQ(consumer->rebuild_countdown, 0) << "values reach the shader without a rebuild";
  set(node, "Shift", {0.0f, 0.0f});
  set(node, "Override Mode", {0});
  set(node, "Stage", {0});
  EXPECT_GT(consumer->rebuild_countdown, 0);
  pack();
  // Shift and mode were put back to the values the first pack saw, which leaves "Stage" as the
  // only possible difference.
  EXPECT_EQ(std::memcmp(before.data(), node->params_buffer->shadow, 80), 0) << "Stage enters no field";
}

// Makes the texture coordinates visible: colour = (u, v, 0, 1).
constexpr const char* kUvToColour = "\n\tvtx_input.color = vec4(vtx_input.uv0, 0.0, 1.0);\n";
// Gives the mesh texture coordinates of its own (the sphere has none).
constexpr const char* kUvFromPosition = "\n\tvtx_input.uv0 = vtx_input.pos.zx;\n";

// The sphere is rendered through the chain, and rays cast at the same mesh on the CPU tell which
// triangle each pixel shows. The coordinates computed for that triangle's corners are then
// compared with red and green of the albedo.
TEST_F(MeshReferenceTest, UvTransformsTheSpheresCoordinatesLikeTheCpu) {
  struct Case {
    const char* label;
    // Parameters not listed keep their defaults.
    std::vector<std::pair<const char*, std::vector<float>>> edits;
    bool own_coordinates;                    // a custom link gives uv0 = pos.zx first
    std::function<vec3(vec3 p)> projection;  // the coordinates entering the transform (z 0)
  };
  const std::vector<Case> cases = {
      {"x-y projection, turned, scaled unevenly and shifted",
       {{"Override Original", {1}},
        {"Override Mode", {0}},
        {"Rotation", {0, 0, 30}},
        {"Scale", {2, 0.5f}},
        {"Shift", {0.25f, -0.5f}}},
       false,
       [](vec3 p) {
         return vec3{p.x, p.y, 0};
       }},
      {"y-z projection",
       {{"Override Original", {1}},
        {"Override Mode", {1}},
        {"Rotation", {0, 0, -60}},
        {"Scale", {1, 1.5f}},
        {"Shift", {0, 0.3f}}},
       false,
       [](vec3 p) {
         return vec3{p.y, p.z, 0};
       }},
      {"radial projection about y",
       {{"Override Original", {1}}, {"Override Mode", {3}}, {"Scale", {2, 1}}, {"Shift", {-0.5f, 0.25f}}},
       false,
       [](vec3 p) {
         // On the axis the angle is taken as 0.
         const float angle = p.x * p.x + p.z * p.z > 0.0f ? std::atan2(p.z, p.x) : 0.0f;
         // Maps the angle from -pi..pi to 0..1: x = 1, z = 0 gives 0.5, and x = 0, z = 1 gives
         // 0.75.
         return vec3{angle * (0.5f / 3.14159265358979f) + 0.5f, p.y, 0};
       }},
      {"the mesh's own coordinates transformed",
       {{"Rotation", {0, 0, 45}}, {"Scale", {0.5f, 2}}, {"Shift", {0.5f, 0.5f}}},
       true,
       [](vec3 p) {
         // Has to match the pos.zx that kUvFromPosition writes.
         return vec3{p.z, p.x, 0};
       }},
  };
  const modtest::CpuMesh mesh = modtest::unit_sphere_mesh();
  // One ray cast serves every case, because the chains change coordinates and colours but leave
  // the positions alone.
  const std::vector<modtest::PixelHit> hits = ray_cast(placed(mesh, nullptr), mesh.triangles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SnippetNode*> chain;
    auto custom = [&](const char* program) {
      SnippetNode* s = snippet("VertexModifierCustom");
      s->param("program")->text = program;
      s->ConfigurationLoaded();
      return s;
    };
    if (c.own_coordinates) chain.push_back(custom(kUvFromPosition));
    SnippetNode* uv = snippet("VertexModifierUV");
    ASSERT_NE(uv, nullptr);
    for (const auto& [name, values] : c.edits) set(uv, name, values);
    chain.push_back(uv);
    // The colour link goes last, as it must read uv0 after the UV modifier has written it.
    chain.push_back(custom(kUvToColour));
    meshrendererfx* node = chain_on_sphere(chain);
    ASSERT_NE(node, nullptr);
    white_surface(node);
    render(node);
    render(node);
    ASSERT_TRUE(modtest::chain_built(node));
    // Read from the node rather than from the case, so defaults count too, such as the rotation
    // the radial case leaves out.
    const Matrix u = vertex_modifier_uv_matrix(*uv->param("Shift"), *uv->param("Scale"), *uv->param("Rotation"));
    const std::vector<std::array<float, 4>> got = albedo();
    int compared = 0, differing = 0;
    std::string first;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const modtest::PixelHit& hit = hits[i];
      // A NaN depth marks a pixel whose ray met no triangle.
      if (std::isnan(hit.z)) continue;
      // A triangle across the radial projection's seam interpolates across the
      // whole turn: not comparable.
      float lowest = 1e9f, highest = -1e9f;
      for (int k = 0; k < 3; ++k) {
        const float pu = c.projection(mesh.points[mesh.triangles[3 * hit.triangle + k]]).x;
        lowest = std::min(lowest, pu);
        highest = std::max(highest, pu);
      }
      // Measured before the transform, where a whole turn is 1: corners at 0.02 and 0.98 span 0.96
      // and are skipped.
      if (highest - lowest > 0.5f) continue;
      ++compared;
      // Barycentric weights of the three corners; they sum to 1.
      const double w[3] = {1.0 - hit.b1 - hit.b2, hit.b1, hit.b2};
      double want[2] = {0, 0};
      for (int k = 0; k < 3; ++k) {
        // Corners are projected and transformed first and blended afterwards, as happens with
        // per-vertex outputs. Projecting the blended point would differ for the radial case, whose
        // angle is not linear in position.
        const vec3 t = transform_point(u, c.projection(mesh.points[mesh.triangles[3 * hit.triangle + k]]));
        want[0] += w[k] * t.x;
        want[1] += w[k] * t.y;
      }
      // The count rises only for a pixel that is off, and only the first four are described.
      // Wanted values are not clamped: a corner at x = y = 0 in the first case wants (0.25, -0.5),
      // so the albedo must hold negative numbers.
      if ((std::fabs(got[i][0] - want[0]) > 0.01 || std::fabs(got[i][1] - want[1]) > 0.01) && ++differing <= 4) {
        first += " (" + std::to_string(i % kWidth) + "," + std::to_string(i / kWidth) + ") got " +
                 std::to_string(got[i][0]) + ", " + std::to_string(got[i][1]) + " want " + std::to_string(want[0]) +
                 ", " + std::to_string(want[1]);
      }
    }
    // Keeps the test from passing with hardly any pixels compared.
    EXPECT_GT(compared, 300);
    // Allows one pixel in fifty, rounded down: 6 of 301.
    EXPECT_LE(differing, compared / 50) << first;
    // The next case builds its own chain, so this one's nodes are deleted here and their pointers
    // must not be used afterwards.
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
