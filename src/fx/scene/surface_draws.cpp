/*
 * Carries an object's surfaces from editable material blocks to indirect draws and raytracer
 * partition submissions. Surface i, block i, draw index i and command i belong together, and the
 * loops clamp to the shortest of the lists they read. In a frame, surface_draw_records_take fills
 * the shared draw table and surface_commands_build allocates the commands; both have to run before
 * surface_draws_record, which reads their results. Chains built by material_blocks_inject_chains
 * are used twice: their text goes into the program defines there, and their bindings are added
 * again at each draw. A material lives from material_block_give_variant until
 * material_blocks_release.
 */
#include "fx/scene/surface_draws.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/render_state.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/material_defines.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/scene/meshrendererfx.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/strings.h"

namespace {

constexpr int32_t kSurfaceDrawsStatusError = 2;

// Both chains go into every program handed in, so a main and a shadow program of the same material
// get identical modifier text. Only the defines change here; the stages follow when the material
// rebuilds.
void write_chain_slots(const ModifierChain& vertex_chain, const ModifierChain& fragment_chain, Program* program) {
  modifier_chain_write_slots(vertex_chain, kInlineVertexParams, kInlineVertexTransform, &program->defines);
  modifier_chain_write_slots(fragment_chain, kInlineFragmentParams, kInlineFragmentTransform, &program->defines);
}

}  // namespace

// Works in two steps: the block is uploaded into a SurfaceMaterialProperties, which is then
// converted to a record. The node switches are written last, as 0 or 1, so they win over whatever
// the conversion put in those fields. The visible field is left as converted.
DrawMaterialRecord material_block_draw_record(uint64_t component_uuid, const MaterialBlock& block,
                                              const DrawRecordFlags& flags) {
  SurfaceMaterialProperties surface;
  material_block_upload(component_uuid, block, &surface);
  DrawMaterialRecord record = mesh_renderer_draw_record(surface);
  record.zero = 0;
  record.voxelize = flags.voxelize ? 1 : 0;
  record.reflect = flags.reflect ? 1 : 0;
  record.shadow_cast = flags.shadow_cast ? 1 : 0;
  record.shadow_receive = flags.shadow_receive ? 1 : 0;
  return record;
}

// The block gets its own clone, so renaming its shader or injecting chains does not touch the
// root. An unknown root name leaves the material null, and the per-surface loops skip such a
// block; a later call tries again.
void material_block_give_variant(MaterialBlock& block, const char* root_name) {
  if (block.material) return;
  if (Material* root = findRootMaterial(root_name)) {
    block.material = material_clone(root);
  }
}

CvarTreeNode* material_block_declare_branch(EngineComponent* owner, CvarTreeNode* materials, MaterialBlock& block,
                                            int32_t index) {
  // The declarations below go to the current branch, so the caller's one is remembered here and
  // put back at the end. Without that, parameters declared afterwards would land inside this
  // material.
  CvarTreeNode* previous = CvarTreeCurrent();
  CvarTreeNode* branch = CvarTreePushBranch(fmt::format("Material {0}", index), kCvarGiven, materials);
  material_block_declare_cvars(&block, kCvarCurrent);
  if (branch) branch->owner = owner;
  CvarTreeSetCurrent(previous);
  return branch;
}

void material_blocks_show_surfaces(std::span<MaterialBlock> blocks, const GeometryInformation* geometry,
                                   std::size_t n, bool copy) {
  using namespace MaterialSlot;
  // Without geometry the count becomes 0, which hides every branch and also keeps the loop from
  // dereferencing the null pointer.
  n = geometry ? std::min(n, geometry->surfaces.size()) : 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    MaterialBlock& block = blocks[i];
    // A null entry in the surface list counts as not in use, exactly like an index past the end.
    const Surface* surface = i < n ? geometry->surfaces[i] : nullptr;
    const bool in_use = surface != nullptr;
    // The branch is optional: a block without one still receives the copied values below.
    if (CvarTreeNode* branch = block.branch) {
      branch->visible = in_use;
      branch->saved = in_use;
      branch->annotation = in_use ? surface->name : std::string();
    }
    if (copy && in_use) {
      block[Diffuse].value[0] = surface->diffuse.x;
      block[Diffuse].value[1] = surface->diffuse.y;
      block[Diffuse].value[2] = surface->diffuse.z;
      block[Diffuse].value[3] = surface->diffuse_alpha;
      for (int k = 0; k < 4; ++k) block[Emissive].value[k] = surface->emissive[static_cast<std::size_t>(k)];
      // Transparency is the complement of the imported alpha: an alpha of 0.25 gives 0.75, while
      // Diffuse keeps the 0.25 itself.
      block[Transparency].value[0] = 1.0f - surface->diffuse_alpha;
      block[Roughness].value[0] = surface->roughness;
      block[Metalness].value[0] = surface->metalness;
    }
  }
}

