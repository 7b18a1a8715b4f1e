// The program of a new raymarching node: a sphere filling the unit box, its
// radius set by "Param1" (0.5 while that is 0 or less). Copy it, point the node's
// "path" at the copy and change raymarch_map (and optionally raymarch_surface, see
// shaders/raymarch/raymarch_common.glsl).
#note rename Param1 Radius
#include <shaders/raymarch/raymarch_common.glsl>

float raymarch_map(vec3 p) {
  float radius = raymarch.params.x > 0.0 ? raymarch.params.x : 0.5;
  return length(p) - radius;
}
