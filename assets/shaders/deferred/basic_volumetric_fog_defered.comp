// Volumetric fog: each pixel's view ray, from the camera to the pixel's depth (the
// far plane for the background), is clipped to the voxel scene box and marched in
// steps of the box diagonal divided by "Trace Step": the parameter is the number of
// steps a ray across the whole box takes (at most FOG_MAX_STEPS), so the fog is
// sampled alike whatever the scene's scale, and a shorter ray takes proportionally
// fewer steps (at least one). Occupancy is the density: a fully occupied voxel
// scatters "Scattering" optical depth per largest box extent, scaled by noise
// (base + strength x value noise). Each step's extinction is integrated exactly for
// its segment, so a constant density gives exp(-density x distance) whatever the
// step. The voxel colour, tinted, is the light scattered towards the camera.
// "Sampling Mip" is clamped to the levels the voxelizer fills.
//
// Output (rgb, a): the mean scattered colour and the transmittance, so that the
// composite's colour x a + rgb x (1 - a) adds the fog; white is no fog. The result
// is blended with the previous frame's fog, reprojected through the previous
// camera, by "Temporal Accumulation Factor" (the weight of the history; history
// whose depth does not match is dropped).
#version 450

#include "deferred_params.glsl"
#include "voxel_volume.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

// The parameter's range is 10 .. 500 steps across the box.
#define FOG_MAX_STEPS 500
#define FOG_NOISE_FREQUENCY 8.0
#define FOG_MAX_HISTORY 0.95
#define FOG_HISTORY_DEPTH_TOLERANCE 0.05

layout(std140) uniform VoxelFogParams {
  vec4 voxel0;  // light smoothing position, normal, colour factors, light falloff
  vec4 voxel1;  // occlusion falloff, light trace distance scale, trace max range, reprojection tolerance
  float scattering;
  float sampling_mip;
  float trace_step;
  float zero0;
  vec3 noise_offset;
  float zero1;
  vec3 tint;
  float noise_base;
  float noise_strength;
  float temporal_accumulation;
} fog;

uniform sampler3D s_voxel_colors_filtered;
uniform sampler3D s_voxel_occupancy_filtered;
uniform sampler2D sTextureDepth;
uniform sampler2D sTextureDepthPrevious;
uniform sampler2D sTargetPrevious;
layout(rgba16f) uniform writeonly image2D imTarget;

float linear_depth(float depth) {
  float n = deferred_params.depth_range.x;
  float f = deferred_params.depth_range.y;
  return 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
}

bool finite4(vec4 v) { return !any(isnan(v)) && !any(isinf(v)); }

vec4 trace(ivec2 p, vec3 origin, vec3 end) {
  vec3 ray = end - origin;
  float distance = length(ray);
  float enter, leave;
  if (!(distance > 1e-6) || !voxel_box_valid() || !voxel_box_clip(origin, ray / distance, distance, enter, leave)) {
    return vec4(1.0);
  }
  vec3 direction = ray / distance;
  vec3 extent = voxel_box_extent();
  float sigma_scale = max(fog.scattering, 0.0) / max(max(extent.x, extent.y), extent.z);
  float span = leave - enter;
  float across = fog.trace_step > 0.0 ? clamp(fog.trace_step, 1.0, float(FOG_MAX_STEPS)) : float(FOG_MAX_STEPS);
  float full_step = length(extent) / across;
  int steps = int(clamp(ceil(span / full_step - 1e-3), 1.0, float(FOG_MAX_STEPS)));
  float step_length = span / float(steps);
  // A fixed 4 x 4 interleaving of the sample position inside each step.
  float offset = (float((p.x & 3) * 4 + (p.y & 3)) + 0.5) / 16.0;
  float mip = clamp(fog.sampling_mip, 0.0, voxel_top_level(s_voxel_occupancy_filtered));

  float transmittance = 1.0;
  vec3 scattered = vec3(0.0);
  for (int i = 0; i < steps; ++i) {
    vec3 world = origin + direction * (enter + (float(i) + offset) * step_length);
    vec3 uvw = voxel_uvw(world);
    // The colour's alpha is the coverage, equal to the occupancy at every level the
    // voxelizer builds: one filtered read gives both.
    vec4 voxel_sample = textureLod(s_voxel_colors_filtered, uvw, mip);
    float occupancy = voxel_sample.a;
    float noise = fog.noise_base + fog.noise_strength * voxel_value_noise(uvw * FOG_NOISE_FREQUENCY + fog.noise_offset);
    float density = occupancy * sigma_scale * max(noise, 0.0);
    float segment = exp(-density * step_length);
    vec3 colour = voxel_sample.rgb * fog.tint;
    scattered += transmittance * (1.0 - segment) * colour;
    transmittance *= segment;
  }
  float fogged = 1.0 - transmittance;
  vec3 mean = fogged > 1e-6 ? scattered / fogged : vec3(1.0);
  return vec4(mean, transmittance);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  float depth = min(texelFetch(sTextureDepth, p, 0).r, 1.0);
  vec3 origin = (deferred_params.world * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
  vec3 end = dispatch_world_position(p, depth);
  vec4 result = trace(p, origin, end);
  if (!finite4(result)) {
    result = vec4(1.0);
  }

  float history_weight = clamp(fog.temporal_accumulation, 0.0, FOG_MAX_HISTORY);
  if (history_weight > 0.0) {
    vec4 view = deferred_params.previous_view * vec4(end, 1.0);
    vec4 clip = deferred_params.previous_projection * view;
    if (clip.w > 0.0) {
      vec2 ndc = clip.xy / clip.w;
      vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
      if (all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)))) {
        ivec2 q = clamp(ivec2(uv * deferred_params.size.xy), ivec2(0), size - 1);
        float expected = abs(view.z);
        float found = linear_depth(min(texelFetch(sTextureDepthPrevious, q, 0).r, 1.0));
        vec4 history = textureLod(sTargetPrevious, uv, 0.0);
        if (finite4(history) && abs(found - expected) <= FOG_HISTORY_DEPTH_TOLERANCE * max(expected, 1e-3)) {
          history = vec4(max(history.rgb, vec3(0.0)), clamp(history.a, 0.0, 1.0));
          result = mix(result, history, history_weight);
        }
      }
    }
  }
  imageStore(imTarget, p, result);
}
