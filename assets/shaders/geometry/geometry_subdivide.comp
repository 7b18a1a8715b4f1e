#version 460
// One step of subdivision: every triangle into 4 by its edge midpoints (see
// geometry_subdivide_common.glsl).
#include <shaders/geometry/geometry_subdivide_common.glsl>
