// Texture displace: projects a texture onto the region and displaces the
// vertices by its red channel minus "Noise Base" (optionally its absolute
// value), times "Strength" per axis and the region's falloff, along the vertex
// normal or radially from the region's centre.
//
// Mapping, in region space with the region's extent (Radius) mapped to 0..1:
//  - planar ("UV Mapping Plane"): YZ (u = y, v = z), XZ (u = x, v = z) or XY
//    (u = x, v = y);
//  - radial: u the angle about the region's z axis, v the elevation;
// then scaled about the middle by "Scale". Sampling repeats. "Smooth
// Displacement" filters between texels, otherwise the nearest texel is read. A
// texture stored top row first is read with v flipped.
//
// The texture is the albedo texture of the draw record the node registered in
// the frame's material table ("MaterialPropertiesDataBuffer"), an index into
// "material_textures"; without a texture the vertices stay where they are.
#ifndef TEXTURE_DISPLACE_MODIFIER_GLSL
#define TEXTURE_DISPLACE_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/vertex_modifiers/vertex_modifier_region.glsl>
#include <shaders/materials/material_common.glsl>

#ifndef VERTEX_MATERIAL_TABLE_DECLARED
#define VERTEX_MATERIAL_TABLE_DECLARED
layout(std140) uniform MaterialPropertiesDataBuffer { MaterialPropertiesGPU records[512]; } vertex_material_table;
#endif
#ifndef MATERIAL_TEXTURES_DECLARED
#define MATERIAL_TEXTURES_DECLARED
// With "s_Curves" this stays within the 16 sampled images per stage that every
// device offers. A frame whose material table holds more textures binds the
// first ones; a texture past the array is out of this node's reach (it then
// leaves the vertices alone).
#ifndef MATERIAL_TEXTURE_COUNT
#define MATERIAL_TEXTURE_COUNT 15
#endif
uniform sampler2D material_textures[MATERIAL_TEXTURE_COUNT];
#endif

struct VertexModifierTextureDisplaceParams {
  VertexModifierRegionTransforms transforms;  // 0
  vec3 strength;                              // 384
  float base;                                 // 396
  vec3 scale;                                 // 400: x, y used
  int inverse_falloff;                        // 412
  vec3 position;                              // 416
  int displacement_mode;                      // 428
  vec3 radius;                                // 432
  int absolute_value;                         // 444
  int falloff_curve;                          // 448: curve row
  int texture_draw_index;                     // 452
  int radial_mapping;                         // 456
  int smooth_displacement;                    // 460
  int mapping_plane;                          // 464: 0 YZ, 1 XZ, 2 XY
  int reserved0;                              // 468
  int reserved1;                              // 472
  int reserved2;                              // 476
  int texture_orientation;                    // 480: rows stored top first
  int reserved3;                              // 484
  int reserved4;                              // 488
  float reserved_one;                         // 492
};

vec2 texture_displace_uv(VertexModifierTextureDisplaceParams params, vec3 q) {
  vec3 n = q / max(abs(params.radius), vec3(1e-6));
  vec2 uv;
  if (params.radial_mapping != 0) {
    vec3 d = dot(n, n) > 1e-12 ? normalize(n) : vec3(0.0, 0.0, 1.0);
    uv = vec2(atan(d.y, d.x) / 6.2831853 + 0.5, asin(clamp(d.z, -1.0, 1.0)) / 3.1415927 + 0.5);
  } else {
    vec2 plane = params.mapping_plane == 0 ? n.yz : (params.mapping_plane == 1 ? n.xz : n.xy);
    uv = plane * 0.5 + 0.5;
  }
  uv = (uv - 0.5) * params.scale.xy + 0.5;
  if (params.texture_orientation != 0) uv.y = 1.0 - uv.y;
  return uv;
}

// The index into "material_textures" of the node's texture, -1 without one.
int texture_displace_texture(VertexModifierTextureDisplaceParams params) {
  if (params.texture_draw_index <= 0 || params.texture_draw_index > 511) return -1;
  int index = vertex_material_table.records[params.texture_draw_index].albedo_texture;
  return index >= 0 && index < MATERIAL_TEXTURE_COUNT ? index : -1;
}

// One texture of the array, read with a constant index: the software driver's
// shader compiler has crashed on a vertex stage that indexes the sampler array
// with a value read from a buffer.
float texture_displace_read(sampler2D t, bool smooth_read, vec2 uv) {
  if (smooth_read) return textureLod(t, uv, 0.0).r;
  ivec2 size = textureSize(t, 0);
  ivec2 texel = ivec2(floor(fract(uv) * vec2(size)));
  return texelFetch(t, clamp(texel, ivec2(0), size - 1), 0).r;
}

float texture_displace_sample(VertexModifierTextureDisplaceParams params, int index, vec2 uv) {
  const bool smooth_read = params.smooth_displacement != 0;
  float value = 0.0;
  for (int k = 0; k < MATERIAL_TEXTURE_COUNT; ++k) {
    if (k == index) value = texture_displace_read(material_textures[k], smooth_read, uv);
  }
  return value;
}

void vertex_modifier_texture_displace_apply(VertexModifierTextureDisplaceParams params,
                                            inout VertexInput vtx_input) {
  int index = texture_displace_texture(params);
  if (index < 0) return;
  vec3 p = vtx_input.pos.xyz;
  vec3 q = region_point(params.transforms, p);
  float w = region_falloff(q, params.radius, params.falloff_curve, params.inverse_falloff);
  float v = texture_displace_sample(params, index, texture_displace_uv(params, q)) - params.base;
  if (params.absolute_value != 0) v = abs(v);
  vec3 direction = vtx_input.normal;
  if (params.displacement_mode == DISPLACEMENT_MODE_RADIAL) {
    vec3 r = p - region_centre(params.transforms);
    direction = dot(r, r) > 1e-12 ? normalize(r) : vtx_input.normal;
  }
  vtx_input.pos.xyz += direction * params.strength * (v * w);
}

#endif
