// glTF import on the device: the same content as ".gltf" and ".glb" becomes the same
// objects with uploaded geometry (one object per level of detail, surfaces, skinning
// attributes with their rest copies); re-import reuses objects and textures; images
// become textures and file images are shared across projects through the cache;
// reload replaces records and tells the listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/model_import_gpu.h"
#include "geometry_test_util.h"
#include "support/asset_gpu_env.h"
#include "support/asset_reads.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "support/knot_model.h"
#include "support/test_env.h"
#include "system/data.h"

namespace gltf_gpu_test {

namespace {

using geomtest::read_back;

// GPU bytes of the first `bytes` bytes of a buffer.
std::vector<uint8_t> gpu_prefix(GpuBuffer* buffer, std::size_t bytes) {
  std::vector<uint8_t> all = read_back(buffer);
  if (all.size() < bytes) {
    ADD_FAILURE() << "buffer of " << all.size() << " bytes, " << bytes << " expected";
    return all;
  }
  all.resize(bytes);
  return all;
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<std::string> layout_names(const GeometryInformation* g) {
  std::vector<std::string> names;
  for (const VertexAttribute& a : g->layout) names.push_back(a.name);
  return names;
}

std::vector<std::string> layout_names_of(const ImportedMesh& mesh) {
  std::vector<std::string> names;
  for (const VertexAttribute& a : imported_mesh_layout(mesh)) names.push_back(a.name);
  return names;
}

// What the GPU holds of an object equals the CPU mesh it was made from.
void expect_object_is_mesh(Object* object, const ImportedMesh& mesh, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_NE(object, nullptr);
  GeometryInformation* g = object->geometry;
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(object->name, mesh.name);
  EXPECT_EQ(object->owns_geometry, 1);
  EXPECT_EQ(g->vertex_count, mesh.vertex_count);
  EXPECT_EQ(layout_names(g), layout_names_of(mesh));
  const std::size_t n = mesh.vertex_count;
  // The device holds the mesh, and nothing else does: no CPU copy of any buffer.
  for (const GpuBuffer* b : g->buffers) EXPECT_EQ(b->shadow, nullptr);
  EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, "VTXCoords"), n * 12), bytes_of(mesh.positions));
  EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, "VTXNormals"), n * 12), bytes_of(mesh.normals));
  if (!mesh.colors.empty()) {
    EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, "VTXAlbedo"), n * 12), bytes_of(mesh.colors));
  }
  if (!mesh.uv0.empty()) {
    EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, "VTXUV0"), n * 8), bytes_of(mesh.uv0));
  }
  if (mesh.has_skinning()) {
    EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, "VTXBonesWeights"), n * 16), bytes_of(mesh.bones_weights));
    EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, kRestPositionsAttribute), n * 12), bytes_of(mesh.positions));
    EXPECT_EQ(gpu_prefix(geometry_find_attribute(g, kRestNormalsAttribute), n * 12), bytes_of(mesh.normals));
  }
  ASSERT_EQ(g->surfaces.size(), mesh.surfaces.size());
  for (std::size_t s = 0; s < mesh.surfaces.size(); ++s) {
    Surface* surface = g->surfaces[s];
    EXPECT_EQ(surface->name, mesh.surfaces[s].name);
    EXPECT_EQ(surface->triangle_count, mesh.surfaces[s].triangle_count());
    EXPECT_FLOAT_EQ(surface->diffuse.x, mesh.surfaces[s].color.x);
    EXPECT_FLOAT_EQ(surface->emissive[0], 0.0f);
    EXPECT_EQ(gpu_prefix(surface->index_buffer, mesh.surfaces[s].indices.size() * 4),
              bytes_of(mesh.surfaces[s].indices));
    EXPECT_EQ(surface->index_buffer->shadow, nullptr);
    EXPECT_EQ(surface->index_buffer->size, std::max<std::size_t>(mesh.surfaces[s].indices.size() * 4, 12))
        << "made for its triangles, no more";
  }
  EXPECT_FLOAT_EQ(object->bounds.max.x, mesh.bounds.max.x);
  EXPECT_FLOAT_EQ(object->bounds.min.y, mesh.bounds.min.y);
}

ObjectResource* object_record(const std::string& name) {
  Resource* r = registry_find(current_registry(), name);
  return r && r->type == ResourceType::Object ? static_cast<ObjectResource*>(r) : nullptr;
}

TextureResource* texture_record(const std::string& name) {
  Resource* r = registry_find(current_registry(), name);
  return r && r->type == ResourceType::Texture ? static_cast<TextureResource*>(r) : nullptr;
}

