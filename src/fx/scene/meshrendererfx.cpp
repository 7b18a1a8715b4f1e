/*
 * Draws the surfaces of one object, with one material block for each surface up to a fixed table
 * size. Process resolves the object again in each update, runs the shader rebuild countdown,
 * queues a draw request and takes the draw records. The request's callback then runs by pass:
 * "Geometry" skins the object, builds the frame's indirect commands and fills the raytracer's
 * partition, while the deferred and shadow passes draw with those commands. They draw nothing
 * unless the geometry pass ran earlier in the same frame. The resolved object, the blocks, the
 * draw indices and the modifier chains are kept in the node and shared by these steps.
 */
#include "fx/scene/meshrendererfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/material_defines.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/scene/skinning.h"
#include "engine/shaders/program.h"
#include "fx/scene/node_transform.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// A fresh node has this many blocks before it knows an object; the sync adds more when the object
// has more surfaces.
constexpr int32_t kInitialBlocks = 4;
constexpr int32_t kMeshrendererGizmoBox = 0;
constexpr int32_t kMeshrendererRaytracingSwitch = 1;
constexpr const char* kMeshrendererRootMaterial = "flat";

// Attribute-mask bits of the geometry record.
constexpr uint32_t kMeshrendererMaskNormal = 2;
constexpr uint32_t kMeshrendererMaskAlbedo = 4;
constexpr uint32_t kMeshrendererMaskUV0 = 8;
constexpr uint32_t kMeshrendererMaskUV1 = 16;
constexpr uint32_t kMeshrendererMaskCustom0 = 64;
constexpr uint32_t kMeshrendererMaskCustom1 = 128;

