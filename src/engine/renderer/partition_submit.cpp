/*
 * Records the GPU work that copies one object's geometry into the partition: a point draw for its
 * transformed vertices, then compute passes for a surface's faces and, where wanted, the scene
 * box. Both entry points take their work sizes from indirect commands built from the instance
 * record and the geometry's info buffer. They share the partition's surface count, which names the
 * next free slot: the draw only reads it, while a submission reads and then advances it. An
 * object's draw therefore has to come before its submissions, so that both agree on its first
 * slot.
 */
#include "engine/renderer/partition_submit.h"

#include <cstring>

#include "engine/api/draw_indirect.h"
#include "engine/api/grd_compute.h"
#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/api/barriers.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "system/log.h"

namespace {

// Word of the geometry's info buffer where the per-surface values that size the submit dispatch
// begin. The surface index is added to it, so surface 2 reads word 46.
constexpr uint32_t kGeometryTrianglesWord = 44;

// Both parameter blocks start from these values, so the vertex draw and the face passes work with
// the same constants and limits.
void fill_constants(TransformGeometryParams* p) {
  p->constants[0] = 3;
  p->constants[1] = 2;
  p->constants[2] = 2;
  p->constants[3] = 0;
  p->limit_a = 30000000;
  p->limit_b = 50000000;
}

// Both lookups have to succeed; a non-negative index alone does not count as having normals.
bool has_normals(const GeometryInformation* geometry) {
  return geometry_attribute_index(geometry, "VTXNormals") >= 0 && geometry_find_attribute(geometry, "VTXNormals");
}

// The instance parameters both operations bind: the set's record, else the
// one-instance record {1, 3, 0, 1} in the frame's constant ring.
BufferBinding instance_params_of(const InstanceBufferSet* set) {
  return set ? set->params_binding : single_instance_params_binding();
}

// The params entry is written last and replaces any the set supplied, so the shader reads the same
// record that the indirect command was built from.
void instance_bindings_of(const InstanceBufferSet* set, BindingMap* map, const BufferBinding& params) {
  instance_bindings(map, set);
  (*map)["InstanceParamsBuffer"] = params;
}

// One compute pass of the program over the bindings: a 1 x 1 x 1 dispatch, or an
// indirect one from `indirect`. A missing program records nothing.
void compute_pass(Program* program, const BindingMap& bindings, const BufferBinding* indirect) {
  if (!program) return;
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return;
  BindBuffers(&ctx, &bindings);
  if (indirect) {
    render_context_dispatch_indirect(&ctx, indirect);
  } else {
    render_context_dispatch(&ctx, 1, 1, 1);
  }
  // Passes are recorded back to back and the later ones read what the earlier ones wrote, so the
  // barrier has to be recorded before this context ends.
  render_context_barrier_written(&ctx);
  render_context_end(&ctx);
}

// The counter rises on each refusal but only the step from 0 logs, so the message names just the
// first surface turned away.
void warn_refused(RaytracerPartition* partition, const std::string& name) {
  if (partition->refused_this_frame++ == 0) {
    LOG_WARN("Raytracer partition: more than %u surfaces this frame; <%s> and later ones are not submitted",
             kTransformedSlotCapacity, name.c_str());
  }
}

}  // namespace

// Accepts a null partition or object, which leaves the slots or has_normals at 0. It reads the
// surface counts without advancing them, so it has to run before the submission raises them, or
// the block would name the following slot.
TransformGeometryParams partition_submit_params(const RaytracerPartition* partition, const Object* object,
                                                int32_t surface_index, int32_t draw_record, bool raytraced,
                                                bool voxelized) {
  TransformGeometryParams p{};
  fill_constants(&p);
  // The field is unsigned, so a negative index becomes 0 here instead of wrapping to a huge value.
  p.surface_index = surface_index < 0 ? 0u : static_cast<uint32_t>(surface_index);
  p.slot = partition ? partition->surface_count : 0;
  p.slot_2 = partition ? partition->surface_count_2 : 0;
  p.raytraced = raytraced ? 1 : 0;
  p.voxelized = voxelized ? 1 : 0;
  p.draw_record = draw_record;
  p.has_normals = object && object->geometry && has_normals(object->geometry) ? 1 : 0;
  const bool from_raytraced = partition && partition->bbox_from_raytraced == 1;
  // A voxelized surface counts whatever the partition's setting. One that is only raytraced counts
  // while bbox_from_raytraced is exactly 1; with the setting at 0 this gives 0 and the surface-box
  // pass is skipped.
  p.contributes_to_box = (voxelized || (raytraced && from_raytraced)) ? 1 : 0;
  return p;
}

