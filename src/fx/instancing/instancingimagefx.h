// The image instancing node ("InstancingImage"): a grid of Replicas.x by Replicas.y
// instances laid over a plane of "Dimmensions", each instance driven by up to five
// images: its scale, rotation, colour, displacement along the plane's normal and
// whether it exists at all (the mask). All instance data is written on the GPU by
// "shaders/instancing/image_instancing.comp", which counts the instances it emits
// into the set's instance_count; the modifier chains of "spawn_mf" and "im" are
// stitched into that program. Acts in the "Geometry" pass only.
//
// Images that are not given sample a white texture (scale, colour, mask) or the
// shared 1 x 1 "DummyBlack" (rotation, displacement), which is cleared to opaque
// black when it is made and lives as long as the device it was made on.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

struct Texture;

inline constexpr const char* kImageInstancingShaderPath = "shaders/instancing/image_instancing.comp";
inline constexpr uint32_t kImageInstancingRecordBytes = 224;
// The members of InstancingGeneratorParamsBuffer (kImageInstancingShaderPath); the
// vec4 members carry xyz (color_factor: x), rotations in half turns.
inline constexpr RecordMember kImageInstancingMembers[] = {
    {"reserved0", 0, 4},
    {"scale_sampling", 4, 4},
    {"rotation_sampling", 8, 4},
    {"color_sampling", 12, 4},
    {"reserved1", 16, 4},
    {"plane", 20, 4},
    {"grid_pattern", 24, 4},
    {"align_rotation_to_image", 28, 4},
    {"dimensions", 32, 8},
    {"replicas_x", 40, 4},
    {"replicas_y", 44, 4},
    {"base_scale", 48, 16},
    {"scale_factor", 64, 16},
    {"displacement_factor", 80, 16},
    {"base_rotation", 96, 16},
    {"rotation_factor", 112, 16},
    {"color_factor", 128, 16},
    {"color_image.orientation", 144, 4},
    {"color_image.clip_01", 148, 4},
    {"color_image.remap_from", 152, 4},
    {"color_image.remap_to", 156, 4},
    {"scale_image.orientation", 160, 4},
    {"scale_image.clip_01", 164, 4},
    {"scale_image.remap_from", 168, 4},
    {"scale_image.remap_to", 172, 4},
    {"displacement_image.orientation", 176, 4},
    {"displacement_image.clip_01", 180, 4},
    {"displacement_image.remap_from", 184, 4},
    {"displacement_image.remap_to", 188, 4},
    {"rotation_image.orientation", 192, 4},
    {"rotation_image.clip_01", 196, 4},
    {"rotation_image.remap_from", 200, 4},
    {"rotation_image.remap_to", 204, 4},
    {"mask_image.orientation", 208, 4},
    {"mask_image.clip_01", 212, 4},
    {"mask_image.remap_from", 216, 4},
    {"mask_image.remap_to", 220, 4},
};
inline constexpr RecordLayout kImageInstancingLayout{"InstancingGeneratorParamsBuffer", kImageInstancingMembers};
inline constexpr uint32_t kImageInstancingInitialCount = 32;

// Rows of the parameter table, in declaration order.
namespace InstancingImageParam {
enum : int32_t {
  Plane = 0,  // 0 YZ, 1 XZ, 2 XY
  ScaleImage,
  ScaleSampling,  // 0 luminance, 1 colour
  RotationImage,
  RotationSampling,
  AlignRotation,  // "Align Rotation To Image"
  ColorImage,
  ColorSampling,
  ColorFactor,
  DisplacementImage,
  DisplacementSampling,  // declared and saved only
  MaskImage,
  GridPattern,  // 0 uniform, 1 even-odd offset rows
  Dimensions,   // "Dimmensions": plane size
  BaseScale,
  ScaleFactor,
  BaseRotation,    // degrees
  RotationFactor,  // degrees
  DisplacementFactor,
  Replicas,  // grid size
};
}  // namespace InstancingImageParam

class instancingimagefx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingImage";
  explicit instancingimagefx(const std::string& node_name);

  void Process(RenderPassRequestList* requests, Timestep timestep) override;
};

// The five images in the order of the record's sampling blocks.
enum ImageInstancingSlot : int32_t { kImageColor = 0, kImageScale, kImageDisplacement, kImageRotation, kImageMask };
inline constexpr int32_t kImageInstancingSlots = 5;

// The grid size: each of Replicas' components truncated, at least 1 (and the whole
// count clamped to the instance maximum, one warning).
void instancing_image_grid(const instancingimagefx* node, int32_t* rx, int32_t* ry);
// The textures bound for the five slots (the parameter's texture resource, else the
// slot's fallback). Null entries only when no texture can be made at all.
std::array<const Texture*, kImageInstancingSlots> instancing_image_textures(const instancingimagefx* node);
// The 224-byte generator record for the current parameters and the given bound
// textures (their orientation flags).
std::array<uint8_t, kImageInstancingRecordBytes> instancing_image_record(
    const instancingimagefx* node, const std::array<const Texture*, kImageInstancingSlots>& bound);
// The generate step (acts in the "Geometry" pass only).
void instancing_image_generate(instancingimagefx* node, Renderer::Pass pass);

// The shared "DummyBlack" texture (made and cleared on first use on each device;
// released when the device shuts down). Null without a device (logged).
const Texture* instancing_dummy_black();
