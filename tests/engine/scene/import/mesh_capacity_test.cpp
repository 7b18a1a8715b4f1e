// What a device holds of one imported mesh: the footprint of the layout a mesh
// gets, the refusals with their figures at each bound, and the refusal said in the
// log and the Event log with the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scene/import/imported_mesh.h"
#include "engine/scene/import/mesh_capacity.h"
#include "support/test_env.h"
#include "system/event_log.h"
#include "system/process_state.h"

namespace {

// The software driver's figures: a 128 MiB storage range, a quarter of 2 GiB.
constexpr MeshCapacity kLavapipe{134217728, 536870912};

// Every case built here has uv0 and no colors, so a vertex takes 32 bytes, or 72 when skinned. The
// counts are set as given and not checked against each other, so a case can push one bound past
// its limit and leave the others far below theirs.
MeshFootprint footprint(uint64_t vertices, bool skinning, uint64_t triangles, uint64_t largest_surface) {
  MeshFootprint f = imported_layout_footprint(false, true, skinning);
  f.vertices = vertices;
  f.triangles = triangles;
  f.largest_surface_triangles = largest_surface;
  return f;
}

TEST(MeshCapacity, LayoutFootprintCountsEveryAttributeTheMeshGets) {
  struct Case {
    bool colors, uv0, skinning;
    uint32_t vertex_bytes, widest;
  };
  // The sizes add up: 24 bytes for normals and positions, 12 more for colors, 8 for uv0 and 40 for
  // skinning, so the last row is 24 + 12 + 8 + 40 = 84. Only skinning raises the widest attribute
  // from 12 to 16.
  const std::vector<Case> cases = {
      {false, false, false, 24, 12},  // normals and positions
      {true, false, false, 36, 12},  {false, true, false, 32, 12},
      {true, true, false, 44, 12},   {false, false, true, 64, 16},  // joints and weights, two rest copies
      {true, true, true, 84, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colors << c.uv0 << c.skinning);
    const MeshFootprint f = imported_layout_footprint(c.colors, c.uv0, c.skinning);
    EXPECT_EQ(f.vertex_bytes, c.vertex_bytes);
    EXPECT_EQ(f.widest_attribute, c.widest);
  }
}

TEST(MeshCapacity, RefusalsSayTheBoundTheyPassWithTheFigures) {
  struct Case {
    const char* what;
    MeshFootprint footprint;
    MeshCapacity capacity;
    // Pieces looked for in the refusal, so the wording between them may change but the figures may
    // not.
    std::vector<std::string> said;  // empty: the mesh fits
  };
  // A capacity of 0 sets no bound, which leaves the buffer bound alone in the cases with
  // {134217728, 0}. Reaching a bound exactly still fits: 8388608 x 16 is 134217728, and one vertex
  // more is refused. A triangle counts as 12 bytes of indices, so the memory case is 10000000 x 32
  // + 20000000 x 12 = 560000000, though each of its buffers fits by itself.
  const std::vector<Case> cases = {
      {"a million vertices in three surfaces", footprint(1000000, false, 2000000, 700000), kLavapipe, {}},
      {"the last vertex a 12-byte attribute holds", footprint(11184810, false, 0, 0), {134217728, 0}, {}},
      {"one vertex more",
       footprint(11184811, false, 0, 0),
       {134217728, 0},
       {"11184811 vertices of a 12-byte attribute are 134217732 bytes", "134217728 bytes one buffer",
        "(11184810 vertices)"}},
      {"skinned: the 16-byte attribute binds first",
       footprint(8388609, true, 0, 0),
       {134217728, 0},
       {"8388609 vertices of a 16-byte attribute", "(8388608 vertices)"}},
      {"a surface past the buffer",
       footprint(1000, false, 11184811, 11184811),
       kLavapipe,
       {"a surface of 11184811 triangles is 134217732 bytes of indices", "(11184810 triangles)"}},
      {"many surfaces each within, together past a quarter of the memory",
       footprint(10000000, false, 20000000, 400000),
       kLavapipe,
       {"10000000 vertices of 32 bytes and 20000000 triangles are 560000000 bytes of buffers",
        "more than the 536870912 bytes"}},
      {"nothing known: no device", footprint(4000000000ull, true, 4000000000ull, 4000000000ull), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = mesh_capacity_refusal(c.footprint, c.capacity);
    // An empty reason means the mesh is admitted, so a refusal where none is expected fails here
    // too.
    EXPECT_EQ(why.empty(), c.said.empty()) << why;
    for (const std::string& part : c.said) EXPECT_NE(why.find(part), std::string::npos) << why;
  }
  // The smaller of two quotients is the answer: 134217728 / 12 rounds down to 11184810, below the
  // 536870912 / 24 that the memory would allow.
  EXPECT_EQ(mesh_capacity_max_vertices(kLavapipe, imported_layout_footprint(false, false, false)), 11184810u);
  EXPECT_EQ(mesh_capacity_max_vertices(kLavapipe, imported_layout_footprint(true, true, true)), 6391320u)
      << "the memory binds first: 536870912 / 84";
  // Here 0 means that no limit is known, not that no vertex fits.
  EXPECT_EQ(mesh_capacity_max_vertices(MeshCapacity{}, imported_layout_footprint(false, false, false)), 0u);
}

class MeshCapacityAdmit : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }  // an empty Event log, no figures
  // The figures and the Event log belong to the process, so what a test sets would otherwise reach
  // the next one.
  void TearDown() override { process_state_release(); }
  testenv::LogCapture log;
};

TEST_F(MeshCapacityAdmit, ARefusedMeshIsSaidWithItsFileInTheLogAndTheEventLog) {
  ImportedMesh mesh;
  mesh.name = "Dense";
  mesh.vertex_count = 100;
  mesh.positions.resize(100);
  mesh.normals.resize(100);
  mesh.surfaces.resize(1);
  // 100 triangles on one vertex: their indices also take 1200 bytes, so both buffers just fit at
  // 1200. At 1199 both are too large, and the vertices are the ones named.
  mesh.surfaces[0].indices.assign(300, 0);
  EXPECT_TRUE(mesh_capacity_admit(mesh, MeshCapacity{1200, 0}, "models/dense.gltf")) << "exactly 100 x 12 bytes";
  // An admitted mesh leaves no entry.
  EXPECT_EQ(event_log_buffer().text, "");
  EXPECT_FALSE(mesh_capacity_admit(mesh, MeshCapacity{1199, 0}, "models/dense.gltf"));
  const std::string line =
      "Model <models/dense.gltf>: mesh <Dense> refused: 100 vertices of a 12-byte attribute are 1200 bytes, more "
      "than the 1199 bytes one buffer of this device holds (99 vertices)";
  EXPECT_EQ(log.count(line), 1u) << log.text();
  EXPECT_EQ(event_log_buffer().text, line + "\n");

  // The current device's figures: none until told, then the ones told.
  EXPECT_EQ(mesh_capacity_current().buffer_bytes, 0u);
  mesh_capacity_set(kLavapipe);
  EXPECT_EQ(mesh_capacity_current().mesh_bytes, kLavapipe.mesh_bytes);
  process_state_release();
  EXPECT_EQ(mesh_capacity_current().buffer_bytes, 0u) << "forgotten with the process state";
}

}  // namespace
