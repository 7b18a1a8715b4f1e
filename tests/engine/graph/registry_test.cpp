#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/gradient_set.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "fake_nodes.h"
#include "support/test_env.h"
#include "system/json_output.h"
#include "system/strings.h"

namespace {

class RegistryTest : public fake::GraphFixture {
 protected:
  ResourceRegistry* registry() { return current_registry(); }
};

struct CountingListener : ResourceModifiedListener, ResourceReplacedListener {
  int modified = 0;
  int replaced = 0;
  void OnResourceModified(Resource*) override { ++modified; }
  void OnResourceReplaced(Resource*, Resource*) override { ++replaced; }
};

TEST_F(RegistryTest, FirstInsertWinsForEveryAddingOperation) {
  auto* first = registry_add_texture(registry(), "x", nullptr);
  EXPECT_EQ(registry_find(registry(), "x"), first);
  std::vector<Resource*> losers = {
      registry_add_texture(registry(), "x", nullptr),
      registry_add_envmap(registry(), "x", nullptr, nullptr),
      registry_add_scene_uri(registry(), "x", "a.gltf"),
      registry_add_object_resource(registry(), "x", {}),
      registry_add_gradient("x", nullptr),
  };
  // Refused records are the registry's too: it frees them when it goes.
  for (Resource* loser : losers) {
    EXPECT_EQ(loser->name, "x");
    EXPECT_FALSE(registry_holds(registry(), loser));
  }
  TextureResource other;
  registry_insert("x", &other);
  registry_insert("y", nullptr);
  EXPECT_EQ(registry_find(registry(), "x"), first);
  EXPECT_EQ(registry()->records.size(), 1u);
}

// The registry owns what its adding operations made and frees it when it goes
// (LeakSanitizer reports what it forgets, AddressSanitizer a double free); taking a
// record off the list leaves it alive for whoever still holds it.
TEST_F(RegistryTest, TheRegistryFreesWhatItsAddingOperationsMade) {
  auto* own = new ResourceRegistry;
  auto gradient = std::make_unique<Gradient>();
  Gradient* ramp = gradient.get();
  GradientResource* listed = registry_add_gradient_to(own, "ramp", ramp);
  listed->owned_gradient = std::move(gradient);
  TextureResource* removed = registry_add_texture(own, "removed", nullptr);
  TextureResource* refused = registry_add_texture(own, "ramp", nullptr);
  EXPECT_FALSE(registry_holds(own, refused));
  ObjectResource* replaced = registry_add_object_resource(own, "mesh", {});
  own->records.erase("mesh");  // replaced as a reload replaces a mesh
  ObjectResource* replacement = registry_add_object_resource(own, "mesh", {});
  EXPECT_EQ(registry_find(own, "mesh"), replacement);
  EXPECT_NE(replacement, replaced);

  project_set_current(nullptr);
  registry_remove_resource(removed);  // no current registry: nothing happens
  EXPECT_TRUE(registry_holds(own, removed));
  ResourceRegistry* previous = project_->registry;
  project_->registry = own;
  project_set_current(project_);
  registry_remove_resource(removed);
  EXPECT_FALSE(registry_holds(own, removed));
  EXPECT_EQ(removed->name, "removed");  // still alive
  EXPECT_EQ(replaced->name, "mesh");

  // Deleting: an owned record goes with the gradient it owns; a record put in from
  // outside is left to its maker, listed as it was.
  TextureResource outside;
  outside.name = "outside";
  ASSERT_TRUE(registry_insert_into(own, "outside", &outside));
  EXPECT_FALSE(registry_delete_resource(own, &outside));
  EXPECT_TRUE(registry_holds(own, &outside));
  EXPECT_FALSE(registry_delete_resource(nullptr, listed));
  EXPECT_TRUE(registry_delete_resource(own, listed));
  EXPECT_EQ(registry_find(own, "ramp"), nullptr);
  registry_remove_resource(&outside);

  project_->registry = previous;
  project_set_current(project_);
  delete own;  // frees the removed, refused, replaced and listed records
}

TEST_F(RegistryTest, LookupsRemovalAndRenaming) {
  TextureResource a, b;
  a.name = "b_layer";
  registry_insert("b_layer", &a);
  registry_insert("a_layer", &b);
  EXPECT_EQ(get_by_name("a_layer"), &b);
  EXPECT_EQ(get_by_name("missing"), nullptr);
  EXPECT_NE(log_text().find("Resource <missing> not found"), std::string::npos);
  EXPECT_EQ(get_by_name_type("a_layer", ResourceType::Texture), &b);
  EXPECT_EQ(get_by_name_type("a_layer", ResourceType::Layer), nullptr);
  EXPECT_NE(log_text().find("Resource <a_layer> found but with different type. Found: 15, requested: 14"),
            std::string::npos);
  EXPECT_EQ(get_by_name_type("nothing", ResourceType::Layer), nullptr);

  // Name order (bytes).
  auto textures = registry_collect_by_type(registry(), ResourceType::Texture);
  EXPECT_EQ(textures, (std::vector<Resource*>{&b, &a}));

  // Renaming: an unregistered current name changes nothing.
  TextureResource loose;
  loose.name = "loose";
  resource_publish_name(&loose, "new");
  EXPECT_EQ(loose.name, "loose");
  EXPECT_EQ(registry_find(registry(), "new"), nullptr);
  resource_publish_name(&a, "a_layer");  // replaces what was under the new name
  EXPECT_EQ(a.name, "a_layer");
  EXPECT_EQ(registry_find(registry(), "a_layer"), &a);
  EXPECT_EQ(registry_find(registry(), "b_layer"), nullptr);

  registry_remove_resource(&b);  // not registered any more: nothing happens
  registry_remove_resource(&a);
  EXPECT_TRUE(registry()->records.empty());
}

// A node frees its record whichever project is current then: no registry may keep
// an entry naming it, or a later lookup by name in that project reads freed memory.
// A record's aliases find it where no entry has the name, and are neither listed
// nor counted as entries; they survive a rename of its entry (an alias of its own
// becoming the entry) and go with its last entry, the superseded ones too. An
// alias never takes a name an entry or another record's alias holds.
TEST_F(RegistryTest, AliasesFindTheirRecordAndGoWithIt) {
  ResourceRegistry* r = registry();
  ObjectResource* mesh = registry_add_object_resource(r, "m.gltf/mesh/0/a", {});
  TextureResource* other = registry_add_texture(r, "t", nullptr);
  const std::size_t entries = r->records.size();
  EXPECT_TRUE(r->records.add_alias("link.gltf/mesh/0/a", mesh));
  EXPECT_TRUE(r->records.add_alias("m.gltf/old", mesh, true));
  EXPECT_FALSE(r->records.add_alias("t", mesh)) << "an entry's name";
  EXPECT_FALSE(r->records.add_alias("link.gltf/mesh/0/a", other)) << "another record's alias";
  EXPECT_EQ(registry_find(r, "link.gltf/mesh/0/a"), mesh);
  EXPECT_EQ(registry_find(r, "m.gltf/old"), mesh);
  EXPECT_EQ(r->records.size(), entries);
  EXPECT_EQ(registry_collect_by_type(r, ResourceType::Object), (std::vector<Resource*>{mesh}));
  EXPECT_EQ(r->records.superseded_aliases(), (std::vector<std::string>{"m.gltf/old"}));
  const std::vector<RegistryRecords::Alias> aliases = r->records.aliases_of(mesh);
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0].name, "link.gltf/mesh/0/a");
  EXPECT_FALSE(aliases[0].superseded);
  EXPECT_TRUE(aliases[1].superseded);

  EXPECT_FALSE(r->records.rename("m.gltf/mesh/0/a", "t")) << "an entry's name";
  ASSERT_TRUE(r->records.rename("m.gltf/mesh/0/a", "link.gltf/mesh/0/a"));
  EXPECT_EQ(r->records.find("link.gltf/mesh/0/a")->second, mesh) << "its own alias is its entry now";
  EXPECT_EQ(registry_find(r, "m.gltf/mesh/0/a"), nullptr);
  EXPECT_EQ(registry_find(r, "m.gltf/old"), mesh) << "kept through the rename";
  EXPECT_EQ(r->records.size(), entries);

  ASSERT_TRUE(registry_delete_resource(r, mesh));
  EXPECT_EQ(registry_find(r, "m.gltf/old"), nullptr);
  EXPECT_TRUE(r->records.superseded_aliases().empty());
  EXPECT_TRUE(r->records.add_alias("m.gltf/old", other)) << "the name is free again";
  EXPECT_EQ(registry_find(r, "m.gltf/old"), other);
  registry_remove_resource(other);
  EXPECT_EQ(registry_find(r, "m.gltf/old"), nullptr) << "gone with the record's entries in every registry";
}

