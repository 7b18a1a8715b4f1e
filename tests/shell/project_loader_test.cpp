#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/png_writer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/scene.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "shell/app.h"
#include "shell/frame_driver.h"
#include "shell/main_loop.h"
#include "shell/project_loader.h"

#include "engine/graph/backups.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project_files.h"
#include "engine/graph/variables_startup.h"
#include "engine/renderer/wireframe_overlay.h"
#include "shell/startup_services.h"
#include "support/gpu_test_env.h"
#include "support/nested_lists.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/json_output.h"
#include "system/load_stop.h"
#include "ui/editor_save.h"
#include "ui/ui_state_file.h"

namespace {

using driver_test::DriverFixture;
using driver_test::ProbeNode;

class ProjectLoaderTest : public DriverFixture {
 protected:
  std::vector<std::string> component_names(const std::string& project_name) const {
    std::vector<std::string> names;
    for (EngineComponent* c : *project(project_name)->components) {
      names.push_back(c->name);
    }
    return names;
  }
  size_t find_in_log(const std::string& text) const { return log_text().find(text); }
};

TEST_F(ProjectLoaderTest, LoadsEveryProjectInListOrderAndRestoresTheCurrentProject) {
  write_project("a", {"pa"}, {{0, 500}});
  write_project("b", {"pb1", "pb2"}, {{300, 800}, {900, 950}});
  testenv::write_text_file(asset("projects/a/resources.json"),
                           R"({"texture_resources": [{"name": "only_in_a", "path": "textures/a.png"}]})");
  list_projects({"a", "b"});
  project_set_current(project("a"));  // not the last one, so restoring is visible
  set_args({"-ui"});                  // an editor run

  const FrameSize size = fx_setup_ctx(640, 360);

  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 360);
  EXPECT_EQ(rendered_project(), project("a"));
  EXPECT_EQ(component_names("a"), (std::vector<std::string>{"pa"}));
  EXPECT_EQ(component_names("b"), (std::vector<std::string>{"pb1", "pb2"}));
  // Each graph was built while its own project was current.
  EXPECT_EQ(probe("a", "pa")->built_in, "a");
  EXPECT_EQ(probe("b", "pb2")->built_in, "b");
  const size_t graph_a = find_in_log("Loading Graph for projects/a/graph.json");
  const size_t graph_b = find_in_log("Loading Graph for projects/b/graph.json");
  ASSERT_NE(graph_a, std::string::npos);
  ASSERT_NE(graph_b, std::string::npos);
  EXPECT_LT(graph_a, graph_b);

  // Resources go into the project's own registry; each gets its own null object.
  ResourceRegistry* ra = project("a")->registry;
  ResourceRegistry* rb = project("b")->registry;
  EXPECT_NE(registry_find(ra, "only_in_a"), nullptr);
  EXPECT_EQ(registry_find(rb, "only_in_a"), nullptr);
  auto* null_a = dynamic_cast<ObjectResource*>(registry_find(ra, "global/null_object"));
  auto* null_b = dynamic_cast<ObjectResource*>(registry_find(rb, "global/null_object"));
  ASSERT_TRUE(null_a && null_b);
  ASSERT_EQ(null_a->objects.size(), 1u);
  ASSERT_EQ(null_b->objects.size(), 1u);
  EXPECT_NE(null_a->objects[0], null_b->objects[0]);
  EXPECT_EQ(null_a->objects[0]->geometry, nullptr);

  // Each timeline file gave its project's ranges.
  Sequence& s = sequence_get();
  const auto& ranges_b = Sequencer::GetSequenceItemForProject(s, project("b"))->ranges;
  ASSERT_EQ(ranges_b.size(), 2u);
  EXPECT_EQ(ranges_b[1].start, 900);
  EXPECT_EQ(Sequencer::GetSequenceItemForProject(s, project("a"))->ranges[0].end, 500);

  EXPECT_EQ(project("a")->path, "projects/a");
  EXPECT_NE(find_in_log("ProjectLoading : "), std::string::npos);
}

