// Geometry operations: bounds, normals, append, clone, objects and simplification.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/shape_mesh.h"
#include "geometry_test_util.h"
#include "scene_test_util.h"

using geomtest::geometry_of;
using geomtest::GeometryPtr;
using geomtest::get_vec3;
using geomtest::layout_of;
using geomtest::set_vec3;
using geomtest::surface_indices;
using scenetest::expect_vec3_near;
using testenv::LogCapture;

namespace {

using GeometryOps = GpuTest;

// Runs the operations that read or change whole geometries and compares the results with hand-made
// meshes or with a second geometry built another way. Results are read from the CPU copies, or
// from the device after an upload where the device's contents matter. Simplification takes an
// Object that borrows its geometry and returns a new Object with a new one. That result reports
// owns_geometry as 0, so this deleter destroys the geometry whatever the flag says; it must not
// hold an object whose geometry a GeometryPtr also holds. The last tests run each operation on a
// geometry with CPU copies and on one without, and expect equal bytes.
struct ObjectDeleter {
  void operator()(Object* o) const {
    if (o) {
      geometry_destroy(o->geometry);
    }
    delete o;
  }
};
using ObjectPtr = std::unique_ptr<Object, ObjectDeleter>;

// ---- bounds ----

TEST_F(GeometryOps, BoundsOfPositions) {
  // The six limits are spread over the three vertices, so each of them has to be visited: the
  // first gives min y and max z, the second min x and max y, the third min z and max x.
  GeometryPtr g = geometry_of({{1, -2, 3}, {-4, 5, 0.5f}, {2, 2, -6}}, {0, 1, 2});
  ASSERT_TRUE(g);
  Bounds b{};
  geometry_compute_bounds(g.get(), &b);
  expect_vec3_near(b.min, {-4, -2, -6}, 0, "min");
  expect_vec3_near(b.max, {2, 5, 3}, 0, "max");
}

TEST_F(GeometryOps, BoundsLeftAloneWithoutVerticesOrPositions) {
  // With nothing to measure, the output keeps what the caller put there. Callers therefore have to
  // initialise their bounds before the call.
  const Bounds sentinel{{7, 7, 7}, {8, 8, 8}};
  GeometryPtr empty(geometry_create(0, 1, 1024, 1, layout_of({VertexSlot::Coords})));
  GeometryPtr no_positions(geometry_create(4, 1, 1024, 1, layout_of({VertexSlot::Normals})));
  // The cast is needed because the elements of a braced list in a range-for must all have one
  // type, and a bare nullptr has its own.
  for (GeometryInformation* g : {empty.get(), no_positions.get(), static_cast<GeometryInformation*>(nullptr)}) {
    Bounds b = sentinel;
    geometry_compute_bounds(g, &b);
    expect_vec3_near(b.min, sentinel.min, 0, "min untouched");
    expect_vec3_near(b.max, sentinel.max, 0, "max untouched");
  }
}

// ---- normals ----

TEST_F(GeometryOps, NormalsAreTheMeanOfUnitFaceNormals) {
  // Two triangles folded along the edge 0-1: one in the z = 0 plane facing +z, one
  // in the y = 0 plane facing +y (after winding). Shared vertices get the mean of
  // the two unit normals, not normalised again; a vertex on no triangle gets zero.
  GeometryPtr g = geometry_of({{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 5}, {9, 9, 9}},
                              {0, 1, 2,    // (P1 - P0) x (P2 - P0) = (2,0,0) x (0,3,0) = +z
                               1, 0, 3});  // (-2,0,0) x (-2,0,5) = (0,10,0) -> +y
  ASSERT_TRUE(g);
  set_vec3(g.get(), VertexSlot::Normals, 4, {1, 1, 1});  // stale data must go
  // The flag is cleared so that the check at the end can only pass if the rebuild sets it.
  g->buffers[1]->dirty = 0;
  geometry_rebuild_normals(g.get());
  // The two cross products have lengths 6 and 10. Weighted by area, the mean would be (0, 0.625,
  // 0.375); with unit normals it is (0, 0.5, 0.5). Its length is about 0.71, so users of these
  // normals cannot assume unit length.
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 0), {0, 0.5f, 0.5f}, 1e-6f, "shared 0");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 1), {0, 0.5f, 0.5f}, 1e-6f, "shared 1");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 2), {0, 0, 1}, 1e-6f, "only the first");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 3), {0, 1, 0}, 1e-6f, "only the second");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 4), {0, 0, 0}, 0, "unused");
  EXPECT_TRUE(g->buffers[1]->dirty);
}

