/*
 * Hands the trail history of a ribbon particle renderer to a compute program that emits the
 * instances on the GPU. Process queues the step together with the renderer it depends on;
 * instancing_ribbon_generate then looks the renderer up again, sizes the instance buffers, puts
 * barriers on the history buffers and dispatches. No renderer pointer is kept between steps, so a
 * changed connection is picked up by the next lookup. Without usable bindings the live count stays
 * 0 and a status warning replaces the dispatch.
 */
#include "fx/instancing/instancingribbonfx.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/api/barriers.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/particles/ribbon_history.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kInstancingRibbonStatusWarning = 1;

// The parameters in saved order.
const NodeParam kInstancingRibbonParams[] = {
    {.name = "Instances", .type = ParamType::Int, .def = {1000.0f}},
    {.name = "First Ribbons", .type = ParamType::Int},
    {.name = "Skip Ribbons", .type = ParamType::Int, .def = {1.0f}},
    {.name = "Skip Segments", .type = ParamType::Int, .def = {1.0f}},
    {.name = "Debug", .type = ParamType::Text, .display_only = true},
};

}  // namespace

instancingribbonfx::instancingribbonfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingRibbonParams);
  // Has to follow declare, because instancing_ribbon_count reads the Instances row.
  generator_finish(this, instancing_ribbon_count(this), true, kRibbonInstancingShaderPath);
  source_input = component_add_input(this, "fx_ent", {ResourceType::Entity}, 0);
}

void instancingribbonfx::OnInputChanged(int pin_id) {
  RefreshInputs();
  if (inst_output) notify_output_consumers(inst_output->id);
  // Set after RefreshInputs, so 1 replaces whatever countdown that call left. A new fx_ent
  // connection does not arm it here, as the source reaches the program through bindings and the
  // record.
  if ((im_input && pin_id == im_input->id) || (spawn_input && pin_id == spawn_input->id)) rebuild_countdown = 1;
}

void instancingribbonfx::Process(RenderPassRequestList* requests, Timestep) {
  // The ribbon renderer snapshots its trails in its Geometry pass; the step reads them.
  generator_queue_step(this, requests, [this] { instancing_ribbon_generate(this); },
                       instancing_ribbon_source(this).renderer);
}

namespace {

// Warnings said once per run.
struct InstancingRibbonWarnings {
  bool count = false;
};

}  // namespace

uint32_t instancing_ribbon_count(const instancingribbonfx* node) {
  bool& warned = process_state<InstancingRibbonWarnings>().count;
  // The flag lives in process state, so all ribbon nodes share the one warning.
  return generator_capped_count(node, generator_int(node->param(InstancingRibbonParam::Instances)->value[0]), "Ribbon",
                                "instances", &warned);
}

int32_t instancing_ribbon_skip_segments(const instancingribbonfx* node) {
  const int32_t skip = generator_int(node->param(InstancingRibbonParam::SkipSegments)->value[0]);
  // Also keeps the divisor in instancing_ribbon_per_thread from being zero or negative: 0 and -3
  // both become 1.
  return skip < 2 ? 1 : skip;
}

uint32_t instancing_ribbon_per_thread(const instancingribbonfx* node, int32_t segment_count) {
  // 64 segments with a skip of 4 give 16 slots; 3 segments with a skip of 4 divide to 0 and are
  // raised to 1, because the generate step divides by this result.
  const int32_t p = std::max(segment_count, 0) / instancing_ribbon_skip_segments(node);
  return p < 2 ? 1u : static_cast<uint32_t>(p);
}

