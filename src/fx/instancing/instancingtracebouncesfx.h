// The trace-bounces instancing node ("InstancingTraceBounces"): for every instance
// of a source generator (its "inst" input, or the instances resource named by
// "Source Instances"), traces a path through the raytracer partition's grid of
// face markers and places one instance per bounce, "Bounces" per source instance,
// with "shaders/instancing/trace_bounces_instancing.comp". No modifiers are
// stitched. Acts in the "Deferred" pass, and only while there is a source, a
// current scene player, a voxelizer node and a raytracer partition (without the
// partition: an empty set and one warning). "Position" moves the traced paths.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

inline constexpr const char* kTraceBouncesShaderPath = "shaders/instancing/trace_bounces_instancing.comp";
inline constexpr const char* kTraceBouncesParamsName = "InstancingTraceBouncesParamsBuffer";
inline constexpr uint32_t kTraceBouncesRecordBytes = 68;
// The members of InstancingTraceBouncesParamsBuffer (kTraceBouncesShaderPath).
inline constexpr RecordMember kTraceBouncesMembers[] = {
    {"transform", 0, 64},
    {"source_count", 64, 4},
};
inline constexpr RecordLayout kTraceBouncesLayout{"InstancingTraceBouncesParamsBuffer", kTraceBouncesMembers};
inline constexpr uint32_t kTraceBouncesInitialCount = 32;

// Rows of the parameter table, in declaration order.
namespace InstancingTraceBouncesParam {
enum : int32_t {
  Position = 0,
  SourceInstances,  // instances resource used while "inst" is unconnected
  Bounces,          // instances per source instance
  MaxDistance,      // declared and saved only
};
}  // namespace InstancingTraceBouncesParam

class instancingtracebouncesfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingTraceBounces";
  explicit instancingtracebouncesfx(const std::string& node_name);

  // "Position" only.
  // No chain: nothing to arm.
  void RefreshInputs() override {}
  void ConfigurationLoaded() override {}
  void OnCvarChanged(Cvar*) override {}
  // The "inst" input: the consumers of "inst" are told.
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  InputPin* source_input = nullptr;  // "inst"
  std::string skipped;    // why the last step dispatched nothing ("" when it dispatched)
};

// The source record: the first connection of "inst", else "Source Instances" looked
// up as an instances resource; null when neither is an instances record.
const InstancesResource* instancing_trace_source(const instancingtracebouncesfx* node);
// Rows (1, 0, 0, Px), (0, 1, 0, Py), (0, 0, 1, Pz), (0, 0, 0, 1).
Matrix instancing_trace_transform(const instancingtracebouncesfx* node);
// Bounces per source instance for `sources` sources: at least 1, and clamped (one
// warning) so that bounces x sources stays within the instance maximum.
uint32_t instancing_trace_bounces(const instancingtracebouncesfx* node, uint32_t sources);
// The 68-byte record: the request's matrix (rows) and the source count.
std::array<uint8_t, kTraceBouncesRecordBytes> instancing_trace_record(const Matrix& transform, int32_t sources);
// The generate step (acts in the "Deferred" pass only).
void instancing_trace_generate(instancingtracebouncesfx* node, Camera* camera, const Matrix* model,
                               Renderer::Pass pass);
