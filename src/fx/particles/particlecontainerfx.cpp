/*
 * Owns a particle system's GPU buffers and the lifecycle compute program stitched from the
 * snippets on its modifier input. Edits to the graph only arm a countdown; the next
 * UpdateForRendering rebuilds the program, then dispatches it at most once until
 * updated_this_frame is cleared. When a stitched program fails, the node returns to the last good
 * one and reports the refusal on each update. The chain last asked for and the records the running
 * program was built from are therefore kept apart.
 */
#include "fx/particles/particlecontainerfx.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/transformed_geometry.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_types.h"
#include "fx/instancing/instancing_partition.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kParticleContainerStatusError = 2;

// The shader pipeline owns the program; the process state only names it.
struct ParticleStatisticsProgram {
  Program* program = nullptr;
};

// Returns a reference so that the constructor can fill the slot in place. One statistics program
// serves all containers, and the destructor leaves it alone.
Program*& statistics_program_slot() { return process_state<ParticleStatisticsProgram>().program; }

// Builds a compute program from the file; null (logged) when the stage failed.
Program* build_compute(const char* path) {
  // A program that was created but is invalid is destroyed here, so callers get either a compiled
  // program or null and need no check of their own.
  Program* program = program_build_compute(path, empty_define_map);
  if (program && program->invalid != 0) {
    LOG_ERROR("Particle program <%s> did not compile; the container runs without it", path);
    program_destroy(program);
    return nullptr;
  }
  return program;
}

std::string chain_description(const ParticleChain& chain) {
  std::string text;
  for (std::size_t i = 0; i < chain.records.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{0}={1}", snippet_name(static_cast<int32_t>(i)), chain.records[i]->name);
  }
  return text.empty() ? std::string("no snippets") : text;
}

// Whether the device can run the program as a compute pipeline (begun and ended
// without recording anything).
bool pipeline_ready(Program* program) {
  // Compiling does not prove that the device accepts the pipeline, for instance when the snippets
  // together bind too many resources. Only a begin that succeeded is paired with an end.
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) return false;
  render_context_end(&ctx);
  return true;
}

// Stitches the connected snippets into the program's defines and accepts the result only if it
// both compiles and begins as a pipeline. On failure the refusal text is kept in the node, where
// UpdateForRendering reports it and OnCvarChanged takes it as the sign to retry.
void rebuild(particlecontainerfx* node) {
  node->chain = particle_chain_stitch(particle_container_records(node));
  EventLog::AddLog("%s", "Rebuild shader. Inject particle modifiers\n");
  if (!node->program) return;
  // A copy, taken before the new chain overwrites the defines; it is the only way back to the last
  // good texts.
  const DefineMap previous = node->program->defines;
  particle_chain_write_defines(node->chain, &node->program->defines);
  const bool compiled = shaderReloadProgram(*node->program);
  Project* project = rendered_project();
  log_printf("current modifier block:%s:<%s>\n", project ? project->name.c_str() : "",
             node->chain.transform_text.text().c_str());
  std::string problem;
  if (!compiled) {
    problem = "the stitched lifecycle program did not compile";
  } else if (!pipeline_ready(node->program)) {
    problem = "the stitched lifecycle program exceeds what the device allows per stage";
  }
  if (problem.empty()) {
    node->refusal.clear();
    // Updated on success only. After a refusal, node->chain describes the rejected snippets while
    // running_records still matches the numbering in the program that runs, and the bindings are
    // made from the latter.
    node->running_records = node->chain.records;
    return;
  }
  node->refusal = fmt::format("Particle container <{0}>: {1} ({2}); the previous program keeps running",
                              node->name, problem, chain_description(node->chain));
  LOG_ERROR("%s", node->refusal.c_str());
  // Back to the last good texts, so the program that runs and its defines agree.
  node->program->defines = previous;
  // A second reload is needed only when the stitched texts compiled but the pipeline was refused,
  // because then they had already replaced the earlier program.
  if (compiled) shaderReloadProgram(*node->program);
}

// The parameters in saved order.
const NodeParam kParticleContainerParams[] = {
    {.name = "max particles", .type = ParamType::Int, .def = {kParticleContainerDefaultCapacity}},
    {.name = "max lifetime", .type = ParamType::Float, .def = {10.0f}, .min = 0.0f, .max = 1000.0f},
    {.name = "Position History", .type = ParamType::Bool},
    {.name = "External Update", .type = ParamType::Bool},
    {.name = "Reset On Rewind", .type = ParamType::Bool},
};

}  // namespace

