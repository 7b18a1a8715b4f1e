#include "engine/scene/light.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/api/device_state_tie.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"

namespace {

// The count of the factories' lines while a LightLoadLines lives.
struct LightLines {
  LogLineCount* zero_height = nullptr;
};

// Rows of the point-light face table: rotation x, y, z in degrees.
constexpr float kFaceRotations[kPointLightFaceCount][3] = {
    {0.0f, -90.0f, 0.0f},   {0.0f, 90.0f, 0.0f},   {90.0f, 0.0f, 180.0f},
    {-90.0f, 0.0f, 180.0f}, {180.0f, 0.0f, 180.0f}, {0.0f, 0.0f, 0.0f},
};

// The "shadow" render target of one cascade: a depth texture of the light's shadow
// map size in the depth slot, cleared to the far plane so that a map no pass has
// drawn yet shadows nothing. Null (logged) when the texture cannot be made.
GFXAPI::Framebuffer* shadow_target_create(const Light& light, uint32_t cascade, uint32_t width, uint32_t height) {
  const std::string name = fmt::format("{0}/shadow{1}", light.name, cascade);
  Texture* depth = txtCreate(name, kTextureKind2D, static_cast<int32_t>(width), static_cast<int32_t>(height),
                             IMAGE_TYPE_DEPTH32F_TARGET);
  if (depth->id == 0) {
    LOG_ERROR("Light <%s>: shadow target %u (%ux%u) could not be made; cascade %u has no shadow map",
              light.name.c_str(), cascade, width, height, cascade);
    txtRelease(depth);
    return nullptr;
  }
  texture_clear_depth_now(depth->id, 1.0f);
  GFXAPI::Framebuffer* fb = fbCreate("shadow");
  fbAttach(fb, kFramebufferSlotDepth, depth);
  fbBind(fb);  // attachments counted: a graphics pass takes it as it is
  return fb;
}

bool device_present() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

float shadow_aspect(uint32_t width, uint32_t height) {
  if (height == 0) {
    if (log_line_take(process_state<LightLines>().zero_height)) {
      LOG_WARN("Shadow map height is 0 (width %u); the light's aspect is set to 1", width);
    }
    return 1.0f;
  }
  return static_cast<float>(width) / static_cast<float>(height);
}

// The fields every factory sets alike.
Light* light_make(LightType type, const char* name, float fov, float zfar, bool casts_shadows,
                  uint32_t shadow_width, uint32_t shadow_height) {
  auto* light = new Light();
  light->type = type;
  light->name = name;
  light->fov = fov;
  light->aspect = shadow_aspect(shadow_width, shadow_height);
  light->near_plane = 0.1f;
  light->far_plane = zfar;
  light->casts_shadows = casts_shadows ? 1 : 0;
  light->colour = {1.0f, 1.0f, 1.0f, 1.0f};
  light->shadow_map_size[0] = shadow_width;
  light->shadow_map_size[1] = shadow_height;
  light->cascade_count = 1;
  return light;
}

bool matrix_finite(const Matrix& M) {
  return std::all_of(std::begin(M.m), std::end(M.m), [](float v) { return std::isfinite(v); });
}

}  // namespace

const char* light_type_name(LightType type) {
  switch (type) {
    case LightType::Directional:
      return "Lightdirectional";
    case LightType::Spot:
      return "LightSpot";
    case LightType::Point:
      return "LightPoint";
  }
  return "";
}

Light::~Light() { light_shadow_targets_release(this); }

namespace {

void light_destroy_now(Light* light) {
  for (Light* face : light->face_light_list) delete face;
  delete light;
}

void destroy_retired(std::vector<Light*> lights) {
  for (Light* light : lights) light_destroy_now(light);
}

// Lights waiting for the device's next frame advance. What still waits when the
// device goes, or at the release of the process state, is destroyed then (their
// shadow targets are this device's). `waiting` holds the same lights as `lights`,
// so that a light retired again is found at a constant cost, not by a search of
// the list (thousands of lights let go in one frame); both empty together.
struct RetiredLights : DeviceState {
  std::vector<Light*> lights;
  HashSet<const Light*> waiting;

  ~RetiredLights() override { destroy_retired(std::move(lights)); }
};

// Marks the device whose frame advance empties RetiredLights: the hook is installed
// once per device and goes with its context.
struct RetiredLightsHook : DeviceState {};

void retired_lights_destroy() {
  if (RetiredLights* r = device_state_find<RetiredLights>()) {
    // Emptied before the lights go: a light made later at a freed light's address
    // is a new light, not one waiting.
    r->waiting.clear();
    destroy_retired(std::exchange(r->lights, {}));
  }
}

}  // namespace

