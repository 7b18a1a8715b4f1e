// Geometry through the real raytracing partition: GPU-allocated ("placed") outputs of
// the geometry processors, in the shared data buffer, and a CPU-built surface, drawn
// and submitted the way a mesh renderer does, then the frame's build. The
// transformed triangles, the box and the face grid are checked against the same
// triangles computed on the CPU, so a surface lands where it is drawn. Surfaces of
// more faces than one workgroup of the submit pass takes (64) show whether every
// group lists its own faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/transformed_geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/shape_mesh.h"
#include "fx/geometry/geometry_processor.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "support/real_partition.h"

namespace placed_geometry_partition_test {

namespace {

using Triangle = std::array<vec3, 3>;

bool near(const vec3& a, const vec3& b) {
  return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
}

class PlacedGeometryPartitionTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    // The frame world made the built-in material roots.
    ASSERT_NE(findRootMaterial("flat"), nullptr);
    partition_ = raytracer_partition_ensure();
    ASSERT_NE(partition_, nullptr);
    ASSERT_TRUE(partition_programs_load());
    materials_table_ = gpu_buffer_create_storage("MaterialPropertiesData", 49152);
    lights_table_ = gpu_buffer_create_storage("LightProperties", 16384);
    realpart::bind_frame_tables(materials_table_, lights_table_);
    settings_.count_material = findRootMaterial("raytrace_partitioning_count");
    settings_.insert_material = findRootMaterial("raytrace_partitioning");
  }
  void TearDown() override {
    gputest::wait_idle();
    gpu_buffer_release(materials_table_);
    gpu_buffer_release(lights_table_);
    ProcessorTest::TearDown();
  }

  RaytracerPartition* partition_ = nullptr;
  GpuBuffer* materials_table_ = nullptr;
  GpuBuffer* lights_table_ = nullptr;
  PartitionBuildSettings settings_;
};

// The drawn triangles of an output as read back (for a placed one: its record,
// vertices and indices as the GPU left them), moved by `offset`.
std::vector<Triangle> drawn_triangles(const geotest::ReadBack& out, vec3 offset) {
  std::vector<Triangle> triangles;
  for (const std::vector<uint32_t>& surface : out.indices) {
    for (std::size_t t = 0; t + 2 < surface.size(); t += 3) {
      Triangle tri;
      for (int k = 0; k < 3; ++k) tri[k] = out.positions.at(surface[t + static_cast<std::size_t>(k)]) + offset;
      triangles.push_back(tri);
    }
  }
  return triangles;
}

// A CPU-built geometry as the read-back of a placed one: its vertices and triangles.
geotest::ReadBack cpu_read_back(GeometryInformation* g) {
  geotest::ReadBack r;
  r.vertices = g->vertex_count;
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    const auto* p = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Coords, v));
    r.positions.push_back(p ? vec3{p[0], p[1], p[2]} : vec3{});
  }
  for (Surface* s : g->surfaces) {
    std::vector<uint32_t> indices;
    for (uint32_t t = 0; t < s->triangle_count; ++t) {
      const uint32_t* i = surface_triangle(s, t);
      if (i) indices.insert(indices.end(), i, i + 3);
    }
    r.indices.push_back(indices);
  }
  return r;
}