TEST_F(GeometryOps, NormalsOverEverySurfaceAndOnlyValidTriangles) {
  GeometryPtr g(geometry_create(4, 1, 1024, 2, layout_of({VertexSlot::Coords, VertexSlot::Normals})));
  ASSERT_TRUE(g);
  const vec3 p[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
    set_vec3(g.get(), VertexSlot::Coords, i, p[i]);
  }
  surface_add_triangle(g->surfaces[0], 0, 1, 2);   // +z
  surface_add_triangle(g->surfaces[1], 0, 2, 3);   // (0,1,0) x (0,0,1) = +x
  // The whole triangle is dropped, for its valid corners too. Had it counted, vertex 1 would no
  // longer have exactly +z, and the mean at vertex 0 would be taken over three faces instead of
  // two.
  surface_add_triangle(g->surfaces[1], 0, 1, 99);  // names a vertex that does not exist: skipped
  geometry_rebuild_normals(g.get());
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 0), {0.5f, 0, 0.5f}, 1e-6f, "both surfaces");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 1), {0, 0, 1}, 1e-6f, "surface 0 only");
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Normals, 3), {1, 0, 0}, 1e-6f, "surface 1 only");
}

TEST_F(GeometryOps, NormalsNeedANormalAttribute) {
  GeometryPtr g = geometry_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, layout_of({VertexSlot::Coords}));
  ASSERT_TRUE(g);
  // Without a normal attribute the rebuild must do nothing at all: the positions keep their bytes
  // and are not even flagged for another upload.
  const std::vector<uint8_t> before = geomtest::shadow_of(g->buffers[0]);
  g->buffers[0]->dirty = 0;
  geometry_rebuild_normals(g.get());
  geometry_rebuild_normals(nullptr);
  EXPECT_EQ(geomtest::shadow_of(g->buffers[0]), before);
  EXPECT_FALSE(g->buffers[0]->dirty);
}

// ---- append ----

TEST_F(GeometryOps, AppendCopiesMatchingAttributesAndTheFirstSurface) {
  GeometryPtr dst(
      geometry_create(2, 1, 1024, 1, layout_of({VertexSlot::Coords, VertexSlot::Normals, VertexSlot::UV0})));
  // The source lists the shared attributes in another order, has Albedo that the destination
  // lacks, and lacks Normals. Pairing by position in the layout would therefore copy the wrong
  // data.
  GeometryPtr src(geometry_create(3, 1, 1024, 2, layout_of({VertexSlot::UV0, VertexSlot::Albedo, VertexSlot::Coords})));
  ASSERT_TRUE(dst && src);
  for (uint32_t i = 0; i < 2; ++i) {
    set_vec3(dst.get(), VertexSlot::Coords, i, {float(i), 0, 0});
    set_vec3(dst.get(), VertexSlot::Normals, i, {0, 1, 0});
  }
  surface_add_triangle(dst->surfaces[0], 0, 1, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    set_vec3(src.get(), VertexSlot::Coords, i, {10.0f + i, 20.0f + i, 30.0f + i});
    set_vec3(src.get(), VertexSlot::Albedo, i, {0.25f, 0.5f, 0.75f});
    const vec2 uv{0.1f * i, 0.2f * i};
    std::memcpy(geometry_uv0_data(src.get(), i), &uv, sizeof uv);
  }
  surface_add_triangle(src->surfaces[0], 0, 1, 2);
  surface_add_triangle(src->surfaces[0], 2, 1, 0);
  surface_add_triangle(src->surfaces[1], 1, 1, 1);  // second surface: not appended
  // The flags are cleared so that those checked after the append must come from the append itself.
  for (GpuBuffer* b : dst->buffers) {
    b->dirty = 0;
  }

  geometry_append(dst.get(), src.get());

  EXPECT_EQ(dst->vertex_count, 5u);
  // The first new vertex needs room for 3, which gives 3 + 64 = 67, and the other two fit in that.
  // Reserving all 5 at once would have given 69.
  EXPECT_EQ(dst->capacity, 3u + 64u) << "grown one vertex at a time by the rule";
  for (uint32_t i = 0; i < 3; ++i) {
    expect_vec3_near(get_vec3(dst.get(), VertexSlot::Coords, 2 + i), {10.0f + i, 20.0f + i, 30.0f + i}, 0, "coords");
    expect_vec3_near(get_vec3(dst.get(), VertexSlot::Normals, 2 + i), {0, 0, 0}, 0, "normals: not in the source");
    vec2 uv;
    std::memcpy(&uv, geometry_uv0_data(dst.get(), 2 + i), sizeof uv);
    EXPECT_EQ(uv.x, 0.1f * i);
    EXPECT_EQ(uv.y, 0.2f * i);
  }
  expect_vec3_near(get_vec3(dst.get(), VertexSlot::Coords, 1), {1, 0, 0}, 0, "existing vertices kept");
  expect_vec3_near(get_vec3(dst.get(), VertexSlot::Normals, 1), {0, 1, 0}, 0, "existing normals kept");
  EXPECT_FALSE(geometry_has_attribute(dst.get(), VertexSlot::Albedo)) << "no attribute is added";
  // The appended indices are shifted by the 2 vertices the destination already had: 0, 1, 2
  // becomes 2, 3, 4, and 2, 1, 0 becomes 4, 3, 2. The existing triangle stays as it was.
  EXPECT_EQ(surface_indices(dst->surfaces[0]), (std::vector<uint32_t>{0, 1, 0, 2, 3, 4, 4, 3, 2}));
  EXPECT_EQ(dst->surfaces.size(), 1u);
  EXPECT_TRUE(dst->buffers[0]->dirty);
  EXPECT_TRUE(dst->buffers[2]->dirty);
  EXPECT_TRUE(dst->surfaces[0]->index_buffer->dirty);
}

