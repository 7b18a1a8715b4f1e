// Shading of a traced hit for the raytracer's passes: the hit surface's material
// record (its partition slot's draw record; the vertex colour without one), lit by
// a constant ambient term and the frame's lights (Lambert), plus its emission. Spot
// and point lights fall off as the deferred lighting pass has them (inverse square,
// windowed by the range, the spot's cone), so that a reflection is lit like the
// surface it mirrors. Rays that hit nothing take the environment.
#ifndef RAYTRACE_SHADE_GLSL
#define RAYTRACE_SHADE_GLSL

#include "raytrace_trace.glsl"
#include "raytrace_material_table.glsl"

// One record of the frame's light list (736 bytes).
struct RtLightRecord {
  vec4 color;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec4 dimensions;
  vec4 intensity_range_cone_roughness;
  vec4 rest[39];
};
layout(std140) uniform LightPropertiesBuffer { RtLightRecord lights[16]; } rt_lights;

uniform samplerCube s_reflection;

#define RT_AMBIENT 0.25
#define RT_LIGHT_SPOT 0x2u
#define RT_LIGHT_LOCAL 0x80u
#define RT_LIGHT_CUBE_FACE 0x100u

vec3 rt_environment(vec3 direction) { return texture(s_reflection, direction).rgb * rt_setup.envmap_intensity; }

// The material record of a hit face's surface; a face of a slot without draw
// record gets the vertex colour as diffuse and no emission.
RtMaterialRecord rt_hit_material(TransformedTriangle tri, vec2 bary) {
  RtMaterialRecord m = rt_material(0u);
  int record = tri.slot < transformed_slot_capacity() ? transformed_locations[tri.slot].draw_record : -1;
  if (record > 0) {
    m = rt_material(uint(record));
  } else {
    m.diffuse = transformed_triangle_color(tri, bary).rgb;
    m.emissive = vec3(0.0);
    m.emissive_factor = 1.0;
    m.flags = 0u;
  }
  return m;
}

// One light's Lambert term at a hit. The record's flags word sits at byte 116
// (rest[0].y); a point light's cube face keeps to its face's frustum (the first
// cascade's view-projection, rows at byte 480), so that its six records light a
// point once.
vec3 rt_light_radiance(RtLightRecord light, vec3 position, vec3 normal) {
  uint flags = floatBitsToUint(light.rest[0].y);
  vec3 l = -light.direction.xyz;
  float strength = light.intensity_range_cone_roughness.x;
  if ((flags & RT_LIGHT_LOCAL) != 0u) {
    vec3 to_light = light.position.xyz - position;
    float d = length(to_light);
    l = to_light / max(d, 1e-6);
    float ratio = d / max(light.intensity_range_cone_roughness.y, 1e-6);
    float window = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
    strength *= window * window / max(d * d, 1e-4);
    if ((flags & RT_LIGHT_CUBE_FACE) != 0u) {
      vec4 p = vec4(position, 1.0);
      vec4 clip = vec4(dot(light.rest[23], p), dot(light.rest[24], p), dot(light.rest[25], p), dot(light.rest[26], p));
      bool inside = clip.w > 0.0 && all(lessThanEqual(abs(clip.xy / clip.w), vec2(1.0)));
      strength *= inside ? 1.0 : 0.0;
    } else if ((flags & RT_LIGHT_SPOT) != 0u) {
      float outer = light.intensity_range_cone_roughness.z;
      float inner = min(outer + 0.05 * (1.0 - outer) + 1e-4, 1.0);
      strength *= smoothstep(outer, inner, dot(-l, light.direction.xyz));
    }
  }
  return light.color.rgb * strength * max(dot(normal, l), 0.0) / 3.14159265;
}

vec3 rt_shade_hit(TransformedTriangle tri, vec2 bary, vec3 direction, out RtMaterialRecord m, out vec3 normal) {
  m = rt_hit_material(tri, bary);
  normal = transformed_triangle_shading_normal(tri, bary);
  // The side the ray came from is the face's (geometric) side: a smooth normal
  // near an edge may lean along the ray while the face looks at it, and turning
  // it round there would light the face from behind.
  vec3 face = transformed_triangle_normal(tri);
  if (dot(face, direction) > 0.0) face = -face;
  if (dot(normal, face) < 0.0) normal = -normal;
  vec3 lit = vec3(RT_AMBIENT);
  uint count = min(rt_setup.light_count, 16u);
  vec3 position = transformed_triangle_point(tri, bary);
  for (uint i = 0u; i < count; ++i) {
    lit += rt_light_radiance(rt_lights.lights[i], position, normal);
  }
  return m.diffuse * lit + m.emissive * m.emissive_factor;
}

#endif
