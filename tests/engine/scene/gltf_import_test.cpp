// glTF import on the CPU: the same content as ".gltf" (embedded or external
// buffer) and ".glb" gives the same objects; registry names, reuse on
// re-import, reload with replacement notices; images; the scene record; the
// scene-graph plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/import/gltf_scene_plan.h"
#include "support/asset_reads.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "support/image_test_log.h"
#include "support/knot_model.h"
#include "system/data.h"
#include "system/load_stop.h"
#include "system/memory_give_back.h"
#include "system/strings.h"

namespace {

using gltftest::Builder;
using gltftest::json;

struct ImportFixture : ::testing::Test {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  ResourceRegistry registry;

  void write_standard(const Builder& b) {
    gltftest::write_standard_files(assets, b);
    assets.write("models/external.gltf", b.gltf_external("../buffers/external%20data.bin"));
    assets.write("buffers/external data.bin", gltftest::to_string(b.padded()));
  }

  GltfImport import(const std::string& path) {
    GltfImport result;
    EXPECT_TRUE(gltf_import_into(&registry, path, {}, &result)) << log.text();
    return result;
  }
};

// Everything of an import that does not depend on the file's name.
struct MeshSummary {
  std::string name_suffix;
  std::string mesh_name;
  std::size_t levels;
  uint32_t vertex_count;
  std::vector<std::string> surface_names;
  std::vector<uint32_t> triangles;
  std::vector<float> positions;
  bool operator==(const MeshSummary&) const = default;
};

std::vector<MeshSummary> summarise(const GltfImport& import, const std::string& file_name) {
  std::vector<MeshSummary> out;
  for (const GltfMeshImport& mesh : import.meshes) {
    MeshSummary s;
    EXPECT_EQ(mesh.resource_name.compare(0, file_name.size() + 1, file_name + "/"), 0) << mesh.resource_name;
    s.name_suffix = mesh.resource_name.substr(file_name.size());
    const ImportedMesh& level0 = mesh.object.levels.at(0);
    s.mesh_name = level0.name;
    s.levels = mesh.object.levels.size();
    s.vertex_count = level0.vertex_count;
    for (const ImportedSurface& surface : level0.surfaces) {
      s.surface_names.push_back(surface.name);
      s.triangles.push_back(surface.triangle_count());
    }
    for (const vec3& p : level0.positions) s.positions.insert(s.positions.end(), {p.x, p.y, p.z});
    out.push_back(std::move(s));
  }
  return out;
}

TEST_F(ImportFixture, EmbeddedExternalAndBinaryFilesLoadTheSameObjects) {
  write_standard(gltftest::standard_scene());
  const GltfImport embedded = import("models/scene.gltf");
  const GltfImport binary = import("models/scene.glb");
  const GltfImport external = import("models/external.gltf");

  const std::vector<MeshSummary> expected = summarise(embedded, "scene.gltf");
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0].name_suffix, "/mesh/0/Grid");
  EXPECT_EQ(expected[1].name_suffix, "/mesh/1/<unnamed>");
  EXPECT_EQ(expected[2].name_suffix, "/mesh/2/Skinned");
  EXPECT_EQ(expected[1].mesh_name, "<unnamed>");

  // The flat grid simplifies into four lighter levels; the small meshes do not.
  EXPECT_EQ(expected[0].levels, 5u);
  EXPECT_EQ(expected[1].levels, 1u);
  EXPECT_EQ(expected[0].surface_names, (std::vector<std::string>{"Red"}));
  EXPECT_EQ(expected[0].triangles, (std::vector<uint32_t>{128}));
  // Two triangles on two surfaces; the line primitive is skipped.
  EXPECT_EQ(expected[1].surface_names, (std::vector<std::string>{"Blue", "<unnamed>"}));
  EXPECT_EQ(expected[1].triangles, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(expected[1].vertex_count, 6u);
  EXPECT_TRUE(log.contains("mesh 1 primitive 2 skipped: points and lines (mode 1)"));

  EXPECT_EQ(summarise(binary, "scene.glb"), expected);
  EXPECT_EQ(summarise(external, "external.gltf"), expected);
  for (const GltfMeshImport& mesh : binary.meshes) {
    EXPECT_EQ(registry_find(&registry, mesh.resource_name), mesh.record);
    EXPECT_TRUE(mesh.created);
  }
}

TEST_F(ImportFixture, LevelsOfDetailHalveTheTrianglesAndKeepTheSurfaces) {
  write_standard(gltftest::standard_scene());
  const GltfImport result = import("models/scene.gltf");
  const ImportedObject& grid = result.meshes[0].object;
  ASSERT_EQ(grid.levels.size(), 5u);
  const double input = grid.levels[0].surfaces[0].indices.size();
  double ratio = 0.5;
  for (std::size_t l = 1; l < grid.levels.size(); ++l, ratio *= 0.5) {
    std::string why;
    EXPECT_TRUE(imported_mesh_valid(grid.levels[l], &why)) << why;
    EXPECT_EQ(grid.levels[l].surfaces.size(), 1u);
    EXPECT_EQ(grid.levels[l].surfaces[0].name, "Red");
    EXPECT_GT(grid.levels[l].surfaces[0].triangle_count(), 0u);
    EXPECT_LE(grid.levels[l].surfaces[0].indices.size(), input * ratio * 1.1) << "level " << l;
    EXPECT_EQ(grid.levels[l].uv0.size(), grid.levels[l].vertex_count);
  }
}

