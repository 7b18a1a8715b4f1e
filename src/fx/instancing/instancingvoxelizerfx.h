// The voxelizer instancing node ("InstancingVoxelizer"): places instances on the
// occupied voxels of the scene's voxelization. Its program
// "shaders/instancing/voxelizer_instancing.comp" walks a grid of Resolution cells
// over a boundary box (its own, or the voxel grid's when "Boundary From Voxelizer"
// is on), samples the partition's voxel occupancy and colour textures and emits an
// instance where the occupancy is above "Occupancy Threshold", up to "Max
// Instances"; the modifier chains of "spawn_mf" and "im" are stitched into it.
// Acts in the "Deferred" pass, once the voxelizer has filled the textures, and only
// while a scene player is current, the project holds a voxelizer node and a
// raytracer partition exists (without one: an empty set and one warning).
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/instancing/instancing_generator.h"

struct InstancingPartition;

inline constexpr const char* kVoxelizerInstancingShaderPath = "shaders/instancing/voxelizer_instancing.comp";
inline constexpr uint32_t kVoxelizerInstancingRecordBytes = 96;
inline constexpr uint32_t kVoxelizerInstancingInitialCount = 32;
inline constexpr uint64_t kVoxelizerCellsMax = 16777216;  // 256 x 256 x 256, the voxel grid's own size

class instancingvoxelizerfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingVoxelizer";
  explicit instancingvoxelizerfx(const std::string& node_name);

  // With "Boundary From Voxelizer" off: "Boundary Position" and "Boundary
  // Dimensions" (no rotation); otherwise none. True either way.
  bool GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  Cvar sample_color;             // "Sample Color": declared and saved only
  Cvar boundary_from_voxelizer;  // "Boundary From Voxelizer"
  Cvar boundary_position;        // "Boundary Position"
  Cvar boundary_dimensions;      // "Boundary Dimensions"
  Cvar color_lod;                // "Color Sampling LOD"
  Cvar occupancy_lod;            // "Occupancy Sampling LOD"
  Cvar occupancy_threshold;      // "Occupancy Threshold"
  Cvar base_scale;               // "Base Scale"
  Cvar scale_factor;             // "Scale Factor"
  Cvar resolution;               // "Resolution"
  Cvar max_instances;            // "Max Instances"
  Cvar debug;                    // "Debug": "Instances:{0}", display only
  // Why the last step dispatched nothing ("" when it dispatched).
  std::string skipped;
};

std::array<int32_t, 3> instancing_voxelizer_resolution(const instancingvoxelizerfx* node);
uint32_t instancing_voxelizer_count(const instancingvoxelizerfx* node);
// Rows (Dx, 0, 0, Px), (0, Dy, 0, Py), (0, 0, Dz, Pz), (0, 0, 0, 1).
Matrix instancing_voxelizer_boundary(const instancingvoxelizerfx* node);
std::array<uint8_t, kVoxelizerInstancingRecordBytes> instancing_voxelizer_record(const instancingvoxelizerfx* node);
// The generate step (acts in the "Deferred" pass only).
void instancing_voxelizer_generate(instancingvoxelizerfx* node, Camera* camera, const Matrix* model,
                                   Renderer::Pass pass);
