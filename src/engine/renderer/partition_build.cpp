/*
 * Rebuilds the raytracer's grid partition on the GPU from the transformed scene geometry.
 * partition_build clears the markers, finishes the bounding box and initialises the buffers; when
 * enabled it then rasterises to count faces, allocates cells and rasterises again to insert, and
 * it ends with the readback cycle. Both rasterisations share raster_slots and differ in the
 * material, and their draw commands come from a compute step. The steps hand data on through the
 * partition's buffers and marker image, so the compute and raster steps end with a barrier on what
 * they wrote, and their order matters.
 */
#include "engine/renderer/partition_build.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"

namespace {

constexpr int32_t kMaterialPassZero = 0;

// global_property_bindings plus voxel_occlusion_bindings of the partition.
BindingMap set_a(RaytracerPartition* partition) {
  BindingMap map = global_property_bindings();
  binding_map_overwrite(&map, voxel_occlusion_bindings(&partition->buffers));
  return map;
}

// Runs one compute pass in a context of its own. A null program or a failed begin drops the step
// without a result, so the caller carries on with whatever the buffers held before.
void compute_step(Program* program, const BindingMap& bindings, const TextureBindingMap* textures, uint32_t x,
                  uint32_t y, uint32_t z) {
  if (!program) return;
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return;
  if (textures) BindTextures(&ctx, textures);
  BindBuffers(&ctx, &bindings);
  render_context_dispatch(&ctx, x, y, z);
  // Makes the writes of this dispatch visible to the step that follows, which reads the same
  // buffers.
  render_context_barrier_written(&ctx);
  render_context_end(&ctx);
}

void clear_grid_markers(RaytracerPartition* partition) {
  ProfileScope scope("Raytracer:Partition:Clear");
  RenderContext ctx;
  if (!render_context_begin(&ctx)) return;
  const VkClearColorValue zero{};
  // Levels 0 and 2 are the ones raster_slots binds as images, so both must start a build at zero
  // or marks of the previous build would remain.
  texture_clear_color(&ctx, partition->grid_markers->id, 0, &zero);
  texture_clear_color(&ctx, partition->grid_markers->id, 2, &zero);
  render_context_image_barrier(&ctx, partition->grid_markers->id);
  render_context_end(&ctx);
}

void finalize_box(RaytracerPartition* partition) {
  ProfileScope scope("Raytracer:Partition:BoundingBox");
  TransformGeometryParams block{};
  // slot holds the surface count here, not the index of one surface.
  block.slot = partition->surface_count;
  block.box_pass = 1;
  block.bbox_from_raytraced = partition->bbox_from_raytraced;
  for (int v = 0; v < 4; ++v) {
    for (int k = 0; k < 3; ++k) block.bounds[v][k] = partition->bounds[v][k];
    // Each bound has three components but takes a row of four floats in the block; the fourth is
    // set to zero.
    block.bounds[v][3] = 0.0f;
  }
  BindingMap bindings = set_a(partition);
  // Set after set_a so that the partition's geometry_buffer is what this name refers to, whatever
  // set_a put there.
  bindings["TransformedDataGeometryBuffer"] = buffer_binding_whole(partition->geometry_buffer);
  bindings["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
  compute_step(partition_program(PartitionProgram::kFinalizeBox), bindings, nullptr, 1, 1, 1);
}

RenderState raster_state(const PartitionBuildSettings& settings) {
  RenderState state;
  render_state_default(&state);
  state.cull_mode = kCullNone;
  state.depth_compare = kCompareLessOrEqual;
  state.blend_op = kBlendOff;
  state.stencil_test = 0;
  // Depth is neither tested nor written, so faces hidden behind others still produce fragments and
  // reach the grid. Culling is off for the same reason: a face counts whichever way it is turned.
  state.depth_test = 0;
  state.depth_write = 0;
  state.depth_range = 1;
  state.conservative = partition_build_conservative(settings) ? 1 : 0;
  state.colour_write = 1;
  return state;
}

// One rasterisation of every slot with the material (the count or the insert pass).
void raster_slots(RaytracerPartition* partition, const PartitionBuildSettings& settings, Material* material) {
  const uint32_t count = partition->surface_count;
  // Room for one indirect command per slot, from the ring. Without a region nothing is drawn in
  // this pass.
  const BufferBinding region = indirect_ring_alloc(count * kDrawElementsCommandBytes);
  if (!region.buffer) return;
  // This compute step fills the commands on the GPU, so it has to run before the graphics pass
  // opens below; its closing barrier comes before the draws that read them.
  partition_generate_draw_indirect_raytrace(partition, region);

  const RenderState state = raster_state(settings);
  // Identity at model, model-view, its inverse transpose, projection and camera world.
  uint8_t transform[528] = {};
  // Each offset is the start of a 64-byte matrix, the last one ending at byte 512 of 528. Indices
  // 0, 5, 10 and 15 are the diagonal; the bytes between the matrices stay zero.
  for (uint32_t offset : {0u, 192u, 256u, 320u, 448u}) {
    float* m = reinterpret_cast<float*>(transform + offset);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
  }
  BindingMap bindings = global_property_bindings();
  bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
  binding_map_overwrite(&bindings, set_a(partition));
  TextureBindingMap images;
  binding_descriptor_init_level(&images["imGridMarkers0"], partition->grid_markers, 0);
  binding_descriptor_init_level(&images["imGridMarkers2"], partition->grid_markers, 2);

  RenderContext ctx;
  if (!material || !BeginRenderGfx(&ctx, material, kMaterialPassZero, partition->framebuffer, &state)) return;
  for (uint32_t i = 0; i < count; ++i) {
    debug_marker_begin(&ctx, fmt::format("Instance {0}", i));
    // The first word tells the shader which slot it draws. It changes with each draw, which is why
    // the buffers are bound again inside the loop.
    const uint32_t draw_params[4] = {i, 0, 0, 0};
    bindings["PartitionGeometryDrawParamsBuffer"] = buffer_binding_inline(draw_params, sizeof(draw_params));
    BindBuffers(&ctx, &bindings);
    BindTextures(&ctx, &images);
    // Slot i takes its command i * kDrawElementsCommandBytes into the region, so slot 0 reads at
    // the start and slot 3 three commands further on.
    render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, partition->index_buffer, &region,
                                         i * kDrawElementsCommandBytes);
    debug_marker_end(&ctx);
  }
  render_context_barrier_written(&ctx);
  render_context_end(&ctx);
}

void count_faces(RaytracerPartition* partition, const PartitionBuildSettings& settings) {
  ProfileScope scope("Raytracer:Partition:Count");
  debug_marker_begin_now("Raytracer:Partition:Count");
  // The push and pop bracket the pass so that the caller's framebuffer is current again
  // afterwards, also when there are no surfaces and nothing is drawn.
  fbPush();
  fbMakeCurrent(partition->framebuffer);
  if (partition->surface_count > 0) raster_slots(partition, settings, settings.count_material);
  fbPop();
  debug_marker_end_now();
}

void allocate_cells(RaytracerPartition* partition) {
  ProfileScope scope("Raytracer:Partition:Allocate");
  debug_marker_begin_now("Raytracer:Partition:Allocate");
  TextureBindingMap textures;
  binding_descriptor_init(&textures["s_grid_marker"], partition->grid_markers, kSamplerNearestMipsBorder);
  // Samples the grid markers, so it belongs between the count pass and the insert pass. The
  // dispatch is 16 x 16 x 128 groups whatever the number of surfaces.
  compute_step(partition_program(PartitionProgram::kAllocate), set_a(partition), &textures, 16, 16, 128);
  debug_marker_end_now();
}

void insert_faces(RaytracerPartition* partition, const PartitionBuildSettings& settings) {
  fbPush();
  fbMakeCurrent(partition->framebuffer);
  RenderContext label;
  // This context only carries the debug label and stays open while raster_slots opens its own. If
  // it cannot begin, the label is skipped and the faces are still inserted.
  const bool labelled = render_context_begin(&label);
  if (labelled) debug_marker_begin(&label, "raytracerfxPartitionGeometryBuffer");
  if (partition->surface_count > 0) {
    ProfileScope scope("Raytracer:Partition:Render");
    raster_slots(partition, settings, settings.insert_material);
  }
  if (labelled) {
    debug_marker_end(&label);
    render_context_end(&label);
  }
  fbPop();
}

}  // namespace

