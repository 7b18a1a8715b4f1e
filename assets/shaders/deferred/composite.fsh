// The deferred composite (a compute program): the lit image plus emissive, voxel
// lighting, raytraced and screen-space reflections (where nothing was drawn, the
// background that the background pass left in the albedo target), the distance and
// height fog, then volumetric fog (rgb in-scattered light, a transmittance: white is
// no fog), blended particles (rgb added, a transmittance of what lies behind), and,
// in the editor, the wireframe overlay and the debug views of the main viewport.
// COMPOSITE_SIMPLE (the player) leaves out the overlay and the debug views.
//
// The scene player's set-up block weighs each term (composite_setup.glsl); a
// strength of 0 turns its term off:
//   voxel light      vx x (albedo x "VX Illumination Strength" + "VX Illumination Base Strength")
//   occlusion        the lit image x mix(1, ao, "Occlusion Base Strength"), ao the
//                    screen-space occlusion to the power "SSAO Intensity" times the voxel
//                    occlusion weighed by "VX Occlusion Strength" (the ambient light in
//                    the lighting pass is occluded by the same ao)
//   reflections      raytraced x "RT Strength", screen-space x "SSR Strength"
//   fog              the fog colour over drawn pixels by 1 - exp(-d x density / "fog range"),
//                    the density 1 below y = 0 and falling to "fog height density" at
//                    "fog height" (distance_fog)
//   volumetric fog   transmittance to the power of the fog "Strength" (0 when its
//                    "Enabled" is off: no fog), in-scattered light x its "Intensity"
//   ambient, fill    albedo x ("ambient" + "fill" x the surface's facing towards the
//                    eye) x ao: a constant light from every side and a light from the
//                    camera that fills what the scene's lights leave dark
//   blend mode       "Additive" adds the particles' light; "Alpha Blend" also lets
//                    them cover what lies behind, by their brightness (the particle
//                    target is drawn additively and carries no coverage of its own)
#version 450

#include "deferred_params.glsl"
#include "composite_setup.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform CompositeParamsBuffer {
  float one;
  int debug_view;
  float raytrace_scale;
} composite_params;

uniform sampler2D sAlbedo;
uniform sampler2D sEmissive;
uniform sampler2D sShadow;
uniform sampler2D sSSR;
uniform sampler2D sVoxelLighting;
uniform sampler2D sVolumetricFog;
uniform sampler2D sParticles;
uniform sampler2D sRaytrace;
uniform sampler2D sTextureDepth;
uniform sampler2D sScreenSpaceOcclusion;
uniform sampler2D sVoxelOcclusion;
uniform usampler2D sNormalMaterial;
#ifndef COMPOSITE_SIMPLE
uniform usampler2D sMetalnessRoughnessMaterialTags;
uniform sampler2D sWireframeColor;
uniform sampler2D sDebug;
#endif
layout(rgba16f) uniform writeonly image2D imTarget;

vec3 unpack_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

#ifndef COMPOSITE_SIMPLE

vec3 tag_colour(uint tags) {
  uint h = tags * 2654435761u;
  return vec3(float(h & 255u), float((h >> 8) & 255u), float((h >> 16) & 255u)) / 255.0;
}

// What a debug view shows; false for view 0 (the picture itself).
bool debug_colour(int view, ivec2 p, vec3 lit, out vec3 colour) {
  vec4 albedo = texelFetch(sAlbedo, p, 0);
  uvec4 material = texelFetch(sMetalnessRoughnessMaterialTags, p, 0);
  vec4 occlusion = texelFetch(sVoxelOcclusion, p, 0);
  float ssao = texelFetch(sScreenSpaceOcclusion, p, 0).r;
  switch (view) {
    case 1: colour = albedo.rgb; return true;
    case 2: colour = texelFetch(sEmissive, p, 0).rgb; return true;
    case 3: colour = unpack_normal(texelFetch(sNormalMaterial, p, 0).r) * 0.5 + 0.5; return true;
    case 4: colour = vec3(float(material.y) / 65535.0); return true;
    case 5: colour = lit; return true;
    case 6: colour = texelFetch(sVoxelLighting, p, 0).rgb; return true;
    case 7: colour = lit + texelFetch(sVoxelLighting, p, 0).rgb * albedo.rgb; return true;
    case 8: colour = vec3(occlusion.r); return true;
    case 9: colour = vec3(occlusion.g); return true;
    case 10: colour = vec3(ssao); return true;
    case 11: colour = vec3(ssao * occlusion.r); return true;
    case 12: colour = vec3(float(material.x) / 65535.0, float(material.y) / 65535.0, 0.0); return true;
    case 13: colour = vec3(material.z != 0u ? 1.0 : 0.0); return true;
    case 14: colour = texelFetch(sRaytrace, ivec2(vec2(p) * composite_params.raytrace_scale), 0).rgb; return true;
    case 15: colour = vec3(0.0); return true;
    case 16: colour = texelFetch(sVolumetricFog, p, 0).rgb; return true;
    case 17: colour = texelFetch(sParticles, p, 0).rgb; return true;
    case 18: colour = tag_colour(material.z); return true;
    case 19: colour = texelFetch(sDebug, p, 0).rgb; return true;
  }
  return false;
}
#endif

