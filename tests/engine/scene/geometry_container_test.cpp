// Geometry containers: the attribute table, naming, growth, slot map, look-ups, the
// GPU record and its overflow guard.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/scene/geometry.h"
#include "engine/api/gpu_heap.h"
#include "geometry_test_util.h"
#include "scene_test_util.h"
#include "support/gpu_process_state.h"

using geomtest::buffer_name;
using geomtest::GeometryPtr;
using geomtest::layout_of;
using geomtest::word;
using testenv::LogCapture;

namespace {

// Builds small geometries and compares their layouts, buffers, names and logged refusals with
// values worked out by hand. Creation turns a layout into one buffer per attribute, a slot map,
// surfaces and an information buffer; later calls grow those buffers, look them up or pack the
// geometry's counts and strides into the record. Buffers with a shadow are edited there and
// flagged dirty until geometry_upload_dirty sends them. The dummy attribute buffer and the shared
// buffer source outlive a single geometry, so tests that touch them depend on the order of
// creation, release and device loss. The fixture clears the source after each test.
class GeometryTest : public GpuTest {
 protected:
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has ended a test early. Without this reset,
    // GPU-allocated geometries of later tests would still be given the buffer that shared_source
    // returns.
    geometry_set_shared_buffer_source(nullptr);
    GpuTest::TearDown();
  }
};

// ---- the attribute table and the growth rule (no device needed) ----

TEST(GeometryAttributes, BuiltinTableAndElementSizes) {
  struct Row {
    int32_t slot;
    const char* name;
    int32_t type;
    int32_t components;
    uint32_t size;
  };
  // The size is the component count times the bytes of one component: three floats make 3 x 4 =
  // 12, and eight halves make 8 x 2 = 16.
  const Row rows[] = {
      {0, "VTXCoords", VertexElementType::Float, 3, 12}, {1, "VTXNormals", VertexElementType::Float, 3, 12},
      {2, "VTXAlbedo", VertexElementType::Float, 3, 12}, {3, "VTXUV0", VertexElementType::Float, 2, 8},
      {4, "VTXUV1", VertexElementType::Float, 2, 8},     {5, "VTXBonesWeights", VertexElementType::Half, 8, 16},
      {6, "VTXCustom0", VertexElementType::Int, 1, 4},   {7, "VTXCustom1", VertexElementType::Int, 1, 4},
  };
  for (const Row& r : rows) {
    const VertexAttribute& a = vertex_attribute_builtin(r.slot);
    EXPECT_EQ(a.id, r.slot) << r.name;
    EXPECT_EQ(a.name, r.name);
    EXPECT_EQ(a.element_type, r.type) << r.name;
    EXPECT_EQ(a.components, r.components) << r.name;
    EXPECT_EQ(vertex_attribute_element_size(a), r.size) << r.name;
  }
}

TEST(GeometryAttributes, ElementSizeByType) {
  struct Row {
    int32_t type;
    int32_t components;
    uint32_t size;
  };
  // Types 0 to 3 take 4, 4, 2 and 1 bytes per component, so {2, 3} gives 6. Unknown types on
  // either side of that range give 0, and so do counts of zero or less; a count of -2 must not
  // wrap round to a huge unsigned size.
  const Row rows[] = {{0, 4, 16}, {1, 3, 12}, {2, 3, 6}, {3, 3, 3}, {4, 3, 0}, {-1, 2, 0}, {0, 0, 0}, {0, -2, 0}};
  for (const Row& r : rows) {
    const VertexAttribute a{VertexSlot::Custom, r.type, r.components, "x"};
    EXPECT_EQ(vertex_attribute_element_size(a), r.size) << "type " << r.type << " x " << r.components;
  }
}

TEST(GeometryAttributes, LayoutCopyIsIndependent) {
  VertexLayout layout = layout_of({VertexSlot::Coords, VertexSlot::UV0});
  VertexLayout copy = vertex_layout_copy(layout);
  // The change is made after the copy, so a copy that still shared its entries with the original
  // would show the new name.
  layout[0].name = "changed";
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].name, "VTXCoords");
  EXPECT_EQ(copy[1].name, "VTXUV0");
}

