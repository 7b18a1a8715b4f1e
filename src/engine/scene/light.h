// Lights: a camera with shadow data. The camera fields describe the light's own
// view (fov and aspect of a spot light, near and far range; a directional light
// has fov 0 and an orthographic box of its directional extents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/scene/camera.h"

class LogLineCount;
struct Texture;  // GPU texture (texture layer)
namespace GFXAPI {
struct Framebuffer;  // render target set (texture layer)
}

enum class LightType : int32_t {
  Directional = 0,
  Spot = 1,
  Point = 2,
};

// "Lightdirectional", "LightSpot", "LightPoint"; "" for any other value.
const char* light_type_name(LightType type);

inline constexpr uint32_t kLightMaxCascades = 4;
inline constexpr int kPointLightFaceCount = 6;

// What a light's shadow targets were made for: how many (0: none) and their size.
struct ShadowTargetShape {
  uint32_t count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ShadowTargetShape&) const = default;
};

class Light : public Camera {
 public:
  Light() { kind = EntityKind::Light; }
  Light(const Light&) = delete;
  Light& operator=(const Light&) = delete;
  // Releases the shadow targets (light_shadow_targets_release) and the face light
  // list, not the face lights themselves. A light a node replaces is destroyed at
  // the end of the frame, once no pass of that frame can still record with it.
  ~Light() override;

  // Per shadow cascade, the projection used for it (the light's view is applied first).
  Matrix cascade_matrices[kLightMaxCascades]{};
  // One "shadow" render target per cascade when the light casts shadows, else null:
  // a framebuffer whose depth slot holds a depth texture of the shadow map size
  // (light_shadow_targets_update).
  GFXAPI::Framebuffer* shadow_targets[kLightMaxCascades]{};
  // The settings the targets above were made for (count 0: none were made).
  ShadowTargetShape shadow_targets_shape;
  LightType type = LightType::Directional;
  Texture* projected_image = nullptr;  // texture projected by the light, or null
  // Takes part in lighting by itself: 1 for spot and directional lights and for
  // point lights without shadows, 0 for a point light with shadows (its six face
  // lights carry its light).
  uint8_t listed = 0;
  uint8_t casts_shadows = 0;
  uint8_t volumetric = 0;  // honoured by the renderer for spot lights
  // Its node reads the shadow map itself (a shadow-map capture, which adds no
  // light): the map is rendered though the light list does not keep the light.
  uint8_t shadow_map_read_by_owner = 0;
  uint8_t area = 0;        // an area light of area_size
  vec2 directional_extents{0.0f, 0.0f};  // width and height of the orthographic box
  uint32_t shadow_map_size[2]{0, 0};     // width and height in texels
  float roughness_modifier = 1.0f;
  float projected_image_intensity = 1.0f;
  uint32_t cascade_count = 0;  // 1 from every factory; at most kLightMaxCascades
  float cascade_far[kLightMaxCascades]{};  // view-space distance of each cascade's far end
  int32_t cull_mode = 1;  // render-state cull mode of the shadow passes: 0 front, 1 back, 2 none
  vec2 area_size{0.0f, 0.0f};
  float intensity = 0.0f;  // 0 or less: left out of the light list
  std::string excluded_tags;
  vec4 colour{1.0f, 1.0f, 1.0f, 1.0f};
  // The six spot lights of a point light that casts shadows, else null. Borrowed
  // by the point light: they live as long as the process, like every node's light.
  Light* face_lights[kPointLightFaceCount]{};
  std::vector<Light*> face_light_list;  // the same six, in creation order
  // For a face light: the point light it belongs to, which places it and whose
  // light it carries; null for every other light.
  Light* face_of = nullptr;
};

// Rotation (x, y, z) in degrees of point-light face i: the faces look along -x,
// +x, -y, +y, -z and +z.
vec3 point_light_face_rotation(int face);

// The world matrix of face `face` of a point light placed by `point_world`: the
// point light's position with the face's own rotation (the faces stay on the
// world axes whatever the point light's rotation, so together they see every
// direction once).
Matrix point_light_face_world(const Matrix& point_world, int face);

