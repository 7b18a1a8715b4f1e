// Kill: a live particle dies when its age is within [min, max] lifetime and the
// running factor is within "Factor Range" of "Factor Base" (so a factor chain
// before it, 1 inside a region, kills what is inside).
#ifndef KILL_INL
#define KILL_INL

struct ParticleModifierKill_Params {
  float factor_base;
  float factor_range;
  float min_lifetime;
  float max_lifetime;
};

void particle_modifier_kill(ParticleModifierKill_Params params, ModifierFactor mf, inout Particle p, uint id) {
  const bool in_age = p.age >= params.min_lifetime && p.age <= params.max_lifetime;
  const bool in_factor = abs(mf.factor - params.factor_base) <= params.factor_range;
  if (in_age && in_factor) {
    prt_kill(p);
  }
}

#endif
