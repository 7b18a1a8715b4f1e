#version 460
// Counts the live particles of a container and the bounds of their positions into
// "ParticleStatisticsBuffer" (the caller zeroes the count and sets the bounds to
// +/- the largest float before the dispatch). Positions are compared as ordered
// integers, so the bounds can be kept with atomics.
//
// One invocation per slot in groups of 64; a large dispatch is split over y.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include <shaders/particles/particle_common.glsl>

layout(std430) readonly buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };

layout(std430) buffer ParticleStatisticsBuffer {
  uint alive_count;
  int capacity;
  int padding0;
  int padding1;
  int bounds_min[4];  // ordered-integer form of the float positions
  int bounds_max[4];
} statistics;

int prt_ordered(float f) {
  int i = floatBitsToInt(f);
  return i >= 0 ? i : i ^ 0x7FFFFFFF;
}

void main() {
  const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint id = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (statistics.capacity <= 0 || id >= uint(statistics.capacity) || id >= uint(prt_states.length())) {
    return;
  }
  if (((prt_states[id].y >> 16) & PRT_FLAG_ALIVE) == 0u) {
    return;
  }
  atomicAdd(statistics.alive_count, 1u);
  for (int axis = 0; axis < 3; ++axis) {
    int v = prt_ordered(prt_positions[3u * id + uint(axis)]);
    atomicMin(statistics.bounds_min[axis], v);
    atomicMax(statistics.bounds_max[axis], v);
  }
}
