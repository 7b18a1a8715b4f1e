// The copy/deform node ("GeometryCopyDeform"): its source's mesh deformed on the
// GPU by the vertex modifiers and factors on "vm deform", plus a copy of the
// undeformed mesh whose triangles the factors on "vm copy" choose, in a
// GPU-allocated output. The chains are stitched into the node's own programs when
// its rebuild countdown runs out.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/graph/snippet_chain.h"
#include "fx/geometry/geometry_processor.h"

struct GpuBuffer;

// The rows of the parameter table, in saved order; the gizmo's transform last
// (saved with the node; no pass reads it, and the node's matrix leaves the scale
// out).
namespace GeometryCopyDeformParam {
enum : int32_t {
  Export = 0,
  CreateCopy,
  CopyNormal,
  CopyAlbedo,
  CopyUV0,
  CopyUV1,
  CopyCustom0,
  CopyAll,
  ExportFactor,
  Object,
  Geometry,
  Position,
  Rotation,
  Scale
};
}

class geometrycopydeformfx final : public GeometryProcessor {
 public:
  static constexpr const char* kTypeKey = "GeometryCopyDeform";
  explicit geometrycopydeformfx(const std::string& node_name);
  // Destroys the node's own programs (the shared finalize program stays).
  ~geometrycopydeformfx() override;

  void RefreshInputs() override { rebuild_countdown = 1; }
  void ConfigurationLoaded() override;
  void OnInputChanged(int pin_id) override;
  // "Object" refreshes; while a program is missing or did not build, any change
  // of a parameter arms a rebuild, so the node is never stuck on a bad program.
  void OnCvarChanged(Cvar* cvar) override;
  Matrix node_matrix() const override;
  void render_frame(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep timestep) override;

  InputPin* copy_input = nullptr;    // "vm copy"
  InputPin* deform_input = nullptr;  // "vm deform"
  ModifierChain deform_chain;
  ModifierChain copy_chain;
  Program* prepare_program = nullptr;
  Program* render_program = nullptr;
  int32_t rebuild_countdown = 1;
};

// "GeometryCopyDeformParamsBuffer" (32 bytes).
struct GeometryCopyDeformParams {
  uint32_t surface_count;
  uint32_t surface_index;
  uint32_t copy_mask;
  uint32_t copy_flag;
  uint32_t export_flag;
  uint32_t unused[3];
};
static_assert(sizeof(GeometryCopyDeformParams) == 32);

enum class CopyDeformPass { Prepare, Finalize, Render };
GeometryCopyDeformParams geometry_copy_deform_params(const geometrycopydeformfx* node, CopyDeformPass pass,
                                                     uint32_t surfaces, uint32_t surface_index);
// Collects both chains and builds the node's programs.
void geometry_copy_deform_rebuild(geometrycopydeformfx* node);

inline constexpr const char* kCopyDeformShader = "shaders/geometry/geometry_copy_deform.comp";
inline constexpr uint32_t kCopyDeformGroups = 2048;
// "Geometry::CopyDeform::VertexRemapping" (bound as "VertexCopyFlagBuffer").
inline constexpr uint64_t kCopyDeformRemappingBytes = 16000000;

Program* geometry_copy_deform_finalize_program();
