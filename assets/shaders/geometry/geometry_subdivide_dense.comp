#version 460
// One step of dense subdivision: every triangle into 9 by the thirds of its
// edges and its centroid (see geometry_subdivide_common.glsl).
#define SUBDIVIDE_DENSE
#include <shaders/geometry/geometry_subdivide_common.glsl>