// Parameters are recognised by address, so the cvar has to be the block's own object and not a
// copy. The first match ends the search, since a parameter belongs to one block.
int32_t material_blocks_cvar_changed(std::span<MaterialBlock> blocks, const Cvar* cvar) {
  for (MaterialBlock& block : blocks) {
    if (cvar == &block[MaterialSlot::Shader]) {
      // The name is derived from the block's current values, so the change must already be stored
      // in the block when this runs. The long countdown of 50 restarts with each edit of the text
      // if the caller assigns it anew.
      if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
      return 50;
    }
    if (cvar == &block[MaterialSlot::MaterialOverride]) {
      if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
      return 1;
    }
    if (cvar == &block[MaterialSlot::Flat] || cvar == &block[MaterialSlot::AlbedoTexture] ||
        cvar == &block[MaterialSlot::NormalTexture] || cvar == &block[MaterialSlot::MetalicRoughnessTexture]) {
      return 1;
    }
  }
  return 0;
}

// Entries of skipped surfaces, and those after the table fills up, are not written. The caller
// should therefore preset them to a value below 1, which surface_draws_record takes as having no
// record; an old index would point into a table that now holds other draws.
void surface_draw_records_take(const GeometryInformation* geometry, std::size_t surfaces,
                               std::span<int32_t> draw_indices,
                               const std::function<DrawMaterialRecord(std::size_t)>& record_of) {
  // The smallest count wins: 6 requested surfaces, 8 index entries and 4 surfaces in the geometry
  // give 4. Null geometry gives 0, so the loop body never reads it.
  surfaces = std::min({surfaces, draw_indices.size(), geometry ? geometry->surfaces.size() : 0});
  for (std::size_t i = 0; i < surfaces; ++i) {
    if (!surface_drawable(geometry->surfaces[i])) {
      continue;
    }
    const int32_t index = deferred_draw_index_take();
    if (index < 0) {
      break;  // the frame's table is full (warned once by the table)
    }
    // record_of is called only once an index is secured, and it receives the surface number, not
    // the table index.
    draw_material_records()[static_cast<std::size_t>(index)] = record_of(i);
    matrix_identity(draw_matrices()[static_cast<std::size_t>(index)]);
    draw_indices[i] = index;
  }
}

// Works in two stages: one transformed draw of the whole object, then the submissions per surface.
// The job's slots are the output, and partition_slots_in_use later filters them.
bool surfaces_submit_to_partition(const PartitionSubmitJob& job, RaytracerPartition* partition) {
  // This precedes the early returns so that a call that submits nothing cannot leave slot numbers
  // from a previous frame behind.
  std::fill(job.slots.begin(), job.slots.end(), -1);
  if (!partition || !job.node || !job.object || !job.object->geometry) return false;
  if (!job.raytraced && !job.voxelized) return false;
  GeometryInformation* geometry = job.object->geometry;
  const std::string& pass = render_pass_name(Renderer::Geometry);
  bool drawn = false;
  {
    const std::string label = fmt::format("{0}:{1}:GEOM:{2}", job.label_prefix, label_name(job.node->name), pass);
    ProfileScope scope(label);
    debug_marker_begin_now(label);
    Program* program = job.material ? material_program_for_pass(job.material, kMaterialPassPartition) : nullptr;
    // A missing program or transform is not an early return: drawn stays false, both debug markers
    // are still opened and closed, and no surface is submitted.
    if (program && job.transform) {
      BindingMap bindings = global_property_bindings();
      geometry_bindings_add(geometry, &bindings, "");
      BindingMap instances;
      instance_bindings(&instances, job.instances);
      binding_map_merge(&bindings, instances);
      // Only the vertex chain is bound, as the job carries no fragment chain.
      if (job.vertex_chain) {
        BindingMap links;
        modifier_chain_bindings(*job.vertex_chain, &links);
        binding_map_merge(&bindings, links);
      }
      BindingMap globals;
      global_variables_bindings(&globals, job.timestep);
      binding_map_merge(&bindings, globals);
      binding_map_add_entry(&bindings, "TransformParamsBuffer",
                            buffer_binding_inline(job.transform, sizeof(TransformParams)));
      partition_draw_transformed(program, bindings, job.object, partition, job.instances);
      drawn = true;
    }
    debug_marker_end_now();
  }
  const std::string label = fmt::format("{0}:{1}:SURF:{2}", job.label_prefix, label_name(job.node->name), pass);
  debug_marker_begin_now(label);
  if (drawn) {
    ProfileScope scope(label);
    const std::size_t n = std::min(geometry->surfaces.size(), job.slots.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!surface_drawable(geometry->surfaces[i])) continue;
      // A surface beyond the given draw indices is still submitted, with draw index 0.
      const int32_t draw = i < job.draw_indices.size() ? job.draw_indices[i] : 0;
      job.slots[i] = partition_submit_surface(job.object, fmt::format("{0} SRF:{1}", label_name(job.node->name), i),
                                              static_cast<int32_t>(i), partition, draw, job.instances, job.raytraced,
                                              job.voxelized);
    }
  }
  debug_marker_end_now();
  return drawn;
}

