// The null node ("Null"): a free transform handle. Components linked to its
// "child" input inherit its transform through the scene hierarchy, and it keeps an
// empty Object in step with its parameters. It draws nothing; in the "Geometry"
// pass it shows a box gizmo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/entity.h"

// The parameters in saved order ("position", "rotation" in Euler degrees,
// "scale"; all keyable); the gizmo edits all three.
namespace NullRow {
enum : int32_t { Position = 0, Rotation, Scale };
}

class nullcomponent final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Null";
  explicit nullcomponent(const std::string& node_name);
  ~nullcomponent() override = default;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // Any parameter: the object takes the transform, and the consumers of the node's
  // first output (its "entity" output) are told.
  void OnCvarChanged(Cvar* cvar) override;
  void SetSelected(bool flag) override;

  // Follows the parameters on changes only: values a load restores reach it with
  // the next change.
  std::unique_ptr<Object> object;
};

// Translation x rotation x scale of the null's parameters.
Matrix null_matrix(const nullcomponent* node);