class GltfGpu : public AssetGpuTest {
 protected:

  // The CPU meshes of the file, as the reference of the GPU objects.
  std::map<uint32_t, ImportedObject> reference(const std::string& path) {
    GltfFile file;
    EXPECT_TRUE(gltf_file_load(path, &file));
    return cgltf_load_objects(file, {0, 1, 2});
  }
};

TEST_F(GltfGpu, EmbeddedAndBinaryFilesImportToTheSameGpuObjects) {
  gltftest::write_standard_files(assets);
  struct Summary {
    std::vector<std::string> names;
    std::vector<std::size_t> levels;
    std::vector<std::vector<uint8_t>> positions;  // GPU bytes of every level's positions
    bool operator==(const Summary&) const = default;
  };
  std::map<std::string, Summary> summaries;
  for (const std::string file : {"scene.gltf", "scene.glb"}) {
    SCOPED_TRACE(file);
    enter_project(file);
    const std::string path = "models/" + file;
    ASSERT_TRUE(gltf_import_file(path)) << log.text();
    std::map<uint32_t, ImportedObject> cpu = reference(path);
    ASSERT_EQ(cpu.size(), 3u);
    Summary& summary = summaries[file];
    const char* suffixes[] = {"/mesh/0/Grid", "/mesh/1/<unnamed>", "/mesh/2/Skinned"};
    GltfScene* scene = nullptr;
    for (uint32_t i = 0; i < 3; ++i) {
      ObjectResource* record = object_record(file + suffixes[i]);
      ASSERT_NE(record, nullptr) << suffixes[i];
      const std::vector<ImportedMesh>& levels = cpu[i].levels;
      ASSERT_EQ(record->objects.size(), levels.size()) << "one object per level of detail";
      summary.names.push_back(record->name.substr(file.size()));
      summary.levels.push_back(levels.size());
      for (std::size_t l = 0; l < levels.size(); ++l) {
        expect_object_is_mesh(record->objects[l], levels[l], record->name + " level " + std::to_string(l));
        summary.positions.push_back(read_back(geometry_find_attribute(record->objects[l]->geometry, "VTXCoords")));
      }
      // Every object of every mesh, each level included, points to the one scene of
      // this import, so that a level of detail can be posed too.
      if (!scene) scene = record->objects[0]->gltf_scene;
      ASSERT_NE(scene, nullptr);
      for (Object* object : record->objects) EXPECT_EQ(object->gltf_scene, scene);
    }
    // The grid and the strip have lighter levels (the strip's keeps its skinning
    // attributes), the two loose triangles do not.
    EXPECT_EQ(summary.levels, (std::vector<std::size_t>{5, 1, 2}));
    // The skinned mesh carries the joints, weights and rest copies; the others do not.
    EXPECT_EQ(layout_names(object_record(file + suffixes[2])->objects[0]->geometry),
              (std::vector<std::string>{"VTXNormals", "VTXCoords", "VTXBonesWeights", "VTXCoordsCopy",
                                        "VTXNormalsCopy"}));
    EXPECT_EQ(layout_names(object_record(file + suffixes[0])->objects[0]->geometry),
              (std::vector<std::string>{"VTXNormals", "VTXCoords", "VTXUV0"}));
    EXPECT_EQ(layout_names(object_record(file + suffixes[1])->objects[0]->geometry),
              (std::vector<std::string>{"VTXNormals", "VTXCoords", "VTXAlbedo"}));
  }
  EXPECT_EQ(summaries["scene.gltf"], summaries["scene.glb"]);
}