// The parameters in saved order (MeshRendererRow); the "materials" branch follows
// at run time.
const NodeParam kMeshrendererParams[] = {
    {.name = "scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
    {.name = "voxelize", .type = ParamType::Bool, .keyable = true},
    {.name = "reflect", .type = ParamType::Bool, .keyable = true},
    {.name = "shadow cast", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "shadow receive", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "hidden", .type = ParamType::Bool, .keyable = true},
    {.name = "animation time", .type = ParamType::Float, .min = 0.0f, .max = 1000.0f},
    {.name = "object", .type = ParamType::Resource, .resource_type = ResourceType::Object},
    {.name = "lod for rendering", .type = ParamType::Float, .min = 0.0f, .max = 8.0f},
    {.name = "lod for reflections", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 8.0f},
    {.name = "Wireframe", .type = ParamType::Bool, .branch = "Debug"},
    {.name = "Geometry", .type = ParamType::Text, .branch = "Debug", .display_only = true},
};
// Checks the count only, so the order of the table has to be kept in step with MeshRendererRow by
// hand.
static_assert(std::size(kMeshrendererParams) == MeshRendererRow::GeometryStats + 1);

// Truncates a level parameter: 2.7 gives 2. Negative, infinite and NaN values give 0, and the cap
// of 1024 keeps the conversion to an integer in range; the object's real number of levels is
// applied in mesh_renderer_resolve_object.
int32_t lod_of(const Cvar& c) {
  const float v = c.value[0];
  if (!std::isfinite(v) || v <= 0.0f) return 0;
  return static_cast<int32_t>(std::min(v, 1024.0f));
}

// Only the first connection counts. The id is left untouched when the result is false.
bool first_connection(const InputPin* pin, int32_t* id) {
  if (!pin || pin->connections.empty()) return false;
  *id = pin->connections.front();
  return true;
}

void update_shader_names(meshrendererfx* node) {
  for (MaterialBlock& block : node->blocks) {
    if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
  }
}

// The full-table warnings so far (every fiftieth is said).
struct MeshRendererWarnings {
  uint32_t surfaces_dropped = 0;
};

// Drops a throttled warning for a full per-surface table.
void warn_surfaces_dropped(const meshrendererfx* node, std::size_t count) {
  uint32_t& seen = process_state<MeshRendererWarnings>().surfaces_dropped;
  // The old value is tested, so the 1st, 51st and 101st case are logged. The counter belongs to
  // the process, not to one node, so several renderers share the throttle.
  if (seen++ % 50 == 0) {
    LOG_WARN("Mesh renderer <%s>: %zu surfaces, only the first %d are drawn", node->name.c_str(), count,
             kMeshRendererSurfaceSlots);
  }
}

// The one place that caps the surface count. Commands, blocks, draw records and draws all take
// their number from here, so they agree on which surfaces exist. Each call above the cap counts
// towards the warning, and there are several calls in a frame.
std::size_t surface_limit(const meshrendererfx* node, const GeometryInformation* geometry) {
  const std::size_t count = geometry->surfaces.size();
  if (count > static_cast<std::size_t>(kMeshRendererSurfaceSlots)) {
    warn_surfaces_dropped(node, count);
    return kMeshRendererSurfaceSlots;
  }
  return count;
}

// Joins a block's values with the node's four switches, which hold for all its surfaces. The draw
// records, the stale check in Process and the shader rebuild all use this function, so a program
// is compared with the same values it was built from.
DrawMaterialRecord meshrenderer_block_record(const meshrendererfx* node, const MaterialBlock& block) {
  auto on = [node](int32_t row) { return cvar_on(*node->param(row)); };
  return material_block_draw_record(node->uuid, block,
                                    {on(MeshRendererRow::Voxelize), on(MeshRendererRow::Reflect),
                                     on(MeshRendererRow::ShadowCast), on(MeshRendererRow::ShadowReceive)});
}

// ----- drawing

void draw_geometry_pass(meshrendererfx* node, Camera* camera, const Matrix* model, const InstanceBufferSet* set,
                        Timestep timestep) {
  // Relies on mesh_renderer_draw having checked the object, its geometry and the model matrix.
  Object* object = node->current_object;
  GeometryInformation* geometry = object->geometry;

  // Skinning of the drawn level, and of the reflection level with the same pose.
  skinning_dispatch(object, 0, node->param(MeshRendererRow::AnimationTime)->value[0]);
  Object* reflection_object = nullptr;
  // At 0 the reflections use the drawn level. A value of 0.5 does resolve an object, but of level
  // 0; if that is also the drawn level, the test below skips a second skinning.
  if (node->param(MeshRendererRow::LodReflections)->value[0] > 0.0f) {
    reflection_object = mesh_renderer_resolve_object(node, lod_of(*node->param(MeshRendererRow::LodReflections)));
    if (reflection_object && reflection_object != object && reflection_object->geometry) {
      // The reflection level borrows the drawn level's scene for this one dispatch and gets its
      // own back at once, since the object belongs to its producer and not to this node.
      GltfScene* own = reflection_object->gltf_scene;
      reflection_object->gltf_scene = object->gltf_scene;
      skinning_dispatch(reflection_object, 0, node->param(MeshRendererRow::AnimationTime)->value[0]);
      reflection_object->gltf_scene = own;
    }
  }

  // Statistics: the copy of this frame slot was written three frames ago, and this
  // slot's fence was waited for when the frame entered it.
  GeometryRecordBytes bytes{};
  // When no copy is available the text keeps its previous statistics.
  if (geometry_readback_cycle(&node->readback, geometry->info_buffer, &bytes)) {
    const uint32_t mask = geometry_record_word(bytes, 2);
    auto yes = [mask](uint32_t bit) { return std::string((mask & bit) ? "Yes" : "No"); };
    // The format string is checked only at run time, so the arguments must follow the order of its
    // placeholders; the compiler will not report a mismatch.
    node->param(MeshRendererRow::GeometryStats)->text = fmt::format(
        fmt::runtime(kMeshRendererStatisticsFormat), geometry_record_faces(bytes), geometry_record_word(bytes, 0),
        yes(kMeshrendererMaskUV0), yes(kMeshrendererMaskUV1), yes(kMeshrendererMaskAlbedo),
        yes(kMeshrendererMaskNormal), yes(kMeshrendererMaskCustom0), yes(kMeshrendererMaskCustom1));
  }

  // One indexed-indirect command per surface.
  node->indirect_range = surface_commands_build(geometry, surface_limit(node, geometry), set);
  // Marks the commands as made for this frame. draw_surfaces compares the stamp and so does not
  // draw with a range left from an earlier frame.
  node->indirect_range_stamp = frame_stamp_current();

  // The gizmo.
  const float bounds[6] = {object->bounds.min.x, object->bounds.min.y, object->bounds.min.z,
                           object->bounds.max.x, object->bounds.max.y, object->bounds.max.z};
  if (UiRequest* request = uiPushActiveTransformationForComponentForSubcomponent(
          node, -1, camera, mesh_renderer_matrix(node), *model, bounds, kMeshrendererGizmoBox)) {
    request->label = fmt::format("{0}", label_name(node->name));
  }

  // The raytracer's partition receives the reflection level when there is one.
  RaytracerPartition* partition = frame_partition();
  // The commands were built above this return, so the deferred and shadow passes still draw when
  // there is no partition.
  if (!partition) {
    return;  // the slots keep their values
  }
  Object* partition_object =
      reflection_object && reflection_object->geometry ? reflection_object : object;
  // Process uploads only the drawn level; a separate reflection level has its changed buffers
  // uploaded here.
  if (geometry_has_dirty_buffers(partition_object->geometry)) {
    geometry_upload_dirty(partition_object->geometry);
  }
  const TransformParams transform = mesh_renderer_transform_params(camera, *model);
  // The job points at the local transform and at members of the node, so it is good only for the
  // duration of the call below.
  PartitionSubmitJob job;
  job.node = node;
  job.label_prefix = "MeshRenderer";
  job.object = partition_object;
  // The first block's material stands for the whole object in this job.
  job.material = node->blocks.empty() ? nullptr : node->blocks[0].material;
  job.vertex_chain = &node->vertex_chain;
  job.instances = set;
  job.transform = &transform;
  job.draw_indices = node->draw_indices;
  job.slots = node->partition_slots;
  job.raytraced = cvar_on(*node->param(MeshRendererRow::Reflect));
  job.voxelized = cvar_on(*node->param(MeshRendererRow::Voxelize));
  job.timestep = timestep;
  surfaces_submit_to_partition(job, partition);
}

void draw_surfaces(meshrendererfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass,
                   const InstanceBufferSet* set, Timestep timestep) {
  // The switch is asked only in the shadow pass; an object that casts no shadow is still drawn in
  // the deferred pass.
  if (pass == Renderer::Shadowmap && !cvar_on(*node->param(MeshRendererRow::ShadowCast))) {
    return;
  }
  const std::string label = fmt::format("MeshRenderer:{0}:{1}", label_name(node->name), render_pass_name(pass));
  ProfileScope scope(label);
  Object* object = mesh_renderer_resolve_object(node, lod_of(*node->param(MeshRendererRow::LodRendering)));
  node->current_object = object;
  if (!object || !object->geometry) {
    return;
  }
  GeometryInformation* geometry = object->geometry;
  if (!node->indirect_range.buffer || node->indirect_range_stamp != frame_stamp_current()) {
    return;  // no commands for this frame: its "Geometry" pass did not run
  }
  RenderContext marker;
  // A failed begin leaves before the marker is opened, so the marker and the context below are
  // always closed in pairs.
  if (!render_context_begin(&marker)) {
    return;
  }
  debug_marker_begin(&marker, label);
  if (geometry_has_dirty_buffers(geometry)) {
    geometry_upload_dirty(geometry);
  }
  const TransformParams transform = mesh_renderer_transform_params(camera, *model);
  SurfaceDrawJob job;
  job.node = node;
  job.geometry = geometry;
  job.blocks = node->blocks;
  job.draw_indices = node->draw_indices;
  job.commands = &node->indirect_range;
  job.vertex_chain = &node->vertex_chain;
  job.fragment_chain = &node->fragment_chain;
  job.instances = set;
  job.transform = &transform;
  // The same cap the geometry pass used for the commands; a larger number here would ask for
  // commands that were not built.
  job.surface_limit = surface_limit(node, geometry);
  job.wireframe = cvar_on(*node->param(MeshRendererRow::Wireframe));
  surface_draws_record(job, pass, timestep);
  debug_marker_end(&marker);
  render_context_end(&marker);
}

}  // namespace