// Each failed check returns the default source, so callers need to test only the renderer pointer
// and can use the zero counts as they are.
RibbonInstancingSource instancing_ribbon_source(const instancingribbonfx* node) {
  RibbonInstancingSource source;
  if (!node->source_input || node->source_input->connections.empty()) return source;
  const Resource* r = output_data_by_pin_id(node->source_input->connections.front());
  if (!r || r->type != ResourceType::Entity) return source;
  const auto* entity = dynamic_cast<const EntityResource*>(r);
  if (!entity || !entity->component || entity->component->type_index != kParticleRendererRibbonTypeIndex) {
    return source;
  }
  auto* renderer = dynamic_cast<particlerendererribbonfx*>(entity->component);
  if (!renderer) return source;
  source.renderer = renderer;
  source.ribbon_count = std::max(renderer->capacity, 0);
  source.segment_count = std::max(renderer->slot_count, 0);
  // Reads the segment_count stored just above, so these two lines cannot be swapped.
  source.current_segment = ribbon_current_slot(renderer->clock, source.segment_count);
  return source;
}

std::array<uint8_t, kRibbonInstancingRecordBytes> instancing_ribbon_record(const instancingribbonfx* node,
                                                                           const RibbonInstancingSource& source) {
  std::array<uint8_t, kRibbonInstancingRecordBytes> record{};
  const RecordWriter rec{record, kRibbonInstancingLayout, node->name};
  record_put_int(rec, "first_ribbon", generator_int(node->param(InstancingRibbonParam::FirstRibbon)->value[0]));
  record_put_int(rec, "skip_ribbons", generator_int(node->param(InstancingRibbonParam::SkipRibbons)->value[0]));
  // The same clamped stride that sizes the threads, so the program and the thread count agree on
  // the samples per ribbon.
  record_put_int(rec, "skip_segments", instancing_ribbon_skip_segments(node));
  record_put_int(rec, "ribbon_count", source.ribbon_count);
  record_put_int(rec, "current_segment", source.current_segment);
  record_put_int(rec, "segment_count", source.segment_count);
  return record;
}

void instancing_ribbon_generate(instancingribbonfx* node) {
  if (!node->set) return;
  const RibbonInstancingSource source = instancing_ribbon_source(node);
  // Opened after the early return, so every begin reaches the matching end at the bottom.
  debug_marker_begin_now(fmt::format("Instancing:Ribbon: {0}", label_name(node->name)));
  const uint32_t n = instancing_ribbon_count(node);
  instance_buffers_resize(node->set, n);
  // The program counts what it emits into instance_count.
  instance_buffers_write_params(node->set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});

  BindingMap bindings;
  if (source.renderer) {
    bindings = source.renderer->GetRibbonBindings();
    // The snapshot pass wrote the history: its writes finish before this step reads.
    RenderContext ctx;
    if (render_context_begin(&ctx)) {
      for (const auto& [name, binding] : bindings) {
        // Entries without a buffer have nothing to put a barrier on and are passed over.
        if (binding.kind == 1 && binding.buffer) render_context_buffer_barriers(&ctx, {binding});
      }
    }
    render_context_end(&ctx);
  }
  // Empty both when no renderer was found and when the renderer returned no bindings; the two
  // cases share one warning.
  const bool has_source = !bindings.empty();
  if (!has_source) component_status_notify(node, kInstancingRibbonStatusWarning, kNoRibbonRenderer);
  // Runs without a source too, so a chain edit does not wait for a renderer to be connected.
  generator_rebuild_step(node);
  if (has_source) {
    const std::array<uint8_t, kRibbonInstancingRecordBytes> record = instancing_ribbon_record(node, source);
    // Joins the renderer's bindings in one map, so the program finds the history and its
    // parameters in a single set.
    bindings[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kRibbonInstancingRecordBytes);
    // Rounds down so that threads times slots per thread stays within the set: 1000 instances at
    // 16 per thread give 62 threads and use at most 992 slots. A set smaller than one thread's
    // share gives 0 threads.
    const uint32_t threads = node->set->count / instancing_ribbon_per_thread(node, source.segment_count);
    modifier_program_dispatch(node->set, node->program, threads, bindings, nullptr, &node->chain, nullptr,
                              fmt::format("{0}:Generate", label_name(node->name)));
    // Skipped without a source, so this step then leaves the Debug text as it was.
    generator_show_count(node->set, node->param(InstancingRibbonParam::Debug));
  }
  generator_report_errors(node);
  debug_marker_end_now();
}