// The result is compacted, so positions no longer match surface numbers: slots 7, -1, 9 become 7,
// 9.
std::vector<int32_t> partition_slots_in_use(std::span<const int32_t> slots) {
  std::vector<int32_t> ids;
  for (int32_t slot : slots) {
    if (slot != -1) ids.push_back(slot);
  }
  return ids;
}

void material_blocks_release(std::span<MaterialBlock> blocks) {
  for (MaterialBlock& block : blocks) {
    material_destroy(block.material);
    // Clearing the pointer matters because material_block_give_variant keeps any non-null
    // material; a stale one would be used after its destruction.
    block.material = nullptr;
  }
}

std::vector<const ModifierResource*> input_chain_records(const InputPin* pin,
                                                         std::vector<const EngineComponent*>* publishers) {
  std::vector<const ModifierResource*> records;
  // Cleared before the pin check, so a null pin also leaves the list empty and one vector can
  // serve several calls.
  if (publishers) publishers->clear();
  if (!pin) return records;
  for (int32_t id : pin->connections) {
    // A connection may carry a record of any kind (a camera wired in by hand): only
    // modifier records are read as such; the chain builders refuse the wrong ones of
    // those by their type code.
    const Resource* record = output_data_by_pin_id(id);
    const auto* modifier = dynamic_cast<const ModifierResource*>(record);
    if (record && !modifier) {
      LOG_WARN("Renderer: the record <%s> (type %d) on a modifier input is not a modifier; ignored",
               text_shown(record->name).c_str(), static_cast<int>(record->type));
      continue;
    }
    // A null record gets here on purpose and is pushed as null. Both lists grow together, so
    // publishers[k] always names the owner of records[k], even after a wrong record was skipped.
    records.push_back(modifier);
    if (publishers) publishers->push_back(component_find_by_pin(id));
  }
  return records;
}

const InstanceBufferSet* input_instance_set(const InputPin* pin) {
  if (!pin || pin->connections.empty()) return nullptr;
  Resource* record = output_data_by_pin_id(pin->connections.front());
  // The type has to be checked first, because the static_cast below does no check of its own.
  if (!record || record->type != ResourceType::Instances) return nullptr;
  return static_cast<const InstancesResource*>(record)->set;
}

// GPU-placed geometry may report zero triangles on the CPU, so gpu_allocated stands in for the
// count. An index buffer is required in both cases, since the draws read from it.
bool surface_drawable(const Surface* surface) {
  return surface && (surface->triangle_count > 0 || surface->gpu_allocated) && surface->index_buffer;
}

