/*
 * Runs the compute dispatch that turns voxel data into instances, and the node plumbing around it.
 * Process queues a request that calls instancing_voxelizer_generate with the camera, model and
 * pass. That step publishes an empty set first, then checks that a scene player, a voxelizer and
 * the partition's textures are there, and only then sizes the set, packs the parameter record and
 * dispatches. The count, resolution and boundary helpers read the parameters afresh at each call,
 * so an edit takes effect at the next step without a cache to invalidate.
 */
#include "fx/instancing/instancingvoxelizerfx.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingVoxelizerGizmoBox = 0;
// A unit box centred on the origin; the boundary matrix stretches and moves it. With a size of
// 1000 and a centre of 0, the corner at 0.5 lands at 500.
const float kInstancingVoxelizerGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};

void texture_binding(TextureBindingMap* map, const char* name, const Texture* t, int32_t sampler) {
  // A null texture adds no entry, so the name stays unbound instead of holding an empty
  // descriptor.
  if (!t) return;
  binding_descriptor_init(&(*map)[name], t, sampler);
}

// The parameters in saved order.
const NodeParam kInstancingVoxelizerParams[] = {
    {.name = "Sample Color", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Boundary From Voxelizer", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Boundary Position", .type = ParamType::Vec3},
    {.name = "Boundary Dimensions", .type = ParamType::Vec3, .def = {1000.0f, 1000.0f, 1000.0f}},
    {.name = "Color Sampling LOD", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 4.0f},
    {.name = "Occupancy Sampling LOD", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 4.0f},
    {.name = "Occupancy Threshold", .type = ParamType::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    {.name = "Base Scale", .type = ParamType::Vec3, .def = {0.1f, 0.1f, 0.1f}},
    {.name = "Scale Factor", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "Resolution", .type = ParamType::Vec3, .def = {64.0f, 64.0f, 64.0f}},
    {.name = "Max Instances", .type = ParamType::Int, .def = {100000.0f}},
    {.name = "Debug", .type = ParamType::Text, .display_only = true},
};

}  // namespace

instancingvoxelizerfx::instancingvoxelizerfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  // The rest of the code finds a parameter by its InstancingVoxelizerParam row, so a row added to
  // or moved in this table must change in that enum too.
  declare(kInstancingVoxelizerParams);
  generator_finish(this, kVoxelizerInstancingInitialCount, true, kVoxelizerInstancingShaderPath);
}

bool instancingvoxelizerfx::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  // The flag is stored as a float, so below 0.5 counts as off. Only then does the node own its box
  // and hand out cvars to edit.
  const bool own = param(InstancingVoxelizerParam::BoundaryFromVoxelizer)->value[0] < 0.5f;
  *position_out = own ? param(InstancingVoxelizerParam::BoundaryPosition) : nullptr;
  *rotation_out = nullptr;
  *scale_out = own ? param(InstancingVoxelizerParam::BoundaryDimensions) : nullptr;
  return true;
}

void instancingvoxelizerfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        // The callback holds the bare node pointer, so the node has to outlive the queued request.
        instancing_voxelizer_generate(this, camera, model, pass);
      },
      this, instancing_voxelizer_boundary(this));
  render_pass_request_add(requests, request);
}

// Both the record and the cell count of the dispatch come from here, which keeps the grid the
// shader walks equal to the one scheduled.
std::array<int32_t, 3> instancing_voxelizer_resolution(const instancingvoxelizerfx* node) {
  return generator_grid_resolution(*node->param(InstancingVoxelizerParam::Resolution));
}

namespace {

// Warnings said once per run.
struct InstancingVoxelizerWarnings {
  // Set once Max Instances has been clamped; shared by the nodes of this type, so the first one to
  // warn silences the others.
  bool count = false;
  bool grid = false;
};

}  // namespace

uint32_t instancing_voxelizer_count(const instancingvoxelizerfx* node) {
  bool& warned = process_state<InstancingVoxelizerWarnings>().count;
  return generator_capped_count(node,
                                generator_at_least_one(node->param(InstancingVoxelizerParam::MaxInstances)->value[0]),
                                "Voxelizer", "instances", &warned);
}

Matrix instancing_voxelizer_boundary(const instancingvoxelizerfx* node) {
  return generator_box_matrix(*node->param(InstancingVoxelizerParam::BoundaryPosition),
                              *node->param(InstancingVoxelizerParam::BoundaryDimensions));
}

