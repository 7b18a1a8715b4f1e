/*
 * Keeps a ring of past particle positions on the GPU and draws each particle's samples as a
 * ribbon. Connections, loading and a changed segment count lead to Initialize, which sizes the
 * ring through AllocateHistory. Process queues a request whose callback takes the snapshot in the
 * Geometry pass and draws in later ones. TakeSnapshot and DrawRibbons walk the containers in the
 * same order and add up the same offsets, so each container reads back the part of the ring it
 * wrote.
 */
#include "fx/particles/particlerendererribbonfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/material_defines.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/particle_buffers.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "fx/particles/particle_renderer.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/surface_draws.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr const char* kParticleRendererRibbonClassName = "particlerendererribbonfx";
constexpr int32_t kParticleRendererRibbonStatusError = 2;

// The shader pipeline owns the program; the process state only names it.
struct RibbonSnapshotProgram {
  Program* program = nullptr;
};

// Returned by reference so that the constructor can fill the slot; all ribbon nodes of the process
// share the one program.
Program*& snapshot_program_slot() { return process_state<RibbonSnapshotProgram>().program; }

// Null stands for any failure, and TakeSnapshot checks for it. As the slot then stays empty, the
// next ribbon node constructed tries the build again.
Program* build_snapshot_program() {
  Program* program = program_build_compute(kRibbonSnapshotShaderPath, empty_define_map);
  if (program && program->invalid != 0) {
    LOG_ERROR("Ribbon snapshot program <%s> did not compile; ribbons keep no history", kRibbonSnapshotShaderPath);
    program_destroy(program);
    return nullptr;
  }
  if (program) program_watch_files(*program);
  return program;
}

const Resource* particles_record_of(const particlecontainerfx* container) {
  return container && container->particles_output ? container->particles_output->record : nullptr;
}

// Makes the node's draw record from its block and switches.
DrawMaterialRecord ribbon_draw_record(const particlerendererribbonfx* node) {
  SurfaceMaterialProperties surface;
  material_block_upload(node->uuid, node->block, &surface);
  DrawMaterialRecord record = mesh_renderer_draw_record(surface);
  // Fixed at zero whatever the block holds; the three switches after them follow the node's
  // parameters. Process writes this record to the draw table and rebuild_shader derives defines
  // from it, so both work from the same values.
  record.zero = 0;
  record.voxelize = 0;
  record.reflect = 0;
  record.shadow_cast = cvar_on(node->param(RibbonRendererParam::ShadowCasting)) ? 1 : 0;
  record.shadow_receive = cvar_on(node->param(RibbonRendererParam::ShadowReceiving)) ? 1 : 0;
  record.transparent = cvar_on(node->param(RibbonRendererParam::Transparent)) ? 1 : 0;
  return record;
}

