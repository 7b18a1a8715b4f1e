/*
 * Recomputes a mesh's vertex normals on the GPU with a prepare and a render pass, using one large
 * accumulation buffer shared by the nodes of this class. The constructor makes the programs and
 * the buffer when they are not there yet. Each frame geometry_render_frame receives two callbacks:
 * prepare checks that programs and buffer are usable, and passes clears the counts, runs the first
 * pass, reserves storage and runs the second. Because the buffer is shared, its contents mean
 * something only within one node's run of passes.
 */
#include "fx/geometry/geometryrebuildnormalsfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "engine/api/barriers.h"
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Indices into the shared programs array, in the order the passes run.
enum GeometryRebuildNormalsPass { kGeometryRebuildNormalsPrepare = 0, kGeometryRebuildNormalsRender = 1 };

// The programs belong to the shader pipeline (only named here); the buffer is ours.
struct GeometryRebuildNormalsShared {
  std::array<Program*, 2> programs{};
  // Holds three floats per vertex, made by the first node and kept until the process state is
  // destroyed.
  GpuBuffer* accumulation = nullptr;

  GeometryRebuildNormalsShared() = default;
  // The destructor releases the buffer, so a copy would lead to the same buffer being released
  // twice.
  GeometryRebuildNormalsShared(const GeometryRebuildNormalsShared&) = delete;
  GeometryRebuildNormalsShared& operator=(const GeometryRebuildNormalsShared&) = delete;
  ~GeometryRebuildNormalsShared() { gpu_buffer_release(accumulation); }
};
GeometryRebuildNormalsShared& geometry_rebuild_normals_shared() {
  return process_state<GeometryRebuildNormalsShared>();
}

// One dispatch per source surface: its params and index buffer, the accumulation.
void geometry_rebuild_normals_surface_dispatches(RenderContext* ctx, GeometryInformation* source,
                                                 GeometryInformation* output) {
  // Capped at kGeometryMaxSurfaces; signed because the record's surface_count and surface_index
  // are int32_t.
  const auto surfaces = static_cast<int32_t>(std::min<std::size_t>(source->surfaces.size(), kGeometryMaxSurfaces));
  for (int32_t i = 0; i < surfaces; ++i) {
    BindingMap map = geometry_pass_bindings(source, output);
    const GeometryRebuildNormalsParams params{surfaces, i, {0, 0}};
    binding_map_add_entry(&map, "GeometryRebuildNormalsParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
    binding_map_add_entry(&map, "InIndexBuffer", surface_index_binding(source->surfaces[static_cast<std::size_t>(i)]));
    // Bound whole in both passes, so every surface's dispatch works on the same sums.
    binding_map_add_entry(&map, "AccumulationBuffer",
                          buffer_binding_whole(geometry_rebuild_normals_shared().accumulation));
    BindBuffers(ctx, &map);
    render_context_dispatch(ctx, kRebuildNormalsGroups, 1, 1);
    // Successive dispatches share the accumulation and the output, so the writes of one surface
    // must be visible before the next starts.
    render_context_barrier_written(ctx);
  }
}

// The parameters in saved order.
const NodeParam kGeometryRebuildNormalsParams[] = {
    kGeometryExportRow,
    kGeometryObjectRow,
};
// The enum values serve as row indices, so table and enum have to grow together.
static_assert(std::size(kGeometryRebuildNormalsParams) == GeometryRebuildNormalsParam::Object + 1);

}  // namespace

std::array<Program*, 2> geometry_rebuild_normals_programs() { return geometry_rebuild_normals_shared().programs; }
// Null until a node has been constructed.
GpuBuffer* geometry_rebuild_normals_accumulation() { return geometry_rebuild_normals_shared().accumulation; }