TEST_F(ImportFixture, AttributesAreReadWithTheirTypes) {
  write_standard(gltftest::standard_scene());
  const GltfImport result = import("models/scene.gltf");
  const ImportedMesh& grid = result.meshes[0].object.levels[0];
  ASSERT_EQ(grid.vertex_count, 81u);
  EXPECT_FLOAT_EQ(grid.uv0[80].x, 1.0f);  // normalized unsigned short 65535
  EXPECT_NEAR(grid.uv0[4].x, 0.5f, 1e-4f);
  EXPECT_FLOAT_EQ(grid.normals[10].z, 1.0f);
  EXPECT_TRUE(grid.colors.empty());
  EXPECT_FLOAT_EQ(grid.bounds.max.x, 8.0f);
  EXPECT_FLOAT_EQ(grid.bounds.max.y, 8.0f);

  const ImportedMesh& loose = result.meshes[1].object.levels[0];
  ASSERT_EQ(loose.colors.size(), 6u);
  EXPECT_FLOAT_EQ(loose.colors[0].x, 1.0f);  // normalized byte 255
  EXPECT_FLOAT_EQ(loose.colors[2].z, 1.0f);
  EXPECT_FLOAT_EQ(loose.colors[4].x, 0.0f);  // the primitive without colours
  // No primitive had normals: rebuilt from the triangles (both face +z).
  EXPECT_FLOAT_EQ(loose.normals[0].z, 1.0f);
  EXPECT_FLOAT_EQ(loose.normals[5].z, 1.0f);
  // The non-indexed triangle uses its vertices in order, after the first primitive.
  EXPECT_EQ(loose.surfaces[1].indices, (std::vector<uint32_t>{3, 4, 5}));

  const ImportedMesh& skinned = result.meshes[2].object.levels[0];
  ASSERT_EQ(skinned.bones_weights.size(), 6u * 8u);
  // Vertex 2: joints 0 and 1, half each (0.5 x 65535 truncated).
  EXPECT_EQ(skinned.bones_weights[2 * 8 + 0], 0);
  EXPECT_EQ(skinned.bones_weights[2 * 8 + 1], 32767);
  EXPECT_EQ(skinned.bones_weights[2 * 8 + 2], 1);
  EXPECT_EQ(skinned.bones_weights[2 * 8 + 3], 32767);
  EXPECT_EQ(skinned.bones_weights[5 * 8 + 0], 1);
  EXPECT_EQ(skinned.bones_weights[5 * 8 + 1], 65535);
}

// A second import of a file the registry holds whole reads nothing: it hands back
// the first import's records and scene, and builds or attaches nothing. A record
// the registry lost since (deleted in the editor) is read again, and only it: the
// import then makes a new scene for every record of the file.
TEST_F(ImportFixture, ReimportReadsNothingAndHandsBackTheFirstImport) {
  write_standard(gltftest::standard_scene());
  // The first import makes one object per level; the default hook hands each
  // record's first object the scene.
  std::vector<std::unique_ptr<Object>> made;
  GltfImportHooks make_objects;
  make_objects.build_objects = [&](const ImportedObject& object) {
    std::vector<Object*> objects;
    for (const ImportedMesh& level : object.levels) {
      made.push_back(std::make_unique<Object>());
      made.back()->name = level.name;
      objects.push_back(made.back().get());
    }
    return objects;
  };
  GltfImport first;
  ASSERT_TRUE(gltf_import_into(&registry, "models/scene.gltf", make_objects, &first));
  ASSERT_EQ(first.meshes[0].record->objects.size(), 5u);
  EXPECT_EQ(first.meshes[0].record->objects[0]->gltf_scene, first.scene);
  EXPECT_EQ(first.meshes[0].record->objects[1]->gltf_scene, nullptr);
  const std::size_t records = registry.records.size();
  GltfImportHooks nothing;
  nothing.attach_scene = [](ObjectResource*, GltfScene*) { ADD_FAILURE() << "a scene attached again"; };
  nothing.build_objects = [](const ImportedObject&) -> std::vector<Object*> {
    ADD_FAILURE() << "a reused mesh was built again";
    return {};
  };
  nothing.build_texture = [](const GltfImageImport&) -> std::shared_ptr<Texture> {
    ADD_FAILURE() << "a reused image was made again";
    return nullptr;
  };
  GltfImport second;
  {
    testenv::AssetReads reads;
    ASSERT_TRUE(gltf_import_into(&registry, "models/scene.gltf", nothing, &second));
    EXPECT_EQ(reads.of("scene.gltf"), 0u) << "the file is not read again";
    EXPECT_EQ(reads.of(".png"), 0u);
  }
  EXPECT_EQ(registry.records.size(), records);
  ASSERT_EQ(second.meshes.size(), first.meshes.size());
  for (std::size_t i = 0; i < first.meshes.size(); ++i) {
    EXPECT_FALSE(second.meshes[i].created);
    EXPECT_EQ(second.meshes[i].record, first.meshes[i].record);
    EXPECT_EQ(second.meshes[i].resource_name, first.meshes[i].resource_name);
    EXPECT_TRUE(second.meshes[i].object.levels.empty());
  }
  ASSERT_EQ(second.images.size(), first.images.size());
  for (std::size_t i = 0; i < first.images.size(); ++i) {
    EXPECT_FALSE(second.images[i].created);
    EXPECT_EQ(second.images[i].record, first.images[i].record);
  }
  EXPECT_EQ(second.scene, first.scene);

  // The record of mesh 1 deleted: the next import reads the file and makes it
  // alone, and every record of the file gets the new scene.
  ASSERT_TRUE(registry_delete_resource(&registry, first.meshes[1].record));
  std::vector<std::pair<ObjectResource*, GltfScene*>> attached;
  make_objects.attach_scene = [&](ObjectResource* record, GltfScene* scene) { attached.emplace_back(record, scene); };
  const std::size_t made_before = made.size();
  GltfImport third;
  ASSERT_TRUE(gltf_import_into(&registry, "models/scene.gltf", make_objects, &third));
  EXPECT_EQ(made.size(), made_before + 1) << "one level: the two loose triangles";
  EXPECT_FALSE(third.meshes[0].created);
  EXPECT_TRUE(third.meshes[1].created);
  EXPECT_FALSE(third.meshes[2].created);
  EXPECT_EQ(third.meshes[1].resource_name, first.meshes[1].resource_name);
  EXPECT_NE(third.scene, first.scene);
  ASSERT_EQ(attached.size(), 3u);
  for (const auto& [record, scene] : attached) EXPECT_EQ(scene, third.scene);
}

