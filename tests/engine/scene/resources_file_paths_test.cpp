// The entries of "resources.json" through the real loaders (images, environment
// maps, models, glTF scenes): an entry whose file does not load stays in the
// project and a save writes it back as it was, and a path that leads out of the
// asset folder is refused without its file being opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/texture.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/envmap.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "support/asset_gpu_env.h"
#include "support/asset_reads.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "support/image_hdr_writer.h"
#include "support/image_png_writer.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/data.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTriangleObj = "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

std::string small_hdr() {
  std::vector<imagetest::Rgbe> pixels(16 * 8, imagetest::Rgbe{128, 64, 32, 128});
  return imagetest::hdr_header(16, 8) + imagetest::hdr_flat(pixels);
}

// The document with each list in name order, the order a save writes.
json by_name(json document) {
  for (auto& [key, list] : document.items()) {
    std::sort(list.begin(), list.end(),
              [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  }
  return document;
}

class ResourcesFilePathsTest : public AssetGpuTest {
 protected:
  void SetUp() override {
    AssetGpuTest::SetUp();
    assets.write("shaders/blurcube.comp", testenv::read_text_file(testenv::source_asset("shaders/blurcube.comp")));
    envmap_install_loader();
    gltf_gpu_install_resource_hooks();
  }
  void TearDown() override {
    resources_loader_release();
    AssetGpuTest::TearDown();
  }

  static fs::path asset_folder() { return fs::path(dataBasePath()); }
  // The asset-use list of the run: every file the loaders asked the data layer for.
  std::string files_asked_for() const {
    const fs::path list = log.dir() / "resources_used.txt";
    return fs::exists(list) ? testenv::read_text_file(list) : std::string();
  }
  static json saved_document(const std::string& relative) {
    const std::string out = dataGetPath(relative);
    EXPECT_TRUE(resources_save(out));
    return json::parse(testenv::read_text_file(out));
  }
};

// The document of `count` entries, each naming a file of its own that is not
// there, spread over the four lists (a fifth of them scenes loaded at start-up).
json missing_files_document(std::size_t count) {
  json objects = json::array(), scenes = json::array(), envmaps = json::array(), textures = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
      case 1:
        objects.push_back({{"name", "model " + n}, {"path", "models/gone/" + n + ".obj"}});
        break;
      case 2:
        scenes.push_back({{"load_on_startup", true}, {"name", "scene " + n}, {"path", "models/gone/" + n + ".gltf"}});
        break;
      case 3:
        envmaps.push_back({{"name", "sky " + n}, {"path", "env/gone/" + n + ".hdr"}});
        break;
      default:
        textures.push_back({{"name", "image " + n}, {"path", "textures/gone/" + n + ".png"}});
        break;
    }
  }
  return by_name({{"envmap_resources", envmaps},
                  {"object_resources", objects},
                  {"scene_uri_resources", scenes},
                  {"texture_resources", textures}});
}

