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

#include "engine/graph/node_record.h"
#include "fx/instancing/instancing_generator.h"

struct InstancingPartition;

inline constexpr const char* kVoxelizerInstancingShaderPath = "shaders/instancing/voxelizer_instancing.comp";
inline constexpr uint32_t kVoxelizerInstancingRecordBytes = 96;
// The members of InstancingGeneratorParamsBuffer (kVoxelizerInstancingShaderPath);
// the vec4 members carry xyz.
inline constexpr RecordMember kVoxelizerInstancingMembers[] = {
    {"color_sampling_lod", 0, 4},  {"occupancy_sampling_lod", 4, 4},
    {"occupancy_threshold", 8, 4}, {"boundary_from_voxelizer", 12, 4},
    {"resolution_x", 16, 4},       {"resolution_y", 20, 4},
    {"resolution_z", 24, 4},       {"reserved0", 28, 4},
    {"boundary_min", 32, 16},      {"boundary_dimensions", 48, 16},
    {"base_scale", 64, 16},        {"scale_factor", 80, 16},
};
inline constexpr RecordLayout kVoxelizerInstancingLayout{"InstancingGeneratorParamsBuffer",
                                                         kVoxelizerInstancingMembers};
inline constexpr uint32_t kVoxelizerInstancingInitialCount = 32;
inline constexpr uint64_t kVoxelizerCellsMax = 16777216;  // 256 x 256 x 256, the voxel grid's own size

// Rows of the parameter table, in declaration order.
namespace InstancingVoxelizerParam {
enum : int32_t {
  SampleColor = 0,  // declared and saved only
  BoundaryFromVoxelizer,
  BoundaryPosition,
  BoundaryDimensions,
  ColorLod,      // "Color Sampling LOD"
  OccupancyLod,  // "Occupancy Sampling LOD"
  OccupancyThreshold,
  BaseScale,
  ScaleFactor,
  Resolution,
  MaxInstances,
  Debug,  // "Instances:{0}", display only
};
}  // namespace InstancingVoxelizerParam

class instancingvoxelizerfx final : public InstancingGenerator {
 public:
  static constexpr const char* kTypeKey = "InstancingVoxelizer";
  explicit instancingvoxelizerfx(const std::string& node_name);

  // With "Boundary From Voxelizer" off: "Boundary Position" and "Boundary
  // Dimensions" (no rotation); otherwise none. True either way.
  bool GetTransformCvars(Cvar** position_out, Cvar** rotation_out, Cvar** scale_out) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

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
