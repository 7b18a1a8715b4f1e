#include "engine/scene/scene.h"

#include "system/log.h"
#include "system/process_state.h"

namespace {

// The scene module's process state. Main thread only.
struct TransformCounter {
  // Starts at 1, so the first stamp is 2.
  uint32_t stamp = 1;
};

}  // namespace

Scene* scene_create() { return new Scene(); }

void scene_add_camera(Scene* scene, Camera* camera) {
  if (!scene) {
    return;
  }
  scene->cameras.push_back(camera);
  scene->active_camera = camera;
}

void scene_update_transforms(Scene* scene) {
  if (!scene) {
    return;
  }
  const uint32_t stamp = ++process_state<TransformCounter>().stamp;
  for (Light* light : scene->lights) {
    entSetupTransformation(light);
  }
  for (Camera* camera : scene->cameras) {
    entSetupTransformation(camera);
  }
  for (Camera* camera : scene->cameras) {
    if (camera) {
      camera->frame_stamp = stamp;
    }
  }
  for (Light* light : scene->lights) {
    if (light) {
      light->frame_stamp = stamp;
    }
  }
  for (Camera* camera : scene->cameras) {
    if (camera) {
      matrix_inverse_rigid(camera->world, camera->view);
    }
  }
  for (Light* light : scene->lights) {
    if (light) {
      matrix_inverse_rigid(light->world, light->view);
    }
  }
}

void scene_update_shadow_matrices(Scene* scene, const Camera* camera) {
  if (!scene) {
    return;
  }
  for (Light* light : scene->lights) {
    if (!light) {
      continue;
    }
    // A node may have changed the size, the cascade count or the shadow flag since
    // the last frame: the targets follow before any shadow pass uses them.
    light_shadow_targets_update(light);
    if (!light->casts_shadows) {
      continue;
    }
    if (light->type != LightType::Directional || light->cascade_count == 1) {
      light->cascade_matrices[0] = light->projection;
      continue;
    }
    uint32_t count = light->cascade_count;
    if (count > kLightMaxCascades) {
      LOG_ERROR("Light <%s> asks for %u shadow cascades; %u are made", light->name.c_str(), count,
                kLightMaxCascades);
      count = kLightMaxCascades;
    }
    for (uint32_t j = 0; j < count; ++j) {
      light_cascade_matrix(light, camera, j, count);
    }
  }
}

uint32_t scene_transform_counter() { return process_state<TransformCounter>().stamp; }
