/*
 * Places instances on the transformed surfaces of the node wired to "fx_ent", entirely on the GPU.
 * Process queues a function request that runs after the source's Geometry pass;
 * instancing_geometry_generate then resizes the set, asks the source for its surface ids, rebuilds
 * the programs when that is due and dispatches one of two. The random-face program is the base
 * class's own and gets a direct dispatch of "replicas"; the all-faces program belongs to this
 * class and takes its size from indirect arguments. Both share the parameter record, the modifier
 * chain and the hash map for duplicates.
 */
#include "fx/instancing/instancinggeometryfx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/api/gpu_hashmap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/indirect_args.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "fx/instancing/instancing_partition.h"
#include "system/label_name.h"
#include "system/log.h"

namespace {

const char* const kModes[] = {"Random Face As Source", "All Faces As Source", nullptr};

// The entry's name is passed as a define with the value "main", which selects one entry point of
// the shared shader file. The result may be null or invalid; that is only logged here.
Program* build_entry(const char* entry) {
  Program* p = program_build_compute(kGeometryInstancingShaderPath, DefineMap{{entry, "main"}});
  if (!p || p->invalid) {
    LOG_ERROR("Geometry instancing: the program <%s> with <%s> did not build", kGeometryInstancingShaderPath, entry);
  }
  return p;
}

// The chain rebuild of the base rebuilds the random-face program; the all-faces
// program takes the same texts.
void rebuild_both(instancinggeometryfx* node) {
  // The base step is called first in the condition, so its countdown runs and the random-face
  // program is rebuilt even when there is no all-faces program.
  if (!generator_rebuild_step(node) || !node->static_program) return;
  std::string problem;
  // Uses the chain that the base step settled on. When that step kept the old chain after a
  // failure, the all-faces program is built with the old chain too, so both programs fit the chain
  // that is bound at dispatch.
  const ProgramRebuild result = instance_modifier_program_rebuild(node->chain, node->static_program, &problem);
  if (result == ProgramRebuild::Failed || result == ProgramRebuild::Refused) {
    // Setting the flag lets OnCvarChanged arm another try, even when the random-face program
    // itself rebuilt without trouble.
    node->rebuild_failed = true;
    // The random-face refusal takes precedence; this text is written only when the base step left
    // none.
    if (result == ProgramRebuild::Refused && node->refusal_text.empty()) {
      node->refusal_text = fmt::format(
          "Instancing <{0}>: the all-faces program with the modifier chain is refused: {1}; the previous program "
          "keeps running",
          node->name, problem);
    }
  }
}

void warn_no_source(instancinggeometryfx* node) {
  // Set on each skipped step, while the log line below comes only once per node.
  node->skipped = "no source";
  if (node->warned_no_source) return;
  node->warned_no_source = true;
  LOG_WARN("Geometry instancing <%s>: no source with transformed surfaces on \"fx_ent\"; its instances stay empty",
           node->name.c_str());
}

// The parameters in saved order.
const NodeParam kInstancingGeometryParams[] = {
    {.name = "mode", .type = ParamType::Enum, .items = kModes},
    {.name = "replicas", .type = ParamType::Int, .def = {1000.0f}},
    {.name = "Scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    {.name = "surface distance", .type = ParamType::Float, .min = 0.0f, .max = 10.0f, .keyable = true},
    {.name = "min face size", .type = ParamType::Float, .min = 0.0f, .max = 100.0f, .keyable = true},
    {.name = "seed", .type = ParamType::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    {.name = "alpha to modifier factor", .type = ParamType::Bool},
    {.name = "Position Based", .type = ParamType::Bool, .branch = "Duplicate Elimination"},
    {.name = "Position Decimation",
     .type = ParamType::Vec3,
     .def = {1.0f, 1.0f, 1.0f},
     .branch = "Duplicate Elimination"},
    {.name = "Normal Based", .type = ParamType::Bool, .branch = "Duplicate Elimination"},
    {.name = "Normal Decimation",
     .type = ParamType::Float,
     .def = {8.0f},
     .min = 1.0f,
     .max = 32.0f,
     .branch = "Duplicate Elimination"},
    {.name = "Debug", .type = ParamType::Text, .display_only = true},
};

}  // namespace

instancinggeometryfx::instancinggeometryfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 1;
  declare(kInstancingGeometryParams);
  const DefineMap random_entry{{kGeometryRandomFaceEntry, "main"}};
  // The factory's count: "replicas" as declared, so no warning can come from here.
  generator_finish(
      this, static_cast<uint32_t>(std::max(generator_int(param(InstancingGeometryParam::Replicas)->value[0]), 0)), true,
      kGeometryInstancingShaderPath, &random_entry);
  static_program = build_entry(kGeometryStaticFaceEntry);
  // Added after generator_finish, so the pins are created in the order "spawn_mf", "im", "fx_ent".
  source_input = component_add_input(this, "fx_ent", {ResourceType::Component, ResourceType::Entity}, 0);
}

instancinggeometryfx::~instancinggeometryfx() {
  // This class's destructor runs before the base's, which destroys the random-face program, the
  // set and the chain.
  program_destroy(static_program);
  static_program = nullptr;
}

// Unlike the base, this reacts to each pin: a new source on "fx_ent" must also reach the consumers
// of "inst". Only the chain pins cut a longer countdown short; for the source an idle countdown is
// armed and a pending one is left as it is.
void instancinggeometryfx::OnInputChanged(int pin_id) {
  RefreshInputs();
  if (inst_output) notify_output_consumers(inst_output->id);
  if ((im_input && pin_id == im_input->id) || (spawn_input && pin_id == spawn_input->id)) rebuild_countdown = 1;
}

void instancinggeometryfx::Process(RenderPassRequestList* requests, Timestep) {
  if (!requests) return;
  FunctionPassRequest request{[this](Camera*, Timestep) { instancing_geometry_generate(this); }, this, {}};
  // The source places its transformed surfaces in its Geometry pass.
  if (EngineComponent* source = instancing_geometry_source(this)) {
    request.dependencies.push_back(RenderPassDependency{source, Renderer::Geometry});
  }
  requests->functions.push_back(std::move(request));
}

uint32_t instancing_geometry_count(instancinggeometryfx* node) {
  return generator_capped_count(node, generator_int(node->param(InstancingGeometryParam::Replicas)->value[0]),
                                "Geometry", "replicas", &node->warned_clamp);
}

EngineComponent* instancing_geometry_source(const instancinggeometryfx* node) {
  // Only the first connection counts; further ones on the pin are ignored.
  if (!node->source_input || node->source_input->connections.empty()) return nullptr;
  return component_find_by_pin(node->source_input->connections.front());
}

std::array<uint8_t, kGeometryInstancingRecordBytes> instancing_geometry_record(const instancinggeometryfx* node,
                                                                               int32_t first_surface_id,
                                                                               int32_t surface_count) {
  namespace P = InstancingGeometryParam;
  // Zeroed first, so bytes that no field below writes are the same from one frame to the next.
  std::array<uint8_t, kGeometryInstancingRecordBytes> record{};
  const RecordWriter rec{record, kGeometryInstancingLayout, node->name};
  record_put_int(rec, "seed", generator_int(node->param(P::Seed)->value[0]));
  record_put_int(rec, "first_surface_id", first_surface_id);
  record_put_int(rec, "surface_count", surface_count);
  record_put_float(rec, "surface_distance", node->param(P::SurfaceDistance)->value[0]);
  record_put_floats(rec, "scale", node->param(P::Scale)->value, 3);
  record_put_int(rec, "alpha_to_modifier_factor", generator_int(node->param(P::AlphaToModifierFactor)->value[0]));
  const float* decimation = node->param(P::PositionDecimation)->value;
  record_put_floats(rec, "position_decimation", decimation, 3);
  record_put_int(rec, "position_based", record_bool(*node->param(P::PositionBased)));
  // A zero cell size gives an infinite inverse; it is passed on as it is and the
  // shader ignores that axis of the key.
  const float inv_decimation[3] = {1.0f / decimation[0], 1.0f / decimation[1], 1.0f / decimation[2]};
  // Stored beside the cell size itself: a decimation of 0.5 gives an inverse of 2, so a position
  // of 3.2 scales to 6.4.
  record_put_floats(rec, "inv_position_decimation", inv_decimation, 3);
  const float normal_decimation = node->param(P::NormalDecimation)->value[0];
  record_put_float(rec, "normal_decimation", normal_decimation);
  // The declared default of 8 gives 0.125; the parameter's declared minimum of 1 gives 1.
  record_put_float(rec, "inv_normal_decimation", 1.0f / normal_decimation);
  record_put_int(rec, "normal_based", record_bool(*node->param(P::NormalBased)));
  record_put_float(rec, "min_face_size", node->param(P::MinFaceSize)->value[0]);
  return record;
}

void instancing_geometry_generate(instancinggeometryfx* node) {
  if (!node->set) return;
  // Emptied at the start of each step, so the text afterwards tells why this step dispatched
  // nothing, and is empty when it did dispatch.
  node->skipped.clear();
  EngineComponent* source = instancing_geometry_source(node);
  debug_marker_begin_now(fmt::format("Instancing:Geometry: {0}", label_name(node->name)));
  InstanceBufferSet* set = node->set;
  const uint32_t n = instancing_geometry_count(node);
  // Resize and reset come before any of the checks below, so a step that is skipped leaves no live
  // instances from the frame before.
  instance_buffers_resize(set, n);
  // The program counts what it emits into instance_count: nothing lives until then.
  instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), kInstanceTransformRows, 0, 0});

  int32_t first_surface = 0;
  int32_t surface_count = 0;
  if (source) {
    const std::vector<int32_t> ids = source->GetTransformedSurfaceIds();
    if (!ids.empty()) {
      // The record carries the surfaces as a start and a length, which can only describe
      // consecutive ids: 12, 13, 14 becomes first 12 and count 3.
      first_surface = ids.front();
      surface_count = static_cast<int32_t>(ids.size());
    }
  }
  const bool has_source = surface_count > 0;
  // Runs whether or not there is a source, so the countdown keeps going and the programs are ready
  // when one is connected. It stands before the dispatch so that a due rebuild takes effect in
  // this same step.
  rebuild_both(node);

  const int32_t mode = generator_int(node->param(InstancingGeometryParam::Mode)->value[0]);
  const InstancingPartition* partition = instancing_partition_current();
  // An unknown mode also picks the random-face program here, but the first test below skips the
  // dispatch for it.
  Program* program = mode == kGeometryModeAllFaces ? node->static_program : node->program;
  if (mode != kGeometryModeRandomFace && mode != kGeometryModeAllFaces) {
    node->skipped = "unknown mode";
  } else if (!has_source) {
    warn_no_source(node);
  } else if (!partition || !partition->buffers.transformed_data_location) {
    node->skipped = "no raytracer partition";
    instancing_partition_warn_missing(node, "the source's faces from");
  } else if (mode == kGeometryModeRandomFace && n == 0) {
    node->skipped = "no replicas";
  } else {
    ProfileScope scope(fmt::format("Instancing:Geometry:{0}", label_name(node->name)));
    const std::array<uint8_t, kGeometryInstancingRecordBytes> record =
        instancing_geometry_record(node, first_surface, surface_count);
    BindingMap extra = global_property_bindings();
    extra[kInstancingGeneratorParamsName] = buffer_binding_inline(record.data(), kGeometryInstancingRecordBytes);
    GpuHashMap duplicates;
    gpu_hashmap_create_small(&duplicates);
    // With both options off the map is bound but not cleared: the program never reads it.
    if (record_bool(*node->param(InstancingGeometryParam::PositionBased)) ||
        record_bool(*node->param(InstancingGeometryParam::NormalBased))) {
      // The keys must start empty on each step, or entries left from earlier use would make new
      // instances look like duplicates.
      gpu_hashmap_clear(&duplicates);
    }
    // Without a key buffer the name is left out of the bindings instead of being bound to null.
    if (duplicates.keys) extra[kDuplicateEliminationKeysName] = buffer_binding_whole(duplicates.keys);
    const std::string label = fmt::format("{0}:Generate", label_name(node->name));
    if (mode == kGeometryModeAllFaces) {
      // The CPU does not know how many faces the source has, so the arguments are first built from
      // the transformed geometry, starting at the first surface, and the dispatch then reads them.
      const BufferBinding args = indirect_ring_alloc(kDispatchCommandBytes);
      const BufferBinding single = single_instance_params_binding();
      build_dispatch_indirect_from_transformed_geometry(args, single, partition->buffers.transformed_data_location,
                                                        first_surface);
      if (args.kind == 1 && args.buffer) {
        modifier_program_dispatch_indirect(set, program, args, extra, nullptr, &node->chain, &partition->buffers,
                                           label);
      } else {
        node->skipped = "no indirect arguments";
      }
    } else {
      modifier_program_dispatch(set, program, n, extra, nullptr, &node->chain, &partition->buffers, label);
    }
    // Released only after either dispatch has been issued, since the bindings refer to the map's
    // key buffer.
    gpu_hashmap_release(&duplicates);
  }
  // From here on the steps run for skipped dispatches too: the errors are still reported, and the
  // debug marker opened at the top is closed on each path.
  generator_show_count(set, node->param(InstancingGeometryParam::Debug));
  generator_report_errors(node);
  debug_marker_end_now();
}