// ----- the node

DrawMaterialRecord mesh_renderer_draw_record(const SurfaceMaterialProperties& s) {
  // Copies the surface values field by field into the draw record's layout. The two reserved
  // fields, the alternate albedo view and the transparent flag have no source here and are set to
  // 0.
  DrawMaterialRecord r;
  r.component_uuid = s.component_uuid;
  // The sizes come from the destination, so the source arrays must be at least as long.
  std::memcpy(r.diffuse, s.diffuse, sizeof(r.diffuse));
  std::memcpy(r.emissive, s.emissive, sizeof(r.emissive));
  r.transparency = s.transparency;
  r.roughness = s.roughness;
  r.reserved = 0.0f;
  r.metalness = s.metalness;
  r.normal_factor = s.normal_factor;
  r.shadowmap_bias = s.shadowmap_bias;
  r.emissive_factor = s.emissive_factor;
  r.temporal_accumulation = s.temporal_accumulation;
  std::memcpy(r.triplanar_scale, s.triplanar_scale, sizeof(r.triplanar_scale));
  r.albedo_texture = s.albedo_texture;
  r.emissive_texture = s.emissive_texture;
  r.normal_texture = s.normal_texture;
  r.metallic_roughness_texture = s.metallic_roughness_texture;
  r.texture_mapping_mode = s.texture_mapping_mode;
  r.albedo_alternate_view = 0;
  r.visible = s.visible;
  r.reflective = s.reflective;
  r.ssr = s.ssr;
  r.doublesided = s.doublesided;
  r.flat = s.flat;
  r.terminate_raytracing = s.terminate_raytracing;
  r.reserved_flag = 0;
  r.transparent = 0;
  r.specular_vx_lighting = s.specular_vx_lighting;
  r.diffuse_vx_lighting = s.diffuse_vx_lighting;
  r.reproject_lighting = s.reproject_lighting;
  return r;
}


