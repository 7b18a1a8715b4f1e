// Helpers of the suites that render whole project frames through the scene nodes:
// the reset of every module such a frame touches, the layer the player shows, and
// the fixture that sets up and takes down such a frame's world.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/geometry.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "engine/scene/skinning.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "support/deferred_scene_env.h"
#include "support/gpu_process_state.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"

namespace scenetest {

// The layer the player copies: the last one, in registry order, that is not hidden.
inline const LayerResource* shown_layer() {
  const LayerResource* shown = nullptr;
  for (Resource* r : layer_resources_collect()) {
    const auto* layer = static_cast<const LayerResource*>(r);
    if (!layer->hidden) shown = layer;
  }
  return shown;
}

// Stands in for the scene player: updates the nodes it is given (in order), builds
// the frame's material table and schedules every request in each pass of `kinds`,
// seen from the camera, the "Shadowmap" passes from the light (from nowhere
// without one). With `shadow_pass_when_lit`, a light adds a "Shadowmap" pass.
class StandInPlayer : public EngineComponent {
 public:
  StandInPlayer() : EngineComponent(0, "Player") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return false; }
  void Process(RenderPassRequestList* list, Timestep step) override {
    for (EngineComponent* c : nodes) process_engine_component(list, c, step, frame_stamp_current());
  }
  void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) override {
    deferred_material_table_build();
    std::vector<Renderer::Pass> scheduled = kinds;
    if (shadow_pass_when_lit && light &&
        std::find(scheduled.begin(), scheduled.end(), Renderer::Shadowmap) == scheduled.end()) {
      scheduled.push_back(Renderer::Shadowmap);
    }
    for (Renderer::Pass pass : scheduled) {
      for (RenderPassRequest& request : context->requests->requests) {
        RenderPassInstance instance;
        instance.request = &request;
        instance.pass = pass;
        Camera* c = pass == Renderer::Shadowmap ? static_cast<Camera*>(light) : camera;
        instance.camera = c;
        instance.view = c ? c->view : Matrix{};
        instance.projection = c ? c->projection : Matrix{};
        passes->instances.push_back(instance);
      }
    }
  }
  std::vector<EngineComponent*> nodes;
  std::vector<Renderer::Pass> kinds = {Renderer::Geometry, Renderer::Deferred};
  bool shadow_pass_when_lit = false;
  Camera* camera = nullptr;
  Light* light = nullptr;
};

// The world of a rendered project frame: the deferred world of DeferredSceneTest
// (the material shaders, the builtin material roots, the shaders a deferred frame
// reads) at the suite's size with a fresh current project "p" that is also listed,
// and the scene node types. Suites start it from their SetUp; TearDown takes it
// all down (the suite's own state first, through release_frame_state) and resets
// every module a frame touched.
class SceneFrameTest : public DeferredSceneTest {
 protected:
  void start_frame_world(int width, int height, std::initializer_list<const char*> extra_assets = {}) {
    ASSERT_NO_FATAL_FAILURE(start_deferred_world({"p", width, height, true, extra_assets}));
    project_list().push_back(project_);
    register_scene_nodes();
  }

  // Everything start_frame_world made, the suite's objects and geometries, and what
  // the frames left behind in the modules, goes. Safe to call twice.
  void end_frame_world() {
    gputest::wait_idle();
    if (project_) graphtest::delete_components(project_);
    for (Object* o : objects_) delete o;
    for (GeometryInformation* g : geometries_) geometry_destroy(g);
    objects_.clear();
    geometries_.clear();
    gputest::advance_frames(2);
    release_frame_state();
    context_.reset();
    gputest::process_state_reset();
    project_ = nullptr;
  }

  void TearDown() override {
    end_frame_world();
    DeferredSceneTest::TearDown();
  }

  // What the suite made itself, dropped once the frames are done and before the
  // deferred context goes; every module's process-wide state goes after it, with
  // the one process reset.
  virtual void release_frame_state() {}

  // `frames` project frames at 60 per second from time 0, each waited for; the
  // project is shown when the timeline shows it, as the frame driver says.
  void render(int frames) {
    for (int f = 0; f < frames; ++f) {
      cached_texture_release_all();
      const bool shown = GetCurrentProject() == project_;
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, f / 60.0f, false}, shown);
      gputest::wait_idle();
    }
  }

  // A node of the type, added to the project.
  EngineComponent* create(const char* key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(key), name);
    if (c) {
      project_->components->push_back(c);
      graph_structure_changed();
    }
    return c;
  }
  // Sets a parameter (found anywhere under the node's branch) and tells its owner.
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values,
                  const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    if (text) cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  std::vector<Object*> objects_;
};

}  // namespace scenetest
