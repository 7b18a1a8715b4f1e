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

// ----- material textures
//
// The record's four texture indices point into "material_textures", the frame's
// material texture array. Passes that only test coverage (shadow maps, the
// partition's geometry, voxelization and raytracing inserts) leave them alone, so
// their programs need no texture array.
#if defined(MATERIAL_PROPERTIES_BINDING) && !defined(GEOMETRY_PASS) && !defined(SHADOWMAP_PASS) && \
    !defined(INSERT_PASS) && !defined(PARTITION_VOXELIZE) && !defined(RAYTRACE_PASS)
#define MATERIAL_TEXTURE_LOOKUPS 1
#endif

// Which of the record's textures the program reads. A drawing program's
// MATERIAL_EVALUATE_*_TEXTURE define of 0 says its draws have no such texture: the
// look-up, with its selection through the texture array (a comparison per element
// on the software rasteriser, which runs every branch), is left out. Without the
// define the record decides at run time.
#ifdef MATERIAL_TEXTURE_LOOKUPS
#ifndef MATERIAL_EVALUATE_ALBEDO_TEXTURE
#define MATERIAL_READS_ALBEDO 1
#elif MATERIAL_EVALUATE_ALBEDO_TEXTURE
#define MATERIAL_READS_ALBEDO 1
#endif
#ifndef MATERIAL_EVALUATE_EMISSIVE_TEXTURE
#define MATERIAL_READS_EMISSIVE 1
#elif MATERIAL_EVALUATE_EMISSIVE_TEXTURE
#define MATERIAL_READS_EMISSIVE 1
#endif
#ifndef MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE
#define MATERIAL_READS_METALIC_ROUGHNESS 1
#elif MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE
#define MATERIAL_READS_METALIC_ROUGHNESS 1
#endif
#ifndef MATERIAL_EVALUATE_NORMAL_TEXTURE
#define MATERIAL_READS_NORMAL 1
#elif MATERIAL_EVALUATE_NORMAL_TEXTURE
#define MATERIAL_READS_NORMAL 1
#endif
#if defined(MATERIAL_READS_ALBEDO) || defined(MATERIAL_READS_EMISSIVE) || defined(MATERIAL_READS_METALIC_ROUGHNESS) || \
    defined(MATERIAL_READS_NORMAL)
#define MATERIAL_READS_TEXTURES 1
#endif
#endif

#ifdef MATERIAL_TEXTURE_LOOKUPS
#ifndef MATERIAL_TEXTURES_DECLARED
#define MATERIAL_TEXTURES_DECLARED
#ifndef MATERIAL_TEXTURE_COUNT
#define MATERIAL_TEXTURE_COUNT 15
#endif
uniform sampler2D material_textures[MATERIAL_TEXTURE_COUNT];
#endif

// Where a fragment reads its textures: the UV set 0 ("Planar") or its local
// position times the triplanar scale, projected on the three local planes and
// blended by the squared components of the local normal ("TriPlanar"). The
// derivatives are taken here, in uniform control flow, and the look-ups use them
// explicitly.
struct MaterialTextureCoords {
  bool triplanar;
  vec2 uv;
  vec2 uv_dx;
  vec2 uv_dy;
  vec3 p;
  vec3 p_dx;
  vec3 p_dy;
  vec3 weights;
  vec3 world_dx;
  vec3 world_dy;
};

MaterialTextureCoords material_texture_coords(MaterialPropertiesGPU material) {
  MaterialTextureCoords c;
  c.triplanar = (material.flags & MATERIAL_FLAG_TRIPLANAR) != 0u;
  c.uv = v_uv0;
  c.uv_dx = dFdx(v_uv0);
  c.uv_dy = dFdy(v_uv0);
  c.p = v_local_position * material.triplanar_scale;
  c.p_dx = dFdx(c.p);
  c.p_dy = dFdy(c.p);
  vec3 n = v_local_normal;
  vec3 w = n * n;
  float sum = w.x + w.y + w.z;
  c.weights = sum > 1e-12 ? w / sum : vec3(0.0, 0.0, 1.0);
  c.world_dx = dFdx(v_world_position);
  c.world_dy = dFdy(v_world_position);
  return c;
}

