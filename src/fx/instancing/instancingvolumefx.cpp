/*
 * Covers a box with a grid of cells and dispatches a compute program over them to fill a capped
 * set of instance slots. Process queues a request carrying the boundary matrix; its callback
 * reaches instancing_volume_generate, which acts in the Geometry pass. That step services the
 * program rebuild, pushes the gizmo transformation and writes a live count of 0 before it looks
 * for a scene player. With a player it packs the parameters, resizes the set and dispatches,
 * unless the grid has no cells. The boundary, resolution and instance count come from small
 * helpers, so the record, gizmo and dispatch agree.
 */
#include "fx/instancing/instancingvolumefx.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingVolumeGizmoBox = 0;
// A unit box around the origin, which the boundary matrix brings to the size of the volume.
const float kInstancingVolumeGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};

// The parameters in saved order.
const NodeParam kInstancingVolumeParams[] = {
    {.name = "Boundary Position", .type = ParamType::Vec3, .keyable = true},
    {.name = "Boundary Dimensions", .type = ParamType::Vec3, .def = {1000.0f, 1000.0f, 1000.0f}, .keyable = true},
    {.name = "Base Scale", .type = ParamType::Vec3, .def = {0.1f, 0.1f, 0.1f}, .keyable = true},
    {.name = "Scale Factor", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Function Scale", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    {.name = "Function Threshold", .type = ParamType::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
    {.name = "Orientation Blend", .type = ParamType::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    {.name = "Resolution", .type = ParamType::Vec3, .def = {64.0f, 64.0f, 64.0f}},
    {.name = "Max Instances", .type = ParamType::Int, .def = {100000.0f}},
    {.name = "Debug", .type = ParamType::Text, .display_only = true},
};

}  // namespace

instancingvolumefx::instancingvolumefx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingVolumeParams,
          {.position = InstancingVolumeParam::BoundaryPosition, .scale = InstancingVolumeParam::BoundaryDimensions});
  // The set starts at a fixed size; Max Instances takes effect when the first generate step with a
  // scene player resizes it.
  generator_finish(this, kVolumeInstancingInitialCount, true, kVolumeInstancingShaderPath);
}

void instancingvolumefx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        instancing_volume_generate(this, camera, model, pass);
      },
      this, instancing_volume_boundary(this));
  render_pass_request_add(requests, request);
}

std::array<int32_t, 3> instancing_volume_resolution(const instancingvolumefx* node) {
  // Both the record and the dispatch size take the resolution from here, so the program sees the
  // grid that its threads were counted for.
  return generator_grid_resolution(*node->param(InstancingVolumeParam::Resolution));
}

namespace {

// Warnings said once per run.
struct InstancingVolumeWarnings {
  // Two flags, so that a clamped instance count does not silence the warning about the grid.
  bool count = false;
  bool grid = false;
};

}  // namespace

uint32_t instancing_volume_count(const instancingvolumefx* node) {
  bool& warned = process_state<InstancingVolumeWarnings>().count;
  // Caps the slots, not the grid: the default resolution has 64 * 64 * 64 = 262144 cells against
  // 100000 instances.
  return generator_capped_count(node,
                                generator_at_least_one(node->param(InstancingVolumeParam::MaxInstances)->value[0]),
                                "Volume", "instances", &warned);
}

Matrix instancing_volume_boundary(const instancingvolumefx* node) {
  return generator_box_matrix(*node->param(InstancingVolumeParam::BoundaryPosition),
                              *node->param(InstancingVolumeParam::BoundaryDimensions));
}

