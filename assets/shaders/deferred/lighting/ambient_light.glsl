// Image-based lighting: the ambient light of the environment map on one G-buffer
// surface (diffuse from the map's last mip, specular from the mip of the surface's
// roughness with the split-sum BRDF table), scaled by the envmap intensity and the
// ambient occlusion. Shared by the full-screen ambient pass and the tiled one.
#ifndef AMBIENT_LIGHT_GLSL
#define AMBIENT_LIGHT_GLSL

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
  float occlusion = texelFetch(sScreenSpaceOcclusion, pixel, 0).r * texelFetch(sVoxelOcclusion, pixel, 0).r;
  vec3 diffuse = (1.0 - s.metalness) * s.albedo * irradiance;
  vec3 specular = radiance * (fresnel_f0(s) * brdf.x + brdf.y);
  return (diffuse + specular) * lights_params.envmap_intensity * occlusion;
}

#endif