std::array<uint8_t, kVoxelizerInstancingRecordBytes> instancing_voxelizer_record(const instancingvoxelizerfx* node) {
  namespace P = InstancingVoxelizerParam;
  // Zero-filled, so reserved0 and the fourth component of each vec4 member stay 0 where only three
  // floats are written.
  std::array<uint8_t, kVoxelizerInstancingRecordBytes> record{};
  const RecordWriter rec{record, kVoxelizerInstancingLayout, node->name};
  record_put_float(rec, "color_sampling_lod", node->param(P::ColorLod)->value[0]);
  record_put_float(rec, "occupancy_sampling_lod", node->param(P::OccupancyLod)->value[0]);
  record_put_float(rec, "occupancy_threshold", node->param(P::OccupancyThreshold)->value[0]);
  record_put_int(rec, "boundary_from_voxelizer", record_bool(*node->param(P::BoundaryFromVoxelizer)));
  const std::array<int32_t, 3> res = instancing_voxelizer_resolution(node);
  record_put_int(rec, "resolution_x", res[0]);
  record_put_int(rec, "resolution_y", res[1]);
  record_put_int(rec, "resolution_z", res[2]);
  const float* position = node->param(P::BoundaryPosition)->value;
  const float* dimensions = node->param(P::BoundaryDimensions)->value;
  float min[3];
  // The parameter holds the centre while the record wants the lower corner: a centre of 0 and a
  // size of 1000 give -500.
  for (uint32_t k = 0; k < 3; ++k) min[k] = position[k] - dimensions[k] * 0.5f;
  record_put_floats(rec, "boundary_min", min, 3);
  record_put_floats(rec, "boundary_dimensions", dimensions, 3);
  record_put_floats(rec, "base_scale", node->param(P::BaseScale)->value, 3);
  record_put_floats(rec, "scale_factor", node->param(P::ScaleFactor)->value, 3);
  return record;
}

void instancing_voxelizer_generate(instancingvoxelizerfx* node, Camera* camera, const Matrix* model,
                                   Renderer::Pass pass) {
  // Other passes return before touching skipped, so the reason left by the last Deferred step
  // stays readable.
  if (pass != Renderer::Deferred || !node->set) return;
  // Cleared up front; each branch that refuses to dispatch fills it in again.
  node->skipped.clear();
  generator_rebuild_step(node);
  Matrix world;
  matrix_identity(world);
  if (model) world = *model;
  // Pushed ahead of the checks below, so the box is still shown to the gizmo while nothing can be
  // dispatched.
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, instancing_voxelizer_boundary(node), world,
                                                        kInstancingVoxelizerGizmoBounds, kInstancingVoxelizerGizmoBox);
  debug_marker_begin_now(fmt::format("Instancing:Voxelizer: {0}", label_name(node->name)));
  InstanceBufferSet* set = node->set;
  const bool voxelizer = instancing_project_has_voxelizer();
  // Nothing lives until a dispatch counts it.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(set->count), kInstanceTransformRows, 0, 0});
  const InstancingPartition* partition = instancing_partition_current();
  // A missing player is reported ahead of a missing voxelizer when both are absent.
  if (!current_scene_player() || !voxelizer) {
    node->skipped = !current_scene_player() ? "no current scene player" : "no voxelizer node";
  } else if (!partition || !partition->voxel_occupancy || !partition->voxel_colors) {
    node->skipped = "no raytracer partition";
    instancing_partition_warn_missing(node, "voxels from");
  } else {
    ProfileScope scope(fmt::format("Instancing:Voxelizer:{0}", label_name(node->name)));
    const std::array<uint8_t, kVoxelizerInstancingRecordBytes> record = instancing_voxelizer_record(node);
    const uint32_t n = instancing_voxelizer_count(node);
    // The buffers must have room for n instances before the parameters announce n to the shader.
    instance_buffers_resize(set, n);
    instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
    const std::array<int32_t, 3> res = instancing_voxelizer_resolution(node);
    bool& grid_warned = process_state<InstancingVoxelizerWarnings>().grid;
    // Counted in 64 bits because a large resolution overflows 32: 4096 cells per axis make
    // 68,719,476,736. Zero means the grid was refused.
    const uint64_t cells = generator_grid_cells(node, res, kVoxelizerCellsMax, "Voxelizer", &grid_warned);
    if (cells == 0) {
      node->skipped = "grid too large";
    } else {
      // A local copy, so the additions do not leak into the global bindings. Later writes win:
      // voxel light bindings replace globals of the same name, and the generator record goes in
      // last.
      BindingMap extra = global_property_bindings();
      for (const auto& [name, binding] : voxel_light_bindings(&partition->buffers)) extra[name] = binding;
      extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kVoxelizerInstancingRecordBytes);
      TextureBindingMap textures;
      // Each texture is bound twice, once with nearest sampling and once filtered across mips.
      texture_binding(&textures, "s_voxel_colors", partition->voxel_colors, kSamplerNearestClamp);
      texture_binding(&textures, "s_voxel_colors_filtered", partition->voxel_colors, kSamplerLinearMipsClampAniso);
      texture_binding(&textures, "s_voxel_occupancy", partition->voxel_occupancy, kSamplerNearestClamp);
      texture_binding(&textures, "s_voxel_occupancy_filtered", partition->voxel_occupancy,
                      kSamplerLinearMipsClampAniso);
      // The cast cannot truncate: the bound on cells keeps the sum at 16,777,279 or less.
      modifier_program_dispatch(set, node->program, static_cast<uint32_t>(cells + 63), extra, &textures, &node->chain,
                                nullptr, fmt::format("{0}:Generate", label_name(node->name)));
    }
    generator_show_count(set, node->param(InstancingVoxelizerParam::Debug));
    generator_report_errors(node);
  }
  // Pairs with the marker begun above; an early return added in between would leave it open.
  debug_marker_end_now();
}