// The GPU build frees each level's CPU data once the level's object holds it, so
// that a model is not held twice over while it loads; an import asked for its
// result (the editor's Add) gets the records, whose objects hold every level,
// and no CPU copy of the levels kept to the import's end.
TEST_F(GltfGpu, EachLevelsCpuDataGoesOnceItsObjectIsMadeAndAResultNamesTheRecords) {
  gltftest::write_standard_files(assets);
  std::map<uint32_t, ImportedObject> cpu = reference("models/scene.gltf");
  ASSERT_EQ(cpu.count(0), 1u);
  const ImportedObject grid = cpu[0];
  ASSERT_EQ(grid.levels.size(), 5u);
  ImportedObject handed = grid;
  std::vector<Object*> objects = gltf_build_objects(handed);
  ASSERT_EQ(objects.size(), grid.levels.size());
  for (std::size_t l = 0; l < objects.size(); ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(handed.levels[l].vertex_count, 0u);
    EXPECT_TRUE(handed.levels[l].positions.empty() && handed.levels[l].surfaces.empty()) << "the level's data went";
    expect_object_is_mesh(objects[l], grid.levels[l], "level " + std::to_string(l));
    object_destroy_with_geometry(objects[l]);
  }

  enter_project("result");
  GltfImport result;
  ASSERT_TRUE(gltf_import_into(current_registry(), "models/scene.gltf", gltf_gpu_hooks(), &result));
  ASSERT_EQ(result.meshes.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(result.meshes[i].created);
    EXPECT_TRUE(result.meshes[i].object.levels.empty()) << "no CPU copy of the levels";
    ASSERT_NE(result.meshes[i].record, nullptr);
    const std::vector<ImportedMesh>& levels = cpu[i].levels;
    ASSERT_EQ(result.meshes[i].record->objects.size(), levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) {
      expect_object_is_mesh(result.meshes[i].record->objects[l], levels[l], "level " + std::to_string(l));
    }
  }
}

// An import outside a frame records the device work of all its objects (each
// buffer's clear or upload, each geometry's record) on a few command buffers, not
// on one each: a frame slot keeps every command buffer it ever handed out, with
// the driver's memory for it. The objects hold their meshes all the same.
TEST_F(GltfGpu, AModelOfManySmallMeshesIsRecordedOnAFewCommandBuffers) {
  const std::filesystem::path models = std::filesystem::path(dataBasePath()) / "models";
  std::filesystem::create_directories(models);
  constexpr uint32_t kMeshes = 300;
  ASSERT_TRUE(knotmodel::write_sheets(models / "parts.gltf", "parts.bin", kMeshes, 20, 10, false));
  enter_project("parts");
  const CommandPoolRing& ring = GFXAPI::GetDeviceContext().command_ring;
  const uint32_t handed_before = ring.next_index;
  ASSERT_TRUE(gltf_import_file("models/parts.gltf")) << log.text();
  EXPECT_LE(ring.next_index - handed_before, 3u) << kMeshes << " meshes of five levels";
  GltfFile file;
  ASSERT_TRUE(gltf_file_load("models/parts.gltf", &file));
  std::map<uint32_t, ImportedObject> cpu = cgltf_load_objects(file, {0, kMeshes / 2, kMeshes - 1});
  for (const auto& [index, object] : cpu) {
    const std::string name = fmt::format("parts.gltf/mesh/{0}/Part{0}", index);
    ObjectResource* record = object_record(name);
    ASSERT_NE(record, nullptr) << name;
    ASSERT_EQ(record->objects.size(), object.levels.size()) << name;
    ASSERT_EQ(object.levels.size(), 5u);
    for (std::size_t l = 0; l < object.levels.size(); ++l) {
      expect_object_is_mesh(record->objects[l], object.levels[l], name + " level " + std::to_string(l));
    }
  }
}

// A second import of the file reads nothing and makes nothing: the records keep
// their objects, textures and scene.
TEST_F(GltfGpu, ReimportReadsNothingAndKeepsObjectsTexturesAndScene) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  const std::size_t records = current_registry()->records.size();
  std::vector<ObjectResource*> first_records;
  std::vector<Object*> first_objects;
  for (const char* name : {"scene.gltf/mesh/0/Grid", "scene.gltf/mesh/1/<unnamed>", "scene.gltf/mesh/2/Skinned"}) {
    first_records.push_back(object_record(name));
    ASSERT_NE(first_records.back(), nullptr);
    first_objects.push_back(first_records.back()->objects.at(0));
  }
  GltfScene* first_scene = first_objects[0]->gltf_scene;
  TextureResource* checker = texture_record("scene.gltf/images/0/checker");
  ASSERT_NE(checker, nullptr);
  Texture* checker_texture = checker->texture;
  const int32_t next_texture = texture_next_id();

  const std::size_t buffers = gpu_buffer_registry_size();
  testenv::AssetReads reads;
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  EXPECT_EQ(reads.of("scene.gltf"), 0u) << "not read again";
  EXPECT_EQ(current_registry()->records.size(), records);
  for (std::size_t i = 0; i < first_records.size(); ++i) {
    ObjectResource* again = object_record(first_records[i]->name);
    EXPECT_EQ(again, first_records[i]);
    ASSERT_FALSE(again->objects.empty());
    EXPECT_EQ(again->objects[0], first_objects[i]) << "reused, not rebuilt";
    EXPECT_EQ(again->objects[0]->gltf_scene, first_scene) << "the scene of the one import";
  }
  EXPECT_EQ(texture_record("scene.gltf/images/0/checker"), checker);
  EXPECT_EQ(checker->texture, checker_texture);
  EXPECT_EQ(texture_next_id(), next_texture) << "no texture made for a reused image";
  EXPECT_EQ(gpu_buffer_registry_size(), buffers) << "no geometry made for a reused mesh";
}