// A missing or unreadable file leaves its entry in the project: the record keeps
// its name, path and start-up flag, and the save writes the document back as it
// was loaded, for every kind. A file of 100,000 entries naming missing files
// loads in seconds with a few hundred lines of log: each entry resolved the
// asset folder again and wrote uncounted lines through the importers (113 s and
// 57 MB of log for 621,375 of them), and a missing file now reaches no importer;
// each entry then resolved its own path and opened the asset-use list to add its
// line (4.4 s for 100,000), where a path that names nothing is now judged by its
// folder and the list stays open through the load. Every missing file is still
// in the list when the load ends.
TEST_F(ResourcesFilePathsTest, EntriesWhoseFilesDoNotLoadAreSavedAsLoaded) {
  assets.write("env/broken.hdr", "#?RADIANCE\nnot an image");
  assets.write("models/broken.obj", "f 7 8 9\nthis is no model\n");
  assets.write("models/broken.fbx", "not a model");
  assets.write("textures/broken.png", "not an image");
  assets.write("models/broken.gltf", "{\"asset\": ");
  struct Case {
    const char* what;
    json document;  // its lists in byte order of the names, the order a save writes
    std::size_t listed_gone;  // the asset-use list's lines of files in the "gone" folders
    std::string said = {};    // what the load says once of the entries; "" when it says nothing of them
  };
  const Case cases[] = {
      {"one broken and one missing file of each kind", json::parse(R"({
        "envmap_resources": [{"name": "broken sky", "path": "env/broken.hdr"},
                             {"name": "gone sky", "path": "env/gone.hdr"}],
        "object_resources": [{"name": "broken fbx", "path": "models/broken.fbx"},
                             {"name": "broken obj", "path": "models/broken.obj"},
                             {"name": "gone obj", "path": "models/gone.obj"}],
        "scene_uri_resources": [{"load_on_startup": true, "name": "broken scene", "path": "models/broken.gltf"},
                                {"load_on_startup": false, "name": "gone scene", "path": "models/gone.gltf"}],
        "texture_resources": [{"name": "broken image", "path": "textures/broken.png"},
                              {"name": "gone image", "path": "textures/gone.png"}]
      })"),
       0},
      // An empty path names no file: the record has none, nothing is opened, and
      // the save writes the entry back (it used to drop it without a word).
      {"entries without a path of each kind", json::parse(R"({
        "envmap_resources": [{"name": "no sky", "path": ""}],
        "object_resources": [{"name": "gone obj", "path": "models/gone.obj"}, {"name": "no model", "path": ""}],
        "scene_uri_resources": [{"load_on_startup": true, "name": "no scene", "path": ""},
                                {"load_on_startup": false, "name": "no scene either", "path": ""}],
        "texture_resources": [{"name": "no image", "path": ""}]
      })"),
       0,
       "5 resource entries of <" + dataGetPath("projects/p1/resources.json") +
           "> name no file (an empty path; the first: <no sky> of \"envmap_resources\")"},
      {"100,000 missing files", missing_files_document(100000), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const std::string project = std::string("p") + std::to_string(&c - cases);
    assets.write("projects/" + project + "/resources.json", c.document.dump(2));
    enter_project(project);
    const double start = testenv::thread_cpu_seconds();
    ASSERT_TRUE(resources_load("projects/" + project + "/resources.json")) << log.text().substr(0, 4000);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, testenv::kLoadBoundSeconds,
                                     std::string(c.what) + ": the load"));
    const std::string said = log.text();
    EXPECT_LT(testenv::count_of(said, "\n"), std::size_t{300}) << said.substr(0, 4000);
    EXPECT_EQ(testenv::count_of(files_asked_for(), "/gone/"), c.listed_gone);
    EXPECT_EQ(testenv::count_of(said, "name no file"), c.said.empty() ? 0u : 1u) << said.substr(0, 4000);
    if (!c.said.empty()) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said.substr(0, 4000);
      EXPECT_EQ(said.find("path <> is not a file"), std::string::npos) << "an empty path is no path refused";
    }

    for (const char* list : {"envmap_resources", "object_resources"}) {
      for (const json& entry : c.document[list]) {
        const std::string name = entry["name"];
        const Resource* record = registry_find(current_registry(), name);
        ASSERT_NE(record, nullptr) << name;
        if (const auto* envmap = dynamic_cast<const EnvmapResource*>(record)) {
          EXPECT_EQ(envmap->cubemap, nullptr) << name;
        } else {
          const auto* object = dynamic_cast<const ObjectResource*>(record);
          ASSERT_NE(object, nullptr) << name;
          EXPECT_TRUE(object->objects.empty()) << name;
        }
      }
    }
    EXPECT_EQ(saved_document("projects/" + project + "/saved.json"), c.document) << log.text().substr(0, 4000);

    // Loading the saved file again gives the same document: nothing is lost on
    // the second round either.
    assets.write("projects/" + project + "q/resources.json",
                 testenv::read_text_file(dataGetPath("projects/" + project + "/saved.json")));
    enter_project(project + "q");
    ASSERT_TRUE(resources_load("projects/" + project + "q/resources.json"));
    EXPECT_EQ(saved_document("projects/" + project + "q/saved.json"), c.document);
  }
}

