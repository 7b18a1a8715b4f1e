// The noise factor ("ModifierFactorNoise"): puts a 3D noise value of the chain's
// position, taken into a frame the user places with a gizmo, into the running
// factor. "Type" picks the noise (and so the call template); the domain and the
// value are scaled and offset, and "Modifier Function" says how the value meets
// the incoming factor.
//
// Request update with a pack callback of its own: the params matrix follows the
// first renderer found downstream, so the gizmo frame sits in that renderer's
// object space (or, when the node is parented in the scene, at its own world
// matrix). The record's templates are set in Process, not in the callback.
#pragma once

#include <string>
#include <vector>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace NoiseFactorParam {
enum : int32_t {
  ModifierFunction = 0,
  InfluenceScope,
  Type,
  Position,
  Rotation,
  DomainScale,
  DomainOffset,
  ValueScale,
  ValueOffset,
};
}

// The 112-byte "ModifierFactorNoise_Params".
inline constexpr uint32_t kNoiseFactorRecordBytes = 112;

const SnippetClass& modifierfactornoise_class();

// The call template of a "Type" value (0 and values outside 0..2: the default noise).
const char* modifier_factor_noise_call_template(int32_t type);

class modifierfactornoisefx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorNoise";
  explicit modifierfactornoisefx(const std::string& node_name) : SnippetNode(modifierfactornoise_class(), node_name) {}
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  // The params matrix at offset 0, for the request matrix `model`.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  // The world matrices of the renderers downstream that are in this frame's scene.
  std::vector<Matrix> DownstreamRenderers() const;
  // Whether some component of the project has this node as a scene child.
  bool Parented() const;
  // The gizmo's world matrix M' for the request matrix M, given the renderers.
  Matrix GizmoWorld(const Matrix& model, const std::vector<Matrix>& renderers) const;
};

// The pack callback: gizmo (in "Geometry"), params, upload.
void modifier_factor_noise_pack(modifierfactornoisefx* node, const Matrix* model, Renderer::Pass pass);