// Two files of one name in two folders (and a third at the top of the asset
// folder) are three models: each keeps a mesh and an image of its own, its own
// vertex count and its own pixels, named by its path once a second file of the
// name arrives (the first renamed in place), while the names the file's name
// gives lead to the first, as an earlier build drew it, marked superseded; each
// arrival is said once. One file named by other paths (a symbolic link, a hard
// link, a spelling with "..") reads nothing more, and the names each path gives
// find its records, none of them listed as a record of its own.
TEST_F(ImportFixture, TwoFilesOfOneNameAreTwoModelsAndOneFileNamedManyWaysIsOne) {
  const struct {
    const char* folder;
    int side;
    uint8_t red;
    const char* prefix;  // of its records' names once all three are in
  } models[] = {{"projects/ka", 4, 200, "projects/ka/model.gltf"},
                {"projects/kb", 6, 20, "projects/kb/model.gltf"},
                {"", 3, 90, "./model.gltf"}};
  for (const auto& m : models) gltftest::write_downloaded_model(assets, m.folder, m.side, m.red, 7, 9);
  std::vector<GltfImport> imports;
  for (const auto& m : models) {
    const std::string path = std::string(m.folder) + (*m.folder ? "/" : "") + "model.gltf";
    imports.push_back(import(path));
    if (imports.size() == 1) {
      EXPECT_EQ(imports[0].meshes[0].resource_name, "model.gltf/mesh/0/knot") << "one file: its name names it";
    }
  }
  for (std::size_t i = 0; i < imports.size(); ++i) {
    SCOPED_TRACE(models[i].prefix);
    const std::string prefix = models[i].prefix;
    ObjectResource* mesh = imports[i].meshes.at(0).record;
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->name, prefix + "/mesh/0/knot");
    EXPECT_EQ(registry_find(&registry, prefix + "/mesh/0/knot"), mesh);
    EXPECT_EQ(imports[i].meshes[0].object.levels.at(0).vertex_count,
              static_cast<uint32_t>(models[i].side * models[i].side));
    TextureResource* image = imports[i].images.at(0).record;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->name, prefix + "/images/0/knot.png");
    ASSERT_NE(imports[i].images[0].pixels, nullptr);
    EXPECT_EQ(imports[i].images[0].pixels->pixels[0], models[i].red) << "its own file's pixels";
  }
  EXPECT_EQ(registry_find(&registry, "model.gltf/mesh/0/knot"), imports[0].meshes[0].record) << "the first, as before";
  EXPECT_EQ(registry_find(&registry, "model.gltf/images/0/knot.png"), imports[0].images[0].record);
  EXPECT_EQ(registry.records.superseded_aliases(),
            (std::vector<std::string>{"model.gltf/images/0/knot.png", "model.gltf/mesh/0/knot"}));
  EXPECT_EQ(log.count("Model files <projects/ka/model.gltf> and <projects/kb/model.gltf> are both named "
                      "<model.gltf>"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Model file <model.gltf> is named <model.gltf> as <projects/ka/model.gltf> and others are: "
                      "its meshes and images are named <./model.gltf/...>"),
            1u);

  const std::filesystem::path base(dataBasePath());
  std::filesystem::create_directories(base / "links");
  std::filesystem::create_symlink("../projects/ka/model.gltf", base / "links/link.gltf");
  std::filesystem::create_directories(base / "projects/kd");
  std::filesystem::create_hard_link(base / "projects/ka/model.gltf", base / "projects/kd/model.gltf");
  const struct {
    const char* path;
    std::vector<std::string> prefixes;  // the names the path gives, besides the file's own
  } spellings[] = {
      {"links/link.gltf", {"link.gltf", "links/link.gltf"}},
      {"projects/kd/model.gltf", {"projects/kd/model.gltf"}},
      {"projects/kb/../ka/model.gltf", {}},
  };
  const std::size_t records = registry.records.size();
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.path);
    testenv::AssetReads reads;
    GltfImport again = import(spelling.path);
    EXPECT_EQ(reads.of(".gltf"), 0u);
    EXPECT_EQ(reads.of(".png"), 0u);
    ASSERT_EQ(again.meshes.size(), 1u);
    EXPECT_EQ(again.meshes[0].record, imports[0].meshes[0].record);
    EXPECT_FALSE(again.meshes[0].created);
    EXPECT_EQ(again.images.at(0).record, imports[0].images[0].record);
    for (const std::string& prefix : spelling.prefixes) {
      EXPECT_EQ(registry_find(&registry, prefix + "/mesh/0/knot"), imports[0].meshes[0].record) << prefix;
      EXPECT_EQ(registry_find(&registry, prefix + "/images/0/knot.png"), imports[0].images[0].record) << prefix;
    }
  }
  EXPECT_EQ(registry.records.size(), records) << "the names of other paths are not records of their own";
  EXPECT_EQ(registry.records.count_of_type(ResourceType::Object), 3u);
}