// A texture entry whose image is refused for its size says so in the reader's
// own words, with the size and the bound, and a line of its own names the entry
// (each entry that names the file, the decode made once); one at the bound loads.
TEST_F(ResourcesFilePathsTest, ATextureEntryWhoseImageIsRefusedIsNamed) {
  const auto grey_png = [](uint32_t width, uint32_t height) {
    imagetest::PngDescription d;
    d.color_type = PNG_COLOR_TYPE_GRAY;
    d.width = width;
    d.height = height;
    d.samples.assign(static_cast<size_t>(width) * height, 100);
    return imagetest::as_string(imagetest::write_png(d));
  };
  assets.write("textures/wide.png", grey_png(16385, 1));
  assets.write("textures/tall.png", grey_png(1, 16385));
  assets.write("textures/edge.png", grey_png(16384, 1));
  assets.write("projects/p/resources.json", R"({"texture_resources": [
      {"name": "wide", "path": "textures/wide.png"},
      {"name": "wide again", "path": "textures/./wide.png"},
      {"name": "tall", "path": "textures/tall.png"},
      {"name": "edge", "path": "textures/edge.png"}]})");
  enter_project("p");
  ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text();
  const std::string said = log.text();
  struct Case {
    const char* entry;
    const char* path;
    const char* refusal;  // null: it loads
  };
  const Case cases[] = {
      {"wide", "textures/wide.png", "Image size 16385 x 1 is outside 1..16384"},
      {"wide again", "textures/./wide.png", nullptr},
      {"tall", "textures/tall.png", "Image size 1 x 16385 is outside 1..16384"},
      {"edge", "textures/edge.png", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto* record = dynamic_cast<const TextureResource*>(registry_find(current_registry(), c.entry));
    ASSERT_NE(record, nullptr);
    const bool refused = c.refusal || std::string(c.entry) == "wide again";
    EXPECT_EQ(record->texture == nullptr, refused);
    EXPECT_EQ(testenv::count_of(said, std::string("Resource <") + c.entry + ">: texture <" + c.path +
                                          "> not loaded; the entry is kept without a texture"),
              refused ? 1u : 0u)
        << said;
    if (c.refusal) {
      EXPECT_EQ(testenv::count_of(said, std::string("Unable to load PNG <") + c.path + ">: " + c.refusal), 1u) << said;
    }
  }
  EXPECT_EQ(said.find("libpng"), std::string::npos) << said;
  EXPECT_EQ(said.find("setjmp"), std::string::npos) << said;
}