// The chain from "vm" into both programs of the material, with the block's
// evaluation defines and the transparent switch in the main program.
void rebuild_shader(particlerendererribbonfx* node) {
  // Start from an empty chain, so that nothing of the former connections carries over into the new
  // one.
  node->vertex_chain = ModifierChain{};
  std::vector<const EngineComponent*> publishers;
  const std::vector<const ModifierResource*> records = input_chain_records(node->vm_input, &publishers);
  vertex_modifier_chain_build(records, 0, &node->vertex_chain, publishers);
  // Reported before the material check, so the node's status reflects the chain even when there is
  // no material to compile.
  component_chain_built(node, kParticleRendererRibbonStatusError, modifier_chains_failure({&node->vertex_chain}));
  Material* material = node->block.material;
  if (!material) return;
  const bool transparent = cvar_on(node->param(RibbonRendererParam::Transparent));
  // Only a change of defines (or a failed last build) makes new stages.
  const DefineMap main_before = material->main_program ? material->main_program->defines : DefineMap{};
  // Both are copies, because the code below edits the programs' own maps in place and the old
  // content is needed for the comparison at the end.
  const DefineMap shadow_before = material->shadow_program ? material->shadow_program->defines : DefineMap{};
  if (Program* main = material->main_program) {
    modifier_chain_write_slots(node->vertex_chain, kInlineVertexParams, kInlineVertexTransform, &main->defines);
    material_evaluate_defines(main, ribbon_draw_record(node));
    // A transparent ribbon is drawn only with the main program, as one colour
    // added into the blended-particle target.
    if (transparent) {
      main->defines[kRibbonTransparentDefine] = "1";
      main->defines[kBlendedParticlesDefine] = "1";
    } else {
      // The defines persist in the program between rebuilds, so switching back to opaque has to
      // remove them explicitly.
      main->defines.erase(kRibbonTransparentDefine);
      main->defines.erase(kBlendedParticlesDefine);
    }
  }
  // The shadow program gets the vertex chain, so that shadows follow the same deformation, but no
  // transparent define: DrawRibbons skips the shadow pass for transparent ribbons.
  if (Program* shadow = material->shadow_program) {
    modifier_chain_write_slots(node->vertex_chain, kInlineVertexParams, kInlineVertexTransform, &shadow->defines);
  }
  bool rebuild = false;
  for (const auto& [program, before] : {std::pair{material->main_program, &main_before},
                                        std::pair{material->shadow_program, &shadow_before}}) {
    // A program that failed its last build or reload is tried again even when its defines are
    // unchanged.
    if (program && (program->defines != *before || program->invalid != 0 || program->reload_error != 0)) {
      rebuild = true;
    }
  }
  if (rebuild) material->rebuild_countdown = 1;
}

// Shared by the draws and GetRibbonBindings, so both describe the ring alike. params.capacity is
// the width of a whole slot over all containers, while container_offset and container_capacity
// select one container's part of it. With containers of 1000 and 500 particles, the second has
// capacity 1500, offset 1000 and container capacity 500.
RibbonRenderParams render_params(const particlerendererribbonfx* node, int32_t container_offset,
                                  int32_t container_capacity) {
  RibbonRenderParams params;
  params.segments = node->slot_count;
  params.container_offset = container_offset;
  params.current_slot = ribbon_current_slot(node->clock, node->slot_count);
  params.capacity = node->capacity;
  params.thickness = node->param(RibbonRendererParam::Thickness)->value[0];
  params.light_count = std::min(deferred_light_count(), 16);
  params.draw_index = node->draw_index;
  params.phase = ribbon_phase(node->clock, node->param(RibbonRendererParam::SamplingTime)->value[0]);
  params.strips = cvar_on(node->param(RibbonRendererParam::RenderAsStrips)) ? 1 : 0;
  params.container_capacity = container_capacity;
  return params;
}

// AllocateHistory sets the sizes before it makes the buffers, so sizes alone don't prove that the
// buffers exist; their ids are checked too. The index buffer is left out because strips are drawn
// without it.
bool has_history(const particlerendererribbonfx* node) {
  return node->capacity > 0 && node->slot_count > 0 && node->snapshot_positions && node->snapshot_states &&
         node->snapshot_positions->id != 0 && node->snapshot_states->id != 0;
}

// The parameters in saved order; the material block's branch follows them.
const NodeParam kParticleRendererRibbonParams[] = {
    {.name = "segments", .type = ParamType::Int, .def = {16.0f}},
    {.name = "sampling time", .type = ParamType::Float, .def = {0.0333333f}, .min = 0.01f, .max = 0.5f},
    {.name = "thickness", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f, .keyable = true},
    {.name = "transparent", .type = ParamType::Bool},
    {.name = "conservative raster", .type = ParamType::Bool},
    {.name = "shadow casting", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "shadow receiving", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "render as strips (debug)", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "external update", .type = ParamType::Bool},
    {.name = "wireframe", .type = ParamType::Bool},
};

}  // namespace

// ----- the node