// "-load_backup" reads every file of a project from its newest whole backup (the
// parameter tree and the editor state too), never from one that lacks a file of
// the list, and says which, with when its record says it was made. The saves
// write what it loaded over the project's own files, which it did not read
// (the backup may be a folder the project was downloaded with): each is kept
// beside by the exit save, said at open with the name its copy takes, unless it
// holds what the backup's file holds; a file of the backup its load could not
// read (a default in its place) is said as such. A second start without an edit
// keeps nothing more: the own files hold what the exit save writes from the
// backup (whatever the backup's layout, wherever the play position was and
// wherever a scene player's frames put the camera its controller follows), or
// what an earlier start kept.
TEST_F(ProjectLoaderTest, LoadBackupReadsTheNewestWholeBackupWhole) {
  using nlohmann::json;
  struct Case {
    const char* what;
    const char* newest_graph;  // the newest backup's graph.json; nullptr: it has none
    std::vector<std::string> components;
    const char* said;     // of the project's own graph.json
    bool forged = false;  // the records name a file no backup holds: none is the program's
    int starts = 1;       // starts in a row, each ended by the exit save; the play position moved in each
    bool earlier_copy = false;  // a copy of sequencer.json an earlier run kept is there
    // The newest backup's timeline (nullptr: one the load refuses). With it,
    // each start's frame writes the keyed values at its play position.
    const char* newest_timeline = nullptr;
    // The project's own graph (a scene player whose controller follows its
    // camera, written elsewhere than the camera is), and its only backup holds
    // the project's own files re-indented; each start's frame moves the
    // controller to the camera.
    const char* own_graph = nullptr;
  } cases[] = {
      {"the newest lacks graph.json", nullptr, {"backed"}, "was loaded from its backup"},
      {"the newest graph.json cannot be read", "{ broken", {"Sceneplayer"}, "could not be read from its backup"},
      // Loaded as an earlier build's backup would be, the newest by name, and said so.
      {"records that are not the program's", R"({"components": []})", {"backed"}, "was loaded from its backup", true},
      // The backup's files are written in another layout than the program's.
      {"two starts in a row",
       R"({"components":[{"type":"PostTonemap","name":"newest","id":1}]})",
       {"newest"},
       "was loaded from its backup",
       false,
       2,
       true},
      {"two starts in a row, the newest graph.json cannot be read",
       "{ broken",
       {"Sceneplayer"},
       "could not be read from its backup",
       false,
       2},
      {"two starts in a row, a keyed value written at each play position",
       R"({"components":[{"type":"PostTonemap","name":"keyed","id":1,"uuid":900,"variables":{"branch_name":"keyed",)"
       R"("variables":[{"name":"amount","type":0,"uuid":901,"value":{"v":0.0}}]}}]})",
       {"keyed"},
       "was loaded from its backup",
       false,
       2,
       false,
       R"({"global":{"frame_current":0,"frame_end":1000,"loop_start":0,"loop_end":1000,"export_variables":true},)"
       R"("projects":[{"name":"a","ranges":[{"frame_start":0,"frame_end":1000}]}],"components":[{"uuid":900,)"
       R"("cvars":[{"active":true,"interpolated":true,"linear":true,"spherical":false,"uuid":901,"keyframes":[)"
       R"({"frame":0,"v0":0.0,"v1":0.0,"v2":0.0,"v3":0.0},{"frame":1000,"v0":100.0,"v1":0.0,"v2":0.0,"v3":0.0}]}]}]})"},
      {"three starts in a row from the project's own files re-indented, a camera followed",
       nullptr,
       {"Sceneplayer"},
       "was loaded from its backup",
       false,
       3,
       false,
       nullptr,
       R"({"components":[{"type":"Sceneplayer","name":"Sceneplayer","id":1,"variables":{"branch_name":)"
       R"("Sceneplayer","children":[{"branch_name":"controller","variables":[{"name":"position","type":5,)"
       R"("value":{"x":1.0,"y":2.0,"z":3.0}},{"name":"detached","type":9,"value":{"v":0.0}}]}]}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::filesystem::remove_all(asset("projects"));
    write_project("a", {"own"}, {{0, 500}});
    // The project's own editor state differs from the backup's; its resources
    // are the backup's, byte for byte.
    testenv::write_text_file(asset("projects/a/ui_state.json"), R"({"rendering": {"bbox": 1}})");
    testenv::write_text_file(asset("projects/a/resources.json"), "{}");
    if (c.own_graph) {
      testenv::write_text_file(asset("projects/a/graph.json"), c.own_graph);
      testenv::write_text_file(asset("projects/a/ui_state.json"), R"({"rendering": {"bbox": 0}})");
      testenv::write_text_file(asset("projects/a/variables.json"),
                               R"({"branch_name": "", "children": [{"branch_name": "from_backup", "variables": []}]})");
    }
    std::map<std::string, std::string> own;
    for (const char* file : {"graph.json", "sequencer.json", "ui_state.json", "resources.json"}) {
      own[file] = testenv::read_text_file(asset(std::string("projects/a/") + file));
    }
    const auto backup = [&](const std::string& name, uint64_t sequence, const char* graph, const char* timeline) {
      const std::string folder = "projects/a/" + name;
      std::map<std::string, std::string> files = {
          {"resources.json", "{}"},
          {"sequencer.json", timeline ? timeline : json{{"projects", json::array({json{{"name", "a"}}})}}.dump()},
          {"variables.json", R"({"branch_name": "", "children": [{"branch_name": "from_backup", "variables": []}]})"},
          {"ui_state.json", R"({"rendering": {"bbox": 0}})"}};
      if (graph) files["graph.json"] = graph;
      json listed = json::object();
      for (const auto& [file, text] : files) {
        testenv::write_text_file(asset(folder + "/" + file), text);
        listed[file] = text.size();
      }
      if (c.forged) listed["notes.txt"] = 0;
      testenv::write_text_file(
          asset(folder + "/" + kBackupRecordName),
          json{{"files", listed}, {"made", fmt::format("2024-0{0}-01T10:00:00Z", sequence)}, {"sequence", sequence}}
              .dump());
    };
    if (c.own_graph) {
      // The project's own five files re-indented, the project's only backup.
      const std::string folder = "projects/a/backup_202401010000";
      json listed = json::object();
      for (const char* file : {"graph.json", "sequencer.json", "ui_state.json", "resources.json", "variables.json"}) {
        const std::string text =
            json::parse(testenv::read_text_file(asset(std::string("projects/a/") + file))).dump(4);
        testenv::write_text_file(asset(folder + "/" + file), text);
        listed[file] = text.size();
      }
      testenv::write_text_file(asset(folder + "/" + kBackupRecordName),
                               json{{"files", listed}, {"made", "2024-01-01T10:00:00Z"}, {"sequence", 1}}.dump());
    } else {
      backup("backup_202401010000", 1,
             json{{"components", json::array({json{{"type", "PostTonemap"}, {"name", "backed"}, {"id", 1}}})}}
                 .dump()
                 .c_str(),
             nullptr);
      // Newer by its record, older by its name.
      backup("backup_202301010000", 2, c.newest_graph, c.newest_timeline);
    }
    // A project without a backup is read from its own folder.
    write_project("b", {"pb"}, {{0, 100}});
    if (c.earlier_copy) testenv::write_text_file(asset("projects/a/sequencer.json.replaced"), "an earlier run's");
    int started = 0;
    const auto start = [&] {
      // As a new process counts them: the ids again from 1, the unique ids
      // from a later second's seed.
      identity_counters_restart(1, uuid_counter_startup_seed() + (uint64_t{1} << 20) * ++started);
      if (c.own_graph) register_scene_nodes();
      list_projects({"a", "b"});
      set_args({"-ui", "-load_backup"});
      editor_project_files_install();
      viewport_bbox_mode() = 2;

      startup_choose_backups();
      project_set_current(project("a"));  // the tree and the editor state are read for it
      startup_load_variables();
      ui_load_cvar_status();
      fx_setup_ctx(64, 64);
    };
    start();

    EXPECT_EQ(component_names("a"), c.components);
    EXPECT_EQ(component_names("b"), std::vector<std::string>{"pb"});
    EXPECT_EQ(project("b")->path, "projects/b");
    EXPECT_NE(find_in_log("Project <b> has no whole backup: its own files are loaded"), std::string::npos);
    EXPECT_NE(CvarTreeFindBranch("from_backup", kCvarGlobalRoot), nullptr) << "the parameter tree of the backup";
    EXPECT_EQ(viewport_bbox_mode(), 0) << "the editor state of the backup";
    EXPECT_EQ(project("a")->path, "projects/a");
    const std::string chosen = c.newest_graph && !c.forged ? "backup_202301010000" : "backup_202401010000";
    EXPECT_NE(find_in_log("Loading project from backup: projects/a/" + chosen), std::string::npos);
    const std::string loaded_from =
        c.forged ? fmt::format(
                       "Project <a> is loaded from <projects/a/{0}>, a folder without the backup record of "
                       "this program",
                       chosen)
                 : fmt::format(
                       "Project <a> is loaded from its newest whole backup <projects/a/{0}>, made "
                       "2024-0{1}-01T10:00:00Z (UTC)",
                       chosen, c.newest_graph ? 2 : 1);
    EXPECT_NE(find_in_log(loaded_from), std::string::npos);
    EXPECT_NE(event_log_buffer().text.find(loaded_from), std::string::npos);

    // A frame at another play position: with a timeline, its keyed values
    // are written into the parameters; a scene player's controller follows its
    // camera, which the load put where the controller was saved, and which
    // the frame finds moved (as a keyed camera moves with the play position).
    const auto frame = [&] {
      if (!c.own_graph) return;
      auto* player = dynamic_cast<sceneplayerfx*>(project("a")->components->front());
      ASSERT_NE(player, nullptr);
      ASSERT_NE(player->default_camera, nullptr);
      EXPECT_EQ(player->default_camera->position.y, 2.0f) << "the loaded camera is where the controller was saved";
      player->default_camera->position.y = 5.0f;
      sceneplayer_camera_update(player);
      EXPECT_NE(player->controller.position.value[1], 2.0f) << "the frame moved the controller to its camera";
    };
    sequence_get().current_frame = 321;
    if (c.newest_timeline) {
      EvaluateSequence(321.5);
      EXPECT_GT(probe("a", "keyed")->amount.value[0], 1.0f) << "the keyed value the save writes moved";
    }
    frame();
    EXPECT_TRUE(project_files_save(project_list()).empty());
    for (const auto& [file, text] : own) {
      const std::string named = file + (c.earlier_copy && file == "sequencer.json" ? ".replaced.2" : ".replaced");
      const std::filesystem::path kept = asset("projects/a/" + named);
      const bool differed = file != "resources.json";
      EXPECT_EQ(std::filesystem::exists(kept), differed) << file;
      if (!differed) continue;
      EXPECT_EQ(testenv::read_text_file(kept), text) << file;
      EXPECT_NE(find_in_log("that save keeps it as <" + kept.string() + "> before it writes"), std::string::npos)
          << file;
    }
    EXPECT_NE(find_in_log(std::string("> ") + c.said), std::string::npos);
    const json saved = json::parse(testenv::read_text_file(asset("projects/a/graph.json")));
    EXPECT_EQ(saved["components"].size(), c.components.size());
    EXPECT_NE(testenv::read_text_file(asset("projects/a/variables.json")).find("from_backup"), std::string::npos);

    for (int more = 1; more < c.starts; ++more) {
      SCOPED_TRACE(fmt::format("start {0}", more + 1));
      const auto held = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(asset("projects/a"))) {
          if (entry.is_regular_file()) files[entry.path().filename().string()] = testenv::read_text_file(entry.path());
        }
        return files;
      };
      std::map<std::string, std::string> before = held();
      TearDown();
      SetUp();
      start();
      EXPECT_EQ(component_names("a"), c.components);
      sequence_get().current_frame = 321 + 100 * more;
      if (c.newest_timeline) EvaluateSequence(321.5 + 100 * more);
      frame();
      EXPECT_TRUE(project_files_save(project_list()).empty());
      EXPECT_EQ(find_in_log("that save keeps it as"), std::string::npos) << log_text();
      // No copy kept again (the files a save writes hold the play position
      // and the ids of this start).
      const auto kept_copies = [](std::map<std::string, std::string> files) {
        std::erase_if(files, [](const auto& f) { return f.first.find(".replaced") == std::string::npos; });
        return files;
      };
      const std::map<std::string, std::string> after = held();
      EXPECT_EQ(kept_copies(after), kept_copies(before));
      EXPECT_EQ(after.size(), before.size());
    }
  }
}

