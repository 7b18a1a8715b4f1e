/*
 * Puts the scene layer back to its starting state for tests by running its modules' own reset
 * hooks in a fixed order.
 */
#include "engine/scene/scene_state_reset.h"

#include "engine/scene/builtin_textures.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "engine/scene/skinning.h"

void scene_layer_test_reset() {
  skinning_test_reset();
  gltf_gpu_test_reset();
  geometry_test_reset();
  curve_texture_gpu_test_reset();
  gradient_texture_gpu_test_reset();
  builtin_textures_test_reset();
}
