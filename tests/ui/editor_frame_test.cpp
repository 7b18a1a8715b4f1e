// The editor frame's hand-over to the scene player: the shown project's first scene
// player gets the viewport's gizmo switch (on), so its wireframe overlay draws.
#include "ui/editor_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/scene/camera.h"
#include "engine/scene/scene.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "timeline_test_env.h"

namespace {

class EditorFrameTest : public uitest::TimelineUiTest {
 protected:
  void TearDown() override {
    for (sceneplayerfx* p : players_) {
      for (Project* project : project_list()) {
        if (!project->components) continue;
        auto& list = *project->components;
        list.erase(std::remove(list.begin(), list.end(), p), list.end());
      }
      delete p;
    }
    sceneplayer_test_reset();
    sceneplayer_passes_test_reset();
    uitest::TimelineUiTest::TearDown();
  }
  sceneplayerfx* add_player(Project* project, const std::string& name) {
    Scene* scene = scene_create();
    Camera* camera = camera_create(90.0f);
    camera->aspect = 1.0f;
    scene_add_camera(scene, camera);
    sceneplayerfx* player = sceneplayer_create(name, scene);
    if (player) {
      project->components->push_back(player);
      players_.push_back(player);
    }
    return player;
  }
  std::vector<sceneplayerfx*> players_;
};

TEST_F(EditorFrameTest, OnlyTheShownProjectsFirstScenePlayerGetsTheGizmoSwitch) {
  Project* hidden = add_project("hidden");
  sceneplayerfx* elsewhere = add_player(hidden, "elsewhere");
  Project* shown = add_project("shown");  // the last project added is the one shown
  add_node(shown, "before");
  sceneplayerfx* first = add_player(shown, "first");
  sceneplayerfx* second = add_player(shown, "second");
  ASSERT_TRUE(elsewhere && first && second);
  ASSERT_EQ(GetCurrentProject(), shown);
  ASSERT_EQ(first->gizmos, 0) << "off at creation";

  ui_->frame([] { uiFrame(); });

  EXPECT_EQ(first->gizmos, 1);
  EXPECT_EQ(second->gizmos, 0);
  EXPECT_EQ(elsewhere->gizmos, 0);
}

}  // namespace
