#version 460
// One snapshot of a container into the ribbon history: every particle's position
// goes into the ring at `first_index` + its index (the ring slot of the newest
// sample, plus the container's offset), and its ribbon state is updated:
//   x: samples of the particle's current life held by the ring (1 for a particle
//      first seen alive, one more for each new slot while it lives, 0 when dead)
//   y: bit 0 set while the particle was alive at the last snapshot
// The ribbon draw collapses samples older than x onto the oldest one held, so a
// new particle's ribbon starts where the particle was first seen.
//
// One invocation per particle in groups of 64; a large dispatch is split over y.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include <shaders/particles/particle_common.glsl>

layout(std430) readonly buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };
layout(std430) buffer RibbonPositionsData { float ribbon_positions[]; };
layout(std430) buffer RibbonStatesData { uvec2 ribbon_states[]; };

layout(std140) uniform ParticleSnapshotParamsBuffer {
  int first_index;
  int count;
  int new_slot;
  int container_offset;
} snapshot;

void main() {
  const uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint id = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  if (snapshot.count <= 0 || id >= uint(snapshot.count) || id >= uint(prt_states.length()) ||
      3u * id + 2u >= uint(prt_positions.length())) {
    return;
  }
  const uint state_at = uint(max(snapshot.container_offset, 0)) + id;
  const uint at = uint(max(snapshot.first_index, 0)) + id;
  if (state_at >= uint(ribbon_states.length()) || 3u * at + 2u >= uint(ribbon_positions.length())) {
    return;
  }
  const bool alive = ((prt_states[id].y >> 16) & PRT_FLAG_ALIVE) != 0u;
  uvec2 s = ribbon_states[state_at];
  if (!alive) {
    s = uvec2(0u);
  } else if ((s.y & 1u) == 0u) {
    s = uvec2(1u, 1u);
  } else if (snapshot.new_slot != 0) {
    s.x = min(s.x + 1u, 0x7FFFFFFFu);
  }
  ribbon_states[state_at] = s;
  ribbon_positions[3u * at] = prt_positions[3u * id];
  ribbon_positions[3u * at + 1u] = prt_positions[3u * id + 1u];
  ribbon_positions[3u * at + 2u] = prt_positions[3u * id + 2u];
}
