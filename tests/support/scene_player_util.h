// A scene player showing one camera of its own, the first connected camera
// chosen and the fly camera following it, appended to a project's components.
// The caller announces the change (graph_structure_changed) when it is done
// adding nodes.
#pragma once

#include "engine/graph/project.h"
#include "engine/scene/camera.h"
#include "engine/scene/scene.h"
#include "fx/scene/sceneplayerfx.h"

namespace testscene {

struct OneCamera {
  float fov = 90.0f;
  float aspect = 1.0f;
  float near_plane = 0.1f;
  float far_plane = 500.0f;
  vec3 position{0.0f, 0.0f, 0.0f};  // looking along +z
};

// Null (nothing appended) when the player cannot be made.
inline sceneplayerfx* scene_player_with_one_camera(Project* project, const OneCamera& view) {
  Camera* camera = camera_create(view.fov);
  camera->aspect = view.aspect;
  camera->near_plane = view.near_plane;
  camera->far_plane = view.far_plane;
  camera->position = view.position;
  Scene* scene = scene_create();
  scene_add_camera(scene, camera);
  sceneplayerfx* player = sceneplayer_create("Sceneplayer", scene);
  if (!player) return nullptr;
  player->param(ScenePlayerRow::CameraIdx)->value[0] = 1.0f;
  player->controller.detached.value[0] = 0.0f;
  project->components->push_back(player);
  return player;
}

}  // namespace testscene
