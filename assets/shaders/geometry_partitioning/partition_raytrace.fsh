// Raytrace partition. The counting pass counts the faces that touch each grid
// cell; the insert pass links each face into its cell's list (node = face,
// previous head).
#include "../materials/material_fragment.glsl"
#include "partition_grid.glsl"

layout(std430) buffer FacesLinkedListTailsBuffer { uint heads[]; } faces_tails;

#if defined(PARTITION_RAYTRACE_COUNTING_PASS) || defined(GEOMETRY_PASS)
void main() {
  atomicAdd(faces_tails.heads[partition_cell(v_world_position)], 1u);
}
#else
layout(std430) buffer FacesLinkedListBuffer { uint count; uint nodes[]; } faces_list;

void main() {
  uint node = atomicAdd(faces_list.count, 1u);
  uint previous = atomicExchange(faces_tails.heads[partition_cell(v_world_position)], node);
  faces_list.nodes[2u * node] = uint(gl_PrimitiveID);
  faces_list.nodes[2u * node + 1u] = previous;
}
#endif
