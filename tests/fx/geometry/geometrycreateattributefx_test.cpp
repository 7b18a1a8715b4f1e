// The create-attribute node: its params record from the switches, and the output
// it reserves and writes on the GPU: copied attributes unchanged, created ones as
// the CPU computes them (area-weighted normals, white albedo, direction UVs).
#include "fx/geometry/geometrycreateattributefx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fx/geometry/geometry_processor_env.h"

namespace {

using geotest::near3;

// The tests compare the node's GPU output with area_weighted_normals on the CPU, use
// two_surface_box as a source with more than one surface, and read slots through floats where they
// need the raw values.
class CreateAttributeTest : public geotest::ProcessorTest {
 protected:
  geometrycreateattributefx* create(const std::string& name, const std::string& object) {
    auto* n = node<geometrycreateattributefx>("GeometryCreateAttribute", name);
    if (n && !object.empty()) set_text(n, "Object", object);
    return n;
  }

  // The cross product of two edges is as long as twice the triangle's area, so adding the raw
  // products weights each face by its size. Normalizing them first would give a plain average and
  // other normals.
  static std::vector<vec3> area_weighted_normals(GeometryInformation* g) {
    const std::vector<vec3> p = cpu_vec3s(g, VertexSlot::Coords);
    std::vector<vec3> sum(p.size(), vec3{0, 0, 0});
    for (Surface* s : g->surfaces) {
      const std::vector<uint32_t> idx = cpu_indices(s);
      // The t + 2 bound skips an incomplete last triangle and stays correct for an empty list,
      // where a subtraction from the unsigned size would wrap.
      for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
        const vec3 c = cross(p[idx[t + 1]] - p[idx[t]], p[idx[t + 2]] - p[idx[t]]);
        // The sums run on over the surfaces, so a vertex used by two of them gets one normal from
        // both.
        for (int k = 0; k < 3; ++k) sum[idx[t + k]] = sum[idx[t + k]] + c;
      }
    }
    // Each vertex must belong to a triangle with some area: a zero sum would divide by zero and
    // give NaN.
    for (vec3& n : sum) n = n * (1.0f / std::sqrt(dot(n, n)));
    return sum;
  }

  // A box of shared corners (the cube generator's vertices) whose triangles are
  // split over two surfaces, the first half in surface 0.
  static GeometryInformation* two_surface_box(const VertexLayout& layout) {
    GeometryInformation* cube = mesh_create_cube(layout, 1.0f, 1);
    if (!cube) return nullptr;
    GeometryInformation* g = geometry_create(static_cast<int32_t>(cube->vertex_count), 1, 1024, 2, layout);
    if (g) {
      // Vertices are copied in order, so the cube's indices hold for the new mesh unchanged. A
      // slot that the layout lacks has no data pointer and is passed over.
      for (uint32_t v = 0; v < cube->vertex_count; ++v) {
        for (int32_t slot : {VertexSlot::Coords, VertexSlot::Normals, VertexSlot::UV0}) {
          uint8_t* to = geometry_attribute_data(g, slot, v);
          const uint8_t* from = geometry_attribute_data(cube, slot, v);
          if (to && from) std::memcpy(to, from, vertex_attribute_element_size(vertex_attribute_builtin(slot)));
        }
      }
      const std::vector<uint32_t> idx = cpu_indices(cube->surfaces[0]);
      // Dividing by 6 before multiplying by 3 keeps the split on a triangle border: 36 indices
      // give 18, and 33 give 15 and not 16.
      const std::size_t half = idx.size() / 6 * 3;
      for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
        surface_add_triangle(g->surfaces[t < half ? 0 : 1], idx[t], idx[t + 1], idx[t + 2]);
      }
    }
    // The cube is only a source of data and is freed here also when the new mesh could not be
    // made; the caller then gets null.
    geometry_destroy(cube);
    return g;
  }

  // The floats of a slot of the output.
  static std::vector<float> floats(const geotest::ReadBack& out, uint32_t slot) {
    // The output record holds a pair of words for each slot from word 12 on, four words apart: the
    // start in the data buffer, then the stride. Slot 1 is at words 16 and 17. The stride counts
    // 32-bit words, and zero means that the slot is absent, which gives an empty list.
    const uint32_t stride = out.word(13 + 4 * slot);
    std::vector<float> values;
    if (stride == 0) return values;
    const std::vector<uint32_t> w = words(gpu_heap_data_buffer(), out.word(12 + 4 * slot), out.vertices * stride);
    for (uint32_t x : w) {
      float f;
      // The words are the bit patterns of floats, so they are copied as bytes; an assignment would
      // convert the integer value.
      std::memcpy(&f, &x, 4);
      values.push_back(f);
    }
    return values;
  }
};