// The objects the release hook was given, in order.
std::vector<Object*>& released_objects() {
  static std::vector<Object*> released;
  return released;
}

// The records own what build_objects made for them: the registry frees every
// object once when it goes, those of replaced records included, and not before
// (a consumer may still draw a replaced record's objects).
TEST_F(ImportFixture, TheRegistryFreesEveryObjectMadeForItsRecordsOnce) {
  write_standard(gltftest::standard_scene());
  released_objects().clear();
  std::vector<Object*> made;
  GltfImportHooks hooks;
  hooks.build_objects = [&](const ImportedObject& object) {
    std::vector<Object*> objects;
    for (std::size_t level = 0; level < object.levels.size(); ++level) objects.push_back(made.emplace_back(new Object));
    return objects;
  };
  hooks.release_object = [](Object* object) {
    released_objects().push_back(object);
    delete object;
  };
  auto own = std::make_unique<ResourceRegistry>();
  ASSERT_TRUE(gltf_import_into(own.get(), "models/scene.gltf", hooks));
  const std::size_t first_import = made.size();
  EXPECT_EQ(first_import, 8u);  // levels 5 + 1 + 2
  ASSERT_TRUE(gltf_import_into(own.get(), "models/scene.gltf", hooks));  // reuses every record
  EXPECT_EQ(made.size(), first_import);
  ASSERT_TRUE(gltf_reload_objects_into(own.get(), "models/scene.gltf", hooks));
  EXPECT_EQ(made.size(), 2 * first_import);
  EXPECT_TRUE(released_objects().empty()) << "nothing goes before the registry";

  own.reset();
  std::vector<Object*> released = released_objects();
  std::sort(made.begin(), made.end());
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, made);

  // Without a release hook the objects stay their maker's.
  released_objects().clear();
  std::vector<std::unique_ptr<Object>> kept;
  GltfImportHooks borrowed;
  borrowed.build_objects = [&](const ImportedObject&) {
    return std::vector<Object*>{kept.emplace_back(std::make_unique<Object>()).get()};
  };
  own = std::make_unique<ResourceRegistry>();
  ASSERT_TRUE(gltf_import_into(own.get(), "models/scene.gltf", borrowed));
  own.reset();
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(released_objects().empty());
}

struct ReplacedRecorder : ResourceReplacedListener {
  std::vector<std::pair<Resource*, Resource*>> events;
  void OnResourceReplaced(Resource* old_record, Resource* new_record) override {
    events.emplace_back(old_record, new_record);
  }
};

TEST_F(ImportFixture, ReloadReplacesRegisteredMeshesAndTellsTheListeners) {
  write_standard(gltftest::standard_scene());
  const GltfImport first = import("models/scene.gltf");
  // Forget one mesh: a reload only replaces what is registered.
  registry.records.erase(first.meshes[1].resource_name);
  ReplacedRecorder recorder;
  registry_add_replaced_listener(&registry, &recorder);
  int built = 0;
  GltfImportHooks hooks;
  hooks.build_objects = [&](const ImportedObject& object) -> std::vector<Object*> {
    EXPECT_FALSE(object.levels.empty());
    ++built;
    return {};
  };
  ASSERT_TRUE(gltf_reload_objects_into(&registry, "models/scene.gltf", hooks));
  EXPECT_EQ(built, 2);
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].first, first.meshes[0].record);
  EXPECT_EQ(recorder.events[1].first, first.meshes[2].record);
  for (const auto& [old_record, new_record] : recorder.events) {
    EXPECT_NE(new_record, old_record);
    EXPECT_EQ(registry_find(&registry, old_record->name), new_record);
  }
  EXPECT_EQ(registry_find(&registry, first.meshes[1].resource_name), nullptr);
}

TEST_F(ImportFixture, ImagesAreDecodedFromBufferViewsAndFromTheirFileBesideTheModel) {
  write_standard(gltftest::standard_scene());
  GltfImportHooks hooks;
  std::vector<std::string> textures_for;
  hooks.build_texture = [&](const GltfImageImport& image) -> std::shared_ptr<Texture> {
    textures_for.push_back(image.resource_name);
    return nullptr;
  };
  GltfImport result;
  ASSERT_TRUE(gltf_import_into(&registry, "models/scene.gltf", hooks, &result)) << log.text();
  ASSERT_EQ(result.images.size(), 2u);
  EXPECT_EQ(result.images[0].resource_name, "scene.gltf/images/0/checker");
  ASSERT_NE(result.images[0].pixels, nullptr);
  EXPECT_EQ(result.images[0].pixels->width, 2u);
  EXPECT_EQ(result.images[0].pixels->pixels[0], 200);
  // The URI's sub-folder is dropped: the file is looked for beside the model.
  EXPECT_EQ(result.images[1].resource_name, "scene.gltf/images/1/wood grain.png");
  EXPECT_EQ(result.images[1].source_path, "models/wood grain.png");
  ASSERT_NE(result.images[1].pixels, nullptr);
  EXPECT_EQ(result.images[1].pixels->width, 4u);
  EXPECT_EQ(textures_for, (std::vector<std::string>{"scene.gltf/images/0/checker", "scene.gltf/images/1/wood grain.png"}));
  auto* texture = dynamic_cast<TextureResource*>(registry_find(&registry, "scene.gltf/images/1/wood grain.png"));
  ASSERT_NE(texture, nullptr);
  EXPECT_TRUE(texture->path.empty());
}

