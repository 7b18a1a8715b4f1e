/*
 * Draws a box in the scene whose fragment program, named by a parameter, does the raymarching.
 * Building and drawing are separate paths. Initialize compiles a deferred and a shadow program and
 * swaps them in only once the deferred one is usable. Each frame Process takes the draw records
 * and queues a request, whose callback runs raymarch_render once per pass; the shadow and deferred
 * passes go on to draw_surfaces. That function reads the draw indices Process stored, so Process
 * has to run before the passes of its frame.
 */
#include "fx/raytracing/raymarchproceduralfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/raytracing/raymarch_partition.h"
#include "fx/raytracing/raymarch_program.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/node_transform.h"
#include "fx/scene/surface_draws.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/strings.h"

namespace {

constexpr int32_t kRaytracingSwitch = 1;
constexpr int32_t kGizmoBox = 0;
constexpr int32_t kStatusError = 2;
constexpr const char* kRootMaterial = "flat";

using namespace RaymarchParam;

// Rows are looked up by the enumerators of RaymarchParam, so their order here has to follow that
// enum.
const NodeParam kParams[] = {
    {.name = "Scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "Rotation", .type = ParamType::Vec3},
    {.name = "Position", .type = ParamType::Vec3},
    {.name = "Function Origin", .type = ParamType::Vec3, .keyable = true},
    {.name = "Function Scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "Param1", .type = ParamType::Float, .min = -100.0f, .max = 100.0f, .keyable = true},
    {.name = "Param2", .type = ParamType::Float, .min = -100.0f, .max = 100.0f, .keyable = true},
    {.name = "Param3", .type = ParamType::Float, .min = -100.0f, .max = 100.0f, .keyable = true},
    {.name = "Param4", .type = ParamType::Float, .min = -100.0f, .max = 100.0f, .keyable = true},
    {.name = "Texture1", .type = ParamType::Resource, .resource_type = ResourceType::Texture},
    {.name = "Texture2", .type = ParamType::Resource, .resource_type = ResourceType::Texture},
    {.name = "Gradient1", .type = ParamType::Resource, .resource_type = ResourceType::Gradient},
    {.name = "Output Depth", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Use Instance Origin", .type = ParamType::Bool},
    {.name = "Clamp To Volume", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Shadow Cast", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "Shadow Receive", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Hidden", .type = ParamType::Bool, .keyable = true},
    {.name = "Show Bounding Box", .type = ParamType::Bool},
    {.name = "Transparent", .type = ParamType::Bool},
    {.name = "Trace Inside", .type = ParamType::Bool},
    {.name = "path", .type = ParamType::Text, .text = kRaymarchDefaultPath},
    {.name = "Defines Deferred", .type = ParamType::Text},
    {.name = "Defines Shadowmap", .type = ParamType::Text},
};
// Catches a row added without its enumerator, or the reverse. Two swapped rows still pass, so the
// order has to be kept by hand.
static_assert(std::size(kParams) == static_cast<std::size_t>(RaymarchParam::kCount));

// Switches are stored as floats, hence the threshold at one half. A missing parameter reads as
// off.
bool on(const Cvar* c) { return c && c->value[0] > 0.5f; }

GeometryInformation* proxy_geometry(const raymarchproceduralfx* node) {
  return node->proxy ? node->proxy->geometry : nullptr;
}

// Without geometry this is 0, so loops over the surfaces do nothing. The cap keeps a surface index
// within the slots the node has for surfaces.
std::size_t proxy_surfaces(const raymarchproceduralfx* node) {
  const GeometryInformation* g = proxy_geometry(node);
  return g ? std::min<std::size_t>(g->surfaces.size(), kRaymarchSurfaceSlots) : 0;
}

// The unit box: six face grids of one cell, coordinates and normals, one surface.
Object* make_proxy() {
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* g = mesh_create_cube_split_faces(layout, 1.0f, 1);
  if (!g) {
    LOG_ERROR("%s", "Raymarcher: the proxy box could not be made");
    return nullptr;
  }
  // The generator leaves the import placeholder colour (half-transparent grey) in
  // its surfaces; the box is no import, so its surfaces are opaque white.
  for (Surface* surface : g->surfaces) {
    surface->diffuse = vec3{1.0f, 1.0f, 1.0f};
    surface->diffuse_alpha = 1.0f;
  }
  return object_create(g);
}

// The geometry is reached through the object, so it is destroyed first. The pointer is taken by
// reference and nulled, which makes a second call do nothing.
void release_proxy(Object*& object) {
  if (!object) return;
  geometry_destroy(object->geometry);
  delete object;
  object = nullptr;
}

void create_material_slots(raymarchproceduralfx* node) {
  // Blocks are made and reset only while the list is empty, so a later call keeps the values they
  // hold. The variant and the branch are set up again for each block.
  if (node->blocks.empty()) {
    material_block_vector_resize(node->blocks, kRaymarchMaterialSlots);
    for (MaterialBlock& block : node->blocks) material_block_reset(&block, kRaytracingSwitch);
  }
  for (std::size_t i = 0; i < node->blocks.size(); ++i) {
    material_block_give_variant(node->blocks[i], kRootMaterial);
    material_block_declare_branch(node, node->materials_branch, node->blocks[i], static_cast<int32_t>(i));
  }
  // Has to follow the loop: before it, the slots' own branches would not have been declared yet.
  CvarTreePruneUndeclared(node->materials_branch);
}

// Slots 0..surfaces-1 are shown, saved and labelled with their surface's name;
// with `copy` they take the surface's colours.
void show_material_slots(raymarchproceduralfx* node, bool copy) {
  material_blocks_show_surfaces(node->blocks, proxy_geometry(node), proxy_surfaces(node), copy);
}

// The pointers are nulled after the destruction, so program_usable answers no until new programs
// are put in.
void release_programs(raymarchproceduralfx* node) {
  program_destroy(node->deferred_program);
  program_destroy(node->shadow_program);
  node->deferred_program = nullptr;
  node->shadow_program = nullptr;
}

// A program object may come back from a failed build, so a non-null pointer is not enough: it must
// not be marked invalid and must have both stages.
bool program_usable(const Program* program) {
  return program && program->invalid == 0 && program->vertex && program->fragment;
}

// These labels can come from a program's rename notes. The failure paths of Initialize drop them
// when no earlier program is left that they could describe.
void clear_param_labels(raymarchproceduralfx* node) {
  for (int32_t row : {Param1, Param2, Param3, Param4}) {
    if (Cvar* c = node->param(row)) c->label.clear();
  }
}

// The size of the context's G-buffer framebuffer: its attachments' size, each side
// replaced by the size its owner set when that is smaller.
void target_size(const DeferredContext* context, float* width, float* height) {
  *width = 0.0f;
  *height = 0.0f;
  const GFXAPI::Framebuffer* fb = context ? context->deep : nullptr;
  if (!fb) return;
  uint32_t w = fb->attachment_width;
  uint32_t h = fb->attachment_height;
  // Each side is treated alone, and a set size of 0 or less leaves the attachment's. An attachment
  // of 1920 x 1080 with a set size of 1280 x 0 gives 1280 x 1080.
  if (fb->set_width > 0 && static_cast<uint32_t>(fb->set_width) < w) w = static_cast<uint32_t>(fb->set_width);
  if (fb->set_height > 0 && static_cast<uint32_t>(fb->set_height) < h) h = static_cast<uint32_t>(fb->set_height);
  *width = static_cast<float>(w);
  *height = static_cast<float>(h);
}

Texture* deferred_depth_texture(const DeferredContext* context) {
  return context && context->deep ? fb_depth_attachment(context->deep) : nullptr;
}

// This frame's indirect commands, built on first use in the frame.
const BufferBinding* frame_commands(raymarchproceduralfx* node, const InstanceBufferSet* set) {
  // The first call of a frame decides which instance set the commands are built from; later calls
  // in that frame get the same commands whatever set they pass. A build that gave no buffer is
  // tried again at the next call.
  if (node->commands_stamp != frame_stamp_current() || !node->commands.buffer) {
    node->commands = surface_commands_build(proxy_geometry(node), proxy_surfaces(node), set);
    node->commands_stamp = frame_stamp_current();
  }
  return node->commands.buffer ? &node->commands : nullptr;
}

// The proxy's faces are drawn from the side away from the camera, so rays start
// wherever the camera is, inside the box too; with "Trace Inside" from the side
// facing it. The split-face cube winds its faces so that culling "back" faces
// removes the side facing the camera (the node's tests pin this down).
constexpr int32_t kCullNearFaces = kCullBack;
constexpr int32_t kCullFarFaces = kCullFront;

RenderState surface_state(const raymarchproceduralfx* node, Renderer::Pass pass) {
  // A copy of the current state, so the changes below stay with this draw and settings not touched
  // here are inherited.
  RenderState state = *render_state_top();
  state.cull_mode = kCullNearFaces;
  const bool output_depth = on(node->param(OutputDepth));
  if (!output_depth) {
    // Depth writing goes off in whichever pass asks, while the depth test goes off in the deferred
    // pass alone.
    state.depth_write = 0;
    if (pass == Renderer::Deferred) {
      // The program tests its hits against "sDepth" itself; the depth image cannot
      // be sampled and be the pass's depth attachment at once.
      state.depth_test = 0;
    }
  }
  // Comes last, so it overrides the cull mode and depth test chosen above. Depth writing stays as
  // it was decided there.
  if (on(node->param(TraceInside))) {
    state.cull_mode = kCullFarFaces;
    state.depth_test = 0;
  }
  return state;
}

void draw_surfaces(raymarchproceduralfx* node, const DeferredFrame* frame, Camera* camera, const Matrix* model,
                   Renderer::Pass pass, const InstanceBufferSet* set, Timestep timestep) {
  GeometryInformation* geometry = proxy_geometry(node);
  if (!geometry) return;
  const std::string label = fmt::format("RaymarchFX:{0}:{1}", label_name(node->name), render_pass_name(pass));
  ProfileScope scope(label, true);
  if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);
  TransformParams transform = mesh_renderer_transform_params(camera, *model);
  // The inverse model matrix travels in the block's reserved field, so the program can go from
  // world space to the box's space without inverting anything itself.
  matrix_inverse_affine(*model, transform.reserved);
  const BufferBinding* commands = frame_commands(node, set);
  if (!commands) return;

  const bool output_depth = on(node->param(OutputDepth));
  Program* program = pass == Renderer::Shadowmap ? node->shadow_program : node->deferred_program;
  const DeferredContext* context = deferred_frame_context(frame);
  float width = 0.0f, height = 0.0f;
  // The size comes from the G-buffer framebuffer in the shadow pass as well, and is 0 x 0 when the
  // context has none.
  target_size(context, &width, &height);
  const uint32_t tag_mask = component_tag_mask(node);
  // The division counts the whole commands in the buffer. Taking the smaller number keeps the byte
  // offset of each draw below inside it.
  const std::size_t surfaces = std::min<std::size_t>(proxy_surfaces(node), commands->size / kSurfaceCommandBytes);
  for (std::size_t i = 0; i < surfaces; ++i) {
    const Surface* surface = geometry->surfaces[i];
    // Skipped surfaces still use up their index, because i also selects the surface's command and
    // its draw index. Compacting the list here would pair surfaces with the wrong commands.
    if (!surface || surface->triangle_count == 0 || surface->gpu_allocated || !surface->index_buffer) continue;
    const RenderState state = surface_state(node, pass);
    RenderContext ctx;
    // When the pass cannot begin, the surface is left out before anything is bound, so
    // render_context_end runs only for a context that did begin.
    if (!BeginRenderGfx(&ctx, program, fbGetCurrent(), &state)) continue;

    RaymarchParams params = raymarch_params_build(node, camera, width, height);
    BaseMaterialProperties base;
    // Written by Process for this frame; it is still -1 if no record was taken for the surface.
    base.draw_index = node->draw_indices[i];
    base.tag_mask = tag_mask;

    TextureBindingMap textures;
    if (pass == Renderer::Deferred && !output_depth) {
      if (Texture* depth = deferred_depth_texture(context)) {
        // The depth image was last used as an attachment, so it needs a barrier before the program
        // may sample it. In the other cases "sDepth" is not bound at all.
        render_context_image_barrier(&ctx, depth->id);
        binding_descriptor_init_mip0(&textures["sDepth"], depth, 0, kSamplerNearestClamp);
      }
    }
    Texture* white = texture_fallback_white();
    Texture* image1 = raymarch_resource_texture(node->param(Texture1));
    Texture* image2 = raymarch_resource_texture(node->param(Texture2));
    // White stands in for a texture that is not set or not found, so both samplers have an image
    // behind them in each draw.
    binding_descriptor_init_mip0(&textures["sImage1"], image1 ? image1 : white, 0, kSamplerLinearClamp);
    binding_descriptor_init_mip0(&textures["sImage2"], image2 ? image2 : white, 0, kSamplerLinearClamp);
    const RaymarchPartitionInputs partition = raymarch_partition_inputs(&ctx);
    BindingMap voxel_buffers;
    raymarch_partition_bind(partition, &voxel_buffers, &textures);

    BindingMap bindings = global_property_bindings();
    geometry_bindings_add(geometry, &bindings, "");
    BindingMap instances;
    instance_bindings(&instances, set);
    binding_map_merge(&bindings, instances);
    binding_map_merge(&bindings, voxel_buffers);
    BindingMap globals;
    global_variables_bindings(&globals, timestep);
    binding_map_merge(&bindings, globals);
    // This block and the two after it are passed by the address of locals. They have to stay alive
    // through the binding and the draw, which is why they are declared outside any inner scope.
    binding_map_add_entry(&bindings, "TransformParamsBuffer", buffer_binding_inline(&transform, sizeof(transform)));
    binding_map_add_entry(&bindings, "RaymarchParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
    binding_map_add_entry(&bindings, "BaseMaterialPropertiesBuffer", buffer_binding_inline(&base, sizeof(base)));

    BindBuffers(&ctx, &bindings);
    BindTextures(&ctx, &textures);
    bind_light_samplers(&ctx, light_table());
    bind_material_textures(&ctx, material_texture_table());
    // The commands lie one after another, so surface i starts at i times the command size: the
    // third surface reads past two commands. Index and instance counts come from the command, not
    // from this call.
    render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, surface->index_buffer, commands,
                                         static_cast<uint32_t>(kSurfaceCommandBytes * i));
    render_context_end(&ctx);
  }
}

}  // namespace

// ----- the node

raymarchproceduralfx::raymarchproceduralfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  // -1 means that no draw record has been taken, which holds until the first Process.
  draw_indices.fill(-1);
  declare(kParams, {.position = Position, .rotation = Rotation, .scale = Scale});
  param(Path)->opens_in_editor = false;
  param(DefinesDeferred)->opens_in_editor = true;
  param(DefinesShadowmap)->opens_in_editor = true;

  blocks.clear();
  blocks.reserve(kRaymarchSurfaceSlots);
  // The tree's current branch is remembered and put back below, so making the materials branch
  // does not leave later declarations inside it.
  CvarTreeNode* previous = CvarTreeCurrent();
  materials_branch = CvarTreeFindBranch("materials", kCvarGiven, GetCvarTree());
  if (!materials_branch) materials_branch = CvarTreePushBranch("materials", kCvarGiven, GetCvarTree());
  if (materials_branch) materials_branch->owner = this;
  CvarTreeSetCurrent(previous);

  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  component_lists_rebuild(this);

  // The order matters: showing the slots needs the blocks from the line before it, and the
  // surfaces of the proxy made here. No program is built in the constructor; that waits for
  // ConfigurationLoaded, RefreshInputs or a change of a parameter.
  proxy = make_proxy();
  create_material_slots(this);
  show_material_slots(this, true);
}

raymarchproceduralfx::~raymarchproceduralfx() {
  release_programs(this);
  release_proxy(proxy);
  material_blocks_release(blocks);
  // The material branches list the slots' parameters, which go before the frame's
  // tree would: the tree goes now.
  params.tree.reset();
}

// Rebuilds both programs without checking whether anything changed.
void raymarchproceduralfx::RefreshInputs() { Initialize(); }

void raymarchproceduralfx::ConfigurationLoaded() {
  if (proxy && proxy->geometry) {
    // Starting from fresh bounds keeps nothing of the former ones. raymarch_render hands the
    // result to the transformation gizmo.
    proxy->bounds = Bounds{};
    geometry_compute_bounds(proxy->geometry, &proxy->bounds);
  }
  // No copying here, unlike in the constructor: the surface's white would overwrite the material
  // colours that were just loaded.
  show_material_slots(this, false);
  for (MaterialBlock& block : blocks) {
    if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
  }
  Initialize();
}

void raymarchproceduralfx::OnCvarChanged(Cvar* cvar) {
  // The depth switch is compiled in as a define, so it needs a rebuild just as a new path does.
  // Edits to the two define texts do not trigger one; they take effect at the next Initialize.
  if (cvar && (cvar == param(Path) || cvar == param(OutputDepth))) Initialize();
}

void raymarchproceduralfx::Initialize() {
  const bool output_depth = on(param(OutputDepth));
  const std::string& given = param(Path)->text;
  const std::optional<std::string> confined = dataConfinedPath(given);
  // A refused path ends the attempt before anything is compiled. The programs already installed
  // are not touched and go on drawing, and their labels stay with them.
  if (!confined) {
    const std::string text =
        fmt::format("{0}: the raymarch program <{1}> is not a file inside the asset folder", text_shown(name),
                    text_shown(given));
    LOG_ERROR("%s", text.c_str());
    EventLog::AddLogLine("%s", text.c_str());
    component_build_failed(this, kStatusError, text);
    if (!program_usable(deferred_program)) clear_param_labels(this);
    return;
  }
  const std::string& path = *confined;
  // The program file and its defines are the project's.
  const ProjectShaderFile file{path};
  // Both results are held in locals, so the installed programs remain in use until the new ones
  // have been judged.
  Program* deferred = program_build_vs_fs(
      kRaymarchVertexPath, file,
      raymarch_program_defines(RaymarchProgramKind::Deferred, cvar_shader_text(*param(DefinesDeferred)), output_depth));
  Program* shadow =
      program_build_vs_fs(kRaymarchVertexPath, file,
                          raymarch_program_defines(RaymarchProgramKind::Shadowmap,
                                                   cvar_shader_text(*param(DefinesShadowmap)), output_depth));
  // Counts attempts that got as far as compiling, failed ones included; a refused path is not
  // counted.
  ++build_count;
  // The deferred program alone decides whether the build succeeded. The shadow program follows it,
  // being installed or destroyed together with it.
  if (!program_usable(deferred)) {
    // What its stages said (a compile error, a file refused with its size and
    // the limit) goes with it into the status.
    std::string why;
    if (deferred) {
      for (const Shader* stage : {deferred->vertex, deferred->fragment}) {
        // A stage with SPIR-V output did compile, so only the messages of stages without any go
        // into the explanation.
        if (!stage || !stage->output.spirv.empty()) continue;
        for (const std::string& message : stage->output.messages) {
          if (!message.empty()) why += "\n" + message;
        }
      }
    }
    const std::string text = fmt::format("{0}: the raymarch program <{1}> did not build{2}{3}", text_shown(name), text_shown(path),
                                         program_usable(deferred_program) ? "; the previous one keeps drawing" : "",
                                         why);
    LOG_ERROR("%s", text.c_str());
    EventLog::AddLogLine("%s", text.c_str());
    component_build_failed(this, kStatusError, text);
    // Only the new pair is destroyed. The members still point at the earlier programs, if there
    // were any.
    program_destroy(deferred);
    program_destroy(shadow);
    if (!program_usable(deferred_program)) clear_param_labels(this);
    return;
  }
  // The old programs go only now that their replacement is known to be usable; releasing them
  // sooner would leave nothing to draw after a failed build.
  release_programs(this);
  deferred_program = deferred;
  shadow_program = shadow;
  // The fragment stage is known to exist, since program_usable has checked it. The notes are read
  // from the deferred program only, so those of the shadow program rename nothing.
  raymarch_apply_rename_notes(GetCvarTree(), deferred->fragment->notes);
  component_build_succeeded(this);
}

void raymarchproceduralfx::Process(RenderPassRequestList* requests, Timestep) {
  // Reset before the early return, so a node that has left the scene, or a surface that gets no
  // record, does not keep last frame's index.
  draw_indices.fill(-1);
  // Without a scene parent no request is queued, so none of the passes reaches this node.
  if (!raymarch_in_scene(this)) return;
  GeometryInformation* geometry = proxy_geometry(this);
  if (geometry) {
    if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);
    const DrawMaterialRecord record = raymarch_draw_record(this);
    // The callback ignores the surface index: all surfaces share one record. The count is held to
    // the number of blocks as well as surfaces.
    surface_draw_records_take(geometry, std::min(proxy_surfaces(this), blocks.size()), draw_indices,
                              [&record](std::size_t) { return record; });
  }
  RenderPassRequest request;
  const DeferredFrame* frame = requests->frame;
  // The callback keeps plain pointers to the node and the frame, so both have to outlive the
  // running of the requests. The matrix, by contrast, is worked out now, from the parameters as
  // they stand.
  render_pass_request_init(
      &request,
      [this, frame](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep step) {
        raymarch_render(this, frame, camera, model, pass, step);
      },
      this, raymarch_matrix(this));
  // The switch changes only the target the request is queued for; the program and its bindings are
  // chosen the same way for both.
  request.target = on(param(Transparent)) ? kRenderTargetParticles : kRenderTargetDeep;
  render_pass_request_add(requests, request);
}