std::array<uint8_t, kVolumeInstancingRecordBytes> instancing_volume_record(const instancingvolumefx* node) {
  namespace P = InstancingVolumeParam;
  std::array<uint8_t, kVolumeInstancingRecordBytes> record{};
  const RecordWriter rec{record, kVolumeInstancingLayout, node->name};
  const std::array<int32_t, 3> res = instancing_volume_resolution(node);
  const float* position = node->param(P::BoundaryPosition)->value;
  const float* dimensions = node->param(P::BoundaryDimensions)->value;
  const float* base_scale = node->param(P::BaseScale)->value;
  const float* scale_factor = node->param(P::ScaleFactor)->value;
  // The block has no vec3 members (their std140 alignment would move the rest):
  // one scalar member per axis.
  const char* const axes[3] = {"x", "y", "z"};
  for (uint32_t k = 0; k < 3; ++k) {
    // A std::string, because two character pointers cannot be added to build the member name. The
    // names have to match kVolumeInstancingLayout.
    const std::string axis = axes[k];
    record_put_int(rec, "resolution_" + axis, res[k]);
    // The position is the centre of the box: position 0 with dimension 1000 gives a minimum of
    // -500, and adding the dimension leads to the far side at 500.
    record_put_float(rec, "boundary_min_" + axis, position[k] - dimensions[k] * 0.5f);
    record_put_float(rec, "boundary_dimensions_" + axis, dimensions[k]);
    record_put_float(rec, "base_scale_" + axis, base_scale[k]);
    record_put_float(rec, "scale_factor_" + axis, scale_factor[k]);
  }
  record_put_float(rec, "function_scale", node->param(P::FunctionScale)->value[0]);
  record_put_float(rec, "function_threshold", node->param(P::FunctionThreshold)->value[0]);
  record_put_float(rec, "orientation_blend", node->param(P::OrientationBlend)->value[0]);
  return record;
}

void instancing_volume_generate(instancingvolumefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  // Runs before the scene player test, so a chain edit is taken up even while nothing can be
  // dispatched. It also has to precede the dispatch, which uses node->program.
  generator_rebuild_step(node);
  Matrix world;
  matrix_identity(world);
  // World is used for the gizmo alone; the record takes the boundary straight from the parameters.
  if (model) world = *model;
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, instancing_volume_boundary(node), world,
                                                        kInstancingVolumeGizmoBounds, kInstancingVolumeGizmoBox);
  debug_marker_begin_now(fmt::format("Instancing:Volume: {0}", label_name(node->name)));
  InstanceBufferSet* set = node->set;
  // Nothing lives until a dispatch counts it.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(set->count), kInstanceTransformRows, 0, 0});
  if (!current_scene_player()) {
    // This return skips the end of the function, so it closes the marker itself. The live count of
    // 0 written above stays in force.
    debug_marker_end_now();
    return;
  }
  {
    // Sits in a block of its own so that the profile scope closes before the debug marker does.
    ProfileScope scope(fmt::format("Instancing:Volume:{0}", label_name(node->name)));
    const std::array<uint8_t, kVolumeInstancingRecordBytes> record = instancing_volume_record(node);
    const uint32_t n = instancing_volume_count(node);
    instance_buffers_resize(set, n);
    // Repeats the write with the resized slot count; the live count starts at 0 again.
    instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});

    const std::array<int32_t, 3> res = instancing_volume_resolution(node);
    bool& grid_warned = process_state<InstancingVolumeWarnings>().grid;
    const uint64_t cells = generator_grid_cells(node, res, kVolumeCellsMax, "Volume", &grid_warned);
    // With no cells there is no dispatch, and the set stays at a live count of 0.
    if (cells > 0) {
      BindingMap extra = global_property_bindings();
      // The record was declared outside this block, so its bytes are still there when the dispatch
      // below uses the binding.
      extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kVolumeInstancingRecordBytes);
      // One group more than the cells need unless the count is one past a multiple of
      // 64; the program returns for threads past the grid.
      modifier_program_dispatch(set, node->program, static_cast<uint32_t>(cells + 63), extra, nullptr, &node->chain,
                                nullptr, fmt::format("{0}:Generate", label_name(node->name)));
    }
    // What an earlier dispatch copied back; this step's copy runs on the GPU later.
    generator_show_count(set, node->param(InstancingVolumeParam::Debug));
    generator_report_errors(node);
  }
  debug_marker_end_now();
}
