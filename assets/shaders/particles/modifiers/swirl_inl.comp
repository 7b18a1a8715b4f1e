// Swirl: turns live particles about the axis through the centre. The turn per step
// is the angular velocity x the record's delta x the region weight x the running
// factor; the weight is 1 - falloff curve(d) inside the region (d in radii, see
// falloff_inl.comp), 0 outside, inverted by "Inverse Falloff". Per slot the
// velocity is lowered by up to "Velocity Randomness" of itself and the axis tilted
// by up to "Angle Randomness". The displacement of the turn is scaled per axis by
// "Scale".
#ifndef SWIRL_INL
#define SWIRL_INL

#include <shaders/materials/commons_curves.glsl>
#include <shaders/particles/modifiers/falloff_inl.comp>

struct ParticleModifierSwirl_Params {
  vec3 position;
  int falloff_curve_row;
  vec3 radius;
  int inverse_falloff;
  float angular_velocity;
  float velocity_randomness;
  float time_step;
  float angle_randomness;
  vec3 axis;
  float pad0;
  vec3 scale;
  float pad1;
};

vec3 prt_rotate_about(vec3 v, vec3 axis, float angle) {
  const float c = cos(angle), s = sin(angle);
  return v * c + cross(axis, v) * s + axis * dot(axis, v) * (1.0 - c);
}

void particle_modifier_swirl(ParticleModifierSwirl_Params params, ParticleLifecycleParams lp, ModifierFactor mf,
                             inout Particle p, uint id) {
  const float d = prt_region_distance(p.pos, params.position, params.radius);
  const float inside = d < 1.0 ? 1.0 - curve_value(params.falloff_curve_row, d) : 0.0;
  const float weight = params.inverse_falloff != 0 ? 1.0 - inside : inside;
  const vec3 jitter = vec3(prt_modifier_random(id * 3u), prt_modifier_random(id * 3u + 1u),
                           prt_modifier_random(id * 3u + 2u)) - 0.5;
  const vec3 tilted = params.axis + 2.0 * params.angle_randomness * jitter;
  const vec3 axis = length(tilted) > 1e-6 ? normalize(tilted) : vec3(0.0, 0.0, 1.0);
  const float speed = params.angular_velocity * (1.0 - params.velocity_randomness * prt_modifier_random(id ^ 0x5bd1e995u));
  const float angle = speed * params.time_step * weight * mf.factor;
  const vec3 offset = p.pos - params.position;
  p.pos += (prt_rotate_about(offset, axis, angle) - offset) * params.scale;
}

#endif
