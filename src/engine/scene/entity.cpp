/*
 * Turns an entity's position, Euler angles and scale into its local-to-world matrix and stores it
 * in the entity; a camera then gets its projection refreshed as well.
 */
#include "engine/scene/entity.h"

#include "engine/scene/camera.h"

Matrix entity_world_matrix(const Entity& entity) {
  const Matrix R = matrix_from_euler(entity.rotation.x, entity.rotation.y, entity.rotation.z);
  const float scale[3] = {entity.scale.x, entity.scale.y, entity.scale.z};
  const float position[3] = {entity.position.x, entity.position.y, entity.position.z};
  Matrix W;
  for (int r = 0; r < 3; ++r) {
    // Column j of the rotation scaled by scale j: the scale applies first.
    for (int c = 0; c < 3; ++c) {
      W.m[4 * r + c] = R.m[4 * r + c] * scale[c];
    }
    W.m[4 * r + 3] = position[r];
  }
  W.m[12] = 0.0f;
  W.m[13] = 0.0f;
  W.m[14] = 0.0f;
  W.m[15] = 1.0f;
  return W;
}

void entSetupTransformation(Entity* entity) {
  if (!entity) {
    return;
  }
  entity->world = entity_world_matrix(*entity);
  if (entity->kind != EntityKind::Camera && entity->kind != EntityKind::Light) {
    return;
  }
  // The kind alone does not decide: an entity marked Camera or Light whose class does not derive
  // from Camera keeps just its new world matrix.
  if (auto* camera = dynamic_cast<Camera*>(entity)) {
    camera_projection_update(camera);
  }
}

Object* object_create_empty() { return new Object(); }
