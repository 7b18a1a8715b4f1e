// The quantize vertex modifier: the sphere's vertices snapped to a grid in the
// renderer's model space, rendered and compared with the same snap on the CPU
// (depth per pixel against a ray cast of the snapped mesh).
#include "fx/modifiers/vertexmodifierquantizefx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mesh_reference_env.h"

namespace {

using modtest::MeshReferenceTest;

struct Grid {
  vec3 step{1, 1, 1};
  vec3 offset{0, 0, 0};
  float weight = 1.0f;
  bool axes[3] = {true, true, true};
};

// What the include does to one coordinate in model space.
float snap(float v, float step, float offset, bool on, float weight) {
  if (!on || std::fabs(step) < 1e-6f) return v;
  const float q = offset + step * std::floor((v - offset) / step + 0.5f);
  return v * (1.0f - weight) + q * weight;
}

TEST_F(MeshReferenceTest, QuantizedSphereMatchesTheCpuSnap) {
  struct Case {
    const char* label;
    Grid grid;
    float rotate_y = 0.0f;  // the renderer's rotation
  };
  const std::vector<Case> cases = {
      {"every axis, uneven steps and offsets", {{0.4f, 0.3f, 0.5f}, {0.1f, 0.05f, 0.2f}, 1.0f, {true, true, true}}},
      {"z only: the front becomes a terrace", {{1, 1, 1}, {0, 0, 0.5f}, 1.0f, {false, false, true}}},
      {"half weighted", {{0.5f, 0.5f, 1}, {0.0f, 0.1f, 0.5f}, 0.5f, {true, true, true}}},
      {"the grid stays in model space when the node turns",
       {{0.35f, 1, 1}, {0.05f, 0, 0}, 1.0f, {true, false, false}},
       30.0f},
  };
  const modtest::CpuMesh mesh = modtest::unit_sphere_mesh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* q = snippet("VertexModifierQuantize");
    ASSERT_NE(q, nullptr);
    const Grid& g = c.grid;
    set(q, "Step", {g.step.x, g.step.y, g.step.z});
    set(q, "Offset", {g.offset.x, g.offset.y, g.offset.z});
    set(q, "Quantization Modifier Factor", {g.weight});
    set(q, "Quantize X", {g.axes[0] ? 1.0f : 0.0f});
    set(q, "Quantize Y", {g.axes[1] ? 1.0f : 0.0f});
    set(q, "Quantize Z", {g.axes[2] ? 1.0f : 0.0f});
    meshrendererfx* node = chain_on_sphere({q});
    ASSERT_NE(node, nullptr);
    set(node, "rotation", {0.0f, c.rotate_y, 0.0f});
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    const Matrix model = mesh_renderer_matrix(node);
    std::vector<vec3> world;
    for (const vec3& p : mesh.points) {
      const vec3 w = modtest::transform_point(model, p);
      world.push_back({snap(w.x, g.step.x, g.offset.x, g.axes[0], g.weight),
                       snap(w.y, g.step.y, g.offset.y, g.axes[1], g.weight),
                       snap(w.z, g.step.z, g.offset.z, g.axes[2], g.weight)});
    }
    const int covered = expect_depths(ray_cast(world, mesh.triangles), 0.01f);
    EXPECT_GT(covered, 100);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

// The reference itself is not the unsnapped sphere: the terrace case differs
// from the plain sphere at most covered pixels, so the comparison above can fail.
TEST_F(MeshReferenceTest, QuantizeReferenceDiffersFromThePlainSphere) {
  const modtest::CpuMesh mesh = modtest::unit_sphere_mesh();
  std::vector<vec3> plain = placed(mesh, nullptr), terrace;
  for (const vec3& w : plain) terrace.push_back({w.x, w.y, snap(w.z, 1, 0.5f, true, 1.0f)});
  const std::vector<modtest::PixelHit> a = ray_cast(plain, mesh.triangles), b = ray_cast(terrace, mesh.triangles);
  int covered = 0, differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i].z)) continue;
    ++covered;
    if (std::isnan(b[i].z) || std::fabs(a[i].z - b[i].z) > 0.05f) ++differing;
  }
  EXPECT_GT(differing, covered / 2);
}

}  // namespace
