/*
 * Runs the life of the raytracer node: its parameters, materials, programs and textures, and the
 * request that gets it rendered. raytracerfx_create loads the shared programs before it constructs
 * a node, the configuration step then prepares the material variants, and each Process call queues
 * a callback that leads to raytracer_render. Three programs and seven textures are shared by all
 * nodes, while materials, the framebuffer, the primitive-id program and the fallback cube belong
 * to one node. raytracer_release drops the shared state.
 */
#include "fx/raytracing/raytracerfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resource.h"
#include "engine/api/device_state_tie.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/raytracing/raytracer_render.h"
#include "fx/raytracing/raytracer_setup.h"
#include "fx/raytracing/raytracer_trace.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

using namespace RaytracerParam;

constexpr const char* kShadeHitProgram = "shaders/materials/raytrace_shade_hit.comp";
constexpr const char* kRefinementVertex = "shaders/basic_composite.vsh";
constexpr const char* kRefinementFragment = "shaders/materials/raytrace_refinement_to_stencil.fsh";
constexpr const char* kMergeProgram = "shaders/materials/raytrace_merge_glass_reflections.comp";
constexpr const char* kPrimitiveIdVertex = "shaders/materials/raytrace_simple.vsh";
constexpr const char* kPrimitiveIdFragment = "shaders/materials/raytrace_primitive_id.fsh";