meshrendererfx::meshrendererfx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  // -1 stands for no slot and no draw record. The draw indices are reset in each Process, while
  // the partition slots keep their values between frames.
  partition_slots.fill(-1);
  draw_indices.fill(-1);
  declare(
      kMeshrendererParams,
      {.position = MeshRendererRow::Position, .rotation = MeshRendererRow::Rotation, .scale = MeshRendererRow::Scale});
  blocks.clear();
  // Room for the whole table at once: the parameter branches point into the blocks, and growth
  // within this capacity moves none of them. surface_limit keeps the sync from asking for more.
  blocks.reserve(kMeshRendererSurfaceSlots);
  // Pushing a branch changes the current one, so it is put back; later declarations would
  // otherwise land under "materials".
  CvarTreeNode* previous = CvarTreeCurrent();
  materials_branch = CvarTreePushBranch("materials", kCvarGiven, GetCvarTree());
  CvarTreeSetCurrent(previous);

  obj_input = component_add_input(this, "obj", {ResourceType::Object}, 0);
  target_input = component_add_input(this, "target obj", {ResourceType::Component}, 0);
  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  vm_input = component_add_input(this, "vm", {ResourceType::VertexModifier, ResourceType::ModifierFactor}, 1);
  fm_input = component_add_input(this, "fm", {ResourceType::ModifierFactor}, 1);
  // Needs the "materials" branch made above, in which each block declares its own branch.
  mesh_renderer_ensure_material_blocks(this);
  geometry_readback_create(&readback);
}

meshrendererfx::~meshrendererfx() {
  geometry_readback_release(&readback);
  // Each block's variant owns its programs; their pipelines go once the frames in
  // flight are done with them.
  material_blocks_release(blocks);
  // The material branches list the blocks' parameters, which go before the frame's
  // tree would: the tree goes now.
  params.tree.reset();
}

void meshrendererfx::RefreshInputs() {
  current_object = nullptr;
  mesh_renderer_ensure_material_blocks(this);
  // A load or a paste applies the node's saved parameters after this: what it
  // reads is marked again, and asked about in ConfigurationLoaded.
  if (materials_branch) {
    // mesh_renderer_keep_read_material_blocks takes these marks to mean that the file held the
    // branch. Marks left from an earlier load would keep branches the new file does not have.
    materials_branch->read = false;
    for (CvarTreeNode* branch : materials_branch->children) branch->read = false;
  }
  current_object = mesh_renderer_resolve_object(this, lod_of(*param(MeshRendererRow::LodRendering)));
  mesh_renderer_sync_material_blocks(this, false);
  rebuild_countdown = 1;
}

void meshrendererfx::ConfigurationLoaded() {
  // With an object its surfaces decide which blocks are shown. Without one, for example when its
  // producer is not there yet, the branches found in the file decide.
  current_object = mesh_renderer_resolve_object(this, lod_of(*param(MeshRendererRow::LodRendering)));
  if (current_object) {
    mesh_renderer_sync_material_blocks(this, false);
  } else {
    mesh_renderer_keep_read_material_blocks(this);
  }
  update_shader_names(this);
  rebuild_countdown = 1;
}

