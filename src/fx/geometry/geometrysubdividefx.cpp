/*
 * Splits the source's triangles in three compute steps: a prepare dispatch for each surface, one
 * finalize dispatch, then, after the output's heap allocation, a render dispatch for each surface.
 * The prepare and render programs belong to the node because the connected factor chain is
 * compiled into them; the finalize program takes no chain and is shared through the process state.
 * A change of the factor input or of the shader file only arms a countdown. The frame's prepare
 * step runs it down and rebuilds, so chain and programs change together before the passes bind
 * them.
 */
#include "fx/geometry/geometrysubdividefx.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "engine/api/barriers.h"
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "fx/geometry/modifier_factor_store.h"
#include "fx/scene/node_transform.h"
#include "fx/scene/surface_draws.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kGeometrySubdivideStatusError = 2;

// The shader pipeline owns the program; the process state only names it.
struct GeometrySubdivideProgram {
  Program* finalize = nullptr;
};

Program*& finalize_program() { return process_state<GeometrySubdivideProgram>().finalize; }

// Defining the entry function's name as "main" lets one shader file hold several entry points, of
// which each call compiles one. Gives null when the compile fails, so callers must check before a
// dispatch.
Program* build(const char* path, const char* entry, const ModifierChain* chain) {
  DefineMap defines;
  defines[entry] = "main";
  defines["GPU_THREADS_COUNT"] = ShaderText::shipped(std::to_string(geometry_threads(kSubdivideGroups)));
  if (chain) {
    modifier_chain_write_slots(*chain, "INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK",
                               "INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK", &defines);
  }
  Program* program = program_build_compute(path, defines);
  if (program) program->name = fmt::format("{0}:{1}", path, entry);
  return program;
}

// The parameters in saved order; the gizmo's transform last.
const NodeParam kGeometrySubdivideParams[] = {
    kGeometryExportRow,
    kGeometryObjectRow,
    {.name = "Dense Tesselation", .type = ParamType::Bool},
    {.name = "Copy Normal", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Albedo", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy UV0", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy UV1", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Custom0", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Custom1", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy All Attributes", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Export Factor As Custom0", .type = ParamType::Bool},
    kGeometryStatsRow,
    {.name = "Position", .type = ParamType::Vec3},
    {.name = "Rotation", .type = ParamType::Vec3},
};
// The enumerators index this table, so a new row needs its enumerator at the same place. Only the
// length is compared: two swapped rows would still compile and read each other's values.
static_assert(std::size(kGeometrySubdivideParams) == GeometrySubdivideParam::Rotation + 1);

}  // namespace

// Null until a node's constructor has run, and after a failed build.
Program* geometry_subdivide_finalize_program() { return finalize_program(); }

// The finalize record belongs to no single surface: it carries 0xFFFFFFFF as surface index
// whatever the caller passes.
GeometrySubdivideParams geometry_subdivide_params(const geometrysubdividefx* node, bool finalize, uint32_t surfaces,
                                                  uint32_t surface_index) {
  GeometrySubdivideParams p{};
  p.index_capacity = finalize ? 0xFFFFFFFFu : 0u;
  p.surface_count = surfaces;
  p.surface_index = finalize ? 0xFFFFFFFFu : surface_index;
  // The single switches are read only while Copy All is off. Positions are copied even then: with
  // just Copy Normal and Copy UV0 on, the mask has three bits set, those of Coords, Normals and
  // UV0.
  if (cvar_on(node->param(GeometrySubdivideParam::CopyAll))) {
    p.copy_mask = 0xFFFFFFFFu;
  } else {
    p.copy_mask = 1u << VertexSlot::Coords;
    const std::pair<int32_t, int32_t> bits[] = {{GeometrySubdivideParam::CopyNormal, VertexSlot::Normals},
                                                {GeometrySubdivideParam::CopyAlbedo, VertexSlot::Albedo},
                                                {GeometrySubdivideParam::CopyUV0, VertexSlot::UV0},
                                                {GeometrySubdivideParam::CopyUV1, VertexSlot::UV1},
                                                {GeometrySubdivideParam::CopyCustom0, VertexSlot::Custom0},
                                                {GeometrySubdivideParam::CopyCustom1, VertexSlot::Custom1}};
    for (const auto& [row, slot] : bits) {
      if (cvar_on(node->param(row))) p.copy_mask |= 1u << slot;
    }
  }
  p.export_flag = cvar_on(node->param(GeometrySubdivideParam::ExportFactor)) ? 1u : 0u;
  return p;
}

