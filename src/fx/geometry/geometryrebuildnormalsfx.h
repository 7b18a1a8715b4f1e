// The rebuild-normals node ("GeometryRebuildNormals"): its source's mesh with the
// vertex normals recomputed on the GPU every frame from the triangles (area
// weighted), published as a GPU-allocated output.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/geometry/geometry_processor.h"

struct GpuBuffer;

// The rows of the parameter table, in saved order.
namespace GeometryRebuildNormalsParam {
enum : int32_t { Export = 0, Object };
}

class geometryrebuildnormalsfx final : public GeometryProcessor {
 public:
  static constexpr const char* kTypeKey = "GeometryRebuildNormals";
  explicit geometryrebuildnormalsfx(const std::string& node_name);
  void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) override;
};

// "GeometryRebuildNormalsParamsBuffer" (16 bytes).
struct GeometryRebuildNormalsParams {
  int32_t surface_count;
  int32_t surface_index;
  int32_t unused[2];
};
static_assert(sizeof(GeometryRebuildNormalsParams) == 16);

inline constexpr const char* kRebuildNormalsShader = "shaders/geometry/geometry_rebuild_normals.comp";
inline constexpr uint32_t kRebuildNormalsGroups = 2048;
// "RebuildNormalsAccumulationBuffer": three floats per vertex.
inline constexpr uint64_t kRebuildNormalsAccumulationBytes = 64000000;
inline constexpr uint64_t kRebuildNormalsMaxVertices = kRebuildNormalsAccumulationBytes / 12;

// The class's programs (prepare, render) and the shared accumulation buffer; made
// with the first node.
std::array<Program*, 2> geometry_rebuild_normals_programs();
GpuBuffer* geometry_rebuild_normals_accumulation();