TEST_F(RegistryTest, RemovalClearsTheRecordFromEveryProjectsRegistry) {
  Project* other = project_create("other");
  project_list().push_back(other);
  Project* global = project_create("global");
  global_project_set(global);

  auto record = std::make_unique<TextureResource>();
  record->name = "published";
  TextureResource kept;
  kept.name = "kept";
  ASSERT_TRUE(registry_insert_into(project_->registry, "published", record.get()));
  ASSERT_TRUE(registry_insert_into(project_->registry, "alias", record.get()));
  ASSERT_TRUE(registry_insert_into(global->registry, "published", record.get()));
  ASSERT_TRUE(registry_insert_into(project_->registry, "kept", &kept));

  const struct {
    Project* current;
  } cases[] = {{other}, {nullptr}, {global}};
  for (const auto& c : cases) {
    project_set_current(c.current);
    registry_remove_resource(record.get());
    EXPECT_EQ(registry_find(project_->registry, "published"), nullptr);
    EXPECT_EQ(registry_find(project_->registry, "alias"), nullptr);
    EXPECT_EQ(registry_find(global->registry, "published"), nullptr);
    EXPECT_EQ(registry_find(project_->registry, "kept"), &kept);
    EXPECT_TRUE(other->registry->records.empty());
    // Listed again for the next case.
    registry_insert_into(project_->registry, "published", record.get());
    registry_insert_into(project_->registry, "alias", record.get());
    registry_insert_into(global->registry, "published", record.get());
  }
  project_set_current(project_);
  registry_remove_resource(record.get());
  registry_remove_resource(&kept);
  EXPECT_TRUE(project_->registry->records.empty());
  EXPECT_TRUE(global->registry->records.empty());
}