TEST_F(GltfGpu, ImagesBecomeTexturesAndFileImagesAreSharedAcrossProjects) {
  gltftest::write_standard_files(assets);
  enter_project("a");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();

  struct Case {
    const char* name;
    int32_t width, height;
    uint8_t r, g, b;
    bool cached;  // read from a file URI
  };
  const Case cases[] = {
      {"scene.gltf/images/0/checker", 2, 2, 200, 10, 20, false},
      {"scene.gltf/images/1/wood grain.png", 4, 3, 1, 2, 3, true},
  };
  std::map<std::string, Texture*> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureResource* record = texture_record(c.name);
    ASSERT_NE(record, nullptr);
    Texture* t = record->texture;
    ASSERT_NE(t, nullptr);
    first[c.name] = t;
    EXPECT_EQ(t->width, c.width);
    EXPECT_EQ(t->height, c.height);
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->colour_image, 1) << "an 8-bit colour image";
    if (c.cached) {
      EXPECT_EQ(gltf_image_cache_find("models/wood grain.png"), t);
    }
    // The whole chain is there and every level holds the image's solid colour.
    EXPECT_EQ(t->mip_count, texture_mip_count_for(c.width, c.height));
    for (int32_t mip = 0; mip < t->mip_count; ++mip) {
      SCOPED_TRACE(testing::Message() << "mip " << mip);
      const int32_t w = std::max(1, c.width >> mip), h = std::max(1, c.height >> mip);
      std::vector<uint8_t> texels;
      ASSERT_TRUE(texture_read_level_now(t->id, mip, 0, &texels));
      ASSERT_EQ(texels.size(), static_cast<std::size_t>(w * h * 4));
      for (std::size_t p = 0; p < texels.size(); p += 4) {
        ASSERT_EQ(texels[p], c.r) << "texel " << p / 4;
        ASSERT_EQ(texels[p + 1], c.g);
        ASSERT_EQ(texels[p + 2], c.b);
        ASSERT_EQ(texels[p + 3], 255);
      }
    }
  }

  // Another project importing the same file: the file image comes from the cache,
  // the image held in the file is made again.
  enter_project("b");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  EXPECT_EQ(texture_record(cases[1].name)->texture, first[cases[1].name]);
  ASSERT_NE(texture_record(cases[0].name)->texture, nullptr);
  EXPECT_NE(texture_record(cases[0].name)->texture, first[cases[0].name]);
}

// Images that read one file, however their URIs name it (a folder the import
// drops, a link, another hard link), in one glTF file or another and in one
// project or another, decode it once and share its texture, each keeping its own
// record; the images of a missing file are said once.
TEST_F(GltfGpu, ImagesReadingOneFileDecodeItOnceAndShareItsTexture) {
  gltftest::write_wood_grain_image(assets);
  const std::filesystem::path models = std::filesystem::path(dataBasePath()) / "models";
  std::filesystem::create_symlink("wood grain.png", models / "link.png");
  std::filesystem::create_hard_link(models / "wood grain.png", models / "hard.png");
  auto images_only = [](const std::vector<std::string>& uris) {
    gltftest::json doc = {{"asset", {{"version", "2.0"}}}};
    for (const std::string& uri : uris) doc["images"].push_back({{"uri", uri}});
    return doc.dump();
  };
  const std::vector<std::string> names = {"wood grain.png", "wood grain.png", "link.png",
                                          "hard.png",       "gone.png",       "gone.png"};
  assets.write("models/many.gltf", images_only({"wood%20grain.png", "textures/wood%20grain.png", "link.png", "hard.png",
                                                "gone.png", "gone.png"}));
  assets.write("models/again.gltf", images_only({"hard.png"}));
  testenv::AssetReads reads;
  const std::size_t textures_before = texture_registry_size();
  enter_project("a");
  ASSERT_TRUE(gltf_import_file("models/many.gltf")) << log.text();
  std::vector<TextureResource*> records;
  for (std::size_t i = 0; i < names.size(); ++i) {
    records.push_back(texture_record("many.gltf/images/" + std::to_string(i) + "/" + names[i]));
    ASSERT_NE(records.back(), nullptr) << i;
  }
  enter_project("b");
  ASSERT_TRUE(gltf_import_file("models/again.gltf")) << log.text();
  TextureResource* again = texture_record("again.gltf/images/0/hard.png");
  ASSERT_NE(again, nullptr);

  EXPECT_EQ(reads.of(".png"), 1u) << "one decode";
  EXPECT_EQ(texture_registry_size(), textures_before + 1);
  Texture* shared = records[0]->texture;
  ASSERT_NE(shared, nullptr) << log.text();
  EXPECT_EQ(shared->width, 4);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(records[i]->texture, shared) << i;
  EXPECT_EQ(again->texture, shared);
  EXPECT_EQ(records[4]->texture, nullptr);
  EXPECT_EQ(records[5]->texture, nullptr);
  EXPECT_EQ(log.count("file <models/gone.png> is missing"), 1u) << log.text();
  std::vector<uint8_t> texels;
  ASSERT_TRUE(texture_read_level_now(shared->id, 0, 0, &texels));
  ASSERT_GE(texels.size(), 4u);
  EXPECT_EQ(texels[0], 1);
  EXPECT_EQ(texels[2], 3);
}

