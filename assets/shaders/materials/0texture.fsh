// Surface materials. By pass:
//   DEFERRED_PASS   the G-buffer: albedo, packed normal, metalness / roughness /
//                   material tags, emissive
//   SHADOWMAP_PASS  depth only
//   GEOMETRY_PASS   the partition's transformed geometry (the geometry stage
//                   writes it); nothing is shaded
//   otherwise       one colour (blended particles, grid visualisation)
// A blended-particle renderer builds its variant with BLENDED_PARTICLES_PASS: its
// "Deferred" draws go to the particle target, one colour added with one/one
// blending and alpha 0, so the transmittance of what lies behind stays as it is.
#include "material_fragment.glsl"

#if defined(GEOMETRY_PASS) || defined(SHADOWMAP_PASS)
void main() {
  if (material_surface().discarded) {
    discard;
  }
}
#elif defined(DEFERRED_PASS) && !defined(BLENDED_PARTICLES_PASS)
layout(location = 0) out vec4 out_albedo;
layout(location = 1) out uint out_normal;
layout(location = 2) out uvec4 out_material;
layout(location = 3) out vec4 out_emissive;

void main() {
  SurfaceValues s = material_surface();
  if (s.discarded) {
    discard;
  }
#if defined(VISUALIZE_VOXELIZATION_GRID)
  s.albedo.rgb *= 0.5 + 0.5 * abs(s.normal);
#endif
  out_albedo = s.albedo;
  out_normal = pack_normal(s.normal);
  out_material = uvec4(uint(clamp(s.metalness, 0.0, 1.0) * 65535.0), uint(clamp(s.roughness, 0.0, 1.0) * 65535.0),
                       base_material.tag_mask, uint(max(base_material.draw_index, 0)));
  out_emissive = vec4(s.emissive, 1.0);
}
#else
layout(location = 0) out vec4 out_color;

void main() {
  SurfaceValues s = material_surface();
  if (s.discarded) {
    discard;
  }
#if defined(VISUALIZE_RAYTRACE_GRID)
  s.albedo.rgb = 0.5 + 0.5 * s.normal;
#endif
#if defined(BLENDED_PARTICLES_PASS)
  out_color = vec4((s.albedo.rgb + s.emissive) * s.albedo.a, 0.0);
#else
  out_color = vec4(s.albedo.rgb + s.emissive, s.albedo.a);
#endif
}
#endif