// The diffuse occlusion of a pixel as the set-up block weighs it (1: none).
float weighted_occlusion(ivec2 p) {
  float ssao = clamp(texelFetch(sScreenSpaceOcclusion, p, 0).r, 0.0, 1.0);
  float screen = composite_setup.ssao_intensity > 0.0 ? pow(max(ssao, 1e-6), composite_setup.ssao_intensity) : 1.0;
  float voxel = clamp(texelFetch(sVoxelOcclusion, p, 0).r, 0.0, 1.0);
  return screen * mix(1.0, voxel, clamp(composite_setup.vx_occlusion_strength, 0.0, 1.0));
}

// The fog's density at height y relative to the ground's: 1 up to y = 0, then
// falling linearly to "fog height density" at "fog height" and staying there.
float fog_density_at(float y) {
  float h = composite_setup.fog_height;
  float ratio = h > 0.0 ? clamp(y / h, 0.0, 1.0) : 1.0;
  return mix(1.0, clamp(composite_setup.fog_height_density, 0.0, 1.0), ratio);
}

// The share of the fog colour over a drawn pixel: the ground's fog closes to
// 1 - 1/e over "fog range"; the density along the view ray is averaged over its
// heights (Simpson's rule on the camera, the middle and the pixel).
float distance_fog(ivec2 p) {
  if (!(composite_setup.fog_range > 0.0)) {
    return 0.0;
  }
  float depth = texelFetch(sTextureDepth, p, 0).r;
  vec3 world = dispatch_world_position(p, min(depth, 1.0));
  vec3 eye = deferred_params.position;
  float d = distance(world, eye);
  float density = (fog_density_at(eye.y) + 4.0 * fog_density_at(0.5 * (eye.y + world.y)) + fog_density_at(world.y)) / 6.0;
  float amount = 1.0 - exp(-d * density / composite_setup.fog_range);
  return isnan(amount) ? 0.0 : clamp(amount, 0.0, 1.0);
}

// The set-up block's constant "ambient" light and its "fill" light from the eye,
// reflected by the albedo of a drawn pixel (before occlusion).
vec3 ambient_and_fill(ivec2 p, vec3 albedo) {
  vec3 ambient = max(composite_setup.ambient.rgb, vec3(0.0));
  vec3 fill = max(composite_setup.fill.rgb, vec3(0.0));
  if (all(equal(ambient + fill, vec3(0.0)))) {
    return vec3(0.0);
  }
  vec3 n = unpack_normal(texelFetch(sNormalMaterial, p, 0).r);
  vec3 world = dispatch_world_position(p, min(texelFetch(sTextureDepth, p, 0).r, 1.0));
  vec3 to_eye = deferred_params.position - world;
  float facing = dot(to_eye, to_eye) > 0.0 ? max(dot(n, normalize(to_eye)), 0.0) : 1.0;
  return albedo * (ambient + fill * facing);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec3 albedo = texelFetch(sAlbedo, p, 0).rgb;
  vec4 shaded = texelFetch(sShadow, p, 0);
  vec3 lit = shaded.rgb;
  vec3 colour;
  bool drawn = shaded.a > 0.0;
  if (drawn) {
    float occlusion = weighted_occlusion(p);
    vec3 voxel_light = max(texelFetch(sVoxelLighting, p, 0).rgb, vec3(0.0));
    colour = lit * mix(1.0, occlusion, clamp(composite_setup.occlusion_base_strength, 0.0, 1.0)) +
             ambient_and_fill(p, albedo) * occlusion +
             texelFetch(sEmissive, p, 0).rgb +
             voxel_light * (albedo * max(composite_setup.vx_illumination_strength, 0.0) +
                            max(composite_setup.vx_illumination_base_strength, 0.0));
  } else {
    // Nothing was drawn here (the lighting pass leaves alpha 0 there): the
    // background pass put the scene's background into the albedo target, unlit.
    colour = albedo;
  }
  // The raytraced reflections, resolved by the raytracer (zero without one).
  vec4 raytrace = texelFetch(sRaytrace, ivec2(vec2(p) * composite_params.raytrace_scale), 0);
  colour += max(raytrace.rgb, vec3(0.0)) * clamp(raytrace.a, 0.0, 1.0) * max(composite_setup.rt_strength, 0.0);
  vec4 ssr = texelFetch(sSSR, p, 0);
  colour += ssr.rgb * ssr.a * max(composite_setup.ssr_strength, 0.0);
  if (drawn) {
    colour = mix(colour, composite_setup.fog_color, distance_fog(p));
  }
  vec4 fog = texelFetch(sVolumetricFog, p, 0);
  float fog_strength = max(composite_setup.fog_strength, 0.0);
  float transmittance = fog_strength > 0.0 ? pow(clamp(fog.a, 1e-6, 1.0), fog_strength) : 1.0;
  colour = colour * transmittance + max(fog.rgb, vec3(0.0)) * max(composite_setup.fog_intensity, 0.0) * (1.0 - transmittance);
  vec4 particles = texelFetch(sParticles, p, 0);
  if (composite_setup.blend_mode >= 1) {
    colour *= 1.0 - clamp(max(particles.r, max(particles.g, particles.b)), 0.0, 1.0);
  }
  colour = colour * particles.a + particles.rgb;
#ifndef COMPOSITE_SIMPLE
  vec4 wire = texelFetch(sWireframeColor, p, 0);
  colour = mix(colour, wire.rgb, wire.a);
  vec3 debug;
  if (debug_colour(composite_params.debug_view, p, lit, debug)) {
    colour = debug;
  }
#endif
  imageStore(imTarget, p, vec4(max(colour, vec3(0.0)), 1.0));
}
