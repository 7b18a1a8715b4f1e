/*
 * Gathers what the particle program needs and dispatches it: the slot count, the container's
 * buffers and a small parameter record. Process queues the step; when it runs, it resizes the set,
 * looks up the container through the input connection, brings it up to date and only then reads
 * its capacity and buffers. Without a container it posts a warning and skips the dispatch, but
 * still does the rebuild step and the error report.
 */
#include "fx/instancing/instancingparticlesfx.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/particle_buffers.h"
#include "engine/renderer/render_pass.h"
#include "fx/particles/particlecontainerfx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingParticlesStatusWarning = 1;

// The parameters in saved order.
const NodeParam kInstancingParticlesParams[] = {
    {.name = "Instances", .type = ParamType::Int, .def = {1000.0f}},
    {.name = "First Particle", .type = ParamType::Int},
    {.name = "Skip Particle", .type = ParamType::Int, .def = {1.0f}},
    {.name = "Fade InOut Lifetime", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f},
    {.name = "seed", .type = ParamType::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    {.name = "Debug", .type = ParamType::Text, .display_only = true},
};

}  // namespace

instancingparticlesfx::instancingparticlesfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingParticlesParams);
  // Reads the "Instances" parameter for the initial capacity, so it has to follow declare.
  generator_finish(this, instancing_particles_count(this), true, kParticlesInstancingShaderPath);
  particles_input = component_add_input(this, "particles", {ResourceType::Particles}, 0);
}

// Whichever input changed, the consumers of "inst" are told, but the rebuild is armed only for the
// two modifier inputs. A new connection on "particles" needs none, since the container is looked
// up again on each generate step.
void instancingparticlesfx::OnInputChanged(int pin_id) {
  RefreshInputs();
  if (inst_output) notify_output_consumers(inst_output->id);
  if ((im_input && pin_id == im_input->id) || (spawn_input && pin_id == spawn_input->id)) rebuild_countdown = 1;
}

void instancingparticlesfx::Process(RenderPassRequestList* requests, Timestep) {
  // A particle container queues no pass of its own, so the step cannot depend on the
  // container's Geometry pass; it runs behind the generator's own mark, which the
  // update queues after the container and the snippets feeding it.
  generator_queue_step(this, requests, [this] { instancing_particles_generate(this); });
}

namespace {

// Warnings said once per run.
struct InstancingParticlesWarnings {
  // Held in process-wide state, so all nodes of this kind share the flag.
  bool count = false;
};

}  // namespace

uint32_t instancing_particles_count(const instancingparticlesfx* node) {
  // Taken by reference, so that the capping helper can record that the warning was given.
  bool& warned = process_state<InstancingParticlesWarnings>().count;
  return generator_capped_count(node, generator_int(node->param(InstancingParticlesParam::Instances)->value[0]),
                                "Particle", "instances", &warned);
}

// Looks at the first connection only. The resource must carry the particle type and also pass the
// cast; a failure at either point gives null, and the container pointer itself may be null too.
particlecontainerfx* instancing_particles_source(const instancingparticlesfx* node) {
  if (!node->particles_input || node->particles_input->connections.empty()) return nullptr;
  Resource* r = output_data_by_pin_id(node->particles_input->connections.front());
  if (!r || r->type != ResourceType::Particles) return nullptr;
  auto* particles = dynamic_cast<ParticlesResource*>(r);
  return particles ? particles->container : nullptr;
}

std::array<uint8_t, kParticlesInstancingRecordBytes> instancing_particles_record(const instancingparticlesfx* node,
                                                                                 int32_t particle_count) {
  namespace P = InstancingParticlesParam;
  // Starts zeroed and is filled by member name, so the layout table decides the offsets. Five
  // members of 4 bytes make up the 20 bytes.
  std::array<uint8_t, kParticlesInstancingRecordBytes> record{};
  const RecordWriter rec{record, kParticlesInstancingLayout, node->name};
  record_put_int(rec, "seed", generator_int(node->param(P::Seed)->value[0]));
  record_put_int(rec, "first_particle", generator_int(node->param(P::FirstParticle)->value[0]));
  record_put_int(rec, "skip_particle", generator_int(node->param(P::SkipParticle)->value[0]));
  record_put_int(rec, "particle_count", particle_count);
  record_put_float(rec, "fade_inout_lifetime", node->param(P::FadeLifetime)->value[0]);
  return record;
}

void instancing_particles_generate(instancingparticlesfx* node) {
  // Stands before the marker is opened; past this point there is no early return, so the begin is
  // matched by the end at the bottom.
  if (!node->set) return;
  debug_marker_begin_now(fmt::format("Instancing:Particles: {0}", label_name(node->name)));
  const uint32_t n = instancing_particles_count(node);
  instance_buffers_resize(node->set, n);
  // The program counts what it emits into instance_count.
  instance_buffers_write_params(node->set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
  particlecontainerfx* container = instancing_particles_source(node);
  int32_t particle_count = 0;
  if (container) {
    // Must precede the reads of capacity and buffers below, so that they describe the container
    // after its update.
    container->UpdateForRendering(false);
    // This is the container's capacity, not the number of live particles; a negative value becomes
    // 0.
    particle_count = std::max(container->buffers.capacity, 0);
  } else {
    component_status_notify(node, kInstancingParticlesStatusWarning, kNoParticleContainer);
  }
  // Outside the container check, so a changed modifier chain is handled even while nothing is
  // connected.
  generator_rebuild_step(node);
  // A container may exist without its position or state buffer; the dispatch needs both.
  if (container && container->buffers.positions && container->buffers.states) {
    const std::array<uint8_t, kParticlesInstancingRecordBytes> record =
        instancing_particles_record(node, particle_count);
    BindingMap extra = global_property_bindings();
    binding_map_merge(&extra, particle_buffer_bindings(&container->buffers));
    // Assigned after the merge, so this node's record replaces an entry of the same name. The
    // binding is given a pointer to the local record, which stays in scope through the dispatch.
    extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kParticlesInstancingRecordBytes);
    modifier_program_dispatch(node->set, node->program, node->set->count, extra, nullptr, &node->chain, nullptr,
                              fmt::format("{0}:Generate", label_name(node->name)));
    generator_show_count(node->set, node->param(InstancingParticlesParam::Debug));
  }
  // Reached on both paths, with or without a dispatch.
  generator_report_errors(node);
  debug_marker_end_now();
}
