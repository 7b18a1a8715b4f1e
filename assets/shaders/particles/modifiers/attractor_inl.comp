// The attractor: moves every live particle straight toward the point by
// "Velocity" x time step x factor per step, never closer than "Radius" to it (a
// particle already inside that shell stays put); a negative velocity pushes
// particles away.
#ifndef ATTRACTOR_INL
#define ATTRACTOR_INL

struct ParticleModifierAttractor_Params {
  vec3 position;
  float radius;
  float velocity;
};

void particle_modifier_attractor(ParticleModifierAttractor_Params params, ModifierFactor mf, ParticleLifecycleParams lp,
                                 inout Particle p, uint id) {
  const vec3 to_point = params.position - p.pos;
  const float dist = length(to_point);
  const float move = params.velocity * lp.time_step * mf.factor;
  const float room = max(dist - max(params.radius, 0.0), 0.0);
  const vec3 dir = dist > 1e-6 ? to_point / dist : vec3(0.0);
  p.pos += dir * min(move, room);
}

#endif