TEST_F(ImportFixture, SceneRecordHoldsTheHierarchySkinAndPosedAnimation) {
  write_standard(gltftest::standard_scene());
  const GltfImport result = import("models/scene.glb");
  GltfScene* scene = result.scene;
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ(scene->nodes.size(), 6u);
  std::vector<std::string> roots;
  for (GltfNode* node : scene->roots) roots.push_back(node->name);
  EXPECT_EQ(roots, (std::vector<std::string>{"Root", "Bone0", "SkinnedMesh", "MatrixNode"}));
  EXPECT_EQ(scene->nodes[1]->parent, scene->nodes[0]);
  EXPECT_EQ(scene->nodes[0]->object, result.meshes[0].record);
  EXPECT_EQ(scene->nodes[4]->object, result.meshes[2].record);
  ASSERT_EQ(scene->skins.size(), 1u);
  EXPECT_EQ(scene->nodes[4]->skin, scene->skins[0]);
  EXPECT_EQ(scene->skins[0]->name, "Rig");
  ASSERT_EQ(scene->skins[0]->joints.size(), 2u);
  EXPECT_EQ(scene->skins[0]->joints[1], scene->nodes[3]);
  EXPECT_FLOAT_EQ(scene->skins[0]->inverse_bind_matrices[1].m[7], -1.0f);  // row-major: translation y
  EXPECT_TRUE(log.contains("  Loading joint:Bone1"));
  ASSERT_EQ(scene->animations.size(), 1u);
  EXPECT_EQ(scene->animations[0]->name, "Bend");
  EXPECT_FLOAT_EQ(scene->animations[0]->duration, 1.0f);

  // TRS node: T x R x S; the child turns 90 degrees about y and doubles.
  const Matrix& child = scene->nodes[1]->rest;
  EXPECT_NEAR(child.m[0], 0.0f, 1e-6f);
  EXPECT_NEAR(child.m[2], 2.0f, 1e-6f);   // x' gets 2 z
  EXPECT_NEAR(child.m[8], -2.0f, 1e-6f);  // z' gets -2 x
  EXPECT_FLOAT_EQ(scene->nodes[0]->rest.m[3], 1.0f);
  EXPECT_FLOAT_EQ(scene->nodes[0]->rest.m[11], 3.0f);
  // A node with a matrix ignores its TRS values; the file's column order becomes rows.
  const Matrix& matrix_node = scene->nodes[5]->rest;
  EXPECT_FLOAT_EQ(matrix_node.m[3], 5.0f);
  EXPECT_FLOAT_EQ(matrix_node.m[7], 6.0f);
  EXPECT_FLOAT_EQ(matrix_node.m[11], 7.0f);
  EXPECT_FLOAT_EQ(matrix_node.m[12], 0.0f);
  // The import leaves the first animation posed at its start: Bone1 barely turned.
  EXPECT_NEAR(scene->nodes[3]->current.m[4], std::sin(0.02 * M_PI / 2), 1e-4);
}