void light_destroy_after_frame(Light* light) {
  if (!light) {
    return;
  }
  RetiredLights* r = device_present() ? device_state_tied<RetiredLights>() : nullptr;
  if (!r) {
    // No frames advance without a device (nor while its state is being destroyed).
    light_destroy_now(light);
    return;
  }
  if (!device_state_find<RetiredLightsHook>() && device_state<RetiredLightsHook>()) {
    GFXAPI::GetDeviceContext().advance_hooks_after_reset.emplace_back(retired_lights_destroy);
  }
  if (r->waiting.insert(light).second) {
    r->lights.push_back(light);
  }
}

std::size_t light_pending_destruction_count() {
  const RetiredLights* r = device_state_find<RetiredLights>();
  return r ? r->lights.size() : 0;
}

ShadowTargetShape light_shadow_targets_wanted(const Light& light) {
  if (!light.casts_shadows) {
    return {};
  }
  return {std::min(light.cascade_count, kLightMaxCascades), light.shadow_map_size[0], light.shadow_map_size[1]};
}

void light_shadow_targets_update(Light* light) {
  if (!light) {
    return;
  }
  const ShadowTargetShape wanted = light_shadow_targets_wanted(*light);
  if (wanted == light->shadow_targets_shape) {
    return;
  }
  light_shadow_targets_release(light);
  // Remembered whether or not the targets can be made, so a failure is reported
  // once per change of settings rather than every frame.
  light->shadow_targets_shape = wanted;
  if (wanted.count == 0) {
    return;
  }
  if (wanted.width == 0 || wanted.height == 0) {
    LOG_ERROR("Light <%s> casts shadows with a shadow map size of %ux%u; it gets no shadow targets",
              light->name.c_str(), wanted.width, wanted.height);
    return;
  }
  if (!device_present()) {
    LOG_WARN("Light <%s>: no GPU device, so no shadow targets (%u of %ux%u)", light->name.c_str(), wanted.count,
             wanted.width, wanted.height);
    return;
  }
  for (uint32_t j = 0; j < wanted.count; ++j) {
    light->shadow_targets[j] = shadow_target_create(*light, j, wanted.width, wanted.height);
  }
}

void light_shadow_targets_release(Light* light) {
  if (!light) {
    return;
  }
  // Only the targets this light made are its own; a count of 0 means any target
  // in the slots was put there by someone else, who releases it.
  const uint32_t made = std::min(light->shadow_targets_shape.count, kLightMaxCascades);
  for (uint32_t j = 0; j < made; ++j) {
    GFXAPI::Framebuffer*& fb = light->shadow_targets[j];
    if (!fb) {
      continue;
    }
    txtRelease(fb->slots[kFramebufferSlotDepth].texture);
    fb->slots[kFramebufferSlotDepth].texture = nullptr;
    if (fb == fbGetCurrent()) {
      LOG_ERROR("Light <%s>: shadow target %u is released while it is the current framebuffer; it stays allocated "
                "without attachment",
                light->name.c_str(), j);
      fbAttach(fb, kFramebufferSlotDepth, nullptr);
    } else {
      delete fb;
    }
    fb = nullptr;
  }
  light->shadow_targets_shape = ShadowTargetShape{};
}

vec3 point_light_face_rotation(int face) {
  if (face < 0 || face >= kPointLightFaceCount) {
    return {0.0f, 0.0f, 0.0f};
  }
  return {kFaceRotations[face][0], kFaceRotations[face][1], kFaceRotations[face][2]};
}

Matrix point_light_face_world(const Matrix& point_world, int face) {
  const vec3 r = point_light_face_rotation(face);
  Matrix world = matrix_from_euler(r.x, r.y, r.z);
  world.m[3] = point_world.m[3];
  world.m[7] = point_world.m[7];
  world.m[11] = point_world.m[11];
  return world;
}

void light_faces_follow(Light* point) {
  if (!point) {
    return;
  }
  for (Light* face : point->face_light_list) {
    if (!face) continue;
    face->position = point->position;
    face->colour = point->colour;
    face->intensity = point->intensity;
    face->roughness_modifier = point->roughness_modifier;
    face->cull_mode = point->cull_mode;
    face->excluded_tags = point->excluded_tags;
    face->disabled = point->disabled;
    face->near_plane = point->near_plane;
    face->far_plane = point->far_plane;
  }
}

LightLoadLines::LightLoadLines() {
  LightLines& lines = process_state<LightLines>();
  if (lines.zero_height) return;
  zero_height_ = std::make_unique<LogLineCount>("Lights whose shadow map height is 0", LogLevel::kWarning);
  lines.zero_height = zero_height_.get();
}

LightLoadLines::~LightLoadLines() {
  if (!zero_height_) return;
  if (LightLines* lines = process_state_find<LightLines>(); lines && lines->zero_height == zero_height_.get()) {
    lines->zero_height = nullptr;
  }
}

