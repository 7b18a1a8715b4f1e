/*
 * Gives the instancing generators their common life cycle. generator_finish links set, record,
 * pins and program; a later change of inputs only arms a countdown, and the next generate step
 * does the rebuild. A step that places on the CPU writes rows, colours and hashes with
 * generator_write_instance and then uploads them through generator_publish_placed. After that come
 * generator_rebuild_step, generator_dispatch and generator_report_errors, in that order, so that
 * the dispatch uses the newest chain and the errors reported are those of this step. The free
 * functions all work on the node's public fields.
 */
#include "fx/instancing/instancing_generator.h"

#include <cmath>

#include <fmt/format.h>

#include <cstring>

#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "sequencer/keyframes.h"
#include "system/event_log.h"
#include "system/half_float.h"
#include "system/log.h"
#include "system/strings.h"

InstancingGenerator::InstancingGenerator(int32_t type_index, const std::string& node_name)
    : NodeFrame(type_index, node_name), record(fmt::format("{0}/internal", node_name)) {
  instance_modifier_chain_init(&chain);
}

InstancingGenerator::~InstancingGenerator() {
  // The pin is cleared only while it still points at this node's own record, since a record set by
  // someone else is not ours to drop. Pin and registry both hold raw pointers to a member, so both
  // must let go before the members are destroyed.
  if (inst_output && inst_output->record == &record) inst_output->record = nullptr;
  registry_remove_resource(&record);
  // The parameter tree belongs to the base class and is still alive here, so its address can still
  // be used to find the keyframe tracks.
  if (params.tree) keyframe_tracks_forget_branch(params.tree.get());
  instance_buffers_destroy(set);  // buffers go when this frame slot comes round again
  set = nullptr;
  program_destroy(program);
  program = nullptr;
  instance_modifier_chain_destroy(&chain);
}

void InstancingGenerator::RefreshInputs() {
  // A countdown already running is left alone; only an idle one (0) is armed.
  if (rebuild_countdown == 0) rebuild_countdown = 1;
}

void InstancingGenerator::ConfigurationLoaded() { rebuild_countdown = 1; }

void InstancingGenerator::OnInputChanged(int pin_id) {
  const bool chain_input = (im_input && pin_id == im_input->id) || (spawn_input && pin_id == spawn_input->id);
  if (!chain_input) return;
  RefreshInputs();
  if (inst_output) notify_output_consumers(inst_output->id);
  // RefreshInputs leaves a pending countdown as it is, so a countdown of 3 would still wait three
  // steps. Setting 1 here makes the chain change take effect on the next step.
  rebuild_countdown = 1;
}

void InstancingGenerator::OnCvarChanged(Cvar*) {
  // Without this condition every parameter edit, even one that only moves a box, would rebuild the
  // program.
  if (rebuild_failed) rebuild_countdown = 1;
}

// Each axis is converted by itself: {0, 2.9, NaN} gives {1, 2, 1}, so a product of the axes is
// never zero.
std::array<int32_t, 3> generator_grid_resolution(const Cvar& resolution) {
  return {generator_at_least_one(resolution.value[0]), generator_at_least_one(resolution.value[1]),
          generator_at_least_one(resolution.value[2])};
}

uint32_t generator_capped_count(const EngineComponent* node, int32_t asked, const char* kind, const char* noun,
                                bool* warned) {
  if (asked < 1) return 0;
  // The test above has removed zero and negative counts, so the cast to unsigned cannot turn -1
  // into a huge count.
  if (static_cast<uint32_t>(asked) <= kInstanceCountMax) return static_cast<uint32_t>(asked);
  if (!*warned) {
    *warned = true;
    LOG_WARN("%s instancing <%s>: %d %s asked for; clamped to %u", kind, node->name.c_str(), asked, noun,
             kInstanceCountMax);
  }
  return kInstanceCountMax;
}

Matrix generator_box_matrix(const Cvar& position, const Cvar& dimensions) {
  Matrix m;
  matrix_identity(m);
  // The matrix is stored by rows: 5 * k walks the diagonal (0, 5, 10) and 4 * k + 3 the fourth
  // column (3, 7, 11), which holds the translation.
  for (int k = 0; k < 3; ++k) {
    m.m[5 * k] = dimensions.value[k];
    m.m[4 * k + 3] = position.value[k];
  }
  return m;
}