TEST_F(RegistryTest, ListenersAreAddedOnceAndEachEventReachesThemOnce) {
  CountingListener listener;
  registry_add_modified_listener(registry(), &listener);
  registry_add_modified_listener(registry(), &listener);
  registry_add_replaced_listener(registry(), &listener);
  registry_add_replaced_listener(registry(), &listener);
  TextureResource record;
  registry_notify_modified(registry(), &record);
  registry_notify_replaced(registry(), &record, &record);
  EXPECT_EQ(listener.modified, 1);
  EXPECT_EQ(listener.replaced, 1);
}

// A gradient record the registry owns, with its gradient, as the shared set
// keeps them.
GradientResource* add_owned_gradient(ResourceRegistry* registry, const std::string& name) {
  auto gradient = std::make_unique<Gradient>();
  GradientResource* record = registry_add_gradient_to(registry, name, gradient.get());
  record->owned_gradient = std::move(gradient);
  return record;
}

// A registry that shares another's gradients finds each of them by name, as the
// very record, without an entry of its own: its own entries come first, the
// other registry's other records are not shared, and a shared name is taken
// for what is added to it, as an entry of its own would be. What it lists of
// gradients, and the number that says whether a list is still valid, follow
// the shared ones too.
TEST_F(RegistryTest, ARegistryFindsTheGradientsItSharesWithoutAnEntryOfItsOwn) {
  ResourceRegistry owner, shown;
  GradientResource* sea = add_owned_gradient(&owner, "Sea");
  GradientResource* dawn = add_owned_gradient(&owner, "Dawn");
  add_owned_gradient(&owner, "Sky");
  registry_add_texture(&owner, "Owner's image", nullptr);
  TextureResource* own_sky = registry_add_texture(&shown, "Sky", nullptr);
  GradientResource* mine = add_owned_gradient(&shown, "Mine");
  const std::size_t own_entries = shown.records.size();
  const uint64_t before = registry_generation(&shown);

  registry_share_gradients(&shown, &owner);
  EXPECT_NE(registry_generation(&shown), before) << "what was listed before the link is no longer valid";
  EXPECT_EQ(shown.records.size(), own_entries) << "nothing copied";
  EXPECT_EQ(registry_find(&shown, "Sea"), sea);
  EXPECT_EQ(registry_find(&shown, "Sky"), own_sky) << "its own entry first";
  EXPECT_EQ(registry_find(&shown, "Owner's image"), nullptr) << "only gradients are shared";
  EXPECT_TRUE(registry_holds(&shown, sea));
  EXPECT_FALSE(registry_holds(&shown, registry_find(&owner, "Sky")));
  EXPECT_EQ(registry_collect_by_type(&shown, ResourceType::Gradient), (std::vector<Resource*>{dawn, mine, sea}));
  EXPECT_EQ(registry_collect_by_type(&shown, ResourceType::Texture), (std::vector<Resource*>{own_sky}));

  // A shared name is taken, for every way in.
  TextureResource outside;
  EXPECT_FALSE(registry_insert_into(&shown, "Sea", &outside));
  EXPECT_FALSE(registry_holds(&shown, registry_add_texture(&shown, "Sea", nullptr)));
  EXPECT_EQ(registry_find(&shown, "Sea"), sea);

  // A change of the shared entries is a change of what the registry finds.
  uint64_t generation = registry_generation(&shown);
  GradientResource* dusk = add_owned_gradient(&owner, "Dusk");
  EXPECT_NE(registry_generation(&shown), generation);
  EXPECT_EQ(registry_find(&shown, "Dusk"), dusk);
  generation = registry_generation(&shown);
  EXPECT_EQ(registry_generation(&shown), generation) << "no change, the same number";
  ASSERT_TRUE(registry_delete_resource(&owner, dusk));
  EXPECT_NE(registry_generation(&shown), generation);
  EXPECT_EQ(registry_find(&shown, "Dusk"), nullptr);

  // Sharing with nothing takes the link away.
  generation = registry_generation(&shown);
  registry_share_gradients(&shown, nullptr);
  EXPECT_NE(registry_generation(&shown), generation);
  EXPECT_EQ(registry_find(&shown, "Sea"), nullptr);
  EXPECT_EQ(registry_collect_by_type(&shown, ResourceType::Gradient), (std::vector<Resource*>{mine}));
  EXPECT_TRUE(registry_insert_into(&shown, "Sea", &outside));
  shown.records.erase("Sea");
}

