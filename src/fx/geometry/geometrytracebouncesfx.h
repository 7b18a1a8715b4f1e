// The trace-bounces geometry node ("GeometryTraceBounces"): the parameters and pins
// of a node that would build geometry from rays bounced off a set of instances. It
// generates nothing: its output pin never holds a record and its record (one empty
// entry) is never registered.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/resource.h"

// The rows of the parameter table, in saved order.
namespace GeometryTraceBouncesParam {
enum : int32_t { Export = 0, SourceInstances, Bounces, MaxDistance };
}

class geometrytracebouncesfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "GeometryTraceBounces";
  explicit geometrytracebouncesfx(const std::string& node_name);
  ~geometrytracebouncesfx() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar*) override {}
  void OnInputChanged(int) override {}
  void RepublishOutputs() override;
  bool SkipFrameUpdate() override { return !(param(GeometryTraceBouncesParam::Export)->value[0] > 0.5f); }

  OutputPin* obj_output = nullptr;
  InputPin* inst_input = nullptr;
  ObjectResource record;  // "{class}/{node}/Object", one empty entry
};
