// Helpers of the suites that render whole project frames through the scene nodes:
// the reset of every module such a frame touches, and the layer the player shows.
#pragma once

#include "engine/api/indirect_args.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "engine/scene/skinning.h"
#include "system/render_size.h"

namespace scenetest {

// Every module a rendered project frame touches, back to its start (after the
// suite has dropped its deferred context and its own nodes' state).
inline void reset_frame_modules() {
  deferred_composite_test_reset();
  deferred_lighting_test_reset();
  deferred_targets_test_reset();
  node_bindings_test_reset();
  skinning_test_reset();
  gltf_gpu_test_reset();
  geometry_test_reset();
  materials_test_reset();
  transient_pools_test_reset();
  indirect_args_test_reset();  // its builder programs go with the shader pipeline
  render_size_test_reset();
  frame_renderer_test_reset();
  scene_hierarchy_test_reset();
  pass_order_test_reset();
  ui_requests_test_reset();
  node_types_test_reset();
  project_test_reset();
  graph_manager_test_reset();
  CvarTreeTestReset();
}

// The layer the player copies: the last one, in registry order, that is not hidden.
inline const LayerResource* shown_layer() {
  const LayerResource* shown = nullptr;
  for (Resource* r : layer_resources_collect()) {
    const auto* layer = static_cast<const LayerResource*>(r);
    if (!layer->hidden) shown = layer;
  }
  return shown;
}

}  // namespace scenetest
