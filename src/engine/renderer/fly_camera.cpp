/*
 * Keeps a free-flying camera whose position, direction and up vector live in console variables,
 * and can tie it to another camera. While attached, each update copies the followed camera's
 * placement into the variables; pitch, move and drag input edits them and detaches. The update
 * then rebuilds the controller's matrix from the variables, optionally writes it back to the
 * followed camera, and places the controller's own camera last. The controller's matrix holds its
 * axes in rows, while camera world matrices hold them in columns, so code that passes between them
 * must invert the rotation.
 */
#include "engine/renderer/fly_camera.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/component.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/project.h"
#include "system/render_size.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

vec3 cvar_vec3(const Cvar& cvar) { return {cvar.value[0], cvar.value[1], cvar.value[2]}; }

void cvar_set_vec3(Cvar& cvar, const vec3& v) {
  cvar.value[0] = v.x;
  cvar.value[1] = v.y;
  cvar.value[2] = v.z;
}

// Switches are stored as floats, so the test is against the midpoint of 0 and 1.
bool is_on(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

// Matrices are stored row by row, so column 3, the translation, is elements 3, 7 and 11.
vec3 column(const Matrix& m, int c) { return {m.m[c], m.m[4 + c], m.m[8 + c]}; }

float render_aspect() {
  const RenderSize& size = render_size();
  return static_cast<float>(size.width) / static_cast<float>(size.height);
}

EngineComponent* current_component_by_id(int32_t id) {
  if (const ComponentList* list = current_components()) {
    for (EngineComponent* component : *list) {
      if (component && component->id == id) return component;
    }
  }
  return nullptr;
}

// The world matrix of the followed camera this frame: its component's request
// matrix after the scene hierarchy when the component queued a request, else the
// camera's own world matrix. Returns true with `from_request` when the first.
Matrix followed_world(const Camera* followed, bool* from_request) {
  *from_request = false;
  if (followed->owner) {
    if (EngineComponent* component = current_component_by_id(followed->owner->id)) {
      const SceneHierarchyNode* node = scene_hierarchy_find(component);
      // A node made by a look-up has no request matrix and is not followed.
      if (node && node->request_transform) {
        *from_request = true;
        return *node->request_transform;
      }
    }
  }
  return followed->world;
}

void follow(CameraController* c) {
  Camera* followed = c->followed;
  bool from_request = false;
  const Matrix M = followed_world(followed, &from_request);
  c->matrix = M;
  // The request matrix can be newer than the camera's own, so the followed camera takes it too,
  // with its view derived from the same matrix to keep the two in step.
  if (from_request) {
    followed->world = M;
    matrix_inverse_rigid(M, followed->view);
  }
  // Only three columns are stored; rebuild derives the remaining axis as a cross product.
  cvar_set_vec3(c->position, column(M, 3));
  cvar_set_vec3(c->direction, column(M, 2));
  cvar_set_vec3(c->up, column(M, 1));
}

// Copies the lens but neither the placement nor the aspect, which stays as camera_controller_init
// set it.
void take_lens(CameraController* c) {
  const Camera* followed = c->followed;
  Camera* own = c->camera.get();
  own->fov = followed->fov;
  own->near_plane = followed->near_plane;
  own->far_plane = followed->far_plane;
  own->cascade_split_factor = followed->cascade_split_factor;
  own->projection = followed->projection;
}

// Needs a matrix fresh from rebuild, with right, up and direction in rows 0 to 2; the matrix that
// follow stores has its axes in columns and would give wrong angles. The angles are asin(-d.y),
// atan2(d.x, d.z) and atan2(r.y, u.y). Direction (0, 0, 1) with up (0, 1, 0) gives 0, 0, 0, and
// turning the direction to (1, 0, 0) gives 90 degrees about y.
void write_back(CameraController* c) {
  const float* r0 = &c->matrix.m[0];
  const float* r1 = &c->matrix.m[4];
  const float* r2 = &c->matrix.m[8];
  // Rounding can put a unit row's component just past 1 (looking straight up or down).
  const double sin_x = std::clamp(-static_cast<double>(r2[1]), -1.0, 1.0);
  const vec3 rotation{static_cast<float>(std::asin(sin_x) * kDegreesPerRadian),
                      static_cast<float>(std::atan2(static_cast<double>(r2[0]), r2[2]) * kDegreesPerRadian),
                      static_cast<float>(std::atan2(static_cast<double>(r0[1]), r1[1]) * kDegreesPerRadian)};
  const vec3 position{r0[3], r1[3], r2[3]};
  Camera* followed = c->followed;
  if (EngineComponent* component = followed->owner) {
    Cvar* position_cvar = nullptr;
    Cvar* rotation_cvar = nullptr;
    Cvar* scale_cvar = nullptr;
    if (component->GetTransformCvars(&position_cvar, &rotation_cvar, &scale_cvar)) {
      // The node's parameters are saved: a flight past the float range is stored finite.
      if (position_cvar) {
        cvar_set_vec3(*position_cvar, position);
        cvar_keep_finite(position_cvar, component, FiniteSource::kEdit);
      }
      if (rotation_cvar) {
        cvar_set_vec3(*rotation_cvar, rotation);
        cvar_keep_finite(rotation_cvar, component, FiniteSource::kEdit);
      }
      CvarTreeNode* tree = component->GetCvarTree();
      // Owners are notified after both values are stored, so a listener never sees the new
      // position with the old rotation.
      if (position_cvar) CvarTreeNotifyOwner(tree, position_cvar);
      if (rotation_cvar) CvarTreeNotifyOwner(tree, rotation_cvar);
      return;
    }
  }
  // Reached when the camera has no component, or one without transform variables; the placement
  // then goes to the camera itself.
  followed->position = position;
  followed->rotation = rotation;
}

void rebuild(CameraController* c) {
  const vec3 p = cvar_vec3(c->position);
  const vec3 u = cvar_vec3(c->up);
  const vec3 d = cvar_vec3(c->direction);
  // The result has unit length only if up and direction are perpendicular unit vectors. Up (0, 1,
  // 0) and direction (0, 0, 1) give (1, 0, 0).
  const vec3 r = cross(u, d);
  c->matrix = Matrix{{r.x, r.y, r.z, p.x, u.x, u.y, u.z, p.y, d.x, d.y, d.z, p.z, 0, 0, 0, 1}};
}

void place_own_camera(CameraController* c) {
  Camera* own = c->camera.get();
  const vec3 p = cvar_vec3(c->position);
  own->position = p;
  // The inverse turns the row axes into the columns a world matrix needs. Its translation isn't
  // the camera's position, so the position is written over it below.
  matrix_inverse_rigid(c->matrix, own->world);
  // Runs before the view is made, since a rigid inverse is right only for perpendicular unit axes.
  // It leaves the translation alone.
  matrix_renormalise(own->world);
  own->world.m[3] = p.x;
  own->world.m[7] = p.y;
  own->world.m[11] = p.z;
  matrix_inverse_rigid(own->world, own->view);
}

}  // namespace