TEST_F(ProjectLoaderTest, PlayerAndRecordRunsSaveNothing) {
  write_project("a", {"pa"}, {{0, 500}});
  list_projects({"a"});
  const std::string timeline = testenv::read_text_file(asset("projects/a/sequencer.json"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-record"}}) {
    set_args(args);
    fx_setup_ctx(64, 64);
    editor_project_files_install();
    EXPECT_TRUE(project_files_save(project_list()).empty()) << args.size();
    EXPECT_EQ(testenv::read_text_file(asset("projects/a/sequencer.json")), timeline);
    EXPECT_FALSE(std::filesystem::exists(asset("projects/a/ui_state.json"))) << args.size();
  }
}

// An interrupt ends the loading: one raised before it loads nothing; one raised
// while a project's graph is built stops that build before its next component
// (a load of minutes is acted on within seconds) and loads no more of that
// project nor any project after it. The projects loaded before keep their graphs.
TEST_F(ProjectLoaderTest, AnInterruptEndsTheLoadingWithinTheProjectItComesIn) {
  struct Case {
    const char* name;
    bool before;                                  // raised before the loading starts
    const char* during;                           // raised as this probe is built (null: none)
    std::vector<std::vector<std::string>> built;  // the components of a, b, c
    std::vector<std::string> said;                // what the log says, in order
  };
  const std::vector<Case> cases = {
      {"none", false, nullptr, {{"pa"}, {"pb", "pb2"}, {"pc"}}, {}},
      {"before the loading", true, nullptr, {{}, {}, {}}, {"Project loading stopped (interrupted) before <a>"}},
      {"while b's graph is built",
       false,
       "pb",
       {{"pa"}, {"pb"}, {}},
       {"projects/b/graph.json> stopped (interrupted) after 1 of its 2 components",
        "Project loading stopped (interrupted) at the graph of <b>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    write_project("a", {"pa"}, {{0, 500}});
    write_project("b", {"pb", "pb2"}, {{300, 800}});
    write_project("c", {"pc"}, {{600, 900}});
    list_projects({"a", "b", "c"});
    load_stop_hook() = eglut_startup_interrupted;  // as the program wires it

    const driver_test::CaughtInterrupts caught;
    if (k.before) std::raise(SIGINT);
    driver_test::on_probe_built() = [&k](const ProbeNode& probe) {
      if (k.during && probe.name == k.during) std::raise(SIGINT);
    };
    fx_setup_ctx(64, 64);
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(component_names(names[i]), k.built[static_cast<size_t>(i)]) << names[i];
    }
    EXPECT_EQ(find_in_log("stopped (interrupted)") != std::string::npos, !k.said.empty()) << log_text();
    size_t at = 0;
    for (const std::string& line : k.said) {
      at = log_text().find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log_text();
    }
  }
}

// The end of a run deletes the components of every project, the shared one's
// included, newest first with their project current, after the editor's exit
// saves have read them: the projects free only their lists, so a component left
// in one at the end was never freed (the whole default scene, every end of the
// program).
TEST_F(ProjectLoaderTest, TheEndOfARunDeletesEveryProjectsComponentsAfterTheSaves) {
  for (const bool editor : {false, true}) {
    SCOPED_TRACE(editor ? "editor run" : "player run");
    TearDown();
    SetUp();
    write_project("a", {"pa"}, {{0, 500}});
    write_project("b", {"pb1", "pb2"}, {{300, 800}});
    write_project("c", {}, {{600, 900}});  // no graph: the default scene
    list_projects({"a", "b", "c"});
    set_args(editor ? std::vector<std::string>{"-ui"} : std::vector<std::string>{});
    fx_setup_ctx(64, 64);
    ASSERT_EQ(component_names("c"), std::vector<std::string>{"Sceneplayer"});
    Project* shared = global_project();
    project_set_current(shared);
    shared->components->push_back(new ProbeNode(driver_test::probe_row(), "pg"));
    project_set_current(project("b"));

    std::vector<std::string> saves_saw;
    ProjectFileEntry probe_file;
    probe_file.name = "probe.json";
    probe_file.prepare = [&saves_saw](Project*, ProjectFileUse) {
      saves_saw.push_back(rendered_project()->name + ":" + std::to_string(current_components()->size()));
    };
    probe_file.make = [](Project*) { return project_file_document_maker([] { return nlohmann::json(); }); };
    project_files_set({probe_file});
    std::vector<std::string> destroyed;
    driver_test::on_probe_destroyed() = [&destroyed](const ProbeNode& probe) {
      destroyed.push_back(rendered_project()->name + "/" + probe.name);
    };
    app_shutdown();

    EXPECT_EQ(destroyed, (std::vector<std::string>{"a/pa", "b/pb2", "b/pb1", "global/pg"}));
    for (Project* p : {project("a"), project("b"), project("c"), shared}) {
      EXPECT_TRUE(p->components->empty()) << p->name;
    }
    EXPECT_EQ(saves_saw, editor ? (std::vector<std::string>{"a:1", "b:2", "c:1"}) : std::vector<std::string>{});
    // The saves put the current project back; nothing else changes it.
    EXPECT_EQ(rendered_project(), project("b")) << "the current project is restored";
  }
}

// A project of many geometry nodes loads and ends within seconds, also beside a
// registry of many entries: at load each node drops its output's record and tells
// its output's consumers, and at the end drops the record again, each by its own
// entries (the registries find a record by the record, the graph its consumers in
// its consumer index) instead of a walk of every registry and every component's
// inputs. 40,000 mirrors held the start for minutes, and 20,000 beside 200,000
// scene entries the start and the end. Material nodes tell the registry of their
// record at their configuration and at their first update: the graph finds what
// names the record in its index of the parameters by name instead of a walk of
// every component's parameters, so 5,000 of them (with their defaults, every
// texture slot empty) load and run their first frame within the time the same
// number of nodes that tell nobody takes, plus seconds (they took a minute).
TEST_F(ProjectLoaderTest, ManyGeometryNodesLoadAndEndWithinSecondsBesideALargeRegistry) {
  struct Case {
    const char* what;
    const char* type;
    void (*register_nodes)();
    int nodes;
    int scene_entries;
    // Timed with the first frame against the same load of mirrors, which tell nobody.
    bool beside_plain = false;
  };
  const auto load_seconds = [this](const Case& c, const char* type, bool first_frame) {
    TearDown();
    SetUp();
    c.register_nodes();
    // The mirror's programs build once and are shared, as with the program's assets.
    EXPECT_TRUE(testenv::copy_source_asset("shaders", asset("")));
    write_project("a", {}, {{0, 500}});
    std::string graph = R"({"components": [)";
    for (int i = 0; i < c.nodes; ++i) {
      graph += fmt::format(R"({0}{{"type": "{4}", "name": "m{1}", "id": {2}, "outputs": [{{"id": {3}}}]}})",
                           i > 0 ? "," : "", i, 2 * i + 1, 2 * i + 2, type);
    }
    graph += "]}";
    testenv::write_text_file(asset("projects/a/graph.json"), graph);
    std::string resources = R"({"scene_uri_resources": [)";
    for (int i = 0; i < c.scene_entries; ++i) {
      resources += fmt::format(R"({0}{{"name": "scene {1}", "path": "models/s{1}.gltf"}})", i > 0 ? "," : "", i);
    }
    resources += "]}";
    testenv::write_text_file(asset("projects/a/resources.json"), resources);
    list_projects({"a"});

    const double start = testenv::thread_cpu_seconds();
    fx_setup_ctx(64, 64);
    if (first_frame) {
      project_set_current(project("a"));
      graph_update_pass(nullptr, Timestep{});
    }
    return testenv::thread_cpu_seconds() - start;
  };
  const auto register_both = [] {
    register_geometry_nodes();
    register_scene_nodes();
  };
  for (const Case& c :
       {Case{"40,000 mirrors without a source", "GeometryMirror", register_geometry_nodes, 40000, 0},
        Case{"20,000 mirrors beside 200,000 scene entries", "GeometryMirror", register_geometry_nodes, 20000, 200000},
        Case{"5,000 material nodes with their defaults", "Material", register_both, 5000, 0, true}}) {
    SCOPED_TRACE(c.what);
    const double plain_seconds = c.beside_plain ? load_seconds(c, "GeometryMirror", true) : 0.0;
    const double seconds = load_seconds(c, c.type, c.beside_plain);
    if (c.beside_plain) {
      EXPECT_TRUE(
          testenv::cost_within(seconds - plain_seconds, 10.0, std::string(c.what) + ": the load past the mirrors'"));
    } else {
      EXPECT_TRUE(testenv::cost_within(seconds, testenv::kLoadBoundSeconds, std::string(c.what) + ": the load"));
    }
    ASSERT_EQ(project("a")->components->size(), static_cast<size_t>(c.nodes)) << log_text().substr(0, 4000);
    EXPECT_EQ(project("a")->components->back()->GetTypeName(), c.type);
    EXPECT_EQ(dynamic_cast<KeptComponent*>(project("a")->components->back()), nullptr) << "made by its class";
    EXPECT_EQ(registry_collect_by_type(project("a")->registry, ResourceType::SceneReference).size(),
              static_cast<size_t>(c.scene_entries));

    const double end = testenv::thread_cpu_seconds();
    app_shutdown();
    const double end_seconds = testenv::thread_cpu_seconds() - end;
    EXPECT_TRUE(testenv::cost_within(end_seconds, testenv::kLoadBoundSeconds, std::string(c.what) + ": the end"));
    EXPECT_TRUE(project("a")->components->empty());
  }
}

// The shared gradients are one set: the start reads their file once, before
// the projects (it was read, parsed and copied into every project's registry,
// seconds and hundreds of megabytes a project beside 400,000 gradients), and
// every project's registry finds each gradient of the set, the very record the
// shared project holds, without an entry of its own for it; a project's own
// resource keeps its name in that project. What the read says of the file's
// entries is said once, not once a project; an edit made through one project's
// registry is what the others find and what the save writes, once.
TEST_F(ProjectLoaderTest, GlobalGradientsReachEveryProject) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<std::string> kept;     // the set's names
    std::vector<std::string> said;     // each said once
  };
  const std::vector<Case> cases = {
      {"a name repeated, a number past float range, a null",
       R"({"gradient_resources": [
           {"name": "sunset", "interpolation": 0, "entries": [{"color": "ff8000ff", "pos": 0.0}]},
           {"name": "sunset", "interpolation": 1, "entries": [{"color": "00ff00ff", "pos": 1e39}]},
           {"name": "sea", "interpolation": 0, "entries": [{"color": "0000ffff", "pos": null}]}]})",
       {"sea", "sunset", "sunset #2"},
       {"repeat a name taken before them", "is outside float range", "a null where a number belongs",
        "share a name with a project's own resource"}},
      {"a malformed file", R"({"gradient_resources": [{"name": 3, "interpolation": 0}]})", {},
       {"Malformed gradient resources"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const char* name : {"a", "b", "c"}) write_project(name, {std::string("p") + name}, {{0, 100}});
    // b has a resource of its own under a name of the set.
    testenv::write_text_file(asset("projects/b/resources.json"),
                             R"({"texture_resources": [{"name": "sea", "path": "textures/sea.png"}]})");
    testenv::write_text_file(asset("projects/global/resources.json"), c.file);
    list_projects({"a", "b", "c"});
    fx_setup_ctx(64, 64);

    ResourceRegistry* shared = global_project()->registry;
    EXPECT_EQ(registry_collect_by_type(shared, ResourceType::Gradient).size(), c.kept.size());
    for (const char* name : {"a", "b", "c"}) {
      SCOPED_TRACE(name);
      ResourceRegistry* registry = project(name)->registry;
      EXPECT_EQ(component_names(name), (std::vector<std::string>{std::string("p") + name})) << "the project loaded";
      EXPECT_EQ(registry->records.count_of_type(ResourceType::Gradient), 0u) << "no entry of its own per gradient";
      for (const std::string& kept : c.kept) {
        Resource* found = registry_find(registry, kept);
        if (kept == "sea" && std::string(name) == "b") {
          ASSERT_NE(found, nullptr);
          EXPECT_EQ(found->type, ResourceType::Texture) << "b finds its own resource under the name";
          continue;
        }
        const auto* gradient = dynamic_cast<GradientResource*>(found);
        ASSERT_NE(gradient, nullptr) << kept;
        EXPECT_EQ(gradient, registry_find(shared, kept)) << kept << ": the shared record itself";
      }
    }
    const std::string said = log_text();
    for (const std::string& line : c.said) EXPECT_EQ(testenv::count_of(said, line), 1u) << line << "\n" << said;
    if (c.kept.empty()) continue;

    // Edited through a's registry: what c finds, and what the save writes once.
    auto* sunset = dynamic_cast<GradientResource*>(registry_find(project("a")->registry, "sunset"));
    ASSERT_TRUE(sunset && sunset->gradient);
    sunset->gradient->entries = {GradientEntry{0.0f, 1.0f, 0.0f, 1.0f, 0.5f}};
    const auto* seen = dynamic_cast<GradientResource*>(registry_find(project("c")->registry, "sunset"));
    ASSERT_EQ(seen, sunset);
    EXPECT_FLOAT_EQ(seen->gradient->entries.at(0).position, 0.5f);
    const std::string file = asset("projects/global/resources.json").string();
    ASSERT_TRUE(gradient_resources_save(file));
    const auto saved = nlohmann::json::parse(testenv::read_text_file(file));
    std::vector<std::string> written;
    for (const auto& g : saved["gradient_resources"]) written.push_back(g["name"].get<std::string>());
    EXPECT_EQ(written, c.kept) << "each gradient once";
    EXPECT_EQ(saved["gradient_resources"][1]["entries"],
              nlohmann::json::parse(R"([{"color": "00ff00ff", "pos": 0.5}])"));
  }
}

