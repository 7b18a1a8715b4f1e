/*
 * Turns the parameters of a light node into a Light and publishes it through one record on the
 * "light" output. The constructor makes a provisional point light, which loading the configuration
 * replaces; later edits replace it only when type, shadow casting or shadow map size no longer
 * match. The record stays the same object across replacements and only its light pointer moves.
 * Creation sets just a few fields, so applying the parameters has to follow it. Each Process
 * queues a request whose callback reads the current light and submits the gizmo.
 */
#include "fx/scene/lightcomponent.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/light_shape.h"
#include "fx/scene/node_transform.h"

namespace {

// The shape codes passed as the last argument of the gizmo call; the box is the default there.
constexpr int32_t kLightGizmoBox = 0;
constexpr int32_t kLightGizmoSphere = 1;
constexpr int32_t kLightGizmoCone = 2;

const char* const kLightTypes[] = {"Point (No Shadows)", "Spot", "Directional", nullptr};
const char* const kResolutions[] = {"512x512",   "1024x1024", "2048x2048", "4096x4096",
                                    "6144x6144", "8192x8192", nullptr};
const char* const kLightCulling[] = {"None", "Front", "Back (Default)", nullptr};
// Indexed by the "shadowmap resolution" value, so the order must match kResolutions: the default 2
// gives 2048.
constexpr uint32_t kShadowSizes[] = {512, 1024, 2048, 4096, 6144, 8192};

// The parameters in saved order (LightRow).
const NodeParam kLightParams[] = {
    {.name = "type", .type = ParamType::Enum, .def = {1.0f}, .items = kLightTypes},
    {.name = "shadowmap resolution", .type = ParamType::Enum, .def = {2.0f}, .items = kResolutions},
    {.name = "culling", .type = ParamType::Enum, .def = {2.0f}, .items = kLightCulling},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "dimensions", .type = ParamType::Vec3, .def = {200.0f, 200.0f, 0.0f}, .keyable = true},
    {.name = "color", .type = ParamType::Color, .def = {1.0f, 1.0f, 1.0f, 0.0f}},
    {.name = "intensity", .type = ParamType::Float, .def = {100.0f}, .min = 0.0f, .max = 1000.0f, .keyable = true},
    {.name = "roughness modifier", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    {.name = "range", .type = ParamType::Float, .def = {200.0f}, .min = 0.0f, .max = 800.0f, .keyable = true},
    {.name = "range near", .type = ParamType::Float, .def = {0.1f}, .min = 0.001f, .max = 800.0f, .keyable = true},
    {.name = "fov", .type = ParamType::Float, .def = {90.0f}, .min = 5.0f, .max = 90.0f, .keyable = true},
    {.name = "area", .type = ParamType::Bool},
    {.name = "shadowcasting", .type = ParamType::Bool, .keyable = true},
    {.name = "volumetric", .type = ParamType::Bool},
    {.name = "projected image", .type = ParamType::Resource, .resource_type = ResourceType::Texture},
    {.name = "projected image intensity",
     .type = ParamType::Float,
     .def = {1.0f},
     .min = 0.0f,
     .max = 100.0f,
     .keyable = true},
    {.name = "excluded tags", .type = ParamType::Text},
};
// Parameters are looked up by their LightRow number. This catches a row added on one side only,
// but not two rows swapped.
static_assert(std::size(kLightParams) == LightRow::ExcludedTags + 1);

vec3 light_cvar_vec3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }

}  // namespace

lightcomponent::lightcomponent(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  // The gizmo's scale depends on "area": GetTransformCvars answers itself.
  declare(kLightParams);
  param(LightRow::Color)->has_alpha = false;

  // A first light until the saved parameters are loaded.
  Light* first = light_create_point(param(LightRow::Range)->value[0], cvar_on(*param(LightRow::Shadowcasting)), 0, 0);
  first->owner = this;
  record = std::make_unique<LightResource>(node_name, first);
  target_input = component_add_input(this, "target obj", {ResourceType::Component}, 0);
  output = EngineComponentAddPin(this, "light", ResourceType::Light);
  output->record = record.get();
}

lightcomponent::~lightcomponent() { light_destroy_after_frame(record->light); }

// With "area" off the scale pointer comes back null although the result is true, so a caller has
// to test it. With "area" on, scaling the gizmo edits "dimensions".
bool lightcomponent::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = param(LightRow::Position);
  *rotation_out = param(LightRow::Rotation);
  *scale_out = cvar_on(*param(LightRow::Area)) ? param(LightRow::Dimensions) : nullptr;
  return true;
}

