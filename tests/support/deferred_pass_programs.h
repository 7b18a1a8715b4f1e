// The programs of the deferred renderer's own passes, for suites that run those
// passes without a scene player (the scene player's pass table makes them in the
// program: scene_passes_make_programs). Call after deferred_framebuffers_create.
#pragma once

#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_voxel_lighting.h"

namespace testenv {

inline void make_deferred_pass_programs() {
  volumetric_fog_setup();
  voxel_lighting_setup();
  gtao_setup();
  deferred_lighting_setup();
  deferred_composite_setup();
}

}  // namespace testenv