// Every kind of entry, with each way a path can lead out of the asset folder, to a
// file that the loader would take if it read it (the same file inside the folder
// loads): nothing is made from it, it is never asked for, the error names the
// entry, and the entry itself is kept as written.
TEST_F(ResourcesFilePathsTest, PathsOutOfTheAssetFolderAreRefusedWithoutOpeningTheFile) {
  testenv::TempDir outside;
  const gltftest::Builder scene = gltftest::standard_scene();
  struct Kind {
    const char* list;
    const char* file;
    std::string bytes;
  };
  const Kind kinds[] = {
      {"texture_resources", "far.png", gltftest::to_string(gltftest::png_rgb(4, 4, 200, 10, 20))},
      {"envmap_resources", "far.hdr", small_hdr()},
      {"object_resources", "far.obj", kTriangleObj},
      {"scene_uri_resources", "far.gltf", scene.gltf_embedded()},
  };
  for (const Kind& kind : kinds) {
    testenv::write_text_file(outside.path() / kind.file, kind.bytes);
    assets.write(std::string("inside/") + kind.file, kind.bytes);
  }
  fs::create_directory_symlink(outside.path(), asset_folder() / "linked_folder");
  std::string climb;
  for (int i = 0; i < 12; ++i) climb += "../";
  climb += outside.path().relative_path().generic_string() + "/";
  const fs::path relative_out =
      fs::weakly_canonical(outside.path()).lexically_relative(fs::weakly_canonical(asset_folder().parent_path()));
  const struct {
    const char* how;
    std::string prefix;  // put before the file's name
  } ways[] = {
      {"absolute", outside.path().generic_string() + "/"},
      {"twelve climbs", climb},
      {"climbing beside", relative_out.generic_string() + "/"},
      {"climbing from a folder", "inside/../" + relative_out.generic_string() + "/"},
      {"a folder link", "linked_folder/"},
      {"a file link", "link_"},
  };

  json document = json::object();
  for (const Kind& kind : kinds) {
    fs::create_symlink(outside.path() / kind.file, asset_folder() / (std::string("link_") + kind.file));
    json list = json::array();
    list.push_back({{"name", std::string("control ") + kind.file}, {"path", std::string("inside/") + kind.file}});
    for (const auto& way : ways) {
      list.push_back({{"name", std::string(way.how) + " " + kind.file}, {"path", way.prefix + kind.file}});
    }
    if (std::string(kind.list) == "scene_uri_resources") {
      for (json& element : list) element["load_on_startup"] = true;
    }
    document[kind.list] = std::move(list);
  }
  assets.write("projects/p/resources.json", document.dump(2));
  enter_project("p");
  ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text();
  ResourceRegistry* registry = current_registry();

  // The files are good: inside the folder each one loads.
  auto* control_texture = dynamic_cast<TextureResource*>(registry_find(registry, "control far.png"));
  ASSERT_TRUE(control_texture && control_texture->texture) << log.text();
  auto* control_envmap = dynamic_cast<EnvmapResource*>(registry_find(registry, "control far.hdr"));
  ASSERT_TRUE(control_envmap && control_envmap->cubemap) << log.text();
  auto* control_object = dynamic_cast<ObjectResource*>(registry_find(registry, "control far.obj"));
  ASSERT_TRUE(control_object && !control_object->objects.empty()) << log.text();
  std::size_t imported_scene_records = 0;
  for (const auto& [name, record] : registry->records) {
    if (name.rfind("far.gltf/", 0) == 0) ++imported_scene_records;
  }
  EXPECT_GT(imported_scene_records, 0u) << "the scene inside was imported once";

  const std::string asked = files_asked_for();
  for (const Kind& kind : kinds) {
    for (const auto& way : ways) {
      const std::string name = std::string(way.how) + " " + kind.file;
      const std::string path = way.prefix + kind.file;
      SCOPED_TRACE(name + " <" + path + ">");
      Resource* record = registry_find(registry, name);
      ASSERT_NE(record, nullptr) << "the entry is kept";
      if (auto* texture = dynamic_cast<TextureResource*>(record)) {
        EXPECT_EQ(texture->texture, nullptr);
        EXPECT_EQ(texture->path, path);
      } else if (auto* envmap = dynamic_cast<EnvmapResource*>(record)) {
        EXPECT_EQ(envmap->cubemap, nullptr);
        EXPECT_EQ(envmap->path, path);
      } else if (auto* object = dynamic_cast<ObjectResource*>(record)) {
        EXPECT_TRUE(object->objects.empty());
        EXPECT_EQ(object->path, path);
      } else if (auto* uri = dynamic_cast<SceneUriResource*>(record)) {
        EXPECT_EQ(uri->path, path);
        EXPECT_TRUE(uri->load_on_startup);
      }
      EXPECT_TRUE(log.contains("Resource <" + name + "> (\"" + kind.list +
                               "\" of <projects/p/resources.json>): path <" + path +
                               "> is not a file inside the asset folder"))
          << log.text();
      EXPECT_EQ(asked.find(path), std::string::npos) << "asked the data layer for it";
    }
  }
  EXPECT_EQ(by_name(saved_document("projects/p/saved.json")), by_name(document))
      << "every entry is written back as it was";
}