TEST_F(GeometryOps, AppendNeverWritesPastASmallerElement) {
  VertexLayout dst_layout = layout_of({VertexSlot::Coords});
  // Both layouts call this attribute "Weight", but an element is 4 bytes here and 16 in the
  // source, so a copy has to be limited to the smaller of the two sizes.
  dst_layout.push_back({VertexSlot::Custom, VertexElementType::Float, 1, "Weight"});
  VertexLayout src_layout = layout_of({VertexSlot::Coords});
  src_layout.push_back({VertexSlot::Custom, VertexElementType::Float, 4, "Weight"});
  GeometryPtr dst(geometry_create(0, 1, 1024, 1, dst_layout));
  GeometryPtr src(geometry_create(2, 1, 1024, 1, src_layout));
  ASSERT_TRUE(dst && src);
  const float weights[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(src->buffers[1]->shadow, weights, sizeof weights);
  geometry_append(dst.get(), src.get());
  ASSERT_EQ(dst->vertex_count, 2u);
  // Three values are read although there are two vertices. A copy of the full 16 bytes for the
  // second vertex would leave 6 in the third place, where 0 is expected; the growth to 65 vertices
  // makes that place readable.
  const std::vector<float> got = geomtest::attribute_values<float>(dst.get(), "Weight", 3);
  EXPECT_EQ(got, (std::vector<float>{1, 5, 0})) << "the first component of each, nothing spilled into the next";
}

TEST_F(GeometryOps, AppendToItself) {
  GeometryPtr g = geometry_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  ASSERT_TRUE(g);
  // Source and destination are the same, so the vertex count rises during the copy and growth
  // replaces the buffers being read. The loop must use the count from before the append, or it
  // would never reach its end.
  geometry_append(g.get(), g.get());
  EXPECT_EQ(g->vertex_count, 6u);
  expect_vec3_near(get_vec3(g.get(), VertexSlot::Coords, 4), {1, 0, 0}, 0, "copied vertex");
  EXPECT_EQ(surface_indices(g->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(GeometryOps, AppendRefusesGpuAllocatedGeometry) {
  GeometryPtr dst = geometry_of({{0, 0, 0}}, {});
  GeometryPtr src = geometry_of({{1, 1, 1}}, {});
  ASSERT_TRUE(dst && src);
  // The flag is set by hand on an ordinary geometry, just for the refused call. It is put back
  // before src is destroyed, because the buffers of a GPU-allocated geometry are not released with
  // it.
  src->gpu_allocated = 1;
  LogCapture log;
  geometry_append(dst.get(), src.get());
  src->gpu_allocated = 0;
  EXPECT_EQ(dst->vertex_count, 1u);
  EXPECT_TRUE(log.contains("Append refused")) << log.text();
}

// ---- clone ----

TEST_F(GeometryOps, CloneCopiesDataWithFreshSurfaces) {
  GeometryPtr g(mesh_create_plane(geomtest::layout_all_float(), 2, 3, true, false));
  ASSERT_TRUE(g);
  // The name and the colour are changed from their defaults so that the checks below can show that
  // a clone takes neither of them, only the triangles. reserved_value does carry over.
  g->surfaces[0]->name = "Front";
  g->surfaces[0]->diffuse = {1, 0, 0};
  g->reserved_value = 5;
  GeometryPtr c(geometry_clone(g.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vertex_count, g->vertex_count);
  EXPECT_EQ(c->card_count, g->card_count);
  EXPECT_EQ(c->reserved_value, 5);
  ASSERT_EQ(c->layout.size(), g->layout.size());
  for (size_t i = 0; i < g->layout.size(); ++i) {
    EXPECT_EQ(c->layout[i].name, g->layout[i].name);
    // The buffers must be different objects with equal contents; a shared one would be changed
    // through both geometries and released twice.
    EXPECT_NE(c->buffers[i], g->buffers[i]);
    EXPECT_EQ(geomtest::shadow_of(c->buffers[i]), geomtest::shadow_of(g->buffers[i])) << g->layout[i].name;
  }
  ASSERT_EQ(c->surfaces.size(), 2u);
  EXPECT_EQ(c->surfaces[0]->name, "Unnamed");
  EXPECT_EQ(c->surfaces[1]->name, "Unnamed (2)");
  EXPECT_EQ(c->surfaces[0]->diffuse.x, 0.5f) << "material values are defaults";
  for (size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(surface_indices(c->surfaces[s]), surface_indices(g->surfaces[s]));
  }
}

TEST_F(GeometryOps, CloneOfUploadedGeometryIsCopiedOnTheGpu) {
  GeometryPtr g(mesh_create_torus(geomtest::layout_all_float(), 2, 0.5f, 6, 5));
  ASSERT_TRUE(g);
  // The upload comes first so that the device holds the data and the clone can be made there. The
  // clone above, whose source was not uploaded by the test, does not check which way the data
  // went.
  geometry_upload_dirty(g.get());
  GeometryPtr c(geometry_clone(g.get()));
  ASSERT_TRUE(c);
  for (size_t i = 0; i < c->buffers.size(); ++i) {
    EXPECT_FALSE(c->buffers[i]->dirty) << "copied on the GPU, nothing to upload";
    // The clone is read back from the device and compared with the CPU copies of the original, so
    // a clone that filled only its own CPU copies would fail.
    EXPECT_EQ(geomtest::read_back(c->buffers[i]), geomtest::shadow_of(g->buffers[i])) << c->layout[i].name;
  }
  // Index buffers cannot be copy sources on the GPU: their triangles come through
  // the CPU copies and wait for the upload.
  EXPECT_TRUE(c->surfaces[0]->index_buffer->dirty);
  EXPECT_EQ(surface_indices(c->surfaces[0]), surface_indices(g->surfaces[0]));
  geometry_upload_dirty(c.get());
  EXPECT_FALSE(c->surfaces[0]->index_buffer->dirty);
}

// ---- objects ----

TEST_F(GeometryOps, ObjectsAroundGeometry) {
  // There are no triangles, so the object's bounds have to come from the vertices and not from the
  // indices.
  GeometryPtr g = geometry_of({{-1, 0, 2}, {3, 4, -5}}, {});
  ASSERT_TRUE(g);
  // A plain unique_ptr is used because the object only borrows the geometry, which g goes on to
  // destroy. ObjectPtr would destroy it a second time.
  std::unique_ptr<Object> o(object_create(g.get()));
  EXPECT_EQ(o->geometry, g.get());
  EXPECT_EQ(o->owns_geometry, 0);
  EXPECT_EQ(o->kind, EntityKind::Object);
  expect_vec3_near(o->bounds.min, {-1, 0, -5}, 0, "min");
  expect_vec3_near(o->bounds.max, {3, 4, 2}, 0, "max");

  ObjectPtr made(object_create_with_geometry(12, 2, layout_of({VertexSlot::Coords})));
  ASSERT_TRUE(made);
  ASSERT_NE(made->geometry, nullptr);
  EXPECT_EQ(made->owns_geometry, 1);
  EXPECT_EQ(made->geometry->vertex_count, 12u);
  EXPECT_EQ(made->geometry->card_count, 1);
  EXPECT_EQ(made->geometry->reserved_value, 1024);
  EXPECT_EQ(made->geometry->surfaces.size(), 2u);
  expect_vec3_near(made->bounds.max, {0, 0, 0}, 0, "bounds stay zero");

  LogCapture log;
  // When the geometry cannot be created there is no object either, rather than an object without
  // geometry.
  EXPECT_EQ(object_create_with_geometry(12, kGeometryMaxSurfaces + 1, layout_of({0})), nullptr);
  EXPECT_EQ(object_create_with_geometry(-3, 1, layout_of({0})), nullptr);
}

// ---- simplification ----

// Positions of the geometry, for looking simplified vertices up in the original.
std::set<std::tuple<float, float, float>> position_set(GeometryInformation* g) {
  std::set<std::tuple<float, float, float>> out;
  for (uint32_t i = 0; i < g->vertex_count; ++i) {
    const vec3 v = get_vec3(g, VertexSlot::Coords, i);
    // The coordinates are stored unrounded and looked up exactly. That works because a simplified
    // vertex is one of the input vertices, not a newly computed point.
    out.insert({v.x, v.y, v.z});
  }
  return out;
}

void expect_valid_simplified(GeometryInformation* in, GeometryInformation* out, float ratio) {
  // An ASSERT in this helper leaves only the helper, and the calling test goes on after it.
  ASSERT_EQ(out->surfaces.size(), in->surfaces.size()) << "surfaces kept";
  // The goal may be missed by a tenth: 20480 triangles at a ratio of 0.25 allow 5120 x 1.1 = 5632.
  EXPECT_LE(double(geometry_triangle_count(out)), double(geometry_triangle_count(in)) * ratio * 1.1);
  EXPECT_GT(geometry_triangle_count(out), 0u);
  const auto original = position_set(in);
  std::vector<bool> used(out->vertex_count, false);
  for (Surface* s : out->surfaces) {
    EXPECT_GT(s->triangle_count, 0u) << s->name;
    for (uint32_t i : surface_indices(s)) {
      ASSERT_LT(i, out->vertex_count);
      used[i] = true;
    }
  }
  for (uint32_t v = 0; v < out->vertex_count; ++v) {
    // Only vertices named by some triangle are looked up. Others are passed over, as nothing draws
    // them.
    if (used[v]) {
      const vec3 p = get_vec3(out, VertexSlot::Coords, v);
      ASSERT_TRUE(original.count({p.x, p.y, p.z})) << "vertex " << v << " is an input vertex";
    }
  }
  // Every attribute followed its vertex: normals still belong to the same points.
  Bounds bin{}, bout{};
  geometry_compute_bounds(in, &bin);
  geometry_compute_bounds(out, &bout);
  // The outermost points may themselves be removed, so the bounds are allowed to shift a little.
  expect_vec3_near(bout.min, bin.min, 0.05f, "simplified bounds");
  expect_vec3_near(bout.max, bin.max, 0.05f, "simplified bounds");
  for (GpuBuffer* b : out->buffers) {
    EXPECT_FALSE(b->dirty) << "uploaded";
  }
}

TEST_F(GeometryOps, SimplifyDenseSphere) {
  const ShapeMesh sphere = shape_mesh_create_subdivided_sphere(5);
  GeometryPtr g(geometry_from_shape_mesh(layout_of({VertexSlot::Coords, VertexSlot::Normals}), sphere));
  ASSERT_TRUE(g);
  // 20480 = 20 x 4^5, which is what five subdivisions make of 20 faces when each splits a triangle
  // into four.
  ASSERT_EQ(geometry_triangle_count(g.get()), 20480u);
  // The object on the stack borrows the geometry, which g still destroys. The same pattern is used
  // for the other simplification inputs.
  Object source;
  source.geometry = g.get();
  source.name = "sphere";
  ObjectPtr lod(object_simplify(&source, 0.25f, 0.05f));
  ASSERT_TRUE(lod);
  // The flag is 0 although the geometry was newly made for this object, so whoever takes the
  // result has to destroy the geometry explicitly.
  EXPECT_EQ(lod->owns_geometry, 0);
  EXPECT_LT(geometry_triangle_count(lod->geometry), 20480u / 2);
  expect_valid_simplified(g.get(), lod->geometry, 0.25f);
  // Normals went with their points: on the unit sphere each normal is its position.
  for (uint32_t v = 0; v < lod->geometry->vertex_count; ++v) {
    const vec3 p = get_vec3(lod->geometry, VertexSlot::Coords, v);
    const vec3 n = get_vec3(lod->geometry, VertexSlot::Normals, v);
    ASSERT_NEAR(p.x, n.x, 1e-5f);
    ASSERT_NEAR(p.y, n.y, 1e-5f);
    ASSERT_NEAR(p.z, n.z, 1e-5f);
  }
  // The vertices are numbered in order of first use.
  const std::vector<uint32_t> indices = surface_indices(lod->geometry->surfaces[0]);
  // next is the number of vertices seen so far, and so the only new index allowed. The sequence 0,
  // 1, 2, 2, 1, 3 passes, while 0, 2 fails at once because 1 was skipped.
  uint32_t next = 0;
  for (uint32_t i : indices) {
    ASSERT_LE(i, next);
    if (i == next) {
      ++next;
    }
  }
  EXPECT_EQ(next, lod->geometry->vertex_count) << "one surface: every vertex used, none left over";
  // The object's bounds come from the new geometry.
  expect_vec3_near(lod->bounds.max, {1, 1, 1}, 0.05f, "object bounds");
  // Successive lighter levels, as the model import builds them.
  ObjectPtr lod2(object_simplify(lod.get(), 0.5f, 0.075f));
  ASSERT_TRUE(lod2);
  EXPECT_LT(geometry_triangle_count(lod2->geometry), geometry_triangle_count(lod->geometry));
}

TEST_F(GeometryOps, SimplifyKeepsEverySurface) {
  // A dense torus split into two surfaces by ring.
  GeometryPtr whole(mesh_create_torus(layout_of({VertexSlot::Coords, VertexSlot::UV0}), 2, 0.5f, 96, 48));
  ASSERT_TRUE(whole);
  const std::vector<uint32_t> all = surface_indices(whole->surfaces[0]);
  GeometryPtr g(geometry_create(int32_t(whole->vertex_count), 1, 1024, 2, whole->layout));
  ASSERT_TRUE(g);
  for (size_t i = 0; i < g->buffers.size(); ++i) {
    // The layout and the vertex count are those of the whole torus, so the buffers match one to
    // one. Both surfaces then index the same vertices.
    std::memcpy(g->buffers[i]->shadow, whole->buffers[i]->shadow, g->buffers[i]->size);
  }
  for (size_t t = 0; t < all.size(); t += 3) {
    // t is a position in the index list and goes up in threes, so a triangle goes to one surface
    // as a whole even if the middle of the list falls inside it.
    surface_add_triangle(g->surfaces[t < all.size() / 2 ? 0 : 1], all[t], all[t + 1], all[t + 2]);
  }
  Object source;
  source.geometry = g.get();
  ObjectPtr lod(object_simplify(&source, 0.3f, 0.05f));
  ASSERT_TRUE(lod);
  expect_valid_simplified(g.get(), lod->geometry, 0.3f);
  for (size_t s = 0; s < 2; ++s) {
    EXPECT_LT(lod->geometry->surfaces[s]->triangle_count, g->surfaces[s]->triangle_count) << "surface " << s;
  }
  // UVs followed their vertices: the torus's UV (l / N2, j / N1) is a function of
  // the position, so equal positions have equal UVs in both geometries.
  std::map<std::tuple<float, float, float>, std::pair<float, float>> uv_of;
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    const vec3 p = get_vec3(g.get(), VertexSlot::Coords, v);
    vec2 uv;
    std::memcpy(&uv, geometry_uv0_data(g.get(), v), sizeof uv);
    uv_of[{p.x, p.y, p.z}] = {uv.x, uv.y};
  }
  for (Surface* s : lod->geometry->surfaces) {
    for (uint32_t i : surface_indices(s)) {
      const vec3 p = get_vec3(lod->geometry, VertexSlot::Coords, i);
      vec2 uv;
      std::memcpy(&uv, geometry_uv0_data(lod->geometry, i), sizeof uv);
      // at() throws for a position the input does not have, so a moved vertex makes the test fail
      // instead of being compared with a made-up UV.
      const auto expected = uv_of.at({p.x, p.y, p.z});
      ASSERT_EQ(uv.x, expected.first);
      ASSERT_EQ(uv.y, expected.second);
    }
  }
}

TEST_F(GeometryOps, SimplifyFailures) {
  // This object has no geometry set, and it is refused like a null object.
  Object nothing;
  EXPECT_EQ(object_simplify(nullptr, 0.5f, 0.01f), nullptr);
  EXPECT_EQ(object_simplify(&nothing, 0.5f, 0.01f), nullptr);

  // Missing the goal: a sphere cannot lose 99 % of its triangles within a tiny error.
  GeometryPtr sphere(geometry_from_shape_mesh(layout_of({VertexSlot::Coords}), shape_mesh_create_subdivided_sphere(3)));
  ASSERT_TRUE(sphere);
  Object s;
  s.geometry = sphere.get();
  // The error limit stops the simplification long before 1 % is reached. The result is then null,
  // not a mesh that was only partly reduced.
  EXPECT_EQ(object_simplify(&s, 0.01f, 1e-6f), nullptr);

  struct Row {
    const char* what;
    VertexLayout layout;
    std::vector<uint32_t> indices;
    const char* logged;
  };
  const Row rows[] = {
      {"index past the vertices", layout_of({VertexSlot::Coords}), {0, 1, 7}, "names vertex 7 of 3"},
      {"no positions", layout_of({VertexSlot::Normals}), {0, 1, 2}, "no readable positions"},
  };
  for (const Row& r : rows) {
    GeometryPtr g(geometry_create(3, 1, 1024, 1, r.layout));
    ASSERT_TRUE(g);
    // Index 7 is accepted here although there are only 3 vertices, so the simplification has to
    // check the indices before it uses them to read positions.
    surface_add_triangle(g->surfaces[0], r.indices[0], r.indices[1], r.indices[2]);
    Object o;
    o.geometry = g.get();
    LogCapture log;
    EXPECT_EQ(object_simplify(&o, 0.5f, 0.01f), nullptr) << r.what;
    EXPECT_TRUE(log.contains(r.logged)) << r.what << ": " << log.text();
  }
}

// ---- geometry held on the device only ----

// A wavy grid of n x n quads: positions, normals (the positions scaled, to tell
// them apart) and one surface.
struct GridData {
  std::vector<vec3> positions, normals;
  std::vector<uint32_t> indices;
};
// Gives (n + 1)² vertices and 2n² triangles: 169 and 288 for n = 12.
GridData wavy_grid(int n) {
  GridData d;
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      const vec3 p{static_cast<float>(x), static_cast<float>(y), 0.4f * std::sin(0.8f * x) * std::cos(0.6f * y)};
      d.positions.push_back(p);
      d.normals.push_back({p.x * 0.5f, p.y * 0.5f, p.z * 0.5f});
    }
  }
  const auto row = static_cast<uint32_t>(n + 1);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const uint32_t i = static_cast<uint32_t>(y) * row + static_cast<uint32_t>(x);
      // Each quad becomes two triangles along the diagonal from i to i + row + 1. With n = 2 a row
      // has 3 vertices, and the first quad gives 0, 1, 4 and 0, 4, 3.
      d.indices.insert(d.indices.end(), {i, i + 1, i + row + 1, i, i + row + 1, i + row});
    }
  }
  return d;
}