// Default scene: the scene player is always there; which other node types can be
// built decides what else is appended.
struct DefaultSceneCase {
  const char* label;
  std::vector<const char*> installed;  // rows given a factory
  std::vector<std::string> components;
  std::vector<std::string> missing;  // logged as not available
};

TEST_F(ProjectLoaderTest, DefaultSceneIsBuiltFromWhatTheNodeTypeTableCanMake) {
  const std::vector<DefaultSceneCase> cases = {
      {"nothing else built yet", {}, {"Sceneplayer"}, {"Voxelizer", "Raytracer"}},
      {"voxelizer only", {"Voxelizer"}, {"Sceneplayer", "Voxelizer"}, {"Raytracer"}},
      {"all three", {"Voxelizer", "Raytracer"}, {"Sceneplayer", "Voxelizer", "Raytracer"}, {}},
  };
  for (const DefaultSceneCase& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    for (const char* key : c.installed) {
      node_types_test_set_factory(node_type_find(key),
                                  [](const std::string& n) -> EngineComponent* {
                                    return new ProbeNode(driver_test::probe_row(), n);
                                  });
    }
    write_project("a", {}, {{0, 100}});  // no graph.json
    list_projects({"a"});
    fx_setup_ctx(1920, 1080);
    EXPECT_EQ(component_names("a"), c.components);
    const std::string log = log_text();
    EXPECT_NE(log.find("No graph for <a>: building the default scene"), std::string::npos);
    for (const char* key : {"Sceneplayer", "Voxelizer", "Raytracer"}) {
      const bool expected_missing = std::count(c.missing.begin(), c.missing.end(), key) > 0;
      const std::string line = std::string("Default scene of <a>: no ") + key + " node";
      EXPECT_EQ(log.find(line) != std::string::npos, expected_missing) << key;
    }
  }
}