TEST(GeometryGrowth, CapacityRule) {
  struct Row {
    uint32_t n;
    uint32_t capacity;
  };
  // Below 1024 the rule adds 64, so 1023 gives 1087. From 1024 on it adds half, rounded down: 1025
  // + 512 = 1537. At the top of the range the result stays at the maximum, because a wrapped sum
  // would be a capacity smaller than the request.
  const Row rows[] = {{0, 64},      {1, 65},
                      {1000, 1064}, {1023, 1087},
                      {1024, 1536}, {1025, 1537},
                      {2000, 3000}, {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()}};
  for (const Row& r : rows) {
    EXPECT_EQ(geometry_grow_capacity(r.n), r.capacity) << "n = " << r.n;
  }
}

// ---- creation and naming ----

TEST_F(GeometryTest, CreateNamesSurfacesAndBuffers) {
  struct Row {
    uint32_t surfaces;
    std::vector<std::string> names;
  };
  // Asking for no surfaces still gives one, so surfaces[0] exists after a successful creation. The
  // first surface has the bare name and the numbering starts at 2.
  const Row rows[] = {
      {0, {"Unnamed"}},
      {1, {"Unnamed"}},
      {3, {"Unnamed", "Unnamed (2)", "Unnamed (3)"}},
  };
  for (const Row& r : rows) {
    GeometryPtr g(geometry_create(10, 1, 1024, r.surfaces, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
    ASSERT_TRUE(g);
    ASSERT_EQ(g->surfaces.size(), r.names.size());
    for (size_t i = 0; i < r.names.size(); ++i) {
      EXPECT_EQ(g->surfaces[i]->name, r.names[i]);
      EXPECT_EQ(g->surfaces[i]->triangle_count, 0u);
      EXPECT_EQ(g->surfaces[i]->index_buffer, nullptr) << "no index buffer before the first resize";
    }
  }
  // 77 differs from the 1024 passed in the loop above, so reserved_value can only match if the
  // argument was stored.
  GeometryPtr g(geometry_create(10, 1, 77, 1, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->vertex_count, 10u);
  // Creation allocates exactly the vertices asked for. The extra room of the growth rule comes
  // only with a later reserve.
  EXPECT_EQ(g->capacity, 10u);
  EXPECT_EQ(g->card_count, 1);
  EXPECT_EQ(g->reserved_value, 77);
  ASSERT_EQ(g->buffers.size(), 2u);
  EXPECT_EQ(buffer_name(g->buffers[0]), "VTXCoords 1 Cards");
  EXPECT_EQ(buffer_name(g->buffers[1]), "VTXUV0 1 Cards");
  // 10 vertices x 12 bytes x 1 card = 120, and 10 x 8 = 80 for the UVs.
  EXPECT_EQ(g->buffers[0]->size, 120u);
  EXPECT_EQ(g->buffers[1]->size, 80u);
  EXPECT_EQ(buffer_name(g->info_buffer), "GeometryInformation");
  EXPECT_EQ(g->info_buffer->size, kGeometryRecordSize);
  EXPECT_EQ(g->info_buffer->shadow, nullptr) << "the record has no CPU copy";
  for (GpuBuffer* b : g->buffers) {
    for (uint64_t i = 0; i < b->size; ++i) {
      ASSERT_EQ(b->shadow[i], 0) << "new attribute copies are zeroed";
    }
  }
  // Nothing here asked for the dummy buffer: creating a geometry with attributes made it as a side
  // effect.
  GpuBuffer* dummy = geometry_dummy_attribute_buffer();
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(buffer_name(dummy), "Dummy Attribute");
  EXPECT_EQ(dummy->size, kDummyAttributeSize);
  ASSERT_NE(dummy->shadow, nullptr);
}

TEST_F(GeometryTest, CardsMultiplyTheBuffersAndSurviveGrowth) {
  GeometryPtr g(geometry_create(10, 16, 1024, 1, layout_of({VertexSlot::Coords})));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->buffers[0]->size, 12u * 10u * 16u);
  EXPECT_EQ(buffer_name(g->buffers[0]), "VTXCoords 16 Cards");
  // The capacity counts vertices per card, so the result is 100 + 64 = 164 whatever the number of
  // cards. Only the byte size is multiplied: 12 x 164 x 16 = 31488.
  ASSERT_EQ(geometry_reserve(g.get(), 100), 164u);
  EXPECT_EQ(g->buffers[0]->size, 12u * 164u * 16u) << "every card keeps room for every vertex";
}

TEST_F(GeometryTest, SurfaceDefaults) {
  // A surface constructed directly has an empty name. "Unnamed" and its numbered forms come from
  // geometry_create, not from the constructor.
  const Surface s(false);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.triangle_count, 0u);
  EXPECT_EQ(s.gpu_allocated, 0);
  EXPECT_EQ(s.index_buffer, nullptr);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.roughness, 0.5f);
  EXPECT_EQ(s.metalness, 0.0f);
  EXPECT_EQ(s.diffuse.x, 0.5f);
  EXPECT_EQ(s.diffuse.y, 0.5f);
  EXPECT_EQ(s.diffuse.z, 0.5f);
  EXPECT_EQ(s.diffuse_alpha, 0.5f);
  for (float e : s.emissive) {
    EXPECT_EQ(e, 0.0f);
  }
}

