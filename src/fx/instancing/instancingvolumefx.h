// The volume instancing node ("InstancingVolume"): samples a box ("Boundary
// Position", "Boundary Dimensions") on a grid of Resolution cells and emits an
// instance in every cell where the volume function of
// "shaders/instancing/volume_instancing.comp" passes "Function Threshold", up to
// "Max Instances"; the modifier chains of "spawn_mf" and "im" are stitched into that
// program. Acts in the "Geometry" pass, and only while a scene player is current.
// The boundary is the node's transform (position and scale, no rotation), edited by
// the viewport gizmo.
//
// Grids are bounded: a grid of more than kVolumeCellsMax cells is not dispatched
// (warned once, reported on the node every step), so no frame schedules unbounded
// work; larger dispatches below the bound are split over y by the GPU layer.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

inline constexpr const char* kVolumeInstancingShaderPath = "shaders/instancing/volume_instancing.comp";
inline constexpr uint32_t kVolumeInstancingRecordBytes = 72;
// The members of InstancingGeneratorParamsBuffer (kVolumeInstancingShaderPath).
inline constexpr RecordMember kVolumeInstancingMembers[] = {
    {"resolution_x", 0, 4},           {"resolution_y", 4, 4},           {"resolution_z", 8, 4},
    {"boundary_min_x", 12, 4},        {"boundary_min_y", 16, 4},        {"boundary_min_z", 20, 4},
    {"boundary_dimensions_x", 24, 4}, {"boundary_dimensions_y", 28, 4}, {"boundary_dimensions_z", 32, 4},
    {"base_scale_x", 36, 4},          {"base_scale_y", 40, 4},          {"base_scale_z", 44, 4},
    {"scale_factor_x", 48, 4},        {"scale_factor_y", 52, 4},        {"scale_factor_z", 56, 4},
    {"function_scale", 60, 4},        {"function_threshold", 64, 4},    {"orientation_blend", 68, 4},
};
inline constexpr RecordLayout kVolumeInstancingLayout{"InstancingGeneratorParamsBuffer", kVolumeInstancingMembers};
inline constexpr uint32_t kVolumeInstancingInitialCount = 32;
inline constexpr uint64_t kVolumeCellsMax = 16777216;  // 256 x 256 x 256

// Rows of the parameter table, in declaration order.
namespace InstancingVolumeParam {
enum : int32_t {
  BoundaryPosition = 0,  // centre of the box
  BoundaryDimensions,    // its size
  BaseScale,
  ScaleFactor,
  FunctionScale,
  FunctionThreshold,
  OrientationBlend,
  Resolution,  // cells per axis
  MaxInstances,
  Debug,  // "Instances:{0}", display only
};
}  // namespace InstancingVolumeParam

class instancingvolumefx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingVolume";
  explicit instancingvolumefx(const std::string& node_name);

  void Process(RenderPassRequestList* requests, Timestep timestep) override;
};

// Cells per axis (each truncated, at least 1).
std::array<int32_t, 3> instancing_volume_resolution(const instancingvolumefx* node);
// The instance count of the set: Max Instances truncated, 1 .. the instance maximum
// (one warning when clamped).
uint32_t instancing_volume_count(const instancingvolumefx* node);
// Rows (Dx, 0, 0, Px), (0, Dy, 0, Py), (0, 0, Dz, Pz), (0, 0, 0, 1).
Matrix instancing_volume_boundary(const instancingvolumefx* node);
// The 72-byte generator record (18 consecutive 32-bit values).
std::array<uint8_t, kVolumeInstancingRecordBytes> instancing_volume_record(const instancingvolumefx* node);
// The generate step (acts in the "Geometry" pass only).
void instancing_volume_generate(instancingvolumefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