geometryrebuildnormalsfx::geometryrebuildnormalsfx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometryrebuildnormalsfx") {
  GeometryRebuildNormalsShared& s = geometry_rebuild_normals_shared();
  // The thread count compiled into the shaders comes from the same constant that render_frame
  // dispatches with, so changing kRebuildNormalsGroups changes both sides together.
  const uint32_t threads = geometry_threads(kRebuildNormalsGroups);
  if (!geometry_program_usable(s.programs[kGeometryRebuildNormalsPrepare])) {
    s.programs[kGeometryRebuildNormalsPrepare] =
        geometry_program_build(kRebuildNormalsShader, "MAIN_REBUILD_NORMALS_PREPARE_BUFFERS", threads);
  }
  if (!geometry_program_usable(s.programs[kGeometryRebuildNormalsRender])) {
    s.programs[kGeometryRebuildNormalsRender] =
        geometry_program_build(kRebuildNormalsShader, "MAIN_REBUILD_NORMALS", threads);
  }
  // Created once at a fixed size, not per mesh: 64000000 bytes at 12 bytes per vertex hold 5333333
  // vertices. Later nodes find the pointer set and share the buffer.
  if (!s.accumulation) {
    s.accumulation = gpu_buffer_create_storage("RebuildNormalsAccumulationBuffer", kRebuildNormalsAccumulationBytes);
  }
  geometry_declare(kGeometryRebuildNormalsParams, {},
                   {.exported = GeometryRebuildNormalsParam::Export, .object = GeometryRebuildNormalsParam::Object});
}

void geometryrebuildnormalsfx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  // Returns false unless both programs and the accumulation buffer are ready. The passes callback
  // dereferences the buffer without a check of its own and relies on this answer.
  steps.prepare = [this](GeometryInformation* source, GeometryInformation*) {
    const GeometryRebuildNormalsShared& s = geometry_rebuild_normals_shared();
    if (!geometry_program_usable(s.programs[kGeometryRebuildNormalsPrepare]) ||
        !geometry_program_usable(s.programs[kGeometryRebuildNormalsRender]) || !s.accumulation ||
        s.accumulation->id == 0) {
      return false;
    }
    if (source->surfaces.size() > 1) {
      LOG_WARN("GeometryRebuildNormals: More than one surface in source geometry currently not handled");
    }
    // The count is tested only for sources that are not GPU-allocated. A mesh of 5333333 vertices
    // still fits and 5333334 draws the warning; either way the callback returns true.
    if (!source->gpu_allocated && source->vertex_count > kRebuildNormalsMaxVertices) {
      // The shaders refuse it too (an empty output); say why once per frame.
      LOG_WARN("GeometryRebuildNormals <%s>: %u source vertices, the accumulation holds %llu; output left empty",
               name.c_str(), source->vertex_count, static_cast<unsigned long long>(kRebuildNormalsMaxVertices));
    }
    return true;
  };
  steps.passes = [this](GeometryInformation* source, GeometryInformation* out) {
    GeometryRebuildNormalsShared& s = geometry_rebuild_normals_shared();
    // The output's counts start from zero every frame.
    buffer_clear(out->info_buffer);
    {
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, s.programs[kGeometryRebuildNormalsPrepare])) {
        ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, label_name(name)));
        GpuRecording rec = render_context_recording(&ctx);
        // The buffer still holds the sums of whichever node or frame used it last, so all of it is
        // zeroed before the first dispatch. It is not cleared again for the render pass, which
        // therefore sees what the prepare pass left there.
        buffer_fill_barrier(rec, s.accumulation, 0, static_cast<uint32_t>(s.accumulation->size), 0u);
        geometry_rebuild_normals_surface_dispatches(&ctx, source, out);
      }
      render_context_end(&ctx);
    }
    // Storage for the counts just written, before anything writes into it.
    gpu_heap_allocate(buffer_binding_whole(out->info_buffer));
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, s.programs[kGeometryRebuildNormalsRender])) {
      ProfileScope scope(fmt::format("{0}:{1}:Render", class_name, label_name(name)));
      geometry_rebuild_normals_surface_dispatches(&ctx, source, out);
    }
    // Runs also when BeginRenderCompute failed, as for the prepare context above.
    render_context_end(&ctx);
  };
  // The parameter table has no statistics row, hence null for both the statistics parameter and
  // the readback.
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, nullptr, nullptr);
}
