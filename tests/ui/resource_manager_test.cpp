// The resource manager's actions on a device: dropped files by the rule table,
// Reload (the new texture everywhere the old one was handed out, the old one
// released through the frame slots), Replace... onto another file and onto the
// record's own file, the re-pointing of components, and the window taking drops
// only while it is visible.
#include "ui/resource_manager.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "headless_ui.h"
#include "support/asset_gpu_env.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "support/gpu_test_env.h"
#include "support/project_test_util.h"
#include "support/thread_time.h"
#include "system/data.h"
#include "system/event_log.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/path_prompt.h"
#include "ui/resource_actions.h"
#include "ui/ui_text.h"

namespace {

namespace fs = std::filesystem;

// A component with two image parameters; it may handle a replacement itself.
class ImageUser : public EngineComponent {
 public:
  ImageUser(const std::string& component_name, bool handles_replacement)
      : EngineComponent(9, component_name), handles(handles_replacement), root(component_name) {
    CvarTreeSetCurrent(&root);
    CvarTreeRegisterResource(&image, "image", "", ResourceType::Texture);
    CvarTreeRegisterResource(&mask, "mask", "", ResourceType::Texture);
    CvarTreePopBranch();
    root.owner = this;
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnCvarChanged(Cvar* cvar) override { told.push_back(cvar->name); }
  bool VariableResourceReplaced(Cvar* cvar, Resource*, Resource*) override {
    asked.push_back(cvar->name);
    return handles;
  }

  bool handles = false;
  std::vector<std::string> told, asked;
  Cvar image, mask;  // declared before the tree, which looks at them when it goes
  CvarTreeNode root;
};

class ModifiedNames : public ResourceModifiedListener {
 public:
  void OnResourceModified(Resource* record) override { names.push_back(record->name); }
  std::vector<std::string> names;
};

class ResourceManagerTest : public AssetGpuTest {
 protected:
  void SetUp() override {
    AssetGpuTest::SetUp();
    project_ = add_project("p");
  }
  void TearDown() override {
    for (Project* p : project_list()) p->components->clear();
    users_.clear();
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    AssetGpuTest::TearDown();
  }

  Project* add_project(const std::string& name) {
    Project* p = project_create(name);
    p->path = "projects/" + name;
    fs::create_directories(dataGetPath(p->path));
    project_list().push_back(p);
    project_set_current(p);
    return p;
  }
  ImageUser* add_user(const std::string& name, bool handles = false) {
    users_.push_back(std::make_unique<ImageUser>(name, handles));
    current_components()->push_back(users_.back().get());
    return users_.back().get();
  }
  void write_png(const std::string& relative, uint8_t r, uint8_t g, uint8_t b, uint32_t size = 8) {
    assets.write(relative, gltftest::to_string(gltftest::png_rgb(size, size, r, g, b)));
  }
  // What a drop or a dialog hands over: an absolute path.
  static std::string absolute(const std::string& relative) { return fs::absolute(dataGetPath(relative)).string(); }
  static TextureResource* image(const std::string& name) {
    return dynamic_cast<TextureResource*>(registry_find(current_registry(), name));
  }
  // The first texel of mip 0.
  static std::vector<uint8_t> texel(const Texture* texture) {
    std::vector<uint8_t> texels;
    if (!texture || !texture_read_level_now(texture->id, 0, 0, &texels) || texels.size() < 3) return {};
    return {texels[0], texels[1], texels[2]};
  }

