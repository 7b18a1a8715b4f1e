/*
 * Runs the test resets of a row of renderer modules in a fixed sequence and ends with the
 * sequencer layer's, so a single call covers this layer and what lies below it. It keeps no state
 * and does no cleanup itself; each module clears its own.
 */
#include "engine/renderer/renderer_state_reset.h"

#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/renderer/wireframe_overlay.h"
#include "sequencer/sequencer_state_reset.h"

// A reset added for another renderer module belongs above the final call, since its cleanup may
// still reach into the sequencer layer.
void renderer_layer_test_reset() {
  raytracer_partition_test_reset();
  frame_renderer_test_reset();
  scene_hierarchy_test_reset();
  pass_order_test_reset();
  ui_requests_test_reset();
  wireframe_overlay_test_reset();
  node_bindings_test_reset();
  instance_buffers_test_reset();
  deferred_composite_test_reset();
  deferred_lighting_test_reset();
  deferred_targets_test_reset();  // also fog, ambient occlusion and voxel lighting
  deferred_services_test_reset();
  // The layers below go after this one: its modules still release into them.
  sequencer_layer_test_reset();
}
