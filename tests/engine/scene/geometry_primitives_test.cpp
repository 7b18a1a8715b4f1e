// The GPU geometry of the procedural primitives: each wrapper holds exactly the CPU
// generator's data in the caller's layout.
#include "engine/scene/geometry_primitives.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/scene/primitives.h"
#include "engine/scene/shape_mesh.h"
#include "geometry_test_util.h"
#include "scene_test_util.h"

using geomtest::GeometryPtr;
using geomtest::layout_of;
using geomtest::surface_indices;

namespace {

using GeometryPrimitives = GpuTest;

// Flattens a vector into raw bytes so that it compares with == against what attribute_bytes
// returns. It suits element types that are plain packed data, such as a vec3 of 12 bytes, because
// padding would enter the comparison too.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  // An empty vector may hand out a null data(), and memcpy does not accept null even for zero
  // bytes.
  if (!v.empty()) {
    std::memcpy(out.data(), v.data(), out.size());
  }
  return out;
}

// Gives an empty result when the geometry lacks the attribute. This lets expect_holds compare a
// layout without normals against a mesh whose normals array is empty, with no special case. The
// elements are taken to be packed, so element_size must be the attribute's full size.
std::vector<uint8_t> attribute_bytes(const GeometryInformation* g, const char* name, uint32_t element_size) {
  const GpuBuffer* b = geometry_find_attribute(g, name);
  if (!b) {
    return {};
  }
  // The size is widened first so that the product is computed in 64 bits rather than 32.
  return std::vector<uint8_t>(b->shadow, b->shadow + uint64_t{element_size} * g->vertex_count);
}

// The geometry holds the mesh: same counts, attributes byte for byte, triangles.
// Built on the CPU means every buffer is marked for upload; the quad comes uploaded.
void expect_holds(GeometryInformation* g, const PrimitiveMesh& mesh, const std::string& what, bool uploaded = false) {
  // A fatal assertion in a helper leaves the helper, not the test. Callers therefore check the
  // pointer again before they use the geometry.
  ASSERT_NE(g, nullptr) << what;
  EXPECT_EQ(g->vertex_count, mesh.vertex_count()) << what;
  EXPECT_EQ(g->card_count, 1) << what;
  EXPECT_EQ(g->reserved_value, 1024) << what;
  // An element is 12 bytes for three floats and 8 for two. An attribute absent on both sides
  // passes as empty against empty, while one present on just one side fails.
  EXPECT_EQ(attribute_bytes(g, "VTXCoords", 12), bytes_of(mesh.positions)) << what;
  EXPECT_EQ(attribute_bytes(g, "VTXNormals", 12), bytes_of(mesh.normals)) << what;
  EXPECT_EQ(attribute_bytes(g, "VTXAlbedo", 12), bytes_of(mesh.albedo)) << what;
  EXPECT_EQ(attribute_bytes(g, "VTXUV0", 8), bytes_of(mesh.uv0)) << what;
  // This has to be fatal, since the loop below indexes g->surfaces by the mesh's surface count.
  ASSERT_EQ(g->surfaces.size(), mesh.surfaces.size()) << what;
  for (size_t s = 0; s < mesh.surfaces.size(); ++s) {
    EXPECT_EQ(surface_indices(g->surfaces[s]), mesh.surfaces[s].indices) << what << " surface " << s;
    // A surface may have no index buffer, and then there is no flag to check. The flag is stored
    // as a number, hence the conversion to bool before comparing.
    if (g->surfaces[s]->index_buffer) {
      EXPECT_EQ(bool(g->surfaces[s]->index_buffer->dirty), !uploaded) << what;
    }
  }
  for (GpuBuffer* b : g->buffers) {
    EXPECT_EQ(bool(b->dirty), !uploaded) << what;
  }
}

