// The editor's exit save: a copy of a bundled project loaded as an editor run
// loads it, saved by the exit callbacks, gives back its graph component by
// component (a component of a type no build knows included), with its resource
// and editor state files; the global gradients (one set all projects share) are
// written once, after the last project, and not at all when unchanged; text
// still being typed (a gradient's name, the Shader Editor's text) is saved as
// typed; a player run writes nothing.
#include "ui/editor_save.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/graph/backups.h"
#include "engine/graph/cvar.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/identity.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "headless_ui.h"
#include "param_test_env.h"
#include "sequencer/sequencer_file.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/work_clock_drive.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "ui/editor_flags.h"
#include "ui/gradient_manager.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"
#include "ui/ui_state_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void set_command_line(bool editor) {
  static const char* const editor_args[] = {"kestrune", "-project", "opening", "-ui"};
  static const char* const player_args[] = {"kestrune", "-project", "opening"};
  if (editor) {
    cmdlineSet(4, editor_args);
  } else {
    cmdlineSet(3, player_args);
  }
}

// The graph document with every id replaced by what it stands for: a component
// by its uuid, an output by its component's uuid and its place among the
// component's outputs. Two saves of the same graph are then equal whatever ids
// each run handed out.
json normalise(json doc) {
  std::map<int64_t, std::string> names;
  for (const json& c : doc["components"]) {
    const std::string uuid = std::to_string(c.value("uuid", int64_t{0}));
    names[c["id"].get<int64_t>()] = "component " + uuid;
    int k = 0;
    for (const json& o : c.value("outputs", json::array())) {
      names[o["id"].get<int64_t>()] = "output " + uuid + "/" + std::to_string(k++);
    }
  }
  auto name_of = [&](const json& id) -> json {
    auto it = names.find(id.get<int64_t>());
    return it == names.end() ? json("dangling " + id.dump()) : json(it->second);
  };
  for (json& c : doc["components"]) {
    c["id"] = name_of(c["id"]);
    if (c.contains("parent_id")) c["parent_id"] = c["parent_id"] == 0 ? json("none") : name_of(c["parent_id"]);
    for (json& o : c["outputs"]) o["id"] = name_of(o["id"]);
    for (json& in : c["inputs"]) {
      if (in.contains("outputs")) {
        for (json& id : in["outputs"]) id = name_of(id);
      }
    }
  }
  return doc;
}

class EditorSaveTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_release();
    dataSetBasePath(dir_.str() + "/assets/");
    set_command_line(true);
    global_project_set(project_create("global"));
  }
  void TearDown() override {
    for (Project* p : project_list()) graphtest::delete_components(p);
    process_state_release();
    set_command_line(false);
  }
  fs::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }
  Project* add_project(const std::string& name) {
    Project* p = project_create(name);
    project_list().push_back(p);
    project_set_current(p);
    return p;
  }
  // What a run sets up: the editor state read, the list of the files the
  // saves write.
  void register_savers() {
    ui_load_cvar_status();
    editor_project_files_install();
  }
};