TEST_F(GeometryTest, UniqueSurfaceNames) {
  struct Row {
    std::vector<std::string> existing;
    std::string asked;
    std::string expected;
  };
  // A name not yet in use is returned as asked. Otherwise the first number tried is 2 plus the
  // count of names that begin with the asked name and " (", and it goes up until the result is
  // free. With "A", "A (3)" and "A (4)" the count is 2, so "A (4)" is tried, found taken, and "A
  // (5)" is returned. "AB" does not count, as it lacks the space and bracket.
  const Row rows[] = {
      {{"Body"}, "Wheel", "Wheel"},
      {{"A"}, "A", "A (2)"},
      {{"A", "A (2)"}, "A", "A (3)"},
      {{"Unnamed", "Unnamed (2)", "Unnamed (3)"}, "Unnamed", "Unnamed (4)"},
      {{"A (2)"}, "A", "A"},
      {{"A", "A (other"}, "A", "A (3)"},  // every name beginning with "A (" counts
      {{"A", "A (3)"}, "A", "A (4)"},     // the count gives a taken name: counted on
      {{"A", "A (3)", "A (4)"}, "A", "A (5)"},
      {{"A", "AB"}, "A", "A (2)"},
  };
  for (const Row& r : rows) {
    GeometryPtr g(geometry_create(0, 1, 1024, static_cast<uint32_t>(r.existing.size()), layout_of({0})));
    ASSERT_TRUE(g);
    for (size_t i = 0; i < r.existing.size(); ++i) {
      // The names are written straight into the surfaces, which allows sets with gaps, such as "A"
      // and "A (3)", that the automatic numbering would not produce by itself.
      g->surfaces[i]->name = r.existing[i];
    }
    EXPECT_EQ(geometry_unique_surface_name(g.get(), r.asked), r.expected) << r.asked;
  }
}

TEST_F(GeometryTest, CreationRefusesBadArguments) {
  struct Row {
    const char* what;
    int32_t vertices;
    int32_t cards;
    uint32_t surfaces;
  };
  // Each row breaks one limit and keeps the other arguments valid, so a refusal can only come from
  // the check it names.
  const Row rows[] = {
      {"negative vertex count", -1, 1, 1},
      {"zero cards", 4, 0, 1},
      {"more surfaces than the record holds", 4, 1, kGeometryMaxSurfaces + 1},
  };
  for (const Row& r : rows) {
    // The capture is made anew for each row, so the message of one refusal cannot satisfy the
    // check of the next.
    LogCapture log;
    GeometryInformation* g = geometry_create(r.vertices, r.cards, 1024, r.surfaces, layout_of({0}));
    EXPECT_EQ(g, nullptr) << r.what;
    // Null is accepted here. If a creation wrongly succeeds, this frees the geometry, so that a
    // failing row does not leave its buffers behind.
    geometry_destroy(g);
    EXPECT_TRUE(log.contains("not created")) << r.what << ": " << log.text();
  }
  GeometryPtr full(geometry_create(4, 1, 1024, kGeometryMaxSurfaces, layout_of({0})));
  EXPECT_TRUE(full) << "exactly as many surfaces as the record holds is fine";
}

TEST_F(GeometryTest, ZeroVerticesStillHaveRealBuffers) {
  GeometryPtr g(geometry_create(0, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::Normals})));
  ASSERT_TRUE(g);
  // The capacity is 0 although the buffers below have a size, so the number of vertices that fit
  // must be read from capacity and not worked out from the buffer size.
  EXPECT_EQ(g->capacity, 0u);
  for (GpuBuffer* b : g->buffers) {
    EXPECT_NE(b->id, 0) << "a geometry without vertices still binds a real buffer";
    EXPECT_GT(b->size, 0u);
  }
}