// The grid as an importer makes it: buffers holding the data on the device only.
GeometryPtr device_only(const GridData& d) {
  const auto n = static_cast<uint32_t>(d.positions.size());
  // The layout starts empty because attributes named here would be given CPU copies at creation.
  // They are added below by the call that puts the data into the buffer directly, n x 12 bytes for
  // each.
  GeometryPtr g(geometry_create(static_cast<int32_t>(n), 1, 1024, 1, VertexLayout{}));
  geometry_add_attribute_holding(g.get(), vertex_attribute_builtin(VertexSlot::Coords), d.positions.data(), n * 12);
  geometry_add_attribute_holding(g.get(), vertex_attribute_builtin(VertexSlot::Normals), d.normals.data(), n * 12);
  EXPECT_TRUE(surface_set_triangles(g->surfaces[0], d.indices.data(), static_cast<uint32_t>(d.indices.size() / 3)));
  geometry_upload_dirty(g.get());
  return g;
}

// The same grid built on the CPU copies, as a primitive is.
GeometryPtr with_cpu_copies(const GridData& d) {
  GeometryPtr g = geometry_of(d.positions, d.indices);
  for (uint32_t v = 0; v < d.normals.size(); ++v) set_vec3(g.get(), VertexSlot::Normals, v, d.normals[v]);
  // The upload leaves the CPU copies in place, so from here both kinds of grid hold the same data
  // on the device and differ only in the copies.
  geometry_upload_dirty(g.get());
  return g;
}