BufferBinding surface_commands_build(const GeometryInformation* geometry, std::size_t surfaces,
                                     const InstanceBufferSet* set) {
  // Clamped before the allocation because first_indices below has a fixed size and the span over
  // it takes this count.
  surfaces = std::min<std::size_t>(surfaces, kGeometryMaxSurfaces);
  if (!geometry || surfaces == 0 || !geometry->info_buffer) return BufferBinding{};
  // Four surfaces need 4 * 20 = 80 bytes. The space comes from this frame's ring, so the returned
  // binding must be built anew each frame.
  BufferBinding range = indirect_ring_alloc(static_cast<uint32_t>(kSurfaceCommandBytes * surfaces));
  if (!range.buffer) return BufferBinding{};
  // The command builder reads the record as a uniform block from a GPU range.
  const BufferBinding instances =
      set && set->params_binding.kind == 1 ? set->params_binding : single_instance_params_binding();
  // Starts zeroed, so surfaces missing from the geometry pass a first index of 0 instead of
  // garbage.
  std::array<uint32_t, kGeometryMaxSurfaces> first_indices{};
  for (std::size_t s = 0; s < surfaces && s < geometry->surfaces.size(); ++s) {
    const Surface* surface = geometry->surfaces[s];
    first_indices[s] = surface ? gpu_buffer_first_index(surface->index_buffer) : 0;
  }
  // The count is passed as the last surface index: 4 surfaces give 3. It cannot go below 0, as a
  // count of 0 returned earlier.
  build_draw_triangles_indirect_from_geometry(range, instances, buffer_binding_whole(geometry->info_buffer),
                                              static_cast<int32_t>(surfaces) - 1,
                                              std::span<const uint32_t>(first_indices.data(), surfaces));
  return range;
}

// Chains are rebuilt from scratch on each call, then each material's defines are compared before
// and after, so only real changes cost a rebuild.
void material_blocks_inject_chains(std::span<MaterialBlock> blocks, std::size_t surfaces, const InputPin* vm,
                                   const InputPin* fm, ModifierChain* vertex_chain, ModifierChain* fragment_chain,
                                   const std::function<DrawMaterialRecord(const MaterialBlock&)>& record_of) {
  std::vector<const EngineComponent*> publishers;
  *vertex_chain = ModifierChain{};
  const std::vector<const ModifierResource*> vertex_records = input_chain_records(vm, &publishers);
  vertex_modifier_chain_build(vertex_records, 0, vertex_chain, publishers);
  *fragment_chain = ModifierChain{};
  const std::vector<const ModifierResource*> factor_records = input_chain_records(fm, &publishers);
  // Fragment numbering continues where the vertex bindings end, so the two never share a number in
  // one program: with 3 vertex bindings the fragment chain starts at 3. The vertex chain must
  // therefore be built first.
  modifier_factor_chain_build(factor_records, static_cast<int32_t>(vertex_chain->bindings.size()), fragment_chain,
                              publishers);
  surfaces = std::min(surfaces, blocks.size());
  for (std::size_t i = 0; i < surfaces; ++i) {
    MaterialBlock& block = blocks[i];
    Material* material = block.material;
    if (!material) continue;
    bool rebuild = false;
    // The error tests make a program that failed earlier try again even when its defines are
    // unchanged.
    auto needs_rebuild = [](const Program& program, const DefineMap& before) {
      return program.defines != before || program.invalid != 0 || program.reload_error != 0;
    };
    if (Program* program = material->main_program) {
      // A copy, because the next calls edit the defines in place; a reference would compare equal
      // to itself.
      const DefineMap before = program->defines;
      write_chain_slots(*vertex_chain, *fragment_chain, program);
      // Runs after the slots are written and before the comparison, so a changed material value
      // and a changed chain both count. The shadow program takes the chains alone.
      material_evaluate_defines(program, record_of(block));
      rebuild |= needs_rebuild(*program, before);
    }
    if (Program* program = material->shadow_program) {
      const DefineMap before = program->defines;
      write_chain_slots(*vertex_chain, *fragment_chain, program);
      rebuild |= needs_rebuild(*program, before);
    }
    if (rebuild) material->rebuild_countdown = 1;
  }
}

void material_blocks_report_programs(EngineComponent* node, std::span<MaterialBlock> blocks, std::size_t surfaces) {
  surfaces = std::min(surfaces, blocks.size());
  for (std::size_t i = 0; i < surfaces; ++i) {
    const Material* material = blocks[i].material;
    if (!material) continue;
    for (const auto& [program, pass] : {std::pair{material->main_program, "main"}, {material->shadow_program, "shadow"}}) {
      if (!program) continue;
      // Tested before reload_error, so a program with both set is reported once, as unusable, and
      // not as still drawing.
      if (program->invalid != 0) {
        component_status_notify(
            node, kSurfaceDrawsStatusError,
            fmt::format("{0}: the {1} program of material {2} is unusable", text_shown(node->name), pass, i));
      } else if (program->reload_error != 0) {
        component_status_notify(node, kSurfaceDrawsStatusError,
                                fmt::format("{0}: the {1} program of material {2} did not build with the injected "
                                            "modifiers; the previous program keeps drawing",
                                            text_shown(node->name), pass, i));
      }
    }
  }
}