// ---- growth ----

TEST_F(GeometryTest, ReserveGrowsKeepsContentsAndRenames) {
  GeometryPtr g(geometry_create(0, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
  ASSERT_TRUE(g);
  // 1000 + 64 = 1064 vertices. Growth also changes the labels: "VTXCoords 1 Cards" from creation
  // becomes "Attribute:VTXCoords".
  EXPECT_EQ(geometry_reserve(g.get(), 1000), 1064u);
  EXPECT_EQ(g->buffers[0]->size, 1064u * 12u);
  EXPECT_EQ(g->buffers[1]->size, 1064u * 8u);
  EXPECT_EQ(buffer_name(g->buffers[0]), "Attribute:VTXCoords");
  EXPECT_EQ(buffer_name(g->buffers[1]), "Attribute:VTXUV0");
  // Reserving changes only the capacity, so the number of vertices in use has to be set
  // separately.
  g->vertex_count = 1000;
  for (uint32_t i = 0; i < 1000; ++i) {
    // The three components follow different functions of i, so a copy shifted by a vertex or by a
    // component would not match after the growth.
    geomtest::set_vec3(g.get(), VertexSlot::Coords, i, {float(i), float(2 * i), -float(i)});
  }
  EXPECT_EQ(geometry_reserve(g.get(), 500), 1064u) << "nothing when the capacity suffices";
  // 2000 lies in the upper range of the growth rule: 2000 + 1000 = 3000. The contents have to move
  // to the larger buffers, which the loop below checks for the 1000 vertices written.
  EXPECT_EQ(geometry_reserve(g.get(), 2000), 3000u);
  EXPECT_EQ(g->buffers[0]->size, 3000u * 12u);
  for (uint32_t i = 0; i < 1000; ++i) {
    const vec3 v = geomtest::get_vec3(g.get(), VertexSlot::Coords, i);
    ASSERT_EQ(v.x, float(i));
    ASSERT_EQ(v.y, float(2 * i));
    ASSERT_EQ(v.z, -float(i));
  }
  EXPECT_TRUE(g->buffers[0]->dirty) << "grown buffers are uploaded again";
  EXPECT_EQ(geometry_reserve(nullptr, 10), 0u);
}

TEST_F(GeometryTest, SurfaceGrowthAndTriangles) {
  GeometryPtr g(geometry_create(3, 1, 1024, 1, layout_of({0})));
  ASSERT_TRUE(g);
  Surface* s = g->surfaces[0];
  // The result is the index of the new triangle. The first one needs room for 1, which the rule
  // turns into 65 triangles of three 4-byte indices: 65 x 12 = 780 bytes.
  EXPECT_EQ(surface_add_triangle(s, 0, 1, 2), 0u);
  ASSERT_NE(s->index_buffer, nullptr);
  EXPECT_EQ(s->capacity, 65u);
  EXPECT_EQ(s->index_buffer->size, 780u);
  EXPECT_EQ(buffer_name(s->index_buffer), "Surface");
  EXPECT_TRUE(s->index_buffer->dirty);
  // These calls fill the surface to exactly its capacity. The indices run up to 66 although the
  // geometry has 3 vertices: adding a triangle does not check them, so code that reads the indices
  // must.
  for (uint32_t t = 1; t < 65; ++t) {
    ASSERT_EQ(surface_add_triangle(s, t, t + 1, t + 2), t);
  }
  EXPECT_EQ(s->capacity, 65u) << "65 triangles fit";
  EXPECT_EQ(surface_add_triangle(s, 7, 8, 9), 65u);
  EXPECT_EQ(s->capacity, 66u + 64u) << "the 66th grows by the rule";
  EXPECT_EQ(s->triangle_count, 66u);
  const uint32_t* first = surface_triangle(s, 0);
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[2], 2u);
  const uint32_t* last = surface_triangle(s, 65);
  EXPECT_EQ(last[0], 7u);
  EXPECT_EQ(last[2], 9u);
  // The limit tested is the capacity of 130, not the 66 triangles in use. A caller that wants only
  // live triangles has to compare with triangle_count itself.
  EXPECT_EQ(surface_triangle(s, s->capacity), nullptr) << "past the capacity";
  surface_resize(s, 10);
  EXPECT_EQ(s->triangle_count, 10u);
  EXPECT_EQ(s->capacity, 130u) << "shrinking keeps the buffer";
  EXPECT_EQ(geometry_triangle_count(g.get()), 10u);
}

// ---- slot map and look-ups ----

TEST_F(GeometryTest, SlotMapAndLookups) {
  // The layout order differs from the slot order on purpose, so that a slot number and a layout
  // position cannot be mixed up unnoticed.
  VertexLayout layout = layout_of({VertexSlot::UV0, VertexSlot::Coords, VertexSlot::Custom0});
  layout.push_back({VertexSlot::Custom, VertexElementType::Float, 4, "Extra"});
  layout.push_back(vertex_attribute_builtin(VertexSlot::UV0));  // a second "VTXUV0"
  GeometryPtr g(geometry_create(5, 1, 1024, 1, layout));
  ASSERT_TRUE(g);
  // The map goes from slot to layout position: Coords is slot 0 at position 1, and UV0 is slot 3
  // at position 0. The second UV0 at position 4 does not replace the first. Custom0 leaves slot 6
  // at -1 although it is in the layout.
  const std::array<int32_t, 8> expected_map{1, -1, -1, 0, -1, -1, -1, -1};
  EXPECT_EQ(g->slot_map, expected_map);
  EXPECT_TRUE(geometry_has_attribute(g.get(), VertexSlot::Coords));
  EXPECT_TRUE(geometry_has_attribute(g.get(), VertexSlot::UV0));
  EXPECT_FALSE(geometry_has_attribute(g.get(), VertexSlot::Normals));
  EXPECT_FALSE(geometry_has_attribute(g.get(), VertexSlot::Custom0)) << "slot 6 is found by name only";
  // The map has eight entries, so 8 and -1 are out of range and must be answered without reading
  // it. Custom has the id 8, which is why only the look-up by id below finds it.
  EXPECT_FALSE(geometry_has_attribute(g.get(), 8));
  EXPECT_FALSE(geometry_has_attribute(g.get(), -1));
  EXPECT_TRUE(geometry_has_attribute_id(g.get(), VertexSlot::Custom0));
  EXPECT_TRUE(geometry_has_attribute_id(g.get(), VertexSlot::Custom));
  EXPECT_FALSE(geometry_has_attribute_id(g.get(), VertexSlot::Normals));
  EXPECT_EQ(geometry_attribute_index(g.get(), "VTXCustom0"), 2);
  EXPECT_EQ(geometry_attribute_index(g.get(), "VTXUV0"), 0) << "the first entry of the name";
  EXPECT_EQ(geometry_attribute_index(g.get(), "Missing"), -1);
  EXPECT_EQ(geometry_find_attribute(g.get(), "VTXCustom0"), g->buffers[2]);
  EXPECT_EQ(geometry_find_attribute(g.get(), "Extra"), g->buffers[3]);
  EXPECT_EQ(geometry_find_attribute(g.get(), "Missing"), nullptr);
  EXPECT_EQ(geometry_find_attribute(nullptr, "VTXCoords"), nullptr);

  // A later attribute refreshes the map.
  geometry_add_attribute(g.get(), vertex_attribute_builtin(VertexSlot::Normals));
  // The five existing entries keep their positions and the new one goes to the end, position 5.
  // Its buffer is sized for the 5 vertices already there: 5 x 12 = 60 bytes.
  EXPECT_EQ(g->slot_map[VertexSlot::Normals], 5);
  EXPECT_EQ(g->buffers[5]->size, 5u * 12u);
}

TEST_F(GeometryTest, AttributeDataAddressesAndBounds) {
  GeometryPtr g(geometry_create(4, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
  ASSERT_TRUE(g);
  uint8_t* base = g->buffers[0]->shadow;
  EXPECT_EQ(geometry_attribute_data(g.get(), VertexSlot::Coords, 0), base);
  // The address is the start of the CPU copy plus element times element size: 3 x 12 = 36 here,
  // and 2 x 8 = 16 for the UVs below. These are byte offsets.
  EXPECT_EQ(geometry_attribute_data(g.get(), VertexSlot::Coords, 3), base + 36);
  EXPECT_EQ(geometry_uv0_data(g.get(), 2), g->buffers[1]->shadow + 16);
  LogCapture log;
  // Element 4 would start at byte 48, exactly the end of the 4 x 12 byte buffer, so this is the
  // first element to be refused. Each of the two failing calls logs one line of its own.
  EXPECT_EQ(geometry_attribute_data(g.get(), VertexSlot::Coords, 4), nullptr) << "past the buffer";
  EXPECT_EQ(geometry_attribute_data(g.get(), VertexSlot::Normals, 0), nullptr) << "absent slot";
  EXPECT_EQ(log.count("Element 4"), 1u) << log.text();
  EXPECT_EQ(log.count("no attribute in slot 1"), 1u) << log.text();
}

TEST_F(GeometryTest, BinderLookupsWithFallbacks) {
  GeometryPtr g(geometry_create(3, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
  ASSERT_TRUE(g);
  GpuBuffer* dummy = geometry_dummy_attribute_buffer();
  // The whole list is compared, so the order of the names matters as well as the buffers. Absent
  // attributes get the dummy buffer, and the same names asked for one at a time must give the same
  // answers.
  const std::vector<std::pair<std::string, GpuBuffer*>> expected = {
      {"VTXAlbedo", dummy},
      {"VTXUV0", g->buffers[1]},
      {"VTXUV1", dummy},
      {"VTXCustom0", dummy},
      {"VTXCustom1", dummy},
      {"VTXNormals", dummy},
      {"VTXTweenIdx", dummy},
      {"VTXCoords", g->buffers[0]},
      {"GeometryInformationBuffer", g->info_buffer},
  };
  EXPECT_EQ(geometry_named_buffers(g.get()), expected);
  for (const auto& [name, buffer] : expected) {
    EXPECT_EQ(geometry_attribute_buffer(g.get(), name), buffer) << name;
  }
  EXPECT_EQ(geometry_attribute_buffer(g.get(), "VTXBonesWeights"), nullptr) << "no fallback for bone weights";
  EXPECT_EQ(geometry_attribute_buffer(g.get(), "Whatever"), nullptr);
}

// shared_source takes no arguments, so the buffer it hands out has to be kept at namespace scope.
GpuBuffer* test_shared_buffer = nullptr;
GpuBuffer* shared_source() { return test_shared_buffer; }

TEST_F(GeometryTest, GpuAllocatedGeometryUsesTheSharedBuffer) {
  {
    // Without a test source the GPU-side allocator's data buffer holds it.
    GeometryPtr heap(geometry_create_gpu(1, layout_of({0})));
    ASSERT_TRUE(heap);
    ASSERT_NE(gpu_heap_data_buffer(), nullptr);
    ASSERT_FALSE(heap->buffers.empty());
    for (GpuBuffer* b : heap->buffers) EXPECT_EQ(b, gpu_heap_data_buffer());
  }
  test_shared_buffer = gpu_buffer_create_storage("shared data (test)", 4096);
  // The source must be set before the geometry is created, because creation puts the buffer into
  // the attributes and surfaces. Set later, they would already hold the allocator's buffer, as in
  // the block above.
  geometry_set_shared_buffer_source(shared_source);
  GeometryPtr g(geometry_create_gpu(2, layout_of({VertexSlot::Coords, VertexSlot::Normals})));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->gpu_allocated, 1);
  EXPECT_EQ(g->gpu_owned_info, 0);
  EXPECT_EQ(g->vertex_count, 0u);
  EXPECT_EQ(g->capacity, 0u);
  EXPECT_EQ(g->card_count, 1);
  EXPECT_EQ(g->reserved_value, 1024);
  EXPECT_EQ(buffer_name(g->info_buffer), "GeometryInformation (GPUAllocated)");
  for (GpuBuffer* b : g->buffers) {
    EXPECT_EQ(b, test_shared_buffer);
  }
  ASSERT_EQ(g->surfaces.size(), 2u);
  for (Surface* s : g->surfaces) {
    EXPECT_EQ(s->gpu_allocated, 1);
    EXPECT_EQ(s->index_buffer, test_shared_buffer);
    // 1000 triangles would need 12000 bytes, more than the 4096 of the shared buffer. No growth
    // takes place; only the count changes.
    surface_resize(s, 1000);
    EXPECT_EQ(s->triangle_count, 1000u);
    EXPECT_EQ(s->index_buffer, test_shared_buffer) << "a GPU-allocated surface only takes the count";
  }
  // An absent attribute of a GPU-allocated geometry falls back to the shared buffer, where an
  // ordinary geometry would get the dummy.
  EXPECT_EQ(geometry_attribute_buffer(g.get(), "VTXAlbedo"), test_shared_buffer);
  {
    LogCapture log;
    EXPECT_EQ(geometry_reserve(g.get(), 100), 0u) << "never grown (and never released) on the CPU";
    EXPECT_EQ(g->buffers[0], test_shared_buffer);
    EXPECT_EQ(geometry_clone(g.get()), nullptr);
    // Failure is the largest uint32_t, because 0 is a valid index for a first triangle.
    EXPECT_EQ(surface_add_triangle(g->surfaces[0], 0, 1, 2), std::numeric_limits<uint32_t>::max());
    // The text searched for is part of the terminal code for red, so this counts one error line
    // for each of the three refused calls.
    EXPECT_EQ(log.count("[31m"), 3u) << log.text();
  }
  geometry_upload_dirty(g.get());  // writes the record only
  // The geometry goes first and the buffer after it. The geometry does not own the shared buffer,
  // so the test that made it releases it and then clears the pointer, which shared_source would
  // otherwise go on returning.
  g.reset();
  ASSERT_NE(gpu_buffer_record(test_shared_buffer->id), nullptr) << "destroying the geometry keeps the shared buffer";
  gpu_buffer_release(test_shared_buffer);
  test_shared_buffer = nullptr;
}

TEST_F(GeometryTest, DummyAttributeFollowsTheDevice) {
  // The geometry is destroyed at once, and the dummy buffer stays: it belongs to no single
  // geometry.
  geometry_destroy(geometry_create(1, 1, 1024, 1, layout_of({0})));
  ASSERT_NE(geometry_dummy_attribute_buffer(), nullptr);

  // The release of the process state drops it; the next attribute makes it again.
  gputest::process_state_reset();
  EXPECT_EQ(geometry_dummy_attribute_buffer(), nullptr);
  geometry_destroy(geometry_create(1, 1, 1024, 1, layout_of({0})));
  ASSERT_NE(geometry_dummy_attribute_buffer(), nullptr);

  // A device going away takes the handle with it, so no stale id can alias a buffer
  // of the next device.
  gputest::shutdown();
  EXPECT_EQ(geometry_dummy_attribute_buffer(), nullptr);
  EXPECT_EQ(geometry_dummy_attribute_buffer_ensure(), nullptr) << "nothing is made without a device";
  std::string why;
  // The device is brought back here because the rest of this test needs one.
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  gputest::forgive_validation_errors();
  GeometryPtr g(geometry_create(1, 1, 1024, 1, layout_of({0})));
  GpuBuffer* dummy = geometry_dummy_attribute_buffer();
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(buffer_name(dummy), "Dummy Attribute");
}

// ---- the GPU record ----

TEST_F(GeometryTest, RecordBytesByHand) {
  // The mask takes one bit per attribute id, for Custom0 and Custom as well: bits 0, 2, 3, 5, 6
  // and 8.
  VertexLayout layout = layout_of({VertexSlot::Coords, VertexSlot::UV0, VertexSlot::Custom0});
  layout.push_back({VertexSlot::Custom, VertexElementType::Int, 2, "Extra"});
  layout.push_back(vertex_attribute_builtin(VertexSlot::BonesWeights));
  layout.push_back({VertexSlot::Albedo, VertexElementType::Byte, 3, "VTXAlbedo"});  // 3 bytes: stride rounds to 0
  GeometryPtr g(geometry_create(7, 2, 1024, 3, layout));
  ASSERT_TRUE(g);
  surface_resize(g->surfaces[0], 5);
  surface_resize(g->surfaces[2], 9);

  // Words 0 to 3 hold the counts and the mask, each slot has four words from word 12 with its
  // stride in the second, and the triangle counts start at word 44 = 12 + 4 x 8. Strides are whole
  // words, so 12 bytes give 3 and 3 bytes give 0. Custom0 sets its mask bit but leaves its stride
  // word at 0, just as the slot map leaves it out.
  std::array<uint32_t, kGeometryRecordSize / 4> expected{};
  expected[0] = 7;  // vertices
  expected[1] = 3;  // surfaces
  expected[2] = (1u << 0) | (1u << 3) | (1u << 6) | (1u << 8) | (1u << 5) | (1u << 2);
  expected[3] = 2;                                // cards
  expected[12 + 4 * VertexSlot::Coords + 1] = 3;  // stride in words
  expected[12 + 4 * VertexSlot::UV0 + 1] = 2;
  expected[12 + 4 * VertexSlot::BonesWeights + 1] = 4;
  expected[12 + 4 * VertexSlot::Albedo + 1] = 0;
  expected[44 + 0] = 5;
  expected[44 + 1] = 0;
  expected[44 + 2] = 9;

  GeometryRecordBytes record;
  // The record starts out full of non-zero bytes, so a word that the builder forgot to clear would
  // fail against the zeros expected.
  record.fill(0xAB);
  ASSERT_TRUE(geometry_record_build(g.get(), &record));
  for (uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(word(record, i), expected[i]) << "word " << i << " (byte " << 4 * i << ")";
  }
}

TEST_F(GeometryTest, RecordMaskAndStridesOfCoordsAndUv) {
  GeometryPtr g(geometry_create(1, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::UV0})));
  ASSERT_TRUE(g);
  GeometryRecordBytes record;
  ASSERT_TRUE(geometry_record_build(g.get(), &record));
  // Bit 0 for Coords and bit 3 for UV0 make 1 + 8 = 9.
  EXPECT_EQ(word(record, 2), 9u);
  EXPECT_EQ(word(record, 13), 3u);
  EXPECT_EQ(word(record, 12 + 4 * 3 + 1), 2u);
}

TEST_F(GeometryTest, RecordOverflowIsRefusedNotWrittenPastItsEnd) {
  GeometryPtr g(geometry_create(3, 1, 1024, kGeometryMaxSurfaces, layout_of({0})));
  ASSERT_TRUE(g);
  for (uint32_t s = 0; s < kGeometryMaxSurfaces; ++s) {
    // Each surface gets a different count, so a count written to the wrong word shows. The last
    // one lands in word 44 + 63 = 107.
    surface_resize(g->surfaces[s], s + 1);
  }
  GeometryRecordBytes record;
  ASSERT_TRUE(geometry_record_build(g.get(), &record));
  EXPECT_EQ(word(record, 107), kGeometryMaxSurfaces) << "the last word holds the 64th surface";
  geometry_upload_dirty(g.get());
  const std::vector<uint8_t> before = geomtest::read_back(g->info_buffer);
  ASSERT_EQ(before.size(), kGeometryRecordSize);
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), before);

  // A 65th surface pushed past the creation guard.
  auto* extra = new Surface(false);
  extra->name = geometry_unique_surface_name(g.get(), "Unnamed");
  surface_resize(extra, 3);
  g->surfaces.push_back(extra);
  // The vertex count changes too, so a record written only in part would differ from the earlier
  // contents in its first word.
  g->vertex_count = 2;
  LogCapture log;
  GeometryRecordBytes untouched;
  untouched.fill(0x5A);
  EXPECT_FALSE(geometry_record_build(g.get(), &untouched));
  for (uint8_t b : untouched) {
    ASSERT_EQ(b, 0x5A) << "a refused record leaves the output alone";
  }
  geometry_upload_dirty(g.get());
  // One message comes from the direct build and one from the upload, which builds the record as
  // well.
  EXPECT_EQ(log.count("Geometry record not written: 65 surfaces"), 2u) << log.text();
  EXPECT_EQ(geomtest::read_back(g->info_buffer), before) << "the GPU record keeps its last good contents";
}

TEST_F(GeometryTest, DestroyReleasesEveryBuffer) {
  geometry_destroy(geometry_create(1, 1, 1024, 1, layout_of({0})));  // the dummy exists from here on
  // Released buffers leave the registry only after some frames, so frames are run before each
  // count is taken.
  gputest::advance_frames(3);
  const size_t before = gpu_buffer_registry_size();
  GeometryInformation* g = geometry_create(100, 1, 1024, 3, geomtest::layout_all_float());
  ASSERT_NE(g, nullptr);
  for (Surface* s : g->surfaces) {
    surface_add_triangle(s, 0, 1, 2);
  }
  // Growing to 7500 vertices replaces the attribute buffers. Afterwards four attribute buffers,
  // three index buffers and one information buffer may remain; a replaced buffer that was not
  // released would raise the count.
  geometry_reserve(g, 5000);
  gputest::advance_frames(3);
  EXPECT_EQ(gpu_buffer_registry_size(), before + 4 + 3 + 1) << "replaced buffers are gone, the live ones stay";
  geometry_destroy(g);
  geometry_destroy(nullptr);
  gputest::advance_frames(3);
  EXPECT_EQ(gpu_buffer_registry_size(), before) << "attribute, index and info buffers all released";
}

}  // namespace
