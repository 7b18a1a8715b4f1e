// The shadow-map capture node ("ShadowmapCapture"): places a light that renders a
// shadow map but adds no light (intensity 0, no colour), and turns that shadow map
// into a one-channel mask (1 where the light sees geometry) that other nodes use.
// Outputs: "light" (the light, for a scene player's "fx" list), "smap" (the shadow
// map's depth texture) and "smask" (the mask).
//
// A scene player renders the light's shadow map in its "Shadowmap" pass; the
// node's function request then converts the depth into the mask with
// "shaders/deferred/copy_depth_to_mask.comp" (one program for all capture nodes).
//
// The depth and mask records are registered as "shadowmapcapturefx/Texture/Depth"
// and "shadowmapcapturefx/Texture/Mask": the first capture node of a project owns
// those names; a further node is refused the registry entries with a warning, and
// its outputs still publish its own records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/light.h"
#include "fx/scene/scene_records.h"

struct Program;

// The parameters in saved order: "type" (0 spot, 1 directional), "resolution"
// (shadow map and mask size in pixels), "culling" (0 none, 1 front, 2 back),
// "position", "rotation" (Euler degrees), "dimensions" (directional extents and
// area size), "near", "far", "fov" (spot cone, degrees), "excluded tags".
namespace ShadowmapCaptureRow {
enum : int32_t { Type = 0, Resolution, Culling, Position, Rotation, Dimensions, Near, Far, Fov, ExcludedTags };
}

// The gizmo edits "position" and "rotation"; no scale.
class shadowmapcapturefx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ShadowmapCapture";
  explicit shadowmapcapturefx(const std::string& node_name);
  ~shadowmapcapturefx() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override;
  // Queues the light's request and the conversion to the mask.
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void SetSelected(bool flag) override;

  Light* light() const { return light_record->light; }

  std::unique_ptr<LightResource> light_record;  // its light is owned by the node
  // Registry records live as long as the process; the node only points to them.
  TextureResource* depth_record = nullptr;  // "smap"
  TextureResource* mask_record = nullptr;   // "smask": its texture is the node's mask
  Texture* mask = nullptr;                  // owned: resolution x resolution, one 8-bit channel
  Matrix last_model{};                      // the matrix last handed to the render callback
  uint32_t dispatched_groups[2] = {0, 0};   // work groups of the last conversion
};

inline constexpr const char* kShadowCaptureProgramPath = "shaders/deferred/copy_depth_to_mask.comp";

// "resolution" as a size the device can make: clamped to 4..8192 and to the
// device's largest 2D image, with a warning when it had to be clamped.
uint32_t shadow_capture_size(float resolution_value);
// Makes the light ("type": spot or directional, shadows on) and the mask anew at
// the size of "resolution"; the previous light is destroyed after the frame, the
// previous mask released through the frame slot.
void shadow_capture_create_light(shadowmapcapturefx* node);
// Copies the parameters into the light (intensity and colour stay 0).
void shadow_capture_apply_parameters(shadowmapcapturefx* node);
// rotation x scale with "position" as translation; a spot capture is scaled to its
// cone (d, d, far) with d = 2 far tan(fov / 2), a directional one is not scaled.
Matrix shadow_capture_matrix(const shadowmapcapturefx* node);
// The function pass: "smap" takes the light's shadow-map depth texture, and the
// depth is converted into the mask. Nothing without program, depth or mask.
void shadow_capture_convert_to_mask(shadowmapcapturefx* node);
// The shared conversion program (null until a capture node was made).
Program* shadow_capture_program();