// Scene entries that name one model, also spelled another way (".." and "."
// steps, a symbolic link, another hard link), import it once: the file is read
// once, one scene record is kept for each model file, every entry's name is
// registered with its own path and flag, the model's mesh records hold objects
// that point to that file's one scene, and the names each spelling gives its
// records (a link's file name, its path) find them. Model entries that name one
// file share the object of its one import; a file that does not load leaves each
// of its entries without an object.
TEST_F(ResourcesFilePathsTest, AModelNamedByManyEntriesIsImportedOnceAndEveryEntryFindsIt) {
  gltftest::write_standard_files(assets);
  fs::create_directories(asset_folder() / "links");
  fs::create_symlink("../models/scene.gltf", asset_folder() / "links/town.gltf");
  fs::create_hard_link(asset_folder() / "models/scene.gltf", asset_folder() / "models/hard.gltf");
  const struct {
    const char* name;
    const char* path;
    bool load_on_startup;
  } entries[] = {
      {"town 0", "models/scene.gltf", true},           {"town 1", "models/scene.gltf", true},
      {"town 2", "models/../models/scene.gltf", true}, {"town 3", "./models/scene.gltf", true},
      {"town 4", "models/scene.gltf", false},          {"town 5", "models/scene.gltf", true},
      {"town link", "links/town.gltf", true},          {"town hard", "models/hard.gltf", true},
      {"binary 0", "models/scene.glb", true},          {"binary 1", "models/scene.glb", true},
  };
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back({{"load_on_startup", e.load_on_startup}, {"name", e.name}, {"path", e.path}});
  }
  assets.write("models/tri.obj", kTriangleObj);
  const struct {
    const char* name;
    const char* path;
  } models[] = {{"rock 0", "models/tri.obj"},
                {"rock 1", "./models/tri.obj"},
                {"rock 2", "models/tri.obj"},
                {"gone 0", "models/gone.obj"},
                {"gone 1", "models/gone.obj"}};
  json model_list = json::array();
  for (const auto& m : models) model_list.push_back({{"name", m.name}, {"path", m.path}});
  const json document{{"scene_uri_resources", list}, {"object_resources", model_list}};
  assets.write("projects/p/resources.json", document.dump(2));
  enter_project("p");
  testenv::AssetReads reads;
  ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text();
  ResourceRegistry* registry = current_registry();
  EXPECT_EQ(reads.of(".gltf"), 1u) << "one read of the one glTF file, however named";
  EXPECT_EQ(reads.of(".glb"), 1u);

  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    auto* record = dynamic_cast<SceneUriResource*>(registry_find(registry, e.name));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->path, e.path);
    EXPECT_EQ(record->load_on_startup, e.load_on_startup);
  }
  EXPECT_EQ(registry->kept.size(), 2u) << "one scene record for each of the two model files";
  for (const char* file : {"scene.gltf/mesh/", "scene.glb/mesh/"}) {
    SCOPED_TRACE(file);
    std::vector<ObjectResource*> meshes;
    for (const auto& [name, record] : registry->records) {
      if (name.rfind(file, 0) == 0 && record->type == ResourceType::Object) {
        meshes.push_back(static_cast<ObjectResource*>(record));
      }
    }
    ASSERT_EQ(meshes.size(), 3u) << "the standard scene's three meshes";
    GltfScene* scene = nullptr;
    for (ObjectResource* mesh : meshes) {
      SCOPED_TRACE(mesh->name);
      ASSERT_FALSE(mesh->objects.empty());
      ASSERT_NE(mesh->objects.front()->gltf_scene, nullptr);
      if (!scene) scene = mesh->objects.front()->gltf_scene;
      EXPECT_EQ(mesh->objects.front()->gltf_scene, scene) << "one scene for the file's meshes";
    }
    const bool kept = std::any_of(registry->kept.begin(), registry->kept.end(),
                                  [&](const std::shared_ptr<void>& held) { return held.get() == scene; });
    EXPECT_TRUE(kept) << "the scene the meshes point to is the one the registry keeps";
  }
  // What each spelling calls the records, as a renderer saved by an earlier build
  // may name them.
  for (const char* prefix : {"town.gltf", "links/town.gltf", "hard.gltf", "models/hard.gltf", "models/scene.gltf"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(registry_find(registry, std::string(prefix) + "/mesh/0/Grid"),
              registry_find(registry, "scene.gltf/mesh/0/Grid"));
    EXPECT_EQ(registry_find(registry, std::string(prefix) + "/images/1/wood grain.png"),
              registry_find(registry, "scene.gltf/images/1/wood grain.png"));
  }
  EXPECT_NE(registry_find(registry, "scene.gltf/mesh/0/Grid"), nullptr);
  // The model entries of one file hold the one object its one import made.
  Object* rock = nullptr;
  for (const auto& m : models) {
    SCOPED_TRACE(m.name);
    auto* record = dynamic_cast<ObjectResource*>(registry_find(registry, m.name));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->path, m.path);
    if (std::string(m.path).find("gone") != std::string::npos) {
      EXPECT_TRUE(record->objects.empty());
      continue;
    }
    ASSERT_EQ(record->objects.size(), 1u);
    ASSERT_NE(record->objects[0], nullptr);
    if (!rock) rock = record->objects[0];
    EXPECT_EQ(record->objects[0], rock) << "imported once";
  }
  EXPECT_EQ(by_name(saved_document("projects/p/saved.json")), by_name(document))
      << "every entry is written back as it was";
}

