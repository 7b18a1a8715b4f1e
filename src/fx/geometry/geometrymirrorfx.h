// The mirror node ("GeometryMirror"): its source's mesh together with its
// reflection across the plane through "Position" whose normal is the Y axis turned
// by "Rotation", generated on the GPU every frame into a GPU-allocated output.
//
// Main thread only.
#pragma once

#include <array>
#include <string>

#include "fx/geometry/geometry_processor.h"

// The rows of the parameter table, in saved order.
namespace GeometryMirrorParam {
enum : int32_t { MirroringType = 0, Export, Position, Rotation, Object, Geometry };
}

class geometrymirrorfx final : public GeometryProcessor {
 public:
  static constexpr const char* kTypeKey = "GeometryMirror";
  explicit geometrymirrorfx(const std::string& node_name);

  Matrix node_matrix() const override;
  void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) override;
};

// "GeometryMirrorParamsBuffer" (32 bytes).
struct GeometryMirrorParams {
  float normal[3];
  float offset;
  uint32_t index_capacity;
  uint32_t vertex_capacity;
  uint32_t surface_count;
  uint32_t surface_index;
};
static_assert(sizeof(GeometryMirrorParams) == 32);

// The record for surface i of a source with `surfaces` surfaces under `model`: the
// plane normal is the model's second column, the offset its dot product with the
// translation column.
GeometryMirrorParams geometry_mirror_params(const Matrix& model, uint32_t surfaces, uint32_t surface_index);
// The class's programs (prepare, render); built with the first node.
std::array<Program*, 2> geometry_mirror_programs();

inline constexpr const char* kGeometryMirrorShader = "shaders/geometry/geometry_mirror.comp";