// ----- operations

Matrix raymarch_matrix(const raymarchproceduralfx* node) {
  return node_transform_matrix(*node->param(Position), *node->param(Rotation), node->param(Scale));
}

bool raymarch_in_scene(const raymarchproceduralfx* node) { return component_scene_parent(node) != nullptr; }

DrawMaterialRecord raymarch_draw_record(const raymarchproceduralfx* node) {
  static const MaterialBlock kEmpty{};
  // The first slot's material speaks for the whole box. The empty block, made once, covers a node
  // that has no slots.
  const MaterialBlock& block = node->blocks.empty() ? kEmpty : node->blocks[0];
  return material_block_draw_record(node->uuid, block,
                                    {.voxelize = false,
                                     .reflect = false,
                                     .shadow_cast = on(node->param(ShadowCast)),
                                     .shadow_receive = on(node->param(ShadowReceive))});
}

Texture* raymarch_resource_texture(const Cvar* cvar) {
  if (!cvar || cvar->text.empty()) return nullptr;
  // Looked up by name at each call, so a parameter change shows in the next draw without a
  // rebuild.
  Resource* found = get_by_name_type(cvar->text, ResourceType::Texture);
  // The type is checked before the cast below, which does no checking of its own.
  if (!found || found->type != ResourceType::Texture) return nullptr;
  Texture* texture = static_cast<TextureResource*>(found)->texture;
  // A texture whose id is 0 counts as absent, so callers get null and use their fallback.
  return texture && texture->id != 0 ? texture : nullptr;
}