// A folder of links to one model of many meshes, each link a scene entry: the
// model is read and imported once, and the load costs each link a look-up: the
// first paths of the file name its records (a name for each record and path
// would be the product of the two), the later ones add no names, said once.
TEST_F(ResourcesFilePathsTest, AFolderOfLinksToOneModelCostsEachLinkALookUp) {
  constexpr int kMeshes = 300;
  constexpr int kLinks = 3000;
  gltftest::Builder model;
  const int positions = model.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  for (int m = 0; m < kMeshes; ++m) {
    model.doc["meshes"].push_back({{"name", "m" + std::to_string(m)},
                                   {"primitives", json::array({{{"attributes", {{"POSITION", positions}}}}})}});
  }
  assets.write("models/many.gltf", model.gltf_embedded());
  fs::create_directories(asset_folder() / "links");
  json list = json::array();
  list.push_back({{"load_on_startup", true}, {"name", "many"}, {"path", "models/many.gltf"}});
  for (int k = 0; k < kLinks; ++k) {
    const std::string link = "links/l" + std::to_string(k) + ".gltf";
    fs::create_symlink("../models/many.gltf", asset_folder() / link);
    list.push_back({{"load_on_startup", true}, {"name", "link " + std::to_string(k)}, {"path", link}});
  }
  assets.write("projects/p/resources.json", json{{"scene_uri_resources", list}}.dump());
  enter_project("p");
  testenv::AssetReads reads;
  const double start = testenv::thread_cpu_seconds();
  ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text().substr(0, 4000);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, testenv::kLoadBoundSeconds, "the load"));
  EXPECT_EQ(reads.of(".gltf"), 1u);
  ResourceRegistry* registry = current_registry();
  Resource* last_mesh =
      registry_find(registry, "many.gltf/mesh/" + std::to_string(kMeshes - 1) + "/m" + std::to_string(kMeshes - 1));
  ASSERT_NE(last_mesh, nullptr);
  EXPECT_EQ(registry->records.count_of_type(ResourceType::Object), static_cast<std::size_t>(kMeshes));
  // The file's own path, then the links in order: the first 63 links are named.
  const std::string suffix = "/mesh/" + std::to_string(kMeshes - 1) + "/m" + std::to_string(kMeshes - 1);
  EXPECT_EQ(registry_find(registry, "l62.gltf" + suffix), last_mesh);
  EXPECT_EQ(registry_find(registry, "links/l62.gltf" + suffix), last_mesh);
  EXPECT_EQ(registry_find(registry, "l63.gltf" + suffix), nullptr);
  EXPECT_EQ(registry_find(registry, "links/l2999.gltf" + suffix), nullptr);
  EXPECT_EQ(log.count("Model file <models/many.gltf> is named by more than 64 paths: its meshes and images are not "
                      "named by <links/l63.gltf> nor the paths after it (<many.gltf/...> names them)"),
            1u)
      << log.text().substr(0, 4000);
}

// A texture entry and a glTF file's image that name one PNG, in whichever order
// the lists come, are one decode and one texture: the second finds the first's.
TEST_F(ResourcesFilePathsTest, ATextureEntryAndAModelImageNamingOneFileShareOneTexture) {
  gltftest::write_standard_files(assets);
  const std::string scenes =
      R"("scene_uri_resources": [{"load_on_startup": true, "name": "town", "path": "models/scene.gltf"}])";
  const std::string textures = R"("texture_resources": [{"name": "wood", "path": "models/wood grain.png"}])";
  const struct {
    const char* order;
    const char* project;
    std::string text;
  } rows[] = {{"scenes first", "one", "{" + scenes + ", " + textures + "}"},
              {"textures first", "two", "{" + textures + ", " + scenes + "}"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.order);
    resources_loader_release();  // nothing kept from the row before
    envmap_install_loader();
    gltf_gpu_install_resource_hooks();
    const std::string project = row.project;
    assets.write("projects/" + project + "/resources.json", row.text);
    enter_project(project);
    const std::size_t textures_before = texture_registry_size();
    ASSERT_TRUE(resources_load("projects/" + project + "/resources.json")) << log.text();
    auto* entry = dynamic_cast<TextureResource*>(registry_find(current_registry(), "wood"));
    auto* image =
        dynamic_cast<TextureResource*>(registry_find(current_registry(), "scene.gltf/images/1/wood grain.png"));
    ASSERT_TRUE(entry && image) << log.text();
    ASSERT_NE(entry->texture, nullptr) << log.text();
    EXPECT_EQ(image->texture, entry->texture);
    EXPECT_EQ(texture_registry_size(), textures_before + 2) << "the file's texture and the image held in the model";
    EXPECT_EQ(entry->texture->mip_count, texture_mip_count_for(4, 3)) << "with its whole mip chain either way";
    EXPECT_EQ(entry->texture->colour_image, 1);
  }
}