particlerendererribbonfx::particlerendererribbonfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  if (!snapshot_program_slot()) snapshot_program_slot() = build_snapshot_program();

  // The table must keep the order of the RibbonRendererParam enum, through which param() is
  // called: "thickness" is third in the table and Thickness is 2 in the enum.
  declare(kParticleRendererRibbonParams);

  // The current cvar branch is shared state. It is remembered here and put back once the block has
  // declared its cvars; otherwise later declarations would land under "materials".
  CvarTreeNode* previous = CvarTreeCurrent();
  CvarTreeNode* materials = CvarTreePushBranch("materials", kCvarGiven, GetCvarTree());
  material_block_reset(&block, 0);
  if (Material* root = findRootMaterial(kRibbonRootMaterial)) {
    // The node works on its own clone, because rebuild_shader writes defines that depend on this
    // node's "vm" chain and switches. The destructor destroys the clone.
    block.material = material_clone(root);
    if (block.material && block.material->main_program) program_watch_files(*block.material->main_program);
  } else {
    LOG_ERROR("Ribbon renderer <%s>: no root material <%s>; it draws nothing", node_name.c_str(),
              kRibbonRootMaterial);
  }
  material_block_declare_cvars(&block, kCvarCurrent);
  if (materials) materials->owner = this;
  CvarTreeSetCurrent(previous);

  particles_input = component_add_input(this, "particles", {ResourceType::Particles}, 0);
  vm_input = component_add_input(this, "vm", {ResourceType::VertexModifier, ResourceType::ModifierFactor}, 1);
}

particlerendererribbonfx::~particlerendererribbonfx() {
  gpu_buffer_release(snapshot_positions);
  gpu_buffer_release(snapshot_states);
  gpu_buffer_release(indices);
  material_destroy(block.material);
  block.material = nullptr;
  // The materials branch lists the block's parameters, which go before the
  // frame's tree would: the tree goes now.
  params.tree.reset();
}

// Answers true with all three pointers null, so a caller has to test the pointers and not just the
// result.
bool particlerendererribbonfx::GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) {
  *position = nullptr;
  *rotation = nullptr;
  *scale = nullptr;
  return true;
}

// Sizes the ring for the sum of the connected capacities: containers of 1000 and 500 particles
// give 1500 ribbons. With nothing connected the present buffers stay as they are. With a
// connection every call makes new buffers and restarts the clock, so the ribbons grow again from
// nothing.
void particlerendererribbonfx::Initialize() {
  if (particles_input && !particles_input->connections.empty()) {
    int64_t total = 0;
    // Summed in 64 bits so that several large containers can't overflow before the clamp; a
    // negative capacity counts as zero.
    for (const particlecontainerfx* c : ribbon_renderer_containers(this)) total += std::max(c->buffers.capacity, 0);
    total = std::clamp<int64_t>(total, 1, kParticleMaxCapacity);
    AllocateHistory(static_cast<int32_t>(total),
                    ribbon_segments_from_value(param(RibbonRendererParam::Segments)->value[0], name));
  }
  // A countdown of 1 lets the next Process rebuild the shader, rather than doing it inside a
  // connection or load notice.
  rebuild_countdown = 1;
}

void particlerendererribbonfx::ConfigurationLoaded() {
  Initialize();
  // The block's loaded "shader" text was set without a change notice.
  if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
  rebuild_countdown = 1;
}

// A change on "vm" also passes through Initialize, so it restarts the history as well as the
// shader.
void particlerendererribbonfx::OnInputChanged(int pin_id) {
  if ((particles_input && pin_id == particles_input->id) || (vm_input && pin_id == vm_input->id)) {
    Initialize();
    rebuild_countdown = 1;
  }
}

// Segments changes the size of the ring and Transparent changes the defines, so each needs more
// than a new value. Thickness and sampling time need nothing here, since they are read again
// whenever the parameter block is filled.
void particlerendererribbonfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(RibbonRendererParam::Segments)) {
    Initialize();
    return;
  }
  if (cvar == param(RibbonRendererParam::Transparent)) {
    rebuild_countdown = 1;
    return;
  }
  const int32_t countdown = material_blocks_cvar_changed(std::span<MaterialBlock>(&block, 1), cvar);
  // Only a positive answer is stored, so a cvar that needs no rebuild doesn't cancel one already
  // pending.
  if (countdown > 0) rebuild_countdown = countdown;
}