// Each row pairs a wrapper with the CPU generator it should match. The two lambdas must receive
// the same arguments: if one is changed alone, the row compares two different shapes.
TEST_F(GeometryPrimitives, WrappersHoldTheGeneratorsMeshes) {
  struct Row {
    std::string name;
    VertexLayout layout;
    std::function<GeometryInformation*(const VertexLayout&)> make;
    std::function<PrimitiveMesh(const PrimitiveAttributes&)> cpu;
  };
  const VertexLayout all = geomtest::layout_all_float();
  const VertexLayout coords_uv = layout_of({VertexSlot::Coords, VertexSlot::UV0});
  const VertexLayout coords_normals = layout_of({VertexSlot::Coords, VertexSlot::Normals});
  const std::vector<Row> rows = {
      {"torus", all, [](const VertexLayout& l) { return mesh_create_torus(l, 2, 0.5f, 8, 5); },
       [](const PrimitiveAttributes& a) { return primitive_torus(a, 2, 0.5f, 8, 5); }},
      {"torus coords+uv", coords_uv, [](const VertexLayout& l) { return mesh_create_torus(l, 2, 0.5f, 3, 3); },
       [](const PrimitiveAttributes& a) { return primitive_torus(a, 2, 0.5f, 3, 3); }},
      {"split cube", all, [](const VertexLayout& l) { return mesh_create_cube_split_faces(l, 2, 3); },
       [](const PrimitiveAttributes& a) { return primitive_cube_split_faces(a, 2, 3); }},
      {"cube", coords_normals, [](const VertexLayout& l) { return mesh_create_cube(l, 1, 2); },
       [](const PrimitiveAttributes& a) { return primitive_cube(a, 1, 2); }},
      {"z-split cube", all, [](const VertexLayout& l) { return mesh_create_cube_z_split(l, 1, 2, 3); },
       [](const PrimitiveAttributes& a) { return primitive_cube_z_split(a, 1, 2, 3); }},
      {"bevelled cube", all, [](const VertexLayout& l) { return mesh_create_beveled_cube(l, 1, 0.2f, 2); },
       [](const PrimitiveAttributes& a) { return primitive_beveled_cube(a, 1, 0.2f, 2); }},
      {"plane XY", coords_uv, [](const VertexLayout& l) { return mesh_create_plane(l, 1, 4, false, false); },
       [](const PrimitiveAttributes& a) { return primitive_plane(a, 1, 4, false, false); }},
      {"double plane XZ", all, [](const VertexLayout& l) { return mesh_create_plane(l, 1, 1, true, true); },
       [](const PrimitiveAttributes& a) { return primitive_plane(a, 1, 1, true, true); }},
  };
  for (const Row& r : rows) {
    GeometryPtr g(r.make(r.layout));
    // The generator's flags are derived from the row's layout, so both sides are asked for the
    // same attributes. The coords+uv torus, for instance, is expected to have no normals in
    // either.
    const PrimitiveAttributes attributes = primitive_attributes_from_layout(r.layout);
    expect_holds(g.get(), r.cpu(attributes), r.name);
    ASSERT_TRUE(g);
    // Equal sizes are required before the names are compared index by index. The order counts as
    // well: the same attributes in another order would fail.
    ASSERT_EQ(g->layout.size(), r.layout.size()) << r.name << ": the caller's layout";
    for (size_t i = 0; i < r.layout.size(); ++i) {
      EXPECT_EQ(g->layout[i].name, r.layout[i].name) << r.name;
    }
  }
}

// These wrappers take no layout from the caller, so each row spells out the attribute names
// expected, in order.
TEST_F(GeometryPrimitives, OwnLayouts) {
  struct Row {
    std::string name;
    std::function<GeometryInformation*()> make;
    std::function<PrimitiveMesh()> cpu;
    std::vector<std::string> layout;
  };
  const std::vector<Row> rows = {
      {"ground plane",
       [] { return mesh_create_infinite_ground_plane(50); },
       [] { return primitive_infinite_ground_plane(50); },
       {"VTXCoords", "VTXNormals", "VTXAlbedo"}},
      {"triangle cloud",
       [] { return mesh_create_triangle_cloud(10, 1, 7); },
       [] { return primitive_triangle_cloud(10, 1, 7); },
       {"VTXCoords", "VTXNormals"}},
  };
  for (const Row& r : rows) {
    GeometryPtr g(r.make());
    expect_holds(g.get(), r.cpu(), r.name);
    ASSERT_TRUE(g);
    std::vector<std::string> names;
    for (const VertexAttribute& a : g->layout) {
      names.push_back(a.name);
    }
    EXPECT_EQ(names, r.layout) << r.name;
  }
  // Two separate calls with equal arguments must give identical bytes. Buffer 0 is compared
  // because it belongs to the first attribute, VTXCoords, which holds the positions.
  GeometryPtr a(mesh_create_triangle_cloud(4, 0.5f, 11));
  GeometryPtr b(mesh_create_triangle_cloud(4, 0.5f, 11));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(geomtest::shadow_of(a->buffers[0]), geomtest::shadow_of(b->buffers[0])) << "the same every call";
}