// The light is replaced without a comparison, as the constructor built it from default values. The
// parameters are applied afterwards because the new light knows only its creation arguments.
void lightcomponent::ConfigurationLoaded() {
  light_node_create_light(this);
  light_node_apply_parameters(this);
  if (!outputs.empty()) outputs.front()->record = record.get();
}

void lightcomponent::OnCvarChanged(Cvar* cvar) {
  // Only these three parameters can call for another light; the others are written into the
  // existing one.
  const bool kind = cvar == param(LightRow::Shadowcasting) || cvar == param(LightRow::Type) ||
                    cvar == param(LightRow::ShadowmapResolution);
  // Not every change of the three needs a rebuild: a new resolution with shadows off keeps the
  // light.
  if (kind && light_node_needs_new_light(this)) {
    light_node_create_light(this);
  }
  // Runs in both cases, since a light just created still lacks its position, colour and the rest.
  light_node_apply_parameters(this);
  if (!outputs.empty()) notify_output_consumers(outputs.front()->id);
}

void lightcomponent::SetSelected(bool flag) {
  selected = flag;
  record->light->selected = flag ? 1 : 0;
}

void lightcomponent::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  // The callback holds a plain pointer to the node, so the node must outlive the queued request.
  // The model matrix is computed now, while the light is looked up when the callback runs.
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep step) {
        light_node_draw(this, camera, model, pass, step);
      },
      this, light_node_matrix(this));
  render_pass_request_add(requests, request);
}

uint32_t light_node_shadow_size(float resolution_value) {
  // Checked before the cast, because converting NaN or an out-of-range float to an integer is
  // undefined. The fraction is then dropped: 2.7 gives index 2 and 2048, 9 is clamped to 5 and
  // gives 8192, and NaN gives 512.
  const float v = std::isfinite(resolution_value) ? std::clamp(resolution_value, 0.0f, 5.0f) : 0.0f;
  const int32_t index = static_cast<int32_t>(v);
  return kShadowSizes[index];
}

namespace {

// The kind the "type" value asks for: 1 spot, 2 directional, anything else point.
LightType wanted_type(float t) {
  // The ranges are half-open, so 1.5 is still a spot light; NaN fails both tests and ends as a
  // point light.
  if (t >= 1.0f && t < 2.0f) return LightType::Spot;
  if (t >= 2.0f && t < 3.0f) return LightType::Directional;
  return LightType::Point;
}

// Whether the light casts shadows, itself or (a point light) through its faces.
bool light_has_shadows(const Light& light) { return light.casts_shadows != 0 || light.face_lights[0] != nullptr; }

}  // namespace

bool light_node_needs_new_light(const lightcomponent* node) {
  const Light* light = node->record->light;
  if (!light) return true;
  const bool shadows = cvar_on(*node->param(LightRow::Shadowcasting));
  const LightType type = wanted_type(node->param(LightRow::Type)->value[0]);
  if (light->type != type || light_has_shadows(*light) != shadows) return true;
  // The size only matters to a light with shadow maps.
  const uint32_t s = light_node_shadow_size(node->param(LightRow::ShadowmapResolution)->value[0]);
  // A point light with shadows is measured by its first face light, which stands for all its
  // faces.
  const Light* sized = light->face_lights[0] ? light->face_lights[0] : light;
  return shadows && (sized->shadow_map_size[0] != s || sized->shadow_map_size[1] != s);
}

void light_node_create_light(lightcomponent* node) {
  const uint32_t s = light_node_shadow_size(node->param(LightRow::ShadowmapResolution)->value[0]);
  const bool shadows = cvar_on(*node->param(LightRow::Shadowcasting));
  Light* light = nullptr;
  switch (wanted_type(node->param(LightRow::Type)->value[0])) {
    case LightType::Spot:
      light = light_create_spot(node->param(LightRow::Fov)->value[0], shadows, s, s);
      break;
    case LightType::Directional:
      // The extents are placeholders: light_apply_node_shape overwrites them with "dimensions"
      // when the parameters are applied.
      light = light_create_directional(10.0f, 10.0f, shadows, s, s);
      break;
    default:
      // Also any value beyond the list.
      light = light_create_point(node->param(LightRow::Range)->value[0], shadows, s, s);
      break;
  }
  light->owner = node;
  Light* previous = node->record->light;
  // The record is switched before the old light is given up, so that consumers reading through the
  // record find the new one.
  node->record->light = light;
  light_destroy_after_frame(previous);
}