// Hands a point light's lighting to its face lights: position, colour, intensity,
// roughness modifier, shadow cull mode, excluded tags, the disabled flag and the
// clip range. Nothing happens for a light without face lights.
void light_faces_follow(Light* point);

// Factories; each returns a new light owned by the caller. Shadow height 0 would
// give a non-finite aspect: the aspect is then 1 and a warning is logged (counted
// while a LightLoadLines lives).
Light* light_create_spot(float fov, bool casts_shadows, uint32_t shadow_width, uint32_t shadow_height);
// Without shadows the point light is listed; with shadows it is not (and its own
// casts-shadows flag stays 0) and six face lights are made with
// light_create_spot(90, true, width, height), listed 0, turned by
// point_light_face_rotation.
Light* light_create_point(float zfar, bool casts_shadows, uint32_t shadow_width, uint32_t shadow_height);
Light* light_create_directional(float extent_width, float extent_height, bool casts_shadows,
                                uint32_t shadow_width, uint32_t shadow_height);

// While one lives, the lines the factories write per light (a shadow map of
// height 0, which every light node's first light has until its parameters are
// loaded) are counted past the first ones (system/log_lines.h), and their count is
// said when it ends: a load of thousands of lights writes a few hundred such
// lines, not one a light. A project's load holds one; one made while another lives
// adds nothing. Main thread only.
class LightLoadLines {
 public:
  LightLoadLines();
  ~LightLoadLines();
  LightLoadLines(const LightLoadLines&) = delete;
  LightLoadLines& operator=(const LightLoadLines&) = delete;

 private:
  std::unique_ptr<LogLineCount> zero_height_;  // null for one inside another
};

// The shadow targets the light's settings ask for: min(cascade_count,
// kLightMaxCascades) of the shadow map size while it casts shadows, none otherwise.
ShadowTargetShape light_shadow_targets_wanted(const Light& light);

// Brings the light's shadow targets in line with its settings. Nothing happens
// while they match what the targets were made for; otherwise the old targets are
// released (light_shadow_targets_release) and one "shadow" framebuffer per cascade
// is made: a depth texture "<light name>/shadow<cascade>" (image type 3, debug
// named) cleared to depth 1, in the depth slot, attachments counted. The factories
// call it; the scene calls it for every light before the shadow matrices, so a
// node that changes the size, the cascade count or the shadow flag gets new
// targets before the next shadow pass. A size of 0, no GPU device or a texture the
// device refuses leaves the targets null (logged once per change of settings).
void light_shadow_targets_update(Light* light);

// Destroys a light that its node replaced or let go, together with its face lights,
// at the end of the frame (the next frame-slot advance), so no pass of the frame in
// which it was replaced records with a destroyed light. Without a GPU device (no
// frames advance) it is destroyed at once; a light still waiting when the device
// goes, or at the release of the process state, is destroyed then. Null is ignored.
void light_destroy_after_frame(Light* light);
// How many lights wait for the end of the frame.
std::size_t light_pending_destruction_count();

// Releases the light's shadow targets: each depth texture goes through the current
// frame slot's deletion list (its image lives until the GPU finished the slot's
// work), the framebuffers are freed and the slots emptied. A framebuffer that is
// still the current one is left allocated, without attachment (logged), rather
// than leaving the current framebuffer dangling.
void light_shadow_targets_release(Light* light);

// The split distance of index i of `count` cascades over the camera's view range:
// s * n * (f/n)^(i/count) + (1 - s) * (n + (f - n) * i/count).
double cascade_split_distance(const Camera& camera, uint32_t index, uint32_t count);

// Fits an orthographic crop around slice `index` of the camera's frustum as seen
// by the light: cascade matrix index := crop * light projection, cascade far
// distance index := the slice's far distance. Refused with a logged error (nothing
// written) for a null light or camera, count 0, or an index at or past the count
// or kLightMaxCascades. A slice that would give a non-finite crop (a degenerate
// camera) logs an error and keeps the plain light projection as the cascade matrix.
void light_cascade_matrix(Light* light, const Camera* camera, uint32_t index, uint32_t count);
