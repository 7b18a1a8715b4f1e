/*
 * Runs three compute passes over the source mesh, with the modifier chains of the two input pins
 * stitched into two of the programs. Changes to the inputs only arm rebuild_countdown; the prepare
 * step in render_frame() counts it down and calls geometry_copy_deform_rebuild(), which collects
 * both chains and replaces the node's programs. The passes then run in the order Prepare,
 * Finalize, Render and all bind the same remapping buffer. That buffer and the finalize program
 * are shared through the process state, while the other two programs belong to one node.
 */
#include "fx/geometry/geometrycopydeformfx.h"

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
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/node_transform.h"
#include "fx/scene/surface_draws.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kGeometryCopyDeformStatusError = 2;

// The program belongs to the shader pipeline (only named here); the buffer is ours.
struct GeometryCopyDeformShared {
  Program* finalize = nullptr;
  GpuBuffer* remapping = nullptr;

  GeometryCopyDeformShared() = default;
  // Not copyable, because the destructor releases the buffer and a copy would release it a second
  // time.
  GeometryCopyDeformShared(const GeometryCopyDeformShared&) = delete;
  GeometryCopyDeformShared& operator=(const GeometryCopyDeformShared&) = delete;
  ~GeometryCopyDeformShared() { gpu_buffer_release(remapping); }
};
GeometryCopyDeformShared& geometry_copy_deform_shared() { return process_state<GeometryCopyDeformShared>(); }

// Defining the entry's name as "main" selects which entry point of the shared shader source is
// compiled. The deform chain is written only for the render program, while the copy chain goes
// into both of the node's programs.
DefineMap program_defines(const char* entry, const geometrycopydeformfx* node, bool with_deform) {
  DefineMap defines;
  defines[entry] = "main";
  // Derived from the same constant the passes dispatch with, so the thread count the shader
  // assumes matches the work groups actually started.
  defines["GPU_THREADS_COUNT"] = ShaderText::shipped(std::to_string(geometry_threads(kCopyDeformGroups)));
  if (with_deform) {
    modifier_chain_write_slots(node->deform_chain, "INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK",
                               "INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK", &defines);
  }
  // Without a copy transform block its two defines are not set at all, whereas the deform defines
  // are written whenever with_deform is true.
  if (!node->copy_chain.transform_block.empty()) {
    modifier_chain_write_slots(node->copy_chain, "INLINE_COPY_MODIFIERS_PARAMS_BLOCK",
                               "INLINE_COPY_MODIFIERS_TRANSFORM_LOCAL_BLOCK", &defines);
  }
  return defines;
}