TEST_F(EditorSaveTest, ABundledProjectComesBackComponentByComponent) {
  ASSERT_TRUE(testenv::copy_source_asset("projects/opening", asset("")));
  ASSERT_TRUE(testenv::copy_source_asset("projects/global", asset("")));
  // A component of a type no build has, fed by the scene player's first output.
  json original = json::parse(testenv::read_text_file(asset("projects/opening/graph.json")));
  const int64_t feed = original["components"][0]["outputs"][0]["id"].get<int64_t>();
  original["components"].push_back(json{{"id", 9001},
                                        {"type", "FutureNode"},
                                        {"name", "from a later build"},
                                        {"uuid", 77},
                                        {"parent_id", 0},
                                        {"inputs", json::array({json{{"name", "in"}, {"outputs", {feed}}}})},
                                        {"outputs", json::array({json{{"id", 9002}}})},
                                        {"variables", json{{"branch_name", "x"}, {"setting", 3}}}});
  testenv::write_text_file(asset("projects/opening/graph.json"), original.dump(2));

  Project* opening = add_project("opening");
  register_savers();
  ASSERT_TRUE(Load("projects/opening/graph.json"));
  ASSERT_TRUE(resources_load("projects/opening/resources.json"));
  ASSERT_EQ(opening->components->size(), original["components"].size());
  const json resources_before = json::parse(testenv::read_text_file(asset("projects/opening/resources.json")));
  // The save must make these files itself.
  fs::remove(asset("projects/opening/graph.json"));
  fs::remove(asset("projects/opening/resources.json"));

  EXPECT_TRUE(project_files_save(project_list()).empty());

  EXPECT_NE(log_text().find("Save Graph Status:opening\\n"), std::string::npos) << log_text();
  ASSERT_TRUE(fs::exists(asset("projects/opening/graph.json")));
  ASSERT_TRUE(fs::exists(asset("projects/opening/resources.json")));
  ASSERT_TRUE(fs::exists(asset("projects/opening/ui_state.json")));
  EXPECT_EQ(json::parse(testenv::read_text_file(asset("projects/opening/resources.json"))), resources_before);
  EXPECT_TRUE(json::parse(testenv::read_text_file(asset("projects/opening/ui_state.json"))).contains("windows"));

  const json saved = json::parse(testenv::read_text_file(asset("projects/opening/graph.json")));
  const json a = normalise(original);
  const json b = normalise(saved);
  ASSERT_EQ(a["components"].size(), b["components"].size());
  for (size_t i = 0; i < a["components"].size(); ++i) {
    SCOPED_TRACE(a["components"][i].value("name", std::string("?")));
    EXPECT_EQ(a["components"][i], b["components"][i]);
  }

  // Loaded again, the saved graph has the same components.
  Project* again = add_project("again");
  ASSERT_TRUE(Load("projects/opening/graph.json"));
  ASSERT_EQ(again->components->size(), opening->components->size());
  for (size_t i = 0; i < again->components->size(); ++i) {
    const EngineComponent* x = (*opening->components)[i];
    const EngineComponent* y = (*again->components)[i];
    EXPECT_EQ(x->uuid, y->uuid) << i;
    EXPECT_EQ(x->name, y->name) << i;
  }
  const auto* kept = dynamic_cast<const KeptComponent*>(again->components->back());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->held()["variables"], (json{{"branch_name", "x"}, {"setting", 3}}));
}

// Gradients changed in the gradient manager while the first project is shown
// are saved as they are now, once, after the last project's turn.
TEST_F(EditorSaveTest, TheGlobalGradientsAreWrittenOnceAfterTheLastProject) {
  const fs::path global_file = asset("projects/global/resources.json");
  testenv::write_text_file(global_file, R"({"gradient_resources": [
      {"name": "sky", "interpolation": 0, "entries": [{"color": "ff0000ff", "pos": 0.0}, {"color": "0000ffff", "pos": 1.0}]},
      {"name": "doomed", "interpolation": 0, "entries": [{"color": "000000ff", "pos": 0.0}]},
      {"name": "fire", "interpolation": 1, "entries": [{"color": "00ff00ff", "pos": 0.5}]}]})");
  Project* a = add_project("a");
  Project* b = add_project("b");
  for (Project* p : {a, b}) {  // as the loader reads the file for every project
    project_set_current(p);
    fs::create_directories(asset(p->path));
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
  }
  project_set_current(a);
  auto* sky = dynamic_cast<GradientResource*>(registry_find(current_registry(), "sky"));
  auto* doomed = dynamic_cast<GradientResource*>(registry_find(current_registry(), "doomed"));
  ASSERT_TRUE(sky && doomed);
  gradient_manager_delete(gradient_manager_state(), doomed);
  ASSERT_TRUE(gradient_manager_rename(sky, "heaven"));
  sky->gradient->entries.pop_back();
  ASSERT_NE(gradient_manager_add(), nullptr);

  project_set_current(a);
  register_savers();
  // The shared file is written once, after the last project's files.
  fs::create_directories(asset("projects/global"));
  EXPECT_TRUE(project_files_save({a, b}).empty());
  const std::size_t gradients_at = log_text().find("Saving the files of project <b>");
  ASSERT_NE(gradients_at, std::string::npos);
  const json doc = json::parse(testenv::read_text_file(global_file));
  std::vector<std::string> names;
  for (const json& g : doc["gradient_resources"]) names.push_back(g["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Unnamed Gradient 1", "fire", "heaven"}))
      << "what the manager did while the first project was shown";
  EXPECT_EQ(doc["gradient_resources"][2]["entries"].size(), 1u) << "the edit made while the first project was shown";
  project_set_current(nullptr);
}

