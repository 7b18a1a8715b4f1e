// The volume function of volume instancing: a value per point of the boundary box,
// where an instance is placed when it is above "Function Threshold". `q` is the
// point in box units (the box spans -1 .. 1 on every axis); `function_scale`
// multiplies the value. This one is a sphere inscribed in the box: the scale at the
// centre, falling to 0 on the box's inscribed ellipsoid and below it outside.
//
// Edit this file to change the shape; its gradient orients the instances.
#ifndef VOLUME_FUNCTION_GLSL
#define VOLUME_FUNCTION_GLSL

float volume_function(vec3 q, float function_scale) { return function_scale * (1.0 - length(q)); }

#endif