// Gives the row the gradient stores, or -1 when the name is empty, unknown or has no gradient
// behind it. Row 0 is a valid answer, so callers must test for negative values.
int32_t raymarch_gradient_row(const Cvar* cvar) {
  if (!cvar || cvar->text.empty()) return -1;
  Resource* found = get_by_name_type(cvar->text, ResourceType::Gradient);
  if (!found || found->type != ResourceType::Gradient) return -1;
  const Gradient* gradient = static_cast<GradientResource*>(found)->gradient;
  return gradient ? gradient->row : -1;
}

RaymarchParams raymarch_params_build(const raymarchproceduralfx* node, const Camera* camera, float target_width,
                                     float target_height) {
  RaymarchParams p;
  // Clears padding as well as fields, since the block is bound as raw bytes. Without a camera, the
  // depth range, frustum and jitter stay at these zeros.
  std::memset(static_cast<void*>(&p), 0, sizeof(p));
  const Cvar* scale = node->param(FunctionScale);
  const Cvar* origin = node->param(FunctionOrigin);
  for (int k = 0; k < 3; ++k) {
    p.function_scale[k] = scale->value[k];
    p.function_origin[k] = origin->value[k];
  }
  p.show_bounding_box = on(node->param(ShowBoundingBox)) ? 1 : 0;
  p.clamp_to_volume = on(node->param(ClampToVolume)) ? 1 : 0;
  int k = 0;
  for (int32_t row : {Param1, Param2, Param3, Param4}) p.params[k++] = node->param(row)->value[0];
  p.use_instance_origin = on(node->param(UseInstanceOrigin)) ? 1 : 0;
  const Texture* image1 = raymarch_resource_texture(node->param(Texture1));
  const Texture* image2 = raymarch_resource_texture(node->param(Texture2));
  // A missing image gives 0, the same as one whose rows do not start at the top, so the white
  // fallback needs no case of its own.
  p.image1_orientation = image1 && image1->rows_top_first ? 1 : 0;
  p.image2_orientation = image2 && image2->rows_top_first ? 1 : 0;
  p.gradient_row = raymarch_gradient_row(node->param(Gradient1));
  p.trace_inside = on(node->param(TraceInside)) ? 1 : 0;
  if (camera) {
    const float n = camera->near_plane;
    const float f = camera->far_plane;
    // The near and far planes, followed by the usual terms for turning a depth value back into a
    // distance. With near 0.1 and far 100 the four are 0.1, 100, 20 and 99.9.
    p.depth_range[0] = n;
    p.depth_range[1] = f;
    p.depth_range[2] = 2.0f * n * f;
    p.depth_range[3] = f - n;
    const RenderSize size = render_size();
    // A height of 0 gives an aspect of 1 instead of a division by zero.
    const float a = size.height > 0 ? static_cast<float>(size.width) / static_cast<float>(size.height) : 1.0f;
    // The field of view is vertical and in degrees; dividing by 360 halves it on the way to
    // radians. For 90 degrees the tangent is 1, and at 16:9 the frustum becomes about 3.56, 2,
    // 1.78 and 1: full width and height at distance 1, then their halves.
    const float t = std::tan(camera->fov * 3.14159265358979f / 360.0f);
    p.frustum[0] = 2.0f * t * a;
    p.frustum[1] = 2.0f * t;
    p.frustum[2] = t * a;
    p.frustum[3] = t;
    // Elements 2 and 6 are where a row-major projection keeps its off-centre terms, so a subpixel
    // shift in the projection reaches the rays too.
    p.jitter[0] = camera->projection.m[2];
    p.jitter[1] = camera->projection.m[6];
  }
  p.target_size[0] = target_width;
  p.target_size[1] = target_height;
  return p;
}

