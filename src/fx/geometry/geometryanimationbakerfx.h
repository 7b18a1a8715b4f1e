// The animation-baker node ("GeometryAnimationBaker"): for every object of its
// source a copy whose geometry holds 16 replicas of the mesh, replica j posed every
// frame by GPU skinning with the source's skeleton at its own sample time.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"

class Object;
struct GeometryInformation;

inline constexpr int32_t kAnimationBakerReplicas = 16;

// The rows of the parameter table, in saved order.
namespace GeometryAnimationBakerParam {
enum : int32_t { Export = 0, Object, Replicas, Time, TimeRepeat, TimeDelta };
}

class geometryanimationbakerfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "GeometryAnimationBaker";
  explicit geometryanimationbakerfx(const std::string& node_name);
  ~geometryanimationbakerfx() override;

  void OnInputConnected(int) override { refresh(); }
  void OnInputDisconnected(int) override { refresh(); }
  void ConfigurationLoaded() override { refresh(); }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int) override { refresh(); }
  void RepublishOutputs() override;
  bool SkipFrameUpdate() override { return !(param(GeometryAnimationBakerParam::Export)->value[0] > 0.5f); }

  void refresh();
  void render_frame(Renderer::Pass pass);

  OutputPin* obj_output = nullptr;
  InputPin* obj_input = nullptr;
  std::vector<Object*> outputs;  // one per source object, in the source's order
  ObjectResource record;         // "{class}/{node}/Object"
};

// Every object of the source: the record on the connected "obj" input, else the
// object resource "Object" names; empty otherwise.
std::vector<Object*> animation_baker_sources(EngineComponent* node);
// The sample time of replica j: time + j x delta, wrapped into [0, repeat) when
// repeat is not 0.
float animation_baker_replica_time(float time, float delta, float repeat, int32_t replica);
// A geometry of 16 copies of the source's vertex stream (each attribute's data
// repeated in every copy) with the source's surfaces; null (logged) for a source
// without CPU data.
GeometryInformation* animation_baker_geometry(const GeometryInformation* source);