TEST_F(ProjectLoaderTest, DefaultScenePlayerKnowsTheVoxelizerAndRaytracerAppendedAfterIt) {
  node_types_test_set_factory(node_type_find("Voxelizer"), [](const std::string& n) -> EngineComponent* {
    return new ProbeNode(node_type_find("Voxelizer"), n);
  });
  node_types_test_set_factory(node_type_find("Raytracer"), [](const std::string& n) -> EngineComponent* {
    return new ProbeNode(node_type_find("Raytracer"), n);
  });
  write_project("a", {}, {{0, 100}});  // no graph.json
  list_projects({"a"});
  fx_setup_ctx(640, 360);
  ASSERT_EQ(component_names("a"), (std::vector<std::string>{"Sceneplayer", "Voxelizer", "Raytracer"}));
  const ComponentList& list = *project("a")->components;
  auto* player = dynamic_cast<sceneplayerfx*>(list[0]);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->first_voxelizer, list[1]);
  EXPECT_EQ(player->first_raytracer, list[2]);
}

TEST_F(ProjectLoaderTest, DefaultSceneCameraGoesToTheScenePlayer) {
  write_project("a", {}, {{0, 100}});
  list_projects({"a"});
  fx_setup_ctx(640, 360);
  ASSERT_EQ(component_names("a"), (std::vector<std::string>{"Sceneplayer"}));
  auto* player = dynamic_cast<sceneplayerfx*>(project("a")->components->front());
  ASSERT_NE(player, nullptr);
  ASSERT_NE(player->scene, nullptr);
  ASSERT_EQ(player->scene->cameras.size(), 1u);
  const Camera* camera = player->scene->cameras[0];
  EXPECT_EQ(player->default_camera, camera);
  EXPECT_EQ(player->scene->active_camera, camera);
  EXPECT_FLOAT_EQ(camera->fov, 90.0f);
  EXPECT_FLOAT_EQ(camera->aspect, 640.0f / 360.0f);
  EXPECT_FLOAT_EQ(camera->near_plane, 0.1f);
  EXPECT_FLOAT_EQ(camera->far_plane, 500.0f);
  EXPECT_FLOAT_EQ(camera->position.x, 0.0f);
  EXPECT_FLOAT_EQ(camera->position.y, 0.0f);
  EXPECT_FLOAT_EQ(camera->position.z, -100.0f);
  // It renders from that camera, followed by the controller.
  EXPECT_FLOAT_EQ(player->param(ScenePlayerRow::CameraIdx)->value[0], 1.0f);
  EXPECT_EQ(sceneplayer_camera_index(player), 0);
  EXPECT_FLOAT_EQ(player->controller.detached.value[0], 0.0f);
  EXPECT_EQ(player->controller.followed, camera);
}

