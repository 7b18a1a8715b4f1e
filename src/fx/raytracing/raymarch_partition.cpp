/*
 * Gathers the voxel resources a raymarch draw reads and writes them into the caller's binding
 * maps. raymarch_partition_inputs picks the source and fills gaps, and raymarch_partition_bind
 * turns the struct it returned into named entries. The struct holds plain pointers and owns none
 * of them.
 */
#include "fx/raytracing/raymarch_partition.h"

#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/scene/geometry.h"
#include "fx/instancing/instancing_partition.h"

RaymarchPartitionInputs raymarch_partition_inputs(RenderContext* ctx) {
  RaymarchPartitionInputs inputs;
  const InstancingPartition* partition = instancing_partition_current();
  // Both volumes must exist for the partition to count. With only one of them the partition's
  // buffers are passed over too, so real buffers never pair with a substitute volume.
  if (partition && partition->voxel_colors && partition->voxel_occupancy) {
    inputs.buffers = partition->buffers;
    inputs.voxel_colors = partition->voxel_colors;
    inputs.voxel_occupancy = partition->voxel_occupancy;
  } else {
    inputs.stand_in = true;
    inputs.voxel_colors = texture_fallback(ctx, kFallbackWhite3D);
    inputs.voxel_occupancy = inputs.voxel_colors;
  }
  // A partition buffer that is missing (or every one, without a partition) is bound
  // to the zeroed stand-in rather than left out.
  GpuBuffer* zero = geometry_dummy_attribute_buffer_ensure();
  // The loop walks the addresses of the members, so the assignment below changes the struct itself
  // and not a copy of the pointer.
  for (GpuBuffer** b : {&inputs.buffers.bounding_boxes, &inputs.buffers.transformed_geometry,
                        &inputs.buffers.transformed_index, &inputs.buffers.transformed_faces,
                        &inputs.buffers.voxel_light, &inputs.buffers.voxel_occlusion,
                        &inputs.buffers.faces_linked_list, &inputs.buffers.faces_linked_list_tails,
                        &inputs.buffers.transformed_data_location}) {
    if (!*b) *b = zero;
  }
  return inputs;
}

void raymarch_partition_bind(const RaymarchPartitionInputs& inputs, BindingMap* buffers,
                             TextureBindingMap* textures) {
  if (buffers) {
    for (const auto& [name, binding] : voxel_light_bindings(&inputs.buffers)) (*buffers)[name] = binding;
  }
  if (!textures) return;
  if (inputs.voxel_colors) {
    // One volume goes under two names: nearest sampling for single voxels, linear sampling with
    // mips for blended reads.
    binding_descriptor_init(&(*textures)["s_voxel_colors"], inputs.voxel_colors, kSamplerNearestClamp);
    binding_descriptor_init(&(*textures)["s_voxel_colors_filtered"], inputs.voxel_colors,
                            kSamplerLinearMipsClampAniso);
  }
  if (inputs.voxel_occupancy) {
    binding_descriptor_init(&(*textures)["s_voxel_occupancy"], inputs.voxel_occupancy, kSamplerNearestClamp);
    binding_descriptor_init(&(*textures)["s_voxel_occupancy_filtered"], inputs.voxel_occupancy,
                            kSamplerLinearMipsClampAniso);
  }
}