// A project's registry owns what its imports made: when the project goes, its
// objects' geometry buffers and the textures of the images held in its files go
// with it, while the texture of an image file is the resource loader's, shared by
// every project naming the file, until the loader lets go of it.
TEST_F(GltfGpu, AProjectGoingReleasesTheBuffersAndTexturesItsImportsMade) {
  gltftest::write_standard_files(assets);
  auto settle = [] {
    gputest::wait_idle();
    gputest::advance_frames(4);  // every slot's deletion list comes round
  };
  // A first import makes what stays for the process (shared buffers, programs).
  Project* warm_up = project_create("warm-up");
  project_set_current(warm_up);
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  project_set_current(nullptr);
  project_destroy(warm_up);
  resources_loader_release();
  settle();
  const std::size_t buffers_before = gpu_buffer_registry_size();
  const std::size_t textures_before = texture_registry_size();

  Project* a = project_create("a");
  project_set_current(a);
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  ASSERT_TRUE(gltf_reload_objects("models/scene.gltf")) << log.text();  // the replaced records stay till the end
  const std::size_t buffers_of_one = gpu_buffer_registry_size() - buffers_before;
  EXPECT_GT(buffers_of_one, 0u);
  EXPECT_EQ(texture_registry_size(), textures_before + 2) << "the held image and the file image";
  Project* b = project_create("b");
  project_set_current(b);
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  Texture* shared = texture_record("scene.gltf/images/1/wood grain.png")->texture;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(texture_registry_size(), textures_before + 3) << "the file image comes from the cache";
  const std::size_t buffers_of_b = gpu_buffer_registry_size() - buffers_before - buffers_of_one;
  EXPECT_GT(buffers_of_b, 0u);

  project_set_current(nullptr);
  project_destroy(a);
  settle();
  EXPECT_EQ(texture_registry_size(), textures_before + 2);
  EXPECT_EQ(gpu_buffer_registry_size(), buffers_before + buffers_of_b);
  EXPECT_EQ(gltf_image_cache_find("models/wood grain.png"), shared);

  project_destroy(b);
  settle();
  EXPECT_EQ(texture_registry_size(), textures_before + 1) << "the file image stays the loader's";
  EXPECT_EQ(gpu_buffer_registry_size(), buffers_before);
  EXPECT_EQ(gltf_image_cache_find("models/wood grain.png"), shared);
  resources_loader_release();
  settle();
  EXPECT_EQ(texture_registry_size(), textures_before);
}