uint64_t generator_grid_cells(InstancingGenerator* node, const std::array<int32_t, 3>& resolution,
                              uint64_t max_cells, const char* kind, bool* warned) {
  // Each factor is widened before multiplying. A grid of 2048 x 2048 x 2048 has 2^33 cells, which
  // a 32-bit product would wrap to 0 and let pass the limit below.
  const uint64_t cells = uint64_t(resolution[0]) * uint64_t(resolution[1]) * uint64_t(resolution[2]);
  if (cells <= max_cells) return cells;
  if (!*warned) {
    *warned = true;
    LOG_WARN("%s instancing <%s>: a grid of %d x %d x %d cells is above %llu cells and is not sampled", kind,
             node->name.c_str(), resolution[0], resolution[1], resolution[2],
             static_cast<unsigned long long>(max_cells));
  }
  // Outside the `warned` block on purpose: the log speaks once, but the status is sent on each
  // call for as long as the grid is too large.
  component_status_notify(node, kGeneratorStatusError,
                          fmt::format("{0} instancing <{1}>: a grid of {2} x {3} x {4} cells is above {5} "
                                      "cells; nothing is placed",
                                      kind, node->name, resolution[0], resolution[1], resolution[2], max_cells));
  return 0;
}

void generator_finish(InstancingGenerator* node, uint32_t initial_count, bool with_spawn_input,
                      const std::string& program_path, const DefineMap* defines) {
  // The set comes first because the record copies its pointer on the next line, and the record
  // must be filled before the pin and the registry hand it out.
  node->set = instance_buffers_create(initial_count);
  node->record.set = node->set;
  if (with_spawn_input) {
    node->spawn_input = component_add_input(node, "spawn_mf", {ResourceType::ModifierFactor}, 1);
  }
  node->im_input = component_add_input(node, "im", {ResourceType::InstanceModifier, ResourceType::ModifierFactor}, 1);
  node->inst_output = EngineComponentAddPin(node, "inst", ResourceType::Instances);
  if (node->inst_output) node->inst_output->record = &node->record;
  registry_insert(node->record.name, &node->record);
  node->program = program_build_compute(program_path, defines ? *defines : empty_define_map);
  if (!node->program || node->program->invalid) {
    // A failed build is only logged; the node stays in the graph with its pins and record, so the
    // connections of a project still find them.
    LOG_ERROR("Instancing <%s>: the program <%s> did not build", node->name.c_str(), program_path.c_str());
  }
}

std::vector<const ModifierResource*> generator_collect(const InputPin* pin) {
  std::vector<const ModifierResource*> records;
  if (!pin) return records;
  for (int32_t id : pin->connections) {
    // A connection may carry a record of any kind (a camera wired in by hand): only
    // modifier records are read as such; the chain build refuses the wrong ones of
    // those by their type code.
    const Resource* record = output_data_by_pin_id(id);
    // The cast of a null record is null too, so the test below needs both pointers to tell a
    // missing record, which is kept as null, from one of the wrong kind, which is left out.
    const auto* modifier = dynamic_cast<const ModifierResource*>(record);
    if (record && !modifier) {
      LOG_WARN("Instancing: the record <%s> (type %d) on a modifier input is not a modifier; ignored",
               record->name.c_str(), record->type);
      continue;
    }
    records.push_back(modifier);
  }
  return records;
}

bool generator_rebuild_step(InstancingGenerator* node) {
  if (node->rebuild_countdown <= 0) return false;
  // The old value decides: a countdown of 2 goes to 1 and returns false, and the next call sees 1,
  // goes to 0 and rebuilds. At 0 the function returns above, so the counter never goes negative.
  const int32_t was = node->rebuild_countdown--;
  if (was != 1) return false;
  EventLog::AddLog("%s", kGeneratorRebuildLog);
  // The build works on a copy, so the running chain stays whole until the outcome of the program
  // rebuild is known.
  InstanceModifierChain next = node->chain;
  instance_modifier_chain_build(generator_collect(node->spawn_input), generator_collect(node->im_input), &next);
  std::string problem;
  const ProgramRebuild result = instance_modifier_program_rebuild(next, node->program, &problem);
  node->rebuild_failed = result == ProgramRebuild::Failed || result == ProgramRebuild::Refused;
  // Cleared on each rebuild, so a refusal that has since been cured is no longer reported by
  // generator_report_errors.
  node->refusal_text.clear();
  if (result == ProgramRebuild::Refused) {
    node->refusal_text = fmt::format(
        "Instancing <{0}>: the program with the modifier chain of \"im\" ({1} snippets) "
        "is refused: {2}; the previous program keeps running",
        text_shown(node->name), generator_collect(node->im_input).size(), problem);
  }
  // The new chain is dropped in just one case: the program failed or was refused and the chain
  // itself has no build error. Chain and program must change together, or the dispatch would bind
  // a chain its program was not built for.
  if (!node->rebuild_failed || next.build_error) {
    node->chain = std::move(next);
  }
  // Reads node->chain and not `next`, which may have been moved from. An empty text stands for no
  // build error.
  component_chain_built(node, kGeneratorStatusError, node->chain.build_error ? node->chain.build_error_text : "");
  return true;
}

