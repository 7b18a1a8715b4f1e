// Deferred lighting: the frame's light list ("LightPropertiesBuffer", 16 records),
// the per-draw material table ("MaterialPropertiesDataBuffer", 512 records) with
// its texture index map, and the lighting pass that turns a frame's G-buffer into
// the lit image: image-based lighting into a transient target, every
// light plus that ambient term into the current framebuffer, then the merge of the
// raytraced reflections and transparency when a raytracer supplied them.
//
// Both tables travel through the frame slot's constant ring (never through memory
// an earlier frame's work may still read) and never grow past their size: extra
// lights or draws are dropped with one warning per table and frame.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/node_record.h"
#include "engine/renderer/deferred_services.h"
#include "system/mathlib.h"

class Light;
struct DeferredFrame;
struct Texture;
namespace GFXAPI {
struct Framebuffer;
}

inline constexpr int32_t kDrawMaterialRecords = 512;

// ----- the light list

// Rebuilds the kept lights (lights that cast shadows or take part in lighting by
// themselves; disabled lights and lights of intensity 0 or less are left out), the
// 16 records and "LightPropertiesBuffer". Shadow maps and projected images share
// one numbering: a light's projector index is the shadow counter before its own
// cascades are counted.
void deferred_light_list_build(const std::vector<Light*>& lights);
// Whether the light list takes the light while it has room: the light casts
// shadows or takes part in lighting by itself, is not disabled and its intensity
// is above 0. The list keeps the first kDeferredLightRecords such lights of those
// it is handed, in order.
bool deferred_light_listed(const Light& light);
// The record of one light with the running shadow counter (advanced by its cascades).
DeferredLight deferred_light_record(const Light& light, int32_t* shadow_counter);
// Kept lights of the last build (may exceed 16; only the first 16 have records).
int32_t deferred_light_count();

// ----- the per-draw material table

// One draw's material, filled by the renderer that took its index.
struct DrawMaterialRecord {
  uint64_t component_uuid = 0;
  float diffuse[3] = {};
  float emissive[3] = {};
  float transparency = 0.0f;
  float roughness = 0.0f;
  float reserved = 0.0f;
  float metalness = 0.0f;
  float normal_factor = 0.0f;
  float shadowmap_bias = 0.0f;
  float emissive_factor = 1.0f;
  float temporal_accumulation = 1.0f;
  float triplanar_scale[3] = {1.0f, 1.0f, 1.0f};
  Texture* albedo_texture = nullptr;
  Texture* emissive_texture = nullptr;
  Texture* normal_texture = nullptr;
  Texture* metallic_roughness_texture = nullptr;
  int32_t texture_mapping_mode = 0;
  uint8_t albedo_alternate_view = 0;  // the albedo is sampled through its sRGB view
  // One byte each, in this order.
  uint8_t zero = 0;
  uint8_t voxelize = 0;
  uint8_t visible = 1;
  uint8_t reflect = 0;
  uint8_t reflective = 0;
  uint8_t ssr = 0;
  uint8_t doublesided = 0;
  uint8_t flat = 0;
  uint8_t shadow_cast = 1;
  uint8_t shadow_receive = 1;
  uint8_t terminate_raytracing = 0;
  uint8_t reserved_flag = 0;
  uint8_t transparent = 0;
  uint8_t specular_vx_lighting = 1;
  uint8_t diffuse_vx_lighting = 1;
  uint8_t reproject_lighting = 1;
};

// One record of "MaterialPropertiesDataBuffer" (96 bytes, a wire format).
struct MaterialPropertiesEntry {
  float diffuse[3] = {};
  float transparency = 0.0f;
  float emissive[3] = {};
  float roughness = 0.0f;
  float triplanar_scale[3] = {};
  float reserved = 0.0f;
  float normal_factor = 0.0f;
  float emissive_factor = 0.0f;
  float temporal_accumulation = 0.0f;
  float shadowmap_bias = 0.0f;
  float metalness = 0.0f;
  int32_t texture_index[4] = {-1, -1, -1, -1};  // albedo, emissive, normal, metallic-roughness
  uint32_t flags = 0;
  uint32_t unused[2] = {};
};
static_assert(sizeof(MaterialPropertiesEntry) == 96);

// The 512 records (defaults before the first frame) and the per-draw matrices.
std::array<DrawMaterialRecord, kDrawMaterialRecords>& draw_material_records();
std::array<Matrix, kDrawMaterialRecords>& draw_matrices();
// The next draw index of this frame (frame_draw_count, then one more), or -1 when
// the table is full (one warning per frame); nothing is ever written past it.
int32_t deferred_draw_index_take();
// The entry flags of a record.
uint32_t material_entry_flags(const DrawMaterialRecord& record);
// Rebuilds the texture index map and "MaterialPropertiesDataBuffer" from the
// records below the frame's draw count; entries at and past it are zero.
void deferred_material_table_build();
// The entries of the last build (512).
const std::vector<MaterialPropertiesEntry>& deferred_material_entries();
// The flags any record of the bound "MaterialPropertiesDataBuffer" may carry: the
// union of the entry flags of the last build while its table is the one bound;
// every bit when the bound table came from elsewhere (nothing is known of it), so
// a pass skipped for a missing flag is skipped only when no pixel can carry it.
uint32_t deferred_material_flags_bound();

// ----- the lighting pass