TEST_F(CreateAttributeTest, TheParamsRecordHoldsTheCreateMaskAndTheCopyFlag) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, float>> switches;
    uint32_t mask;
    uint32_t copy;
  };
  // Bit 0 is set without any switch, so positions are part of each mask. Normal and UV0 add bits 1
  // and 3, giving 0xB. The six switches together give 0xDF, where bit 5 stays clear.
  const Case cases[] = {
      {"defaults", {}, 1u, 1u},
      {"normal and UV0, no copy", {{"Create Normal", 1}, {"Create UV0", 1}, {"Copy Present Attributes", 0}}, 0xBu, 0u},
      {"every switch",
       {{"Create Normal", 1}, {"Create Albedo", 1}, {"Create UV0", 1}, {"Create UV1", 1}, {"Create Custom0", 1},
        {"Create Custom1", 1}},
       0xDFu,
       1u},
      {"a switch at 0.5 is off", {{"Create Albedo", 0.5f}}, 1u, 1u},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The nodes of earlier cases stay in the project, so each one gets its own name.
    geometrycreateattributefx* n = create("C" + std::to_string(k++), "");
    ASSERT_NE(n, nullptr);
    for (const auto& [name, value] : c.switches) set(n, name, {value});
    const GeometryCreateAttributeParams p = geometry_create_attribute_params(n, 3, 2);
    EXPECT_EQ(p.create_mask, c.mask);
    EXPECT_EQ(p.copy_present, c.copy);
    EXPECT_EQ(p.surface_index, 2u);
    EXPECT_EQ(p.surface_count, 3u);
  }
}

// Positions only in, normals, albedo and UV0 made on the GPU.
TEST_F(CreateAttributeTest, CreatedAttributesMatchTheCpuReference) {
  GeometryInformation* g = mesh_create_cube(VertexLayout{vertex_attribute_builtin(VertexSlot::Coords)}, 1.5f, 2);
  ASSERT_NE(g, nullptr);
  // Off centre, the cube tells directions from the origin, as the reference below takes them,
  // apart from directions from the middle of the mesh.
  translate(g, {0.2f, -0.1f, 0.3f});
  publish(g, "cube");
  geometrycreateattributefx* n = create("Create", "cube");
  ASSERT_NE(n, nullptr);
  set(n, "Create Normal", {1.0f});
  set(n, "Create Albedo", {1.0f});
  set(n, "Create UV0", {1.0f});
  generate(n);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  EXPECT_EQ(out.word(2), (1u << VertexSlot::Coords) | (1u << VertexSlot::Normals) | (1u << VertexSlot::Albedo) |
                             (1u << VertexSlot::UV0));
  const std::vector<vec3> positions = cpu_vec3s(g, VertexSlot::Coords);
  const std::vector<vec3> normals = area_weighted_normals(g);
  ASSERT_EQ(out.vertices, g->vertex_count);
  ASSERT_EQ(out.normals.size(), normals.size());
  const std::vector<float> albedo = floats(out, VertexSlot::Albedo);
  const std::vector<float> uv = floats(out, VertexSlot::UV0);
  // The sizes also check the strides: three words for albedo and two for UV0.
  ASSERT_EQ(albedo.size(), 3u * g->vertex_count);
  ASSERT_EQ(uv.size(), 2u * g->vertex_count);
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    EXPECT_TRUE(near3(out.positions[v], positions[v], 0.0f)) << v;
    EXPECT_TRUE(near3(out.normals[v], normals[v], 1e-4f)) << "normal " << v;
    EXPECT_TRUE(near3({albedo[3 * v], albedo[3 * v + 1], albedo[3 * v + 2]}, {1, 1, 1}, 0.0f)) << v;
    // The UV comes from the direction of the vertex seen from the origin, so no vertex may lie
    // there. The angle around y goes from -pi..pi to 0..1, which puts +x at 0.5 and +z at 0.75;
    // the height goes from -pi/2..pi/2 to 0..1, so straight up is 1.
    const vec3 d = positions[v] * (1.0f / std::sqrt(dot(positions[v], positions[v])));
    const float u = std::atan2(d.z, d.x) * (0.5f / 3.14159265f) + 0.5f;
    const float w = std::asin(d.y) / 3.14159265f + 0.5f;
    EXPECT_NEAR(uv[2 * v], u, 1e-3f) << v;
    EXPECT_NEAR(uv[2 * v + 1], w, 1e-3f) << v;  // asin is steep near the poles
  }
  ASSERT_EQ(out.indices.size(), 1u);
  EXPECT_EQ(out.indices[0], cpu_indices(g->surfaces[0]));
}

