// The subdivide node ("GeometrySubdivide"): its source's mesh with every triangle
// split once on the GPU (into 4, or into 9 with "Dense Tesselation"), new edge
// vertices shared through a per-node edge hash map; connected modifier factors
// choose the triangles that split and can be stored into "VTXCustom0".
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/gpu_hashmap.h"
#include "engine/graph/snippet_chain.h"
#include "fx/geometry/geometry_processor.h"

// The rows of the parameter table, in saved order; the gizmo's transform last
// (saved with the node; no pass reads it).
namespace GeometrySubdivideParam {
enum : int32_t {
  Export = 0,
  Object,
  Dense,
  CopyNormal,
  CopyAlbedo,
  CopyUV0,
  CopyUV1,
  CopyCustom0,
  CopyCustom1,
  CopyAll,
  ExportFactor,
  Geometry,
  Position,
  Rotation
};
}

class geometrysubdividefx final : public GeometryProcessor {
 public:
  static constexpr const char* kTypeKey = "GeometrySubdivide";
  explicit geometrysubdividefx(const std::string& node_name);
  ~geometrysubdividefx() override;

  void RefreshInputs() override { rebuild_countdown = 50; }
  void ConfigurationLoaded() override;
  // "Object" refreshes, "Dense Tesselation" arms a rebuild for the next frame; while
  // a program is missing or did not build, any change arms one too.
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int pin_id) override;
  Matrix node_matrix() const override;
  void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) override;

  InputPin* factor_input = nullptr;  // "mf"
  GpuHashMap edges;                  // "MeshSubdivideEdgeHashMap"
  ModifierChain chain;
  Program* prepare_program = nullptr;
  Program* render_program = nullptr;
  int32_t rebuild_countdown = 0;
};

// "GeometrySubdivideParamsBuffer" (32 bytes).
struct GeometrySubdivideParams {
  uint32_t index_capacity;
  uint32_t surface_count;
  uint32_t surface_index;
  uint32_t copy_mask;
  uint32_t export_flag;
  uint32_t unused[3];
};
static_assert(sizeof(GeometrySubdivideParams) == 32);

// Surface j's record; `finalize` gives the finalize pass's.
GeometrySubdivideParams geometry_subdivide_params(const geometrysubdividefx* node, bool finalize, uint32_t surfaces,
                                                  uint32_t surface_index);
// Collects the factors and builds the node's programs from the plain or dense file.
void geometry_subdivide_rebuild(geometrysubdividefx* node);

inline constexpr const char* kSubdivideShader = "shaders/geometry/geometry_subdivide.comp";
inline constexpr const char* kSubdivideDenseShader = "shaders/geometry/geometry_subdivide_dense.comp";
inline constexpr uint32_t kSubdivideGroups = 2048;

Program* geometry_subdivide_finalize_program();
