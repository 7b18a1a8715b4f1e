// Uploads: what the GPU holds after geometry_upload_dirty equals the CPU copies and
// the record built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "geometry_test_util.h"
#include "scene_test_util.h"

using geomtest::GeometryPtr;
using geomtest::layout_of;
using geomtest::read_back;
using geomtest::shadow_of;

namespace {

using GeometryUpload = GpuTest;

// Builds the expected record from the geometry's CPU state at the moment of the call. Call it
// after the last change to the geometry, or the comparison uses outdated counts.
std::vector<uint8_t> record_of(const GeometryInformation* g) {
  GeometryRecordBytes record{};
  EXPECT_TRUE(geometry_record_build(g, &record));
  return {record.begin(), record.end()};
}

// Checks the state that should follow a complete upload: flags cleared, attribute bytes equal on
// both sides, and the record matching one built afresh. It does not fit a geometry without
// vertices, whose buffers stay dirty.
void expect_gpu_equals_cpu(GeometryInformation* g, const char* what) {
  for (size_t i = 0; i < g->buffers.size(); ++i) {
    EXPECT_FALSE(g->buffers[i]->dirty) << what << ": " << g->layout[i].name;
    EXPECT_EQ(read_back(g->buffers[i]), shadow_of(g->buffers[i])) << what << ": " << g->layout[i].name;
  }
  for (Surface* s : g->surfaces) {
    if (s->index_buffer) {
      EXPECT_FALSE(s->index_buffer->dirty) << what << ": " << s->name;
    }
  }
  EXPECT_EQ(read_back(g->info_buffer), record_of(g)) << what << ": record";
}

TEST_F(GeometryUpload, RoundTripOfAttributesAndRecord) {
  VertexLayout layout = geomtest::layout_all_float();
  layout.push_back(vertex_attribute_builtin(VertexSlot::Custom0));
  // Five divisions give (5+1)² = 36 vertices and 5·5·2 = 50 triangles on each of the two surfaces,
  // which share those vertices. The byte checks at the end rest on these counts.
  GeometryPtr g(mesh_create_plane(layout, 2, 5, true, true));
  ASSERT_TRUE(g);
  for (GpuBuffer* b : g->buffers) {
    ASSERT_TRUE(b->dirty) << "built on the CPU, not yet uploaded";
  }
  geometry_upload_dirty(g.get());
  expect_gpu_equals_cpu(g.get(), "first upload");
  const std::vector<uint8_t> record = read_back(g->info_buffer);
  // The record as the GPU sees it: 36 vertices, two surfaces of 50 triangles.
  EXPECT_EQ(record[0], 36);
  // Comparing one byte is enough because the counts are below 256 and the low byte comes first.
  // The triangle counts lie four bytes apart, one per surface, at 176 and 180.
  EXPECT_EQ(record[4], 2);
  EXPECT_EQ(record[176], 50);
  EXPECT_EQ(record[180], 50);
}

TEST_F(GeometryUpload, OnlyDirtyBuffersAreWritten) {
  GeometryPtr g(mesh_create_cube(layout_of({VertexSlot::Coords, VertexSlot::Normals}), 1, 2));
  ASSERT_TRUE(g);
  geometry_upload_dirty(g.get());
  // Taken before the CPU copy changes, since it is the state that the second upload must leave in
  // place.
  const std::vector<uint8_t> normals_on_gpu = read_back(g->buffers[1]);

  // Change both CPU copies, but mark only the positions dirty.
  geomtest::set_vec3(g.get(), VertexSlot::Coords, 3, {9, 8, 7});
  // This makes the CPU and GPU normals differ. Without the change, a needless write of the clean
  // buffer would go unnoticed.
  geomtest::set_vec3(g.get(), VertexSlot::Normals, 3, {1, 2, 3});
  g->buffers[0]->dirty = 1;
  geometry_upload_dirty(g.get());
  EXPECT_EQ(read_back(g->buffers[0]), shadow_of(g->buffers[0])) << "dirty: written";
  EXPECT_EQ(read_back(g->buffers[1]), normals_on_gpu) << "clean: left alone";
}

TEST_F(GeometryUpload, GrownGeometryUploadsItsNewBuffers) {
  GeometryPtr g(mesh_create_torus(geomtest::layout_all_float(), 2, 0.5f, 5, 4));
  GeometryPtr more(mesh_create_torus(geomtest::layout_all_float(), 3, 0.25f, 40, 30));
  ASSERT_TRUE(g && more);
  // Uploading before the append puts the small geometry on the GPU first, so the next upload has
  // to deal with buffers that have been replaced since.
  geometry_upload_dirty(g.get());
  geometry_append(g.get(), more.get());
  geometry_rebuild_normals(g.get());
  // The vertex count of a torus is the product of its two divisions: 5·4 = 20 and 40·30 = 1200.
  EXPECT_EQ(g->vertex_count, 20u + 1200u);
  geometry_upload_dirty(g.get());
  expect_gpu_equals_cpu(g.get(), "after append");
  gputest::advance_frames(3);  // the replaced buffers are destroyed without complaint
}

TEST_F(GeometryUpload, GpuOwnedRecordIsLeftAlone) {
  GeometryPtr g(mesh_create_torus(layout_of({VertexSlot::Coords}), 2, 0.5f, 3, 3));
  ASSERT_TRUE(g);
  geometry_upload_dirty(g.get());
  const std::vector<uint8_t> before = read_back(g->info_buffer);
  g->gpu_owned_info = 1;
  // The vertex count drops from 3·3 = 9 to 4 and the surface is resized, so a record written now
  // would differ from the one saved above.
  g->vertex_count = 4;
  surface_resize(g->surfaces[0], 2);
  geometry_upload_dirty(g.get());
  EXPECT_EQ(read_back(g->info_buffer), before);
  // Handing the record back to the CPU is enough for the next upload to write the current counts.
  g->gpu_owned_info = 0;
  geometry_upload_dirty(g.get());
  EXPECT_EQ(read_back(g->info_buffer), record_of(g.get()));
}

TEST_F(GeometryUpload, EmptyGeometryWritesOnlyItsRecord) {
  GeometryPtr g(geometry_create(0, 1, 1024, 2, layout_of({VertexSlot::Coords})));
  ASSERT_TRUE(g);
  geometry_upload_dirty(g.get());
  // A null geometry is accepted and does nothing.
  geometry_upload_dirty(nullptr);
  EXPECT_TRUE(g->buffers[0]->dirty) << "nothing to write for no vertices; kept for later";
  const std::vector<uint8_t> record = read_back(g->info_buffer);
  EXPECT_EQ(record, record_of(g.get()));
  EXPECT_EQ(record[4], 2) << "two surfaces";
}

// A geometry made just now gets, from geometry_upload_new, what geometry_upload_dirty
// gives it: its dirty buffers and its record on the device, whichever way the
// record goes there; a record the GPU owns stays as it is.
TEST_F(GeometryUpload, ANewGeometryUploadsItsBuffersAndRecordAsAnyOther) {
  struct Case {
    const char* what;
    std::function<GeometryInformation*()> make;
    bool gpu_owned;
  };
  const Case cases[] = {
      {"plane of two surfaces", [] { return mesh_create_plane(geomtest::layout_all_float(), 2, 5, true, true); },
       false},
      {"cube",
       [] {
         return mesh_create_cube(layout_of({VertexSlot::Coords, VertexSlot::Normals}), 1, 2);
       },
       false},
      {"no vertices", [] { return geometry_create(0, 1, 1024, 3, layout_of({VertexSlot::Coords})); }, false},
      {"record of the GPU", [] { return mesh_create_cube(layout_of({VertexSlot::Coords}), 1, 1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GeometryPtr g(c.make());
    ASSERT_TRUE(g);
    // Must be set before the upload, which decides by this flag whether to write the record.
    g->gpu_owned_info = c.gpu_owned;
    const std::vector<uint8_t> before = read_back(g->info_buffer);
    geometry_upload_new(g.get());
    if (c.gpu_owned) {
      EXPECT_EQ(read_back(g->info_buffer), before);
      EXPECT_NE(before, record_of(g.get())) << "the case tells a record left alone from one written";
      continue;
    }
    // Without vertices just the record is compared. The full check would also demand clean
    // buffers, and a buffer with nothing to write keeps its dirty flag.
    if (g->vertex_count > 0) {
      expect_gpu_equals_cpu(g.get(), c.what);
    } else {
      EXPECT_EQ(read_back(g->info_buffer), record_of(g.get()));
    }
  }
  geometry_upload_new(nullptr);
}

TEST_F(GeometryUpload, LargeAttributeGoesThroughTheChunkedPath) {
  // 400,000 vertices x 12 bytes: above the 4,000,000-byte single-upload limit.
  GeometryPtr g(geometry_create(400000, 1, 1024, 1, layout_of({VertexSlot::Coords})));
  ASSERT_TRUE(g);
  // The attribute takes 4,800,000 bytes, so the data must reach past the first 4,000,000. Steps of
  // 997 end at vertex 399,797, which is byte 4,797,564. The values depend on the index, so a chunk
  // written at the wrong offset shows up. No flag is set here because a newly created geometry
  // starts with dirty buffers.
  for (uint32_t i = 0; i < g->vertex_count; i += 997) {
    geomtest::set_vec3(g.get(), VertexSlot::Coords, i, {float(i), -float(i), 0.5f});
  }
  surface_add_triangle(g->surfaces[0], 0, 1, 2);
  geometry_upload_dirty(g.get());
  expect_gpu_equals_cpu(g.get(), "large");
}

}  // namespace