// The registries that share the gradients go in any order, as a run's end and
// the tests free projects: the owner frees each record once, with its gradient,
// and no registry left finds a record through one that went (LeakSanitizer and
// AddressSanitizer see a record left or freed twice, and a lookup through a
// freed registry).
TEST_F(RegistryTest, RegistriesSharingTheGradientsGoInAnyOrder) {
  std::vector<int> order = {0, 1, 2};  // 0: the owner; 1, 2: registries that share its gradients
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::vector<ResourceRegistry*> registries = {new ResourceRegistry, new ResourceRegistry, new ResourceRegistry};
    GradientResource* sea = add_owned_gradient(registries[0], "Sea");
    registry_add_texture(registries[2], "Own", nullptr);
    for (int i : {1, 2}) registry_share_gradients(registries[static_cast<size_t>(i)], registries[0]);
    registry_share_gradients(registries[1], registries[0]);  // shared again: one link
    EXPECT_EQ(registries[0]->gradients_shared_with.size(), 2u);
    bool owner_alive = true;
    for (int gone : order) {
      delete registries[static_cast<size_t>(gone)];
      registries[static_cast<size_t>(gone)] = nullptr;
      owner_alive = owner_alive && gone != 0;
      for (ResourceRegistry* left : registries) {
        if (!left || left == registries[0]) continue;
        EXPECT_EQ(registry_find(left, "Sea"), owner_alive ? sea : nullptr);
        EXPECT_EQ(registry_collect_by_type(left, ResourceType::Gradient).size(), owner_alive ? 1u : 0u);
        registry_generation(left);
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(RegistryTest, ResourcesFileRoundTripKeepsPathsInNameOrder) {
  const std::string text = R"({
    "texture_resources": [{"name": "tex_b", "path": "textures/b.png"}, {"name": "tex_a", "path": "textures/a.png"}],
    "envmap_resources": [{"name": "sky", "path": "hdr/sky.hdr"}],
    "object_resources": [{"name": "rock", "path": "models/rock.lwo"}],
    "scene_uri_resources": [{"name": "city", "path": "scenes/city.gltf", "load_on_startup": true},
                            {"name": "park", "path": "scenes/park.gltf"}]
  })";
  testenv::write_text_file(asset("projects/test/resources.json"), text);
  ASSERT_TRUE(resources_load("projects/test/resources.json"));
  TextureResource runtime;  // made at run time: never saved
  registry_insert("runtime", &runtime);
  auto* city = dynamic_cast<SceneUriResource*>(registry_find(registry(), "city"));
  ASSERT_NE(city, nullptr);
  EXPECT_TRUE(city->load_on_startup);
  auto* missing = dynamic_cast<TextureResource*>(registry_find(registry(), "tex_a"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->texture, nullptr) << "no such file: a record without texture";

  std::string out = asset("projects/test/resources.json").string();
  ASSERT_TRUE(resources_save(out));
  auto saved = nlohmann::json::parse(testenv::read_text_file(out));
  EXPECT_EQ(saved, nlohmann::json::parse(R"({
    "envmap_resources": [{"name": "sky", "path": "hdr/sky.hdr"}],
    "object_resources": [{"name": "rock", "path": "models/rock.lwo"}],
    "scene_uri_resources": [{"load_on_startup": true, "name": "city", "path": "scenes/city.gltf"},
                            {"load_on_startup": false, "name": "park", "path": "scenes/park.gltf"}],
    "texture_resources": [{"name": "tex_a", "path": "textures/a.png"}, {"name": "tex_b", "path": "textures/b.png"}]
  })"));
  EXPECT_EQ(testenv::read_text_file(out), json_to_file_text(saved));
  // Missing textures are still listed in the asset-use list.
  std::string used = testenv::read_text_file(dir_.path() / "resources_used.txt");
  EXPECT_NE(used.find("textures/a.png"), std::string::npos);
}

TEST_F(RegistryTest, AProjectWithoutFileBackedRecordsWritesNullWhichLoadsAsEmpty) {
  std::string out = asset("projects/test/resources.json").string();
  ASSERT_TRUE(resources_save(out));
  EXPECT_EQ(testenv::read_text_file(out), "null");
  EXPECT_TRUE(resources_load("projects/test/resources.json"));
  EXPECT_TRUE(registry()->records.empty());
  EXPECT_TRUE(resources_load("projects/none/resources.json"));  // missing: nothing, still true
}

TEST_F(RegistryTest, GradientsLoadSortedAndColoursSurviveARoundTrip) {
  nlohmann::json file;
  nlohmann::json entries = nlohmann::json::array();
  char color[16];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(color, sizeof(color), "%02x%02x%02x%02x", b, 255 - b, (b * 7) & 255, (b * 13) & 255);
    entries.push_back({{"color", color}, {"pos", static_cast<double>(static_cast<float>((b * 37) % 256) / 255.0f)}});
  }
  file["gradient_resources"] = nlohmann::json::array({
      {{"name", "all_bytes"}, {"interpolation", 1}, {"entries", entries}},
      {{"name", "plain"}, {"interpolation", 0}},
      {{"name", "twins"}, {"interpolation", 2}, {"entries", {{{"color", "ff0000ff"}, {"pos", 0.5}}, {{"color", "00ff00ff"}, {"pos", 0.5}}, {{"color", "0000ffff"}, {"pos", 0.1}}}}},
  });
  testenv::write_text_file(asset("projects/global/resources.json"), file.dump(4));
  std::vector<Gradient*> baked;
  static std::vector<Gradient*>* sink = &baked;
  resource_load_hooks().gradient_texture_update = [](const std::vector<Gradient*>& g) { *sink = g; };
  ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
  EXPECT_EQ(baked.size(), 3u);

  auto* plain = dynamic_cast<GradientResource*>(registry_find(registry(), "plain"));
  ASSERT_TRUE(plain && plain->gradient);
  ASSERT_EQ(plain->gradient->entries.size(), 1u);
  EXPECT_FLOAT_EQ(plain->gradient->entries[0].a, 1.0f);
  EXPECT_FLOAT_EQ(plain->gradient->entries[0].position, 0.0f);
  EXPECT_EQ(plain->gradient->row, -1);
  auto* twins = dynamic_cast<GradientResource*>(registry_find(registry(), "twins"));
  ASSERT_EQ(twins->gradient->entries.size(), 3u);
  EXPECT_FLOAT_EQ(twins->gradient->entries[0].position, 0.1f);
  EXPECT_FLOAT_EQ(twins->gradient->entries[1].position, 0.5f);
  EXPECT_FLOAT_EQ(twins->gradient->entries[2].position, 0.5f);

  std::string out = asset("projects/global/resources.json").string();
  ASSERT_TRUE(gradient_resources_save(out));
  auto saved = nlohmann::json::parse(testenv::read_text_file(out));
  const auto& all = saved["gradient_resources"][0];
  EXPECT_EQ(all["name"], "all_bytes");
  std::multiset<std::string> written, expected;
  for (const auto& e : all["entries"]) written.insert(e["color"].get<std::string>());
  for (const auto& e : entries) expected.insert(e["color"].get<std::string>());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(saved["gradient_resources"][1]["entries"][0]["color"], "ffffffff");
}

// The global gradients are one set: read once and shared with each project, as
// a start does, or read for each project, edited, renamed, deleted or added
// while any project is current, every project sees the change and the save
// writes exactly the set, whichever project was current at the edit and
// whichever the save runs for.
TEST_F(RegistryTest, TheGlobalGradientsAreOneSetThatEveryProjectShares) {
  const std::string out = asset("projects/global/resources.json").string();
  for (int run = 0; run < 4; ++run) {
    const int edited_in = run % 2;
    const bool read_once = run >= 2;
    SCOPED_TRACE(edited_in == 0 ? "edited while the first project is current" : "edited in the last project");
    SCOPED_TRACE(read_once ? "read once, shared with each project" : "read for each project");
    Project* global = project_create("global");
    global_project_set(global);
    Project* first = project_create("first");
    Project* last = project_create("last");
    project_list() = {first, last};
    testenv::write_text_file(out, R"({"gradient_resources": [
        {"name": "Sky", "interpolation": 0, "entries": [{"color": "0000ffff", "pos": 0.0}]},
        {"name": "Sea", "interpolation": 1, "entries": [{"color": "00ff00ff", "pos": 0.5}]},
        {"name": "Sun", "interpolation": 0, "entries": [{"color": "ffff00ff", "pos": 0.0}]}]})");
    if (read_once) {
      project_set_current(global);
      ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    }
    for (Project* p : project_list()) {
      project_set_current(p);
      if (read_once) {
        gradient_resources_share();
      } else {
        ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
      }
    }
    EXPECT_NE(registry_find(first->registry, "Sky"), nullptr);
    EXPECT_EQ(registry_find(first->registry, "Sky"), registry_find(last->registry, "Sky"));

    project_set_current(project_list()[edited_in]);
    gradient_set_delete(dynamic_cast<GradientResource*>(registry_find(registry(), "Sky")));
    auto* sea = dynamic_cast<GradientResource*>(registry_find(registry(), "Sea"));
    ASSERT_TRUE(sea && sea->gradient);
    ASSERT_TRUE(gradient_set_rename(sea, "Ocean"));
    sea->gradient->entries = {{1, 0, 0, 1, 0.25f}};
    auto made = std::make_unique<Gradient>();
    made->entries = {{1, 1, 1, 1, 0}};
    ASSERT_NE(gradient_set_add("Dawn", std::move(made)), nullptr);
    auto* sun = dynamic_cast<GradientResource*>(registry_find(registry(), "Sun"));
    EXPECT_FALSE(gradient_set_rename(sun, "Dawn")) << "a taken name is refused";

    for (Project* p : project_list()) {
      SCOPED_TRACE(p->name);
      EXPECT_EQ(registry_find(p->registry, "Sky"), nullptr);
      EXPECT_EQ(registry_find(p->registry, "Sea"), nullptr);
      EXPECT_EQ(registry_find(p->registry, "Ocean"), sea);
      EXPECT_NE(registry_find(p->registry, "Dawn"), nullptr);
    }
    for (Project* p : project_list()) {  // once per project, as at exit
      project_set_current(p);
      ASSERT_TRUE(gradient_resources_save(out));
    }
    auto saved = nlohmann::json::parse(testenv::read_text_file(out));
    std::vector<std::string> names;
    for (const auto& g : saved["gradient_resources"]) names.push_back(g["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Dawn", "Ocean", "Sun"}));
    EXPECT_EQ(saved["gradient_resources"][1]["entries"], nlohmann::json::parse(R"([{"color": "ff0000ff", "pos": 0.25}])"));
    EXPECT_EQ(saved["gradient_resources"][1]["interpolation"], 1);

    project_list() = {project_};
    project_set_current(project_);
    global_project_set(nullptr);
    for (Project* p : {first, last, global}) project_destroy(p);
  }
}

