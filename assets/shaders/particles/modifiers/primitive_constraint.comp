#version 460
// The primitive constraint: pulls every live particle that is outside the
// ellipsoid of radii "size" round the origin toward its surface point (the point
// on the surface along the line to the centre), by the fraction
// clamp("strength" x time step, 0, 1) per step: strength 1 closes the gap in one
// second, and a fraction of 1 puts the particle on the surface. Particles inside
// are left alone. Velocities are kept.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include <shaders/particles/particle_common.glsl>

layout(std430) buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };

layout(std140) uniform PrimitiveConstraintParams {
  vec3 size;
  float fraction;
  int capacity;
  int primitive;  // 0 sphere
  int pad0;
  int pad1;
} constraint;

void main() {
  const uint id = gl_GlobalInvocationID.x;
  if (constraint.capacity <= 0 || id >= uint(constraint.capacity) || 3u * id + 2u >= uint(prt_positions.length()) ||
      id >= uint(prt_states.length())) {
    return;
  }
  if (((prt_states[id].y >> 16) & PRT_FLAG_ALIVE) == 0u) {
    return;
  }
  const vec3 pos = vec3(prt_positions[3u * id], prt_positions[3u * id + 1u], prt_positions[3u * id + 2u]);
  const vec3 radii = max(abs(constraint.size), vec3(1e-6));
  const float d = length(pos / radii);
  if (d <= 1.0) {
    return;
  }
  const vec3 target = pos / d;
  const vec3 moved = mix(pos, target, clamp(constraint.fraction, 0.0, 1.0));
  prt_positions[3u * id] = moved.x;
  prt_positions[3u * id + 1u] = moved.y;
  prt_positions[3u * id + 2u] = moved.z;
}
