// Members a project file holds that this build does not know are said at the
// file's load, once, with their count and the first of them, in the log and the
// Event log; the next save leaves them out (a kept node's object keeps its
// own). What the writers write is known: their files load without a word.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/component.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resources_file.h"
#include "fake_nodes.h"
#include "system/data.h"
#include "system/event_log.h"

namespace unknown_members_test {

using nlohmann::json;

constexpr const char* kSaid = "this build does not know";

// A member added to the object at `pointer` ("" for the top level).
struct Place {
  const char* pointer;
  const char* key;
};

struct FileCase {
  const char* name;
  const char* file;  // relative to the asset folder
  // Makes the project's state and saves it with the program's writer: a file of
  // known members only.
  std::function<void()> make;
  // Loads the file into a fresh state (a project's load; the shared gradients
  // are read once per project).
  std::function<bool()> load;
  // Saves what the load made, over the file.
  std::function<bool()> save;
  std::vector<Place> places;
  // Members added beside them that the next save keeps (a kept node's own).
  std::vector<Place> kept;
  const char* first;  // the place the line names
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UnknownMembersTest : public fake::GraphFixture, public ::testing::WithParamInterface<FileCase> {
 protected:
  // A new run: everything the last load made is gone.
  void fresh() {
    TearDown();
    SetUp();
    log_.clear();
  }
  std::string text(const char* file) const { return testenv::read_text_file(asset(file)); }
  std::string event_log() const { return event_log_buffer().text; }
};

void save_graph(const char* file) { ASSERT_TRUE(graph_save(dataGetFullPath(file))); }

// A node of a fake class, made as the toolbox makes one, appended to the project.
fake::FakeNode* add_node(int32_t row, const std::string& name) {
  auto* node = static_cast<fake::FakeNode*>(node_type_create(row, name));
  component_add_child_input(node);
  component_add_entity_output(node);
  current_components()->push_back(node);
  return node;
}

// A file written by hand, loaded and saved back by the program.
void made_by_hand(const char* file, const char* text, const std::function<bool()>& load,
                  const std::function<bool()>& save) {
  testenv::write_text_file(dataGetFullPath(file), text);
  ASSERT_TRUE(load());
  ASSERT_TRUE(save());
}

const FileCase kCases[] = {
    {"Graph",
     "projects/test/graph.json",
     [] {
       // Two nodes linked, tagged, placed, and one of a type this build lacks.
       fake::FakeNode* a = add_node(fake::kValueRow, "a");
       fake::FakeNode* p = add_node(fake::kPostRow, "Key Light");
       p->ConnectInput("in", a->out->id);
       p->tags = {"lit"};
       p->editor_x = 40;
       p->selected = true;
       current_components()->push_back(new KeptComponent(json{{"type", "NoSuchType"}, {"name", "ghost"}, {"id", 9}}));
       save_graph("projects/test/graph.json");
     },
     [] { return Load("projects/test/graph.json"); },
     [] { return graph_save(dataGetFullPath("projects/test/graph.json")); },
     {{"", "zz_top"},
      {"/components/1", "zz_node"},
      {"/components/1/visual", "zz_visual"},
      {"/components/1/visual/position", "zz_position"},
      {"/components/1/inputs/0", "zz_input"},
      {"/components/1/outputs/0", "zz_output"},
      {"/components/1/tags/0", "zz_tag"},
      {"/components/1/variables", "zz_branch"},
      {"/components/1/variables/variables/0", "zz_entry"},
      {"/components/1/variables/variables/0/value", "zz_value"},
      {"/components/1/variables/variables/2/value/texture", "zz_texture"},
      {"/components/1/variables/children/0", "zz_child"},
      {"/components/1/variables/children/0/variables/0/value", "zz_colour"}},
     // A node of a type this build lacks keeps its object whole.
     {{"/components/2", "zz_kept"}},
     "\"zz_top\" at the top level"},
    // Without a member at the top level, the first one found names its node.
    {"GraphNodeFirst",
     "projects/test/graph.json",
     [] {
       add_node(fake::kPostRow, "Key Light");
       save_graph("projects/test/graph.json");
     },
     [] { return Load("projects/test/graph.json"); },
     [] { return graph_save(dataGetFullPath("projects/test/graph.json")); },
     {{"/components/0/variables/children/0/variables/0", "glow"}, {"/components/0/variables/variables/1", "glow"}},
     {},
     "the first: \"glow\" in the parameter <Key Light/offset> of the node <Key Light> (PostTonemap)"},
    {"Variables",
     "projects/test/variables.json",
     [] {
       made_by_hand(
           "projects/test/variables.json",
           R"({"branch_name": "", "children": [{"branch_name": "globals",
                 "variables": [{"name": "speed", "type": 0, "value": {"v": 2}}]}]})",
           [] { return CvarTreeLoad("projects/test/variables.json") != nullptr; },
           [] { return CvarTreeSave(CvarTreeGlobalRoot(), "projects/test/variables.json"); });
     },
     [] { return CvarTreeLoad("projects/test/variables.json") != nullptr; },
     [] { return CvarTreeSave(CvarTreeGlobalRoot(), "projects/test/variables.json"); },
     {{"", "zz_root"},
      {"/children/0", "zz_branch"},
      {"/children/0/variables/0", "zz_entry"},
      {"/children/0/variables/0/value", "zz_value"}},
     {},
     "\"zz_root\" in the root parameter branch"},
    {"Resources",
     "projects/test/resources.json",
     [] {
       // Entries of every list, whose files are missing: kept as written.
       made_by_hand(
           "projects/test/resources.json", R"({
         "envmap_resources": [{"name": "sky", "path": "envmaps/sky.hdr"}],
         "object_resources": [{"name": "rock", "path": "models/rock.obj"}],
         "scene_uri_resources": [{"load_on_startup": false, "name": "town", "path": "models/town.gltf"}],
         "texture_resources": [{"name": "brick", "path": "textures/brick.png"},
                               {"name": "brick", "path": "textures/other.png"}]})",
           [] { return resources_load("projects/test/resources.json"); },
           [] { return resources_save(dataGetFullPath("projects/test/resources.json")); });
     },
     [] { return resources_load("projects/test/resources.json"); },
     [] { return resources_save(dataGetFullPath("projects/test/resources.json")); },
     {{"", "gradient_resources"},
      {"/envmap_resources/0", "zz_envmap"},
      // Known in a scene's entry only.
      {"/object_resources/0", "load_on_startup"},
      {"/scene_uri_resources/0", "zz_scene"},
      {"/texture_resources/0", "zz_texture"},
      // The entry kept unloaded, for repeating a name, loses it too.
      {"/texture_resources/1", "zz_repeated"}},
     {},
     "\"gradient_resources\" at the top level"},
    {"SharedGradients",
     "projects/global/resources.json",
     [] {
       auto gradient = std::make_unique<Gradient>();
       gradient->entries.push_back(GradientEntry{1.0f, 0.5f, 0.25f, 1.0f, 0.0f});
       gradient->entries.push_back(GradientEntry{0.0f, 0.5f, 0.25f, 1.0f, 1.0f});
       ASSERT_NE(gradient_set_add("Dawn", std::move(gradient)), nullptr);
       ASSERT_TRUE(gradient_resources_save(dataGetFullPath("projects/global/resources.json")));
     },
     [] {
       // Read for each of two projects.
       Project* second = project_create("second");
       project_list().push_back(second);
       const bool first = gradient_resources_load("projects/global/resources.json");
       project_set_current(second);
       return gradient_resources_load("projects/global/resources.json") && first;
     },
     [] { return gradient_resources_save(dataGetFullPath("projects/global/resources.json")); },
     {{"/gradient_resources/0/entries/1", "zz_stop"}, {"", "zz_top"}, {"/gradient_resources/0", "zz_gradient"}},
     {},
     "the first: \"zz_top\" at the top level"},
};

