// Gerstner waves: a sum of trochoidal waves travelling in the region's x-z plane
// and lifting along its y axis, weighted by the running factor.
//
// Octave i (of "Wave Octaves") has the wave length L_i = "Wave Length" times
// "Wave Octave Scale" to the power i, the wave number k_i = 2 pi / L_i and the
// direction (cos a, sin a) over (x, z) from table entry i modulo 64 (the entry
// holds half(cos a) << 16 | half(sin a)). At the region point q scaled by
// "Domain Scale" (x), its phase is
//   theta_i = k_i (d_i . x.xz) - "Phase" sqrt(9.81 k_i)
// (deep-water speed, so longer waves travel faster) and its offset
//   (d_i.x A_i cos theta_i, A_i sin theta_i, d_i.y A_i cos theta_i),  A_i = "Wave Steepness" / k_i.
// The sum is scaled per axis by "Strength" and carried back from region space.
#ifndef GERSTNER_WAVES_MODIFIER_GLSL
#define GERSTNER_WAVES_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/vertex_modifiers/vertex_modifier_region.glsl>

struct VertexModifierGerstnerWavesParams {
  VertexModifierRegionTransforms transforms;  // 0
  uvec4 directions[16];                       // 384: 64 packed directions
  vec4 phase;                                 // 640: all four equal
  vec3 domain_scale;                          // 656
  vec3 strength;                              // 672
  vec3 position;                              // 688
  int reserved0;                              // 700
  int reserved1;                              // 704
  int reserved2;                              // 708
  int reserved3;                              // 712
  float wave_length;                          // 716
  float wave_steepness;                       // 720
  int octaves;                                // 724: 1 to 128
  float octave_scale;                         // 728
};

// The offset of the waves at the region point q.
vec3 gerstner_waves_offset(VertexModifierGerstnerWavesParams params, vec3 q) {
  vec3 x = q * params.domain_scale;
  vec3 offset = vec3(0.0);
  float wave_length = params.wave_length;
  int octaves = clamp(params.octaves, 1, 128);
  for (int i = 0; i < octaves; ++i) {
    int entry = i & 63;
    vec2 sin_cos = unpackHalf2x16(params.directions[entry >> 2][entry & 3]);
    vec2 d = vec2(sin_cos.y, sin_cos.x);
    float k = 6.2831853 / max(wave_length, 1e-6);
    float theta = k * dot(d, x.xz) - params.phase.x * sqrt(9.81 * k);
    float a = params.wave_steepness / k;
    float c = cos(theta);
    offset += vec3(d.x * a * c, a * sin(theta), d.y * a * c);
    wave_length *= params.octave_scale;
  }
  return offset * params.strength;
}

void vertex_modifier_gerstner_waves_apply(VertexModifierGerstnerWavesParams params,
                                          inout ModifierFactor modifier_factor, inout VertexInput vtx_input) {
  vec3 q = region_point(params.transforms, vtx_input.pos.xyz);
  vec3 offset = gerstner_waves_offset(params, q) * modifier_factor.factor;
  vtx_input.pos.xyz += region_vector_back(params.transforms, offset);
}

#endif