// Submits the object as a mesh renderer does, builds the frame's partition
// and compares its faces, box and grid with the drawn triangles.
void expect_partition_holds(RaytracerPartition* partition, const PartitionBuildSettings& settings, Object* object,
                            const geotest::ReadBack& out) {
  const float centre[3] = {0.0f, 5.0f, 1.0f};
  const std::vector<Triangle> want = drawn_triangles(out, {centre[0], centre[1], centre[2]});
  ASSERT_FALSE(want.empty());
  raytracer_partition_frame_reset();
  const std::vector<int32_t> slots = realpart::submit(partition, object, centre, true, true);
  ASSERT_EQ(slots.size(), out.indices.size());
  partition_build(partition, settings);
  gputest::wait_idle();

  std::vector<TransformedDataLocation> locations(slots.size());
  ASSERT_TRUE(gpu_buffer_read(partition->location_buffer, 0, sizeof(TransformedDataLocation) * locations.size(),
                              locations.data()));
  EXPECT_EQ(locations.back().vertex_end, out.vertices) << "every vertex is transformed";
  ASSERT_EQ(locations.back().last_face + 1, want.size()) << "every triangle of the surfaces is a face";
  std::vector<TransformedVertex> vertices(out.vertices);
  ASSERT_TRUE(
      gpu_buffer_read(partition->geometry_buffer, 0, sizeof(TransformedVertex) * vertices.size(), vertices.data()));
  std::vector<uint32_t> face_indices(3 * want.size());
  ASSERT_TRUE(gpu_buffer_read(partition->index_buffer, 0, 4 * face_indices.size(), face_indices.data()));
  // Face f is triangle f of the drawn surfaces in order.
  int wrong = 0;
  vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
  for (std::size_t f = 0; f < want.size(); ++f) {
    Triangle got;
    for (int k = 0; k < 3; ++k) {
      const uint32_t v = face_indices[3 * f + static_cast<std::size_t>(k)];
      ASSERT_LT(v, vertices.size()) << "face " << f;
      got[k] = {vertices[v].position[0], vertices[v].position[1], vertices[v].position[2]};
      const vec3& w = want[f][k];
      lo = {std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)};
      hi = {std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)};
    }
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && near(got[k], want[f][k]);
    if (!same && ++wrong <= 5) {
      ADD_FAILURE() << "face " << f << " is at (" << got[0].x << ", " << got[0].y << ", " << got[0].z << "), drawn at ("
                    << want[f][0].x << ", " << want[f][0].y << ", " << want[f][0].z << ")";
    }
  }
  EXPECT_EQ(wrong, 0) << "faces away from where they are drawn";

  // The box is the drawn triangles' box.
  float box_lo[3], box_hi[3];
  ASSERT_TRUE(gpu_buffer_read(partition->bbox_buffer, kBBoxMinOffset, 12, box_lo));
  ASSERT_TRUE(gpu_buffer_read(partition->bbox_buffer, kBBoxMaxOffset, 12, box_hi));
  const float want_lo[3] = {lo.x, lo.y, lo.z};
  const float want_hi[3] = {hi.x, hi.y, hi.z};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(box_lo[k], want_lo[k], 1e-4f) << "axis " << k;
    EXPECT_NEAR(box_hi[k], want_hi[k], 1e-4f) << "axis " << k;
  }
  // Every face is listed by some cell of the face grid.
  std::vector<std::array<uint32_t, 4>> cells(static_cast<std::size_t>(kPartitionGridSize[0]) * kPartitionGridSize[1] *
                                             kPartitionGridSize[2]);
  ASSERT_TRUE(gpu_buffer_read(partition->face_list_tails_buffer, 0, cells.size() * 16, cells.data()));
  uint32_t words = 0;  // the list words handed out (the allocator's working word)
  ASSERT_TRUE(gpu_buffer_read(partition->bbox_buffer, 8 * 4, 4, &words));
  std::vector<uint32_t> lists(words);
  if (words) {
    ASSERT_TRUE(gpu_buffer_read(partition->face_list_buffer, 0, 4ull * words, lists.data()));
  }
  std::set<uint32_t> listed;
  for (const auto& cell : cells) {
    const uint32_t n = std::min(cell[1], cell[2]);
    for (uint32_t i = 0; i < n && cell[0] + i < lists.size(); ++i) listed.insert(lists[cell[0] + i]);
  }
  EXPECT_EQ(listed.size(), want.size()) << "every face is in the grid";
}