TEST_F(GeometryPrimitives, QuadIsOnTheGpu) {
  GeometryPtr g(geometry_create_quad(2, 1));
  // The last argument reverses the dirty check: the quad's buffers must already be clean when the
  // wrapper returns.
  expect_holds(g.get(), primitive_quad(2, 1), "quad", true);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->layout.size(), 2u);
  EXPECT_EQ(g->layout[0].name, "VTXCoords");
  EXPECT_EQ(g->layout[1].name, "VTXUV0");
  // A clean flag alone does not prove that the data arrived, so the GPU contents are read back and
  // compared with the CPU copies.
  for (GpuBuffer* b : g->buffers) {
    EXPECT_EQ(geomtest::read_back(b), geomtest::shadow_of(b));
  }
  // Two triangles, 0-1-2 and 0-2-3, cover the four corners and share the edge 0-2.
  EXPECT_EQ(surface_indices(g->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
}

TEST_F(GeometryPrimitives, OtherAttributesStayZeroed) {
  VertexLayout layout = layout_of({VertexSlot::Coords, VertexSlot::Custom0, VertexSlot::UV1});
  // The name matches an attribute the generator can fill, but the element type does not. Going by
  // name alone would put float bit patterns into integers, so the test expects zeros and a log
  // message.
  layout.push_back({VertexSlot::Custom, VertexElementType::Int, 3, "VTXNormals"});  // not floats: left alone
  // The capture has to exist before the mesh is made, because the message is logged during that
  // call.
  testenv::LogCapture log;
  GeometryPtr g(mesh_create_torus(layout, 2, 0.5f, 4, 4));
  ASSERT_TRUE(g);
  // Starts at 1 because buffer 0 holds the coordinates, which are filled. Buffers and layout
  // entries share their index, which is how the failure message finds the name.
  for (size_t i = 1; i < g->buffers.size(); ++i) {
    for (uint64_t k = 0; k < g->buffers[i]->size; ++k) {
      ASSERT_EQ(g->buffers[i]->shadow[k], 0) << g->layout[i].name;
    }
  }
  EXPECT_TRUE(log.contains("<VTXNormals> is not made of floats")) << log.text();
}

// The caller asks for normals alone and gets two attributes. Coordinates are put in front, at
// index 0, so a caller's own attribute indices shift by one in this case.
TEST_F(GeometryPrimitives, LayoutWithoutCoordinatesGetsThem) {
  GeometryPtr g(mesh_create_cube(layout_of({VertexSlot::Normals}), 1, 1));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->layout.size(), 2u);
  EXPECT_EQ(g->layout[0].name, "VTXCoords");
  EXPECT_EQ(attribute_bytes(g.get(), "VTXCoords", 12),
            bytes_of(primitive_cube(PrimitiveAttributes{true, false, false}, 1, 1).positions));
}

TEST_F(GeometryPrimitives, WiderFloatAttributeTakesTheComponentsBothHave) {
  VertexLayout layout = layout_of({VertexSlot::Coords});
  // The source has two components and the attribute has room for three. The x and y values must be
  // copied, and z must stay at zero.
  layout.push_back({VertexSlot::UV0, VertexElementType::Float, 3, "VTXUV0"});  // three floats for two
  GeometryPtr g(mesh_create_plane(layout, 1, 1, false, false));
  ASSERT_TRUE(g);
  const PrimitiveMesh cpu = primitive_plane(PrimitiveAttributes{false, false, true}, 1, 1, false, false);
  // Reading as vec3 matches the widened element of 12 bytes. A plane of one division has (1+1)² =
  // 4 vertices, so 48 bytes are read.
  const std::vector<vec3> uv = geomtest::attribute_values<vec3>(g.get(), "VTXUV0", 4);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uv[i].x, cpu.uv0[i].x);
    EXPECT_EQ(uv[i].y, cpu.uv0[i].y);
    EXPECT_EQ(uv[i].z, 0.0f);
  }
}

TEST_F(GeometryPrimitives, ShapeMeshConversion) {
  const ShapeMesh sphere = shape_mesh_create_subdivided_sphere(1);
  GeometryPtr g(geometry_from_shape_mesh(geomtest::layout_all_float(), sphere));
  ASSERT_TRUE(g);
  for (const VertexAttribute& a : g->layout) {
    EXPECT_NE(a.name, "VTXUV0") << "no texture coordinates are produced";
  }
  // Four attributes were requested and UV0 was dropped, which leaves three. The attribute is
  // removed from the layout, not kept and filled with zeros.
  EXPECT_EQ(g->layout.size(), 3u);
  const PrimitiveMesh cpu = primitive_from_shape_mesh(PrimitiveAttributes{true, true, false}, sphere);
  expect_holds(g.get(), cpu, "sphere");

  ShapeMesh bare = sphere;
  // With the normals gone from this copy, the conversion has to derive them from the triangles.
  bare.normals.clear();
  GeometryPtr rebuilt(geometry_from_shape_mesh(layout_of({VertexSlot::Coords, VertexSlot::Normals}), bare));
  ASSERT_TRUE(rebuilt);
  const std::vector<vec3> normals =
      geomtest::attribute_values<vec3>(rebuilt.get(), "VTXNormals", rebuilt->vertex_count);
  for (uint32_t v = 0; v < rebuilt->vertex_count; ++v) {
    // Rebuilt normals on a sphere point outward.
    const vec3 p = geomtest::get_vec3(rebuilt.get(), VertexSlot::Coords, v);
    // An outward normal gives a positive product, an inward one a negative product, and a zero
    // normal gives 0. The threshold therefore catches flipped winding as well as normals that were
    // not filled in.
    ASSERT_GT(dot(p, normals[v]), 0.5f) << "vertex " << v;
  }
}

}  // namespace
