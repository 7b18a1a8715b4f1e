// The record of the instances emitter and how it starts a particle from an
// instance: at the instance's translation plus a random offset of up to
// "position randomness" along each axis of the instance's own frame, without
// velocity, with the record's colour and its own lifetime ("lifetime" shortened by
// up to "lifetime randomness" of itself).
#ifndef INSTANCES_EMITTER_INL
#define INSTANCES_EMITTER_INL

struct ParticleEmitterInstances_Params {
  vec4 color;
  vec3 half_size;
  float lifetime;
  vec3 position_randomness;
  float lifetime_randomness;
  float emission_count;
  float seed;
  int pending;
  int random_source_instance;
};

// A pseudo-random number in [0, 1) of a float.
float random(float x) {
  uint h = floatBitsToUint(x);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return float(h >> 8) * (1.0 / 16777216.0);
}

void particle_emitter_instances_emit(ParticleEmitterInstances_Params params, vec4 row0, vec4 row1, vec4 row2,
                                     inout Particle p, uint id) {
  const float base = float(id) + params.seed * 0.6180339887;
  const vec3 r = vec3(random(base + 0.11), random(base + 0.37), random(base + 0.73));
  const vec3 local = (r - 0.5) * 2.0 * params.position_randomness;
  const vec3 pos = vec3(dot(row0.xyz, local) + row0.w, dot(row1.xyz, local) + row1.w, dot(row2.xyz, local) + row2.w);
  prt_emit(p, pos, vec3(0.0), params.color);
  const float lifetime = max(0.0, params.lifetime * (1.0 - params.lifetime_randomness * random(base + 0.91)));
  prt_set_lifetime(p, lifetime, prt_lifecycle.max_lifetime);
}

#endif
