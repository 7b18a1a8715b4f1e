// The voxelizer ("Voxelizer"): turns the surfaces the geometry renderers submitted
// to the raytracing partition into the partition's 256 x 256 x 256 voxel grid
// ("VoxelColors" and "VoxelOccupancy", engine/renderer/voxelization_passes.h) and
// keeps the voxel lighting settings the scene player hands to the fog and voxel
// lighting passes. The passes work on the node's Voxelizer record (its materials,
// framebuffer, parameter values and those settings), which the node holds as a
// VoxelizerNode.
//
// The grid's extent is the partition's box: the box of the submitted surfaces
// ("Automatic Bounding Box" on) or the node's own box "Position" +- "Scale" / 2,
// which the node writes into the partition every frame and offers to the viewport's
// gizmo while the automatic box is off. The node has no pins; the scene player
// calls the first voxelizer of its project from its Voxelization,
// VoxelizationDebug and VoxelLighting passes.
//
// A compute program of the class that does not compile is reported on the node
// (status and event log); the node is made all the same, and the passes whose
// program is missing are skipped.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/voxelization_passes.h"
#include "system/mathlib.h"

class Camera;
struct RaytracerPartition;

// Rows of the parameter table, in declaration order.
namespace VoxelizerParam {
enum : int32_t {
  Position = 0,
  Scale,
  AutomaticBoundingBox,
  TraceMaxRange,
  LightSmoothingPosition,
  LightSmoothingNormal,
  LightSmoothingColor,
  LightFalloff,
  OcclusionFalloff,
  LightTraceDistanceScale,
  ReprojectionTolerance,
  RenderDebug,
  RenderDebugBounce,
  Enabled,
  Diffuse,
  Specular,
};
inline constexpr int32_t kCount = 16;
// "material_raytrace" sits between "reprojection tolerance" and "render_debug" in
// the node's branch; it is the node's own member (voxelizationfx::material_raytrace).
inline constexpr int32_t kMaterialRaytracePosition = 11;
}  // namespace VoxelizerParam

inline constexpr const char* kVoxelizerPartitioningRoot = "voxelization_partitioning";
inline constexpr const char* kVoxelizerVisualizeRoot = "voxelization_partitioning_visualize";

// The text the node puts on its visualisation material: every visualised voxel
// gets a white albedo.
const std::string& voxelizer_albedo_override_text();

class voxelizationfx final : public NodeFrame, public VoxelizerNode {
 public:
  static constexpr const char* kTypeKey = "Voxelizer";
  explicit voxelizationfx(const std::string& node_name);
  ~voxelizationfx() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return false; }
  // Writes the box into the partition and asks for the gizmo (see above).
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // The parameters as they are now into voxelizer.parameters.
  void voxelizer_parameters_read() override;
  // The voxelization passes and the settings refresh on the record, its
  // parameters read first (voxelization_run).
  void Voxelize(Timestep timestep);
  // The grid as cubes into the current framebuffer, its parameters read first
  // (voxelization_render_debug).
  void RenderDebug(Camera* camera, RaytracerPartition* partition);

  // The record (VoxelizerNode::voxelizer) holds the materials, made here: the
  // partitioning material of "voxelization_partitioning" (null without the root)
  // and the visualisation material of "voxelization_partitioning_visualize"; and
  // the "voxelization" framebuffer.
  Cvar material_raytrace;  // "material_raytrace": the partitioning material's settings
  bool programs_ready = false;  // the class's programs were ready when the node was made
};

// The manual box's matrix: rows ("Scale".x, 0, 0, "Position".x), (0, "Scale".y, 0,
// "Position".y), (0, 0, "Scale".z, "Position".z), (0, 0, 0, 1).
Matrix voxelizer_box_matrix(const voxelizationfx* node);
// Whether "Automatic Bounding Box" is on (above 0.5).
bool voxelizer_automatic_box(const voxelizationfx* node);
// Writes the box switch and the manual box ("Position" -+ "Scale" / 2, the
// partition's third and fourth bounds) into the partition; nothing without one.
void voxelizer_box_write(const voxelizationfx* node, RaytracerPartition* partition);
// The gizmo request's callback: in the Geometry pass, one transformation gizmo for
// the node over the unit box (-0.5 .. 0.5) with the box matrix; nothing in any
// other pass.
void voxelizer_gizmo(voxelizationfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
