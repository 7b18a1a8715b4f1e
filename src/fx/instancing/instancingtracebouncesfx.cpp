/*
 * Multiplies a source instance set by a bounce count and lets a compute program fill the resulting
 * slots, one thread per source instance. The constructor builds the buffers, output record and
 * program itself, since there is no modifier chain to stitch. Process queues a request whose
 * callback reaches instancing_trace_generate, which acts in the Deferred pass. That step first
 * writes a live count of 0, then checks what the trace needs, and either dispatches or leaves the
 * reason in skipped. Consumers therefore see an empty set, not old instances, when something is
 * missing.
 */
#include "fx/instancing/instancingtracebouncesfx.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/ui_requests.h"
#include "engine/shaders/program.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingTraceBouncesGizmoBox = 0;
// A unit box around the origin; the node's transform only moves it, so the gizmo stays one unit
// wide before the world matrix.
const float kInstancingTraceBouncesGizmoBounds[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
constexpr int32_t kSamplerNearestMipsBorderType = 8;

// The parameters in saved order.
const NodeParam kInstancingTraceBouncesParams[] = {
    {.name = "Position", .type = ParamType::Vec3},
    {.name = "Source Instances", .type = ParamType::Resource, .resource_type = ResourceType::Instances},
    {.name = "Bounces", .type = ParamType::Int, .def = {4.0f}, .keyable = true},
    {.name = "Max Distance", .type = ParamType::Float, .def = {500.0f}, .min = 1.0f, .max = 1000.0f, .keyable = true},
};

}  // namespace

instancingtracebouncesfx::instancingtracebouncesfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 0;  // no chain
  declare(kInstancingTraceBouncesParams, {.position = InstancingTraceBouncesParam::Position});

  set = instance_buffers_create(kTraceBouncesInitialCount);
  // The record gets its set before the output pin and the registry receive its address, so whoever
  // finds the record through them finds a set in it.
  record.set = set;
  source_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  // Shares its name with the input pin above; the code tells the two apart by pointer and id.
  inst_output = EngineComponentAddPin(this, "inst", ResourceType::Instances);
  if (inst_output) inst_output->record = &record;
  registry_insert(record.name, &record);
  program = program_build_compute(kTraceBouncesShaderPath, empty_define_map);
  // A failed build is logged but does not stop construction; the generate step reports what its
  // dispatch leaves in program_error.
  if (!program || program->invalid) {
    LOG_ERROR("Instancing <%s>: the program <%s> did not build", node_name.c_str(), kTraceBouncesShaderPath);
  }
}

void instancingtracebouncesfx::OnInputChanged(int pin_id) {
  if (!source_input || pin_id != source_input->id) return;
  // The output depends on the source set, so a new source is news for the consumers of this node
  // as well.
  if (inst_output) notify_output_consumers(inst_output->id);
}

void instancingtracebouncesfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        instancing_trace_generate(this, camera, model, pass);
      },
      this, instancing_trace_transform(this));
  // The matrix handed over here is the Position translation; the callback works with the model it
  // is given in return.
  render_pass_request_add(requests, request);
}

const InstancesResource* instancing_trace_source(const instancingtracebouncesfx* node) {
  const Resource* r = nullptr;
  // A connection wins over the name even when it leads to no instances record: the result is then
  // null and Source Instances is not tried.
  if (node->source_input && !node->source_input->connections.empty()) {
    r = output_data_by_pin_id(node->source_input->connections.front());
  } else if (const Cvar* named = node->param(InstancingTraceBouncesParam::SourceInstances); !named->text.empty()) {
    r = get_by_name_type(named->text, ResourceType::Instances);
  }
  if (!r || r->type != ResourceType::Instances) return nullptr;
  return dynamic_cast<const InstancesResource*>(r);
}

Matrix instancing_trace_transform(const instancingtracebouncesfx* node) {
  Matrix m;
  matrix_identity(m);
  const float* position = node->param(InstancingTraceBouncesParam::Position)->value;
  // Translation sits in the last column of the row-major matrix: elements 3, 7 and 11.
  m.m[3] = position[0];
  m.m[7] = position[1];
  m.m[11] = position[2];
  return m;
}

namespace {

// Warnings said once per run.
struct InstancingTraceBouncesWarnings {
  bool count = false;
};

}  // namespace