// A mirrored cube: the source beside the plane x = 0 (as prism's crystal seed
// sits), its reflection on the other side, placed after another output so that it
// does not start at the beginning of the shared data buffer.
TEST_F(PlacedGeometryPartitionTest, AMirroredCubeLandsInThePartitionWhereItIsDrawn) {
  GeometryInformation* cube = realpart::make_cube();
  ASSERT_NE(cube, nullptr);
  translate(cube, {2.8f, 0.5f, -0.25f});
  publish(cube, "cube");
  auto* decoy = node<geometrymirrorfx>("GeometryMirror", "Decoy");
  ASSERT_NE(decoy, nullptr);
  set_text(decoy, "Object", "cube");
  generate(decoy);
  auto* mirror = node<geometrymirrorfx>("GeometryMirror", "Twin");
  ASSERT_NE(mirror, nullptr);
  set_text(mirror, "Object", "cube");
  set(mirror, "Rotation", {0.0f, 0.0f, 90.0f});  // the plane's normal along x
  generate(mirror);
  const geotest::ReadBack out = read_output(mirror->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  ASSERT_GT(out.word(12), 0u) << "the output is not the buffer's first";
  ASSERT_EQ(out.vertices, 16u);
  // The reference itself: the source and its reflection across x = 0.
  const std::vector<Triangle> drawn = drawn_triangles(out, {});
  ASSERT_EQ(drawn.size(), 24u);
  for (std::size_t t = 0; t < 12; ++t) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_GT(drawn[t][k].x, 2.0f);
      EXPECT_LT(drawn[12 + t][k].x, -2.0f);
    }
  }
  expect_partition_holds(partition_, settings_, mirror->output.object, out);
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

// Prism's crystal chain on a sphere: subdivided, deformed in place, given new
// normals, mirrored; every output placed on the GPU, each the next one's source.
TEST_F(PlacedGeometryPartitionTest, TheCrystalChainLandsInThePartitionWhereItIsDrawn) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* sphere = geometry_from_shape_mesh(layout, shape_mesh_create_subdivided_sphere(2));
  ASSERT_NE(sphere, nullptr);
  translate(sphere, {2.8f, 0.0f, 0.0f});
  publish(sphere, "seed");
  auto* facets = node<GeometryProcessor>("GeometrySubdivide", "Facets");
  auto* lumps = node<GeometryProcessor>("GeometryCopyDeform", "Lumps");
  auto* normals = node<GeometryProcessor>("GeometryRebuildNormals", "Normals");
  auto* twin = node<GeometryProcessor>("GeometryMirror", "Twin");
  ASSERT_TRUE(facets && lumps && normals && twin);
  set(lumps, "Create Copy", {0.0f});
  set(twin, "Rotation", {0.0f, 0.0f, 90.0f});
  std::string source = "seed";
  for (GeometryProcessor* p : {facets, lumps, normals, twin}) {
    set(p, "Export", {1.0f});
    set_text(p, "Object", source);
    source = p->output.record.name;
  }
  for (GeometryProcessor* p : {facets, lumps, normals, twin}) generate(p);
  const geotest::ReadBack out = read_output(twin->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  ASSERT_GT(out.vertices, 2 * sphere->vertex_count) << "subdivided and mirrored";
  expect_partition_holds(partition_, settings_, twin->output.object, out);
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

// A surface built on the CPU with several workgroups of faces (a sphere of 320
// triangles in one surface): the same submit pass lists it.
TEST_F(PlacedGeometryPartitionTest, ACpuSurfaceOfSeveralWorkgroupsOfFacesLandsWhole) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* sphere = geometry_from_shape_mesh(layout, shape_mesh_create_subdivided_sphere(2));
  ASSERT_NE(sphere, nullptr);
  ASSERT_EQ(sphere->surfaces.size(), 1u);
  ASSERT_GT(sphere->surfaces[0]->triangle_count, 4u * 64u);
  translate(sphere, {-1.5f, 0.25f, 0.0f});
  Object* object = publish(sphere, "sphere");
  expect_partition_holds(partition_, settings_, object, cpu_read_back(sphere));
  EXPECT_EQ(gputest::validation_errors(), 0u);
}

}  // namespace

}  // namespace placed_geometry_partition_test