void raymarch_render(raymarchproceduralfx* node, const DeferredFrame* frame, Camera* camera, const Matrix* model,
                     Renderer::Pass pass, Timestep timestep) {
  // Returns before the debug marker is opened, so each begin below still meets its end.
  if (!model) return;
  const InstanceBufferSet* set = input_instance_set(node->inst_input);
  debug_marker_begin_now(fmt::format("RaymarchFX:{0}:{1}", label_name(node->name), render_pass_name(pass)));
  switch (pass) {
    case Renderer::Geometry: {
      // Nothing is drawn in this pass. The result is dropped because the call is there to have the
      // commands built for the passes that draw.
      frame_commands(node, set);
      if (node->proxy) {
        const Bounds& b = node->proxy->bounds;
        const float bounds[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
        // The request may be null, in which case there is nothing to label.
        if (UiRequest* request =
                uiPushActiveTransformationForComponent(node, camera, raymarch_matrix(node), *model, bounds, kGizmoBox)) {
          request->label = fmt::format("{0}", label_name(node->name));
        }
      }
      break;
    }
    case Renderer::Shadowmap:
      // A box that outputs no depth casts no shadow, even with "Shadow Cast" on. "Hidden" is not
      // consulted here, so a hidden box can still cast one.
      if (on(node->param(OutputDepth)) && on(node->param(ShadowCast))) {
        draw_surfaces(node, frame, camera, model, pass, set, timestep);
      }
      break;
    case Renderer::Deferred:
      // "Hidden" takes effect here, in the visible pass alone; the record and the request are made
      // all the same.
      if (!on(node->param(Hidden))) draw_surfaces(node, frame, camera, model, pass, set, timestep);
      break;
    default:
      break;
  }
  debug_marker_end_now();
}
