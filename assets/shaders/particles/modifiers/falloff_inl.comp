// The region weight shared by the particle modifiers with a position and a radius:
// d is the distance from the centre measured in radii (1 on the ellipsoid's
// surface). Inside, the weight falls from 1 at the centre to 0 at the surface by
// the falloff; outside it is 0. "Inverse Falloff" turns the weight into 1 - weight.
#ifndef PARTICLE_FALLOFF_INL
#define PARTICLE_FALLOFF_INL

float prt_region_distance(vec3 pos, vec3 centre, vec3 radius) {
  const vec3 r = max(abs(radius), vec3(1e-6));
  return length((pos - centre) / r);
}

// Falloff modes: 0 linear, 1 quadratic, 2 smoothstep.
float prt_falloff_weight(float d, int mode, int inverse) {
  const float x = clamp(d, 0.0, 1.0);
  const float shaped = mode == 1 ? x * x : mode == 2 ? smoothstep(0.0, 1.0, x) : x;
  const float w = d < 1.0 ? 1.0 - shaped : 0.0;
  return inverse != 0 ? 1.0 - w : w;
}

uint prt_modifier_hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

float prt_modifier_random(uint x) { return float(prt_modifier_hash(x) >> 8) * (1.0 / 16777216.0); }

#endif