// A name typed at the end of a gradient's name, without Return, just before the
// program ends (the field still has the keyboard, or its window was closed) is
// the name the save writes.
TEST_F(EditorSaveTest, AGradientNameTypedWithoutReturnIsSaved) {
  const fs::path global_file = asset("projects/global/resources.json");
  for (const bool drawn_again : {false, true}) {
    SCOPED_TRACE(drawn_again ? "the window no longer drawn" : "the field still typing");
    if (drawn_again) {
      TearDown();
      SetUp();
    }
    testenv::write_text_file(global_file, R"({"gradient_resources": [
        {"name": "sky", "interpolation": 0, "entries": [{"color": "ff0000ff", "pos": 0.0}]}]})");
    Project* p = add_project("p");
    fs::create_directories(asset(p->path));
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    auto* sky = dynamic_cast<GradientResource*>(registry_find(current_registry(), "sky"));
    ASSERT_NE(sky, nullptr);
    {
      uitest::HeadlessUi ui(ImVec2(800, 600));
      const auto window = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 300));
        ui_gradient_manager_window(gradient_manager_state());
      };
      ui.frame(window);
      // Past the end of the text in the name field (the first row, below "Add").
      ImGuiWindow* row = nullptr;
      for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (w->Active && std::string(w->Name).find("GradientEditor") != std::string::npos) row = w;
      }
      ASSERT_NE(row, nullptr);
      ui.click(row->Pos.x + 150, row->Pos.y + 12, window);
      ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the name field has the keyboard";
      for (const char c : std::string(" dawn")) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        ui.frame(window);
      }
      ASSERT_EQ(sky->name, "sky") << "given at the end of the edit, not on every key";
      if (drawn_again) {
        // Gone from the screen: the field let go without Return.
        ui.frame([] {});
        ui.frame([] {});
      }
    }
    editor_project_files_install();
    EXPECT_TRUE(project_files_save({p}).empty());
    const json doc = json::parse(testenv::read_text_file(global_file));
    ASSERT_EQ(doc["gradient_resources"].size(), 1u);
    EXPECT_EQ(doc["gradient_resources"][0]["name"], "sky dawn");
    EXPECT_EQ(sky->name, "sky dawn");
    project_set_current(nullptr);
  }
}

// Text typed into the Shader Editor just before the program ends, before the
// editor wrote it back into its parameter, is the text the save writes.
TEST_F(EditorSaveTest, ShaderEditorTextNotYetWrittenBackIsSaved) {
  Project* p = add_project("p");
  fs::create_directories(asset(p->path));
  auto node = std::make_unique<uitest::ParamNode>(9, "n");
  uitest::ParamNode* n = node.get();
  p->components->push_back(node.release());
  // As "-> Editor" targets it.
  n->source.uuid = uuid_counter_next();
  ShaderEditorState& editor = shader_editor_state();
  shader_editor_target(editor, n->source.uuid, n->id, n->source.text);
  editor.editor.SetText("void main() { typed_just_now(); }");
  ASSERT_FALSE(shader_editor_step(editor, true)) << "not written back while typing";

  editor_project_files_install();
  EXPECT_TRUE(project_files_save({p}).empty());
  EXPECT_EQ(n->source.text, "void main() { typed_just_now(); }");
  EXPECT_NE(testenv::read_text_file(asset(p->path + "/graph.json")).find("typed_just_now"), std::string::npos);
  project_set_current(nullptr);
}

