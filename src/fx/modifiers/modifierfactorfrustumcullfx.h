// The frustum-cull factor ("ModifierFactorFrustumCull"): the factor is kept
// where the chain's position, taken through the gizmo frame, lies inside the
// view frustum of the "Geometry" pass's camera, and becomes 0 outside. Packed
// in the request's "Geometry" call only, where the gizmo is queued.
#pragma once

#include <string>

#include "fx/modifiers/snippet_node.h"

class Camera;

namespace FrustumCullParam {
enum : int32_t { Position = 0, Rotation, InstanceRadius };
}

inline constexpr uint32_t kFrustumCullRecordBytes = 196;

const SnippetClass& modifierfactorfrustumcull_class();

class modifierfactorfrustumcullfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "ModifierFactorFrustumCull";
  explicit modifierfactorfrustumcullfx(const std::string& node_name)
      : SnippetNode(modifierfactorfrustumcull_class(), node_name) {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // The frame's inverse at 0 and, while a pass packs, its camera's view and projection.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
  void PackForPass(Camera* camera, const Matrix& model, Renderer::Pass pass);

  Camera* packing_camera = nullptr;
  bool singular_warned = false;
};
