// "DeferredCompositeSetupBuffer": the scene player's 136-byte set-up block, bound
// unchanged by the lighting passes and the composite.
#ifndef COMPOSITE_SETUP_GLSL
#define COMPOSITE_SETUP_GLSL

layout(std140) uniform DeferredCompositeSetupBuffer {
  vec4 ambient;                        // rgb: constant light from every side (the composite)
  vec4 fill;                           // rgb: light from the eye (the composite)
  vec3 fog_color;                      // distance and height fog, and the background
  float fog_color_blend;
  float fog_range;                     // distance over which the ground's fog closes to 1 - 1/e
  float fog_height;                    // the height where the fog has thinned to its height density
  float fog_height_density;            // the fog's density there and above, relative to the ground's
  float vx_occlusion_strength;         // how far voxel occlusion darkens the ambient light
  float ssao_specular_from_diffuse;    // specular occlusion taken from the diffuse occlusion
  float vx_illumination_strength;      // voxel light reflected by the surface's albedo
  float vx_illumination_base_strength; // voxel light added untinted by the surface
  float occlusion_base_strength;       // how far the occlusion darkens the direct light too
  float ssr_strength;                  // screen-space reflections
  float ssao_intensity;                // exponent on the screen-space occlusion (0: none)
  float fog_strength;                  // volumetric fog: optical depth factor; 0 when "Enabled" is off
  float fog_intensity;                 // volumetric fog: scattered light factor
  float rt_strength;                   // raytraced reflections
  float envmap_intensity;
  int blend_mode;                      // particles: 0 added, 1 also covering what lies behind
  float new_frame_blend;
  float clamp_gamma;
  float unused0;
  float unused1;
  float unused2;
  vec2 jitter;
} composite_setup;

#endif