  Project* project_ = nullptr;
  std::vector<std::unique_ptr<ImageUser>> users_;
};

TEST(ResourceDropRules, TheFirstRuleThePathMatchesAsTextWins) {
  struct Case {
    const char* path;
    ResourceDropKind kind;
  };
  const Case cases[] = {
      {"/data/assets/textures/red.png", ResourceDropKind::Image},
      {"photo.jpg", ResourceDropKind::Image},
      {"/data/assets/maps.png/tree.obj", ResourceDropKind::Image},  // a folder name counts too
      {"sky.hdr", ResourceDropKind::EnvironmentMap},
      {"sky.hdr.png", ResourceDropKind::Image},  // the image rule comes first
      {"scenes/town.gltf", ResourceDropKind::Scene},
      {"scenes/town.gltf.hdr", ResourceDropKind::EnvironmentMap},
      // A binary glTF is a glTF, whatever the case of its extension.
      {"scenes/town.glb", ResourceDropKind::Scene},
      {"scenes/TOWN.GLB", ResourceDropKind::Scene},
      {"scenes/Town.GLTF", ResourceDropKind::Scene},
      {"scenes/town.glb.obj", ResourceDropKind::Model},  // the file name's end, not a piece inside it
      {"scenes/glb", ResourceDropKind::Model},
      {"models/tri.obj", ResourceDropKind::Model},
      {"README", ResourceDropKind::Model},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_drop_kind(c.path), c.kind) << c.path;
  }
}

TEST(ResourcePreview, SixtyFourHighWithTheRatioClampedToAQuarterAndFour) {
  struct Case {
    int32_t width, height;
    float expected_width;
  };
  const Case cases[] = {{64, 64, 64}, {128, 64, 128}, {512, 64, 256}, {1000, 10, 256}, {16, 64, 16},
                        {10, 1000, 16}, {3, 0, 64}};
  for (const Case& c : cases) {
    const ImVec2 size = resource_preview_size(c.width, c.height);
    EXPECT_EQ(size.x, c.expected_width) << c.width << " x " << c.height;
    EXPECT_EQ(size.y, 64.0f);
  }
}

// Each file dropped, in turn: what record it adds (kind, name, path), or that it
// adds nothing.
TEST_F(ResourceManagerTest, DroppedFilesBecomeRecordsByTheRuleTable) {
  write_png("textures/sub/red.png", 200, 10, 20);
  assets.write("photos/shot.jpg", std::string("\xFF\xD8\xFF\xE0 not a png", 14));
  assets.write("maps.png/tree.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  assets.write("scenes/town.gltf", "{}");
  assets.write("models/tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // Downloads named alike: another "town.gltf" and another "tri.obj".
  assets.write("other/town.gltf", "{}");
  assets.write("more/tri.obj", "v 0 0 0\nv 2 0 0\nv 0 2 0\nf 1 2 3\n");
  assets.write("models/broken.obj", "this is no model");
  // A binary glTF, as downloads come, and a model format nothing here reads.
  gltftest::write_standard_files(assets);
  assets.write("models/Cube.GLB", gltftest::to_string(gltftest::cube_scene().glb()));
  assets.write("models/cube.fbx", "Kaydara FBX Binary");
  // Files whose names are not UTF-8 text: the project's files could not name them.
  write_png("textures/bad\xFF.png", 200, 10, 20);
  assets.write("models/tri\xE2\x82.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  struct Case {
    const char* dropped;  // relative to the asset folder
    int32_t type;         // 0: nothing added
    const char* name;
    const char* path;
    const char* said;  // in the Event log when nothing is added
  };
  const Case cases[] = {
      {"textures/sub/red.png", ResourceType::Texture, "textures/sub/red.png", "textures/sub/red.png", ""},
      {"photos/shot.jpg", 0, "", "",  // the PNG decoder refuses it
       "Dropped file <photos/shot.jpg> not added: it could not be read as a PNG image (the log says why)"},
      {"maps.png/tree.obj", 0, "", "",  // an image by its folder's name, and no PNG
       "Dropped file <maps.png/tree.obj> not added: it could not be read as a PNG image"},
      {"scenes/town.gltf", ResourceType::SceneReference, "town.gltf", "scenes/town.gltf", ""},
      {"models/scene.glb", ResourceType::SceneReference, "scene.glb", "models/scene.glb", ""},
      {"models/Cube.GLB", ResourceType::SceneReference, "Cube.GLB", "models/Cube.GLB", ""},
      {"models/tri.obj", ResourceType::Object, "tri.obj", "models/tri.obj", ""},
      // Another file of a name taken: named by its path, said.
      {"other/town.gltf", ResourceType::SceneReference, "other/town.gltf", "other/town.gltf", ""},
      {"more/tri.obj", ResourceType::Object, "more/tri.obj", "more/tri.obj", ""},
      {"scenes/town.gltf", 0, "", "",  // the same file again: its entry is there
       "A resource named <town.gltf> exists already; <"},
      {"models/broken.obj", 0, "", "",
       "Dropped file <models/broken.obj> not added: the model could not be imported (the log says why)"},
      {"models/cube.fbx", 0, "", "",
       "Dropped file <models/cube.fbx> not added: \".fbx\" is no format the editor reads: it takes images (\".png\"), "
       "environment maps (\".hdr\"), glTF scenes (\".gltf\", \".glb\") and models (\".obj\", \".lwo\")"},
      {"textures/sub/red.png", 0, "", "",  // the name is taken: the first record stays
       "A resource named <textures/sub/red.png> exists already; <"},
      {"textures/bad\xFF.png", 0, "", "", "not added: its path is not UTF-8 text"},  // refused, said
      {"models/tri\xE2\x82.obj", 0, "", "", "not added: its path is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped);
    const size_t before = current_registry()->records.size();
    const size_t event_log_before = event_log_buffer().text.size();
    resource_manager_state().dropped_paths.push_back(absolute(c.dropped));
    resource_manager_take_drops(resource_manager_state());
    EXPECT_TRUE(resource_manager_state().dropped_paths.empty());
    if (c.type == 0) {
      EXPECT_EQ(current_registry()->records.size(), before) << log.text();
      const std::string said = event_log_buffer().text.substr(event_log_before);
      EXPECT_NE(said.find(c.said), std::string::npos) << "the Event log says:\n" << said;
      continue;
    }
    ASSERT_EQ(current_registry()->records.size(), before + 1) << log.text();
    Resource* record = registry_find(current_registry(), c.name);
    ASSERT_NE(record, nullptr) << log.text();
    EXPECT_EQ(record->type, c.type);
    if (auto* t = dynamic_cast<TextureResource*>(record)) {
      EXPECT_EQ(t->path, c.path);
      EXPECT_EQ(texel(t->texture), (std::vector<uint8_t>{200, 10, 20}));
    } else if (auto* s = dynamic_cast<SceneUriResource*>(record)) {
      EXPECT_EQ(s->path, c.path);
      EXPECT_FALSE(s->load_on_startup);
    } else if (auto* o = dynamic_cast<ObjectResource*>(record)) {
      EXPECT_EQ(o->path, c.path);
      ASSERT_EQ(o->objects.size(), 1u);
      ASSERT_NE(o->objects[0], nullptr);
    }
  }
  EXPECT_NE(log.text().find("A resource named <textures/sub/red.png> exists already"), std::string::npos);
  EXPECT_NE(log.text().find("A resource named <town.gltf> exists already (of <scenes/town.gltf>); <other/town.gltf> "
                            "is added under its path, <other/town.gltf>"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("A resource named <town.gltf> exists already; <"), std::string::npos)
      << "the same file dropped again is refused as before";
  for (const char* said : {"/textures/bad\xEF\xBF\xBD.png> not added: its path is not UTF-8 text (1 invalid sequence",
                           "/models/tri\xEF\xBF\xBD.obj> not added: its path is not UTF-8 text (1 invalid sequence"}) {
    EXPECT_NE(log.text().find(said), std::string::npos) << said << "\n" << log.text();
  }
  // The model drop saved the project's resources file at once.
  const nlohmann::json saved =
      nlohmann::json::parse(testenv::read_text_file(dataGetPath("projects/p/resources.json")));
  ASSERT_TRUE(saved.contains("object_resources")) << saved.dump();
  ASSERT_EQ(saved["object_resources"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["object_resources"][0]["name"], "more/tri.obj");
  EXPECT_EQ(saved["object_resources"][1]["name"], "tri.obj");
  EXPECT_EQ(saved["object_resources"][1]["path"], "models/tri.obj");
}

// A file dropped from outside the asset folder, directly or through a link that
// leads out, becomes no record and is not loaded: the project could only name it
// by a path leading out, which the loader refuses.
TEST_F(ResourceManagerTest, DroppedFilesFromOutsideTheAssetFolderAreRefused) {
  testenv::TempDir outside;
  testenv::write_text_file(outside.path() / "red.png", gltftest::to_string(gltftest::png_rgb(8, 8, 200, 10, 20)));
  testenv::write_text_file(outside.path() / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  fs::create_directory_symlink(outside.path(), fs::path(dataBasePath()) / "linked");
  for (const std::string& dropped :
       {(outside.path() / "red.png").string(), (outside.path() / "tri.obj").string(), absolute("linked/red.png")}) {
    SCOPED_TRACE(dropped);
    const size_t before = current_registry()->records.size();
    resource_manager_state().dropped_paths.push_back(dropped);
    resource_manager_take_drops(resource_manager_state());
    EXPECT_EQ(current_registry()->records.size(), before) << log.text();
    EXPECT_TRUE(log.contains("Path <" + dropped + "> is not a file inside the asset folder")) << log.text();
  }
}

// Two projects share the texture of one file (the loader loads a path once).
// Reloading it in one puts the new texture into both records and into the
// loader's cache, tells both registries' listeners, and the old texture's GPU
// image lives until its frame slot comes round, then goes.
TEST_F(ResourceManagerTest, ReloadReplacesTheTextureEverywhereAndReleasesTheOldOneLater) {
  write_png("textures/red.png", 200, 10, 20);
  assets.write("projects/p/resources.json",
               R"({"texture_resources": [{"name": "red", "path": "textures/red.png"}]})");
  ASSERT_TRUE(resources_load("projects/p/resources.json"));
  Project* other = add_project("q");
  ASSERT_TRUE(resources_load("projects/p/resources.json"));
  TextureResource* theirs = image("red");
  project_set_current(project_);
  TextureResource* ours = image("red");
  ASSERT_TRUE(ours && theirs && ours->texture);
  ASSERT_EQ(ours->texture, theirs->texture);
  ModifiedNames our_listener, their_listener;
  registry_add_modified_listener(project_->registry, &our_listener);
  registry_add_modified_listener(other->registry, &their_listener);
  const int32_t old_id = ours->texture->id;

  write_png("textures/red.png", 5, 250, 6);
  ASSERT_TRUE(resource_image_reload(ours));
  EXPECT_EQ(rendered_project(), project_) << "the current project is restored";
  ASSERT_NE(ours->texture, nullptr);
  EXPECT_NE(ours->texture->id, old_id);
  EXPECT_EQ(theirs->texture, ours->texture);
  EXPECT_EQ(texel(ours->texture), (std::vector<uint8_t>{5, 250, 6}));
  EXPECT_EQ(our_listener.names, std::vector<std::string>{"red"});
  EXPECT_EQ(their_listener.names, std::vector<std::string>{"red"});
  EXPECT_NE(texture_record_find(old_id), nullptr) << "a frame in flight may still sample it";
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(texture_record_find(old_id), nullptr) << "released through the frame slot";

  // A later load of the same file gets the new texture, never the released one.
  add_project("r");
  ASSERT_TRUE(resources_load("projects/p/resources.json"));
  EXPECT_EQ(image("red")->texture, ours->texture);

  // A file that can no longer be read keeps the texture there is.
  project_set_current(project_);
  fs::remove(dataGetPath("textures/red.png"));
  Texture* kept = ours->texture;
  EXPECT_FALSE(resource_image_reload(ours));
  EXPECT_EQ(ours->texture, kept);
  EXPECT_NE(texture_record_find(kept->id), nullptr);
  EXPECT_NE(log.text().find("could not be reloaded"), std::string::npos);
}

// Replace... with the record's own file: the registry keeps the entry (the new
// record could not be stored under the taken name, and erasing the old one
// would leave none); the record takes the new pixels and components keep
// naming it without being re-pointed.
TEST_F(ResourceManagerTest, ReplacingOntoItsOwnNameKeepsTheEntry) {
  write_png("textures/red.png", 200, 10, 20);
  resource_manager_state().dropped_paths.push_back(absolute("textures/red.png"));
  resource_manager_take_drops(resource_manager_state());
  TextureResource* record = image("textures/red.png");
  ASSERT_NE(record, nullptr) << log.text();
  ImageUser* user = add_user("user");
  user->image.text = "textures/red.png";
  const int32_t old_id = record->texture->id;

  write_png("textures/red.png", 1, 2, 250);
  ASSERT_TRUE(resource_image_replace(record, absolute("textures/red.png"))) << log.text();
  EXPECT_EQ(image("textures/red.png"), record);
  EXPECT_EQ(current_registry()->records.size(), 1u);
  EXPECT_EQ(record->path, "textures/red.png");
  EXPECT_EQ(texel(record->texture), (std::vector<uint8_t>{1, 2, 250}));
  EXPECT_EQ(user->image.text, "textures/red.png");
  EXPECT_TRUE(user->asked.empty());
  EXPECT_EQ(log.text().find("Replacing resource in"), std::string::npos);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(texture_record_find(old_id), nullptr);
}

// Replace... with another file through the path prompt: both components that
// name the image are asked (one log line each); the one that does not handle it
// is re-pointed and told, the other keeps its name; the old record leaves the
// registry. Replacing onto a name another record holds changes nothing.
TEST_F(ResourceManagerTest, ReplacingRepointsTheComponentsAndErasesTheOldRecord) {
  write_png("textures/red.png", 200, 10, 20);
  write_png("textures/blue.png", 1, 2, 250);
  write_png("textures/green.png", 3, 240, 4);
  for (const char* file : {"textures/red.png", "textures/green.png"}) {
    resource_manager_state().dropped_paths.push_back(absolute(file));
  }
  resource_manager_take_drops(resource_manager_state());
  TextureResource* red = image("textures/red.png");
  ASSERT_TRUE(red && image("textures/green.png")) << log.text();
  ImageUser* plain = add_user("plain");
  ImageUser* own = add_user("own", true);
  plain->image.text = "textures/red.png";
  plain->mask.text = "textures/green.png";
  own->mask.text = "textures/red.png";

  EXPECT_FALSE(resource_image_replace(red, absolute("textures/green.png")));
  EXPECT_EQ(image("textures/red.png"), red) << "a taken name refuses the replacement";
  EXPECT_TRUE(plain->asked.empty() && own->asked.empty());

  // The prompt starts at the record's file and works in the project current
  // when "Replace..." was pressed, whichever is current when it is confirmed.
  resource_manager_replace_prompt(red);
  ASSERT_TRUE(path_prompt_pending());
  EXPECT_EQ(path_prompt_text(), dataGetFullPath("textures/red.png"));
  Project* elsewhere = add_project("elsewhere");
  path_prompt_accept(absolute("textures/blue.png"));
  EXPECT_EQ(rendered_project(), elsewhere);
  project_set_current(project_);
  TextureResource* blue = image("textures/blue.png");
  ASSERT_NE(blue, nullptr) << log.text();
  EXPECT_EQ(image("textures/red.png"), nullptr);
  EXPECT_EQ(blue->path, "textures/blue.png");
  EXPECT_EQ(texel(blue->texture), (std::vector<uint8_t>{1, 2, 250}));
  EXPECT_EQ(plain->image.text, "textures/blue.png");
  EXPECT_EQ(plain->mask.text, "textures/green.png");
  EXPECT_EQ(plain->told, std::vector<std::string>{"image"});
  EXPECT_EQ(own->asked, std::vector<std::string>{"mask"});
  EXPECT_EQ(own->mask.text, "textures/red.png") << "the component handled it";
  EXPECT_TRUE(own->told.empty());
  EXPECT_EQ(testenv::count_of(log.text(), "Replacing resource in <plain> : <image>"), 1u);
  EXPECT_EQ(testenv::count_of(log.text(), "Replacing resource in <own> : <mask>"), 1u);

  // The old record is out of the registry now: replacing it again is refused.
  EXPECT_FALSE(resource_image_replace(red, absolute("textures/green.png")));
}

// Drops wait while the window is collapsed and are taken once it shows; the
// listing draws every kind of record without failing.
// Records only name their texture; the textures of dropped, reloaded and chosen
// images belong to the resource loader like those it loads, and go when it lets
// go of its textures (the device going, here the loader's reset).
TEST_F(ResourceManagerTest, TheLoaderReleasesTheTexturesOfDroppedReloadedAndChosenImages) {
  write_png("textures/red.png", 200, 10, 20);
  write_png("textures/green.png", 3, 240, 4);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  const std::size_t before = texture_registry_size();
  auto* red = dynamic_cast<TextureResource*>(resource_drop(absolute("textures/red.png")));
  ASSERT_NE(red, nullptr) << log.text();
  ASSERT_TRUE(resource_image_reload(red));  // the first texture goes through the frame slot
  ASSERT_TRUE(resource_image_replace(red, absolute("textures/green.png")));
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(texture_registry_size(), before + 2) << "the reloaded red and the green";

  resources_loader_release();
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(texture_registry_size(), before);
}

TEST_F(ResourceManagerTest, TheWindowTakesDropsOnlyWhileVisible) {
  write_png("textures/wide.png", 9, 9, 9, 4);
  registry_add_scene_uri(current_registry(), "town.gltf", "scenes/town.gltf");
  registry_add_object_resource(current_registry(), "empty.obj", {});
  registry_add_texture(current_registry(), "made at run time", nullptr);
  uitest::HeadlessUi ui;
  const auto window = [](bool collapsed) {
    return [collapsed] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 600));
      ImGui::SetNextWindowCollapsed(collapsed);
      ui_resource_manager_window(resource_manager_state());
    };
  };
  resource_manager_state().dropped_paths.push_back(absolute("textures/wide.png"));
  ui.frame(window(true));
  ui.frame(window(true));
  EXPECT_EQ(resource_manager_state().dropped_paths.size(), 1u);
  EXPECT_EQ(image("textures/wide.png"), nullptr);
  ui.frame(window(false));
  EXPECT_TRUE(resource_manager_state().dropped_paths.empty());
  ASSERT_NE(image("textures/wide.png"), nullptr) << log.text();
  ui.frame(window(false));
}

// A long name in the Images list is cut once and says its whole length: the
// line quoted a name already cut for display, and the line, longer than what is
// drawn, was cut again ("(4,138 characters)" for a name of 100,000).
TEST_F(ResourceManagerTest, ALongImageNameIsCutOnceWithItsWholeLength) {
  registry_add_texture(current_registry(), std::string(100000, 'n'), nullptr);
  uitest::HeadlessUi ui;
  std::string drawn;
  // What the window's second frame draws (a new window draws nothing in its
  // first), logged to the clipboard: the window's end ends the log.
  for (int frame = 0; frame < 2; ++frame) {
    ui.frame([&] {
      ImGui::LogToClipboard();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 600));
      ui_resource_manager_window(resource_manager_state());
      ImGui::LogFinish();
      drawn = ImGui::GetClipboardText();
    });
  }
  const size_t at = drawn.find("[No Texture Attached]nnn");
  ASSERT_NE(at, std::string::npos) << drawn.substr(0, 400);
  const size_t note = drawn.find(" characters)", at);
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(drawn.substr(note - 12, 24), "... (100,000 characters)");
  EXPECT_EQ(drawn.find(" characters)", note + 1), std::string::npos) << "cut once";
  EXPECT_LE(note + 12 - at, kUiTextShownBytes) << "within what is drawn whole";
}

// Half a million entries of one kind: each frame draws the rows in view (the
// scene rows, whose paths wrap, each by the height it took when last drawn), so
// a frame's time and its draw list do not grow with the list; the wheel reaches
// the last entry, which is then drawn. Every row drawn took 1.7 s a frame for the
// scenes.
TEST_F(ResourceManagerTest, HalfAMillionEntriesDrawOnlyTheRowsInView) {
  constexpr int kEntries = 500000;
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> add;
  };
  const Case cases[] = {
      {"scenes",
       [](const std::string& name) {
         registry_add_scene_uri(current_registry(), name, "models/" + name + "/a path long enough to wrap.gltf");
       }},
      {"environment maps",
       [](const std::string& name) { registry_add_envmap(current_registry(), name, nullptr, nullptr); }},
      {"images", [](const std::string& name) { registry_add_texture(current_registry(), name, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project* shown = add_project(std::string("many ") + c.what);
    for (int i = 0; i < kEntries; ++i) c.add(fmt::format("entry {0:06}", i));
    uitest::HeadlessUi ui(ImVec2(800, 700));
    // A draw list past 65,536 vertices takes 32-bit offsets, as the program's renderer does.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    std::string drawn;
    size_t vertices = 0;
    const auto frame = [&] {
      ui.frame([&] {
        ImGui::LogToClipboard();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 700));
        ui_resource_manager_window(resource_manager_state());
        ImGui::LogFinish();
        drawn = ImGui::GetClipboardText();
      });
      vertices = static_cast<size_t>(ImGui::GetDrawData()->TotalVtxCount);
    };
    frame();
    double slowest = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double start = testenv::thread_cpu_seconds();
      frame();
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
    }
    EXPECT_TRUE(testenv::cost_within(slowest, 1.0, std::string(c.what) + ": one frame"));
    EXPECT_LT(vertices, 100000u) << "the draw list holds the rows in view";
    EXPECT_NE(drawn.find("entry 000000"), std::string::npos) << drawn.substr(0, 400);
    EXPECT_EQ(drawn.find("entry 499999"), std::string::npos) << "out of view: not drawn";
    // The wheel over the window scrolls to the end, the rows' place growing as
    // they come into view.
    ui.mouse(200, 400);
    for (int i = 0; i < 40 && drawn.find("entry 499999") == std::string::npos; ++i) {
      ui.wheel(-1.0e6f);
      frame();
    }
    EXPECT_NE(drawn.find("entry 499999"), std::string::npos) << "scrolled to the end, the last one is drawn";
    EXPECT_EQ(drawn.find("entry 000000"), std::string::npos);
    EXPECT_LT(vertices, 100000u);
    project_list().pop_back();
    project_destroy(shown);
    project_set_current(project_);
  }
}

// Scrolled to its end, the window stays at its end when the rows first drawn
// there are taller than the rows drawn before them stood in for: the last image,
// whose previews are taller than a line, shows whole instead of cut by the
// window's edge until the wheel turns again.
TEST_F(ResourceManagerTest, ScrolledToItsEndTheWindowShowsTheLastRowWhole) {
  write_png("textures/last.png", 255, 0, 255);
  assets.write("projects/p/resources.json",
               R"({"texture_resources": [{"name": "last", "path": "textures/last.png"}]})");
  ASSERT_TRUE(resources_load("projects/p/resources.json"));
  ASSERT_TRUE(image("last") && image("last")->texture);
  for (int i = 0; i < 40; ++i) registry_add_envmap(current_registry(), fmt::format("map {0:02}", i), nullptr, nullptr);
  uitest::HeadlessUi ui(ImVec2(800, 700));
  const auto frame = [&] {
    ui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 250));
      ui_resource_manager_window(resource_manager_state());
    });
  };
  const auto list = [] {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (std::string(w->Name).rfind("Resource Manager/Resources", 0) == 0) return w;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  frame();
  frame();
  ui.mouse(200, 150);
  ui.wheel(-1.0e6f);
  for (int i = 0; i < 4; ++i) frame();
  ImGuiWindow* scrolled = list();
  ASSERT_NE(scrolled, nullptr);
  ASSERT_GT(scrolled->ScrollMax.y, 0.0f);
  EXPECT_GE(scrolled->Scroll.y, scrolled->ScrollMax.y - 0.5f) << "the end scrolled to is still the end";
  // Scrolled up from the end, it stays where the wheel put it.
  ui.wheel(2.0f);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_LT(scrolled->Scroll.y, scrolled->ScrollMax.y - 0.5f);
}

