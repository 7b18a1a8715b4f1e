// The fragment side of the materials: the material record of the draw, the
// override hooks of the material block and the G-buffer packing.
#ifndef MATERIAL_FRAGMENT_GLSL
#define MATERIAL_FRAGMENT_GLSL

#include "material_common.glsl"

MATERIAL_VARYINGS(in, )

// Per draw (36 bytes, inline data).
layout(std140) uniform BaseMaterialPropertiesBuffer {
  vec4 color;
  ivec3 reserved;
  int draw_index;
  uint tag_mask;
} base_material;

#ifdef MATERIAL_PROPERTIES_BINDING
layout(std140) uniform MaterialPropertiesDataBuffer { MaterialPropertiesGPU records[512]; } material_table;

MaterialPropertiesGPU material_record() { return material_table.records[clamp(base_material.draw_index, 0, 511)]; }
#else
MaterialPropertiesGPU material_record() {
  MaterialPropertiesGPU m;
  m.diffuse = base_material.color.rgb;
  m.transparency = 1.0 - base_material.color.a;
  m.emissive = vec3(0.0);
  m.roughness = 1.0;
  m.triplanar_scale = vec3(1.0);
  m.reserved = 0.0;
  m.normal_factor = 0.0;
  m.emissive_factor = 1.0;
  m.temporal_accumulation = 1.0;
  m.shadowmap_bias = 0.0;
  m.metalness = 0.0;
  m.albedo_texture = -1;
  m.emissive_texture = -1;
  m.normal_texture = -1;
  m.metalic_roughness_texture = -1;
  m.flags = 0u;
  m.unused0 = 0u;
  m.unused1 = 0u;
  return m;
}
#endif

// ----- the fragment stage's snippet chain
//
// A consumer that places a modifier-factor chain here gets, in the chain's
// scope, what the factor snippets read: `vtx_input` (the fragment's local
// position `vLocalPos`, its world position relative to the camera
// `vCameraRelativeWorldPos` and its local `normal`), `modifier_factor` (the
// local position and factor 1, as the vertex stage starts it), `cs_transforms`
// (the drawn node's model matrix and the instance's transform) and the element
// indexes: the instance, and no geometry vertex (~0u). The chain runs at the
// start of material_surface() in every pass but the partition's geometry pass,
// whose draw binds only the vertex chain. Nothing reads the factor it leaves.
#if defined(INLINE_FRAGMENT_MODIFIERS_TRANSFORM_LOCAL_BLOCK) && !defined(GEOMETRY_PASS)
#define MATERIAL_FRAGMENT_MODIFIERS 1
#endif

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct FragmentInput {
  vec4 vLocalPos;
  vec4 vCameraRelativeWorldPos;
  vec3 normal;
};

int modifier_instance_index = 0;
uint modifier_vertex_index = 0xFFFFFFFFu;

#inline <INLINE_FRAGMENT_MODIFIERS_PARAMS_BLOCK>

#ifdef MATERIAL_FRAGMENT_MODIFIERS
void material_fragment_modifiers() {
  modifier_instance_index = v_instance;
  FragmentInput vtx_input;
  vtx_input.vLocalPos = vec4(v_local_position, 1.0);
  vtx_input.vCameraRelativeWorldPos = vec4(v_world_position - transform_params.camera_position, 1.0);
  vtx_input.normal = v_local_normal;
  ModifierFactor modifier_factor;
  modifier_factor.position = v_local_position;
  modifier_factor.factor = 1.0;
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = transform_params.model;
  cs_transforms.mat_local_to_instance =
      transpose(mat4(v_instance_row0, v_instance_row1, v_instance_row2, vec4(0.0, 0.0, 0.0, 1.0)));
  cs_transforms.mat_local_to_model_inv = inverse(transform_params.model);
#inline <INLINE_FRAGMENT_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
}
#endif

// The node's override snippet: each hook it enables defines its macro.
#inline <INLINE_MATERIAL_OVERRIDE>

// Octahedral normal in two 16-bit halves of one 32-bit word.
uint pack_normal(vec3 n) {
  n /= max(abs(n.x) + abs(n.y) + abs(n.z), 1e-6);
  vec2 e = n.z >= 0.0 ? n.xy : (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  return packSnorm2x16(e);
}

struct SurfaceValues {
  vec4 albedo;
  vec3 emissive;
  vec3 normal;
  float roughness;
  float metalness;
  bool discarded;
};

SurfaceValues material_surface() {
#ifdef MATERIAL_FRAGMENT_MODIFIERS
  material_fragment_modifiers();
#endif
  MaterialPropertiesGPU material = material_record();
  SurfaceValues s;
  vec3 world_normal = normalize(v_world_normal);
  if ((material.flags & MATERIAL_FLAG_FLAT) != 0u) {
    world_normal = normalize(cross(dFdx(v_world_position), dFdy(v_world_position)));
  }
  s.albedo = vec4(material.diffuse, 1.0 - material.transparency) * v_color;
  s.emissive = material.emissive * material.emissive_factor;
  s.normal = world_normal;
  s.roughness = material.roughness;
  s.metalness = material.metalness;
  s.discarded = false;
#ifdef MATERIAL_OVERRIDE_ALBEDO
  s.albedo = getMaterialAlbedo(s.albedo, material, v_world_position, v_local_position, world_normal, v_local_normal);
#endif
#ifdef MATERIAL_OVERRIDE_EMISSIVE
  s.emissive = getMaterialEmissive(s.emissive, material, v_world_position, v_local_position, world_normal,
                                   v_local_normal);
#endif
#ifdef MATERIAL_OVERRIDE_ROUGHNESS
  s.roughness = getMaterialRoughness(s.roughness, material, v_world_position, v_local_position, world_normal,
                                     v_local_normal);
#endif
#ifdef MATERIAL_OVERRIDE_METALNESS
  s.metalness = getMaterialMetalness(material, v_world_position, v_local_position, world_normal, v_local_normal);
#endif
#ifdef MATERIAL_OVERRIDE_NORMAL
  s.normal = getMaterialNormal(s.normal, material, v_world_position, v_local_position, world_normal, v_local_normal);
#endif
#ifdef MATERIAL_OVERRIDE_DISCARD
  s.discarded = getMaterialDiscard(material, v_world_position, v_local_position, world_normal, v_local_normal);
#endif
  return s;
}

#endif