// One remaining copy is enough for true, so false means that none is left. A surface may have no
// index buffer yet, hence the null check.
bool holds_cpu_copies(const GeometryInformation* g) {
  for (const GpuBuffer* b : g->buffers) {
    if (b->shadow) return true;
  }
  for (const Surface* s : g->surfaces) {
    if (s->index_buffer && s->index_buffer->shadow) return true;
  }
  return false;
}

// What the device holds of a geometry once its CPU copies are uploaded: its
// positions, normals and every surface's triangles in use.
std::vector<uint8_t> device_holds(GeometryInformation* g) {
  // Edits that so far exist only in the CPU copies must reach the device first, or the bytes read
  // back would be out of date.
  geometry_upload_dirty(g);
  std::vector<uint8_t> out;
  for (const char* name : {"VTXCoords", "VTXNormals"}) {
    std::vector<uint8_t> bytes = geomtest::read_back(geometry_find_attribute(g, name));
    // Buffers can be larger than their contents after growth, and the two grids may have different
    // room to spare. Cutting to the vertices in use, 12 bytes each, keeps unused bytes out of the
    // comparison; the index buffers below are cut in the same way.
    bytes.resize(std::size_t{g->vertex_count} * 12);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  for (Surface* s : g->surfaces) {
    std::vector<uint8_t> bytes = geomtest::read_back(s->index_buffer);
    bytes.resize(std::size_t{s->triangle_count} * 12);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// An imported mesh's geometry keeps its data on the device only: no CPU copies,
// index buffers of exactly its triangles. Every CPU operation on it sees that
// data, as on the same geometry built on its CPU copies: those that edit it read
// the copies back and keep them; those that only read it (clone, append's
// source, simplification) free what they read back, leaving it as it was.
TEST_F(GeometryOps, OperationsOnAGeometryHeldOnTheDeviceOnlySeeWhatTheDeviceHolds) {
  const GridData grid = wavy_grid(12);
  {
    GeometryPtr g = device_only(grid);
    EXPECT_FALSE(holds_cpu_copies(g.get()));
    // 288 triangles make 864 indices, or 3456 bytes. surface_set_triangles leaves no spare room,
    // unlike surface_add_triangle, which grows by the rule.
    EXPECT_EQ(g->surfaces[0]->index_buffer->size, grid.indices.size() * 4) << "exactly its triangles";
    EXPECT_EQ(g->surfaces[0]->capacity, g->surfaces[0]->triangle_count);
    // The temporary geometry lives until the end of the full expression, so the pointer taken from
    // it stays valid during the call.
    EXPECT_EQ(device_holds(g.get()), device_holds(with_cpu_copies(grid).get()));
    // The slot exists, but the pointer is null because there is no CPU copy. Code that wants to
    // read such a geometry has to ask for the copies first.
    EXPECT_EQ(geometry_attribute_data(g.get(), VertexSlot::Coords, 0), nullptr) << "nothing read back unasked";
  }
  const GridData small = wavy_grid(2);
  // Each run is applied to both kinds of geometry and returns the bytes of its result: the new or
  // receiving geometry where the one under test is only read, and that geometry itself where it is
  // edited.
  const struct {
    const char* what;
    bool reads_only;  // the operation leaves the geometry without CPU copies
    std::function<std::vector<uint8_t>(GeometryInformation*)> run;
  } rows[] = {
      {"clone", true,
       [](GeometryInformation* g) {
         GeometryPtr c(geometry_clone(g));
         return device_holds(c.get());
       }},
      {"append as the source", true,
       [&](GeometryInformation* g) {
         GeometryPtr to = with_cpu_copies(small);
         geometry_append(to.get(), g);
         return device_holds(to.get());
       }},
      {"append as the destination", false,
       [&](GeometryInformation* g) {
         GeometryPtr from = with_cpu_copies(small);
         geometry_append(g, from.get());
         return device_holds(g);
       }},
      {"grown to hold more vertices", false,
       [](GeometryInformation* g) {
         // The request is 169 x 3 = 507 vertices, more than either grid was made for. The vertex
         // count does not change, so the bytes compared are the old contents, which must survive
         // the move to a larger buffer.
         EXPECT_GE(geometry_reserve(g, g->vertex_count * 3), g->vertex_count * 3);
         return device_holds(g);
       }},
      {"a surface grown by a triangle", false,
       [](GeometryInformation* g) {
         // The device-only surface is exactly full, so a single triangle forces it to grow. Its
         // old indices have to be read back first, or the larger buffer would lose them.
         EXPECT_NE(surface_add_triangle(g->surfaces[0], 0, 1, 2), UINT32_MAX);
         return device_holds(g);
       }},
      {"normals rebuilt", false,
       [](GeometryInformation* g) {
         geometry_rebuild_normals(g);
         return device_holds(g);
       }},
      {"simplified", true,
       [](GeometryInformation* g) {
         Object source;
         source.geometry = g;
         ObjectPtr lod(object_simplify(&source, 0.5f, 0.05f));
         // A failed simplification gives an empty result, which the check below rejects. Without
         // that check, two failures would compare as equal.
         return lod ? device_holds(lod->geometry) : std::vector<uint8_t>{};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both geometries are made anew for each row, because the editing rows change them and leave
    // CPU copies behind.
    GeometryPtr cpu = with_cpu_copies(grid);
    GeometryPtr device = device_only(grid);
    const std::vector<uint8_t> expected = row.run(cpu.get());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(row.run(device.get()), expected);
    // This checks both directions: a reader that leaves copies behind fails, and so does an editor
    // that drops them.
    EXPECT_EQ(holds_cpu_copies(device.get()), !row.reads_only);
  }
  // A reader's scope: the copies are there while it lasts, equal to the data,
  // and gone after it; copies the geometry had stay.
  GeometryPtr g = device_only(grid);
  {
    // The object needs a name. An unnamed temporary would end with its own statement, and the
    // copies would be gone before the loop reads them.
    const GeometryHostRead read(g.get());
    // get_vec3 reads the CPU copies, so the test must stop here if they could not be read back.
    ASSERT_TRUE(read.ok());
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      expect_vec3_near(get_vec3(g.get(), VertexSlot::Coords, v), grid.positions[v], 0, "position");
    }
    EXPECT_EQ(surface_indices(g->surfaces[0]), grid.indices);
  }
  EXPECT_FALSE(holds_cpu_copies(g.get()));
  GeometryPtr cpu = with_cpu_copies(grid);
  { const GeometryHostRead read(cpu.get()); }
  // The scope frees only what it read back itself. Freeing copies that were there before could
  // lose edits not yet uploaded.
  EXPECT_TRUE(holds_cpu_copies(cpu.get()));
  // Unlike the scope above, this call leaves the copies with the geometry after it returns, which
  // is what editing needs.
  EXPECT_TRUE(geometry_host_copies_read(g.get()));
  EXPECT_TRUE(holds_cpu_copies(g.get()));
  EXPECT_EQ(surface_indices(g->surfaces[0]), grid.indices);
}

}  // namespace
