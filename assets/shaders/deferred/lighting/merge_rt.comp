// Merges the raytracer's shaded reflections and transparency into the lit image:
// reflections replace the image-based specular of reflective pixels in proportion
// to "RT Strength", transparency is blended by its alpha. Runs only when a
// raytracer made its images this frame.
#version 450

#include "lighting_common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(rgba16f) uniform image2D imTarget;
uniform sampler2D sIBL;
uniform sampler2D sRaytraceReflection;
uniform sampler2D sRaytraceTransparency;

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(imTarget);
  if (pixel.x >= size.x || pixel.y >= size.y) {
    return;
  }
  Surface s;
  if (!read_surface(pixel, s)) {
    return;
  }
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  vec4 lit = imageLoad(imTarget, pixel);
  vec4 reflection = texture(sRaytraceReflection, uv);
  vec4 transparency = texture(sRaytraceTransparency, uv);
  float weight = clamp(lights_params.rt_strength * reflection.a, 0.0, 1.0);
  vec3 ambient = texelFetch(sIBL, pixel, 0).rgb;
  vec3 specular = reflection.rgb * fresnel_f0(s);
  lit.rgb += weight * (specular - ambient * s.metalness);
  lit.rgb = mix(lit.rgb, transparency.rgb, clamp(transparency.a, 0.0, 1.0));
  imageStore(imTarget, pixel, vec4(max(lit.rgb, vec3(0.0)), lit.a));
}