// Rows are looked up by their RaytracerParam value, so the order here has to follow that
// enumeration. A new parameter needs its entry at the same position in both.
const NodeParam kParams[] = {
    {.name = "scale", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    {.name = "grid size", .type = ParamType::Float, .def = {0.25f}, .min = 0.0f, .max = 10.0f},
    {.name = "reflections", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "transparencies", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "primary trace range", .type = ParamType::Float, .def = {1000.0f}, .min = 50.0f, .max = 5000.0f},
    {.name = "secondary trace range", .type = ParamType::Float, .def = {1000.0f}, .min = 50.0f, .max = 5000.0f},
    {.name = "start surface distance",
     .type = ParamType::Float,
     .def = {7.5f},
     .min = 0.0f,
     .max = 10.0f,
     .keyable = true},
    {.name = "roughness clamp", .type = ParamType::Float, .def = {0.0f}, .min = 0.0f, .max = 1.0f},
    {.name = "max bounces", .type = ParamType::Int, .def = {4.0f}},
    {.name = "envmap",
     .type = ParamType::Resource,
     .text = kRaytracerDefaultEnvmap,
     .resource_type = ResourceType::EnvironmentMap},
    {.name = "Reflection Gradient", .type = ParamType::Resource, .text = "", .resource_type = ResourceType::Gradient},
    {.name = "render_debug", .type = ParamType::Float, .def = {0.0f}, .min = 0.0f, .max = 2.0f},
    {.name = "render_debug_bounce", .type = ParamType::Bool},
    {.name = "voxelization_method", .type = ParamType::Float, .def = {2.0f}, .min = 0.0f, .max = 2.0f},
    {.name = "info", .type = ParamType::Float, .min = 0.0f, .max = 0.0f, .display_only = true},
    {.name = "primary ray fresnel", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "reflection subsampling", .type = ParamType::Int, .keyable = true},
    {.name = "transparency subsampling", .type = ParamType::Int, .keyable = true},
    {.name = "refine reflection subsampling", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "refine transparency subsampling", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "enabled", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "use legacy codepath", .type = ParamType::Bool, .def = {1.0f}},
};
// Catches a missing or extra row, but not two rows that have changed places.
static_assert(std::size(kParams) == static_cast<std::size_t>(RaytracerParam::kCount));

struct ProgramSet {
  // Stays false after a failed load, so the next call to raytracer_programs_load tries again.
  bool loaded = false;
  Program* shade_hit = nullptr;
  Program* refinement = nullptr;
  Program* merge = nullptr;
};

ProgramSet& programs() { return process_state<ProgramSet>(); }

// Takes the pointer by reference so that the holder is cleared along with the program and cannot
// be left dangling.
void drop_program(Program*& program) {
  program_destroy(program);
  program = nullptr;
}

// Gives the caller a clone of its own, to be released by the caller, so the registered root
// material is not altered by the node. Null when no root has that name.
Material* instance_of(const char* root_name) {
  Material* root = findRootMaterial(root_name);
  return root ? material_clone(root) : nullptr;
}

// A new instance of the node's material with the defines set on its pass-0
// program; built at its next program request.
Material* variant_of(Material* material, std::initializer_list<std::pair<const char*, ShaderText>> defines) {
  // The clone belongs to the caller. One without a main program is returned as it is, with no
  // defines set, and a null material gives null.
  Material* variant = material ? material_clone(material) : nullptr;
  if (!variant || !variant->main_program) return variant;
  for (const auto& [name, value] : defines) variant->main_program->defines[name] = value;
  variant->rebuild_countdown = 1;
  return variant;
}

Texture* make_target(const std::string& name, int32_t image_type) {
  const RenderSize size = render_size();
  Texture* t = txtCreate(name, kTextureKind2D, size.width, size.height, image_type);
  // A failed texture is logged and handed back as it is, null or with id 0; the clear below is
  // only for a usable image.
  if (!t || t->id == 0) {
    LOG_ERROR("Raytracer: the texture <%s> could not be made", name.c_str());
    return t;
  }
  // New image memory has undefined contents, so a pass that reads the target before the first
  // trace would otherwise see garbage.
  texture_clear_color_now(t, VkClearColorValue{{0, 0, 0, 0}});
  return t;
}

void release_textures(RaytracerTextures& t) {
  for (Texture* texture : {t.glass_reflection, t.raytrace, t.composite, t.reflection_hits, t.transparency_hits,
                           t.shaded_reflection, t.shaded_transparency}) {
    txtRelease(texture);
  }
  // Clearing the pointers prevents a second release and lets make_textures see the textures as
  // missing.
  t = RaytracerTextures{};
}

// The module's textures live on the device they were made on and go with its
// state, or with the process state (they are made at the render size of the time).
// The programs belong to the shader pipeline: their going only forgets them (and
// the trace pass's targets go along). Neither brings those states back.
struct RaytracerTexturesState : DeviceState {
  RaytracerTextures textures;

  ~RaytracerTexturesState() override {
    release_textures(textures);
    process_state_drop<ProgramSet>();
    raytracer_trace_release();
  }
};

// The module's seven textures, made by the first node that finds them missing.
void make_textures(const std::string& node_name) {
  // Made before the textures: it then goes before the modules they come from.
  RaytracerTexturesState* state = device_state_tied<RaytracerTexturesState>();
  // Construction of the node goes on without a device; raytracer_textures then hands out an empty
  // set.
  if (!state) {
    LOG_ERROR("Raytracer <%s>: no GPU device to make its textures on", node_name.c_str());
    return;
  }
  RaytracerTextures& t = state->textures;
  // The first texture of each group stands for the whole group, so the textures of a group must be
  // made and released together.
  if (!t.glass_reflection) {
    t.glass_reflection = make_target("raytrace_glass_reflection", IMAGE_TYPE_RGBA16F);
    t.raytrace = make_target("raytrace", IMAGE_TYPE_RGBA16F);
    t.composite = make_target("raytrace_composite", IMAGE_TYPE_RGBA16F);
  }
  if (!t.reflection_hits) {
    // The hit textures carry the name of the node that made them, although later nodes use the
    // same ones. They need 32-bit channels because alpha stores the hit face as raw bits, which a
    // half float could not hold.
    t.reflection_hits = make_target(fmt::format("{0}:hitDirectionPrimitiveIDReflection", node_name), IMAGE_TYPE_RGBA32F);
    t.transparency_hits =
        make_target(fmt::format("{0}:hitDirectionPrimitiveIDTransparency", node_name), IMAGE_TYPE_RGBA32F);
    t.shaded_reflection = make_target(fmt::format("{0}:shadedReflection", node_name), IMAGE_TYPE_RGBA16F);
    t.shaded_transparency = make_target(fmt::format("{0}:shadedTransparency", node_name), IMAGE_TYPE_RGBA16F);
  }
}

// The 2 x 2 cube the traces sample when "envmap" names no environment map: black.
Texture* make_fallback_envmap() {
  // Unlike the seven shared textures, this cube is made for each node and released by the node's
  // destructor.
  Texture* cube = txtCreate("FallbackEnvMap", kTextureKindCube, 2, 2, IMAGE_TYPE_RGBA16F);
  if (!cube || cube->id == 0) {
    LOG_ERROR("%s", "Raytracer: the fallback environment map could not be made");
    return cube;
  }
  GpuRecording rec = grdRecordingBegin();
  texture_clear_color_range(rec, cube->id, 0, -1, 0, -1, VkClearColorValue{{0, 0, 0, 0}});
  grdRecordingEnd(rec);
  return cube;
}

void release_material(Material*& material) {
  material_destroy(material);
  material = nullptr;
}

}  // namespace