void meshrendererfx::OnCvarChanged(Cvar* cvar) {
  // A connected "obj" input wins over the "object" parameter, so a change of the parameter matters
  // only while nothing is connected.
  if (cvar == param(MeshRendererRow::Object) && (!obj_input || obj_input->connections.empty())) {
    current_object = mesh_renderer_resolve_object(this, lod_of(*param(MeshRendererRow::LodRendering)));
    // The only sync that passes true for copy; loading, refreshing, a replaced resource and a
    // changed object in Process all pass false.
    mesh_renderer_sync_material_blocks(this, true);
  }
  // The result is the number of updates to wait. Zero means the change needs no rebuild and leaves
  // a countdown already running as it is.
  if (const int32_t countdown = material_blocks_cvar_changed(blocks, cvar)) {
    rebuild_countdown = countdown;
  }
}

bool meshrendererfx::VariableResourceReplaced(Cvar* cvar, Resource*, Resource*) {
  LOG_INFO("%s", "Resource modified. Rebuilding materials");
  if (cvar == param(MeshRendererRow::Object) && (!obj_input || obj_input->connections.empty())) {
    current_object = mesh_renderer_resolve_object(this, lod_of(*param(MeshRendererRow::LodRendering)));
    mesh_renderer_sync_material_blocks(this, false);
  }
  return true;
}

void meshrendererfx::OnInputChanged(int pin_id) {
  if (obj_input && pin_id == obj_input->id) {
    RefreshInputs();
    // The constructor adds no output, so the list may be empty here.
    if (!outputs.empty()) notify_output_consumers(outputs.front()->id);
  } else if ((vm_input && pin_id == vm_input->id) || (fm_input && pin_id == fm_input->id)) {
    // Each further change of a modifier input starts the 50 updates again, so a run of edits ends
    // in one rebuild.
    rebuild_countdown = 50;
  }
}

std::vector<int32_t> meshrendererfx::GetTransformedSurfaceIds() { return partition_slots_in_use(partition_slots); }

void meshrendererfx::Process(RenderPassRequestList* requests, Timestep) {
  const Matrix matrix = mesh_renderer_matrix(this);
  // Read from the producer every frame: a producer named by "object" does not tell
  // this node when it replaces its object, and the old one goes at the end of the
  // frame it was replaced in.
  if (Object* resolved = mesh_renderer_resolve_object(this, lod_of(*param(MeshRendererRow::LodRendering)));
      resolved != current_object) {
    // A changed pointer is enough to sync the blocks and ask for a rebuild. When the object is
    // gone only the pointer is cleared; the blocks keep their values.
    current_object = resolved;
    if (current_object) {
      mesh_renderer_sync_material_blocks(this, false);
      update_shader_names(this);
      rebuild_countdown = 1;
    }
  }
  // Comes after the object check, so a countdown of 1 set there is used up in this same update.
  mesh_renderer_rebuild_shader(this);
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep step) {
        mesh_renderer_draw(this, camera, model, pass, step);
      },
      this, matrix);
  // Added even without an object: the callback resolves the object again when it draws and returns
  // if there is none.
  render_pass_request_add(requests, request);

  // The indices hold for one update. Without the reset a surface that has gone would keep the
  // index of an old record.
  draw_indices.fill(-1);
  if (!current_object || !current_object->geometry) {
    return;
  }
  GeometryInformation* geometry = current_object->geometry;
  if (geometry_has_dirty_buffers(geometry)) {
    geometry_upload_dirty(geometry);
  }
  // Takes the smaller of the two counts because the callback indexes blocks by surface: 6 surfaces
  // with 4 blocks give 4 records.
  surface_draw_records_take(geometry, std::min(surface_limit(this, geometry), blocks.size()), draw_indices,
                            [this](std::size_t i) { return meshrenderer_block_record(this, blocks[i]); });
  // A texture that reaches a block's record without a parameter change (a generated
  // texture, a resource found later) changes the look-ups its program holds: rebuild
  // as for a changed texture parameter.
  const std::size_t defined = std::min(blocks.size(), geometry->surfaces.size());
  // Stops at the first stale block, since one rebuild covers all of them. The test of the
  // countdown also keeps a pending wait of 50 from being cut short to 1.
  for (std::size_t i = 0; i < defined && rebuild_countdown == 0; ++i) {
    const Material* material = blocks[i].material;
    if (material &&
        material_evaluate_defines_stale(material->main_program, meshrenderer_block_record(this, blocks[i]))) {
      rebuild_countdown = 1;
    }
  }
}