// Copies the parameters into the record's light, which must exist. It can be repeated on the same
// light, as each field is overwritten.
void light_node_apply_parameters(lightcomponent* node) {
  Light* light = node->record->light;
  const Cvar& color = *node->param(LightRow::Color);
  const Cvar& dimensions = *node->param(LightRow::Dimensions);
  light->fov = node->param(LightRow::Fov)->value[0];
  light->position = light_cvar_vec3(*node->param(LightRow::Position));
  light->rotation = light_cvar_vec3(*node->param(LightRow::Rotation));
  light->colour = {color.value[0], color.value[1], color.value[2], 0.0f};
  light->intensity = node->param(LightRow::Intensity)->value[0];
  light->area_size = {dimensions.value[0], dimensions.value[1]};
  light->volumetric = cvar_on(*node->param(LightRow::Volumetric)) ? 1 : 0;
  light->roughness_modifier = node->param(LightRow::RoughnessModifier)->value[0];
  light->area = cvar_on(*node->param(LightRow::Area)) ? 1 : 0;
  light->excluded_tags = node->param(LightRow::ExcludedTags)->text;
  light->projected_image_intensity = node->param(LightRow::ProjectedImageIntensity)->value[0];
  // Has to come after the field of view is set above: a directional light with "fov" 90 must end
  // with 0 here.
  light_apply_node_shape(light, node->param(LightRow::Culling)->value[0], dimensions.value[0], dimensions.value[1],
                         node->param(LightRow::RangeNear)->value[0], node->param(LightRow::Range)->value[0]);
  auto* image = static_cast<TextureResource*>(
      get_by_name_type(node->param(LightRow::ProjectedImage)->text, ResourceType::Texture));
  // When the lookup finds no texture the pointer is cleared, so an earlier image does not stay on
  // the light.
  light->projected_image = image ? image->texture : nullptr;
  // A point light that casts shadows lights the scene through its six face lights.
  light_faces_follow(light);
}

Matrix light_node_matrix(const lightcomponent* node) {
  const Light* light = node->record->light;
  // The area size comes from the light, not the parameter, so a changed "dimensions" shows here
  // only after the parameters have been applied.
  const vec3 scale = cvar_on(*node->param(LightRow::Area)) ? vec3{light->area_size.x, light->area_size.y, 1.0f}
                                                           : vec3{1.0f, 1.0f, 1.0f};
  return transform_matrix(light_cvar_vec3(*node->param(LightRow::Position)),
                          light_cvar_vec3(*node->param(LightRow::Rotation)), scale);
}

void light_node_draw(lightcomponent* node, Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
  // The callback takes the pass as an argument, and the gizmo is submitted for this one only.
  if (pass != Renderer::Geometry) {
    return;
  }
  const Light* light = node->record->light;
  const float f = light->far_plane;
  float bounds[6] = {0, 0, 0, 0, 0, 0};
  int32_t mode = kLightGizmoBox;
  Matrix world = *model;
  if (cvar_on(*node->param(LightRow::Area))) {
    // A unit box is enough, because the node matrix already carries the area size as scale: a
    // width of 200 stretches -0.5..0.5 to -100..100.
    const float b[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
    std::copy(b, b + 6, bounds);
  } else if (light->type == LightType::Spot) {
    // The width of the cone at its far end: with a range of 200 and a field of view of 90 degrees,
    // 2 * 200 * tan(45) = 400, so x and y run from -200 to 200 and z from 0 to 200.
    const float d = 2.0f * f * std::tan(light->fov * 0.5f * kDegToRad);
    const float b[6] = {-d / 2, -d / 2, 0.0f, d / 2, d / 2, f};
    std::copy(b, b + 6, bounds);
    mode = kLightGizmoCone;
    // The spot light takes its world matrix from the scene hierarchy; the other kinds keep the
    // model matrix given to the callback.
    world = scene_hierarchy_node(node).world;
  } else if (light->type == LightType::Point) {
    const float b[6] = {-f / 2, -f / 2, -f / 2, f / 2, f / 2, f / 2};
    std::copy(b, b + 6, bounds);
    mode = kLightGizmoSphere;
  } else {
    // The box of a directional light starts at the node and reaches forward to the far plane: the
    // defaults give -100..100 in x and y and 0..200 in z.
    const float x = node->param(LightRow::Dimensions)->value[0];
    const float y = node->param(LightRow::Dimensions)->value[1];
    const float b[6] = {-x / 2, -y / 2, 0.0f, x / 2, y / 2, f};
    std::copy(b, b + 6, bounds);
  }
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, nullptr, light_node_matrix(node), world, bounds,
                                                        mode);
}
