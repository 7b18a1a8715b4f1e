/*
 * Creates cameras with default settings and turns their fields into a projection matrix.
 * camera_projection_update picks one of three forms from the fov and from whether the camera is a
 * Light, checks the outcome and only then stores it, so the aspect, planes and extents must be set
 * before it runs.
 */
#include "engine/scene/camera.h"

#include <cmath>
#include <cstring>

#include "engine/scene/light.h"
#include "system/log.h"

Camera* camera_create(float fov) {
  auto* camera = new Camera();
  camera->name = "Camera::Default";
  camera->fov = fov;
  camera->near_plane = 0.1f;
  camera->far_plane = 1000.0f;
  camera->aspect = 0.0f;
  camera->cascade_split_factor = 0.75f;
  return camera;
}

void camera_storage_clear(void* storage) {
  if (storage) {
    std::memset(storage, 0, sizeof(Camera));
  }
}

Matrix projection_perspective(float fov, float aspect, float znear, float zfar) {
  // 0.008726646 is pi / 360: half the field of view in radians.
  const float n = znear, f = zfar;
  // At fov 90 and near 0.1 the tangent is 1, so t is 0.1.
  const float t = static_cast<float>(std::tan(static_cast<double>(fov) * 0.008726646)) * n;
  const float b = -t;
  const float r = t * aspect;
  const float l = -r;
  Matrix P{};
  P.m[0] = 2.0f * n / (r - l);
  P.m[2] = (r + l) / (r - l);
  P.m[5] = 2.0f * n / (t - b);
  P.m[6] = (t + b) / (t - b);
  // With near 1 and far 3 these two elements are 2 and -3: depth 1 gives -1 over w 1, and depth 3
  // gives 3 over w 3, so the planes land on -1 and 1.
  P.m[10] = (f + n) / (f - n);
  P.m[11] = -2.0f * f * n / (f - n);
  P.m[14] = 1.0f;
  return P;
}

namespace {

bool all_finite(const Matrix& M) {
  for (float v : M.m) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void camera_projection_update(Camera* camera) {
  if (!camera) {
    return;
  }
  Matrix P;
  matrix_identity(P);
  if (camera->fov > 0.0f) {
    float aspect = camera->aspect;
    if (aspect == 0.0f) {
      LOG_ERROR("Camera aspect ratio invalid");
      // A zero aspect would put infinities and NaNs into the x row; build a square
      // projection instead so nothing downstream sees a non-finite matrix.
      aspect = 1.0f;
    }
    P = projection_perspective(camera->fov, aspect, camera->near_plane, camera->far_plane);
  } else if (auto* light = dynamic_cast<Light*>(camera)) {
    const float w = light->directional_extents.x, h = light->directional_extents.y;
    matrix_orthographic(P, -w / 2.0f, w / 2.0f, -h / 2.0f, h / 2.0f, camera->near_plane, camera->far_plane);
  } else {
    // Bottom 0.5 and top -0.5: the camera's orthographic y axis is flipped.
    matrix_orthographic(P, -0.5f, 0.5f, 0.5f, -0.5f, camera->near_plane, camera->far_plane);
  }
  // Equal near and far planes make the perspective form divide by zero. Testing the local matrix
  // first keeps such elements out of the camera.
  if (!all_finite(P)) {
    LOG_ERROR("Projection of <%s> is degenerate (fov %g, near %g, far %g, aspect %g); identity used",
              camera->name.c_str(), camera->fov, camera->near_plane, camera->far_plane, camera->aspect);
    matrix_identity(P);
  }
  camera->projection = P;
}
