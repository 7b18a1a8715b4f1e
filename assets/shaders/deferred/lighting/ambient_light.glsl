// Image-based lighting: the ambient light of the environment map on one G-buffer
// surface (diffuse from the map's last mip, specular from the mip of the surface's
// roughness with the split-sum BRDF table), scaled by the envmap intensity and the
// ambient occlusion. Shared by the full-screen ambient pass and the tiled one.
//
// The occlusion is weighed by the scene player's set-up block: the screen-space
// occlusion to the power "SSAO Intensity" (0: none), the voxel occlusion (r diffuse,
// g specular visibility) mixed in by "VX Occlusion Strength" (0: none). The diffuse
// light takes both; the specular light its voxel share and the screen-space one,
// which "SSAO Specular From Diffuse" turns from the diffuse value into one derived
// from it for the view angle and roughness.
#ifndef AMBIENT_LIGHT_GLSL
#define AMBIENT_LIGHT_GLSL

#include "../composite_setup.glsl"

uniform samplerCube sEnviromentMap;
uniform sampler2D s_BRDF;
uniform sampler2D sScreenSpaceOcclusion;
uniform sampler2D sVoxelOcclusion;

vec3 ambient_light(ivec2 pixel, Surface s) {
  float mips = float(textureQueryLevels(sEnviromentMap) - 1);
  float r = perceptual_roughness(s.roughness);
  float n_dot_v = max(dot(s.normal, s.view), 1e-4);
  vec3 reflected = reflect(-s.view, s.normal);
  vec3 irradiance = textureLod(sEnviromentMap, s.normal, mips).rgb;
  vec3 radiance = textureLod(sEnviromentMap, reflected, r * mips).rgb;
  vec2 brdf = textureLod(s_BRDF, vec2(n_dot_v, r), 0.0).rg;
  float ssao = clamp(texelFetch(sScreenSpaceOcclusion, pixel, 0).r, 0.0, 1.0);
  float screen = composite_setup.ssao_intensity > 0.0 ? pow(max(ssao, 1e-6), composite_setup.ssao_intensity) : 1.0;
  vec2 voxel = clamp(texelFetch(sVoxelOcclusion, pixel, 0).rg, vec2(0.0), vec2(1.0));
  vec2 voxel_weighed = mix(vec2(1.0), voxel, clamp(composite_setup.vx_occlusion_strength, 0.0, 1.0));
  float diffuse_occlusion = screen * voxel_weighed.x;
  // The screen-space occlusion of the specular light: the diffuse value itself, or by
  // "SSAO Specular From Diffuse" the value derived from it for the view angle and
  // roughness (open at grazing views, tighter on glossy surfaces).
  float derived = clamp(pow(n_dot_v + screen, exp2(-16.0 * r - 1.0)) - 1.0 + screen, 0.0, 1.0);
  float specular_occlusion =
      voxel_weighed.y * mix(screen, derived, clamp(composite_setup.ssao_specular_from_diffuse, 0.0, 1.0));
  vec3 diffuse = (1.0 - s.metalness) * s.albedo * irradiance;
  vec3 specular = radiance * (fresnel_f0(s) * brdf.x + brdf.y);
  return (diffuse * diffuse_occlusion + specular * specular_occlusion) * lights_params.envmap_intensity;
}

#endif