void generator_publish_placed(InstancingGenerator* node, uint32_t written) {
  InstanceBufferSet* set = node->set;
  if (!set) return;
  instance_buffers_resize(set, written);
  // The count is taken from the set after the resize, so the record agrees with what the set
  // really holds.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(set->count), kInstanceTransformRows, 0,
                                                    static_cast<int32_t>(set->count)});
  instance_buffers_upload(set);
}

void generator_dispatch(InstancingGenerator* node, const std::string& label) {
  if (!node->set) return;
  BindingMap extra = global_property_bindings();
  // A local copy, because the inline binding takes an address; it lives until the dispatch below
  // has returned.
  const uint32_t count = node->set->count;
  extra[kProcessInstanceModifiersParams] = buffer_binding_inline(&count, sizeof(count));
  // No raytracer partition is bound: the programs of the CPU generators do not read it.
  modifier_program_dispatch(node->set, node->program, count, extra, nullptr, &node->chain, nullptr, label);
}

void generator_report_errors(InstancingGenerator* node) {
  if (!node->refusal_text.empty()) {
    component_status_notify(node, kGeneratorStatusError, node->refusal_text);
  }
  if (node->chain.program_error) {
    component_status_notify(node, kGeneratorStatusError, node->chain.program_error_text);
  }
}

void generator_show_count(InstanceBufferSet* set, Cvar* debug) {
  InstanceParams seen;
  // The null test comes first, so a node without a debug parameter asks for no read-back.
  if (debug && instance_buffers_read_back(set, &seen)) debug->text = fmt::format("Instances:{0}", seen.instance_count);
}

void generator_write_instance(InstancingGenerator* node, uint32_t i, const Matrix& m, const float rgba[4],
                              uint32_t hash) {
  float* rows = instance_transform_rows(node->set, i);
  uint16_t* colour = instance_color_halves(node->set, i);
  uint32_t* word = instance_hash_word(node->set, i);
  // Checked before anything is written, so an instance is filled completely or not touched at all.
  if (!rows || !colour || !word) return;
  // Twelve floats are 48 bytes; the fourth row of the matrix is dropped, so only affine matrices
  // survive this unchanged.
  std::memcpy(rows, m.m, 12 * sizeof(float));  // the first three rows, translation in the fourth column
  for (int k = 0; k < 4; ++k) colour[k] = float_to_half(rgba[k]);
  *word = hash;
}

int32_t generator_int(float v) {
  if (!std::isfinite(v)) return 0;
  // 2147483520 is 2^31 - 128, the largest float below 2^31; casting a float outside the int32
  // range is undefined in C++. So 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483520, while
  // infinity has already returned 0 above.
  if (v >= 2147483520.0f) return 2147483520;
  if (v <= -2147483520.0f) return -2147483520;
  return static_cast<int32_t>(v);
}

int32_t generator_at_least_one(float v) {
  // 0.5, negative values, NaN and infinity all give 1; 3.9 gives 3.
  if (!std::isfinite(v) || v < 1.0f) return 1;
  return generator_int(v);
}

void generator_queue_step(InstancingGenerator* node, RenderPassRequestList* requests, std::function<void()> step,
                          EngineComponent* after) {
  if (!requests) return;
  Matrix identity;
  matrix_identity(identity);
  RenderPassRequest marker;
  render_pass_request_init(&marker, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, node, identity);
  // The marker is added under the same node that the function request names below; that shared key
  // is what ties the step to this place in the Geometry pass.
  render_pass_request_add(requests, marker);
  FunctionPassRequest request{[step = std::move(step)](Camera*, Timestep) { step(); }, node,
                              {RenderPassDependency{node, Renderer::Geometry}}};
  if (after) request.dependencies.push_back(RenderPassDependency{after, Renderer::Geometry});
  requests->functions.push_back(std::move(request));
}
