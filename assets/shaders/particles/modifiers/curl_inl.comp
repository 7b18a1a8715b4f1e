// Curl: moves live particles along the curl of a noise field (divergence free, so
// particles swirl without bunching): by "strength" x region weight (see
// falloff_inl.comp) x running factor x time step per step. The field is sampled
// at position / "noise scale" and drifts with time by "noise speed". The normal
// form takes the curl of three value-noise potentials by central differences;
// the fast form of one cheaper analytic potential.
#ifndef CURL_INL
#define CURL_INL

#include <shaders/particles/modifiers/falloff_inl.comp>

struct ParticleModifierCurl_Params {
  vec3 position;
  int falloff;
  vec3 radius;
  int inverse_falloff;
  vec3 strength;
  float noise_speed;
  vec3 noise_scale;
};

float prt_curl_lattice(ivec3 c, uint channel) {
  return prt_modifier_random(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u ^
                             channel * 2654435761u);
}

float prt_curl_noise(vec3 x, uint channel) {
  const ivec3 i = ivec3(floor(x));
  const vec3 f = fract(x);
  const vec3 u = f * f * (3.0 - 2.0 * f);
  const float x00 = mix(prt_curl_lattice(i, channel), prt_curl_lattice(i + ivec3(1, 0, 0), channel), u.x);
  const float x10 = mix(prt_curl_lattice(i + ivec3(0, 1, 0), channel), prt_curl_lattice(i + ivec3(1, 1, 0), channel), u.x);
  const float x01 = mix(prt_curl_lattice(i + ivec3(0, 0, 1), channel), prt_curl_lattice(i + ivec3(1, 0, 1), channel), u.x);
  const float x11 = mix(prt_curl_lattice(i + ivec3(0, 1, 1), channel), prt_curl_lattice(i + ivec3(1, 1, 1), channel), u.x);
  return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z) * 2.0 - 1.0;
}

vec3 prt_curl_potential(vec3 x) {
  return vec3(prt_curl_noise(x, 0u), prt_curl_noise(x + vec3(31.4, 17.2, 5.9), 1u), prt_curl_noise(x - vec3(11.3, 43.7, 23.1), 2u));
}

vec3 prt_curl_of_noise(vec3 x) {
  const float e = 0.1;
  const vec3 dx = vec3(e, 0.0, 0.0), dy = vec3(0.0, e, 0.0), dz = vec3(0.0, 0.0, e);
  const vec3 px0 = prt_curl_potential(x - dx), px1 = prt_curl_potential(x + dx);
  const vec3 py0 = prt_curl_potential(x - dy), py1 = prt_curl_potential(x + dy);
  const vec3 pz0 = prt_curl_potential(x - dz), pz1 = prt_curl_potential(x + dz);
  return vec3((py1.z - py0.z) - (pz1.y - pz0.y), (pz1.x - pz0.x) - (px1.z - px0.z), (px1.y - px0.y) - (py1.x - py0.x)) /
         (2.0 * e);
}

// The curl of the potential (sin y cos z, sin z cos x, sin x cos y), in closed form.
vec3 prt_curl_of_waves(vec3 x) {
  const vec3 s = sin(x), c = cos(x);
  return vec3(-s.x * s.y - c.x * c.z, -s.y * s.z - c.x * c.y, -s.x * s.z - c.y * c.z);
}

float prt_curl_weight(ParticleModifierCurl_Params params, Particle p) {
  const float d = prt_region_distance(p.pos, params.position, params.radius);
  return prt_falloff_weight(d, params.falloff, params.inverse_falloff);
}

vec3 prt_curl_sample_point(ParticleModifierCurl_Params params, Particle p) {
  return p.pos / max(abs(params.noise_scale), vec3(1e-6)) + vec3(globals.time * params.noise_speed);
}

void particle_modifier_curl(ParticleModifierCurl_Params params, ParticleLifecycleParams lp, ModifierFactor mf,
                            inout Particle p, uint id) {
  const vec3 v = prt_curl_of_noise(prt_curl_sample_point(params, p));
  p.pos += v * params.strength * prt_curl_weight(params, p) * mf.factor * lp.time_step;
}

void particle_modifier_curl_fast(ParticleModifierCurl_Params params, ParticleLifecycleParams lp, ModifierFactor mf,
                                 inout Particle p, uint id) {
  const vec3 v = prt_curl_of_waves(prt_curl_sample_point(params, p));
  p.pos += v * params.strength * prt_curl_weight(params, p) * mf.factor * lp.time_step;
}

#endif
