// The cameras and lights of one frame, and the per-frame matrix updates.
//
// Per frame: nodes write positions, rotations and parameters; then
// scene_update_transforms; then scene_update_shadow_matrices with the viewing
// camera; then passes read world, view, projection and cascade matrices.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/scene/camera.h"
#include "engine/scene/light.h"

// The lists borrow their entities.
struct Scene {
  std::vector<Camera*> cameras;
  std::vector<Light*> lights;
  Camera* active_camera = nullptr;
  vec4 ambient{0.0f, 0.0f, 0.0f, 1.0f};
};

// A new empty scene owned by the caller.
Scene* scene_create();

// Appends the camera and makes it the active camera.
void scene_add_camera(Scene* scene, Camera* camera);

// Advances the process-wide transform counter; rebuilds world and projection of
// every light, then every camera (entSetupTransformation); stamps every camera,
// then every light, with the counter; sets every view matrix to the rigid inverse
// of the world matrix (scale is ignored: cameras and lights have unit scale).
// Null entries are skipped.
void scene_update_transforms(Scene* scene);

// For every light, in list order, first brings its shadow targets in line with its
// settings (light_shadow_targets_update). Then, for every light that casts shadows:
// cascade matrix 0 := its
// projection when it is not directional or has one cascade; else one
// light_cascade_matrix per cascade against the viewing camera. A cascade count
// above kLightMaxCascades is treated as kLightMaxCascades (logged); 0 writes nothing.
void scene_update_shadow_matrices(Scene* scene, const Camera* camera);

// The value the counter had at the last update (1 before the first one).
uint32_t scene_transform_counter();