// The setting is a float used as a switch: 1 turns counting, allocation and insertion on, while 0
// and exactly 0.5 leave them off.
bool partition_build_counts_faces(const PartitionBuildSettings& settings) { return settings.enabled > 0.5f; }

bool partition_build_conservative(const PartitionBuildSettings& settings) {
  // Methods from 2 upwards rasterise conservatively; 1.9 does not.
  return settings.voxelization_method >= 2.0f;
}

void partition_generate_draw_indirect(RaytracerPartition* partition, const BufferBinding& region, bool raytrace,
                                      bool voxelize) {
  Program* program = partition_program(PartitionProgram::kGenerateDrawIndirect);
  if (!partition || !program || !region.buffer) return;
  TransformGeometryParams block{};
  block.slot = partition->surface_count;
  block.raytraced = raytrace ? 1 : 0;
  block.voxelized = voxelize ? 1 : 0;
  BindingMap bindings = global_property_bindings();
  // Starts from voxel_light_bindings rather than set_a, which adds "VoxelLightBuffer" to the same
  // partition buffers.
  binding_map_overwrite(&bindings, voxel_light_bindings(&partition->buffers));
  bindings["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
  bindings["TransformedDataDrawIndirectParamsBuffer"] = region;
  // A single group is dispatched for the whole region, with the number of surfaces handed over in
  // block.slot.
  compute_step(program, bindings, nullptr, 1, 1, 1);
}

void partition_generate_draw_indirect_raytrace(RaytracerPartition* partition, const BufferBinding& region) {
  RenderContext label;
  // The label has its own context, and its failure does not stop the commands from being
  // generated. The voxelize variant below works the same way with the two flags exchanged.
  const bool labelled = render_context_begin(&label);
  if (labelled) debug_marker_begin(&label, "GenerateDrawElementsIndirectRaytrace");
  partition_generate_draw_indirect(partition, region, true, false);
  if (labelled) {
    debug_marker_end(&label);
    render_context_end(&label);
  }
}

void partition_generate_draw_indirect_voxelize(RaytracerPartition* partition, const BufferBinding& region) {
  RenderContext label;
  const bool labelled = render_context_begin(&label);
  if (labelled) debug_marker_begin(&label, "GenerateDrawElementsIndirectVoxelize");
  partition_generate_draw_indirect(partition, region, false, true);
  if (labelled) {
    debug_marker_end(&label);
    render_context_end(&label);
  }
}

void partition_build(RaytracerPartition* partition, const PartitionBuildSettings& settings) {
  if (!partition) return;
  ProfileScope whole("Raytracer:Partition", true);
  clear_grid_markers(partition);
  finalize_box(partition);
  {
    ProfileScope scope("Raytracer:Partition:Initialize");
    compute_step(partition_program(PartitionProgram::kInitialize), set_a(partition), nullptr, 16, 16, 16);
  }
  // With counting off, the clear, box and initialise steps have still run, so the grid is left
  // reset and not filled with old faces.
  const bool counting = partition_build_counts_faces(settings);
  if (counting) count_faces(partition, settings);
  // With no surfaces there is nothing to allocate; insert_faces is still called but then only
  // switches the framebuffer and sets its label.
  if (counting && partition->surface_count > 0) allocate_cells(partition);
  if (counting) insert_faces(partition, settings);
  // Runs for each build with a partition, whether or not faces were inserted, and comes last so
  // that it follows the passes recorded above.
  partition_readback_cycle(partition);
}