// The timeline a default scene starts with. A project begun in the editor (its
// folder new, or made empty) starts with "Export Time To Global" and "Export
// Variables" on, as every bundled production has them, and its first save
// writes them so: it used to start with both off, and the keys set in it drove
// nothing. A project whose timeline file is there keeps what the file says (a
// file without them reads them as off), and one whose graph file was refused is
// no new project.
TEST_F(ProjectLoaderTest, ANewProjectsTimelineStartsWithTheSwitchesOfTheBundledProductions) {
  struct Case {
    const char* what;
    std::function<void()> write;
    bool on;
  };
  const std::vector<Case> cases = {
      {"no folder", [] {}, true},
      {"an empty folder", [this] { std::filesystem::create_directories(asset("projects/a")); }, true},
      {"a timeline file without the switches",
       [this] {
         write_project("a", {}, {{0, 100}});
       },
       false},
      {"a refused graph file, no timeline file",
       [this] {
         std::filesystem::create_directories(asset("projects/a"));
         testenv::write_text_file(asset("projects/a/graph.json"), R"({"components": [{"type": "PostTon)");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    set_args({"-ui"});
    c.write();
    list_projects({"a"});
    fx_setup_ctx(64, 64);
    ASSERT_NE(log_text().find("No graph for <a>: building the default scene"), std::string::npos) << log_text();
    EXPECT_EQ(sequence_get().export_time_to_global, c.on);
    EXPECT_EQ(sequencer_time().export_variables, c.on);
    project_set_current(project("a"));
    ASSERT_TRUE(SequencerManager::Save(dataGetFullPath("projects/a/sequencer.json"))) << log_text();
    const nlohmann::json saved =
        nlohmann::json::parse(testenv::read_text_file(asset("projects/a/sequencer.json")))["global"];
    EXPECT_EQ(saved["export_time_to_global"], c.on) << saved.dump();
    EXPECT_EQ(saved["export_variables"], c.on) << saved.dump();
  }
}

TEST_F(ProjectLoaderTest, MalformedGraphFallsBackToTheDefaultScene) {
  write_project("a", {}, {{0, 100}});
  testenv::write_text_file(asset("projects/a/graph.json"), R"({"components": [{"type": "PostTon)");
  list_projects({"a"});
  fx_setup_ctx(64, 64);
  EXPECT_NE(log_text().find("No graph for <a>: building the default scene"), std::string::npos);
}

// A file the editor's load takes whose written form passes the size limit of a
// project file is said once at the load, before any edit, in the log and the
// Event log, naming the project, the file and the size it would be written at,
// and is recorded among the project's unsavable files; the project's other files
// and a second project within the limit say nothing, and a player run of the same
// files says nothing. The save of the file is then refused at the size the load
// said: the load measured what the save writes. Each file holds a member its
// reader keeps as read (a component of a type this build lacks, the timeline of a
// component the project lacks, a key of the editor state this build does not
// use), a third of a megabyte that its writer writes at more than 48 MiB, and the
// message says so: that it is data kept as read, of which kind, and that
// removing it (or the editor state file) clears it.
TEST_F(ProjectLoaderTest, AFileTheEditorCannotSaveBackIsSaidWhenTheProjectIsOpened) {
  using nlohmann::json;
  const json lists = json::parse(testenv::nested_empty_lists(500, 110000));
  struct Case {
    const char* file;
    json document;
    std::function<bool(const std::string&)> save;
    const char* clears;  // what the message says removing clears the file
  };
  const std::vector<Case> cases = {
      {"graph.json",
       json{{"components", json::array({json{{"type", "PostTonemap"}, {"name", "pa"}, {"id", 1}},
                                        json{{"type", "NoSuchNode"}, {"name", "kept"}, {"id", 2}, {"held", lists}}})}},
       [](const std::string& path) { return graph_save(path); },
       "a node whose type this build lacks (each element of a list is written on a line of its own, indented by its "
       "depth); removing that node from the file clears it."},
      {"sequencer.json",
       json{{"projects", json::array({json{{"name", "a"},
                                           {"ranges", json::array({json{{"frame_start", 0}, {"frame_end", 100}}})}}})},
            {"components", json::array({json{{"uuid", 424242}, {"held", lists}}})}},
       [](const std::string& path) { return SequencerManager::Save(path); },
       "the timeline entry of a component the project lacks (each element of a list is written on a line of its "
       "own, indented by its depth); removing that entry from the file clears it."},
      {"ui_state.json", json{{"held", lists}}, [](const std::string& path) { return ui_state_write(path); },
       "a key of the editor state this build does not use (each element of a list is written on a line of its "
       "own, indented by its depth); removing that key, or the whole file (the editor writes a new one), clears it."},
  };
  for (const Case& c : cases) {
    for (const bool editor : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (editor ? " in an editor run" : " in a player run"));
      TearDown();
      SetUp();
      write_project("a", {"pa"}, {{0, 100}});
      write_project("b", {"pb"}, {{0, 100}});
      const std::string text = c.document.dump();
      ASSERT_LT(text.size(), std::size_t{1} << 20);
      testenv::write_text_file(asset(std::string("projects/a/") + c.file), text);
      list_projects({"a", "b"});
      set_args(editor ? std::vector<std::string>{"-ui"} : std::vector<std::string>{});

      fx_setup_ctx(64, 64);

      const std::string path = dataGetFullPath(std::string("projects/a/") + c.file);
      const std::string said = "Project <a>: <" + path + "> would be written at ";
      EXPECT_EQ(testenv::count_of(log_text(), said), editor ? 1u : 0u) << log_text();
      EXPECT_EQ(testenv::count_of(event_log_buffer().text, said), editor ? 1u : 0u) << event_log_buffer().text;
      EXPECT_EQ(testenv::count_of(log_text(), "would be written at"), editor ? 1u : 0u)
          << "only the one file of the one project";
      EXPECT_TRUE(project("b")->unsavable_files.empty());
      EXPECT_TRUE(global_project()->unsavable_files.empty());
      if (!editor) {
        EXPECT_TRUE(project("a")->unsavable_files.empty());
        continue;
      }
      ASSERT_EQ(project("a")->unsavable_files.size(), 1u);
      const UnsavableFile& found = project("a")->unsavable_files[0];
      EXPECT_EQ(found.file, c.file);
      EXPECT_EQ(found.full_path, path);
      EXPECT_GT(found.written_bytes, kProjectFileMaxBytes);
      EXPECT_NE(log_text().find(said + fmt::format("{0:.1f} MB ({1} bytes), past the 48 MiB ({2} bytes)",
                                                   static_cast<double>(found.written_bytes) / 1e6, found.written_bytes,
                                                   kProjectFileMaxBytes)),
                std::string::npos)
          << log_text();
      EXPECT_NE(log_text().find("its saves will be refused and the old file kept, so edits to it cannot be saved. "
                                "What grows most is data kept as read from the file"),
                std::string::npos)
          << log_text();
      EXPECT_NE(event_log_buffer().text.find(c.clears), std::string::npos) << event_log_buffer().text;

      project_set_current(project("a"));
      EXPECT_FALSE(c.save(path));
      EXPECT_NE(
          log_text().find("Not saved <" + path + ">: its text is " + std::to_string(found.written_bytes) + " bytes"),
          std::string::npos)
          << "the save writes what the load measured\n"
          << log_text();
      EXPECT_EQ(testenv::read_text_file(path), text);
    }
  }
}

// A float whose text takes the most characters a value is written in.
float longest_written_float() {
  for (uint32_t bits = 0x80800000u;; ++bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    if (json_float_text_size(value) == kJsonFloatTextMaxBytes) return value;
  }
}

// A project the editor has never saved is measured at its load as its saves
// write it, to the byte: a file whose save at the longest it can be written
// would pass the size limit by one byte is said when the project is opened, and
// one whose longest save is exactly at the limit is not (and is saved, at its
// longest too). A graph without keyed or linked values is written at one size;
// a timeline's current frame moves as it plays (from "0" up to 11 characters)
// and the Sequencer sets its zoom again at its first frame (a float, up to 15
// characters), so a timeline within 22 bytes of the limit at open is said, and
// its save with the frame and the zoom at their longest is refused (such a
// timeline used to be taken without a word and refused at the exits that came at
// later frames). The timeline of a project its file does not list gains the
// project's row, with a new row's range, at that save; the measure used to leave
// the row out and came short by its 36 bytes, so such a timeline was taken
// without a word and refused at every exit. Each file holds a member its reader
// keeps as read that brings its written form within a few MB of the limit, and a
// text that brings the first save to the size the row asks for (found by a first
// save of the same project, with an empty text, to another file).
TEST_F(ProjectLoaderTest, AFileWithinBytesOfTheLimitIsSaidAtOpenExactlyWhenItsLongestSaveIsRefused) {
  using nlohmann::json;
  const json lists = json::parse(testenv::nested_empty_lists(500, 90000));
  struct Case {
    const char* file;
    std::function<json(const std::string&)> document;  // holding the text
    std::function<bool(const std::string&)> save;
    std::size_t reach;              // how much longer than at open its saves may write it
    std::function<void()> longest;  // puts the project where its save is longest
  };
  const std::vector<Case> cases = {
      {"graph.json",
       [&](const std::string& text) {
         return json{
             {"components",
              json::array(
                  {json{{"type", "PostTonemap"}, {"name", "pa"}, {"id", 1}},
                   json{{"type", "NoSuchNode"}, {"name", "kept"}, {"id", 2}, {"held", lists}, {"text", text}}})}};
       },
       [](const std::string& path) { return graph_save(path); }, 0, [] {}},
      {"sequencer.json",
       [&](const std::string& text) {
         return json{{"components", json::array({json{{"uuid", 424242}, {"held", lists}, {"text", text}}})}};
       },
       [](const std::string& path) { return SequencerManager::Save(path); },
       // Frame "0" to "-2147483648", zoom "0.3" to fifteen characters.
       (11 - 1) + (kJsonFloatTextMaxBytes - 3),
       [] {
         sequence_get().current_frame = INT32_MIN;
         sequence_get().frame_pixel_width = longest_written_float();
       }},
  };
  for (const Case& c : cases) {
    const std::string relative = std::string("projects/a/") + c.file;
    // An editor run's load of the project, its file holding `text`.
    const auto load = [&](const std::string& text) {
      TearDown();
      SetUp();
      write_project("a", {"pa"}, {{0, 100}});
      testenv::write_text_file(asset(relative), c.document(text).dump());
      list_projects({"a"});
      set_args({"-ui"});
      fx_setup_ctx(64, 64);
      project_set_current(project("a"));
    };
    for (const bool past : {false, true}) {
      SCOPED_TRACE(std::string(c.file) +
                   (past ? ": longest save one byte past the limit" : ": longest save at the limit"));
      load("");
      const std::string elsewhere = dataGetFullPath("projects/a/first_save.json");
      ASSERT_TRUE(c.save(elsewhere));
      const std::size_t unpadded = std::filesystem::file_size(elsewhere);
      ASSERT_LT(unpadded, kProjectFileMaxBytes - c.reach);
      const std::size_t longest_save = kProjectFileMaxBytes + (past ? 1 : 0);
      const std::size_t first_save = longest_save - c.reach;
      load(std::string(first_save - unpadded, 'x'));

      const std::string path = dataGetFullPath(relative);
      EXPECT_EQ(testenv::count_of(log_text(), "Project <a>: <" + path + "> would be written at "), past ? 1u : 0u)
          << log_text();
      if (past) {
        ASSERT_EQ(project("a")->unsavable_files.size(), 1u);
        const UnsavableFile& found = project("a")->unsavable_files[0];
        EXPECT_EQ(found.written_bytes, first_save);
        EXPECT_EQ(found.least_bytes(), first_save);
        EXPECT_EQ(found.most_bytes(), longest_save);
      } else {
        EXPECT_TRUE(project("a")->unsavable_files.empty());
      }
      // The save now, then at its longest.
      EXPECT_EQ(c.save(path), first_save <= kProjectFileMaxBytes);
      c.longest();
      EXPECT_EQ(c.save(path), !past);
      if (past) {
        EXPECT_NE(log_text().find("Not saved <" + path + ">: its text is " + std::to_string(longest_save) + " bytes"),
                  std::string::npos)
            << log_text();
      } else {
        EXPECT_EQ(std::filesystem::file_size(path), longest_save);
      }
    }
  }
}

// The editor's saves come at whatever frame the timeline is at when the editor
// ends, with the values the keys gave the parameters at that frame, which a file
// that holds other values (a project never saved since it was keyed, one written
// by hand) does not hold. A graph within reach of the limit through its keyed
// values is said when the project is opened, as one that may not be saved (it
// was measured with the values its file held, said nothing, and was refused at
// exits that came at frames where the keys gave longer values); one past the
// limit whatever values its keys give is said as one that cannot be; keys that
// give nothing longer than what the file holds say nothing. The graph holds a
// kept node that brings it within bytes of the limit and a node whose "amount"
// the timeline keys: from 1 at frame 0 to 2 at frame 100.
TEST_F(ProjectLoaderTest, AGraphWithinReachOfTheLimitThroughItsKeyedValuesIsSaidAtOpen) {
  using nlohmann::json;
  const json lists = json::parse(testenv::nested_empty_lists(500, 90000));
  enum class Said { Nothing, MayNot, Cannot };
  struct Case {
    const char* what;
    bool interpolated;
    int64_t from_limit;  // the graph's size at open, from the limit
    Said said;
  };
  const std::vector<Case> cases = {
      {"a spline between the keys, two bytes under the limit", true, -2, Said::MayNot},
      {"a spline between the keys, past the limit by more than a value can take back", true, 100, Said::Cannot},
      {"a step between the keys, two bytes under the limit", false, -2, Said::Nothing},
  };
  const std::string relative = "projects/a/graph.json";
  const auto graph = [&](const std::string& text) {
    return json{
        {"components",
         json::array(
             {json{{"type", "PostTonemap"},
                   {"name", "pa"},
                   {"id", 1},
                   {"uuid", 77},
                   {"variables",
                    {{"branch_name", "pa"},
                     {"variables",
                      json::array({json{{"name", "amount"}, {"type", 0}, {"uuid", 88}, {"value", {{"v", 1.0}}}}})}}}},
              json{{"type", "NoSuchNode"}, {"name", "kept"}, {"id", 2}, {"held", lists}, {"text", text}}})}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = [](int frame, double value) {
      return json{{"frame", frame}, {"v0", value}, {"v1", 0.0}, {"v2", 0.0}, {"v3", 0.0}};
    };
    const json timeline{
        {"projects",
         json::array({json{{"name", "a"}, {"ranges", json::array({json{{"frame_start", 0}, {"frame_end", 100}}})}}})},
        {"components",
         json::array(
             {json{{"uuid", 77},
                   {"cvars", json::array({json{{"uuid", 88},
                                               {"active", true},
                                               {"interpolated", c.interpolated},
                                               {"linear", false},
                                               {"spherical", false},
                                               {"keyframes", json::array({key(0, 1.0), key(100, 2.0)})}}})}}})}};
    // An editor run's load of the project, its graph holding `text`.
    const auto load = [&](const std::string& text) {
      TearDown();
      SetUp();
      write_project("a", {"pa"}, {{0, 100}});
      testenv::write_text_file(asset(relative), graph(text).dump());
      testenv::write_text_file(asset("projects/a/sequencer.json"), timeline.dump());
      list_projects({"a"});
      set_args({"-ui"});
      fx_setup_ctx(64, 64);
      project_set_current(project("a"));
    };
    load("");
    const std::string elsewhere = dataGetFullPath("projects/a/first_save.json");
    ASSERT_TRUE(graph_save(elsewhere));
    const std::size_t unpadded = std::filesystem::file_size(elsewhere);
    const auto at_open = static_cast<std::size_t>(static_cast<int64_t>(kProjectFileMaxBytes) + c.from_limit);
    ASSERT_LT(unpadded, at_open);
    load(std::string(at_open - unpadded, 'x'));

    const std::string path = dataGetFullPath(relative);
    const std::string said = "Project <a>: <" + path + "> would be written at ";
    EXPECT_EQ(testenv::count_of(log_text(), said), c.said == Said::Nothing ? 0u : 1u) << log_text();
    EXPECT_EQ(testenv::count_of(event_log_buffer().text, said), c.said == Said::Nothing ? 0u : 1u);
    if (c.said == Said::Nothing) {
      EXPECT_TRUE(project("a")->unsavable_files.empty());
    } else {
      ASSERT_EQ(project("a")->unsavable_files.size(), 1u);
      const UnsavableFile& found = project("a")->unsavable_files[0];
      EXPECT_EQ(found.written_bytes, at_open) << "measured with the values the file holds";
      // "1.0" is as short as a value is written; a value between two keys takes
      // up to 12 characters more.
      EXPECT_EQ(found.least_bytes(), at_open);
      EXPECT_EQ(found.most_bytes(), at_open + kJsonFloatTextMaxBytes - 3);
      EXPECT_EQ(unsavable_file_certain(found), c.said == Said::Cannot);
      EXPECT_NE(
          log_text().find(said + fmt::format("{0:.1f} MB ({1} bytes)", static_cast<double>(at_open) / 1e6, at_open)),
          std::string::npos)
          << log_text();
      EXPECT_NE(log_text().find(c.said == Said::Cannot ? "so edits to it cannot be saved"
                                                       : "so edits to it may not be saved"),
                std::string::npos)
          << log_text();
    }

    // The saves at the frames the timeline may be at: at a key its value, at a
    // third of the way the longest a value is written ("1.3333334").
    sequencer_time().export_variables = true;
    struct Frame {
      double t;
      bool saved;
    };
    const std::vector<Frame> frames = {
        {0.0, c.said != Said::Cannot}, {100.0 / 3.0, c.said == Said::Nothing}, {100.0, c.said != Said::Cannot}};
    for (const Frame& frame : frames) {
      SCOPED_TRACE(frame.t);
      keyframe_holds_release();
      EvaluateSequence(frame.t);
      EXPECT_EQ(graph_save(path), frame.saved) << "what was said at open holds at this frame";
    }
  }
}

TEST_F(ProjectLoaderTest, StartupStepHandsTheRenderSizeToTheFrameDriver) {
  write_project("a", {"pa"}, {{0, 100}});
  list_projects({"a"});
  render_size() = RenderSize{320, 200};
  startup_load_projects();
  EXPECT_EQ(frame_driver_frame_size().width, 320);
  EXPECT_EQ(frame_driver_frame_size().height, 200);
  EXPECT_EQ(component_names("a"), (std::vector<std::string>{"pa"}));
}

// ----- on the headless device

// What the GPU layer reported while the projects loaded, with the number of
// frames presented so far at that moment.
struct CommandEvent {
  GpuCommandEvent event;
  VkCommandBuffer cmd;
  std::string name;
  uint32_t presented;
};
std::vector<CommandEvent> command_events;
void observe_commands(GpuCommandEvent event, VkCommandBuffer cmd, const char* name) {
  command_events.push_back({event, cmd, name ? name : "", eglut_frame_counter()});
}

// A node whose construction records GPU work (a clear, as an upload would), and
// the command buffers that work went into, one per node built.
Texture* upload_target = nullptr;
std::vector<VkCommandBuffer> built_on;
EngineComponent* make_uploading_probe(const std::string& name) {
  GpuRecording rec = grdRecordingBegin();
  built_on.push_back(rec.cmd);
  const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 1.0f}};
  texture_clear_color(rec, upload_target->id, 0, &grey);
  grdRecordingEnd(rec);
  return new ProbeNode(driver_test::probe_row(), name);
}