// A project's own entries of the names a model file's records take (an OBJ entry
// named as the file's mesh, a texture entry of a PNG of its own named as its
// image) are the project's. Listed before the scene entries of two files of that
// name, they keep their names, files and content: the first file's import leaves
// its records unlisted (said), and the second file's arrival names them by the
// first's path, never renaming the entries to it. Listed after, they are kept
// unloaded as any entry of a name taken before it. Either way each file's mesh
// and image are its own, found by its path, and the save writes the document as
// it was.
TEST_F(ResourcesFilePathsTest, AProjectsOwnEntriesAreNeverTakenForAModelFilesRecords) {
  gltftest::write_downloaded_model(assets, "a", 4, 200, 7, 9);
  gltftest::write_downloaded_model(assets, "b", 6, 20, 7, 9);
  assets.write("models/tri.obj", kTriangleObj);
  assets.write("textures/own.png", gltftest::to_string(gltftest::png_rgb(2, 2, 1, 2, 3)));
  const std::string own =
      R"("object_resources": [{"name": "model.gltf/mesh/0/knot", "path": "models/tri.obj"}], )"
      R"("texture_resources": [{"name": "model.gltf/images/0/knot.png", "path": "textures/own.png"}])";
  const std::string scenes =
      R"("scene_uri_resources": [{"load_on_startup": true, "name": "a", "path": "a/model.gltf"}, )"
      R"({"load_on_startup": true, "name": "b", "path": "b/model.gltf"}])";
  const struct {
    const char* order;
    const char* project;
    std::string text;
    bool own_first;
  } rows[] = {{"the project's entries first", "own1", "{" + own + ", " + scenes + "}", true},
              {"the scene entries first", "own2", "{" + scenes + ", " + own + "}", false}};
  const struct {
    const char* prefix;
    uint32_t vertices;
    const char* image;
  } files[] = {{"a/model.gltf", 16, "a/knot.png"}, {"b/model.gltf", 36, "b/knot.png"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.order);
    resources_loader_release();  // nothing kept from the row before
    envmap_install_loader();
    gltf_gpu_install_resource_hooks();
    assets.write(std::string("projects/") + row.project + "/resources.json", row.text);
    enter_project(row.project);
    log.clear();
    ASSERT_TRUE(resources_load(std::string("projects/") + row.project + "/resources.json")) << log.text();
    ResourceRegistry* registry = current_registry();
    std::vector<const Resource*> records_of_a;
    for (const auto& file : files) {
      SCOPED_TRACE(file.prefix);
      const std::string prefix = file.prefix;
      const auto* mesh = dynamic_cast<const ObjectResource*>(registry_find(registry, prefix + "/mesh/0/knot"));
      ASSERT_NE(mesh, nullptr) << log.text();
      EXPECT_EQ(mesh->name, prefix + "/mesh/0/knot");
      ASSERT_FALSE(mesh->objects.empty());
      ASSERT_NE(mesh->objects[0]->geometry, nullptr);
      EXPECT_EQ(mesh->objects[0]->geometry->vertex_count, file.vertices) << "its own file's mesh";
      const auto* image = dynamic_cast<const TextureResource*>(registry_find(registry, prefix + "/images/0/knot.png"));
      ASSERT_NE(image, nullptr) << log.text();
      ASSERT_NE(image->texture, nullptr);
      EXPECT_EQ(image->texture, gltf_image_cache_find(file.image)) << "its own file's image";
      if (records_of_a.empty()) records_of_a = {mesh, image};
    }
    const Resource* object = registry_find(registry, "model.gltf/mesh/0/knot");
    const Resource* texture = registry_find(registry, "model.gltf/images/0/knot.png");
    const std::string said = log.text();
    if (row.own_first) {
      const auto* entry = dynamic_cast<const ObjectResource*>(object);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->name, "model.gltf/mesh/0/knot");
      EXPECT_EQ(entry->path, "models/tri.obj");
      ASSERT_EQ(entry->objects.size(), 1u);
      ASSERT_NE(entry->objects[0]->geometry, nullptr);
      EXPECT_EQ(entry->objects[0]->geometry->vertex_count, 3u) << "the project's own OBJ";
      const auto* image = dynamic_cast<const TextureResource*>(texture);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->name, "model.gltf/images/0/knot.png");
      EXPECT_EQ(image->path, "textures/own.png");
      ASSERT_NE(image->texture, nullptr);
      EXPECT_EQ(image->texture, gltf_image_cache_find("textures/own.png")) << "the project's own PNG";
      for (const char* name : {"model.gltf/mesh/0/knot", "model.gltf/images/0/knot.png"}) {
        EXPECT_EQ(log.count(std::string("glTF <a/model.gltf>: the name <") + name +
                            "> is held by another resource, which keeps it; this file's record is not listed under "
                            "it"),
                  1u)
            << said;
      }
      EXPECT_EQ(said.find("repeat a name an entry before them has"), std::string::npos) << said;
    } else {
      EXPECT_EQ(object, records_of_a[0]) << "the name leads to the first file, as it did";
      EXPECT_EQ(texture, records_of_a[1]);
      EXPECT_EQ(log.count("2 resource entries of <"), 1u) << said;
      EXPECT_NE(said.find("repeat a name an entry before them has (the first: <model.gltf/mesh/0/knot>"),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(said.find("keeps its name"), std::string::npos) << said;
    EXPECT_EQ(by_name(saved_document(std::string("projects/") + row.project + "/saved.json")),
              by_name(json::parse(row.text)))
        << "every entry is written back as it was";
  }
}