// ----- operations

Object* mesh_renderer_resolve_object(meshrendererfx* node, int32_t lod) {
  lod = std::max(lod, 0);
  Resource* record = nullptr;
  int32_t id = 0;
  // A connection decides alone: if it yields no usable record, the named object is not tried
  // instead.
  if (first_connection(node->obj_input, &id)) {
    record = output_data_by_pin_id(id);
  } else {
    if (node->param(MeshRendererRow::Object)->text.empty()) return nullptr;
    record = get_by_name_type(node->param(MeshRendererRow::Object)->text, ResourceType::Object);
  }
  // The type has to be checked before the cast below, because a record reached through a pin is
  // only known as a Resource.
  if (!record || record->type != ResourceType::Object) {
    return nullptr;
  }
  const auto* objects = static_cast<const ObjectResource*>(record);
  if (objects->objects.empty()) {
    return nullptr;
  }
  // Levels past the end use the last one: level 5 of an object with 3 levels gives index 2. The
  // empty list was ruled out above, so the subtraction cannot wrap.
  const std::size_t level = std::min(static_cast<std::size_t>(lod), objects->objects.size() - 1);
  return objects->objects[level];
}

void mesh_renderer_ensure_material_blocks(meshrendererfx* node) {
  // Default values go only into the first blocks of a fresh node. On a later refresh the existing
  // blocks skip this and keep their values.
  if (node->blocks.empty()) {
    material_block_vector_resize(node->blocks, kInitialBlocks);
    for (MaterialBlock& block : node->blocks) material_block_reset(&block, kMeshrendererRaytracingSwitch);
  }
  for (std::size_t i = 0; i < node->blocks.size(); ++i) {
    material_block_give_variant(node->blocks[i], kMeshrendererRootMaterial);
    material_block_declare_branch(node, node->materials_branch, node->blocks[i], static_cast<int32_t>(i));
  }
  // Must follow the loop, which declares the branches that are to stay.
  CvarTreePruneUndeclared(node->materials_branch);
}

void mesh_renderer_sync_material_blocks(meshrendererfx* node, bool copy) {
  const Object* object = node->current_object;
  if (!object || !object->geometry) {
    return;
  }
  const GeometryInformation* geometry = object->geometry;
  const std::size_t n = surface_limit(node, geometry);
  // The list only grows: going from 4 blocks to 6 surfaces adds blocks 4 and 5, and a later object
  // with 2 surfaces leaves all 6 in place. Which of them are shown is settled by the call at the
  // end.
  if (node->blocks.size() < n) {
    const std::size_t first_new = node->blocks.size();
    material_block_vector_resize(node->blocks, n);
    // Starts at the first new block, so the reset does not wipe values already set in the older
    // ones.
    for (std::size_t i = first_new; i < n; ++i) {
      material_block_give_variant(node->blocks[i], kMeshrendererRootMaterial);
      material_block_declare_branch(node, node->materials_branch, node->blocks[i], static_cast<int32_t>(i));
      material_block_reset(&node->blocks[i], kMeshrendererRaytracingSwitch);
    }
  }
  material_blocks_show_surfaces(node->blocks, geometry, n, copy);
}

void mesh_renderer_keep_read_material_blocks(meshrendererfx* node) {
  // If the file held no "materials" branch there is nothing to go by, and the blocks stay as they
  // are.
  if (!node->materials_branch || !node->materials_branch->read) {
    return;
  }
  // Without its object the node cannot tell its surfaces: the file's branches
  // stand for them, so a load and a save write them as they were (the blocks
  // of the four a fresh node starts with that the file did not hold stay out).
  for (MaterialBlock& block : node->blocks) {
    if (CvarTreeNode* branch = block.branch) {
      branch->visible = branch->read;
      branch->saved = branch->read;
    }
  }
}

Matrix mesh_renderer_matrix(const meshrendererfx* node) {
  return node_transform_matrix(*node->param(MeshRendererRow::Position), *node->param(MeshRendererRow::Rotation),
                               node->param(MeshRendererRow::Scale));
}