// An exit of an editor run that changed no gradient leaves the bundled global
// file byte for byte as it was; with none at all it is never the text "null".
TEST_F(EditorSaveTest, AnExitThatChangedNoGradientLeavesTheGlobalFileAlone) {
  ASSERT_TRUE(testenv::copy_source_asset("projects/global", asset("")));
  const fs::path global_file = asset("projects/global/resources.json");
  const std::string bundled = testenv::read_text_file(global_file);
  Project* p = add_project("quiet");
  fs::create_directories(asset(p->path));
  ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
  register_savers();
  EXPECT_TRUE(project_files_save(project_list()).empty());
  EXPECT_EQ(testenv::read_text_file(global_file), bundled);

  fs::remove(global_file);
  EXPECT_TRUE(project_files_save(project_list()).empty());
  ASSERT_TRUE(fs::exists(global_file));
  EXPECT_EQ(json::parse(testenv::read_text_file(global_file)), json::parse(R"({"gradient_resources": []})"));
  project_set_current(nullptr);
}

TEST_F(EditorSaveTest, APlayerRunWritesNothing) {
  set_command_line(false);
  Project* p = add_project("quiet");
  fs::create_directories(asset(p->path));
  register_savers();
  EXPECT_TRUE(project_files_save(project_list()).empty());
  EXPECT_TRUE(fs::is_empty(asset(p->path)));
  EXPECT_FALSE(fs::exists(asset("projects/global/resources.json")));
  EXPECT_EQ(log_text().find("Save Graph Status"), std::string::npos);
}

double editor_save_fake_seconds = 0.0;
double editor_save_fake_clock() { return editor_save_fake_seconds; }

// Every file of the editor's list is written by the exit save at the length the
// measure counted for it, and held by a timed backup byte for byte as the save
// wrote it; the shared file is written once, in the global project's folder.
TEST_F(EditorSaveTest, EveryFileOfTheListIsSavedMeasuredAndBackedUpAlike) {
  ASSERT_TRUE(testenv::copy_source_asset("projects/opening", asset("")));
  ASSERT_TRUE(testenv::copy_source_asset("projects/global", asset("")));
  Project* opening = add_project("opening");
  register_savers();
  ASSERT_TRUE(Load("projects/opening/graph.json"));
  ASSERT_TRUE(resources_load("projects/opening/resources.json"));
  ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
  Project* other = add_project("other");
  fs::create_directories(asset(other->path));

  const std::vector<ProjectFileEntry>& files = project_files();
  std::vector<std::string> own;
  for (const ProjectFileEntry& entry : files) {
    if (!entry.shared) own.push_back(entry.name);
  }
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, (std::vector<std::string>{"graph.json", "resources.json", "sequencer.json", "ui_state.json",
                                           "variables.json"}));

  editor_saves_measure(project_list());
  // The shared gradients differ from the bundled file's text once saved by this
  // build only in its form: the save writes them when they read otherwise.
  fs::remove(asset("projects/global/resources.json"));
  EXPECT_TRUE(project_files_save(project_list()).empty());
  for (Project* project : {opening, other}) {
    for (const ProjectFileEntry& entry : files) {
      SCOPED_TRACE(project->name + " " + entry.name + (entry.shared ? " (shared)" : ""));
      const std::string path = project_file_full_path(project, entry);
      ASSERT_TRUE(fs::exists(path));
      EXPECT_EQ(fs::file_size(path), project_file_noted_size(path)) << "what the measure counted";
    }
  }

  System::Timer::timerSetClockSource(editor_save_fake_clock);
  editor_save_fake_seconds = 1000.0;
  System::Timer::timerReset();
  editor_save_fake_seconds = 1000.0 + kBackupIntervalSeconds + 1;
  backups_note_edit();
  UpdateBackups(project_list());
  backups_finish();
  System::Timer::timerSetClockSource(nullptr);
  for (Project* project : {opening, other}) {
    const std::string backup = findLatestBackup(project->path);
    ASSERT_NE(backup, project->path) << project->name;
    for (const std::string& name : own) {
      SCOPED_TRACE(project->name + " " + name);
      EXPECT_EQ(testenv::read_text_file(asset(backup + "/" + name)),
                testenv::read_text_file(asset(project->path + "/" + name)));
    }
    EXPECT_FALSE(fs::exists(asset(backup + "/gradient_resources.json")));
  }
  project_set_current(nullptr);
}

