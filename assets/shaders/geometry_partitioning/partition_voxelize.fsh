// Voxelisation: marks the grid cells the surface covers (one bit per cell).
#include "../materials/material_fragment.glsl"
#include "partition_grid.glsl"

layout(std430) buffer VoxelOcclusionBuffer { uint bits[]; } voxel_occlusion;

void main() {
  if (material_surface().discarded) {
    discard;
  }
  uint cell = partition_cell(v_world_position);
  atomicOr(voxel_occlusion.bits[cell >> 5u], 1u << (cell & 31u));
}
