#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/scene.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "shell/frame_driver.h"
#include "engine/graph/project.h"
#include "shell/project_loader.h"
#include "shell/startup_services.h"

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
  set_args({"-ui"});                  // an editor run: the timeline is saved at exit
  const size_t callbacks_before = exit_callbacks().size();

  const FrameSize size = fx_setup_ctx(640, 360);

  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 360);
  EXPECT_EQ(current_project(), project("a"));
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

  // The timeline saver is registered once, after the loading.
  ASSERT_EQ(exit_callbacks().size(), callbacks_before + 1);
  auto* const* saver = exit_callbacks().back().target<void (*)()>();
  ASSERT_NE(saver, nullptr);
  EXPECT_EQ(*saver, &save_sequencer_callback);
  EXPECT_EQ(project("a")->path, "projects/a");
  EXPECT_NE(find_in_log("ProjectLoading : "), std::string::npos);
}

TEST_F(ProjectLoaderTest, PlayerAndRecordRunsRegisterNoTimelineSaver) {
  write_project("a", {"pa"}, {{0, 500}});
  list_projects({"a"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-record"}}) {
    set_args(args);
    fx_setup_ctx(64, 64);
    EXPECT_TRUE(exit_callbacks().empty()) << args.size();
  }
}

TEST_F(ProjectLoaderTest, GlobalGradientsReachEveryProject) {
  write_project("a", {"pa"}, {{0, 100}});
  write_project("b", {"pb"}, {{0, 100}});
  testenv::write_text_file(asset("projects/global/resources.json"),
                           R"({"gradient_resources": [{"name": "sunset", "interpolation": 0,
                               "entries": [{"color": "ff8000ff", "pos": 0.0}]}]})");
  list_projects({"a", "b"});
  fx_setup_ctx(64, 64);
  for (const char* name : {"a", "b"}) {
    EXPECT_NE(dynamic_cast<GradientResource*>(registry_find(project(name)->registry, "sunset")), nullptr) << name;
  }
}

// Default scene: which node types can be built decides what is appended.
struct DefaultSceneCase {
  const char* label;
  std::vector<const char*> installed;  // rows given a factory
  std::vector<std::string> components;
  std::vector<std::string> missing;  // logged as not available
};

TEST_F(ProjectLoaderTest, DefaultSceneIsBuiltFromWhatTheNodeTypeTableCanMake) {
  const std::vector<DefaultSceneCase> cases = {
      {"nothing built yet", {}, {}, {"Sceneplayer", "Voxelizer", "Raytracer"}},
      {"voxelizer only", {"Voxelizer"}, {"Voxelizer"}, {"Sceneplayer", "Raytracer"}},
      {"all three", {"Sceneplayer", "Voxelizer", "Raytracer"}, {"Sceneplayer", "Voxelizer", "Raytracer"}, {}},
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

Scene* handed_scene = nullptr;
EngineComponent* capture_scene(const std::string& name, Scene* scene) {
  handed_scene = scene;
  return new ProbeNode(driver_test::probe_row(), name);
}

TEST_F(ProjectLoaderTest, DefaultSceneCameraGoesToTheScenePlayer) {
  handed_scene = nullptr;
  project_loader_set_sceneplayer_create(capture_scene);
  write_project("a", {}, {{0, 100}});
  list_projects({"a"});
  fx_setup_ctx(640, 360);
  ASSERT_NE(handed_scene, nullptr);
  ASSERT_EQ(handed_scene->cameras.size(), 1u);
  const Camera* camera = handed_scene->cameras[0];
  EXPECT_EQ(handed_scene->active_camera, camera);
  EXPECT_FLOAT_EQ(camera->fov, 90.0f);
  EXPECT_FLOAT_EQ(camera->aspect, 640.0f / 360.0f);
  EXPECT_FLOAT_EQ(camera->near_plane, 0.1f);
  EXPECT_FLOAT_EQ(camera->far_plane, 500.0f);
  EXPECT_FLOAT_EQ(camera->position.x, 0.0f);
  EXPECT_FLOAT_EQ(camera->position.y, 0.0f);
  EXPECT_FLOAT_EQ(camera->position.z, -100.0f);
  EXPECT_EQ(component_names("a"), (std::vector<std::string>{"Sceneplayer"}));
  // The scene player took the scene over.
  delete camera;
  delete handed_scene;
}

TEST_F(ProjectLoaderTest, MalformedGraphFallsBackToTheDefaultScene) {
  write_project("a", {}, {{0, 100}});
  testenv::write_text_file(asset("projects/a/graph.json"), R"({"components": [{"type": "PostTon)");
  list_projects({"a"});
  fx_setup_ctx(64, 64);
  EXPECT_NE(log_text().find("No graph for <a>: building the default scene"), std::string::npos);
}

TEST_F(ProjectLoaderTest, LoadBackupReadsTheNewestBackupAndKeepsTheProjectPath) {
  set_args({"-load_backup"});
  write_project("a", {"own"}, {{0, 100}});
  write_project("a/backup_202301011200", {"older"}, {{0, 100}});
  write_project("a/backup_202401011200", {"newest"}, {{0, 100}});
  write_project("b", {"pb"}, {{0, 100}});
  list_projects({"a", "b"});
  fx_setup_ctx(64, 64);
  EXPECT_EQ(component_names("a"), (std::vector<std::string>{"newest"}));
  EXPECT_EQ(component_names("b"), (std::vector<std::string>{"pb"}));
  EXPECT_EQ(project("a")->path, "projects/a");
  EXPECT_EQ(project("b")->path, "projects/b");
  const std::string log = log_text();
  EXPECT_NE(log.find("Loading project from backup: projects/a/backup_202401011200"), std::string::npos);
  EXPECT_NE(log.find("Loading project from backup: projects/b\""), std::string::npos);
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

}  // namespace
