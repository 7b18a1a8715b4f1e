// The deferred composite (a compute program): the lit image plus emissive, voxel
// lighting and screen-space reflections (where nothing was drawn, the background
// that the background pass left in the albedo target), then volumetric fog (rgb in-scattered
// light, a transmittance: white is no fog), blended particles (rgb added, a
// transmittance of what lies behind), and, in the editor, the wireframe overlay
// and the debug views of the main viewport. COMPOSITE_SIMPLE (the player) leaves
// out the overlay and the debug views.
#version 450

#include "deferred_params.glsl"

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
#ifndef COMPOSITE_SIMPLE
uniform sampler2D sTextureDepth;
uniform usampler2D sNormalMaterial;
uniform usampler2D sMetalnessRoughnessMaterialTags;
uniform sampler2D sScreenSpaceOcclusion;
uniform sampler2D sVoxelOcclusion;
uniform sampler2D sWireframeColor;
uniform sampler2D sDebug;
#endif
layout(rgba16f) uniform writeonly image2D imTarget;

#ifndef COMPOSITE_SIMPLE
vec3 unpack_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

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
  if (shaded.a > 0.0) {
    colour = lit + texelFetch(sEmissive, p, 0).rgb + texelFetch(sVoxelLighting, p, 0).rgb * albedo;
  } else {
    // Nothing was drawn here (the lighting pass leaves alpha 0 there): the
    // background pass put the scene's background into the albedo target, unlit.
    colour = albedo;
  }
  // The raytraced reflections, resolved by the raytracer (zero without one).
  vec4 raytrace = texelFetch(sRaytrace, ivec2(vec2(p) * composite_params.raytrace_scale), 0);
  colour += max(raytrace.rgb, vec3(0.0)) * clamp(raytrace.a, 0.0, 1.0);
  vec4 ssr = texelFetch(sSSR, p, 0);
  colour += ssr.rgb * ssr.a;
  vec4 fog = texelFetch(sVolumetricFog, p, 0);
  colour = colour * fog.a + fog.rgb * (1.0 - fog.a);
  vec4 particles = texelFetch(sParticles, p, 0);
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
