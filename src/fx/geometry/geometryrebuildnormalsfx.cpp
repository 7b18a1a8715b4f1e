#include "fx/geometry/geometryrebuildnormalsfx.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/barriers.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "system/log.h"

namespace {

enum Pass { kPrepare = 0, kRender = 1 };

struct Shared {
  std::array<Program*, 2> programs{};
  GpuBuffer* accumulation = nullptr;
};
Shared& shared() {
  static Shared s;
  return s;
}

// One dispatch per source surface: its params and index buffer, the accumulation.
void surface_dispatches(RenderContext* ctx, GeometryInformation* source, GeometryInformation* output) {
  const auto surfaces = static_cast<int32_t>(std::min<std::size_t>(source->surfaces.size(), kGeometryMaxSurfaces));
  for (int32_t i = 0; i < surfaces; ++i) {
    BindingMap map = geometry_pass_bindings(source, output);
    const GeometryRebuildNormalsParams params{surfaces, i, {0, 0}};
    binding_map_add_entry(&map, "GeometryRebuildNormalsParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
    binding_map_add_entry(&map, "InIndexBuffer", surface_index_binding(source->surfaces[static_cast<std::size_t>(i)]));
    binding_map_add_entry(&map, "AccumulationBuffer", buffer_binding_whole(shared().accumulation));
    BindBuffers(ctx, &map);
    render_context_dispatch(ctx, kRebuildNormalsGroups, 1, 1);
    render_context_barrier_written(ctx);
  }
}

// The parameters in saved order.
const NodeParam kParams[] = {
    kGeometryExportRow,
    kGeometryObjectRow,
};

}  // namespace

std::array<Program*, 2> geometry_rebuild_normals_programs() { return shared().programs; }
GpuBuffer* geometry_rebuild_normals_accumulation() { return shared().accumulation; }

void geometry_rebuild_normals_test_reset() {
  Shared& s = shared();
  s.programs = {};
  if (s.accumulation) gpu_buffer_release(s.accumulation);
  s.accumulation = nullptr;
}

geometryrebuildnormalsfx::geometryrebuildnormalsfx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometryrebuildnormalsfx") {
  Shared& s = shared();
  const uint32_t threads = geometry_threads(kRebuildNormalsGroups);
  if (!geometry_program_usable(s.programs[kPrepare])) {
    s.programs[kPrepare] = geometry_program_build(kRebuildNormalsShader, "MAIN_REBUILD_NORMALS_PREPARE_BUFFERS", threads);
  }
  if (!geometry_program_usable(s.programs[kRender])) {
    s.programs[kRender] = geometry_program_build(kRebuildNormalsShader, "MAIN_REBUILD_NORMALS", threads);
  }
  if (!s.accumulation) {
    s.accumulation = gpu_buffer_create_storage("RebuildNormalsAccumulationBuffer", kRebuildNormalsAccumulationBytes);
  }
  geometry_declare(kParams, {}, {&exported, &object});
}

void geometryrebuildnormalsfx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  steps.prepare = [this](GeometryInformation* source, GeometryInformation*) {
    const Shared& s = shared();
    if (!geometry_program_usable(s.programs[kPrepare]) || !geometry_program_usable(s.programs[kRender]) ||
        !s.accumulation || s.accumulation->id == 0) {
      return false;
    }
    if (source->surfaces.size() > 1) {
      LOG_WARN("GeometryRebuildNormals: More than one surface in source geometry currently not handled");
    }
    if (!source->gpu_allocated && source->vertex_count > kRebuildNormalsMaxVertices) {
      // The shaders refuse it too (an empty output); say why once per frame.
      LOG_WARN("GeometryRebuildNormals <%s>: %u source vertices, the accumulation holds %llu; output left empty",
               name.c_str(), source->vertex_count, static_cast<unsigned long long>(kRebuildNormalsMaxVertices));
    }
    return true;
  };
  steps.passes = [this](GeometryInformation* source, GeometryInformation* out) {
    Shared& s = shared();
    // The output's counts start from zero every frame.
    buffer_clear(out->info_buffer);
    {
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, s.programs[kPrepare])) {
        ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, name));
        GpuRecording rec = render_context_recording(&ctx);
        buffer_fill_barrier(rec, s.accumulation, 0, static_cast<uint32_t>(s.accumulation->size), 0u);
        surface_dispatches(&ctx, source, out);
      }
      render_context_end(&ctx);
    }
    // Storage for the counts just written, before anything writes into it.
    gpu_heap_allocate(buffer_binding_whole(out->info_buffer));
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, s.programs[kRender])) {
      ProfileScope scope(fmt::format("{0}:{1}:Render", class_name, name));
      surface_dispatches(&ctx, source, out);
    }
    render_context_end(&ctx);
  };
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, nullptr, nullptr);
}
