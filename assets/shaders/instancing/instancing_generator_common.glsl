// What the instancing generator programs share: the instance set they write (its
// record as a storage block, so emitted instances are counted atomically into
// instance_count), the thread index of a dispatch that the GPU layer may split over
// y, emitting one instance, and the rotation of the node transforms.
#ifndef INSTANCING_GENERATOR_COMMON_GLSL
#define INSTANCING_GENERATOR_COMMON_GLSL

#include <shaders/instance_modifiers/instance_modifier_common.glsl>

layout(std430) buffer InstanceParamsBuffer {
  int buffer_capacity;
  int stride;
  int indices_per_instance;
  int instance_count;
} instance_params;

layout(std430) buffer InstanceTransformBuffer { vec4 rows[]; } instance_transforms;
layout(std430) buffer InstanceColorBuffer { uint words[]; } instance_colors;  // two halves per word
layout(std430) buffer InstanceHashBuffer { uint hashes[]; } instance_hashes;
layout(std430) buffer InstanceFlipbookCardBuffer { uint cards[]; } instance_cards;

// Every generator runs groups of 64 threads (the node code sizes its dispatches by
// that). Declared here, ahead of generator_thread_index(): gl_WorkGroupSize read
// before the declaration is the default size 1, and every row of groups past the
// first of a split dispatch would then redo the first row's threads shifted by one
// group count instead of its own.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// Large dispatches are split over y by the GPU layer.
uint generator_thread_index() {
  return gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

// Takes the next free slot and writes the instance there; nothing (and no count)
// once the set's buffers are full.
void generator_emit(InstanceData d) {
  const uint capacity = min(uint(max(instance_params.buffer_capacity, 0)), uint(instance_transforms.rows.length()) / 3u);
  const uint slot = uint(atomicAdd(instance_params.instance_count, 1));
  if (slot >= capacity) {
    atomicAdd(instance_params.instance_count, -1);
    return;
  }
  instance_transforms.rows[3u * slot] = d.m0;
  instance_transforms.rows[3u * slot + 1u] = d.m1;
  instance_transforms.rows[3u * slot + 2u] = d.m2;
  instance_colors.words[2u * slot] = packHalf2x16(d.color.xy);
  instance_colors.words[2u * slot + 1u] = packHalf2x16(d.color.zw);
  instance_hashes.hashes[slot] = d.hash;
  instance_cards.cards[slot] = d.flipbook_card;
}

// The rotation of Euler angles in radians, Ry(y) * Rx(x) * Rz(z), as the node
// transforms build it on the CPU.
mat3 generator_euler(vec3 a) {
  const float cx = cos(a.x), sx = sin(a.x);
  const float cy = cos(a.y), sy = sin(a.y);
  const float cz = cos(a.z), sz = sin(a.z);
  const vec3 r0 = vec3(sy * sx * sz + cy * cz, sy * sx * cz - cy * sz, sy * cx);
  const vec3 r1 = vec3(cx * sz, cx * cz, -sx);
  const vec3 r2 = vec3(cy * sx * sz - sy * cz, cy * sx * cz + sy * sz, cy * cx);
  return transpose(mat3(r0, r1, r2));
}

// An instance whose transform is the 3 x 3 part `m` with the translation `t`.
InstanceData generator_instance(mat3 m, vec3 t, vec4 color, uint hash) {
  InstanceData d;
  const mat3 rows = transpose(m);
  d.m0 = vec4(rows[0], t.x);
  d.m1 = vec4(rows[1], t.y);
  d.m2 = vec4(rows[2], t.z);
  d.color = color;
  d.hash = hash;
  d.flipbook_card = 0u;
  return d;
}

#endif