// All fields are cleared before the first early return, so every way out leaves either a sized
// ring or a state that has_history rejects. The two arguments become capacity and slot_count, the
// latter possibly lowered to what the device can address.
void particlerendererribbonfx::AllocateHistory(int32_t ribbons, int32_t slots) {
  gpu_buffer_release(snapshot_positions);
  gpu_buffer_release(snapshot_states);
  gpu_buffer_release(indices);
  snapshot_positions = nullptr;
  snapshot_states = nullptr;
  indices = nullptr;
  clock = RibbonClock{};
  capacity = 0;
  slot_count = 0;
  if (slots <= 0 || ribbons <= 0) return;  // no segments: no history, nothing to snapshot or draw
  // The whole ring must be one storage range the shaders can address.
  const uint64_t limit = GFXAPI::GetDeviceContext().max_storage_buffer_range;
  // A limit of zero is taken as unknown, and the requested size is kept.
  if (limit > 0) {
    const int32_t fitting = ribbon_segments_fitting(ribbons, slots, limit);
    if (fitting < slots) {
      LOG_WARN("Ribbon renderer <%s>: %d segments of %d ribbons exceed a storage buffer of %llu bytes; %d kept",
               name.c_str(), slots, ribbons, static_cast<unsigned long long>(limit), fitting);
      slots = fitting;
    }
    // Nothing fits when a single slot of all ribbons is already larger than the limit; the node
    // then has no history.
    if (slots <= 0) return;
  }
  capacity = ribbons;
  slot_count = slots;
  // Multiplied in 64 bits. 1500 ribbons of 16 slots make 24000 samples, or 288000 bytes at 12
  // bytes a position.
  const uint64_t samples = static_cast<uint64_t>(ribbons) * static_cast<uint64_t>(slots);
  snapshot_positions = gpu_buffer_create_storage(fmt::format("{0}/SnapshotPositions", name),
                                                 samples * kRibbonPositionBytes);
  snapshot_states = gpu_buffer_create_storage(fmt::format("{0}/SnapshotStates", name),
                                              static_cast<uint64_t>(ribbons) * kRibbonStateBytes);
  // The pattern depends on the slot count but not on the number of ribbons, since the draw repeats
  // it per instance. One buffer therefore serves all containers.
  const std::vector<uint32_t> pattern = ribbon_index_pattern(kRibbonsPerInstance, slots);
  if (!pattern.empty()) {
    const uint64_t bytes = pattern.size() * sizeof(uint32_t);
    indices = gpu_buffer_create_index(fmt::format("{0}/Indices", name), bytes);
    if (indices && indices->id != 0) {
      // The CPU copy and the GPU buffer receive the same data here, so the dirty mark is cleared
      // to show that no further upload is due.
      std::memcpy(indices->shadow, pattern.data(), bytes);
      gpu_buffer_write(indices, 0, bytes, pattern.data());
      indices->dirty = 0;
    }
  }
}

// The draw index is taken afresh on each call and may be negative, in which case no table entry is
// written. The shader rebuild comes before the test of requests, so a pending rebuild goes ahead
// even when there is nowhere to queue a draw.
void particlerendererribbonfx::Process(RenderPassRequestList* requests, Timestep) {
  const DrawMaterialRecord record = ribbon_draw_record(this);
  draw_index = deferred_draw_index_take();
  if (draw_index >= 0) {
    draw_material_records()[static_cast<std::size_t>(draw_index)] = record;
    matrix_identity(draw_matrices()[static_cast<std::size_t>(draw_index)]);
  }

  // Counts down once per call: a value of 1 rebuilds in this call, a value of 3 in the third.
  if (rebuild_countdown > 0 && --rebuild_countdown == 0) rebuild_shader(this);

  if (!requests) return;
  Matrix identity;
  matrix_identity(identity);
  RenderPassRequest request;
  // The callback captures this, so the node must outlive the queued request.
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep) {
        // DrawRibbons returns at once for the Geometry pass, so that pass only records. With
        // external update on, the ring changes only when someone else calls TakeSnapshot.
        if (pass == Renderer::Geometry && !cvar_on(param(RibbonRendererParam::ExternalUpdate)))
          TakeSnapshot(timestep, false);
        DrawRibbons(camera, model, pass, timestep);
      },
      this, identity);
  request.target = cvar_on(param(RibbonRendererParam::Transparent)) ? kRenderTargetParticles : kRenderTargetDeep;
  render_pass_request_add(requests, request);
}