// ----- the node

particlecontainerfx::particlecontainerfx(const std::string& node_name)
    : NodeFrame(node_type_index(kTypeKey), node_name) {
  program = build_compute(kParticleLifecycleShaderPath);
  // The first container builds the shared program. If that build failed the slot is still null, so
  // the next container tries again.
  if (!statistics_program_slot()) {
    statistics_program_slot() = build_compute(kParticleStatisticsShaderPath);
  }
  AllocateBuffers(kParticleContainerDefaultCapacity);

  declare(kParticleContainerParams);

  modifier_input =
      component_add_input(this, "modifier", {ResourceType::ParticleModifier, ResourceType::ModifierFactor}, 1);
  particles_output = EngineComponentAddPin(this, "particles", ResourceType::Particles);
  record = std::make_unique<ParticlesResource>(fmt::format("{0}/internal/output", node_name), this);
  // The pin holds a plain pointer to a record this node owns, which the destructor has to take
  // back.
  if (particles_output) particles_output->record = record.get();
}

particlecontainerfx::~particlecontainerfx() {
  // Cleared only while it still points to this node's record, so a record set by someone else is
  // left in place.
  if (particles_output && particles_output->record == record.get()) particles_output->record = nullptr;
  particle_buffers_release(&buffers);
  program_destroy(program);
  program = nullptr;
}

void particlecontainerfx::AllocateBuffers(int32_t count) {
  particle_buffers_allocate(&buffers, count, cvar_on(param(ContainerParam::PositionHistory)), name);
}

void particlecontainerfx::Initialize() {
  if (rebuild_countdown == 0) rebuild_countdown = 1;
}

void particlecontainerfx::ConfigurationLoaded() {
  // Clamped for use only: the parameter keeps what the file says, so saving it back
  // does not rewrite the project.
  const int32_t capacity = particle_capacity_from_value(param(ContainerParam::MaxParticles)->value[0], name);
  AllocateBuffers(capacity);
  // The rebuild waits for the next UpdateForRendering, so several edits before it cost one
  // compilation.
  rebuild_countdown = 1;
}

void particlecontainerfx::Process(RenderPassRequestList*, Timestep step) {
  timestep = step;
  // With External Update on, the frame starts out marked as updated, so ordinary calls to
  // UpdateForRendering do not step the particles; whoever drives the container clears the flag
  // before each step.
  updated_this_frame = cvar_on(param(ContainerParam::ExternalUpdate));
}

void particlecontainerfx::OnCvarChanged(Cvar* cvar) {
  // A refused program is retried at the next change of any parameter.
  if (!refusal.empty()) rebuild_countdown = 1;
  // Only the capacity and the position history shape the buffers. The other parameters are read
  // afresh at each step and need no reallocation.
  if (cvar != param(ContainerParam::MaxParticles) && cvar != param(ContainerParam::PositionHistory)) return;
  const int32_t capacity = particle_capacity_from_value(param(ContainerParam::MaxParticles)->value[0], name);
  AllocateBuffers(capacity);
  // Consumers are told after the allocation, so they find the new buffers when they react.
  if (particles_output) notify_output_consumers(particles_output->id);
}

void particlecontainerfx::OnInputChanged(int pin_id) {
  if (!modifier_input || pin_id != modifier_input->id) return;
  Initialize();
  if (particles_output) notify_output_consumers(particles_output->id);
  EventLog::AddLog("%s", "Rebuild program initiated\n");
  rebuild_countdown = 1;
}