void camera_controller_init(CameraController* controller, std::string_view word) {
  controller->camera.reset(camera_create(90.0f));
  controller->camera->name = std::string(word);
  controller->camera->aspect = render_aspect();
  controller->followed = nullptr;
  controller->matrix = Matrix{};

  CvarTreePushBranch(word);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  const float forward[3] = {0.0f, 0.0f, 1.0f};
  const float up[3] = {0.0f, 1.0f, 0.0f};
  CvarTreeRegisterFloat(&controller->sensitivity, "sensitivity", 1.0f, 0.01f, 10.0f);
  CvarTreeRegisterVec3(&controller->position, "position", origin);
  CvarTreeRegisterVec3(&controller->direction, "direction", forward);
  CvarTreeRegisterVec3(&controller->up, "up", up);
  // Detached is the starting state, so a new controller follows nothing until this is switched
  // off.
  CvarTreeRegisterBool(&controller->detached, "detached", 1.0f);
  CvarTreeRegisterBool(&controller->follow_detached, "follow detached", 0.0f);
  CvarTreePopBranch();
  // A controller that follows its camera takes the camera's placement each frame.
  for (Cvar* placement : {&controller->position, &controller->direction, &controller->up}) {
    placement->frame_written = true;
  }
}

// Takes a step along the camera's own axes and returns it through delta, scaled and turned into
// world space. The rotation comes from the last rebuilt matrix, so turns made since then don't
// affect the step yet.
void fly_camera_move(CameraController* controller, vec3& delta) {
  delta = delta * controller->sensitivity.value[0];
  Matrix inverse;
  matrix_inverse_rigid(controller->matrix, inverse);
  delta = matrix_rotate_vec3(delta, inverse);
  // Without this the next update would follow the other camera again and overwrite the move.
  controller->detached.value[0] = 1.0f;
  cvar_set_vec3(controller->position, cvar_vec3(controller->position) + delta);
}