// Two files of one name in two folders draw as two models: each record holds its
// own file's geometry (its vertex count) and its own image's texture (its texels).
TEST_F(GltfGpu, TwoFilesOfOneNameHaveTheirOwnGeometryAndTextures) {
  const struct {
    const char* folder;
    int side;
    uint8_t red;
  } models[] = {{"projects/ka", 4, 200}, {"projects/kb", 6, 20}};
  for (const auto& m : models) gltftest::write_downloaded_model(assets, m.folder, m.side, m.red, 30, 40);
  enter_project("p");
  testenv::AssetReads reads;
  for (const auto& m : models) ASSERT_TRUE(gltf_import_file(std::string(m.folder) + "/model.gltf")) << log.text();
  EXPECT_EQ(reads.of("knot.png"), 2u) << "one decode for each file";
  std::vector<Texture*> textures;
  for (const auto& m : models) {
    SCOPED_TRACE(m.folder);
    const std::string prefix = std::string(m.folder) + "/model.gltf";
    ObjectResource* mesh = object_record(prefix + "/mesh/0/knot");
    ASSERT_NE(mesh, nullptr);
    ASSERT_FALSE(mesh->objects.empty());
    ASSERT_NE(mesh->objects[0]->geometry, nullptr);
    EXPECT_EQ(mesh->objects[0]->geometry->vertex_count, static_cast<uint32_t>(m.side * m.side));
    TextureResource* image = texture_record(prefix + "/images/0/knot.png");
    ASSERT_TRUE(image && image->texture) << log.text();
    textures.push_back(image->texture);
    std::vector<uint8_t> texels;
    ASSERT_TRUE(texture_read_level_now(image->texture->id, 0, 0, &texels));
    ASSERT_GE(texels.size(), 4u);
    EXPECT_EQ(texels[0], m.red) << "its own file's texels";
    EXPECT_EQ(texels[1], 30);
    EXPECT_EQ(gltf_image_cache_find(std::string(m.folder) + "/knot.png"), image->texture);
  }
  EXPECT_NE(textures[0], textures[1]);
  EXPECT_NE(object_record("model.gltf/mesh/0/knot"), object_record("projects/kb/model.gltf/mesh/0/knot"));
}

TEST_F(GltfGpu, MissingImageRegistersARecordWithoutTexture) {
  const gltftest::Builder b = gltftest::standard_scene();
  assets.write("models/scene.gltf", b.gltf_embedded());  // no "wood grain.png" beside it
  enter_project("p");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  TextureResource* record = texture_record("scene.gltf/images/1/wood grain.png");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->texture, nullptr);
  EXPECT_EQ(gltf_image_cache_find("models/wood grain.png"), nullptr) << "no file, nothing cached";
  ASSERT_NE(texture_record("scene.gltf/images/0/checker"), nullptr);
  EXPECT_NE(texture_record("scene.gltf/images/0/checker")->texture, nullptr);
}

struct ReplacedLog : ResourceReplacedListener {
  std::vector<std::pair<Resource*, Resource*>> calls;
  void OnResourceReplaced(Resource* old_record, Resource* new_record) override {
    calls.emplace_back(old_record, new_record);
  }
};

TEST_F(GltfGpu, ReloadReplacesTheObjectsAndTellsTheListeners) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  ReplacedLog listener;
  registry_add_replaced_listener(current_registry(), &listener);
  const char* names[] = {"scene.gltf/mesh/0/Grid", "scene.gltf/mesh/1/<unnamed>", "scene.gltf/mesh/2/Skinned"};
  std::vector<ObjectResource*> old_records;
  for (const char* name : names) old_records.push_back(object_record(name));

  ASSERT_TRUE(gltf_reload_objects("models/scene.gltf")) << log.text();
  ASSERT_EQ(listener.calls.size(), 3u);
  std::map<uint32_t, ImportedObject> cpu = reference("models/scene.gltf");
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    ObjectResource* now = object_record(names[i]);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old_records[i]);
    EXPECT_EQ(listener.calls[i].first, old_records[i]);
    EXPECT_EQ(listener.calls[i].second, now);
    ASSERT_EQ(now->objects.size(), cpu[i].levels.size());
    expect_object_is_mesh(now->objects[0], cpu[i].levels[0], names[i]);
    EXPECT_NE(now->objects[0], old_records[i]->objects[0]);
    EXPECT_EQ(now->objects[0]->gltf_scene, nullptr) << "a reload carries no scene";
    EXPECT_NE(old_records[i]->objects[0]->gltf_scene, nullptr) << "the old record is left as it was";
  }
}

TEST_F(GltfGpu, EntryPointsRefuseWithoutProjectOrReadableFile) {
  gltftest::write_refusal_files(assets);
  for (const gltftest::RefusalCase& c : gltftest::refusal_cases()) {
    SCOPED_TRACE(c.what);
    project_set_current(c.with_project ? enter_project(c.what) : nullptr);
    EXPECT_FALSE(gltf_import_file(c.path));
    EXPECT_FALSE(gltf_reload_objects(c.path));
    if (c.with_project) {
      EXPECT_TRUE(current_registry()->records.empty());
      EXPECT_TRUE(current_components()->empty());
    }
  }
}

}  // namespace

}  // namespace gltf_gpu_test
