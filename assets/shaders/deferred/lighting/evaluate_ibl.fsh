// Image-based lighting: the ambient light of the environment map for every drawn
// pixel (diffuse from the map's last mip, specular from the mip of the surface's
// roughness with the split-sum BRDF table), scaled by the envmap intensity and the
// ambient occlusion. Background pixels get 0.
#version 450

#include "lighting_common.glsl"

uniform samplerCube sEnviromentMap;
uniform sampler2D s_BRDF;
uniform sampler2D sScreenSpaceOcclusion;
uniform sampler2D sVoxelOcclusion;

layout(location = 0) in vec3 v_view_ray;
layout(location = 0) out vec4 out_color;

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  Surface s;
  if (!read_surface(pixel, s)) {
    out_color = vec4(0.0);
    return;
  }
  float mips = float(textureQueryLevels(sEnviromentMap) - 1);
  float r = perceptual_roughness(s.roughness);
  float n_dot_v = max(dot(s.normal, s.view), 1e-4);
  vec3 reflected = reflect(-s.view, s.normal);
  vec3 irradiance = textureLod(sEnviromentMap, s.normal, mips).rgb;
  vec3 radiance = textureLod(sEnviromentMap, reflected, r * mips).rgb;
  vec2 brdf = texture(s_BRDF, vec2(n_dot_v, r)).rg;
  float occlusion = texelFetch(sScreenSpaceOcclusion, pixel, 0).r * texelFetch(sVoxelOcclusion, pixel, 0).r;
  vec3 diffuse = (1.0 - s.metalness) * s.albedo * irradiance;
  vec3 specular = radiance * (fresnel_f0(s) * brdf.x + brdf.y);
  out_color = vec4((diffuse + specular) * lights_params.envmap_intensity * occlusion, 1.0);
}