// The members of the composite set-up block the scene player fills and the
// composite, the tiled ambient and the image-based light read
// ("DeferredCompositeSetupBuffer", shaders/deferred/composite_setup.glsl).
inline constexpr RecordMember kCompositeSetupMembers[] = {
    {"ambient", 0, 16},
    {"fill", 16, 16},
    {"fog_color", 32, 12},
    {"fog_color_blend", 44, 4},
    {"fog_range", 48, 4},
    {"fog_height", 52, 4},
    {"fog_height_density", 56, 4},
    {"vx_occlusion_strength", 60, 4},
    {"ssao_specular_from_diffuse", 64, 4},
    {"vx_illumination_strength", 68, 4},
    {"vx_illumination_base_strength", 72, 4},
    {"occlusion_base_strength", 76, 4},
    {"ssr_strength", 80, 4},
    {"ssao_intensity", 84, 4},
    {"fog_strength", 88, 4},
    {"fog_intensity", 92, 4},
    {"rt_strength", 96, 4},
    {"envmap_intensity", 100, 4},
    {"blend_mode", 104, 4},  // int
    {"new_frame_blend", 108, 4},
    {"clamp_gamma", 112, 4},
    {"unused0", 116, 4},
    {"unused1", 120, 4},
    {"unused2", 124, 4},
    {"jitter", 128, 8},
};
inline constexpr RecordLayout kCompositeSetupLayout{"DeferredCompositeSetupBuffer", kCompositeSetupMembers};
inline constexpr uint32_t kCompositeSetupBytes = 136;

// One 32-bit word of the set-up block: a member by name and, for a vector member,
// its component. Named at compile time: a name the table lacks, or a component
// past the member's end, does not compile.
//
//   setup.set("new_frame_blend", 1.0f);
//   setup.get({"jitter", 1});
struct CompositeSetupWord {
  uint32_t offset = 0;
  consteval CompositeSetupWord(const char* member, uint32_t component = 0) {
    const std::string_view name(member);
    for (const RecordMember& m : kCompositeSetupMembers) {
      if (name != m.name) continue;
      if (4 * component + 4 > m.size) throw "component past the end of the set-up block member";
      offset = m.offset + 4 * component;
      return;
    }
    throw "no such member of DeferredCompositeSetupBuffer";
  }
};

// The scene player's composite set-up block, bound unchanged as
// "DeferredCompositeSetupBuffer"; the deferred passes read a few of its members.
// Zero-filled; read and written by member name.
struct DeferredCompositeSetup {
  alignas(4) uint8_t bytes[kCompositeSetupBytes] = {};

  float get(CompositeSetupWord word) const {
    float value;
    std::memcpy(&value, bytes + word.offset, sizeof(value));
    return value;
  }
  int32_t get_int(CompositeSetupWord word) const {
    int32_t value;
    std::memcpy(&value, bytes + word.offset, sizeof(value));
    return value;
  }
  void set(CompositeSetupWord word, float value) { std::memcpy(bytes + word.offset, &value, sizeof(value)); }
  void set_int(CompositeSetupWord word, int32_t value) { std::memcpy(bytes + word.offset, &value, sizeof(value)); }

  float rt_strength() const { return get("rt_strength"); }
  float envmap_intensity() const { return get("envmap_intensity"); }
  float new_frame_blend() const { return get("new_frame_blend"); }
  float clamp_gamma() const { return get("clamp_gamma"); }
};
static_assert(sizeof(DeferredCompositeSetup) == kCompositeSetupBytes);
static_assert(kCompositeSetupMembers[std::size(kCompositeSetupMembers) - 1].offset +
                      kCompositeSetupMembers[std::size(kCompositeSetupMembers) - 1].size ==
                  kCompositeSetupBytes,
              "the member table ends where the block does");

// "DeferredRenderLightsParamsBuffer" (32 bytes).
struct DeferredLightsParams {
  float jitter[2] = {};      // the camera's projection m02 and m12
  float width = 0.0f;        // the "deferred_deep" framebuffer's size
  float height = 0.0f;
  int32_t light_count = 0;   // kept lights, at most 16
  float envmap_intensity = 0.0f;
  float raytrace_scale = 0.0f;  // width of the raytrace target / width of "deferred_deep"
  float rt_strength = 0.0f;
};
static_assert(sizeof(DeferredLightsParams) == 32);

// The raytracer's shared images the merge reads; a raytracer sets them for the
// frame. While any is null the merge is skipped (the lit image stays as the
// lights pass wrote it).
struct RaytracerImages {
  Texture* reflection_hits = nullptr;    // hit direction and primitive id of reflections
  Texture* transparency_hits = nullptr;  // the same for transparency
  Texture* shaded_reflection = nullptr;
  Texture* shaded_transparency = nullptr;
};
RaytracerImages& deferred_raytracer_images();

// The 1 x 1 black cube bound when no environment map is given ("EnvMapFallback").
Texture* deferred_envmap_fallback();

// The lighting pass of the frame's context into the current framebuffer (the
// destination deferred_render_begin pushed), with the frame's set-up block.
// `envmap` names an environment-map resource of the current project; `deep` is the
// context's G-buffer. Nothing without a context that owns its targets.
void deferredRenderLights(const DeferredFrame& frame, const std::string& envmap, GFXAPI::Framebuffer* deep);

// Builds the lighting programs (image-based lighting, every light, the merge of
// the raytraced results) into the device's deferred programs; nothing without a
// device.
void deferred_lighting_setup();
// The fallback cube and the IBL framebuffer released, the kept lights forgotten
// (the deferred renderer's shutdown).
void deferred_lighting_release();
