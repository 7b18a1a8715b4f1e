// The light node ("Light"): owns one Light and publishes it on its "light" output
// for scene players (lighting, shadow maps, fog, projectors). Its request carries the
// light's model matrix; in the "Geometry" pass it shows the light's gizmo.
//
// The light is made anew when its kind, shadow casting or shadow-map size change
// (and when the saved parameters are loaded); the replaced light is destroyed at the
// end of the frame, after the consumers were told. Every other parameter is copied
// into the existing light.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/light.h"
#include "fx/scene/scene_records.h"

// The parameters in saved order: "type" (0 point without shadows, 1 spot, 2
// directional), "shadowmap resolution" (512 .. 8192), "culling" (0 none, 1 front,
// 2 back), "position", "rotation" (Euler degrees), "dimensions" (area size,
// directional extents), "color" (RGB), "intensity", "roughness modifier",
// "range" (far distance), "range near", "fov" (spot cone, degrees), "area",
// "shadowcasting", "volumetric", "projected image" (texture resource name),
// "projected image intensity", "excluded tags".
namespace LightRow {
enum : int32_t {
  Type = 0,
  ShadowmapResolution,
  Culling,
  Position,
  Rotation,
  Dimensions,
  Color,
  Intensity,
  RoughnessModifier,
  Range,
  RangeNear,
  Fov,
  Area,
  Shadowcasting,
  Volumetric,
  ProjectedImage,
  ProjectedImageIntensity,
  ExcludedTags,
};
}

class lightcomponent final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Light";
  explicit lightcomponent(const std::string& node_name);
  ~lightcomponent() override;

  // "position", "rotation", and "dimensions" as the scale only for an area light.
  bool GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void SetSelected(bool flag) override;

  Light* light() const { return record->light; }

  std::unique_ptr<LightResource> record;  // its light is owned by the node
  InputPin* target_input = nullptr;       // "target obj"
  OutputPin* output = nullptr;            // "light"
};

// The shadow-map size of a "shadowmap resolution" value (truncated, clamped to the list).
uint32_t light_node_shadow_size(float resolution_value);
// Whether the light's kind, shadow casting or (with shadows) shadow-map size
// differ from what the parameters ask for: a keyed value that moves without
// crossing a threshold keeps the light and its shadow maps.
bool light_node_needs_new_light(const lightcomponent* node);
// Makes the light its kind, shadow flag and size ask for; the previous one is
// destroyed at the end of the frame.
void light_node_create_light(lightcomponent* node);
// Copies the parameters into the light's fields.
void light_node_apply_parameters(lightcomponent* node);
// rotation x scale (the area size for an area light) with "position" as translation.
Matrix light_node_matrix(const lightcomponent* node);
// The request's callback: the gizmo, from the "Geometry" pass only.
void light_node_draw(lightcomponent* node, Camera* camera, const Matrix* model, Renderer::Pass pass,
                     Timestep timestep);