uint32_t instancing_trace_bounces(const instancingtracebouncesfx* node, uint32_t sources) {
  const float v = node->param(InstancingTraceBouncesParam::Bounces)->value[0];
  // 4294967040 is the largest float below 2^32, so the cast stays in range and b fits in 32 bits.
  // NaN, infinity and values below 1 become 1; 4.9 becomes 4.
  uint64_t b = (!std::isfinite(v) || v < 1.0f) ? 1 : (v >= 4294967040.0f ? 4294967040u : static_cast<uint64_t>(v));
  // Keeps the division below from meeting zero.
  sources = std::max(sources, 1u);
  // b is 64 bits wide, so the product of two 32-bit values cannot wrap before the comparison.
  if (b * sources > kInstanceCountMax) {
    bool& warned = process_state<InstancingTraceBouncesWarnings>().count;
    if (!warned) {
      warned = true;
      LOG_WARN("Trace bounces <%s>: %llu bounces for %u sources are above %u instances; clamped",
               node->name.c_str(), static_cast<unsigned long long>(b), sources, kInstanceCountMax);
    }
    // Rounding down keeps the product within the maximum: if that were 1000, 300 sources would get
    // 3 bounces, 900 instances.
    b = std::max<uint64_t>(1, kInstanceCountMax / sources);
  }
  return static_cast<uint32_t>(b);
}

// 64 bytes of matrix and 4 of count, placed by member name through kTraceBouncesLayout, so a
// renamed member has to change here too.
std::array<uint8_t, kTraceBouncesRecordBytes> instancing_trace_record(const Matrix& transform, int32_t sources) {
  std::array<uint8_t, kTraceBouncesRecordBytes> record{};
  const RecordWriter rec{record, kTraceBouncesLayout, "instancingtracebouncesfx"};
  record_put_matrix(rec, "transform", transform);
  record_put_int(rec, "source_count", sources);
  return record;
}

void instancing_trace_generate(instancingtracebouncesfx* node, Camera* camera, const Matrix* model,
                               Renderer::Pass pass) {
  if (pass != Renderer::Deferred || !node->set) return;
  // Cleared first, so an empty string after the step means that the dispatch ran without a program
  // error.
  node->skipped.clear();
  Matrix world;
  matrix_identity(world);
  // This matrix goes into the record and so moves the traced paths; without a model they are
  // traced with the identity.
  if (model) world = *model;
  uiPushActiveTransformationForComponentForSubcomponent(node, -1, camera, instancing_trace_transform(node), world,
                                                        kInstancingTraceBouncesGizmoBounds,
                                                        kInstancingTraceBouncesGizmoBox);
  debug_marker_begin_now(fmt::format("Instancing:TraceBounces: {0}", label_name(node->name)));
  const bool voxelizer = instancing_project_has_voxelizer();
  const InstancesResource* source = instancing_trace_source(node);
  InstanceBufferSet* set = node->set;
  // Nothing lives until a dispatch counts it.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(set->count), kInstanceTransformRows, 0, 0});
  const InstancingPartition* partition = instancing_partition_current();
  // Only the first missing item is named, in the order source, scene player, voxelizer.
  if (!source || !current_scene_player() || !voxelizer) {
    node->skipped = !source ? "no source" : (!current_scene_player() ? "no current scene player" : "no voxelizer node");
  } else if (!partition || !partition->grid_markers) {
    node->skipped = "no raytracer partition";
    instancing_partition_warn_missing(node, "the grid markers of");
  } else {
    ProfileScope scope(fmt::format("Instancing:TraceBounces:{0}", label_name(node->name)));
    // A source record without a set counts as the one-instance default set.
    const uint32_t sources = std::max(source->set ? source->set->count : 1u, 1u);
    const uint32_t b = instancing_trace_bounces(node, sources);
    const uint32_t n = b * sources;
    instance_buffers_resize(set, n);
    // Written again because the resize changed the slot count given above; 4 bounces for 32
    // sources make 128 slots.
    instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});
    const std::array<uint8_t, kTraceBouncesRecordBytes> record =
        instancing_trace_record(world, static_cast<int32_t>(sources));
    BindingMap extra = global_property_bindings();
    // Merged over the global bindings, so on an equal name the voxel binding wins.
    for (const auto& [name, binding] : voxel_occlusion_bindings(&partition->buffers)) extra[name] = binding;
    // Either branch binds something under "Source", matching the count of 1 used for a record
    // without a set.
    if (source->set) {
      instance_buffer_bindings(source->set, &extra, "Source");
    } else {
      default_instance_bindings(&extra, "Source");
    }
    extra[kTraceBouncesParamsName] = buffer_binding_inline(record.data(), kTraceBouncesRecordBytes);
    TextureBindingMap textures;
    binding_descriptor_init(&textures["s_grid_marker"], partition->grid_markers, kSamplerNearestMipsBorderType);
    // No modifiers: a chain of its own for this dispatch only.
    InstanceModifierChain chain;
    instance_modifier_chain_init(&chain);
    // One thread per source, which leaves b slots of the set for each thread.
    modifier_program_dispatch(set, node->program, sources, extra, &textures, &chain, nullptr,
                              fmt::format("{0}:Generate", label_name(node->name)));
    if (chain.program_error) {
      // Reported, so a node whose program cannot run does not place nothing silently.
      node->skipped = chain.program_error_text;
      component_status_notify(node, kGeneratorStatusError, chain.program_error_text);
    }
  }
  debug_marker_end_now();
}
