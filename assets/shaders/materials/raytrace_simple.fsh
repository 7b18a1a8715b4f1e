// Raytrace materials. RAYTRACE_PASS shades the surface with the frame's lights
// into one colour; SHADOWMAP_PASS writes depth only. PROXY_PASS_STENCIL_PRIMID is
// the raytracer's full-screen legacy pass (raytrace_proxy.glsl).
#ifdef PROXY_PASS_STENCIL_PRIMID
#include "raytrace_proxy.glsl"
#else
#include "material_fragment.glsl"

#if defined(SHADOWMAP_PASS) || defined(GEOMETRY_PASS)
void main() {
  if (material_surface().discarded) {
    discard;
  }
}
#else
layout(location = 0) out vec4 out_color;

#ifdef LIGHT_PROPERTIES_BINDING
// One record of the frame's light list (736 bytes); unused records are black.
struct LightRecord {
  vec4 color;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec4 dimensions;
  vec4 intensity_range_cone_roughness;
  vec4 rest[39];
};
layout(std140) uniform LightPropertiesBuffer { LightRecord lights[16]; } light_properties;
#endif

void main() {
  SurfaceValues s = material_surface();
  if (s.discarded) {
    discard;
  }
  vec3 lit = vec3(0.25 * max(dot(s.normal, normalize(transform_params.camera_position - v_world_position)), 0.0));
#ifdef LIGHT_PROPERTIES_BINDING
  for (int i = 0; i < 16; ++i) {
    LightRecord light = light_properties.lights[i];
    lit += light.color.rgb * light.intensity_range_cone_roughness.x * max(dot(s.normal, -light.direction.xyz), 0.0);
  }
#endif
  out_color = vec4(s.albedo.rgb * lit + s.emissive, s.albedo.a);
}
#endif
#endif
