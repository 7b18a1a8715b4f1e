// Depth of field, first pass: the signed circle of confusion (red) and the view
// distance (green) of every pixel, at the source's size.
#version 450

#include "post_common.glsl"
#include "depth_of_field_common.glsl"

layout(location = 0) out vec4 out_coc_depth;

void main() {
  vec2 uv = gl_FragCoord.xy / vec2(textureSize(sColor, 0));
  float z = dof_view_depth(textureLod(sDepth, uv, 0.0).r);
  out_coc_depth = vec4(dof_coc(z), z, 0.0, 1.0);
}