Light* light_create_spot(float fov, bool casts_shadows, uint32_t shadow_width, uint32_t shadow_height) {
  Light* light = light_make(LightType::Spot, "LightSpot", fov, 1000.0f, casts_shadows, shadow_width, shadow_height);
  light->listed = 1;
  light_shadow_targets_update(light);
  return light;
}

Light* light_create_point(float zfar, bool casts_shadows, uint32_t shadow_width, uint32_t shadow_height) {
  // The point light itself never renders a shadow map: with shadows its six face
  // lights do, and they carry its light.
  Light* light = light_make(LightType::Point, "LightPoint", 90.0f, zfar, false, shadow_width, shadow_height);
  if (!casts_shadows) {
    light->listed = 1;
    return light;
  }
  for (int i = 0; i < kPointLightFaceCount; ++i) {
    Light* face = light_create_spot(90.0f, true, shadow_width, shadow_height);
    face->listed = 0;
    face->rotation = point_light_face_rotation(i);
    face->face_of = light;
    light->face_light_list.push_back(face);
    light->face_lights[i] = face;
  }
  return light;
}

Light* light_create_directional(float extent_width, float extent_height, bool casts_shadows,
                                uint32_t shadow_width, uint32_t shadow_height) {
  Light* light = light_make(LightType::Directional, "Lightdirectional", 0.0f, 1000.0f, casts_shadows, shadow_width,
                            shadow_height);
  light->directional_extents = {extent_width, extent_height};
  light->listed = 1;
  light_shadow_targets_update(light);
  return light;
}

double cascade_split_distance(const Camera& camera, uint32_t index, uint32_t count) {
  const double n = camera.near_plane, f = camera.far_plane, s = camera.cascade_split_factor;
  const double ratio = static_cast<double>(index) / static_cast<double>(count);
  return s * n * std::pow(f / n, ratio) + (1.0 - s) * (n + (f - n) * ratio);
}

void light_cascade_matrix(Light* light, const Camera* camera, uint32_t index, uint32_t count) {
  if (!light || !camera) {
    LOG_ERROR("Cascade %u of %u needs a light and a camera", index, count);
    return;
  }
  if (count == 0 || index >= count || index >= kLightMaxCascades) {
    LOG_ERROR("Cascade %u of %u of light <%s> is out of range (at most %u cascades)", index, count,
              light->name.c_str(), kLightMaxCascades);
    return;
  }

  const float z0 = static_cast<float>(cascade_split_distance(*camera, index, count));
  const float z1 = static_cast<float>(cascade_split_distance(*camera, index + 1, count));
  const float k = static_cast<float>(2.0 * std::tan(static_cast<double>(camera->fov) / 180.0 * 3.14159265358979323846 / 2.0));
  const float hN = z0 * k, hF = z1 * k;
  const float wN = hN * camera->aspect, wF = hF * camera->aspect;

  const vec4 corners[8] = {
      {-wF / 2, -hF / 2, z1, 1}, {wF / 2, -hF / 2, z1, 1}, {-wF / 2, hF / 2, z1, 1}, {wF / 2, hF / 2, z1, 1},
      {-wN / 2, -hN / 2, z0, 1}, {wN / 2, -hN / 2, z0, 1}, {-wN / 2, hN / 2, z0, 1}, {wN / 2, hN / 2, z0, 1},
  };
  float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  bool finite = std::isfinite(z0) && std::isfinite(z1);
  for (const vec4& corner : corners) {
    vec4 p = matrix_transform_vec4(corner, camera->world);
    p = matrix_transform_vec4(p, light->view);
    p = matrix_transform_vec4(p, light->projection);
    const float x = p.x / p.w, y = p.y / p.w;
    finite = finite && std::isfinite(x) && std::isfinite(y);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }

  const float sx = 2.0f / (max_x - min_x);
  const float sy = 2.0f / (max_y - min_y);
  Matrix crop;
  matrix_identity(crop);
  crop.m[0] = sx;
  crop.m[3] = -(max_x + min_x) / 2.0f * sx;
  crop.m[5] = sy;
  crop.m[7] = -(max_y + min_y) / 2.0f * sy;

  Matrix cascade;
  matrix_multiply(light->projection, cascade, crop);  // crop * projection: the crop applies last
  if (!finite || !matrix_finite(cascade)) {
    LOG_ERROR("Cascade %u of light <%s> has a degenerate crop (camera <%s> fov %g, near %g, far %g, aspect %g); "
              "the light's projection is used",
              index, light->name.c_str(), camera->name.c_str(), camera->fov, camera->near_plane,
              camera->far_plane, camera->aspect);
    light->cascade_matrices[index] = light->projection;
    light->cascade_far[index] = std::isfinite(z1) ? z1 : camera->far_plane;
    return;
  }
  light->cascade_matrices[index] = cascade;
  light->cascade_far[index] = z1;
}
