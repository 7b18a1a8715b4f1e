// Stand-in components for the frame renderer's tests: nodes that queue requests
// from their Process and a scene player that schedules them, with every callback
// written down in one call record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/render_pass.h"

namespace rendertest {

// What the callbacks saw, in call order: "<owner>:<pass>".
inline std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

inline Matrix translation(float x, float y, float z) {
  Matrix m{};
  matrix_identity(m);
  m.m[3] = x;
  m.m[7] = y;
  m.m[11] = z;
  return m;
}

class FakeComponent : public EngineComponent {
 public:
  FakeComponent(const std::string& component_name, int32_t type = 9) : EngineComponent(type, component_name) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return !root; }
  void Process(RenderPassRequestList* list, Timestep) override {
    const DeferredFrame* frame = list->frame;
    frame_in_update = deferred_frame_context(frame);
    for (const Matrix& m : queued) {
      RenderPassRequest request;
      render_pass_request_init(
          &request,
          [this, frame](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
            calls().push_back(name + ":" + render_pass_name(pass));
            seen_models.push_back(*model);
            seen_targets.push_back(fbGetCurrent());
            seen_frames.push_back(deferred_frame_context(frame));
          },
          this, m);
      request.dependencies = dependencies;
      request.target = target;
      render_pass_request_add(list, request);
    }
    for (const std::vector<RenderPassDependency>& deps : functions) {
      list->functions.push_back(FunctionPassRequest{
          [this](Camera*, Timestep) { calls().push_back(name + ":Function"); }, this, deps});
    }
  }

  bool root = false;                  // starts an update (a scene player does)
  std::vector<Matrix> queued;         // one request per matrix, every frame
  std::vector<RenderPassDependency> dependencies;  // of each queued request
  std::vector<std::vector<RenderPassDependency>> functions;  // one function request each
  int32_t target = kRenderTargetDeep;
  std::vector<Matrix> seen_models;
  // Per call of a queued request: the current framebuffer and deferred context.
  std::vector<GFXAPI::Framebuffer*> seen_targets;
  std::vector<DeferredContext*> seen_frames;  // the context of the frame each callback captured
  DeferredContext* frame_in_update = nullptr;  // the context of the list's frame in the last Process
  Cvar position, rotation, scale;
};

// A scene player: schedules every request of the list in the given kinds, in
// request order, with its camera.
class FakeScenePlayer : public FakeComponent {
 public:
  explicit FakeScenePlayer(const std::string& component_name) : FakeComponent(component_name, 0) { root = true; }
  void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) override {
    handed = context->deferred;
    for (Renderer::Pass pass : kinds) {
      for (RenderPassRequest& request : context->requests->requests) {
        RenderPassInstance instance;
        instance.request = &request;
        instance.pass = pass;
        instance.camera = pass == Renderer::Shadowmap ? shadow_camera : camera;
        instance.view = translation(1, 2, 3);
        instance.projection = translation(4, 5, 6);
        passes->instances.push_back(instance);
      }
    }
  }
  std::vector<Renderer::Pass> kinds = {Renderer::Geometry};
  Camera* camera = nullptr;
  Camera* shadow_camera = nullptr;
  DeferredContext* handed = nullptr;  // the context of the last collection
};

}  // namespace rendertest
