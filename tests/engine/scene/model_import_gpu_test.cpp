// Imported meshes as GPU geometry: layouts by attribute, unique surface names, refusal
// of meshes that break their invariants; model files through Assimp as one object with
// disjoint surface ranges; the resource loader's hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "support/image_test_log.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/mesh_capacity.h"
#include "engine/scene/gltf_gpu.h"
#include "support/gltf_test_support.h"
#include "engine/scene/model_import_gpu.h"
#include "geometry_test_util.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "engine/graph/project.h"

namespace {

using geomtest::GeometryPtr;
using geomtest::read_back;

// Keeps the layout's order, so comparing two name lists checks the order of the attributes as well
// as their presence.
std::vector<std::string> names_of(const VertexLayout& layout) {
  std::vector<std::string> names;
  for (const VertexAttribute& a : layout) names.push_back(a.name);
  return names;
}

// Indices of a surface as the GPU holds them.
std::vector<uint32_t> gpu_indices(Surface* s) {
  std::vector<uint8_t> bytes = read_back(s->index_buffer);
  // Sized by the triangle count, not by the bytes read back. If the buffer is too short nothing is
  // copied and the zeros stay, so the caller's comparison fails instead of the copy running past
  // the end.
  std::vector<uint32_t> out(s->triangle_count * 3);
  if (bytes.size() >= out.size() * 4 && !out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<vec3> gpu_vec3(GeometryInformation* g, const char* name) {
  std::vector<uint8_t> bytes = read_back(geometry_find_attribute(g, name));
  std::vector<vec3> out(g->vertex_count);
  // Takes 12 bytes per vertex, three packed floats. As with the indices, a short buffer leaves the
  // default values in place.
  if (bytes.size() >= out.size() * 12 && !out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 12);
  return out;
}

// A quad of two triangles with the attributes asked for.
ImportedMesh quad(bool colors, bool uv, bool skinned) {
  ImportedMesh m;
  m.name = "quad";
  m.vertex_count = 4;
  // The corners run counter-clockwise from the origin in the z = 0 plane, which agrees with the +z
  // normals below. Tests pick out vertex 2, at (1, 1, 0), because its x and y are both non-zero.
  m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  m.normals.assign(4, {0, 0, 1});
  if (colors) m.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  if (uv) m.uv0 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  if (skinned) {
    // Eight 16-bit values per vertex, 32 for the quad. The refusal test cuts this to 8, the share
    // of one vertex. The first value differs from vertex to vertex.
    for (uint16_t v = 0; v < 4; ++v) m.bones_weights.insert(m.bones_weights.end(), {v, 65535, 0, 0, 0, 0, 0, 0});
  }
  ImportedSurface s;
  s.name = "Paint";
  s.color = {0.25f, 0.5f, 0.75f};
  // Two triangles sharing the edge from vertex 0 to vertex 2, six indices in all.
  s.indices = {0, 1, 2, 0, 2, 3};
  m.surfaces.push_back(s);
  // Comes after the positions are filled in, since the bounds are worked out from them.
  imported_compute_bounds(m, &m.bounds);
  return m;
}

class ModelImportGpu : public GpuTest {
 protected:
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  // The process-wide state is reset before the test's own asset folder is put in use, so that
  // nothing left by an earlier test is mixed with it.
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    assets.use();
  }
  void TearDown() override {
    // The loader's caches give up their textures before the project, never
    // listed and so left by the process reset, is freed.
    resources_loader_release();
    // The current project is cleared before it is destroyed, so the global pointer never refers to
    // freed memory. Most tests make no project and pass null to project_destroy here.
    project_set_current(nullptr);
    project_destroy(project_);
    project_ = nullptr;
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  Project* project_ = nullptr;  // a test's project, freed by TearDown
};

// Builds the same quad with different attributes and compares three views of it: the planned
// layout, the footprint used for the device check, and what the GPU holds after the upload.
TEST_F(ModelImportGpu, LayoutFollowsTheAttributesTheMeshHas) {
  struct Case {
    bool colors, uv, skinned;
    std::vector<std::string> layout;
  };
  // Normals and positions are present in each case, in that order, and optional attributes follow.
  // Skinning adds three entries: the weights and a copy each of positions and normals.
  const Case cases[] = {
      {false, false, false, {"VTXNormals", "VTXCoords"}},
      {true, false, false, {"VTXNormals", "VTXCoords", "VTXAlbedo"}},
      {false, true, false, {"VTXNormals", "VTXCoords", "VTXUV0"}},
      {true, true, true,
       {"VTXNormals", "VTXCoords", "VTXAlbedo", "VTXUV0", "VTXBonesWeights", "VTXCoordsCopy", "VTXNormalsCopy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "colors " << c.colors << " uv " << c.uv << " skinned " << c.skinned);
    const ImportedMesh mesh = quad(c.colors, c.uv, c.skinned);
    EXPECT_EQ(names_of(imported_mesh_layout(mesh)), c.layout);
    // The device check before the upload counts the bytes this layout takes.
    uint32_t vertex_bytes = 0, widest = 0;
    for (const VertexAttribute& a : imported_mesh_layout(mesh)) {
      // Adds up the size of one element of each attribute, giving bytes per vertex. It is not
      // multiplied by the four vertices, which the footprint reports separately.
      vertex_bytes += vertex_attribute_element_size(a);
      widest = std::max(widest, vertex_attribute_element_size(a));
    }
    const MeshFootprint footprint = imported_mesh_footprint(mesh);
    EXPECT_EQ(footprint.vertex_bytes, vertex_bytes);
    EXPECT_EQ(footprint.widest_attribute, widest);
    EXPECT_EQ(footprint.vertices, 4u);
    EXPECT_EQ(footprint.triangles, 2u);
    GeometryPtr g(imported_mesh_create_geometry(mesh, "quad"));
    ASSERT_TRUE(g);
    EXPECT_EQ(names_of(g->layout), c.layout);
    for (GpuBuffer* b : g->buffers) {
      EXPECT_FALSE(b->dirty) << "uploaded";
      EXPECT_EQ(b->shadow, nullptr) << "the device's copy is the only one";
    }
    // Vertex 2 is (1, 1, 0), so a y of 1 shows that the positions arrived in the right buffer and
    // with the right stride.
    EXPECT_EQ(gpu_vec3(g.get(), "VTXCoords")[2].y, 1.0f);
    if (c.skinned) {
      // The rest copies sit in the custom slot and hold the rest pose.
      const int32_t rest = geometry_attribute_index(g.get(), kRestPositionsAttribute);
      // Fatal, because the index is used on the layout in the next line and is negative when the
      // attribute is absent.
      ASSERT_GE(rest, 0);
      EXPECT_EQ(g->layout[rest].id, VertexSlot::Custom0);
      EXPECT_EQ(gpu_vec3(g.get(), kRestPositionsAttribute)[2].x, 1.0f);
      EXPECT_EQ(gpu_vec3(g.get(), kRestNormalsAttribute)[3].z, 1.0f);
      EXPECT_TRUE(geometry_has_attribute(g.get(), VertexSlot::BonesWeights));
    }
    EXPECT_EQ(g->surfaces.size(), 1u);
    EXPECT_EQ(gpu_indices(g->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(g->surfaces[0]->index_buffer->shadow, nullptr);
    // Two triangles of three 4-byte indices each make 24 bytes.
    EXPECT_EQ(g->surfaces[0]->index_buffer->size, 2u * 12u) << "made for its triangles, no more";
    EXPECT_FLOAT_EQ(g->surfaces[0]->diffuse.z, 0.75f);
    GeometryRecordBytes record{};
    // The record is built a second time on the CPU and compared byte for byte with the buffer the
    // upload filled. Any change to the geometry after the upload that affected the record would
    // show as a difference.
    ASSERT_TRUE(geometry_record_build(g.get(), &record));
    EXPECT_EQ(read_back(g->info_buffer), std::vector<uint8_t>(record.begin(), record.end()))
        << "the record the draws read";
  }
}

// Surfaces of one geometry need distinct names, and a generated name must not collide with one
// that another surface already carries.
TEST_F(ModelImportGpu, RepeatedSurfaceNamesBecomeUnique) {
  ImportedMesh mesh = quad(false, false, false);
  ImportedSurface second = mesh.surfaces[0];
  second.indices = {0, 2, 3};
  mesh.surfaces[0].indices = {0, 1, 2};
  mesh.surfaces.push_back(second);
  mesh.surfaces.push_back(second);
  mesh.surfaces[2].name = "Paint (2)";  // already taken by the time the third is named
  GeometryPtr g(imported_mesh_create_geometry(mesh, "quad"));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->surfaces.size(), 3u);
  EXPECT_EQ(g->surfaces[0]->name, "Paint");
  // The second surface also asks for "Paint". That is taken by the first, and "Paint (2)" belongs
  // to the third surface even though it comes later in the list, so the next free number is 3. The
  // third keeps the name it came with.
  EXPECT_EQ(g->surfaces[1]->name, "Paint (3)");
  EXPECT_EQ(g->surfaces[2]->name, "Paint (2)");
}

// Each case breaks one rule of an otherwise valid mesh, so a refusal can be put down to that rule.
TEST_F(ModelImportGpu, MeshesThatBreakTheirInvariantsAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(ImportedMesh&);
  };
  // The quad has vertices 0 to 3, so index 4 is the first one out of range. Pushing one more index
  // makes seven, which is not a multiple of three.
  const Case cases[] = {
      {"index past the vertices", [](ImportedMesh& m) { m.surfaces[0].indices[4] = 4; }},
      {"normals short", [](ImportedMesh& m) { m.normals.pop_back(); }},
      {"colours short", [](ImportedMesh& m) { m.colors.resize(2); }},
      {"partial triangle", [](ImportedMesh& m) { m.surfaces[0].indices.push_back(1); }},
      {"no surface", [](ImportedMesh& m) { m.surfaces.clear(); }},
      {"weights short", [](ImportedMesh& m) { m.bones_weights.resize(8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh mesh for every case, with colours and weights present so that the cases that shorten
    // them have something to shorten.
    ImportedMesh mesh = quad(true, false, true);
    c.spoil(mesh);
    // Without this, the message from the previous case would satisfy the check for this one.
    log.clear();
    EXPECT_EQ(imported_mesh_create_object(mesh, "spoilt"), nullptr);
    EXPECT_TRUE(log.contains("Model <spoilt>: mesh <quad> cannot become geometry")) << log.text();
  }
}

// Vertex numbers in an OBJ file start at 1 and run on across objects, so the second object uses 5
// to 8. Its first object is a single four-cornered face and the second two triangles, yet both
// must end as six indices. The objects lie at x 0 to 1 and x 5 to 6, which lets a test tell whose
// vertices a surface uses.
const char* kTwoMeshObj =
    "mtllib parts.mtl\n"
    "o First\n"
    "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "usemtl Red\n"
    "f 1 2 3 4\n"
    "o Second\n"
    "v 5 0 2\nv 6 0 2\nv 6 1 2\nv 5 1 2\n"
    "usemtl Green\n"
    "f 5 6 7\nf 5 7 8\n";
// The caller owns what entLoadLWO returns, the geometry it made included.
struct ImportedObjectRelease {
  // Frees the geometry together with the object. A unique_ptr does not call its deleter for null,
  // so a failed import needs no special handling.
  void operator()(Object* object) const { object_destroy_with_geometry(object); }
};
using ImportedObjectPtr = std::unique_ptr<Object, ImportedObjectRelease>;

// Has to be written as models/parts.mtl, next to the OBJ file that names it in its mtllib line.
const char* kParts = "newmtl Red\nKd 1 0 0\nnewmtl Green\nKd 0 1 0\n";

// A surface's opacity comes from its material: opaque when the file says so or says
// nothing (a renderer copies 1 - opacity into its block's transparency).
TEST_F(ModelImportGpu, SurfacesTakeTheirMaterialsOpacity) {
  // Three objects of one triangle each, so the surfaces can be checked by index in file order. The
  // material Plain has no d line and covers the case where the file says nothing about opacity.
  assets.write("models/glass.obj",
               "mtllib glass.mtl\no A\nv 0 0 1\nv 1 0 1\nv 1 1 1\nusemtl Solid\nf 1 2 3\n"
               "o B\nv 0 0 2\nv 1 0 2\nv 1 1 2\nusemtl Glass\nf 4 5 6\n"
               "o C\nv 0 0 3\nv 1 0 3\nv 1 1 3\nusemtl Plain\nf 7 8 9\n");
  assets.write("models/glass.mtl",
               "newmtl Solid\nKd 1 0 0\nd 1\nnewmtl Glass\nKd 0 1 0\nd 0.25\nnewmtl Plain\nKd 0 0 1\n");
  ImportedObjectPtr object(entLoadLWO("models/glass.obj"));
  ASSERT_NE(object, nullptr) << log.text();
  GeometryInformation* g = object->geometry;
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->surfaces.size(), 3u);
  EXPECT_FLOAT_EQ(g->surfaces[0]->diffuse_alpha, 1.0f) << g->surfaces[0]->name;
  // A d of 0.25 is kept as an opacity of 0.25, not turned into the transparency of 0.75.
  EXPECT_FLOAT_EQ(g->surfaces[1]->diffuse_alpha, 0.25f) << g->surfaces[1]->name;
  EXPECT_FLOAT_EQ(g->surfaces[2]->diffuse_alpha, 1.0f) << g->surfaces[2]->name;
  // An imported mesh that names no material is opaque too.
  GeometryPtr plain(imported_mesh_create_geometry(quad(false, false, false), "quad"));
  ASSERT_TRUE(plain);
  EXPECT_FLOAT_EQ(plain->surfaces[0]->diffuse_alpha, 1.0f);
}

TEST_F(ModelImportGpu, TwoMeshObjBecomesOneObjectWithDisjointRanges) {
  assets.write("models/two.obj", kTwoMeshObj);
  assets.write("models/parts.mtl", kParts);
  ImportedObjectPtr object(entLoadLWO("models/two.obj"));
  ASSERT_NE(object, nullptr) << log.text();
  // The object is named after the file, without its folder but with the extension.
  EXPECT_EQ(object->name, "two.obj");
  GeometryInformation* g = object->geometry;
  ASSERT_NE(g, nullptr);
  // The file has no texture coordinates and no vertex colours. The materials' Kd values go to the
  // surfaces' diffuse colour, so they add no albedo attribute.
  EXPECT_EQ(names_of(g->layout), (std::vector<std::string>{"VTXNormals", "VTXCoords"}));
  ASSERT_EQ(g->surfaces.size(), 2u);
  // Surfaces take the names of their materials, Red and Green, not those of the objects, First and
  // Second.
  EXPECT_EQ(g->surfaces[0]->name, "Red");
  EXPECT_EQ(g->surfaces[1]->name, "Green");
  EXPECT_FLOAT_EQ(g->surfaces[0]->diffuse.x, 1.0f);
  EXPECT_FLOAT_EQ(g->surfaces[1]->diffuse.y, 1.0f);

  const std::vector<vec3> positions = gpu_vec3(g, "VTXCoords");
  // One ordered set of vertex indices per surface, so the first element is the smallest index used
  // and the last the largest.
  std::set<uint32_t> used[2];
  for (int s = 0; s < 2; ++s) {
    const std::vector<uint32_t> indices = gpu_indices(g->surfaces[s]);
    EXPECT_EQ(indices.size(), 6u);
    used[s].insert(indices.begin(), indices.end());
  }
  // Fatal, since the range checks below dereference the first and last elements of both sets.
  ASSERT_FALSE(used[0].empty());
  ASSERT_FALSE(used[1].empty());
  EXPECT_LT(*used[0].rbegin(), *used[1].begin()) << "disjoint ranges in mesh order";
  EXPECT_LT(*used[1].rbegin(), g->vertex_count);
  // The limits 2 and 4 lie in the gap between the two objects. An index that was not shifted when
  // the meshes were joined would fetch a vertex from the wrong side of it.
  for (uint32_t v : used[0]) EXPECT_LT(positions[v].x, 2.0f);
  for (uint32_t v : used[1]) EXPECT_GT(positions[v].x, 4.0f);
  // The second object reaches x = 6, so the bounds must cover both meshes and not just the first.
  EXPECT_FLOAT_EQ(object->bounds.max.x, 6.0f);
  // No file normals: rebuilt from the triangles, unit length along z.
  const std::vector<vec3> normals = gpu_vec3(g, "VTXNormals");
  // The absolute value accepts a normal along either +z or -z; only its direction along the axis
  // and its length are fixed.
  for (uint32_t v : used[1]) EXPECT_NEAR(std::abs(normals[v].z), 1.0f, 1e-5f);
}

// Covers an existing file of a kind the importer does not read and a path where no file was
// written. Both must fail through the same hook with their own message.
TEST_F(ModelImportGpu, UnreadableOrRefusedModelFilesGiveNoObject) {
  assets.write("models/cube.fbx", "not a model");
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"models/cube.fbx", "is not one the model importer reads"},
      {"models/none.obj", "Failed to load LWO file <models/none.obj>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log.clear();
    // A non-null dummy that is never dereferenced. Finding null afterwards proves that the hook
    // writes its output on failure too, and does not just leave it alone.
    Object* object = reinterpret_cast<Object*>(1);
    EXPECT_FALSE(model_import_object_hook(c.path, &object));
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

// Runs the whole route from a project's resource list to registered objects, with the model
// importer and the glTF importer reached through hooks.
TEST_F(ModelImportGpu, ResourceLoaderImportsThroughTheInstalledHooks) {
  assets.write("models/two.obj", kTwoMeshObj);
  assets.write("models/parts.mtl", kParts);
  const gltftest::Builder b = gltftest::standard_scene();
  assets.write("models/scene.gltf", b.gltf_embedded());
  // One entry of each sort: a model listed as an object resource, and a scene flagged to load at
  // start-up.
  assets.write("projects/p/resources.json",
               R"({"object_resources": [{"name": "Parts", "path": "models/two.obj"}],
                   "scene_uri_resources": [{"name": "Scene", "path": "models/scene.gltf", "load_on_startup": true}]})");
  project_ = project_create("p");
  // The project must be current before the load, because the look-ups below go through
  // current_registry.
  project_set_current(project_);
  // The hooks have to be in place before resources_load, which imports the start-up scene while it
  // reads the list.
  gltf_gpu_install_resource_hooks();
  ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text();

  Resource* parts = registry_find(current_registry(), "Parts");
  ASSERT_NE(parts, nullptr);
  // Fatal, because the static_cast that follows is valid only for an object resource.
  ASSERT_EQ(parts->type, ResourceType::Object);
  auto* record = static_cast<ObjectResource*>(parts);
  EXPECT_EQ(record->path, "models/two.obj");
  ASSERT_EQ(record->objects.size(), 1u);
  ASSERT_NE(record->objects[0]->geometry, nullptr);
  EXPECT_EQ(record->objects[0]->geometry->surfaces.size(), 2u);

  // Meshes of an imported scene are registered under a name built from the file name, the word
  // mesh, an index and the mesh's own name.
  Resource* grid = registry_find(current_registry(), "scene.gltf/mesh/0/Grid");
  ASSERT_NE(grid, nullptr) << "the scene marked for start-up was imported";
  ASSERT_FALSE(static_cast<ObjectResource*>(grid)->objects.empty());
  EXPECT_NE(static_cast<ObjectResource*>(grid)->objects[0]->geometry, nullptr);
}

}  // namespace