// The parameters in saved order; the gizmo's transform last.
const NodeParam kGeometryCopyDeformParams[] = {
    kGeometryExportRow,
    {.name = "Create Copy", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Normal", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Albedo", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy UV0", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy UV1", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy Custom0", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Copy All Attributes", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Export Factor As Custom0", .type = ParamType::Bool},
    kGeometryObjectRow,
    kGeometryStatsRow,
    {.name = "Position", .type = ParamType::Vec3},
    {.name = "Rotation", .type = ParamType::Vec3},
    {.name = "Scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
};
// The enum rows index this table through param(), so a row added on one side only fails to
// compile. The order still has to be kept by hand.
static_assert(std::size(kGeometryCopyDeformParams) == GeometryCopyDeformParam::Scale + 1);

}  // namespace

// Null until the first node is constructed, since the constructor is what builds the program.
Program* geometry_copy_deform_finalize_program() { return geometry_copy_deform_shared().finalize; }

GeometryCopyDeformParams geometry_copy_deform_params(const geometrycopydeformfx* node, CopyDeformPass pass,
                                                     uint32_t surfaces, uint32_t surface_index) {
  // Value initialisation also zeroes the unused words, which are uploaded with the rest of the
  // block.
  GeometryCopyDeformParams p{};
  p.surface_count = surfaces;
  // Finalize runs once for the whole mesh, so it gets an all-ones index instead of that of a
  // surface.
  p.surface_index = pass == CopyDeformPass::Finalize ? 0xFFFFFFFFu : surface_index;
  if (cvar_on(node->param(GeometryCopyDeformParam::CopyAll))) {
    p.copy_mask = 0xFFFFFFFFu;
  } else {
    // Coordinates are copied even with every switch off. Each switch that is on adds the bit of
    // its vertex slot, so "Copy Normal" alone gives the Coords and Normals bits.
    p.copy_mask = 1u << VertexSlot::Coords;
    const std::pair<int32_t, int32_t> bits[] = {{GeometryCopyDeformParam::CopyNormal, VertexSlot::Normals},
                                                {GeometryCopyDeformParam::CopyAlbedo, VertexSlot::Albedo},
                                                {GeometryCopyDeformParam::CopyUV0, VertexSlot::UV0},
                                                {GeometryCopyDeformParam::CopyUV1, VertexSlot::UV1},
                                                {GeometryCopyDeformParam::CopyCustom0, VertexSlot::Custom0}};
    for (const auto& [row, slot] : bits) {
      if (cvar_on(node->param(row))) p.copy_mask |= 1u << slot;
    }
  }
  const bool chain = !node->copy_chain.bindings.empty();
  const bool create_copy = cvar_on(node->param(GeometryCopyDeformParam::CreateCopy));
  // Render follows "Create Copy" alone, while the two passes before it also count a copy chain
  // that has bindings. With "Create Copy" off and one factor connected, Prepare and Finalize get 1
  // and Render gets 0.
  p.copy_flag = pass == CopyDeformPass::Render ? (create_copy ? 1u : 0u) : ((chain || create_copy) ? 1u : 0u);
  p.export_flag = cvar_on(node->param(GeometryCopyDeformParam::ExportFactor)) ? 1u : 0u;
  return p;
}

// Rebuilds both chains from empty and then both programs from them. The deform chain must come
// first, because the numbering of the copy chain continues from its size.
void geometry_copy_deform_rebuild(geometrycopydeformfx* node) {
  EventLog::AddLog("%s", "Rebuild shader. Inject vertex deform modifiers\n");
  std::vector<const EngineComponent*> publishers;
  node->deform_chain = ModifierChain{};
  const std::vector<const ModifierResource*> deform = input_chain_records(node->deform_input, &publishers);
  vertex_modifier_chain_build(deform, 0, &node->deform_chain, publishers);
  EventLog::AddLog("%s", "Rebuild shader. Inject vertex copy modifiers\n");
  node->copy_chain = ModifierChain{};
  const std::vector<const ModifierResource*> copy = input_chain_records(node->copy_input, &publishers);
  // Copy bindings are numbered after the deform ones, as the render program holds both. With three
  // deform bindings, the copy chain starts at 3.
  modifier_factor_chain_build(copy, static_cast<int32_t>(node->deform_chain.bindings.size()), &node->copy_chain,
                              publishers);
  // Reports a failure of either chain on the node, but does not stop the rebuild: the programs
  // below are built in any case.
  component_chain_built(node, kGeometryCopyDeformStatusError,
                        modifier_chains_failure({&node->deform_chain, &node->copy_chain}));
  // The replaced programs are destroyed at once: the pipeline cache keeps their
  // pipelines until the current frame slot's fence, so a dispatch already
  // recorded with them this frame still runs.
  Program* old_render = node->render_program;
  Program* old_prepare = node->prepare_program;
  // The arguments must agree with the bindings made in render_frame(): Render binds both chains,
  // Prepare only the copy chain.
  node->render_program =
      program_build_compute(kCopyDeformShader, program_defines("MAIN_COPY_DEFORM_GEOMETRY_RENDER", node, true));
  node->prepare_program = program_build_compute(
      kCopyDeformShader, program_defines("MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS", node, false));
  program_destroy(old_render);
  program_destroy(old_prepare);
  // A build can return null. The pointer then stays null, the prepare step reports not ready, and
  // the next parameter change arms another try.
  if (node->render_program) node->render_program->name = fmt::format("{0}:{1}:Render", node->class_name, node->name);
  if (node->prepare_program) {
    node->prepare_program->name = fmt::format("{0}:{1}:Prepare", node->class_name, node->name);
  }
}

geometrycopydeformfx::geometrycopydeformfx(const std::string& node_name)
    : GeometryProcessor(node_type_index(kTypeKey), node_name, "geometrycopydeformfx") {
  GeometryCopyDeformShared& s = geometry_copy_deform_shared();
  // The first node builds the shared program, and later nodes reuse it. If it is not usable, the
  // next node constructed tries again.
  if (!geometry_program_usable(s.finalize)) {
    s.finalize = geometry_program_build(kCopyDeformShader, "MAIN_COPY_DEFORM_GEOMETRY_PREPARE_BUFFERS_FINALIZE",
                                        geometry_threads(kCopyDeformGroups));
  }
  // One buffer serves the nodes in turn, so its contents carry no meaning from one node to the
  // next; Prepare zeroes it before use.
  if (!s.remapping) {
    s.remapping = gpu_buffer_create_storage("Geometry::CopyDeform::VertexRemapping", kCopyDeformRemappingBytes);
  }
  geometry_declare(kGeometryCopyDeformParams,
                   {.position = GeometryCopyDeformParam::Position,
                    .rotation = GeometryCopyDeformParam::Rotation,
                    .scale = GeometryCopyDeformParam::Scale},
                   {.exported = GeometryCopyDeformParam::Export,
                    .object = GeometryCopyDeformParam::Object,
                    .stats = GeometryCopyDeformParam::Geometry});
  copy_input = component_add_input(this, "vm copy", {ResourceType::ModifierFactor}, 1);
  // Accepts factors as well as vertex modifiers, unlike "vm copy", which takes factors only.
  deform_input = component_add_input(this, "vm deform", {ResourceType::VertexModifier, ResourceType::ModifierFactor}, 1);
}

geometrycopydeformfx::~geometrycopydeformfx() {
  program_destroy(render_program);
  program_destroy(prepare_program);
}

void geometrycopydeformfx::ConfigurationLoaded() {
  refresh();
  // A countdown of 1 reaches zero at the next prepare step that has an output. Waiting until then
  // merges several changes in a row into one rebuild.
  rebuild_countdown = 1;
}

void geometrycopydeformfx::OnInputChanged(int pin_id) {
  refresh();
  // Only the modifier pins change the shader text. A new source mesh needs the refresh above but
  // no new programs.
  if ((copy_input && pin_id == copy_input->id) || (deform_input && pin_id == deform_input->id)) {
    rebuild_countdown = 1;
  }
}

void geometrycopydeformfx::OnCvarChanged(Cvar* cvar) {
  GeometryProcessor::OnCvarChanged(cvar);
  if (!geometry_program_usable(prepare_program) || !geometry_program_usable(render_program)) {
    // The maximum keeps a longer countdown that is already running instead of cutting it short.
    rebuild_countdown = std::max(rebuild_countdown, 1);
  }
}

Matrix geometrycopydeformfx::node_matrix() const {
  return node_transform_matrix(*param(GeometryCopyDeformParam::Position), *param(GeometryCopyDeformParam::Rotation),
                               nullptr);
}

void geometrycopydeformfx::render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep) {
  GeometryFrameSteps steps;
  // Returns whether the three programs and the remapping buffer are all ready for the passes.
  steps.prepare = [this](GeometryInformation* source, GeometryInformation* out) {
    if (source->surfaces.size() > 1) {
      LOG_WARN("GeometrySubdivide: More than one surface in source geometry currently not handled");
    }
    // Cleared before the readiness checks, so a frame whose programs are not ready does not keep
    // the last frame's mesh info.
    buffer_clear(out->info_buffer);
    // The countdown stands still until the output object and its geometry exist, so an armed
    // rebuild is postponed and not lost.
    if (output.object && output.geometry && rebuild_countdown > 0) {
      if (--rebuild_countdown == 0) geometry_copy_deform_rebuild(this);
    }
    const GeometryCopyDeformShared& s = geometry_copy_deform_shared();
    return geometry_program_usable(prepare_program) && geometry_program_usable(render_program) &&
           geometry_program_usable(s.finalize) && s.remapping && s.remapping->id != 0;
  };
  // Captures the model by reference, so these steps must not be kept beyond this call of
  // render_frame().
  steps.passes = [this, camera, &model](GeometryInformation* source, GeometryInformation* out) {
    GeometryCopyDeformShared& s = geometry_copy_deform_shared();
    const TransformParams transform = mesh_renderer_transform_params(camera, model);
    // At least one round runs even for a source without surfaces: a size of 0 becomes 1, and the
    // index bindings below then receive null. The upper bound is kGeometryMaxSurfaces.
    const auto surfaces = static_cast<uint32_t>(
        std::clamp<std::size_t>(source->surfaces.size(), 1, kGeometryMaxSurfaces));
    // The inline records are read when the map is bound: `params` outlives it.
    auto bindings = [&](CopyDeformPass kind, uint32_t i, const GeometryCopyDeformParams& params) {
      BindingMap map = geometry_pass_bindings(source, out);
      // Mirrors program_defines(): only the render program was compiled with the deform chain, so
      // only its map carries those bindings.
      if (kind == CopyDeformPass::Render) modifier_chain_bindings(deform_chain, &map);
      modifier_chain_bindings(copy_chain, &map);
      if (kind != CopyDeformPass::Render) binding_map_add_entry(&map, "GPUOnlyMemoryAllocatorInfoBuffer", gpu_heap_info_binding());
      binding_map_add_entry(&map, "GeometryCopyDeformParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
      // Finalize works on the mesh as a whole and has no surface whose indices it could bind.
      if (kind != CopyDeformPass::Finalize) {
        binding_map_add_entry(&map, "InIndexBuffer",
                              surface_index_binding(i < source->surfaces.size() ? source->surfaces[i] : nullptr));
        binding_map_add_entry(&map, "OutIndexBuffer",
                              surface_index_binding(i < out->surfaces.size() ? out->surfaces[i] : nullptr));
      }
      binding_map_add_entry(&map, "VertexCopyFlagBuffer", buffer_binding_whole(s.remapping));
      binding_map_add_entry(&map, "TransformParamsBuffer", buffer_binding_inline(&transform, sizeof(transform)));
      return map;
    };
    {
      RenderContext ctx;
      if (BeginRenderCompute(&ctx, prepare_program)) {
        ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, label_name(name)));
        for (uint32_t i = 0; i < surfaces; ++i) {
          const GeometryCopyDeformParams params = geometry_copy_deform_params(this, CopyDeformPass::Prepare, surfaces, i);
          BindingMap map = bindings(CopyDeformPass::Prepare, i, params);
          GpuRecording rec = render_context_recording(&ctx);
          // Recorded ahead of the dispatch, so the shader starts from zeroed flags and not from
          // what an earlier frame or another node left in the shared buffer.
          buffer_fill_barrier(rec, s.remapping, 0, static_cast<uint32_t>(s.remapping->size), 0u);
          bind_material_textures(&ctx, material_texture_table());
          BindBuffers(&ctx, &map);
          render_context_dispatch(&ctx, kCopyDeformGroups, 1, 1);
          // Makes this dispatch's writes visible to the work that follows, both the next surface
          // and the Finalize pass.
          render_context_barrier_written(&ctx);
        }
      }
      render_context_end(&ctx);
    }
    {
      RenderContext ctx;
      // Runs once, after the Prepare dispatches of all surfaces, and before Render, which binds
      // the same output and remapping buffer.
      if (BeginRenderCompute(&ctx, s.finalize)) {
        ProfileScope scope(fmt::format("{0}:{1}:Prepare", class_name, label_name(name)));
        const GeometryCopyDeformParams params = geometry_copy_deform_params(this, CopyDeformPass::Finalize, surfaces, 0);
        BindingMap map = bindings(CopyDeformPass::Finalize, 0, params);
        bind_material_textures(&ctx, material_texture_table());
        BindBuffers(&ctx, &map);
        render_context_dispatch(&ctx, kCopyDeformGroups, 1, 1);
        render_context_barrier_written(&ctx);
      }
      render_context_end(&ctx);
    }
    RenderContext ctx;
    // Comes last, since it reads what the two earlier passes wrote. Each surface gets its own
    // parameters and index buffers.
    if (BeginRenderCompute(&ctx, render_program)) {
      ProfileScope scope(fmt::format("{0}:{1}:Render", class_name, label_name(name)));
      for (uint32_t i = 0; i < surfaces; ++i) {
        const GeometryCopyDeformParams params = geometry_copy_deform_params(this, CopyDeformPass::Render, surfaces, i);
        BindingMap map = bindings(CopyDeformPass::Render, i, params);
        bind_material_textures(&ctx, material_texture_table());
        BindBuffers(&ctx, &map);
        render_context_dispatch(&ctx, kCopyDeformGroups, 1, 1);
        render_context_barrier_written(&ctx);
      }
      render_context_barrier_written(&ctx);
    }
    render_context_end(&ctx);
  };
  geometry_render_frame(this, &output, camera, model, pass, node_matrix(), steps, stats_param(), &readback);
}
