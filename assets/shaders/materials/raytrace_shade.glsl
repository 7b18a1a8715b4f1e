// Shading of a traced hit for the raytracer's passes: the hit surface's material
// record (its partition slot's draw record; the vertex colour without one), lit by
// a constant ambient term and the frame's lights (Lambert), plus its emission. Rays that hit
// nothing take the environment.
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

vec3 rt_shade_hit(TransformedTriangle tri, vec2 bary, vec3 direction, out RtMaterialRecord m, out vec3 normal) {
  m = rt_hit_material(tri, bary);
  normal = transformed_triangle_shading_normal(tri, bary);
  if (dot(normal, direction) > 0.0) normal = -normal;
  vec3 lit = vec3(RT_AMBIENT);
  uint count = min(rt_setup.light_count, 16u);
  for (uint i = 0u; i < count; ++i) {
    RtLightRecord light = rt_lights.lights[i];
    lit += light.color.rgb * light.intensity_range_cone_roughness.x * max(dot(normal, -light.direction.xyz), 0.0) /
           3.14159265;
  }
  return m.diffuse * lit + m.emissive * m.emissive_factor;
}

#endif
