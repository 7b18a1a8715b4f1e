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

struct Texture;

// Per light, the array elements its textures take in the light sampler arrays.
struct DeferredLight {
  int32_t projector_index = -1;  // element of "LightProjectorSamplers"; -1 none
  int32_t shadow_index[kLightMaxCascades] = {-1, -1, -1, -1};  // per cascade, in the shadow-map arrays
};

// The frame's lights and their records (records[i] belongs to lights[i]).
struct LightTable {
  std::vector<Light*> lights;
  std::vector<DeferredLight> records;
};
LightTable& light_table();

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

// Test hook: both tables empty.
void deferred_services_test_reset();
