// The particle of one slot as the lifecycle program and its snippets see it, and
// the packing of the 16-byte state element of "ParticleStatesData":
//   word 0: velocity x and y as two half floats (x in the low half)
//   word 1: velocity z as a half float (low half), flags (high half: bit 0 alive,
//           bits 1 to 15 the particle's own lifetime in 32767ths of the
//           container's maximum; 0 means the maximum itself)
//   word 2: age in seconds (float bits)
//   word 3: colour as four unsigned normalised bytes (r in the low byte)
// A slot whose state is all zero is dead (the buffers are created zero-filled).
#ifndef PARTICLE_COMMON_GLSL
#define PARTICLE_COMMON_GLSL

#define PRT_FLAG_ALIVE 1u

struct Particle {
  vec3 pos;       // this step's position (written back at the end of the step)
  vec3 prev_pos;  // the slot's older position (equal to pos without position history)
  uint state;     // flags
  float age;
  vec3 velocity;
  vec4 color;
};

bool prt_is_alive(uint state) { return (state & PRT_FLAG_ALIVE) != 0u; }

Particle prt_unpack(vec3 pos, vec3 prev_pos, uvec4 packed_state) {
  Particle p;
  p.pos = pos;
  p.prev_pos = prev_pos;
  vec2 vxy = unpackHalf2x16(packed_state.x);
  vec2 vz = unpackHalf2x16(packed_state.y & 0xFFFFu);
  p.velocity = vec3(vxy, vz.x);
  p.state = packed_state.y >> 16;
  p.age = uintBitsToFloat(packed_state.z);
  p.color = unpackUnorm4x8(packed_state.w);
  return p;
}

uvec4 prt_pack_state(Particle p) {
  uvec4 s;
  s.x = packHalf2x16(p.velocity.xy);
  s.y = (packHalf2x16(vec2(p.velocity.z, 0.0)) & 0xFFFFu) | ((p.state & 0xFFFFu) << 16);
  s.z = floatBitsToUint(p.age);
  s.w = packUnorm4x8(clamp(p.color, 0.0, 1.0));
  return s;
}

// Makes the slot a new particle.
void prt_emit(inout Particle p, vec3 pos, vec3 velocity, vec4 color) {
  p.pos = pos;
  p.prev_pos = pos;
  p.velocity = velocity;
  p.color = color;
  p.age = 0.0;
  p.state = PRT_FLAG_ALIVE;
}

#define PRT_LIFETIME_SHIFT 1u
#define PRT_LIFETIME_STEPS 32767u

// Gives an alive particle its own lifetime (clamped to the container's maximum;
// a lifetime of 0 lasts one step).
void prt_set_lifetime(inout Particle p, float lifetime, float max_lifetime) {
  const float f = max_lifetime > 0.0 ? clamp(lifetime / max_lifetime, 0.0, 1.0) : 1.0;
  const uint q = max(1u, uint(round(f * float(PRT_LIFETIME_STEPS))));
  p.state = (p.state & PRT_FLAG_ALIVE) | (q << PRT_LIFETIME_SHIFT);
}

// The particle's lifetime in seconds.
float prt_lifetime(Particle p, float max_lifetime) {
  const uint q = (p.state >> PRT_LIFETIME_SHIFT) & PRT_LIFETIME_STEPS;
  return q == 0u ? max_lifetime : float(q) / float(PRT_LIFETIME_STEPS) * max_lifetime;
}

void prt_kill(inout Particle p) {
  p.state = 0u;
  p.age = 0.0;
  p.velocity = vec3(0.0);
}

#endif