void chains_report_built(EngineComponent* node, const ModifierChain& vertex_chain,
                         const ModifierChain& fragment_chain) {
  // Both chains are reported in one call, since a clean result drops the kept failure: a good
  // fragment chain reported separately could erase the vertex chain's error.
  component_chain_built(node, kSurfaceDrawsStatusError, modifier_chains_failure({&vertex_chain, &fragment_chain}));
}

// Draws into the current framebuffer with the render state on top of the stack, so the caller sets
// up both beforehand.
void surface_draws_record(const SurfaceDrawJob& job, Renderer::Pass pass, Timestep timestep) {
  GeometryInformation* geometry = job.geometry;
  if (!geometry || !job.commands || !job.commands->buffer || !job.transform) return;
  const int32_t material_pass = pass == Renderer::Shadowmap ? kMaterialPassShadow : kMaterialPassMain;
  const uint32_t tag_mask = component_tag_mask(job.node);
  const auto& records = draw_material_records();
  // Only whole commands count: a range of 60 bytes allows 3 draws even if the geometry has 5
  // surfaces, which keeps the offsets inside the range.
  const std::size_t commands = job.commands->size / kSurfaceCommandBytes;
  const std::size_t surfaces =
      std::min({job.surface_limit, geometry->surfaces.size(), job.blocks.size(), job.draw_indices.size(), commands});
  for (std::size_t i = 0; i < surfaces; ++i) {
    const Surface* surface = geometry->surfaces[i];
    MaterialBlock& block = job.blocks[i];
    const int32_t draw = job.draw_indices[i];
    // Index 0 is refused along with negative values, and the upper bound keeps the table lookup
    // below in range.
    if (!surface_drawable(surface) || !block.material || draw < 1 || draw >= kDrawMaterialRecords) {
      continue;
    }
    const DrawMaterialRecord& record = records[static_cast<std::size_t>(draw)];
    if (!record.visible) {
      continue;
    }
    // A copy per surface, so a double-sided surface does not switch off culling for the next one.
    RenderState state = *render_state_top();
    if (record.doublesided) {
      state.cull_mode = kCullNone;
    }
    if (job.depth_clamp) {
      state.depth_clamp = 1;
    }
    RenderContext ctx;
    if (!BeginRenderGfx(&ctx, block.material, material_pass, fbGetCurrent(), &state)) {
      continue;
    }
    BaseMaterialProperties base;
    // The shader finds the surface's material through this index into the draw table, so only the
    // index and tags are bound here and not the values.
    base.draw_index = draw;
    base.tag_mask = tag_mask;
    BindingMap bindings = global_property_bindings();
    geometry_bindings_add(geometry, &bindings, "");
    BindingMap instances;
    instance_bindings(&instances, job.instances);
    binding_map_merge(&bindings, instances);
    // Either chain may be absent. The bindings have to come from the same chains that were
    // injected, as their numbers are built into the program text.
    for (const ModifierChain* chain : {job.vertex_chain, job.fragment_chain}) {
      if (!chain) continue;
      BindingMap links;
      modifier_chain_bindings(*chain, &links);
      binding_map_merge(&bindings, links);
    }
    BindingMap globals;
    global_variables_bindings(&globals, timestep);
    binding_map_merge(&bindings, globals);
    binding_map_add_entry(&bindings, "TransformParamsBuffer",
                          buffer_binding_inline(job.transform, sizeof(TransformParams)));
    binding_map_add_entry(&bindings, "BaseMaterialPropertiesBuffer", buffer_binding_inline(&base, sizeof(base)));
    bind_material_textures(&ctx, material_texture_table());
    BindBuffers(&ctx, &bindings);
    // Command i starts at byte 20 * i, so surface 3 reads from byte 60. Skipped surfaces keep
    // their place in the range, which is why the offset uses i and not a count of draws made.
    render_context_draw_indexed_indirect(&ctx, job.wireframe ? kTopologyWireframe : kTopologyTriangles, 0,
                                         surface->index_buffer, job.commands,
                                         static_cast<uint32_t>(kSurfaceCommandBytes * i));
    render_context_end(&ctx);
  }
}
