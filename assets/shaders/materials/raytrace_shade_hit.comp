// The raytracer's shade-hit pass: every pixel whose hit texture holds a ray (a
// non-zero direction) gets the shaded colour of the face it hit, or the
// environment along the ray when it hit nothing; alpha 1. Other pixels get 0.
#version 450

#include "raytrace_shade.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(rgba32f) uniform readonly image2D imHitDirectionPrimitiveID;
layout(r32ui) uniform readonly uimage2D imNormalMaterial;
uniform sampler2D sTextureDepth;
layout(rgba16f) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(imTarget);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec4 hit = imageLoad(imHitDirectionPrimitiveID, p);
  vec4 colour = vec4(0.0);
  if (dot(hit.xyz, hit.xyz) > 0.25) {
    vec3 direction = normalize(hit.xyz);
    colour = vec4(rt_environment(direction), 1.0);
    float depth = texelFetch(sTextureDepth, p, 0).r;
    if (rt_is_hit(hit.a) && depth < 1.0) {
      TransformedTriangle tri = transformed_triangle(uint(hit.a));
      vec3 origin;
      vec3 ray;
      rt_secondary_ray(rt_pixel_world(p, depth), rt_unpack_normal(imageLoad(imNormalMaterial, p).r), rt_setup.ray_kind,
                       origin, ray);
      float t;
      vec2 bary;
      if (!rt_triangle_hit(origin, direction, tri, t, bary)) bary = vec2(1.0 / 3.0);
      RtMaterialRecord m;
      vec3 normal;
      colour = vec4(rt_shade_hit(tri, bary, direction, m, normal), 1.0);
    }
  }
  imageStore(imTarget, p, colour);
}