// A stand-in for the scene builder's node classes: transform parameters, so the
// builder gives it the "child" input and "entity" output.
class SceneStandIn : public EngineComponent {
 public:
  SceneStandIn(const std::string& type_key, const std::string& component_name)
      : EngineComponent(node_type_find(type_key), component_name), tree(component_name) {}
  CvarTreeNode* GetCvarTree() override { return &tree; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  Cvar position, rotation, scale;
  CvarTreeNode tree;
};

// "Add" on a scene twice, with a node where new nodes go: every node made has a
// name no other component has, and no node of either scene covers another of
// its own, the other's or the node that was there; each scene keeps its shape
// where its nodes leave room.
TEST_F(ResourceManagerTest, AddingASceneTwicePlacesItsNodesApartUnderNamesOfTheirOwn) {
  gltftest::write_standard_files(assets);
  node_types_test_set_factory(node_type_find("SceneGroup"), [](const std::string& n) -> EngineComponent* {
    return new SceneStandIn("SceneGroup", n);
  });
  node_types_test_set_factory(node_type_find("Meshrenderer"), [](const std::string& n) -> EngineComponent* {
    return new SceneStandIn("Meshrenderer", n);
  });
  struct Cleanup {
    Project* project;
    ~Cleanup() { graphtest::delete_components(project); }
  } cleanup{project_};
  EngineComponent* there = new SceneStandIn("SceneGroup", "Warm Fill");
  there->editor_x = 400.0f;
  there->editor_y = 200.0f;
  current_components()->push_back(there);

  uitest::HeadlessUi ui(ImVec2(1600, 900));
  node_editor_create();
  const auto frame = [&ui] {
    ui.frame([] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1200, 800));
      ui_node_editor_window();
    });
  };
  frame();
  frame();
  std::vector<std::vector<EngineComponent*>> scenes;
  for (int k = 0; k < 2; ++k) {
    const size_t before = current_components()->size();
    ASSERT_TRUE(resource_scene_add("models/scene.gltf")) << log.text();
    scenes.emplace_back(current_components()->begin() + static_cast<std::ptrdiff_t>(before),
                        current_components()->end());
    ASSERT_EQ(scenes.back().size(), 4u);
    frame();
    frame();
  }
  // Every node shown: the groups open.
  for (const auto& scene : scenes) scene.front()->collapsed = false;
  frame();
  frame();

  std::vector<std::string> names;
  for (const EngineComponent* c : *current_components()) names.push_back(c->name);
  for (const std::string& name : names) EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  EXPECT_EQ(scenes[0].front()->name, "Main");
  EXPECT_EQ(scenes[1].front()->name, "Main 2");

  const auto box = [](const EngineComponent* c) {
    return std::pair{node_canvas::GetNodeScreenMin(c->id), node_canvas::GetNodeScreenMax(c->id)};
  };
  const auto overlap = [&](const EngineComponent* a, const EngineComponent* b) {
    const auto [a0, a1] = box(a);
    const auto [b0, b1] = box(b);
    return a0.x < b1.x && b0.x < a1.x && a0.y < b1.y && b0.y < a1.y;
  };
  for (size_t k = 0; k < scenes.size(); ++k) {
    const std::vector<EngineComponent*>& scene = scenes[k];
    for (const EngineComponent* c : scene) {
      ASSERT_GT(box(c).second.y, box(c).first.y) << c->name << " was drawn";
      EXPECT_FALSE(overlap(c, there)) << c->name << " covers the node that was there";
      for (const EngineComponent* other : scene) {
        EXPECT_TRUE(other == c || !overlap(c, other)) << c->name << ", " << other->name << " of one scene";
      }
      if (k == 0) continue;
      for (const EngineComponent* other : scenes[0]) EXPECT_FALSE(overlap(c, other)) << c->name << ", " << other->name;
    }
    // The builder's shape where the nodes leave room: the renderers in a column
    // at least 150 left of the group, the first 75 below it and each next one at
    // least 75 below the one before.
    for (size_t r = 1; r < scene.size(); ++r) {
      EXPECT_FLOAT_EQ(scene[r]->editor_x, scene[1]->editor_x) << scene[r]->name;
      EXPECT_LE(scene[r]->editor_x - scene[0]->editor_x, -150.0f) << scene[r]->name;
      const float step = scene[r]->editor_y - (r == 1 ? scene[0]->editor_y : scene[r - 1]->editor_y);
      if (r == 1) {
        EXPECT_FLOAT_EQ(step, 75.0f) << scene[r]->name;
      } else {
        EXPECT_GE(step, 75.0f) << scene[r]->name;
      }
      const ImVec2 grid = node_canvas::GetNodeGridSpacePos(scene[r]->id);
      EXPECT_FLOAT_EQ(grid.x, scene[r]->editor_x) << "stored where it is drawn";
      EXPECT_FLOAT_EQ(grid.y, scene[r]->editor_y);
    }
  }
}

