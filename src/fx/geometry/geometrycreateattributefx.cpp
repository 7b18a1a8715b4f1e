/*
 * Writes the source mesh to an output geometry with one compute program, which is told by a bit
 * mask which vertex attributes to create. The constructor makes sure the shared program exists and
 * declares the parameters. render_frame() gives geometry_render_frame() a passes step that
 * dispatches once per surface, in index order, with parameters from
 * geometry_create_attribute_params(). The order matters, because the first dispatch sets up the
 * output that the later ones add their triangles to.
 */
#include "fx/geometry/geometrycreateattributefx.h"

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
#include "system/process_state.h"

namespace {

// The shader pipeline owns the program; the process state only names it.
struct GeometryCreateAttributeProgram {
  Program* program = nullptr;
};

// Returns a reference to the pointer itself, so the constructor can store a newly built program
// for all nodes of this kind.
Program*& geometry_create_attribute_shared_program() {
  return process_state<GeometryCreateAttributeProgram>().program;
}

// The parameters in saved order.
const NodeParam kGeometryCreateAttributeParams[] = {
    kGeometryExportRow,
    {.name = "Create Normal", .type = ParamType::Bool},
    {.name = "Create Albedo", .type = ParamType::Bool},
    {.name = "Create UV0", .type = ParamType::Bool},
    {.name = "Create UV1", .type = ParamType::Bool},
    {.name = "Create Custom0", .type = ParamType::Bool},
    {.name = "Create Custom1", .type = ParamType::Bool},
    {.name = "Copy Present Attributes", .type = ParamType::Bool, .def = {1.0f}},
    kGeometryObjectRow,
    kGeometryStatsRow,
};
// Fails to compile when a row is added to the table or the enum alone; param() relies on the two
// having the same order.
static_assert(std::size(kGeometryCreateAttributeParams) == GeometryCreateAttributeParam::Geometry + 1);

}  // namespace

Program* geometry_create_attribute_program() { return geometry_create_attribute_shared_program(); }

GeometryCreateAttributeParams geometry_create_attribute_params(const geometrycreateattributefx* node,
                                                               uint32_t surfaces, uint32_t surface_index) {
  // The coordinates bit is set whatever the switches say. With "Create UV0" and "Create UV1" on,
  // the mask holds three bits: Coords, UV0 and UV1.
  uint32_t mask = 1u << VertexSlot::Coords;
  const std::pair<int32_t, int32_t> bits[] = {{GeometryCreateAttributeParam::CreateNormal, VertexSlot::Normals},
                                              {GeometryCreateAttributeParam::CreateAlbedo, VertexSlot::Albedo},
                                              {GeometryCreateAttributeParam::CreateUV0, VertexSlot::UV0},
                                              {GeometryCreateAttributeParam::CreateUV1, VertexSlot::UV1},
                                              {GeometryCreateAttributeParam::CreateCustom0, VertexSlot::Custom0},
                                              {GeometryCreateAttributeParam::CreateCustom1, VertexSlot::Custom1}};
  for (const auto& [row, slot] : bits) {
    if (cvar_on(node->param(row))) mask |= 1u << slot;
  }
  // The values are positional: they must stay in the order of the struct's fields, or the shader
  // reads one in place of another.
  return {mask, cvar_on(node->param(GeometryCreateAttributeParam::CopyPresent)) ? 1u : 0u, surface_index, surfaces};
}

geometrycreateattributefx::geometrycreateattributefx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometrycreateattributefx") {
  Program*& program = geometry_create_attribute_shared_program();
  // Builds only when no usable program is shared yet, so further nodes cost no compile and a
  // failed build is tried again by the next node.
  if (!geometry_program_usable(program)) {
    program = geometry_program_build(kCreateAttributeShader, "MAIN_CREATE_ATTRIBUTE_GEOMETRY_PREPARE_BUFFERS_FINALIZE", 0);
  }
  // The empty second argument means that this node has no position, rotation or scale rows.
  geometry_declare(kGeometryCreateAttributeParams, {},
                   {.exported = GeometryCreateAttributeParam::Export,
                    .object = GeometryCreateAttributeParam::Object,
                    .stats = GeometryCreateAttributeParam::Geometry});
}

void geometrycreateattributefx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  // Only the passes step is set: with no modifier chains there is nothing to rebuild before the
  // frame.
  steps.passes = [this](GeometryInformation* source, GeometryInformation* out) {
    // A program that does not begin leaves an empty mesh for the frame.
    buffer_clear(out->info_buffer);
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, geometry_create_attribute_shared_program())) {
      ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, label_name(name)));
      // One work group per surface: the first writes the record, reserves the
      // storage and writes the vertices; each writes its surface's triangles.
      const auto surfaces = static_cast<uint32_t>(
          std::clamp<std::size_t>(source->surfaces.size(), 1, kGeometryMaxSurfaces));
      // A source without surfaces still gets one dispatch, because the count is clamped to at
      // least 1. The record and the vertices are therefore written even when there are no
      // triangles.
      for (uint32_t i = 0; i < surfaces; ++i) {
        BindingMap map = geometry_pass_bindings(source, out);
        binding_map_add_entry(&map, "GPUOnlyMemoryAllocatorInfoBuffer", gpu_heap_info_binding());
        // Bound by address, so it has to stay alive until BindBuffers() below has read it.
        // Declaring it inside the loop gives each surface its own values.
        const GeometryCreateAttributeParams params = geometry_create_attribute_params(this, surfaces, i);
        binding_map_add_entry(&map, "GeometryCreateAttributeParamsBuffer",
                              buffer_binding_inline(&params, sizeof(params)));
        // Null in the one round of a source without surfaces, where surfaces[0] would be out of
        // range.
        const Surface* surface = i < source->surfaces.size() ? source->surfaces[i] : nullptr;
        binding_map_add_entry(&map, "InIndexBuffer", surface_index_binding(surface));
        BindBuffers(&ctx, &map);
        render_context_dispatch(&ctx, 1, 1, 1);
        // The next surface's dispatch builds on the record and storage written by the first, so
        // those writes must be visible before it starts.
        render_context_barrier_written(&ctx);
      }
    }
    // Called outside the branch, so the context is closed even when the program did not begin.
    render_context_end(&ctx);
  };
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, stats_param(), &readback);
}