// The chain stays in the node because the passes later bind its buffers, so it must be the one the
// two programs were built from. A failed build leaves a null program, since the old one is
// destroyed either way, and the prepare step then returns false.
void geometry_subdivide_rebuild(geometrysubdividefx* node) {
  EventLog::AddLog("%s", "Rebuild shader. Inject vertex modifiers\n");
  node->chain = ModifierChain{};
  std::vector<const EngineComponent*> publishers;
  const std::vector<const ModifierResource*> records = input_chain_records(node->factor_input, &publishers);
  vertex_modifier_chain_build(records, 0, &node->chain, publishers);
  component_chain_built(node, kGeometrySubdivideStatusError, modifier_chains_failure({&node->chain}));
  const char* path = cvar_on(node->param(GeometrySubdivideParam::Dense)) ? kSubdivideDenseShader : kSubdivideShader;
  // The replaced programs are destroyed at once: the pipeline cache keeps their
  // pipelines until the current frame slot's fence, so a dispatch already
  // recorded with them this frame still runs.
  Program* old_render = node->render_program;
  Program* old_prepare = node->prepare_program;
  node->render_program = build(path, "MAIN_SUBDIVIDE_GEOMETRY", &node->chain);
  node->prepare_program = build(path, "MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS", &node->chain);
  program_destroy(old_render);
  program_destroy(old_prepare);
}

geometrysubdividefx::geometrysubdividefx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometrysubdividefx") {
  Program*& finalize = finalize_program();
  // A later node finds the shared program usable and skips the build. The destructor leaves it
  // alone, as other nodes may still use it.
  if (!geometry_program_usable(finalize)) {
    finalize = build(kSubdivideShader, "MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS_FINALIZE", nullptr);
  }
  geometry_declare(kGeometrySubdivideParams,
                   {.position = GeometrySubdivideParam::Position, .rotation = GeometrySubdivideParam::Rotation},
                   {.exported = GeometrySubdivideParam::Export,
                    .object = GeometrySubdivideParam::Object,
                    .stats = GeometrySubdivideParam::Geometry});
  factor_input = component_add_input(this, "mf", {ResourceType::ModifierFactor}, 1);
  gpu_hashmap_create(&edges, "MeshSubdivideEdgeHashMap");
  // Both start from the plain file without factors; the rebuild armed by ConfigurationLoaded takes
  // in the saved Dense value and the connected chain.
  render_program = build(kSubdivideShader, "MAIN_SUBDIVIDE_GEOMETRY", nullptr);
  prepare_program = build(kSubdivideShader, "MAIN_SUBDIVIDE_GEOMETRY_PREPARE_BUFFERS", nullptr);
}

geometrysubdividefx::~geometrysubdividefx() {
  gpu_hashmap_release(&edges);
  program_destroy(render_program);
  program_destroy(prepare_program);
}

void geometrysubdividefx::ConfigurationLoaded() {
  refresh();
  rebuild_countdown = 50;
}

void geometrysubdividefx::OnCvarChanged(Cvar* cvar) {
  GeometryProcessor::OnCvarChanged(cvar);
  // Compiles in the next prepare step that has an output, cutting short a longer wait.
  if (cvar && cvar == param(GeometrySubdivideParam::Dense)) rebuild_countdown = 1;
  if (!geometry_program_usable(prepare_program) || !geometry_program_usable(render_program)) {
    // A running count is kept: 30 stays 30, and 0 becomes 1. A failed build is thus retried after
    // a parameter change, not on every frame.
    rebuild_countdown = std::max(rebuild_countdown, 1);
  }
}

void geometrysubdividefx::OnInputChanged(int pin_id) {
  refresh();
  // Each further change sets the count back to 50, so a burst of link edits ends in one compile.
  // Of the 50 prepare steps that follow, 49 only count down and the last one rebuilds.
  if (factor_input && pin_id == factor_input->id) rebuild_countdown = 50;
}

