// Cameras: an entity with a projection and a view matrix.
//
// Perspective (fov > 0): vertical field of view in degrees, left-handed view space
// looking along +z, clip depth over w from -1 at the near plane to +1 at the far
// plane. Orthographic (fov <= 0): depth from 0 at near to 1 at far; a camera maps
// the box x in [-0.5, 0.5], y in [0.5, -0.5] (y flipped), a light its directional
// extents centred on its axis.
#pragma once

#include "engine/scene/entity.h"

class EngineComponent;

class Camera : public Entity {
 public:
  Camera() { kind = EntityKind::Camera; }
  Camera(const Camera&) = default;
  // Copies every Entity and Camera field, the name included.
  Camera& operator=(const Camera&) = default;
  ~Camera() override = default;

  float fov = 90.0f;           // vertical, degrees; 0 or less: orthographic
  float near_plane = 0.1f;     // near plane distance
  float far_plane = 10000.0f;  // far plane distance
  float aspect = 0.0f;         // width / height; must be set before the first update
  // Weight of the logarithmic split against the uniform split of the view range
  // for shadow cascades.
  float cascade_split_factor = 0.75f;
  Matrix projection{};  // rebuilt by entSetupTransformation
  Matrix view{};        // world to view (rigid inverse of world), rebuilt by scene_update_transforms
  // The camera or light node that publishes it; null for cameras the system
  // makes for itself. Borrowed.
  EngineComponent* owner = nullptr;
};

// A new camera named "Camera::Default" with the given fov, near 0.1, far 1000,
// aspect 0 and split factor 0.75. The caller owns it.
Camera* camera_create(float fov);

// Zeroes raw storage of sizeof(Camera) bytes before a camera is constructed in
// place there. Never call it on a live camera.
void camera_storage_clear(void* storage);

// The perspective projection: t = tan(fov / 2) * near, r = t * aspect, rows
// (2n/(r-l), 0, (r+l)/(r-l), 0), (0, 2n/(t-b), (t+b)/(t-b), 0),
// (0, 0, (f+n)/(f-n), -2fn/(f-n)), (0, 0, 1, 0).
Matrix projection_perspective(float fov, float aspect, float znear, float zfar);

// Rebuilds the camera's projection from its fields (see the top of this file).
// An aspect of exactly 0 with a positive fov logs "Camera aspect ratio invalid"
// and builds the matrix with aspect 1; any other input that would give elements
// that are not finite (near equal to far, zero extents, non-finite fields) logs
// an error and leaves the identity, so no projection is ever non-finite.
void camera_projection_update(Camera* camera);