// A stand-in mesh renderer with the "object" parameter the builder sets.
class RendererStandIn : public SceneStandIn {
 public:
  explicit RendererStandIn(const std::string& component_name) : SceneStandIn("Meshrenderer", component_name) {
    CvarTreeRegisterResource(&object, "object", "", ResourceType::Object, kCvarGiven, &tree);
  }
  ~RendererStandIn() override { tree.parameters.clear(); }
  Cvar object;
};

// "Add" on a scene dropped a moment before, its file not imported: the
// renderers name the objects the import made, the entries of that file take
// "Load On Startup" (the next start loads what the graph names; the resources
// file saved then says so) while another file's entry keeps its flag, and the
// group is linked to the "child" input of the project's one scene player. With
// none or several, it is not linked, and the Event log says how to link it.
TEST_F(ResourceManagerTest, AddingADroppedSceneLoadsItAtStartAndLinksItToTheScenePlayer) {
  gltftest::write_standard_files(assets);
  assets.write("models/other.gltf", "{}");
  node_types_test_set_factory(node_type_find("SceneGroup"), [](const std::string& n) -> EngineComponent* {
    return new SceneStandIn("SceneGroup", n);
  });
  node_types_test_set_factory(node_type_find("Meshrenderer"),
                              [](const std::string& n) -> EngineComponent* { return new RendererStandIn(n); });
  struct Cleanup {
    Project* project;
    ~Cleanup() { graphtest::delete_components(project); }
  } cleanup{project_};
  for (const char* dropped : {"models/scene.gltf", "models/other.gltf"}) {
    resource_manager_state().dropped_paths.push_back(absolute(dropped));
  }
  resource_manager_take_drops(resource_manager_state());
  auto* entry = dynamic_cast<SceneUriResource*>(registry_find(current_registry(), "scene.gltf"));
  auto* other = dynamic_cast<SceneUriResource*>(registry_find(current_registry(), "other.gltf"));
  ASSERT_TRUE(entry && other) << log.text();
  EXPECT_FALSE(entry->load_on_startup) << "a drop imports nothing and loads nothing at start";
  EXPECT_TRUE(registry_collect_by_type(current_registry(), ResourceType::Object).empty()) << "nothing imported yet";

  // Each row adds the scene again, with the scene players of the rows before
  // and those it adds.
  struct Case {
    int players;       // in the project at the row's "Add"
    const char* said;  // in the Event log, "" for nothing
  };
  const Case cases[] = {
      {0,
       "Scene <models/scene.gltf>: its group <Main> is not linked to a scene player (the project has 0); link "
       "its \"entity\" output to the \"child\" input of the scene player that should draw it"},
      {1, ""},
      {2, "Scene <models/scene.gltf>: its group <Main 3> is not linked to a scene player (the project has 2)"},
  };
  std::vector<EngineComponent*> players;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.players);
    while (static_cast<int>(players.size()) < c.players) {
      players.push_back(new SceneStandIn("Sceneplayer", "Player " + std::to_string(players.size())));
      current_components()->push_back(players.back());
    }
    const size_t event_log_before = event_log_buffer().text.size();
    const size_t before = current_components()->size();
    ASSERT_TRUE(resource_scene_add(entry->path)) << log.text();
    const std::vector<EngineComponent*> made(current_components()->begin() + static_cast<std::ptrdiff_t>(before),
                                             current_components()->end());
    ASSERT_EQ(made.size(), 4u);
    for (size_t k = 1; k < made.size(); ++k) {
      const std::string named = static_cast<RendererStandIn*>(made[k])->object.text;
      const auto* record = dynamic_cast<const ObjectResource*>(registry_find(current_registry(), named));
      ASSERT_NE(record, nullptr) << made[k]->name << " names <" << named << ">";
      EXPECT_FALSE(record->objects.empty()) << named;
    }
    EXPECT_TRUE(entry->load_on_startup);
    EXPECT_FALSE(other->load_on_startup) << "another file's entry";
    const std::string said = event_log_buffer().text.substr(event_log_before);
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    ASSERT_NE(made[0]->entity_output, nullptr);
    for (EngineComponent* player : players) {
      const InputPin* child = player->child_input;
      const bool linked = child && std::find(child->connections.begin(), child->connections.end(),
                                             made[0]->entity_output->id) != child->connections.end();
      EXPECT_EQ(linked, c.players == 1) << player->name;
    }
  }
  ASSERT_TRUE(resource_manager_save());
  const nlohmann::json saved = nlohmann::json::parse(testenv::read_text_file(dataGetPath("projects/p/resources.json")));
  ASSERT_EQ(saved["scene_uri_resources"].size(), 2u) << saved.dump();
  for (const nlohmann::json& e : saved["scene_uri_resources"]) {
    EXPECT_EQ(e["load_on_startup"], e["name"] == "scene.gltf") << e.dump();
  }
}

TEST_F(ResourceManagerTest, FoldersAreAbsoluteWithATrailingSlash) {
  const std::string base = fs::absolute(dataBasePath()).lexically_normal().string();
  const std::string base_slash = base.back() == '/' ? base : base + "/";
  EXPECT_EQ(resource_folder_of("textures/sub/red.png"), base_slash + "textures/sub/");
  EXPECT_EQ(resource_folder_of("red.png"), base_slash);
  EXPECT_EQ(resource_relative_path(absolute("textures/a b/red.png")), "textures/a b/red.png");
}

}  // namespace
