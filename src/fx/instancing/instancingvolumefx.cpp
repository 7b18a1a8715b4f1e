#include "fx/instancing/instancingvolumefx.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/texture_ops.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/log.h"

namespace {

constexpr int32_t kGizmoBox = 0;
const float kGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};

void put(uint8_t* bytes, uint32_t offset, const void* v) { std::memcpy(bytes + offset, v, 4); }

}  // namespace

instancingvolumefx::instancingvolumefx(const std::string& node_name)
    : InstancingGenerator(kInstancingVolumeTypeIndex, node_name) {
  rebuild_countdown = 1;
  generator_open_branch(this);
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  const float one[3] = {1.0f, 1.0f, 1.0f};
  const float tenth[3] = {0.1f, 0.1f, 0.1f};
  const float thousand[3] = {1000.0f, 1000.0f, 1000.0f};
  const float grid[3] = {64.0f, 64.0f, 64.0f};
  CvarTreeRegisterVec3(&boundary_position, "Boundary Position", zero);
  CvarTreeRegisterVec3(&boundary_dimensions, "Boundary Dimensions", thousand);
  CvarTreeRegisterVec3(&base_scale, "Base Scale", tenth);
  CvarTreeRegisterVec3(&scale_factor, "Scale Factor", one);
  CvarTreeRegisterFloat(&function_scale, "Function Scale", 1.0f, 0.0f, 10.0f);
  CvarTreeRegisterFloat(&function_threshold, "Function Threshold", 0.0f, -10.0f, 10.0f);
  CvarTreeRegisterFloat(&orientation_blend, "Orientation Blend", 0.0f, 0.0f, 1.0f);
  CvarTreeRegisterVec3(&resolution, "Resolution", grid);
  CvarTreeRegisterInt(&max_instances, "Max Instances", 100000);
  CvarTreeRegisterText(&debug, "Debug", "");
  generator_close_branch(this);
  for (Cvar* c : {&boundary_position, &boundary_dimensions, &base_scale, &scale_factor, &function_scale,
                  &function_threshold, &orientation_blend}) {
    c->keyable = true;
  }
  debug.display_only = true;
  generator_finish(this, kVolumeInstancingInitialCount, true, kVolumeInstancingShaderPath);
}

bool instancingvolumefx::GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) {
  *position_out = &boundary_position;
  *rotation_out = nullptr;
  *scale_out = &boundary_dimensions;
  return true;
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
  return generator_grid_resolution(node->resolution);
}

uint32_t instancing_volume_count(const instancingvolumefx* node) {
  static bool warned = false;
  return generator_capped_count(node, generator_at_least_one(node->max_instances.value[0]), "Volume", "instances",
                                &warned);
}

Matrix instancing_volume_boundary(const instancingvolumefx* node) {
  return generator_box_matrix(node->boundary_position, node->boundary_dimensions);
}

std::array<uint8_t, kVolumeInstancingRecordBytes> instancing_volume_record(const instancingvolumefx* node) {
  std::array<uint8_t, kVolumeInstancingRecordBytes> record{};
  uint8_t* b = record.data();
  const std::array<int32_t, 3> res = instancing_volume_resolution(node);
  for (uint32_t k = 0; k < 3; ++k) {
    put(b, 4 * k, &res[k]);
    const float min = node->boundary_position.value[k] - node->boundary_dimensions.value[k] * 0.5f;
    put(b, 12 + 4 * k, &min);
    put(b, 24 + 4 * k, &node->boundary_dimensions.value[k]);
    put(b, 36 + 4 * k, &node->base_scale.value[k]);
    put(b, 48 + 4 * k, &node->scale_factor.value[k]);
  }
  put(b, 60, &node->function_scale.value[0]);
  put(b, 64, &node->function_threshold.value[0]);
  put(b, 68, &node->orientation_blend.value[0]);
  return record;
}

void instancing_volume_generate(instancingvolumefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass) {
  if (pass != Renderer::Geometry || !node->set) return;
  generator_rebuild_step(node);
  Matrix world;
  matrix_identity(world);
  if (model) world = *model;
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, instancing_volume_boundary(node), world,
                                                        kGizmoBounds, kGizmoBox);
  debug_marker_begin_now(fmt::format("Instancing:Volume: {0}", node->name));
  InstanceBufferSet* set = node->set;
  // Nothing lives until a dispatch counts it.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(set->count), kInstanceTransformRows, 0, 0});
  if (!current_scene_player()) {
    debug_marker_end_now();
    return;
  }
  {
    ProfileScope scope(fmt::format("Instancing:Volume:{0}", node->name));
    const std::array<uint8_t, kVolumeInstancingRecordBytes> record = instancing_volume_record(node);
    const uint32_t n = instancing_volume_count(node);
    instance_buffers_resize(set, n);
    instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});

    const std::array<int32_t, 3> res = instancing_volume_resolution(node);
    static bool grid_warned = false;
    const uint64_t cells = generator_grid_cells(node, res, kVolumeCellsMax, "Volume", &grid_warned);
    if (cells > 0) {
      BindingMap extra = global_property_bindings();
      extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kVolumeInstancingRecordBytes);
      // One group more than the cells need unless the count is one past a multiple of
      // 64; the program returns for threads past the grid.
      modifier_program_dispatch(set, node->program, static_cast<uint32_t>(cells + 63), extra, nullptr, &node->chain,
                                nullptr, fmt::format("{0}:Generate", node->name));
    }
    // What an earlier dispatch copied back; this step's copy runs on the GPU later.
    generator_show_count(set, &node->debug);
    generator_report_errors(node);
  }
  debug_marker_end_now();
}

EngineComponent* instancingvolume_factory(const std::string& name) { return new instancingvolumefx(name); }