// Gradients of the shared file that repeat a name were dropped at the read (the
// set keeps one record a name) and so from the file at the next save. Each is
// kept under a name of its own, "<name> #2", "<name> #3", ..., that no gradient of
// the file is written with; the read for every further project gives each the
// same name, so nothing is added twice; it is said once, with the count; the
// save writes every gradient and the file it wrote loads as it is. A gradient
// named as a project's own resource stays in the set, and that project keeps
// its resource under the name. The names are found in one pass however many
// share one (a search from "#2" for each takes the square of their number).
TEST_F(RegistryTest, GradientsOfARepeatedNameAreKeptUnderNamesOfTheirOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> written;  // the file's gradients in order
    std::vector<std::string> kept;     // the names the set keeps them under, in the same order
    std::size_t renamed;               // said in the count
    bool texture_named_sky = false;    // the first project has a resource "Sky"
  };
  const auto alike = [](const char* what, std::size_t count) {
    Case c{what, std::vector<std::string>(count, "Alike"), {"Alike"}, count - 1};
    for (std::size_t i = 2; i <= count; ++i) c.kept.push_back("Alike #" + std::to_string(i));
    return c;
  };
  const std::vector<Case> cases = {
      alike("2,000 of one name", 2000),
      alike("100,000 of one name", 100000),
      {"names the file also writes are not given",
       {"A", "A", "A #2", "A", "A #2", "B"},
       {"A", "A #3", "A #2", "A #4", "A #2 #2", "B"},
       3},
      {"a name a project's own resource holds", {"Sky", "Sea", "Sky"}, {"Sky", "Sea", "Sky #2"}, 1, true},
  };
  const std::string out = asset("projects/global/resources.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // each file is a new run's
    SetUp();
    log_.clear();
    // Two projects and the shared one, all owned by the process state.
    Project* first = project_;
    Project* last = project_create("last");
    project_list().push_back(last);
    Project* global = project_create("global");
    global_project_set(global);
    if (c.texture_named_sky) registry_add_texture(first->registry, "Sky", nullptr)->path = "sky.png";
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      list.push_back({{"name", c.written[i]}, {"interpolation", static_cast<int>(i % 3)}});
    }
    testenv::write_text_file(out, nlohmann::json{{"gradient_resources", list}}.dump());
    const double start = testenv::thread_cpu_seconds();
    for (Project* p : project_list()) {  // as the loader reads it for every project
      project_set_current(p);
      ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    }
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, testenv::kLoadBoundSeconds,
                                     std::string(c.what) + ": the loads"));

    ASSERT_EQ(gradient_set_records().size(), c.written.size()) << "every gradient of the file is kept";
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const auto* record = dynamic_cast<GradientResource*>(registry_find(global->registry, c.kept[i]));
      ASSERT_TRUE(record && record->gradient) << c.kept[i];
      EXPECT_EQ(record->gradient->interpolation, static_cast<int>(i % 3)) << c.kept[i] << ": the gradient written so";
      EXPECT_EQ(registry_find(last->registry, c.kept[i]), record) << c.kept[i] << ": shared with every project";
      if (!c.texture_named_sky || c.kept[i] != "Sky") {
        EXPECT_EQ(registry_find(first->registry, c.kept[i]), record) << c.kept[i];
      }
    }
    const std::string said = log_text();
    if (c.texture_named_sky) {
      const Resource* own = registry_find(first->registry, "Sky");
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->type, ResourceType::Texture) << "the project keeps its own resource under the name";
      EXPECT_EQ(testenv::count_of(said, "share a name with a project's own resource"), 1u) << said;
    }
    EXPECT_EQ(testenv::count_of(said, "repeat a name taken before them"), 1u) << said.substr(0, 4000);
    EXPECT_NE(said.find(count_grouped(c.renamed) + (c.renamed == 1 ? " gradient of" : " gradients of")),
              std::string::npos)
        << said.substr(0, 4000);
    EXPECT_LT(said.size(), std::size_t{64} << 10) << "said once, not per gradient";

    ASSERT_TRUE(gradient_resources_save(out));
    const auto saved = nlohmann::json::parse(testenv::read_text_file(out));
    std::set<std::string> written_back;
    for (const auto& g : saved["gradient_resources"]) written_back.insert(g["name"].get<std::string>());
    EXPECT_EQ(written_back, std::set<std::string>(c.kept.begin(), c.kept.end())) << "the save writes every one";

    // What the save wrote loads as it is, with nothing to say.
    TearDown();
    SetUp();
    log_.clear();
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    EXPECT_EQ(gradient_set_records().size(), c.written.size());
    EXPECT_EQ(testenv::count_of(log_text(), "repeat a name taken before them"), 0u);
  }
}