// "Copy Present Attributes" decides whether the source's other attributes come
// along; a requested attribute the source has is copied when they do.
TEST_F(CreateAttributeTest, CopyPresentAttributesKeepsOrDropsTheSourcesOwn) {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals),
                               vertex_attribute_builtin(VertexSlot::UV0)};
  GeometryInformation* g = two_surface_box(layout);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->surfaces.size(), 2u);
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    auto* nrm = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Normals, v));
    // The vector has unit length but is the same on each vertex, so a copied normal can be told
    // from a computed one.
    nrm[0] = 0.6f;  // not what the triangles give
    nrm[1] = 0.0f;
    nrm[2] = 0.8f;
  }
  publish(g, "box");
  const std::vector<vec3> own = cpu_vec3s(g, VertexSlot::Normals);
  geometrycreateattributefx* n = create("Create", "box");
  ASSERT_NE(n, nullptr);
  set(n, "Create Normal", {1.0f});

  generate(n);
  geotest::ReadBack out = read_output(n->output.geometry);
  EXPECT_EQ(out.word(2), (1u << VertexSlot::Coords) | (1u << VertexSlot::Normals) | (1u << VertexSlot::UV0));
  ASSERT_EQ(out.normals.size(), own.size());
  // "Create Normal" is on, yet the source's own normals win as long as present attributes are
  // copied.
  for (std::size_t v = 0; v < own.size(); ++v) EXPECT_TRUE(near3(out.normals[v], own[v], 0.0f)) << "copied " << v;
  ASSERT_EQ(out.indices.size(), 2u);
  EXPECT_EQ(out.indices[0], cpu_indices(g->surfaces[0]));
  EXPECT_EQ(out.indices[1], cpu_indices(g->surfaces[1]));

  set(n, "Copy Present Attributes", {0.0f});
  // The same node generates again after the switch is turned off. Normals are now computed
  // although the source has some, and UV0 goes because nobody asked for it.
  generate(n);
  out = read_output(n->output.geometry);
  EXPECT_EQ(out.word(2), (1u << VertexSlot::Coords) | (1u << VertexSlot::Normals)) << "UV0 left out";
  const std::vector<vec3> made = area_weighted_normals(g);
  ASSERT_EQ(out.normals.size(), made.size());
  // The corners are shared by triangles of both surfaces, so these normals match only if the GPU
  // sums over the surfaces before it normalizes.
  for (std::size_t v = 0; v < made.size(); ++v) EXPECT_TRUE(near3(out.normals[v], made[v], 1e-4f)) << "made " << v;
  EXPECT_EQ(out.indices[1], cpu_indices(g->surfaces[1]));
}

}  // namespace
