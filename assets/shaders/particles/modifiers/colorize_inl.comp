// Colorize: blends a live particle's colour toward a target colour, by the
// running factor x "Blend From Previous". The target is "Color", multiplied by
// the gradient at a position t when the node names a gradient (row >= 0). The
// gradient arrives as evenly spaced samples in "ParticleColorizeGradient".
//  - Instance Based: t is the particle's age over its lifetime;
//  - Noise Based: t is a smooth noise of the particle's position;
//  - Noise Based On Spawn: t is a per-slot random number, applied only in the
//    step the particle was born in;
//  - All: the average of the age and the noise.
// "Randomness" shifts t by up to half of itself per slot. The blend starts from
// the current colour, black, white, or (All) their average.
#ifndef COLORIZE_INL
#define COLORIZE_INL

struct ParticleModifierColorize_Params {
  vec4 color;
  int operation_mode;
  int blend_mode;
  int gradient_row;
  float randomness;
  float blend_from_previous;
};

uniform sampler2D s_Gradients;

float prt_colorize_hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return float(x >> 8) * (1.0 / 16777216.0);
}

float prt_colorize_lattice(ivec3 c) {
  return prt_colorize_hash(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u);
}

float prt_colorize_noise(vec3 x) {
  const ivec3 i = ivec3(floor(x));
  const vec3 f = fract(x);
  const vec3 u = f * f * (3.0 - 2.0 * f);
  const float x00 = mix(prt_colorize_lattice(i), prt_colorize_lattice(i + ivec3(1, 0, 0)), u.x);
  const float x10 = mix(prt_colorize_lattice(i + ivec3(0, 1, 0)), prt_colorize_lattice(i + ivec3(1, 1, 0)), u.x);
  const float x01 = mix(prt_colorize_lattice(i + ivec3(0, 0, 1)), prt_colorize_lattice(i + ivec3(1, 0, 1)), u.x);
  const float x11 = mix(prt_colorize_lattice(i + ivec3(0, 1, 1)), prt_colorize_lattice(i + ivec3(1, 1, 1)), u.x);
  return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z);
}

vec4 prt_colorize_gradient_at(int row, float t) {
  const float x = clamp(t, 0.0, 1.0) * 127.0;
  const int i0 = int(floor(x));
  const int i1 = min(i0 + 1, 127);
  const int r = clamp(row, 0, 255);
  return mix(texelFetch(s_Gradients, ivec2(i0, r), 0), texelFetch(s_Gradients, ivec2(i1, r), 0), x - float(i0));
}

void particle_modifier_colorize(ParticleModifierColorize_Params params, ModifierFactor mf, inout Particle p, uint id) {
  const float lifetime = prt_lifetime(p, prt_lifecycle.max_lifetime);
  const float age_t = lifetime > 0.0 ? p.age / lifetime : 0.0;
  const float noise_t = prt_colorize_noise(p.pos);
  const float spawn_t = prt_colorize_hash(id * 0x9e3779b9u + 0x2545f491u);
  const int mode = params.operation_mode;
  float t = mode == 1 ? noise_t : mode == 2 ? spawn_t : mode >= 3 ? 0.5 * (age_t + noise_t) : age_t;
  t += (prt_colorize_hash(id) - 0.5) * params.randomness;
  const vec4 target = params.gradient_row >= 0 ? params.color * prt_colorize_gradient_at(params.gradient_row, t) : params.color;
  const int blend = params.blend_mode;
  const vec4 base = blend == 1 ? vec4(0.0, 0.0, 0.0, p.color.a)
                  : blend == 2 ? vec4(1.0)
                  : blend >= 3 ? (p.color + vec4(0.0, 0.0, 0.0, p.color.a) + vec4(1.0)) / 3.0
                               : p.color;
  const bool applies = mode != 2 || p.age <= 0.0;
  const float amount = applies ? clamp(mf.factor * params.blend_from_previous, 0.0, 1.0) : 0.0;
  p.color = mix(base, target, amount);
}

#endif