const RaytracerTextures& raytracer_textures() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit. Callers can skip a null test on the set, but must test its members.
  static const RaytracerTextures& none = *new RaytracerTextures;  // never filled
  // Only looks for the state: asking for the textures does not create them.
  const RaytracerTexturesState* state = device_state_find<RaytracerTexturesState>();
  return state ? state->textures : none;
}

bool raytracer_programs_load() {
  ProgramSet& set = programs();
  if (set.loaded) return true;
  partition_programs_load();  // the partition reports its own failures
  // After a failed attempt the set may still hold programs, so they are destroyed before the
  // pointers are overwritten.
  drop_program(set.shade_hit);
  drop_program(set.refinement);
  drop_program(set.merge);
  set.shade_hit = program_build_compute(kShadeHitProgram, empty_define_map);
  set.refinement = program_build_vs_fs(kRefinementVertex, kRefinementFragment, empty_define_map);
  set.merge = program_build_compute(kMergeProgram, empty_define_map);
  // Success depends on the partition's draw-indirect program alone. A failed shade-hit program
  // does not stop nodes from being created; rt_shade_hit_pass checks it when it runs.
  set.loaded = partition_program(PartitionProgram::kGenerateDrawIndirect) != nullptr;
  if (!set.loaded) LOG_ERROR("%s", "Raytracer: the draw-indirect generation program is missing");
  return set.loaded;
}

Program* raytracer_shade_hit_program() { return programs().shade_hit; }
Program* raytracer_refinement_program() { return programs().refinement; }
Program* raytracer_merge_program() { return programs().merge; }

raytracerfx::raytracerfx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  // Two separate clones of the same root. The glass one is a placeholder until
  // raytracerfx_configuration_loaded replaces it with a variant that has the glass define.
  material = instance_of("raytrace_simple");
  glass_material = instance_of("raytrace_simple");
  visualize_material = instance_of("raytrace_partitioning_visualize");
  count_material = instance_of("raytrace_partitioning_count");
  partition_material = instance_of("raytrace_partitioning");
  DefineMap defines;
  for (const char* name :
       {"MATERIAL_PROPERTIES_BINDING", "LIGHT_PROPERTIES_BINDING", "RAYTRACE_PASS", "PROXY_PASS_STENCIL_PRIMID",
        "MAX_BOUNCES"}) {
    // MAX_BOUNCES is fixed at 1 for the primitive-id program, which therefore does not follow the
    // "max bounces" parameter; the bounce counts live in the variants of
    // get_material_for_max_bounces.
    defines[name] = "1";
  }
  primitive_id_program = program_build_vs_fs(kPrimitiveIdVertex, kPrimitiveIdFragment, defines);
  raytrace_framebuffer = fbCreate("raytracer_raytrace");
  make_textures(node_name);
  // The partition is shared: an existing one is reused and otherwise one is made. The node only
  // borrows it, so the destructor leaves it alone.
  partition = raytracer_partition() ? raytracer_partition() : raytracer_partition_ensure();
  fallback_envmap = make_fallback_envmap();

  // Has to come before the code below, which looks parameters up by row and edits the tree's list.
  declare(kParams);
  CvarTreeNode* tree = params.tree.get();
  if (tree) {
    // "material_raytrace" sits between "max bounces" and "envmap" in the branch.
    CvarTreeRegisterMaterial(&material_raytrace, "material_raytrace", material, kCvarGiven, tree);
    auto& list = tree->parameters;
    const auto at = std::find(list.begin(), list.end(), &material_raytrace);
    const auto before = std::find(list.begin(), list.end(), param(Envmap));
    // Moves the one entry at "at" in front of "before" and shifts those between back by one:
    // bounces, envmap, gradient, material becomes bounces, material, envmap, gradient. The test on
    // the order skips a list where the material already comes first.
    if (at != list.end() && before != list.end() && at > before) std::rotate(before, at, at + 1);
  }
  if (Cvar* envmap = param(Envmap); envmap && envmap->text.empty()) envmap->text = envmap_name;
  // Only the displayed label changes; the parameter keeps the name "primary ray fresnel" from the
  // table.
  if (Cvar* fresnel = param(PrimaryRayFresnel)) fresnel->label = "primary ray glass reflections";
}

// Releases what this node owns and nothing that is shared: the partition, the module's textures
// and the module's programs stay for other nodes.
raytracerfx::~raytracerfx() {
  // The member parameter goes before the base's tree: take it off the list first.
  if (CvarTreeNode* tree = params.tree.get()) std::erase(tree->parameters, &material_raytrace);
  // The variants were cloned from the node's material and go before it. The binding is a
  // reference, so each map entry is nulled as it is released.
  for (auto& [bounces, variant] : bounce_materials) release_material(variant);
  bounce_materials.clear();
  release_material(glass_material);
  release_material(visualize_material);
  release_material(count_material);
  release_material(partition_material);
  release_material(material);
  drop_program(primitive_id_program);
  delete raytrace_framebuffer;
  raytrace_framebuffer = nullptr;
  txtRelease(fallback_envmap);
  fallback_envmap = nullptr;
}