// A model file whose names hold bytes that are not UTF-8 (a node's, a mesh's, a
// material's, an animation's) loads, as ".gltf" and as ".glb", with each
// invalid sequence read as U+FFFD, said once for the file with the count: every
// name the import keeps (records, surfaces, the scene's nodes and animations),
// and which the project's files may save, is valid text. The parser used to
// refuse such a file whole.
TEST_F(ImportFixture, NamesThatAreNotUtf8AreReadAsReplacementCharacters) {
  gltftest::Builder b = gltftest::standard_scene();
  // Placeholders of the bad bytes' lengths, replaced in the written files (a
  // JSON document holds no invalid text): a byte that starts no sequence, a
  // sequence cut short, an overlong lead byte, a lead byte without its second.
  b.doc["nodes"][0]["name"] = "R#oot";
  b.doc["meshes"][0]["name"] = "Gr~~id";
  b.doc["materials"][0]["name"] = "Re^d";
  b.doc["animations"][0]["name"] = "Be|nd";
  const auto spoilt = [](std::string text) {
    const std::pair<std::string, std::string> bad[] = {
        {"R#oot", "R\xFF" "oot"}, {"Gr~~id", "Gr\xE2\x82id"}, {"Re^d", "Re\xC0" "d"}, {"Be|nd", "Be\xED" "nd"}};
    for (const auto& [placeholder, bytes] : bad) {
      const std::size_t at = text.find(placeholder);
      EXPECT_NE(at, std::string::npos) << placeholder;
      if (at != std::string::npos) text.replace(at, placeholder.size(), bytes);
    }
    return text;
  };
  assets.write("models/bad.gltf", spoilt(b.gltf_embedded()));
  assets.write("models/bad.glb", spoilt(gltftest::to_string(b.glb())));
  gltftest::write_wood_grain_image(assets);

  const std::string R(kUtf8Replacement);
  for (const char* file : {"bad.gltf", "bad.glb"}) {
    SCOPED_TRACE(file);
    const std::string path = std::string("models/") + file;
    const GltfImport result = import(path);
    const std::vector<MeshSummary> meshes = summarise(result, file);
    ASSERT_EQ(meshes.size(), 3u);
    EXPECT_EQ(meshes[0].name_suffix, "/mesh/0/Gr" + R + "id");
    EXPECT_EQ(meshes[0].mesh_name, "Gr" + R + "id");
    EXPECT_EQ(meshes[0].surface_names, (std::vector<std::string>{"Re" + R + "d"}));
    EXPECT_EQ(meshes[0].triangles, (std::vector<uint32_t>{128})) << "the geometry reads as it did";
    ASSERT_NE(result.scene, nullptr);
    ASSERT_EQ(result.scene->nodes.size(), 6u);
    EXPECT_EQ(result.scene->nodes[0]->name, "R" + R + "oot");
    ASSERT_EQ(result.scene->animations.size(), 1u);
    EXPECT_EQ(result.scene->animations[0]->name, "Be" + R + "nd");
    EXPECT_EQ(testenv::count_of(log.text(), "<" + path + ">: 4 invalid UTF-8 sequences read as U+FFFD"), 1u)
        << log.text();
  }
  for (const auto& [name, record] : registry.records) {
    EXPECT_EQ(utf8_valid_prefix(name), name.size()) << name;
  }
  GltfFile file;
  ASSERT_TRUE(gltf_file_load("models/bad.glb", &file));
  GltfScenePlan plan;
  ASSERT_TRUE(gltf_scene_graph_plan(file, &plan));
  ASSERT_EQ(plan.renderers.size(), 3u);
  EXPECT_EQ(plan.renderers[0].name, "Gr" + R + "id") << "the node the scene graph makes is named as text";
}

TEST_F(ImportFixture, SceneGraphPlanPlacesOneRendererPerMeshNode) {
  write_standard(gltftest::standard_scene());
  GltfFile file;
  ASSERT_TRUE(gltf_file_load("models/scene.gltf", &file));
  GltfScenePlan plan;
  ASSERT_TRUE(gltf_scene_graph_plan(file, &plan));
  EXPECT_EQ(plan.group_name, "Main");
  ASSERT_EQ(plan.renderers.size(), 3u);
  EXPECT_EQ(plan.renderers[0].name, "Grid");
  EXPECT_EQ(plan.renderers[1].name, "<unnamed>");
  EXPECT_EQ(plan.renderers[1].resource_name, "scene.gltf/mesh/1/<unnamed>");
  EXPECT_EQ(plan.renderers[2].name, "Skinned");
  EXPECT_FLOAT_EQ(plan.renderers[0].position.z, 3.0f);
  EXPECT_NEAR(plan.renderers[1].rotation_degrees.y, 90.0f, 1e-3f);
  EXPECT_FLOAT_EQ(plan.renderers[1].scale.x, 2.0f);
  for (std::size_t k = 0; k < plan.renderers.size(); ++k) {
    EXPECT_FLOAT_EQ(plan.renderers[k].editor_offset.x, -150.0f);
    EXPECT_FLOAT_EQ(plan.renderers[k].editor_offset.y, 75.0f * static_cast<float>(k + 1));
  }
}

// One mesh "Parts" whose primitive p is a triangle at x = p with material
// materials[p] (-1: none), a line instead where `lines` holds p; material i is
// named names[i].
Builder parts_scene(const std::vector<int>& materials, const std::vector<std::string>& names,
                    const std::set<std::size_t>& lines) {
  Builder b;
  json primitives = json::array();
  for (std::size_t p = 0; p < materials.size(); ++p) {
    const auto x = static_cast<float>(p);
    json primitive;
    if (lines.count(p)) {
      primitive = {{"attributes", {{"POSITION", b.floats({x, 0, 0, x + 0.5f, 1, 0}, "VEC3", 3)}}}, {"mode", 1}};
    } else {
      primitive = {{"attributes", {{"POSITION", b.floats({x, 0, 0, x + 0.5f, 0, 0, x, 1, 0}, "VEC3", 3)}}}};
    }
    if (materials[p] >= 0) primitive["material"] = materials[p];
    primitives.push_back(primitive);
  }
  b.doc["meshes"] = json::array({{{"name", "Parts"}, {"primitives", primitives}}});
  b.doc["materials"] = json::array();
  for (const std::string& name : names)
    b.doc["materials"].push_back(name.empty() ? json::object() : json{{"name", name}});
  b.doc["nodes"] = json::array({{{"mesh", 0}}});
  b.doc["scenes"] = json::array({{{"nodes", {0}}}});
  return b;
}

