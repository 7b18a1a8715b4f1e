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

#include "fx/instancing/instancing_generator.h"

inline constexpr const char* kVolumeInstancingShaderPath = "shaders/instancing/volume_instancing.comp";
inline constexpr uint32_t kVolumeInstancingRecordBytes = 72;
inline constexpr uint32_t kVolumeInstancingInitialCount = 32;
inline constexpr uint64_t kVolumeCellsMax = 16777216;  // 256 x 256 x 256

class instancingvolumefx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingVolume";
  explicit instancingvolumefx(const std::string& node_name);

  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  Cvar boundary_position;    // "Boundary Position": centre of the box
  Cvar boundary_dimensions;  // "Boundary Dimensions": its size
  Cvar base_scale;           // "Base Scale"
  Cvar scale_factor;         // "Scale Factor"
  Cvar function_scale;       // "Function Scale"
  Cvar function_threshold;   // "Function Threshold"
  Cvar orientation_blend;    // "Orientation Blend"
  Cvar resolution;           // "Resolution": cells per axis
  Cvar max_instances;        // "Max Instances"
  Cvar debug;                // "Debug": "Instances:{0}", display only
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