// Fills the per-draw transform. The matrices keep their translation in m[3], m[7] and m[11].
// Without a camera its view, projection and world matrices are the identity, which puts the camera
// position at the origin.
TransformParams mesh_renderer_transform_params(const Camera* camera, const Matrix& model) {
  TransformParams t;  // every byte zero before the fields
  std::memset(static_cast<void*>(&t), 0, sizeof(t));
  Matrix identity;
  matrix_identity(identity);
  t.model = model;
  t.view = camera ? camera->view : identity;
  Matrix inverse;
  matrix_inverse_affine(model, inverse);
  // Normals need the transposed inverse to stay perpendicular under uneven scale: a model scaled
  // by (2, 1, 1) scales its normals by (0.5, 1, 1).
  matrix_transpose(inverse, t.normal);
  // The result goes into the middle argument.
  matrix_multiply(model, t.model_view, t.view);
  // The rigid inverse of model-view in double precision.
  const float* m = t.model_view.m;
  double r[3][3];
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) r[row][col] = m[col * 4 + row];  // transposed
  }
  const double translation[3] = {m[3], m[7], m[11]};
  matrix_identity(t.model_view_inverse);
  for (int row = 0; row < 3; ++row) {
    double moved = 0.0;
    for (int col = 0; col < 3; ++col) {
      t.model_view_inverse.m[row * 4 + col] = static_cast<float>(r[row][col]);
      moved += r[row][col] * translation[col];
    }
    // For a rotation with a translation, the inverse is the transposed rotation with the
    // translation turned back and negated: without rotation, a translation of (0, 0, 5) becomes
    // (0, 0, -5). The sum is made in double and rounded once.
    t.model_view_inverse.m[row * 4 + 3] = static_cast<float>(-moved);
  }
  t.projection = camera ? camera->projection : identity;
  t.camera_world = camera ? camera->world : identity;
  t.camera_position[0] = t.camera_world.m[3];
  t.camera_position[1] = t.camera_world.m[7];
  t.camera_position[2] = t.camera_world.m[11];
  return t;
}

void mesh_renderer_draw(meshrendererfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass,
                        Timestep timestep) {
  // Resolved again at draw time, so the passes do not work with a pointer kept from Process.
  node->current_object = mesh_renderer_resolve_object(node, lod_of(*node->param(MeshRendererRow::LodRendering)));
  if (!node->current_object || !node->current_object->geometry || !model) {
    return;
  }
  const InstanceBufferSet* set = input_instance_set(node->inst_input);
  // The geometry pass has to run first in a frame, as it builds the commands the other two draw
  // with. Passes not listed draw nothing.
  switch (pass) {
    case Renderer::Geometry:
      draw_geometry_pass(node, camera, model, set, timestep);
      break;
    case Renderer::Deferred:
    case Renderer::Shadowmap:
      draw_surfaces(node, camera, model, pass, set, timestep);
      break;
    default:
      break;
  }
}

void mesh_renderer_rebuild_shader(meshrendererfx* node) {
  // Covers a node whose object was not found so far: once it appears, its blocks are synced before
  // the shaders are built.
  if (!node->current_object) {
    node->current_object = mesh_renderer_resolve_object(node, lod_of(*node->param(MeshRendererRow::LodRendering)));
    if (node->current_object) mesh_renderer_sync_material_blocks(node, false);
  }
  // The countdown stands still while there is no geometry, so a rebuild asked for in the meantime
  // is kept and runs once the object is there.
  if (node->current_object && node->current_object->geometry && node->rebuild_countdown > 0) {
    const int32_t was = node->rebuild_countdown--;
    // The work is done on the step from 1 to 0: a countdown of 1 rebuilds in this call, one of 50
    // in the 50th.
    if (was == 1) {
      EventLog::AddLog("%s", "Rebuild shader. Inject modifiers\n");
      // Fills the node's vertex and fragment chains from the modifier inputs; the draw and
      // partition jobs later read these same chains through pointers.
      material_blocks_inject_chains(
          node->blocks, node->current_object->geometry->surfaces.size(), node->vm_input, node->fm_input,
          &node->vertex_chain, &node->fragment_chain,
          [node](const MaterialBlock& block) { return meshrenderer_block_record(node, block); });
      chains_report_built(node, node->vertex_chain, node->fragment_chain);
    }
  }
}
