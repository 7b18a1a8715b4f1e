// The ribbon instancing node ("InstancingRibbon"): places instances along the
// trails a ribbon particle renderer keeps, so that meshes follow particle trails.
// The renderer is found every step through "fx_ent" (the renderer's "entity"
// output); "shaders/instancing/ribbon_instancing.comp" reads its history through
// the renderer's ribbon bindings and puts one instance on every "Skip Segments"-th
// sample of the selected ribbons ("First Ribbons", then every "Skip Ribbons"-th),
// newest first, turned so that its z axis follows the trail. The modifier chains of
// "spawn_mf" and "im" are stitched into that program. Runs once per frame in the
// Function pass.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

class particlerendererribbonfx;

inline constexpr const char* kRibbonInstancingShaderPath = "shaders/instancing/ribbon_instancing.comp";
inline constexpr uint32_t kRibbonInstancingRecordBytes = 24;
// The members of InstancingGeneratorParamsBuffer (kRibbonInstancingShaderPath).
inline constexpr RecordMember kRibbonInstancingMembers[] = {
    {"first_ribbon", 0, 4},  {"skip_ribbons", 4, 4},     {"skip_segments", 8, 4},
    {"ribbon_count", 12, 4}, {"current_segment", 16, 4}, {"segment_count", 20, 4},
};
inline constexpr RecordLayout kRibbonInstancingLayout{"InstancingGeneratorParamsBuffer", kRibbonInstancingMembers};
inline constexpr const char* kNoRibbonRenderer = "No valid ribbon renderer connected or wrong component type";

// Rows of the parameter table, in declaration order.
namespace InstancingRibbonParam {
enum : int32_t {
  Instances = 0,  // slots
  FirstRibbon,    // "First Ribbons"
  SkipRibbons,    // ribbon stride between threads
  SkipSegments,   // sample stride along a ribbon (at least 1)
  Debug,          // "Instances:{0}", display only
};
}  // namespace InstancingRibbonParam

class instancingribbonfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingRibbon";
  explicit instancingribbonfx(const std::string& node_name);

  // Any input arms the rebuild (and tells the consumers of "inst"); the chain
  // inputs arm it for the next step.
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  InputPin* source_input = nullptr;  // "fx_ent"
};

// What the generate step takes from the renderer (all 0 without one).
struct RibbonInstancingSource {
  particlerendererribbonfx* renderer = nullptr;
  int32_t ribbon_count = 0;
  int32_t current_segment = 0;
  int32_t segment_count = 0;
};

// "Instances" truncated: 0 when below 1, at most the instance maximum (one warning).
uint32_t instancing_ribbon_count(const instancingribbonfx* node);
// "Skip Segments" truncated, 1 when below 2.
int32_t instancing_ribbon_skip_segments(const instancingribbonfx* node);
// Instance slots per thread: segment_count / skip segments, at least 1.
uint32_t instancing_ribbon_per_thread(const instancingribbonfx* node, int32_t segment_count);
// The ribbon renderer whose "entity" output is the first connection of "fx_ent",
// with its ribbon count, ring slot of the newest sample and segment count; an empty
// source for nothing connected or another kind of component.
RibbonInstancingSource instancing_ribbon_source(const instancingribbonfx* node);
// The 24-byte generator record.
std::array<uint8_t, kRibbonInstancingRecordBytes> instancing_ribbon_record(const instancingribbonfx* node,
                                                                           const RibbonInstancingSource& source);
// The generate step.
void instancing_ribbon_generate(instancingribbonfx* node);