void particlerendererribbonfx::TakeSnapshot(Timestep timestep, bool force) {
  if (!has_history(this)) return;
  // Advanced once per call and not per container, so all containers write into the same slot.
  // Between two openings the current slot is overwritten, which keeps the newest sample on the
  // particle while older ones stay put.
  const bool new_slot =
      ribbon_clock_advance(&clock, timestep.delta, param(RibbonRendererParam::SamplingTime)->value[0], force);
  const int32_t slot = ribbon_current_slot(clock, slot_count);
  // May be null. The loop still runs then, because the containers have to be stepped all the same.
  Program* program = ribbon_snapshot_program();
  int32_t offset = 0;
  for (particlecontainerfx* container : ribbon_renderer_containers(this)) {
    // Limited to the ribbons left in the ring, as a container may report more than was allocated.
    // In a ring of 1000, containers of 800 and 500 get 800 and 200.
    const int32_t count = std::min(std::max(container->buffers.capacity, 0), capacity - offset);
    ProfileScope scope(fmt::format("{0}:{1}:Snapshot", kParticleRendererRibbonClassName, label_name(name)));
    // The newest sample is the particle as drawn this frame: the container steps
    // first when no one has stepped it yet.
    container->UpdateForRendering(false);
    if (count <= 0 || !program) {
      offset += std::max(count, 0);
      continue;
    }
    RenderContext ctx;
    if (BeginRenderCompute(&ctx, program)) {
      debug_marker_begin(&ctx,
                         fmt::format("{0}:{1}:ParticleSnapshot", kParticleRendererRibbonClassName, label_name(name)));
      // The previous frame's draws read the ring: their reads finish before this
      // pass writes it.
      GpuRecording rec = render_context_recording(&ctx);
      gpu_buffer_barriers(rec, {buffer_binding_whole(snapshot_positions), buffer_binding_whole(snapshot_states)});
      BindingMap bindings = global_property_bindings();
      binding_map_merge(&bindings, particle_buffer_bindings(&container->buffers));
      ParticleSnapshotParams params;
      params.first_index = static_cast<int32_t>(ribbon_snapshot_first_index(slot, capacity, offset));
      params.count = count;
      params.new_slot = new_slot ? 1 : 0;
      params.container_offset = offset;
      binding_map_add_entry(&bindings, "RibbonStatesData", buffer_binding_whole(snapshot_states));
      binding_map_add_entry(&bindings, "RibbonPositionsData", buffer_binding_whole(snapshot_positions));
      binding_map_add_entry(&bindings, "ParticleSnapshotParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
      BindBuffers(&ctx, &bindings);
      // Rounded up, so a remainder smaller than one group still gets a group of its own.
      const uint32_t groups = (static_cast<uint32_t>(count) + kRibbonSnapshotGroup - 1) / kRibbonSnapshotGroup;
      // Dispatch only with everything bound; the counter thus counts recorded dispatches and not
      // attempts.
      if (render_context_check_bound(&ctx)) {
        render_context_dispatch(&ctx, groups, 1, 1);
        ++snapshots;
      }
      // Makes the new samples visible to the draws that read the ring later in the frame.
      render_context_barrier_written(&ctx);
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
    // Advances even when the compute pass could not begin, so the next container still lands in
    // its own part of the slot.
    offset += count;
  }
}

// The result is empty without history or containers, so callers must be ready for missing entries.
BindingMap particlerendererribbonfx::GetRibbonBindings() {
  BindingMap bindings;
  if (!has_history(this)) return bindings;
  for (particlecontainerfx* container : ribbon_renderer_containers(this)) {
    ProfileScope scope(fmt::format("{0}:{1}:Snapshot", kParticleRendererRibbonClassName, label_name(name)));
    bindings = global_property_bindings();
    binding_map_merge(&bindings, particle_buffer_bindings(&container->buffers));
    // The offset is 0 because the first container's ribbons open every slot.
    const RibbonRenderParams params = render_params(this, 0, std::min(container->buffers.capacity, capacity));
    // A copy in this frame's constant ring: valid until the frame slot comes round.
    const BufferBinding block_range = const_ring_write(&params, sizeof(params));
    // Without room in the constant ring this entry is left out, while the two history buffers are
    // still bound.
    if (block_range.buffer) binding_map_add_entry(&bindings, "RibbonRenderParamsBuffer", block_range);
    binding_map_add_entry(&bindings, "RibbonStatesData", buffer_binding_whole(snapshot_states));
    binding_map_add_entry(&bindings, "RibbonPositionsData", buffer_binding_whole(snapshot_positions));
    break;
  }
  return bindings;
}

// Draws one batch per container, all with the node's material. Containers without drawable history
// are still stepped and still counted in the offset, so those after them find their own samples.
void particlerendererribbonfx::DrawRibbons(Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep) {
  if (!block.material) return;
  const bool blended = cvar_on(param(RibbonRendererParam::Transparent));
  // Deferred draws both kinds, and Process has already chosen the target. Shadow maps take only
  // opaque ribbons with casting switched on; other passes draw nothing.
  if (pass != Renderer::Deferred &&
      !(pass == Renderer::Shadowmap && !blended && cvar_on(param(RibbonRendererParam::ShadowCasting))))
    return;
  ProfileScope scope(
      fmt::format("{0}:{1}:{2}", kParticleRendererRibbonClassName, label_name(name), render_pass_name(pass)));
  const bool strips = cvar_on(param(RibbonRendererParam::RenderAsStrips));
  int32_t offset = 0;
  for (particlecontainerfx* container : ribbon_renderer_containers(this)) {
    // Repeated from TakeSnapshot because, with external update on, this can be the first use of
    // the container in the frame.
    container->UpdateForRendering(false);
    const int32_t count = std::min(std::max(container->buffers.capacity, 0), capacity - offset);
    // A strip needs two samples to span an area, and the triangle path needs the index buffer,
    // which isn't made below two slots.
    if (count <= 0 || !has_history(this) || (strips ? slot_count < 2 : !indices)) {
      offset += std::max(count, 0);
      continue;
    }
    // A copy, so the changes below apply to this draw and leave the state stack alone.
    RenderState state = *render_state_top();
    // A flat ribbon can show either winding, so neither side may be culled.
    state.cull_mode = kCullNone;
    state.depth_test = 1;
    // Source and target are both weighted by one, so the sum doesn't depend on draw order and
    // needs no sorting. Depth is tested but not written: opaque surfaces hide ribbons, while
    // ribbons don't hide one another.
    if (blended) {
      state.blend_op = kBlendAdd;
      state.blend_src = kBlendOne;
      state.blend_dst = kBlendOne;
      state.depth_write = 0;
      state.conservative = 0;
    } else {
      state.depth_write = 1;
      // Plain rasterization where the device has no conservative mode (the
      // pipeline layer falls back and says so once).
      state.conservative =
          (cvar_on(param(RibbonRendererParam::ConservativeRaster)) && pass != Renderer::Shadowmap) ? 1 : 0;
    }
    const int32_t material_pass = pass == Renderer::Shadowmap ? kMaterialPassShadow : kMaterialPassMain;
    RenderContext ctx;
    if (BeginRenderGfx(&ctx, block.material, material_pass, fbGetCurrent(), &state)) {
      const Resource* record = particles_record_of(container);
      debug_marker_begin(&ctx, fmt::format("{0}:{1} from {2}", kParticleRendererRibbonClassName, label_name(name),
                                           label_name(record ? std::string_view(record->name) : std::string_view())));
      BindingMap bindings = global_property_bindings();
      binding_map_merge(&bindings, particle_buffer_bindings(&container->buffers));
      BindingMap links;
      // These bindings belong to the chain that rebuild_shader last stitched into the programs, so
      // chain and defines have to be renewed together.
      modifier_chain_bindings(vertex_chain, &links);
      binding_map_merge(&bindings, links);
      BindingMap globals;
      global_variables_bindings(&globals, timestep);
      binding_map_merge(&bindings, globals);
      // Filled per container, since offset and count differ while the ring buffers are the same.
      const RibbonRenderParams params = render_params(this, offset, count);
      Matrix identity;
      matrix_identity(identity);
      const TransformParams transform = mesh_renderer_transform_params(camera, model ? *model : identity);
      BaseMaterialProperties base;
      base.reserved[0] = 1;
      // Points the shader at the record and matrix that Process stored under this index.
      base.draw_index = draw_index;
      base.tag_mask = component_tag_mask(this);
      binding_map_add_entry(&bindings, "RibbonStatesData", buffer_binding_whole(snapshot_states));
      binding_map_add_entry(&bindings, "RibbonPositionsData", buffer_binding_whole(snapshot_positions));
      binding_map_add_entry(&bindings, "RibbonRenderParamsBuffer", buffer_binding_inline(&params, sizeof(params)));
      binding_map_add_entry(&bindings, "TransformParamsBuffer", buffer_binding_inline(&transform, sizeof(transform)));
      binding_map_add_entry(&bindings, "BaseMaterialPropertiesBuffer", buffer_binding_inline(&base, sizeof(base)));
      bind_light_samplers(&ctx, light_table());
      bind_material_textures(&ctx, material_texture_table());
      BindBuffers(&ctx, &bindings);
      // Each slot gives two vertices, one for either edge: 16 slots make a strip of 32 vertices,
      // with one instance per particle.
      if (strips) {
        // One strip per particle; primitive restart is off in every pipeline.
        render_context_draw_indexed(&ctx, kTopologyTriangleStrip, 0, nullptr, 2u * static_cast<uint32_t>(slot_count),
                                    static_cast<uint32_t>(count));
      } else {
        // Each instance covers a fixed batch of 64 ribbons: 1500 particles take 24 instances,
        // whose last one reaches past the container's end. The true count travels in
        // container_capacity.
        render_context_draw_indexed(
            &ctx, cvar_on(param(RibbonRendererParam::Wireframe)) ? kTopologyWireframe : kTopologyTriangles, 0, indices,
            static_cast<uint32_t>(ribbon_index_count(slot_count)), ribbon_instances(count));
      }
      debug_marker_end(&ctx);
      render_context_end(&ctx);
    }
    offset += count;
  }
}

// ----- operations

std::vector<particlecontainerfx*> ribbon_renderer_containers(const particlerendererribbonfx* node) {
  std::vector<particlecontainerfx*> containers;
  if (!node->particles_input) return containers;
  // The pins are resolved on each call, so the list follows the present connections and shouldn't
  // be kept. Its order fixes the offsets in the ring, which is why recording and drawing both take
  // it from here.
  for (int32_t id : node->particles_input->connections) {
    Resource* record = output_data_by_pin_id(id);
    if (!record || record->type != ResourceType::Particles) continue;
    auto* particles = dynamic_cast<ParticlesResource*>(record);
    if (particles && particles->container) containers.push_back(particles->container);
  }
  return containers;
}

// Null until a ribbon node has been constructed, and also after a failed build.
Program* ribbon_snapshot_program() { return snapshot_program_slot(); }
