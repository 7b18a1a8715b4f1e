/*
 * Writes a node's cull choice, extents and clip range into an existing light.
 */
#include "fx/scene/light_shape.h"

#include "engine/scene/light.h"

void light_apply_node_shape(Light* light, float culling, float width, float height, float near_plane,
                            float far_plane) {
  // Half-open ranges turn the float into a choice: 1.9 still counts as 1 and sets mode 0.
  if (culling < 1.0f) {
    light->cull_mode = 2;
  } else if (culling < 2.0f) {
    light->cull_mode = 0;
  } else if (culling < 3.0f) {
    light->cull_mode = 1;
  }
  if (light->type == LightType::Directional) {
    light->fov = 0.0f;
    light->directional_extents = {width, height};
  }
  light->near_plane = near_plane;
  light->far_plane = far_plane;
  for (Light* face : light->face_light_list) {
    face->near_plane = near_plane;
    face->far_plane = far_plane;
  }
}