// A mesh of many primitives gets one surface per material in the order the
// primitives first use them, named as surfaces named one after the other (a
// name already taken numbered after the names that begin with it), each with
// the triangles of its material's primitives. Past the surfaces a geometry
// holds the mesh is refused before a primitive is read (a material nothing of a
// triangle mode uses, or one out of range, counts for nothing; none counts as one).
TEST_F(ImportFixture, ManyPrimitivesGetASurfaceForEachMaterialOrTheMeshIsRefused) {
  std::vector<int> out_of_order;
  for (int p = 0; p < 192; ++p) out_of_order.push_back(p * 37 % 64);  // each of 64 three times
  std::vector<std::string> repeated_names;
  for (int m = 0; m < 64; ++m) {
    const std::string names[] = {"Paint", "", "Paint (2)", "Metal " + std::to_string(m / 8)};
    repeated_names.push_back(names[m % 4]);
  }
  std::vector<int> with_extras;  // 64 of triangles, then 6 lines of their own materials and one out of range
  std::vector<std::string> seventy;
  for (int m = 0; m < 70; ++m) {
    if (m < 64) with_extras.push_back(m);
    seventy.push_back("m" + std::to_string(m));
  }
  std::set<std::size_t> line_primitives;
  for (int m = 64; m < 70; ++m) {
    line_primitives.insert(with_extras.size());
    with_extras.push_back(m);
  }
  with_extras.push_back(99);
  std::vector<int> sixty_five(65);
  for (int m = 0; m < 65; ++m) sixty_five[m] = m;
  std::vector<int> none_and_sixty_four = with_extras;
  none_and_sixty_four.back() = -1;

  const struct {
    const char* what;
    std::vector<int> materials;
    std::vector<std::string> names;
    std::set<std::size_t> lines;
    std::vector<std::string> first_names;  // empty: refused
    const char* logged;
  } cases[] = {
      {"192 primitives over 64 materials met out of order, names repeated",
       out_of_order,
       repeated_names,
       {},
       {"Paint", "<unnamed>", "Paint (2)", "Metal 5", "Paint (3)", "<unnamed> (2)"},
       ""},
      {"64 materials of triangles, 6 of lines, one out of range",
       with_extras,
       seventy,
       line_primitives,
       {"m0", "m1", "m2"},
       "mesh 0 primitive 70 refused: material 99 of 70"},
      {"65 materials",
       sixty_five,
       seventy,
       {},
       {},
       "glTF <models/parts.gltf> mesh 0 refused: its 65 primitives use 65 materials, more surfaces than the 64 a "
       "geometry holds"},
      {"64 materials and none",
       none_and_sixty_four,
       seventy,
       line_primitives,
       {},
       "mesh 0 refused: its 71 primitives use 65 materials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    ResourceRegistry fresh;
    assets.write("models/parts.gltf", parts_scene(c.materials, c.names, c.lines).gltf_embedded());
    GltfImport result;
    ASSERT_TRUE(gltf_import_into(&fresh, "models/parts.gltf", {}, &result)) << log.text();
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    if (c.first_names.empty()) {
      EXPECT_TRUE(result.meshes[0].object.levels.empty());
      EXPECT_EQ(result.meshes[0].record, nullptr);
      EXPECT_FALSE(log.contains("mesh 0 primitive")) << "a primitive was read: " << log.text();
      continue;
    }
    ASSERT_FALSE(result.meshes[0].object.levels.empty());
    const ImportedMesh& mesh = result.meshes[0].object.levels[0];
    // Materials of triangles in the order the primitives first use them.
    std::vector<int> order;
    for (std::size_t p = 0; p < c.materials.size(); ++p) {
      const int m = c.materials[p];
      if (!c.lines.count(p) && m < static_cast<int>(c.names.size()) &&
          std::find(order.begin(), order.end(), m) == order.end()) {
        order.push_back(m);
      }
    }
    ASSERT_EQ(mesh.surfaces.size(), order.size());
    ImportedMesh named_one_at_a_time;
    for (std::size_t s = 0; s < order.size(); ++s) {
      const ImportedSurface& surface = mesh.surfaces[s];
      EXPECT_EQ(surface.material, order[s]);
      const std::string& base = c.names[static_cast<std::size_t>(order[s])];
      ImportedSurface expected;
      expected.name = imported_unique_surface_name(named_one_at_a_time, base.empty() ? "<unnamed>" : base);
      named_one_at_a_time.surfaces.push_back(expected);
      EXPECT_EQ(surface.name, expected.name);
      if (s < c.first_names.size()) {
        EXPECT_EQ(surface.name, c.first_names[s]);
      }
      // Every triangle is one of a primitive of the surface's material.
      const auto wanted = static_cast<std::size_t>(std::count(c.materials.begin(), c.materials.end(), order[s]));
      EXPECT_EQ(surface.triangle_count(), wanted);
      for (std::size_t t = 0; t < surface.indices.size(); t += 3) {
        const auto p = static_cast<std::size_t>(mesh.positions[surface.indices[t]].x);
        EXPECT_EQ(c.materials.at(p), surface.material) << "triangle " << t / 3;
      }
    }
  }
}

// The hook below answers "stop" from its `stop_at`-th question on, counting them.
struct StopCounter {
  int asked = 0;
  int stop_at = 0;  // 0: never
};
StopCounter& stop_counter() {
  static StopCounter counter;
  return counter;
}
bool stop_when_counted() {
  StopCounter& c = stop_counter();
  ++c.asked;
  return c.stop_at > 0 && c.asked >= c.stop_at;
}

// A load stop requested at any point of the import ends it there, said in the
// log: the meshes read before are kept whole (every level), the one under way and
// those after it are left out, and so is every image; a stop after the meshes
// keeps them all and leaves out the image about to be decoded and those after it.
// Stopping later never keeps less. The next import of the file, unstopped, reads
// what was left out and only that.
TEST_F(ImportFixture, ALoadStopEndsTheImportWhereItIsAsked) {
  write_standard(gltftest::standard_scene());
  struct HookGuard {
    HookGuard() { load_stop_hook() = stop_when_counted; }
    ~HookGuard() { load_stop_hook() = nullptr; }
  } guard;
  stop_counter() = {};
  GltfImport whole;
  ASSERT_TRUE(gltf_import_into(&registry, "models/scene.gltf", {}, &whole));
  const int questions = stop_counter().asked;
  ASSERT_GT(questions, 8) << "asked between primitives, meshes, levels and images";
  ASSERT_EQ(whole.images.size(), 2u);
  EXPECT_FALSE(log.contains("stopped (interrupted)"));
  std::pair<std::size_t, std::size_t> kept_before{0, 0};
  std::size_t most_meshes_of_a_stop_in_them = 0;
  for (int stop_at = 1; stop_at <= questions; ++stop_at) {
    SCOPED_TRACE(stop_at);
    log.clear();
    stop_counter() = {0, stop_at};
    ResourceRegistry fresh;
    GltfImport stopped;
    ASSERT_TRUE(gltf_import_into(&fresh, "models/scene.gltf", {}, &stopped));
    EXPECT_TRUE(log.contains("import stopped (interrupted)")) << log.text();
    std::size_t kept = 0;
    while (kept < stopped.meshes.size() && stopped.meshes[kept].created) ++kept;
    const std::size_t images = stopped.images.size();
    EXPECT_LT(images, whole.images.size());
    if (kept < whole.meshes.size()) {
      EXPECT_EQ(images, 0u) << "no image after a stop in the meshes";
      most_meshes_of_a_stop_in_them = std::max(most_meshes_of_a_stop_in_them, kept);
    }
    EXPECT_GE(std::make_pair(kept, images), kept_before);
    kept_before = {kept, images};
    for (std::size_t m = 0; m < stopped.meshes.size(); ++m) {
      if (m < kept) {
        EXPECT_EQ(stopped.meshes[m].object.levels.size(), whole.meshes[m].object.levels.size()) << "mesh " << m;
      } else {
        EXPECT_FALSE(stopped.meshes[m].created) << "mesh " << m;
        EXPECT_EQ(stopped.meshes[m].record, nullptr) << "mesh " << m;
      }
    }
    for (std::size_t i = 0; i < images; ++i) EXPECT_TRUE(stopped.images[i].created) << "image " << i;

    stop_counter() = {};
    GltfImport rest;
    ASSERT_TRUE(gltf_import_into(&fresh, "models/scene.gltf", {}, &rest));
    ASSERT_EQ(rest.meshes.size(), whole.meshes.size());
    ASSERT_EQ(rest.images.size(), whole.images.size());
    for (std::size_t m = 0; m < rest.meshes.size(); ++m) {
      EXPECT_NE(rest.meshes[m].record, nullptr) << "mesh " << m;
      EXPECT_EQ(rest.meshes[m].created, m >= kept) << "mesh " << m;
    }
    for (std::size_t i = 0; i < rest.images.size(); ++i) EXPECT_EQ(rest.images[i].created, i >= images) << i;
  }
  EXPECT_EQ(most_meshes_of_a_stop_in_them, whole.meshes.size() - 1) << "a stop comes with the last mesh under way";
  EXPECT_EQ(kept_before, std::make_pair(whole.meshes.size(), whole.images.size() - 1))
      << "the last stop comes before the last image";
}

// A model of many small meshes gives the memory its steps freed back at its end
// (or every few hundred meshes), not after each step of each mesh: a give-back
// walks the whole heap, and the pages it returned the next mesh faulted in again.
TEST_F(ImportFixture, AModelOfManySmallMeshesGivesMemoryBackAtItsEndNotPerMesh) {
  const std::filesystem::path models = std::filesystem::path(dataBasePath()) / "models";
  std::filesystem::create_directories(models);
  constexpr uint32_t kMeshes = 400;
  ASSERT_TRUE(knotmodel::write_sheets(models / "parts.gltf", "parts.bin", kMeshes, 20, 10, false));
  const uint64_t before = memory_give_back_count();
  const GltfImport result = import("models/parts.gltf");
  const uint64_t give_backs = memory_give_back_count() - before;
  ASSERT_EQ(result.meshes.size(), kMeshes);
  for (const GltfMeshImport& mesh : result.meshes) {
    ASSERT_EQ(mesh.object.levels.size(), 5u) << "mesh " << mesh.index << ": each with its levels of detail";
  }
  EXPECT_EQ(give_backs, 1u) << "once, at the import's end: its " << kMeshes << " meshes freed far less than "
                            << kMemoryGiveBackStep << " bytes";
}

TEST(GltfRotationDegrees, RoundTripsThroughEulerMatrices) {
  const float cases[][3] = {{0, 0, 0}, {30, 0, 0}, {0, 45, 0}, {0, 0, 60}, {10, 20, 30}, {-35, 120, -80}};
  for (const auto& c : cases) {
    const Matrix M = matrix_from_euler(c[0], c[1], c[2]);
    const vec3 d = gltf_rotation_degrees(M);
    const Matrix back = matrix_from_euler(d.x, d.y, d.z);
    for (int k = 0; k < 16; ++k) {
      EXPECT_NEAR(back.m[k], M.m[k], 1e-5f) << c[0] << " " << c[1] << " " << c[2];
    }
  }
}

}  // namespace
