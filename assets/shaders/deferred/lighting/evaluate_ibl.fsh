// Image-based lighting for every drawn pixel (ambient_light.glsl), the full-screen
// form of the ambient pass. Background pixels get 0.
#version 450

#include "lighting_common.glsl"
#include "ambient_light.glsl"

layout(location = 0) in vec3 v_view_ray;
layout(location = 0) out vec4 out_color;

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  Surface s;
  if (!read_surface(pixel, s)) {
    out_color = vec4(0.0);
    return;
  }
  out_color = vec4(ambient_light(pixel, s), 1.0);
}