Matrix geometrysubdividefx::node_matrix() const {
  return node_transform_matrix(*param(GeometrySubdivideParam::Position), *param(GeometrySubdivideParam::Rotation),
                               nullptr);
}

void geometrysubdividefx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  steps.prepare = [this](GeometryInformation* source, GeometryInformation* out) {
    // Edge entries left from an earlier run could otherwise be matched by edges of the present
    // mesh.
    gpu_hashmap_clear(&edges);
    if (edges.values) buffer_clear(edges.values);  // the edge numbers start from 0
    if (source->surfaces.size() > 1) {
      LOG_WARN("GeometrySubdivide: More than one surface in source geometry currently not handled");
    }
    buffer_clear(out->info_buffer);
    // The countdown runs before the program check, so a rebuild armed after a
    // program that did not build is tried.
    if (output.object && output.geometry && rebuild_countdown > 0) {
      if (--rebuild_countdown == 0) geometry_subdivide_rebuild(this);
    }
    // Tested after the rebuild, which may just have replaced either program with null.
    return geometry_program_usable(prepare_program) && geometry_program_usable(render_program) &&
           geometry_program_usable(finalize_program()) && edges.keys && edges.values;
  };
  steps.passes = [this](GeometryInformation* source, GeometryInformation* out) {
    // A source without surfaces still gets one prepare and one render dispatch, with a null
    // surface for its index bindings. Surfaces past kGeometryMaxSurfaces are not processed.
    const auto surfaces = static_cast<uint32_t>(
        std::clamp<std::size_t>(source->surfaces.size(), 1, kGeometryMaxSurfaces));
    // The inline record is read when the map is bound: `params` outlives it.
    auto bindings = [&](bool finalize, uint32_t j, const GeometrySubdivideParams& params) {
      BindingMap map = geometry_pass_bindings(source, out);
      binding_map_merge(&map, hashmap_bindings(&edges, "Edge"));
      // The finalize program was built without a chain and handles no single surface, so it gets
      // neither chain buffers nor index buffers.
      if (!finalize) {
        BindingMap links;
        modifier_chain_bindings(chain, &links);
        binding_map_merge(&map, links);
      }
      binding_map_add_entry(&map, "GeometrySubdivideParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
      if (!finalize) {
        binding_map_add_entry(&map, "InIndexBuffer",
                              surface_index_binding(j < source->surfaces.size() ? source->surfaces[j] : nullptr));
        binding_map_add_entry(&map, "OutIndexBuffer",
                              surface_index_binding(j < out->surfaces.size() ? out->surfaces[j] : nullptr));
      }
      return map;
    };
    auto per_surface = [&](Program* program, const char* scope_kind) {
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, program)) {
        ProfileScope scope(fmt::format("{0}:{1}:{2}", class_name, label_name(name), scope_kind));
        for (uint32_t j = 0; j < surfaces; ++j) {
          const GeometrySubdivideParams params = geometry_subdivide_params(this, false, surfaces, j);
          BindingMap map = bindings(false, j, params);
          BindBuffers(&ctx, &map);
          render_context_dispatch(&ctx, kSubdivideGroups, 1, 1);
          // The surfaces share the edge map and the output buffers, so a dispatch must see what
          // the one before it wrote.
          render_context_barrier_written(&ctx);
        }
        render_context_barrier_written(&ctx);
      }
      render_context_end(&ctx);
    };
    per_surface(prepare_program, "Prepare");
    {
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, finalize_program())) {
        const GeometrySubdivideParams params = geometry_subdivide_params(this, true, surfaces, 0);
        BindingMap map = bindings(true, 0, params);
        BindBuffers(&ctx, &map);
        render_context_dispatch(&ctx, 1, 1, 1);
        render_context_barrier_written(&ctx);
      }
      render_context_end(&ctx);
    }
    // Has to stay between Finalize and Render: ahead of the first two passes, the info buffer
    // would still be as the prepare step cleared it.
    gpu_heap_allocate(buffer_binding_whole(out->info_buffer));
    per_surface(render_program, "Render");
    // Comes last because it evaluates the factors on the output geometry, which Render has just
    // filled, using the chain the node's programs were built from.
    if (cvar_on(param(GeometrySubdivideParam::ExportFactor))) EvaluateAndStoreModifierFactor(out, chain);
  };
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, stats_param(), &readback);
}
