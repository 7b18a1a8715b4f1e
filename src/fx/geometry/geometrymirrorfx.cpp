/*
 * Generates a mirrored copy of a source mesh with two compute passes per frame. The constructor
 * builds the two programs into state shared by the process, and render_frame hands a passes
 * callback to geometry_render_frame. In that callback the prepare pass fills the output's info
 * buffer, gpu_heap_allocate reserves storage from it, and the render pass then writes the mesh;
 * this order must hold. Both passes go through the same per-surface dispatch helper, which derives
 * the mirror plane from the model matrix.
 */
#include "fx/geometry/geometrymirrorfx.h"

#include <fmt/format.h>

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
#include "fx/scene/node_transform.h"
#include "system/label_name.h"
#include "system/process_state.h"

namespace {

// Work groups per dispatch, the same for both passes and whatever the size of the surface.
constexpr uint32_t kMirrorGroups = 128;
const char* const kMirroringTypes[] = {"Reflect", "Refract (not implemented)", nullptr};

// The shader pipeline owns the programs; the process state only names them.
struct GeometryMirrorPrograms {
  // Indexed by GeometryMirrorPass; an entry is null until a node has built it.
  std::array<Program*, 2> programs{};
};

// Returns a reference into the process state, so what the constructor stores here is what later
// nodes and render_frame see.
std::array<Program*, 2>& geometry_mirror_shared_programs() { return process_state<GeometryMirrorPrograms>().programs; }

enum GeometryMirrorPass { kGeometryMirrorPrepare = 0, kGeometryMirrorRender = 1 };

// One dispatch per source surface with its params and index buffers.
void geometry_mirror_surface_dispatches(RenderContext* ctx, const Matrix& model, GeometryInformation* source,
                                        GeometryInformation* output) {
  // Surfaces past kGeometryMaxSurfaces get no dispatch, and the clamped number is also what the
  // shader receives as surface_count.
  const auto surfaces = static_cast<uint32_t>(std::min<std::size_t>(source->surfaces.size(), kGeometryMaxSurfaces));
  for (uint32_t i = 0; i < surfaces; ++i) {
    BindingMap map = geometry_pass_bindings(source, output);
    const GeometryMirrorParams params = geometry_mirror_params(model, surfaces, i);
    binding_map_add_entry(&map, "GeometryMirrorParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
    binding_map_add_entry(&map, "InIndexBuffer", surface_index_binding(source->surfaces[i]));
    // The source may have more surfaces than the output; the check keeps the index in range, and
    // the entry is left out for the rest.
    if (i < output->surfaces.size()) {
      binding_map_add_entry(&map, "OutIndexBuffer", surface_index_binding(output->surfaces[i]));
    }
    BindBuffers(ctx, &map);
    render_context_dispatch(ctx, kMirrorGroups, 1, 1);
    // The next surface's dispatch binds the same output, so this one's writes have to be ordered
    // before it.
    render_context_barrier_written(ctx);
  }
}

// The parameters in saved order ("Mirroring Type" is stored and shown only).
const NodeParam kGeometryMirrorParams[] = {
    {.name = "Mirroring Type", .type = ParamType::Enum, .items = kMirroringTypes},
    kGeometryExportRow,
    {.name = "Position", .type = ParamType::Vec3},
    {.name = "Rotation", .type = ParamType::Vec3},
    kGeometryObjectRow,
    kGeometryStatsRow,
};
// Parameters are reached by enum value as a row index, so a row added to the table needs its enum
// entry at the same place.
static_assert(std::size(kGeometryMirrorParams) == GeometryMirrorParam::Geometry + 1);

}  // namespace

// The plane is the set of points whose dot product with normal equals offset. For an unrotated
// model translated by (0, 2, 0) the normal is (0, 1, 0) and the offset 0*0 + 1*2 + 0*0 = 2, so the
// point (5, 2, 7) lies on it. The two capacity fields keep the zero they get from the initialiser.
GeometryMirrorParams geometry_mirror_params(const Matrix& model, uint32_t surfaces, uint32_t surface_index) {
  GeometryMirrorParams p{};
  const float* m = model.m;  // row-major: element (r, c) at 4 r + c
  p.normal[0] = m[1];
  p.normal[1] = m[5];
  p.normal[2] = m[9];
  p.offset = p.normal[0] * m[3] + p.normal[1] * m[7] + p.normal[2] * m[11];
  p.surface_count = surfaces;
  p.surface_index = surface_index;
  return p;
}

std::array<Program*, 2> geometry_mirror_programs() { return geometry_mirror_shared_programs(); }

// Programs are built only when the shared slot has no usable one, so further nodes reuse the first
// node's pair. The two differ by the entry define passed with the same shader file.
geometrymirrorfx::geometrymirrorfx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometrymirrorfx") {
  std::array<Program*, 2>& p = geometry_mirror_shared_programs();
  // A program that failed keeps its file watched; the next node tries again too.
  if (!geometry_program_usable(p[kGeometryMirrorPrepare])) {
    p[kGeometryMirrorPrepare] =
        geometry_program_build(kGeometryMirrorShader, "MAIN_MIRROR_GEOMETRY_PREPARE_BUFFERS", 0);
  }
  if (!geometry_program_usable(p[kGeometryMirrorRender])) {
    p[kGeometryMirrorRender] = geometry_program_build(kGeometryMirrorShader, "MAIN_MIRROR_GEOMETRY", 0);
  }
  geometry_declare(kGeometryMirrorParams,
                   {.position = GeometryMirrorParam::Position, .rotation = GeometryMirrorParam::Rotation},
                   {.exported = GeometryMirrorParam::Export,
                    .object = GeometryMirrorParam::Object,
                    .stats = GeometryMirrorParam::Geometry});
}

// Position and Rotation are the only parameters that enter the matrix; render_frame passes it on
// to geometry_render_frame.
Matrix geometrymirrorfx::node_matrix() const {
  return node_transform_matrix(*param(GeometryMirrorParam::Position), *param(GeometryMirrorParam::Rotation), nullptr);
}

void geometrymirrorfx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  // The callback holds the caller's model by reference, so it may run only while render_frame is
  // still active.
  steps.passes = [this, &model](GeometryInformation* source, GeometryInformation* out) {
    const std::array<Program*, 2>& p = geometry_mirror_shared_programs();
    {
      // The counts start from zero every frame (cleared before the prepare pass is
      // recorded, so the clear is ordered before its dispatches).
      if (geometry_program_usable(p[kGeometryMirrorPrepare])) buffer_clear(out->info_buffer);
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, p[kGeometryMirrorPrepare])) {
        ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, label_name(name)));
        geometry_mirror_surface_dispatches(&ctx, model, source, out);
      }
      // The context is ended whether or not BeginRenderCompute succeeded.
      render_context_end(&ctx);
    }
    // Has to sit between the passes: it works from the info buffer the prepare pass wrote, and the
    // render pass needs the storage it reserves.
    gpu_heap_allocate(buffer_binding_whole(out->info_buffer));
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, p[kGeometryMirrorRender])) {
      ProfileScope scope(fmt::format("{0}:{1}:Render", class_name, label_name(name)));
      geometry_mirror_surface_dispatches(&ctx, model, source, out);
      render_context_barrier_written(&ctx);
    }
    render_context_end(&ctx);
  };
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, stats_param(), &readback);
}
