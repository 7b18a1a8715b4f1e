// What the GPU layer's binding calls read of the deferred renderer's per-frame tables:
// the light table (lights and their shadow and projector array elements) and the
// material-texture table (the textures material shaders index by position). The
// deferred renderer fills both for every frame; the binding calls only read them.
//
// Main thread only; both tables are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/scene/light.h"
#include "system/mathlib.h"

struct Texture;

// One light as the deferred shaders read it: a record of "LightPropertiesBuffer"
// (736 bytes, a wire format; matrices row-major, translation in the fourth
// column). Bytes no field covers are zero. The binding calls read the array
// elements its textures take in the light sampler arrays (projector_index,
// shadow_index).
struct DeferredLight {
  float colour[4] = {};       // 0: RGBA
  float direction[4] = {};    // 16: the world matrix applied to (0, 0, 1), normalised; w 0
  float position[4] = {};     // 32: the world translation; w 1
  float up[4] = {};           // 48: world column 1, normalised
  float right[4] = {};        // 64: world column 0, normalised
  float dimensions[2] = {};   // 80: the area light's size
  float zero[2] = {};         // 88
  float intensity = 0.0f;     // 96
  float range = 0.0f;         // 100: the light camera's far plane
  float cone_cosine = 0.0f;   // 104: cos(fov / 2); point lights use fov 90
  float roughness_modifier = 0.0f;  // 108
  int32_t area = 0;           // 112: 1 for an area light
  uint32_t flags = 0;         // 116: kDeferredLight* below
  int32_t projector_index = 0;  // 120: element of "LightProjectorSamplers" (flag 0x10)
  float projected_image_intensity = 0.0f;  // 124
  int32_t shadow_index[kLightMaxCascades] = {};  // 128: per cascade, in the shadow-map arrays
  float cascade_split[kLightMaxCascades] = {};   // 144: directional lights that cast shadows
  Matrix view{};                                 // 160
  Matrix cascade_projection[kLightMaxCascades]{};       // 224
  Matrix cascade_view_projection[kLightMaxCascades]{};  // 480: projection x view
};
static_assert(sizeof(DeferredLight) == 736);

inline constexpr uint32_t kDeferredLightDirectional = 0x1;
inline constexpr uint32_t kDeferredLightSpot = 0x82;  // 0x80 marks a local light
inline constexpr uint32_t kDeferredLightPoint = 0x84;
inline constexpr uint32_t kDeferredLightShadows = 0x8;
inline constexpr uint32_t kDeferredLightProjector = 0x10;
inline constexpr uint32_t kDeferredLightArea = 0x20;
inline constexpr uint32_t kDeferredLightVolumetric = 0x40;
// A face light of a shadow-casting point light: it lights exactly the part of
// space its square frustum sees (its shadow map), not a round cone, so the six
// faces together light every direction once.
inline constexpr uint32_t kDeferredLightCubeFace = 0x100;
inline constexpr uint32_t kDeferredLightRecords = 16;

// The frame's lights and their records (records[i] belongs to lights[i]).
struct LightTable {
  std::vector<Light*> lights;
  std::vector<DeferredLight> records;
};
LightTable& light_table();
// Empties the light table if there is one (makes none: for the shutdown).
void light_table_clear();

// One texture a material samples, with the sRGB flag of its view.
struct MaterialTextureEntry {
  Texture* texture = nullptr;
  uint8_t srgb = 0;
  bool operator==(const MaterialTextureEntry&) const = default;
};

// A set of entries that keeps the order of first insertion: an entry's position is
// the array element material shaders index, and it never moves while the table is
// filled (a plain hash set would renumber entries when it grows).
struct MaterialTextureTable {
  std::vector<MaterialTextureEntry> entries;
  std::unordered_map<const Texture*, std::vector<std::size_t>> positions;  // by texture
};
MaterialTextureTable& material_texture_table();
// The position of the entry, added at the end when it is new.
std::size_t material_texture_table_add(MaterialTextureTable& table, Texture* texture, bool srgb);
void material_texture_table_clear(MaterialTextureTable& table);
