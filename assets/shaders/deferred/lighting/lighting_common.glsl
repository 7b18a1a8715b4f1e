// The G-buffer inputs and blocks of the lighting passes.
#ifndef LIGHTING_COMMON_GLSL
#define LIGHTING_COMMON_GLSL

#include "../deferred_common.glsl"

layout(std140) uniform DeferredRenderLightsParamsBuffer {
  vec2 jitter;
  vec2 size;  // of the G-buffer
  int light_count;
  float envmap_intensity;
  float raytrace_scale;
  float rt_strength;
} lights_params;

uniform sampler2D sDepth;
uniform usampler2D sNormalMaterial;
uniform sampler2D sAlbedo;
uniform usampler2D sMetalnessRoughnessMaterialTags;

// False for background pixels (nothing drawn: depth 1).
bool read_surface(ivec2 pixel, out Surface s) {
  float depth = texelFetch(sDepth, pixel, 0).r;
  if (depth >= 1.0) {
    return false;
  }
  s.position = world_position(pixel, lights_params.size, depth);
  s.normal = unpack_normal(texelFetch(sNormalMaterial, pixel, 0).r);
  s.view = normalize(basic_params.position - s.position);
  s.albedo = texelFetch(sAlbedo, pixel, 0).rgb;
  uvec4 m = texelFetch(sMetalnessRoughnessMaterialTags, pixel, 0);
  s.metalness = float(m.x) / 65535.0;
  s.roughness = float(m.y) / 65535.0;
  s.tags = m.z;
  s.draw_index = m.w;
  return true;
}

#endif
