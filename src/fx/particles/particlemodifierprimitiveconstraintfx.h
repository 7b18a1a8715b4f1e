// The primitive constraint ("ParticleModifierPrimitiveConstraint"): keeps the
// particles of every container downstream of its output inside an ellipsoid of
// radii "size" round the origin, pulling the ones outside toward its surface by
// "strength" per second. It stitches nothing: its output publishes no record (so
// containers skip it), and Process runs its own compute pass over each container
// found downstream, before the container's step of the frame.
//
// The compute program is shared by every node of the process, built by the first
// one (a failed build is not retried; the nodes then run nothing).
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"

struct Program;
class particlecontainerfx;

inline constexpr const char* kPrimitiveConstraintShaderPath = "shaders/particles/modifiers/primitive_constraint.comp";

namespace PrimitiveConstraintParam {
enum : int32_t { Size = 0, Strength, Primitive };
}

class particlemodifierprimitiveconstraintfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierPrimitiveConstraint";
  explicit particlemodifierprimitiveconstraintfx(const std::string& node_name);
  ~particlemodifierprimitiveconstraintfx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // The containers downstream of the output, in walk order (each once).
  std::vector<particlecontainerfx*> DownstreamContainers() const;

  InputPin* modifier_input = nullptr;
  OutputPin* modifier_output = nullptr;
  int32_t passes = 0;  // constraint dispatches recorded (for statistics and tests)
};

// The shared program (null until the first node, or when it did not build).
Program* primitive_constraint_program();