void partition_draw_transformed(Program* program, const BindingMap& caller_bindings, Object* object,
                                RaytracerPartition* partition, const InstanceBufferSet* set) {
  if (!partition || !object || !object->geometry || !object->geometry->info_buffer) return;
  // Returns without a warning, since the submission that follows reports the full partition
  // itself.
  if (partition->surface_count >= kTransformedSlotCapacity) return;
  GeometryInformation* geometry = object->geometry;

  // The first object of the frame starts from an empty location table.
  if (partition->surface_count == 0) {
    // Only a submission raises surface_count, so the clear is repeated by each further draw until
    // one surface has been taken. It uses its own context and ends with a barrier, so the zero
    // fill is complete before the draw below touches the table.
    RenderContext clear;
    if (render_context_begin(&clear)) {
      buffer_fill(&clear, partition->location_buffer->id, 0, static_cast<uint32_t>(kPartitionLocationBytes), 0);
      render_context_buffer_barriers(&clear, {buffer_binding_whole(partition->location_buffer)});
      render_context_end(&clear);
    }
  }

  const BufferBinding params = instance_params_of(set);
  const BufferBinding command = indirect_ring_alloc(kDrawArraysCommandBytes);
  if (!command.buffer) return;
  build_draw_points_indirect_from_geometry(command, params, buffer_binding_whole(geometry->info_buffer));

  RenderState state;
  render_state_default(&state);
  state.cull_mode = kCullNone;
  state.depth_compare = kCompareLessOrEqual;
  state.blend_op = kBlendOff;
  state.depth_test = 0;
  state.depth_write = 0;
  state.stencil_test = 0;
  state.conservative = 0;
  state.colour_write = 1;
  state.depth_range = 0;

  RenderContext ctx;
  if (!program || !BeginRenderGfx(&ctx, program, partition->framebuffer, &state)) return;
  if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);

  TransformGeometryParams block{};
  fill_constants(&block);
  // The slot that the object's first submitted surface will take. The fields not set here stay 0,
  // because this draw covers the whole object and not one surface.
  block.slot = partition->surface_count;
  block.has_normals = has_normals(geometry) ? 1 : 0;
  struct BaseMaterialProperties {
    float colour[4] = {1, 1, 1, 1};
    uint32_t zeros[5] = {0, 0, 0, 0, 0};
  } base;
  // Four floats and five words make 16 + 20 = 36 bytes; the struct is bound as raw bytes, so
  // padding would shift what the shader reads.
  static_assert(sizeof(BaseMaterialProperties) == 36);

  BindingMap own = global_property_bindings();
  instance_bindings_of(set, &own, params);
  own["TransformedDataLocationBuffer"] = buffer_binding_whole(partition->location_buffer);
  own["TransformedDataGeometryBuffer"] = buffer_binding_whole(partition->geometry_buffer);
  own["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
  own["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(&base, sizeof(base));
  // The caller's bindings go in first and the entries built here replace those of the same name,
  // so a caller cannot redirect the partition's buffers.
  BindingMap all = caller_bindings;
  binding_map_overwrite(&all, own);

  bind_material_textures(&ctx, material_texture_table());
  BindBuffers(&ctx, &all);
  render_context_draw_indirect(&ctx, kTopologyPoints, &command, 0);
  render_context_barrier_written(&ctx);
  render_context_end(&ctx);
}

int32_t partition_submit_surface(Object* object, const std::string& name, int32_t surface_index,
                                 RaytracerPartition* partition, int32_t draw_record, const InstanceBufferSet* set,
                                 bool raytraced, bool voxelized) {
  if (!partition || !object || !object->geometry || !object->geometry->info_buffer) return -1;
  GeometryInformation* geometry = object->geometry;
  // The range is tested before the vector is indexed. A refusal here uses up no slot, so the next
  // accepted surface gets the number this one would have had.
  if (surface_index < 0 || static_cast<std::size_t>(surface_index) >= geometry->surfaces.size() ||
      !geometry->surfaces[surface_index] || !geometry->surfaces[surface_index]->index_buffer) {
    LOG_ERROR("Raytracer partition: <%s> names no surface with indices; not submitted", name.c_str());
    return -1;
  }
  if (partition->surface_count >= kTransformedSlotCapacity) {
    warn_refused(partition, name);
    return -1;
  }
  const Surface* surface = geometry->surfaces[surface_index];

  const BufferBinding params = instance_params_of(set);
  const BufferBinding dispatch = indirect_ring_alloc(kDispatchCommandBytes);
  // Without ring space the prolog below still runs and the slot is still taken, but the face and
  // box passes are skipped.
  if (dispatch.buffer) {
    build_dispatch_indirect_from_buffer(dispatch, params, geometry->info_buffer,
                                        static_cast<int32_t>(kGeometryTrianglesWord) + surface_index);
  }

  // Taken before the counts advance, so block.slot equals the slot returned at the end.
  const TransformGeometryParams block =
      partition_submit_params(partition, object, surface_index, draw_record, raytraced, voxelized);
  BindingMap bindings = global_property_bindings();
  instance_bindings_of(set, &bindings, params);
  binding_map_overwrite(&bindings, voxel_occlusion_bindings(&partition->buffers));
  geometry_bindings_add(geometry, &bindings, "");
  bindings["IndexBuffer"] = buffer_binding_whole(surface->index_buffer);
  bindings["TransformedDataLocationBuffer"] = buffer_binding_whole(partition->location_buffer);
  bindings["TransformGeometryParamsBuffer"] = buffer_binding_inline(&block, sizeof(block));
  if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);

  // The prolog comes first because it records the ranges under which the submit pass stores the
  // faces.
  compute_pass(partition_program(PartitionProgram::kSubmitProlog), bindings, nullptr);
  if (dispatch.buffer) {
    compute_pass(partition_program(PartitionProgram::kSubmit), bindings, &dispatch);
    // Reuses the same dispatch command, so the box pass covers exactly the work size of the submit
    // pass.
    if (block.contributes_to_box) {
      BindingMap box = global_property_bindings();
      binding_map_overwrite(&box, voxel_occlusion_bindings(&partition->buffers));
      binding_map_overwrite(&box, bindings);
      compute_pass(partition_program(PartitionProgram::kSurfaceBox), box, &dispatch);
    }
  }

  // The capacity test above keeps this index below kTransformedSlotCapacity. Both counts move
  // together, and they move even when a program was missing, so slot numbers follow the accepted
  // calls and not the recorded passes.
  const uint32_t slot = partition->surface_count;
  partition->surface_names[slot] = name;
  partition->surface_count += 1;
  partition->surface_count_2 += 1;
  return static_cast<int32_t>(slot);
}