void fly_camera_pitch(CameraController* controller, float angle_degrees) {
  controller->detached.value[0] = 1.0f;
  vec3 direction = cvar_vec3(controller->direction);
  vec3 up = cvar_vec3(controller->up);
  // The axis is fixed before either vector turns, and both turn by the same angle about it, so
  // they stay perpendicular. Normalising afterwards keeps rounding from building up over many
  // small turns.
  const vec3 axis = vec3_normalize(cross(up, direction));
  rotate_axis_angle(direction, axis, angle_degrees);
  rotate_axis_angle(up, axis, angle_degrees);
  cvar_set_vec3(controller->direction, vec3_normalize(direction));
  cvar_set_vec3(controller->up, vec3_normalize(up));
}

void fly_camera_update(CameraController* controller) {
  Camera* followed = controller->followed;
  if (!is_on(controller->detached) && followed) {
    follow(controller);
  }
  const bool followed_camera = followed && followed->kind == EntityKind::Camera;
  if (followed_camera) {
    take_lens(controller);
  }
  // The matrix is rebuilt before the write-back, so the node receives this frame's
  // placement (moves made since the last update included) and never the all-zero
  // matrix of a controller that was not updated yet.
  rebuild(controller);
  // Write-back needs both switches: while attached, the placement comes from the followed camera
  // and there is nothing new to return.
  if (followed_camera && is_on(controller->follow_detached) && is_on(controller->detached)) {
    write_back(controller);
  }
  place_own_camera(controller);
}

// Writes the placement at once, whatever the two switches say, and rebuilds first so that moves
// since the last update are included.
void fly_camera_place_followed(CameraController* controller) {
  if (!controller->followed) return;
  rebuild(controller);
  write_back(controller);
}

// One correction step for a rotation that is already nearly right, without square roots; it
// doesn't repair a badly skewed matrix.
void matrix_renormalise(Matrix& matrix) {
  double r0[3], r1[3];
  for (int i = 0; i < 3; ++i) {
    r0[i] = matrix.m[i];
    r1[i] = matrix.m[4 + i];
  }
  // Half of the error goes to each row. For unit rows with a dot product of 0.02, e is 0.01 and
  // the dot product left over is about 0.000002.
  const double e = (r0[0] * r1[0] + r0[1] * r1[1] + r0[2] * r1[2]) * 0.5;
  double a[3], b[3], c[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = r0[i] - e * r1[i];
    b[i] = r1[i] - e * r0[i];
  }
  // The third row is recomputed from the other two, so its old content doesn't matter.
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
  double* rows[3] = {a, b, c};
  for (int r = 0; r < 3; ++r) {
    double* v = rows[r];
    // Approximates 1 / length near 1: a row of length 1.01 has square 1.0201, so k is 0.98995 and
    // the new length about 0.99985.
    const double k = (3.0 - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2])) * 0.5;
    for (int i = 0; i < 3; ++i) {
      matrix.m[4 * r + i] = static_cast<float>(v[i] * k);
    }
  }
}

void fly_camera_drag(CameraController* controller, int32_t mode, float px, float py, float x, float y) {
  if (!controller) return;
  if (mode == 1) {
    // The pitch comes first because it changes the up vector that the sideways turn below uses as
    // its axis. A travel of 30 units turns by 3 degrees.
    fly_camera_pitch(controller, (py - y) * 0.1f);
    controller->detached.value[0] = 1.0f;
    vec3 direction = cvar_vec3(controller->direction);
    rotate_axis_angle(direction, cvar_vec3(controller->up), (px - x) * 0.1f);
    cvar_set_vec3(controller->direction, vec3_normalize(direction));
  } else if (mode == 2) {
    // This mode rolls about the view direction with sideways travel and moves along the camera's
    // up axis with vertical travel. Other mode values do nothing and don't detach.
    controller->detached.value[0] = 1.0f;
    vec3 up = cvar_vec3(controller->up);
    rotate_axis_angle(up, cvar_vec3(controller->direction), (px - x) * 0.1f);
    cvar_set_vec3(controller->up, vec3_normalize(up));
    vec3 delta{0.0f, (py - y) * 0.1f, 0.0f};
    fly_camera_move(controller, delta);
  }
}

SceneHierarchyNode scene_hierarchy_node_by_id(int32_t component_id) {
  // An id that matches no current component is passed on as null.
  return scene_hierarchy_node(current_component_by_id(component_id));
}