class ProjectLoaderGpuTest : public ProjectLoaderTest {
 protected:
  void SetUp() override {
    ProjectLoaderTest::SetUp();
    std::string why;
    ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the GPU tests: " << why;
    errors_ = gputest::validation_errors();
    command_events.clear();
    built_on.clear();
    upload_target = txtCreate("upload target", kTextureKind2D, 4, 4, IMAGE_TYPE_RGBA8);
    node_types_test_set_factory(driver_test::probe_row(), make_uploading_probe);
    GFXAPI::GetDeviceContext().command_observer = observe_commands;
  }
  void TearDown() override {
    GFXAPI::GetDeviceContext().command_observer = nullptr;
    // Submits what the test recorded before the objects it uses are released.
    render_context_test_clear();
    gputest::wait_idle();
    txtRelease(upload_target);
    upload_target = nullptr;
    ProjectLoaderTest::TearDown();
    // Through every frame slot, so the releases have gone through before the check.
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    EXPECT_EQ(gputest::validation_errors(), errors_) << "validation errors during the test";
    gputest::forgive_validation_errors();
  }

  void write_loader_image() const {
    std::filesystem::create_directories(asset("sorvek_images"));
    const std::vector<uint8_t> rgba(8 * 4 * 4, 200);
    ASSERT_TRUE(saveImagePNG(asset("sorvek_images/dummy.png").string(), rgba.data(), 8, 4));
  }