TEST_P(UnknownMembersTest, AreSaidOnceAtTheLoadAndLeftOutOfTheNextSave) {
  const FileCase& c = GetParam();
  c.make();
  ASSERT_FALSE(HasFatalFailure());
  const std::string written = text(c.file);

  // What the writer wrote loads without a word.
  fresh();
  ASSERT_TRUE(c.load()) << log_text();
  EXPECT_EQ(log_text().find(kSaid), std::string::npos) << log_text();
  EXPECT_EQ(event_log().find(kSaid), std::string::npos) << event_log();

  // One member this build does not know at each place, beside known ones.
  json document = json::parse(written);
  for (const std::vector<Place>* places : {&c.places, &c.kept}) {
    for (const Place& place : *places) {
      json& object = document.at(json::json_pointer(place.pointer));
      ASSERT_TRUE(object.is_object()) << place.pointer;
      object[place.key] = json{{"from", "a later build"}};
    }
  }
  testenv::write_text_file(asset(c.file), document.dump(2));
  fresh();
  ASSERT_TRUE(c.load()) << log_text();
  const std::string log = log_text();
  EXPECT_EQ(testenv::count_of(log, kSaid), 1u) << log;
  EXPECT_EQ(testenv::count_of(event_log(), kSaid), 1u) << event_log();
  const std::string line = "<" + dataGetFullPath(c.file) + ">: " + std::to_string(c.places.size()) +
                           " members this build does not know are left out of the next save; the first: ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(c.first), std::string::npos) << log;
  EXPECT_NE(event_log().find(line), std::string::npos) << event_log();

  // The save leaves them out, keeps what a kept node holds, and its file loads
  // without a word.
  ASSERT_TRUE(c.save());
  const json saved = json::parse(text(c.file));
  for (const Place& place : c.places) {
    EXPECT_FALSE(saved.at(json::json_pointer(place.pointer)).contains(place.key)) << place.pointer;
  }
  for (const Place& place : c.kept) {
    EXPECT_TRUE(saved.at(json::json_pointer(place.pointer)).contains(place.key)) << place.pointer;
  }
  fresh();
  ASSERT_TRUE(c.load()) << log_text();
  EXPECT_EQ(log_text().find(kSaid), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Files, UnknownMembersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace unknown_members_test
