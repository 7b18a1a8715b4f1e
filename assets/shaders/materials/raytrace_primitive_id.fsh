// The raytracer's primitive-id pass: from every stencil-marked G-buffer pixel one
// secondary ray (rt_setup.ray_kind) is traced through the partition; the pass
// writes the ray's direction and the hit face (raytrace_trace.glsl).
#include "raytrace_trace.glsl"

uniform sampler2D sTextureDepth;  // the depth copy (r32f)
layout(r32ui) uniform readonly uimage2D imNormalMaterial;

layout(location = 0) out vec4 out_hit;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float depth = texelFetch(sTextureDepth, p, 0).r;
  if (depth >= 1.0) {
    out_hit = vec4(0.0, 0.0, 0.0, rt_no_hit());
    return;
  }
  vec3 position = rt_pixel_world(p, depth);
  vec3 normal = rt_unpack_normal(imageLoad(imNormalMaterial, p).r);
  vec3 origin;
  vec3 direction;
  rt_secondary_ray(position, normal, rt_setup.ray_kind, origin, direction);
  RtHit hit = rt_trace(origin, direction, rt_setup.secondary_range);
  out_hit = vec4(direction, hit.hit ? float(hit.face) : rt_no_hit());
}
