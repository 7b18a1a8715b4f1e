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

#include "fx/instancing/instancing_generator.h"

struct Texture;

inline constexpr const char* kImageInstancingShaderPath = "shaders/instancing/image_instancing.comp";
inline constexpr uint32_t kImageInstancingRecordBytes = 224;
inline constexpr uint32_t kImageInstancingInitialCount = 32;

class instancingimagefx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingImage";
  explicit instancingimagefx(const std::string& node_name);

  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  Cvar plane;                  // "Plane": 0 YZ, 1 XZ, 2 XY
  Cvar scale_image;            // "Scale Image"
  Cvar scale_sampling;         // "Scale Sampling": 0 luminance, 1 colour
  Cvar rotation_image;         // "Rotation Image"
  Cvar rotation_sampling;      // "Rotation Sampling"
  Cvar align_rotation;         // "Align Rotation To Image"
  Cvar color_image;            // "Color Image"
  Cvar color_sampling;         // "Color Sampling"
  Cvar color_factor;           // "Color Factor"
  Cvar displacement_image;     // "Displacement Image"
  Cvar displacement_sampling;  // "Displacement Sampling": declared and saved only
  Cvar mask_image;             // "Mask Image"
  Cvar grid_pattern;           // "Grid Pattern": 0 uniform, 1 even-odd offset rows
  Cvar dimensions;             // "Dimmensions": plane size
  Cvar base_scale;             // "Base Scale"
  Cvar scale_factor;           // "Scale Factor"
  Cvar base_rotation;          // "Base Rotation": degrees
  Cvar rotation_factor;        // "Rotation Factor": degrees
  Cvar displacement_factor;    // "Displacement Factor"
  Cvar replicas;               // "Replicas": grid size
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