  // The command buffer each project's "Project:<name>" region was begun on, after
  // checking that the region ended on it and that it was submitted before the
  // next project's region began.
  std::vector<VkCommandBuffer> project_regions(const std::vector<std::string>& names,
                                               std::vector<uint32_t>* presented_before) const {
    std::vector<VkCommandBuffer> cmds;
    size_t at = 0;
    for (const std::string& name : names) {
      SCOPED_TRACE("project " + name);
      const std::string label = "Project:" + name;
      while (at < command_events.size() &&
             !(command_events[at].event == GpuCommandEvent::LabelBegin && command_events[at].name == label)) {
        ++at;
      }
      if (at == command_events.size()) {
        ADD_FAILURE() << "no region " << label;
        return cmds;
      }
      const CommandEvent& begin = command_events[at];
      cmds.push_back(begin.cmd);
      presented_before->push_back(begin.presented);
      // The region's end: the label end on the same buffer that closes it.
      int depth = 0;
      size_t end = at;
      for (; end < command_events.size(); ++end) {
        const CommandEvent& e = command_events[end];
        if (e.cmd != begin.cmd) continue;
        if (e.event == GpuCommandEvent::LabelBegin) ++depth;
        if (e.event == GpuCommandEvent::LabelEnd && --depth == 0) break;
      }
      EXPECT_LT(end, command_events.size()) << label << " never ended";
      size_t submit = end;
      while (submit < command_events.size() &&
             !(command_events[submit].event == GpuCommandEvent::Submit && command_events[submit].cmd == begin.cmd)) {
        ++submit;
      }
      EXPECT_LT(submit, command_events.size()) << label << ": its context was never submitted";
      for (size_t k = at + 1; k < submit && k < command_events.size(); ++k) {
        EXPECT_FALSE(command_events[k].event == GpuCommandEvent::LabelBegin &&
                     command_events[k].name.rfind("Project:", 0) == 0)
            << command_events[k].name << " began before " << label << " was submitted";
      }
      at = submit;
    }
    return cmds;
  }

  uint32_t errors_ = 0;
};

// Player: the loader image is shown once before each project (headless: counted
// as a presented frame without a swapchain image); the editor only redisplays,
// which reports the missing present source each time; a player without the image
// file reports it like the editor. Every project's load, including one whose
// graph is malformed, is one region in one submitted context, and the GPU work
// of its nodes went into that context.
TEST_F(ProjectLoaderGpuTest, LoaderImageBeforeEachProjectAndOneSubmittedContextPerLoad) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool loader_file;
    uint32_t presents;        // frames presented while loading three projects
    size_t no_source_reports;  // "No present source override present"
  };
  const Case cases[] = {
      {"player", {}, true, 3, 1},
      {"editor", {"-ui"}, true, 0, 4},
      {"player without loader image", {}, false, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    set_args(c.args);
    if (c.loader_file) {
      write_loader_image();
    } else {
      std::filesystem::remove(asset("sorvek_images/dummy.png"));  // the earlier cases' folder is reused
    }
    write_project("a", {"pa"}, {{0, 100}});
    write_project("b", {}, {{0, 100}});
    testenv::write_text_file(asset("projects/b/graph.json"), R"({"components": [{"type": "PostTon)");
    write_project("c", {"pc1", "pc2"}, {{0, 100}});
    list_projects({"a", "b", "c"});

    fx_setup_ctx(64, 64);

    EXPECT_EQ(eglut_frame_counter(), c.presents);
    EXPECT_EQ(eglut_present_source(), nullptr) << "the loader image is shown once per redisplay, not kept";
    const std::string log = log_text();
    EXPECT_EQ(testenv::count_of(log, "No present source override present"), c.no_source_reports);
    EXPECT_EQ(log.find("Loader image <sorvek_images/dummy.png> could not be read") != std::string::npos,
              !c.loader_file);
    EXPECT_NE(log.find("No graph for <b>"), std::string::npos) << "b's load failed";
    EXPECT_EQ(component_names("c"), (std::vector<std::string>{"pc1", "pc2"})) << "loading went on after b";

    std::vector<uint32_t> presented;
    const std::vector<VkCommandBuffer> regions = project_regions({"a", "b", "c"}, &presented);
    ASSERT_EQ(regions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(regions[i], VK_NULL_HANDLE);
      // The loader image was shown before the project's load began.
      EXPECT_EQ(presented[i], c.presents == 0 ? 0u : i + 1) << "project " << i;
    }
    // a's node and c's two nodes recorded into their own project's context.
    ASSERT_EQ(built_on.size(), 3u);
    EXPECT_EQ(built_on[0], regions[0]);
    EXPECT_EQ(built_on[1], regions[2]);
    EXPECT_EQ(built_on[2], regions[2]);
  }
}

}  // namespace
