// Noise kill: a live particle dies where a smooth value noise of its position
// (scaled by "noise scale") x its region weight (see falloff_inl.comp) is above
// 1 - "noise kill range": range 0 kills nothing, range 1 kills everything with a
// weight of 1.
#ifndef NOISE_KILL_INL
#define NOISE_KILL_INL

#include <shaders/particles/modifiers/falloff_inl.comp>

struct ParticleModifierNoiseKill_Params {
  vec3 position;
  int falloff;
  vec3 radius;
  int inverse_falloff;
  vec3 noise_scale;
  float noise_kill_range;
};

float prt_value_noise_lattice(ivec3 c) {
  return prt_modifier_random(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u);
}

// Smooth value noise in [0, 1].
float prt_value_noise(vec3 x) {
  const ivec3 i = ivec3(floor(x));
  const vec3 f = fract(x);
  const vec3 u = f * f * (3.0 - 2.0 * f);
  const float x00 = mix(prt_value_noise_lattice(i), prt_value_noise_lattice(i + ivec3(1, 0, 0)), u.x);
  const float x10 = mix(prt_value_noise_lattice(i + ivec3(0, 1, 0)), prt_value_noise_lattice(i + ivec3(1, 1, 0)), u.x);
  const float x01 = mix(prt_value_noise_lattice(i + ivec3(0, 0, 1)), prt_value_noise_lattice(i + ivec3(1, 0, 1)), u.x);
  const float x11 = mix(prt_value_noise_lattice(i + ivec3(0, 1, 1)), prt_value_noise_lattice(i + ivec3(1, 1, 1)), u.x);
  return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}

void particle_modifier_noise_kill(ParticleModifierNoiseKill_Params params, inout Particle p, uint id) {
  const float d = prt_region_distance(p.pos, params.position, params.radius);
  const float weight = prt_falloff_weight(d, params.falloff, params.inverse_falloff);
  const float n = prt_value_noise(p.pos / max(abs(params.noise_scale), vec3(1e-6))) * weight;
  if (weight > 0.0 && n > 1.0 - params.noise_kill_range) {
    prt_kill(p);
  }
}

#endif
