// The raytracer's legacy full-screen pass, drawn with its bounce variants of
// "raytrace_simple" (MAX_BOUNCES) on the stencil of the reflective pixels: each
// pixel's reflection ray is traced through the partition and followed over
// reflective surfaces for up to MAX_BOUNCES hits; what it gathers, weighted by the
// pixel's Fresnel reflectance at normal incidence, is written with alpha 1. The
// glass variant (GLASS_REFLECTION_PASS) does the same for transparent pixels with
// one hit, for their surface reflection.
#include "raytrace_shade.glsl"

#ifndef MAX_BOUNCES
#define MAX_BOUNCES 1
#endif

uniform sampler2D sTextureDepth;  // the depth copy (r32f)
layout(r32ui) uniform readonly uimage2D imNormalMaterial;
layout(rgba32ui) uniform readonly uimage2D imMetalnessRoughnessMaterialTags;
layout(rgba16f) uniform readonly image2D imAlbedo;

layout(location = 0) out vec4 out_color;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float depth = texelFetch(sTextureDepth, p, 0).r;
  uvec4 tags = imageLoad(imMetalnessRoughnessMaterialTags, p);
#ifdef GLASS_REFLECTION_PASS
  const int bounces = 1;
  if (tags.w == 0u || (rt_material(tags.w).flags & RT_MATERIAL_TRANSPARENT) == 0u) {
    discard;
  }
#else
  const int bounces = MAX_BOUNCES;
#endif
  if (depth >= 1.0) {
    discard;
  }
  vec3 normal = rt_unpack_normal(imageLoad(imNormalMaterial, p).r);
  vec3 origin;
  vec3 direction;
  rt_secondary_ray(rt_pixel_world(p, depth), normal, 33, origin, direction);
  vec3 gathered = vec3(0.0);
  vec3 throughput = vec3(1.0);
  for (int bounce = 0; bounce < bounces; ++bounce) {
    RtHit hit = rt_trace(origin, direction, rt_setup.secondary_range);
    if (!hit.hit) {
      gathered += throughput * rt_environment(direction);
      break;
    }
    TransformedTriangle tri = transformed_triangle(hit.face);
    RtMaterialRecord m;
    vec3 hit_normal;
    gathered += throughput * rt_shade_hit(tri, hit.bary, direction, m, hit_normal);
    if ((m.flags & RT_MATERIAL_REFLECTIVE) == 0u) break;
    throughput *= mix(vec3(0.04), m.diffuse, clamp(m.metalness, 0.0, 1.0));
    vec3 hit_point = origin + direction * hit.t;
    direction = normalize(reflect(direction, hit_normal));
    origin = hit_point + hit_normal * max(hit.t, 1.0) * 1e-4;
  }
  float metalness = float(tags.x) / 65535.0;
  vec3 albedo = imageLoad(imAlbedo, p).rgb;
  vec3 f0 = mix(vec3(0.04), albedo, metalness);
  out_color = vec4(gathered * f0, 1.0);
}
