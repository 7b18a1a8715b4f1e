/*
 * Fills the constant blocks the trace passes read, from the node's parameters, the camera and the
 * frame's shared state. rt_setup_inputs gathers what does not come from the camera, rt_setup_fill
 * joins it with the camera terms, and the reflection and transparency builders stamp their ray
 * kind on that base block. A null node or camera is accepted: parameters then take fallbacks and
 * camera terms stay zero. No block is cached, so each one is a snapshot of the moment it was
 * built.
 */
#include "fx/raytracing/raytracer_setup.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_services.h"
#include "engine/scene/camera.h"
#include "fx/raytracing/raytracerfx.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/render_size.h"

namespace {

constexpr float kRaytracerSetupPi = 3.14159265358979323846f;
// The traces assume a 16:9 image plane whatever the camera's aspect.
constexpr float kTraceAspect = 1.7777778f;

// The fallback serves only a missing node or parameter; a stored value passes through without a
// range check.
float value_of(const raytracerfx* node, int32_t row, float fallback) {
  const Cvar* c = node ? node->param(row) : nullptr;
  return c ? c->value[0] : fallback;
}

// Gives -1 for an empty name, an unknown resource or one without gradient data. The type is tested
// before the downcast because static_cast itself checks nothing.
int32_t gradient_row_of(const Cvar* cvar) {
  if (!cvar || cvar->text.empty()) return -1;
  Resource* found = get_by_name_type(cvar->text, ResourceType::Gradient);
  if (!found || found->type != ResourceType::Gradient) return -1;
  const Gradient* gradient = static_cast<GradientResource*>(found)->gradient;
  return gradient ? gradient->row : -1;
}

Matrix identity() {
  Matrix m{};
  matrix_identity(m);
  return m;
}

}  // namespace

RTSetup rt_setup_fill(const Camera* camera, const RTSetupInputs& in) {
  RTSetup s;
  // This also wipes the member initialisers: one, ray_kind and gradient_row are 0 from here on, so
  // they must be assigned below even when they keep their declared defaults.
  std::memset(static_cast<void*>(&s), 0, sizeof(s));
  if (camera) {
    s.projection = camera->projection;
    s.camera_world = camera->world;
    s.camera_position[0] = camera->position.x;
    s.camera_position[1] = camera->position.y;
    s.camera_position[2] = camera->position.z;
    // The field of view is in degrees and halved before the tangent. At 90 degrees t is 1, so the
    // plane is 2 high and about 3.556 wide.
    const float t = std::tan(camera->fov * kRaytracerSetupPi / 180.0f * 0.5f);
    s.plane_height = 2.0f * t;
    s.plane_width = s.plane_height * kTraceAspect;
    s.half_plane_width = s.plane_width * 0.5f;
    s.half_plane_height = s.plane_height * 0.5f;
    s.near_plane = camera->near_plane;
    s.far_plane = camera->far_plane;
    s.two_near_far =
        static_cast<float>(2.0 * static_cast<double>(camera->near_plane) * static_cast<double>(camera->far_plane));
    s.far_minus_near = camera->far_plane - camera->near_plane;
    s.offset_x = camera->projection.m[2];
    s.offset_y = camera->projection.m[6];
  }
  s.one = 1;
  s.width = in.width;
  s.height = in.height;
  s.primary_range = in.primary_range;
  s.secondary_range = in.secondary_range;
  s.roughness_clamp = in.roughness_clamp;
  s.envmap_intensity = in.envmap_intensity;
  s.light_count = in.light_count;
  s.start_distance = in.start_distance;
  s.ray_kind = -1;
  s.reflection = 0;
  s.gradient_row = in.gradient_row;
  return s;
}

RTSetupInputs rt_setup_inputs(const raytracerfx* node) {
  using namespace RaytracerParam;
  RTSetupInputs in;
  in.width = static_cast<float>(render_size().width);
  in.height = static_cast<float>(render_size().height);
  in.primary_range = value_of(node, PrimaryTraceRange, 1000.0f);
  in.secondary_range = value_of(node, SecondaryTraceRange, 1000.0f);
  in.roughness_clamp = value_of(node, RoughnessClamp, 0.0f);
  in.start_distance = value_of(node, StartSurfaceDistance, 7.5f);
  const sceneplayerfx* player = current_scene_player();
  in.envmap_intensity = player ? player->param(ScenePlayerRow::EnvmapIntensity)->value[0] : 0.0f;
  in.light_count = static_cast<uint32_t>(light_table().lights.size());
  in.gradient_row = gradient_row_of(node ? node->param(ReflectionGradient) : nullptr);
  return in;
}

RTSetup rt_setup_build(const raytracerfx* node, const Camera* camera) {
  return rt_setup_fill(camera, rt_setup_inputs(node));
}

RTSetup rt_setup_build_reflection(const raytracerfx* node, const Camera* camera) {
  RTSetup s = rt_setup_build(node, camera);
  s.ray_kind = kRayKindReflection;
  s.reflection = 1;
  return s;
}

RTSetup rt_setup_build_transparency(const raytracerfx* node, const Camera* camera) {
  RTSetup s = rt_setup_build(node, camera);
  s.ray_kind = kRayKindTransparency;
  return s;
}

RTTransformParams rt_transform_params_build(const Camera* camera) {
  RTTransformParams t;
  // Without a camera the view and projection matrices stay all zero, not identity; only the three
  // model matrices are set regardless.
  std::memset(static_cast<void*>(&t), 0, sizeof(t));
  t.model = identity();
  t.model_again = identity();
  t.normal = identity();
  if (camera) {
    t.view = camera->view;
    t.model_view = camera->view;
    t.projection = camera->projection;
    t.camera_world = camera->world;
    t.camera_position[0] = camera->position.x;
    t.camera_position[1] = camera->position.y;
    t.camera_position[2] = camera->position.z;
  }
  return t;
}

int32_t raytracer_bounce_count_of(float max_bounces) {
  // Truncated toward zero; values past the int range clamp like any large count.
  if (!(max_bounces == max_bounces)) return 2;
  // Clamping before the cast keeps the conversion in range: 3.9 gives 3, 1e12 becomes 1000 and
  // then 6, and -5 ends at 2.
  const float clamped = std::clamp(max_bounces, -1000.0f, 1000.0f);
  return std::clamp(static_cast<int32_t>(clamped), 2, 6);
}

ShadingRate raytracer_subsampling_rate(int32_t mode) {
  switch (mode) {
    case 1:
      return {2, 1};
    case 2:
      return {1, 2};
    case 3:
      return {2, 2};
    default:
      return {1, 1};
  }
}