// One element of the array. The software driver cannot index a sampler array
// with a run-time value, so the element is chosen by comparing against constants.
vec4 material_texture_element(int index, vec2 uv, vec2 dx, vec2 dy) {
  vec4 value = vec4(1.0);
  for (int k = 0; k < MATERIAL_TEXTURE_COUNT; ++k) {
    if (k == index) value = textureGrad(material_textures[k], uv, dx, dy);
  }
  return value;
}

// The texture at `index` under the record's mapping; white without one (a
// negative index, or one past the array this stage declares).
vec4 material_texture_read(int index, MaterialTextureCoords c) {
  if (index < 0 || index >= MATERIAL_TEXTURE_COUNT) return vec4(1.0);
  if (!c.triplanar) return material_texture_element(index, c.uv, c.uv_dx, c.uv_dy);
  vec4 value = vec4(0.0);
  if (c.weights.x > 0.0) value += c.weights.x * material_texture_element(index, c.p.yz, c.p_dx.yz, c.p_dy.yz);
  if (c.weights.y > 0.0) value += c.weights.y * material_texture_element(index, c.p.xz, c.p_dx.xz, c.p_dy.xz);
  if (c.weights.z > 0.0) value += c.weights.z * material_texture_element(index, c.p.xy, c.p_dx.xy, c.p_dy.xy);
  return value;
}

// A tangent-space normal (the texture's rgb as -1..1, x along u, y along v) in
// the frame the UV set spans on the surface, built from screen-space derivatives
// (the geometry carries no tangents). "normal factor" scales the tilt.
vec3 material_normal_from_texture(vec3 n, vec4 texel, float factor, MaterialTextureCoords c) {
  vec3 t_normal = texel.xyz * 2.0 - 1.0;
  t_normal.xy *= factor;
  vec3 dp2perp = cross(c.world_dy, n);
  vec3 dp1perp = cross(n, c.world_dx);
  vec3 t = dp2perp * c.uv_dx.x + dp1perp * c.uv_dy.x;
  vec3 b = dp2perp * c.uv_dx.y + dp1perp * c.uv_dy.y;
  float len2 = max(dot(t, t), dot(b, b));
  if (len2 < 1e-20) return n;  // no UV change across the fragment: no frame
  float inv = inversesqrt(len2);
  vec3 result = mat3(t * inv, b * inv, n) * t_normal;
  return dot(result, result) > 1e-12 ? normalize(result) : n;
}
#endif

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
#if defined(MATERIAL_TEXTURE_LOOKUPS) && defined(MATERIAL_READS_TEXTURES)
  {
    // Derivatives first: every fragment of the quad takes them, whatever it samples.
    MaterialTextureCoords coords = material_texture_coords(material);
#ifdef MATERIAL_READS_ALBEDO
    if (material.albedo_texture >= 0) {
      s.albedo *= material_texture_read(material.albedo_texture, coords);
    }
#endif
#ifdef MATERIAL_READS_EMISSIVE
    if (material.emissive_texture >= 0) {
      s.emissive *= material_texture_read(material.emissive_texture, coords).rgb;
    }
#endif
#ifdef MATERIAL_READS_METALIC_ROUGHNESS
    if (material.metalic_roughness_texture >= 0) {
      // Roughness in green, metalness in blue; both scale the record's values.
      vec4 mr = material_texture_read(material.metalic_roughness_texture, coords);
      s.roughness *= mr.g;
      s.metalness *= mr.b;
    }
#endif
#ifdef MATERIAL_READS_NORMAL
    if (material.normal_texture >= 0 && !coords.triplanar) {
      s.normal = material_normal_from_texture(world_normal, material_texture_read(material.normal_texture, coords),
                                              material.normal_factor, coords);
    }
#endif
  }
#endif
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
