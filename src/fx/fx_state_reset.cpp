/*
 * Returns the stateful parts of the effects layer to a starting point by calling the test reset
 * each module exposes, one after another. It keeps no state of its own: the modules own what is
 * reset, and two hooks are cleared directly through their accessors. Control then passes to the
 * sequencer layer's reset, which has to come last.
 */
#include "fx/fx_state_reset.h"

#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "fx/geometry/modifier_factor_store.h"
#include "fx/geometry/primitivefx.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/instancing/instancingimagefx.h"
#include "fx/instancing/instancinglightfx.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlemodifierprimitiveconstraintfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/raytracing/raytracer_trace.h"
#include "fx/raytracing/raytracerfx.h"
#include "fx/raytracing/voxelization_passes.h"
#include "fx/raytracing/voxelizationfx.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "fx/texture/gbuffer_generator.h"
#include "fx/texture/post_node.h"
#include "fx/texture/postscreenshotfx.h"
#include "sequencer/sequencer_state_reset.h"

// Takes no argument and reports nothing, so a module is covered only if its call is listed here. A
// new module's call belongs above the sequencer reset at the end.
void fx_layer_test_reset() {
  sceneplayer_test_reset();
  sceneplayer_passes_test_reset();
  shadow_capture_test_reset();
  particle_container_test_reset();
  ribbon_renderer_test_reset();
  primitive_constraint_test_reset();
  geometry_copy_deform_test_reset();
  geometry_create_attribute_test_reset();
  geometry_mirror_test_reset();
  geometry_rebuild_normals_test_reset();
  geometry_subdivide_test_reset();
  evaluate_and_store_test_reset();
  primitive_cache_test_reset();
  instancing_image_test_reset();
  instancing_light_test_reset();
  instancing_partition_test_reset();
  postscreenshot_test_reset();
  post_programs_test_reset();
  gbuffer_generators_test_reset();
  raytracer_trace_test_reset();
  raytracer_test_reset();
  voxelization_test_reset();
  voxelizer_programs_test_reset();
  // Installed by the wiring.
  material_node_export_prompt() = nullptr;
  // The accessor gives access to the stored hook, so assigning to its result replaces the hook
  // itself.
  gltf_node_placement_hook() = nullptr;
  // The layers below go after this one: its modules still release into them.
  sequencer_layer_test_reset();
}