// No gradients is an empty list in the bundled file's form, and a save that
// changes nothing leaves the file as it was.
TEST_F(RegistryTest, AnEmptyOrUnchangedGradientSetKeepsTheFileAsItIs) {
  const std::string out = asset("projects/global/resources.json").string();
  std::filesystem::remove(out);
  ASSERT_TRUE(gradient_resources_save(out));
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(out)), nlohmann::json::parse(R"({"gradient_resources": []})"));

  const char* bundled = R"({"gradient_resources": [{"entries": [{"color": "ff0000ff", "pos": 0.5}], "interpolation": 0, "name": "Red"}]})";
  for (const char* text : {R"({"gradient_resources": []})", bundled}) {
    SCOPED_TRACE(text);
    testenv::write_text_file(out, text);
    registry()->records.clear();
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    ASSERT_TRUE(gradient_resources_save(out));
    EXPECT_EQ(testenv::read_text_file(out), text);
  }
}

TEST_F(RegistryTest, MalformedResourcesFilesAreRefusedAndKept) {
  const char* cases[] = {
      R"({"texture_resources": [{"name": "t", "path": 3}]})",
      R"({"texture_resources": {"name": "t"}})",
      R"({"scene_uri_resources": [{"name": "s", "path": "p", "load_on_startup": "yes"}]})",
      R"({"object_resources": [{"path": "p"}]})",
      R"([1])",
      R"({"texture_resources": [{"name": "t", "path": "a.png"})",
  };
  int refusals = 0;
  for (const char* text : cases) {
    // Each file is a new run's first load; the copies earlier runs kept stay,
    // each under a name of its own.
    TearDown();
    SetUp();
    testenv::write_text_file(asset("projects/test/resources.json"), text);
    EXPECT_FALSE(resources_load("projects/test/resources.json")) << text;
    EXPECT_TRUE(registry()->records.empty()) << text;
    std::string out = asset("projects/test/resources.json").string();
    ASSERT_TRUE(resources_save(out));
    ++refusals;
    EXPECT_EQ(testenv::read_text_file(out + ".refused" + (refusals == 1 ? "" : "." + std::to_string(refusals))), text);
  }
  EXPECT_EQ(testenv::read_text_file(asset("projects/test/resources.json.refused")), cases[0]);
}

}  // namespace
