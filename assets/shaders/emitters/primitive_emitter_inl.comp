// The record of the primitive and screen emitters and how they start a particle.
// A new particle gets a place from a per-slot, per-frame random sequence (seeded
// by the record's seed), no velocity, the record's colour and its own lifetime:
// "lifetime" shortened by up to "lifetime randomness" of itself.
//  - primitive: a point of the unit sphere (radius 1) or unit cube (-0.5..0.5),
//    on its surface with "perimeter only", placed by the record's model matrix;
//  - screen: a point of the unit cube around the origin.
#ifndef PRIMITIVE_EMITTER_INL
#define PRIMITIVE_EMITTER_INL

struct ParticleEmitterPrimitive_Params {
  mat4 model;
  vec4 color;
  vec3 half_size;
  int perimeter_only;
  int primitive;  // 0 sphere, 1 cube
  float lifetime;
  float lifetime_randomness;
  float emission_count;
  float seed;
  int pending;
  int pad0;
  int pad1;
};

uint prt_emitter_hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Four numbers in [0, 1) for a slot in this frame.
vec4 prt_emitter_random(uint slot, float seed, int frame) {
  uint h = prt_emitter_hash(slot * 0x9e3779b9u ^ floatBitsToUint(seed) ^ prt_emitter_hash(uint(frame) + 0x632be5abu));
  vec4 r;
  for (int i = 0; i < 4; ++i) {
    h = prt_emitter_hash(h + uint(i) * 0x85ebca6bu);
    r[i] = float(h >> 8) * (1.0 / 16777216.0);
  }
  return r;
}

vec3 prt_emitter_sphere_point(vec4 r, bool surface) {
  const float z = r.x * 2.0 - 1.0;
  const float a = r.y * 6.28318530718;
  const float s = sqrt(max(0.0, 1.0 - z * z));
  const vec3 dir = vec3(s * cos(a), s * sin(a), z);
  return dir * (surface ? 1.0 : pow(r.z, 1.0 / 3.0));
}

vec3 prt_emitter_cube_point(vec4 r, bool surface) {
  vec3 q = r.xyz - 0.5;
  // On the surface: push the point onto the face of its axis r.w picks.
  const int axis = min(int(r.w * 3.0), 2);
  const float face = q[axis] < 0.0 ? -0.5 : 0.5;
  q[axis] = surface ? face : q[axis];
  return q;
}

void prt_emitter_start(ParticleEmitterPrimitive_Params params, float max_lifetime, vec3 pos, vec4 r, inout Particle p) {
  prt_emit(p, pos, vec3(0.0), params.color);
  const float lifetime = max(0.0, params.lifetime * (1.0 - params.lifetime_randomness * fract(r.w * 7.31 + r.x)));
  prt_set_lifetime(p, lifetime, max_lifetime);
}

void particle_emitter_primitive_emit(ParticleEmitterPrimitive_Params params, ParticleLifecycleParams lp, inout Particle p,
                                     uint id) {
  const vec4 r = prt_emitter_random(id, params.seed, globals.frame);
  const bool surface = params.perimeter_only != 0;
  const vec3 local = params.primitive >= 1 ? prt_emitter_cube_point(r, surface) : prt_emitter_sphere_point(r, surface);
  const vec3 pos = (params.model * vec4(local, 1.0)).xyz;
  prt_emitter_start(params, lp.max_lifetime, pos, r, p);
}

void particle_emitter_screen_emit(ParticleEmitterPrimitive_Params params, ParticleLifecycleParams lp, inout Particle p,
                                  uint id) {
  const vec4 r = prt_emitter_random(id, params.seed, globals.frame);
  const vec3 pos = (params.model * vec4(r.xyz - 0.5, 1.0)).xyz;
  prt_emitter_start(params, lp.max_lifetime, pos, r, p);
}

#endif