// Runs one simulation step. The order matters: a due rebuild and the status report come before the
// early return, so they also happen for a container whose stepping is driven from outside.
// `force_reset` reaches the shader through the params buffer.
void particlecontainerfx::UpdateForRendering(bool force_reset) {
  // A countdown of 1 drops to 0 here and rebuilds at once; 0 means that nothing is due.
  if (rebuild_countdown > 0 && --rebuild_countdown == 0) {
    rebuild(this);
  }
  if (!refusal.empty()) component_status_notify(this, kParticleContainerStatusError, refusal);
  if (updated_this_frame) return;

  const std::string label = fmt::format("ParticleContainerLifecycle:{0}", label_name(name));
  ProfileScope scope(label, true);
  // Set before the dispatch, so a container without a usable program also counts as updated and is
  // not tried again in the same frame.
  updated_this_frame = true;
  debug_marker_begin_now(label);
  // The swap has to precede the bindings below, which are taken from the buffers as they then
  // stand. With a delta of 0 it is skipped, so a paused frame does not lose the previous
  // positions.
  if (buffers.prev_positions && timestep.delta > 0.0f) {
    particle_buffers_swap_history(&buffers);
  }
  RenderContext ctx;
  if (program && BeginRenderCompute(&ctx, program)) {
    BindingMap bindings = global_property_bindings();
    binding_map_merge(&bindings, particle_buffer_bindings(&buffers));
    // The partition's transformed geometry for the snippets that read surfaces;
    // without a partition the empty one, in which every surface has no faces. A
    // snippet's own binding of the same name (below) wins.
    const InstancingPartition* partition = instancing_partition_current();
    const RaytracerPartitionBuffers* surfaces =
        partition ? &partition->buffers : transformed_geometry_empty_partition();
    if (surfaces) {
      for (const auto& [key, binding] : voxel_occlusion_bindings(surfaces)) bindings[key] = binding;
    }
    // The attribute buffers of colour and custom factors, which read a slot as a
    // vertex without attributes.
    factor_chain_context_bindings(&bindings);
    // The rebuild above ran first, so the numbering matches the program.
    BindingMap chain_map;
    particle_container_chain_bindings(this, &chain_map);
    // Written after the surface and attribute bindings because an assignment to an existing key
    // replaces it.
    for (auto& [key, binding] : chain_map) bindings[key] = binding;
    global_variables_bindings(&bindings, timestep);
    const ParticleLifecycleParams params = particle_container_lifecycle_params(this, force_reset);
    bindings["ParticleLifecycleParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));
    BindBuffers(&ctx, &bindings);
    const Shader* compute = program->compute;
    // Threads per group, x times y, with a y of 0 counted as 1: 64 by 0 gives 64. Without a
    // compute stage it is 0.
    const uint32_t group = compute ? compute->local_size_x * std::max(1u, compute->local_size_y) : 0;
    const uint32_t groups = particle_lifecycle_groups(buffers.capacity, group);
    if (groups > 0 && render_context_check_bound(&ctx)) {
      render_context_dispatch(&ctx, groups, 1, 1);
      // Counts dispatches actually recorded, not calls: a step skipped for want of groups or
      // bindings does not add to it.
      ++steps;
    }
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
  }
  debug_marker_end_now();
}

// ----- operations

std::vector<const Resource*> particle_container_records(const particlecontainerfx* node) {
  // Keeps the order of the connections, which is the order in which the snippets are stitched.
  std::vector<const Resource*> records;
  if (!node->modifier_input) return records;
  for (int32_t id : node->modifier_input->connections) {
    records.push_back(output_data_by_pin_id(id));
  }
  return records;
}

// Binds the snippets of the program that is running, which may differ from those connected now. A
// stored record may have been deleted since, so its pointer is only compared with the connected
// ones and is read only when found among them.
void particle_container_chain_bindings(const particlecontainerfx* node, BindingMap* map) {
  const std::vector<const Resource*> connected = particle_container_records(node);
  ParticleChain running;
  for (const ModifierResource* record : node->running_records) {
    const bool live = std::find(connected.begin(), connected.end(), record) != connected.end();
    // A missing record leaves a null in its place so that later ones keep their number: for A, B,
    // C with B disconnected the list is A, null, C, and C is still at index 2.
    running.records.push_back(live ? record : nullptr);
    running.params_buffers.push_back(live ? record->params_buffer : nullptr);
  }
  particle_chain_bindings(running, map);
}

ParticleLifecycleParams particle_container_lifecycle_params(const particlecontainerfx* node, bool force_reset) {
  ParticleLifecycleParams params;
  params.time_step = node->timestep.delta;
  params.max_lifetime = node->param(ContainerParam::MaxLifetime)->value[0];
  // A forced reset works whatever the direction of time; running backwards resets only if Reset On
  // Rewind is on.
  params.reset =
      (force_reset || (cvar_on(node->param(ContainerParam::ResetOnRewind)) && node->timestep.backwards)) ? 1 : 0;
  // Taken from the buffers and not from the parameter, which may hold a file value outside the
  // range that was allocated.
  params.capacity = node->buffers.capacity;
  return params;
}

// Null when the build failed or no container has been created yet, so callers have to check.
Program* particle_statistics_program() { return statistics_program_slot(); }