void raytracerfx::ConfigurationLoaded() { raytracerfx_configuration_loaded(this); }

void raytracerfx::Process(RenderPassRequestList* requests, Timestep timestep) {
  raytracerfx_process(this, requests, timestep);
}

EngineComponent* raytracerfx_create(const std::string& name) {
  // The constructor takes the shared programs as loaded, so a failed load yields no node at all.
  if (!raytracer_programs_load()) return nullptr;
  return new raytracerfx(name);
}

// The fallback of 4 equals the declared default. The result lies in 2..6, the same range for which
// raytracerfx_configuration_loaded prepares materials.
int32_t raytracer_bounce_count(const raytracerfx* node) {
  const Cvar* c = node ? node->param(MaxBounces) : nullptr;
  return raytracer_bounce_count_of(c ? c->value[0] : 4.0f);
}

// The stored float is truncated to a mode number, and a missing parameter counts as mode 0, which
// is the full 1 x 1 rate.
ShadingRate raytracer_subsampling(const raytracerfx* node) {
  const Cvar* c = node ? node->param(ReflectionSubsampling) : nullptr;
  return raytracer_subsampling_rate(c ? static_cast<int32_t>(c->value[0]) : 0);
}

// Returns the node's variant for a bounce count, made on first request and cached under that
// count. The node keeps ownership, so callers must not destroy the result. The count is not
// clamped here; it is the caller's task to keep it in range.
Material* get_material_for_max_bounces(raytracerfx* node, uint32_t bounces) {
  if (!node) return nullptr;
  // A null variant is cached too, so a failed clone is not tried again for the same count.
  if (const auto found = node->bounce_materials.find(bounces); found != node->bounce_materials.end()) {
    return found->second;
  }
  const Program* main = node->material ? node->material->main_program : nullptr;
  // A broken base program is only reported; the variant is still made from it, and its own program
  // is built separately.
  if (main && (main->invalid != 0 || main->reload_error != 0)) {
    LOG_WARN("Compilation error:%s", fmt::format("program <{0}> (flags {1})", main->name,
                                                  main->invalid | main->reload_error).c_str());
  }
  // The count goes into the shader as text, so 4 bounces compile with MAX_BOUNCES set to "4" and
  // each count needs its own program.
  Material* variant = variant_of(node->material, {{"PROXY_PASS_STENCIL_PRIMID", "1"},
                                                  {"MAX_BOUNCES", ShaderText::shipped(std::to_string(bounces))}});
  node->bounce_materials[bounces] = variant;
  return variant;
}

void raytracerfx_configuration_loaded(raytracerfx* node) {
  if (!node) return;
  // Covers the whole range that raytracer_bounce_count can return, so changing "max bounces" later
  // finds its material in the map and does not have to clone one in the middle of a frame.
  for (uint32_t bounces = 2; bounces <= 6; ++bounces) get_material_for_max_bounces(node, bounces);
  // On a repeated load the bounce variants come from the cache, while the glass material is
  // released and cloned anew.
  release_material(node->glass_material);
  node->glass_material = variant_of(node->material, {{"PROXY_PASS_STENCIL_PRIMID", "1"}, {"GLASS_REFLECTION_PASS", "1"}});
}

// Traces nothing itself: it queues a request, and the work happens when the renderer calls the
// callback with a camera and a pass.
void raytracerfx_process(raytracerfx* node, RenderPassRequestList* requests, Timestep) {
  if (!node || !requests) return;
  Matrix identity{};
  matrix_identity(identity);
  RenderPassRequest request;
  // Copied out so that the callback does not depend on the request list. The callback holds plain
  // pointers, so the node and the frame must both outlive the queued request.
  const DeferredFrame* frame = requests->frame;
  render_pass_request_init(
      &request,
      [node, frame](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep) {
        raytracer_render(node, frame, camera, model, pass, timestep);
      },
      node, identity);
  request.target = kRenderTargetDeep;
  render_pass_request_add(requests, request);
}

void raytracer_release() {
  // When the texture state exists, its destructor already drops the programs and the trace state.
  // The two calls after it cover the case where programs were loaded but no textures were made,
  // for instance without a device.
  device_state_drop<RaytracerTexturesState>();
  process_state_drop<ProgramSet>();
  raytracer_trace_release();
}