// How many model objects the loader's release hook has freed.
int model_objects_released = 0;

void release_counted(Object* object) {
  ++model_objects_released;
  object_destroy_with_geometry(object);
}

// The model entries that share one file's import each hold a share of its
// object: their records deleted one at a time, in every order, leave the object
// whole under the records that remain (each read of it below would be a use after
// free otherwise) and free it once, with the last of them.
TEST_F(ResourcesFilePathsTest, AModelSharedByEntriesLivesUntilTheLastOfItsRecordsGoes) {
  assets.write("models/tri.obj", kTriangleObj);
  const char* const names[] = {"rock 0", "rock 1", "rock 2"};
  const json document{{"object_resources", json::array({{{"name", names[0]}, {"path", "models/tri.obj"}},
                                                        {{"name", names[1]}, {"path", "./models/tri.obj"}},
                                                        {{"name", names[2]}, {"path", "models/tri.obj"}}})}};
  assets.write("projects/p/resources.json", document.dump());
  resource_load_hooks().object_release = release_counted;
  std::vector<int> order = {0, 1, 2};
  int round = 0;
  do {
    SCOPED_TRACE(testing::Message() << "deleted in the order " << order[0] << order[1] << order[2]);
    enter_project("p" + std::to_string(round++));
    ASSERT_TRUE(resources_load("projects/p/resources.json")) << log.text();
    ResourceRegistry* registry = current_registry();
    std::vector<ObjectResource*> records;
    for (const char* name : names) {
      records.push_back(dynamic_cast<ObjectResource*>(registry_find(registry, name)));
      ASSERT_NE(records.back(), nullptr) << name;
      ASSERT_EQ(records.back()->objects.size(), 1u) << name;
    }
    Object* const shared = records[0]->objects[0];
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(shared->geometry, nullptr);
    GeometryInformation* const geometry = shared->geometry;
    model_objects_released = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(registry_delete_resource(registry, records[static_cast<std::size_t>(order[i])]));
      const bool last = i + 1 == order.size();
      EXPECT_EQ(model_objects_released, last ? 1 : 0) << "after " << i + 1 << " of the records went";
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        const ObjectResource* left = records[static_cast<std::size_t>(order[j])];
        ASSERT_EQ(left->objects.size(), 1u);
        EXPECT_EQ(left->objects[0], shared);
        EXPECT_EQ(left->objects[0]->kind, EntityKind::Object);
        EXPECT_EQ(left->objects[0]->geometry, geometry);
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
