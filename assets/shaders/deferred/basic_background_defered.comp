// The scene's background: every pixel nothing was drawn into (depth 1) gets the
// environment map seen along its view ray, blended towards the fog colour by
// "fog color blend". Pixels with geometry are left as the G-buffer pass wrote them.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform RenderBackgroundParamsBuffer {
  vec3 fog_color;
  float fog_color_blend;
} background;

uniform samplerCube sEnviromentMap;
uniform sampler2D sTextureDepth;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  float depth = texelFetch(sTextureDepth, p, 0).r;
  if (depth < 1.0) {
    return;
  }
  vec3 far_point = dispatch_world_position(p, 1.0);
  vec3 ray = far_point - deferred_params.position;
  float len = length(ray);
  vec3 direction = len > 0.0 ? ray / len : vec3(0.0, 0.0, 1.0);
  vec3 environment = textureLod(sEnviromentMap, direction, 0.0).rgb;
  vec3 colour = mix(environment, background.fog_color, clamp(background.fog_color_blend, 0.0, 1.0));
  imageStore(imTarget, p, vec4(colour, 1.0));
}
