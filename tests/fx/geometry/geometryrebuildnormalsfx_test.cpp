// The rebuild-normals node: normals recomputed on the GPU against the generators'
// own normals (flat plane, cube faces) and against CPU area-weighted normals of a
// deformed grid; everything else of the source copied unchanged.
#include "fx/geometry/geometryrebuildnormalsfx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fx/geometry/geometry_processor_env.h"

namespace {

using geotest::near3;

class RebuildNormalsTest : public geotest::ProcessorTest {
 protected:
  static VertexLayout layout() {
    return {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals),
            vertex_attribute_builtin(VertexSlot::UV0)};
  }

  // Every normal pointing the wrong way, so that only a rebuild gives them back.
  static void scramble_normals(GeometryInformation* g) {
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      auto* n = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Normals, v));
      n[0] = 0.6f;
      n[1] = -0.8f;
      n[2] = 0.0f;
    }
  }

  // Sum over the triangles around each vertex of the edge cross product (twice the
  // area times the unit normal), made unit length.
  static std::vector<vec3> area_weighted_normals(GeometryInformation* g) {
    const std::vector<vec3> p = cpu_vec3s(g, VertexSlot::Coords);
    std::vector<vec3> sum(p.size(), vec3{0, 0, 0});
    for (Surface* s : g->surfaces) {
      const std::vector<uint32_t> idx = cpu_indices(s);
      for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
        const vec3 c = cross(p[idx[t + 1]] - p[idx[t]], p[idx[t + 2]] - p[idx[t]]);
        for (int k = 0; k < 3; ++k) sum[idx[t + k]] = sum[idx[t + k]] + c;
      }
    }
    for (vec3& n : sum) n = n * (1.0f / std::sqrt(dot(n, n)));
    return sum;
  }

  geometryrebuildnormalsfx* rebuild(const std::string& object) {
    auto* n = node<geometryrebuildnormalsfx>("GeometryRebuildNormals", "Normals" + object);
    if (n) set_text(n, "Object", object);
    return n;
  }

  // Runs the node over the published source and checks the copy and the normals.
  void expect_rebuilt(GeometryInformation* g, const std::string& object, const std::vector<vec3>& want) {
    const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
    const std::vector<uint32_t> indices = cpu_indices(g->surfaces[0]);
    geometryrebuildnormalsfx* node = rebuild(object);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->output.geometry, nullptr);
    generate(node);
    const geotest::ReadBack out = read_output(node->output.geometry);
    ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced) << "storage reserved before the render pass wrote";
    ASSERT_EQ(out.vertices, g->vertex_count);
    ASSERT_EQ(out.normals.size(), want.size());
    for (std::size_t v = 0; v < want.size(); ++v) {
      EXPECT_TRUE(near3(out.positions[v], positions[v], 0.0f)) << v;
      EXPECT_TRUE(near3(out.normals[v], want[v], 1e-4f)) << "normal " << v;
    }
    ASSERT_EQ(out.indices.size(), 1u);
    EXPECT_EQ(out.indices[0], indices);
  }
};

// Flat faces: the rebuilt normals are the generators' own face normals.
TEST_F(RebuildNormalsTest, FlatPlaneAndCubeFacesGetTheirFaceNormals) {
  struct Case {
    const char* label;
    GeometryInformation* g;
  };
  const Case cases[] = {
      {"plane XZ", mesh_create_plane(layout(), 2.0f, 4, false, true)},
      {"plane XY", mesh_create_plane(layout(), 3.0f, 2, false, false)},
      {"cube with split faces", mesh_create_cube_split_faces(layout(), 1.0f, 2)},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NE(c.g, nullptr);
    const std::vector<vec3> face_normals = cpu_vec3s(c.g, VertexSlot::Normals);
    scramble_normals(c.g);
    const std::string object = "flat" + std::to_string(k++);
    publish(c.g, object);
    expect_rebuilt(c.g, object, face_normals);
  }
}

TEST_F(RebuildNormalsTest, ADeformedGridMatchesCpuAreaWeightedNormals) {
  GeometryInformation* g = mesh_create_plane(layout(), 2.0f, 8, false, true);
  ASSERT_NE(g, nullptr);
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v));
    p[1] = 0.3f * std::sin(2.0f * p[0]) * std::cos(3.0f * p[2]) + 0.2f * p[0] * p[0];
  }
  scramble_normals(g);
  publish(g, "wavy");
  const std::vector<vec3> want = area_weighted_normals(g);
  // The deformation really tilts the normals away from the flat plane's.
  int tilted = 0;
  for (const vec3& n : want) tilted += std::fabs(n.y) < 0.95f ? 1 : 0;
  ASSERT_GT(tilted, 10);
  expect_rebuilt(g, "wavy", want);
}

// A source without normals gets them; two nodes share the accumulation buffer and
// each clears it before its own passes.
TEST_F(RebuildNormalsTest, ASourceWithoutNormalsGetsThemAndTwoNodesShareTheAccumulation) {
  const VertexLayout positions_only = {vertex_attribute_builtin(VertexSlot::Coords)};
  GeometryInformation* a = mesh_create_plane(positions_only, 2.0f, 3, false, true);
  GeometryInformation* b = mesh_create_plane(positions_only, 2.0f, 3, false, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  publish(a, "a");
  publish(b, "b");
  geometryrebuildnormalsfx* na = rebuild("a");
  geometryrebuildnormalsfx* nb = rebuild("b");
  ASSERT_NE(na, nullptr);
  ASSERT_NE(nb, nullptr);
  generate(na);
  generate(nb);
  const geotest::ReadBack ra = read_output(na->output.geometry);
  const geotest::ReadBack rb = read_output(nb->output.geometry);
  EXPECT_NE(ra.word(2) & (1u << VertexSlot::Normals), 0u);
  const std::vector<vec3> wa = area_weighted_normals(a);
  const std::vector<vec3> wb = area_weighted_normals(b);
  ASSERT_EQ(ra.normals.size(), wa.size());
  ASSERT_EQ(rb.normals.size(), wb.size());
  for (std::size_t v = 0; v < wa.size(); ++v) EXPECT_TRUE(near3(ra.normals[v], wa[v], 1e-5f)) << v;
  for (std::size_t v = 0; v < wb.size(); ++v) EXPECT_TRUE(near3(rb.normals[v], wb[v], 1e-5f)) << v;
}

}  // namespace