// A file whose text cannot be made (a text that is not UTF-8 reached a node's
// name past every entry's repair) fails alone: said, recorded among the failed
// writes with its old file kept, and every other file is written.
TEST_F(EditorSaveTest, AWriterThatThrowsFailsItsOwnFileOnly) {
  Project* a = add_project("a");
  Project* b = add_project("b");
  for (Project* p : {a, b}) {
    auto node = std::make_unique<uitest::ParamNode>(static_cast<int32_t>(p == a ? 1 : 2), "n");
    p->components->push_back(node.release());
    testenv::write_text_file(asset(p->path + "/graph.json"), "the old graph");
  }
  (*a->components)[0]->name = std::string("bad \xC3\x28 name");
  register_savers();
  const std::vector<std::string> failed = project_files_save(project_list());
  const std::string a_graph = asset("projects/a/graph.json").string();
  EXPECT_EQ(failed, std::vector<std::string>{a_graph});
  EXPECT_EQ(testenv::read_text_file(a_graph), "the old graph");
  EXPECT_NE(log_text().find("Not saved <" + a_graph + ">: its text could not be made: "), std::string::npos);
  for (const char* file : {"resources.json", "sequencer.json", "variables.json", "ui_state.json"}) {
    EXPECT_TRUE(fs::exists(asset(std::string("projects/a/") + file))) << file;
  }
  EXPECT_NE(testenv::read_text_file(asset("projects/b/graph.json")), "the old graph");
  EXPECT_TRUE(fs::exists(asset("projects/global/resources.json")));
  project_set_current(nullptr);
}

// A measure beside the frames during which nodes are deleted gives the figure
// of the graph after the deletion: the file under way is measured again, not
// counted partly before and partly after.
TEST_F(EditorSaveTest, AMeasureDuringWhichNodesAreDeletedGivesTheGraphOfOneFrame) {
  Project* p = add_project("p");
  fs::create_directories(asset(p->path));
  constexpr int kNodes = 20000;
  for (int k = 0; k < kNodes; ++k) {
    p->components->push_back(new uitest::ParamNode(k + 1, "node " + std::to_string(k)));
  }
  editor_project_files_install();
  // Frames of 1/60 s, each with the least slice, 2 ms: at a step of 10 us per
  // reading of the work clock, the measure takes 200 parts of a file a frame.
  testenv::drive_work_clock(std::chrono::microseconds(10));
  const auto frame = [] {
    testenv::advance_work_clock(std::chrono::microseconds(16667));
    editor_saves_frame();
  };
  editor_saves_edited();
  frame();
  ASSERT_TRUE(editor_saves_measuring()) << "20,000 nodes take more than a frame's slice";
  // As the node editor's Delete takes them off the list and deletes them at
  // the frame's end.
  std::vector<int32_t> ids;
  for (int k = 0; k < kNodes - 10; ++k) ids.push_back((*p->components)[k]->id);
  for (EngineComponent* removed : DeleteNodeAndLinks(ids)) node_deletion_defer(removed);
  node_deletion_flush();
  ASSERT_EQ(p->components->size(), 10u);
  for (int frames = 0; editor_saves_measuring() && frames < 100000; ++frames) frame();
  ASSERT_FALSE(editor_saves_measuring());
  project_set_current(p);
  EXPECT_EQ(project_file_noted_size(dataGetFullPath(p->path + "/graph.json")), graph_text_size());
  project_set_current(nullptr);
}

}  // namespace
