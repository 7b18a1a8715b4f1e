// Every light of the frame's light list on the G-buffer, plus the ambient term
// of the image-based lighting pass: the lit image (light_shading.glsl has the
// shading). The full-screen form of the lights pass, for targets the tiled compute
// pass cannot write.
// Background pixels get 0, alpha included: the composite shows the background there.
#version 450

#include "lighting_common.glsl"
#include "light_shading.glsl"

uniform sampler2D sIBL;

layout(location = 0) in vec3 v_view_ray;
layout(location = 0) out vec4 out_color;

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  Surface s;
  if (!read_surface(pixel, s)) {
    out_color = vec4(0.0);
    return;
  }
  int count = clamp(lights_params.light_count, 0, 16);
  uint lights = count >= 16 ? 0xFFFFu : (1u << uint(count)) - 1u;
  out_color = vec4(texelFetch(sIBL, pixel, 0).rgb + shade_lights(s, lights), 1.0);
}
