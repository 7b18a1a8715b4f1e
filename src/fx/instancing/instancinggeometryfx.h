// The geometry instancing node ("InstancingGeometry"): places instances on the
// faces of the component connected to "fx_ent", read from the raytracer
// partition's transformed geometry. "Random Face As Source" puts "replicas"
// instances on randomly chosen faces of all the source's surfaces; "All Faces As
// Source" puts one instance on every face of the source's first surface, with a
// dispatch whose size the GPU computes from that surface's location record (the
// CPU never learns the face count; "replicas" still sizes the set, and faces past it
// place nothing). Both run "shaders/instancing/
// geometry_instancing.comp", built once per entry, with the modifier chains of
// "spawn_mf" and "im" stitched into both; duplicates (by position and/or normal)
// are dropped through a small GPU hash map borrowed for the step. Runs once per
// frame in the Function pass, after the source's Geometry pass.
//
// Without a source (nothing connected, or no surface of it in the partition) or
// without a partition, nothing is dispatched, the set holds no live instances for
// the frame and the node warns once.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

inline constexpr const char* kGeometryInstancingShaderPath = "shaders/instancing/geometry_instancing.comp";
inline constexpr const char* kGeometryRandomFaceEntry = "MAIN_RANDOM_FACE_AS_SOURCE";
inline constexpr const char* kGeometryStaticFaceEntry = "MAIN_STATIC_FACE_AS_SOURCE";
inline constexpr const char* kDuplicateEliminationKeysName = "DuplicateEliminationHashMapKeysBuffer";
inline constexpr uint32_t kGeometryInstancingRecordBytes = 80;
// The members of InstancingGeneratorParamsBuffer (kGeometryInstancingShaderPath).
inline constexpr RecordMember kGeometryInstancingMembers[] = {
    {"seed", 0, 4},
    {"first_surface_id", 4, 4},
    {"surface_count", 8, 4},
    {"surface_distance", 12, 4},
    {"scale", 16, 12},
    {"alpha_to_modifier_factor", 28, 4},
    {"position_decimation", 32, 12},
    {"position_based", 44, 4},
    {"inv_position_decimation", 48, 12},
    {"normal_decimation", 60, 4},
    {"inv_normal_decimation", 64, 4},
    {"normal_based", 68, 4},
    {"min_face_size", 72, 4},
    {"reserved0", 76, 4},
};
inline constexpr RecordLayout kGeometryInstancingLayout{"InstancingGeneratorParamsBuffer", kGeometryInstancingMembers};
inline constexpr int32_t kGeometryModeRandomFace = 0;
inline constexpr int32_t kGeometryModeAllFaces = 1;

// Rows of the parameter table, in declaration order.
namespace InstancingGeometryParam {
enum : int32_t {
  Mode = 0,  // 0 random faces, 1 all faces
  Replicas,  // instances in random-face mode
  Scale,
  SurfaceDistance,  // offset along the face normal
  MinFaceSize,      // smaller faces (by area) place nothing
  Seed,
  AlphaToModifierFactor,
  // In the child branch "Duplicate Elimination":
  PositionBased,
  PositionDecimation,  // cell size of the position key
  NormalBased,
  NormalDecimation,  // steps per unit of the normal key
  Debug,             // "Instances:{0}", display only
};
}  // namespace InstancingGeometryParam

class instancinggeometryfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingGeometry";
  explicit instancinggeometryfx(const std::string& node_name);
  ~instancinggeometryfx() override;

  // Any input arms the rebuild (and tells the consumers of "inst"); the chain
  // inputs arm it for the next step.
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  InputPin* source_input = nullptr;  // "fx_ent"
  // The all-faces program; the base's `program` is the random-face one.
  Program* static_program = nullptr;
  // Why the last step dispatched nothing ("" when it dispatched).
  std::string skipped;
  bool warned_no_source = false;
  bool warned_clamp = false;
};

// "replicas" truncated and clamped to 0 .. the instance maximum (one warning per node
// above it).
uint32_t instancing_geometry_count(instancinggeometryfx* node);
// The component owning the output connected to "fx_ent", or null.
EngineComponent* instancing_geometry_source(const instancinggeometryfx* node);
// The 80-byte generator record with the source's first surface slot and count.
std::array<uint8_t, kGeometryInstancingRecordBytes> instancing_geometry_record(const instancinggeometryfx* node,
                                                                               int32_t first_surface_id,
                                                                               int32_t surface_count);
// The generate step.
void instancing_geometry_generate(instancinggeometryfx* node);
