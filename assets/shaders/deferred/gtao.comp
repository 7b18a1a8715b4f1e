// Ground-truth ambient occlusion: for each pixel, a few slices through the view
// direction; along each slice the highest horizon on both sides is found in the
// depth pyramid (farther samples read coarser levels), clamped to the hemisphere of
// the pixel's normal, and the cosine-weighted visible arc is integrated in closed
// form. Writes the visibility (1 = unoccluded) into imTarget; background pixels
// (depth at the far plane) and a radius of 0 give 1.
//
// View space here: x right, y up, z the distance along the view axis (as the
// world-position reconstruction of deferred_params.glsl).
//
// With GTAO_HALF_RESOLUTION the pass shades the top-left pixel of every 2 x 2
// block into a half-size imTarget, reading the half-size pyramid (see
// gtao_depth_mip_chain.comp); distances and slopes stay in full-size pixels, and
// each sample reads the pyramid level it would at full size, one lower (level 0
// for the nearest two). It traces two slices per texel instead of four, their
// angles interleaved over 2 x 2 texels: the upsample's filter over that block
// gathers eight directions around each pixel.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#ifdef GTAO_HALF_RESOLUTION
#define GTAO_LEVEL_SHIFT 1
#define GTAO_SLICES 2
#else
#define GTAO_LEVEL_SHIFT 0
#define GTAO_SLICES 4
#endif

layout(std140) uniform GTAOParamsBuffer {
  float radius;  // world units
  float reserved0;
  float reserved1;
  float reserved2;
} gtao;

uniform sampler2D sTextureDepthPyramid;
uniform usampler2D sNormalMaterial;
layout(r16f) uniform writeonly image2D imTarget;

#define GTAO_PI 3.14159265358979
#define GTAO_HALF_PI 1.57079632679490
#define GTAO_STEPS 6
#define GTAO_RADIUS_MULTIPLIER 1.457
#define GTAO_FALLOFF_RANGE 0.615
#define GTAO_MAX_RADIUS_PIXELS 128.0

vec3 unpack_gbuffer_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

// Linear depth of a (possibly fractional) pixel position at a level of a
// full-size pyramid (the nearest level a half-size pyramid holds).
float pyramid_depth(vec2 pixel, int level) {
  int stored = max(level - GTAO_LEVEL_SHIFT, 0);
  ivec2 level_size = textureSize(sTextureDepthPyramid, stored);
  ivec2 texel = clamp(ivec2(floor(pixel)) >> (stored + GTAO_LEVEL_SHIFT), ivec2(0), level_size - 1);
  return texelFetch(sTextureDepthPyramid, texel, stored).r;
}

vec3 view_position(vec2 pixel_centre, float z) {
  vec2 ndc = vec2(pixel_centre.x * deferred_params.size.z * 2.0 - 1.0,
                  1.0 - pixel_centre.y * deferred_params.size.w * 2.0);
  return vec3(ndc.x * deferred_params.frustum.z * z, ndc.y * deferred_params.frustum.w * z, z);
}

void main() {
  ivec2 q = ivec2(gl_GlobalInvocationID.xy);  // the texel written
  ivec2 p = q << GTAO_LEVEL_SHIFT;              // the pixel shaded
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y || any(greaterThanEqual(q, imageSize(imTarget)))) {
    return;
  }
  float z = pyramid_depth(vec2(p), 0);
  float far_plane = deferred_params.depth_range.y;
  float radius = gtao.radius * GTAO_RADIUS_MULTIPLIER;
  if (!(radius > 0.0) || !(z > 0.0) || z >= far_plane * 0.9999 || isnan(z) || isinf(z)) {
    imageStore(imTarget, q, vec4(1.0));
    return;
  }
  vec2 centre = vec2(p) + 0.5;
  vec3 P = view_position(centre, z);
  vec3 V = normalize(-P);
  // The G-buffer normal is in world space; the camera's world matrix is a rotation
  // plus translation, so its transpose takes the normal into view space.
  vec3 N = normalize(unpack_gbuffer_normal(texelFetch(sNormalMaterial, p, 0).r) * mat3(deferred_params.world));

  float t = max(deferred_params.frustum.w, 1e-6);
  float radius_pixels = min(radius * 0.5 * deferred_params.size.y / (t * z), GTAO_MAX_RADIUS_PIXELS);
  if (radius_pixels < 1.0) {
    imageStore(imTarget, q, vec4(1.0));
    return;
  }
  float falloff_range = GTAO_FALLOFF_RANGE * radius;
  float falloff_from = radius * (1.0 - GTAO_FALLOFF_RANGE);
  float falloff_mul = -1.0 / falloff_range;
  float falloff_add = falloff_from / falloff_range + 1.0;

#ifdef GTAO_HALF_RESOLUTION
  // A fixed 2 x 2 interleaving of slice angles and step offsets, which the
  // upsample's filter gathers.
  float noise_slice = float((q.x & 1) * 2 + (q.y & 1)) / 4.0;
  float noise_step = fract(noise_slice * 3.0 + 0.5 / 4.0);
#else
  // A fixed 4 x 4 interleaving of slice angles and step offsets.
  float noise_slice = float((q.x & 3) * 4 + (q.y & 3)) / 16.0;
  float noise_step = fract(noise_slice * 7.0 + 0.5 / 16.0);
#endif

  float visibility = 0.0;
  float open_visibility = 0.0;  // the same slices without any occluder
  for (int slice = 0; slice < GTAO_SLICES; ++slice) {
    float phi = (float(slice) + noise_slice) * GTAO_PI / float(GTAO_SLICES);
    vec2 omega = vec2(cos(phi), -sin(phi));  // screen space, y down
    vec3 direction = vec3(cos(phi), sin(phi), 0.0);
    vec3 ortho_direction = direction - dot(direction, V) * V;
    vec3 axis = normalize(cross(ortho_direction, V));
    vec3 projected_normal = N - axis * dot(N, axis);
    float projected_length = length(projected_normal);
    if (projected_length < 1e-5) {
      visibility += 1.0;
      open_visibility += 1.0;
      continue;
    }
    float sign_normal = dot(ortho_direction, N) >= 0.0 ? 1.0 : -1.0;
    float cos_normal = clamp(dot(projected_normal, V) / projected_length, 0.0, 1.0);
    float n = sign_normal * acos(cos_normal);
    float low0 = cos(n + GTAO_HALF_PI);
    float low1 = cos(n - GTAO_HALF_PI);
    float horizon0 = low0;
    float horizon1 = low1;
    for (int s = 0; s < GTAO_STEPS; ++s) {
      float fraction = (float(s) + noise_step) / float(GTAO_STEPS);
      float offset_length = max(fraction * fraction * radius_pixels, 1.0 + float(s));
      vec2 offset = omega * offset_length;
      int level = int(clamp(floor(log2(offset_length) - 2.0), 0.0, 4.0));
      for (int side = 0; side < 2; ++side) {
        vec2 sample_centre = centre + (side == 0 ? offset : -offset);
        if (any(lessThan(sample_centre, vec2(0.0))) || any(greaterThanEqual(sample_centre, vec2(size)))) {
          continue;  // off screen: no horizon information
        }
        float sample_z = pyramid_depth(sample_centre, level);
        vec3 delta = view_position(sample_centre, sample_z) - P;
        float distance = length(delta);
        if (!(distance > 1e-6)) continue;
        float horizon_cos = dot(delta / distance, V);
        float weight = clamp(distance * falloff_mul + falloff_add, 0.0, 1.0);
        if (side == 0) {
          horizon0 = max(horizon0, mix(low0, horizon_cos, weight));
        } else {
          horizon1 = max(horizon1, mix(low1, horizon_cos, weight));
        }
      }
    }
    float h0 = -acos(clamp(horizon1, -1.0, 1.0));
    float h1 = acos(clamp(horizon0, -1.0, 1.0));
    h0 = n + clamp(h0 - n, -GTAO_HALF_PI, GTAO_HALF_PI);
    h1 = n + clamp(h1 - n, -GTAO_HALF_PI, GTAO_HALF_PI);
    float arc0 = (cos_normal + 2.0 * h0 * sin(n) - cos(2.0 * h0 - n)) / 4.0;
    float arc1 = (cos_normal + 2.0 * h1 * sin(n) - cos(2.0 * h1 - n)) / 4.0;
    visibility += projected_length * (arc0 + arc1);
    open_visibility += projected_length * (cos_normal + n * sin(n));
  }
  // Normalised by the open value of the same slices, so the few slices of a pixel
  // leave an unoccluded surface at exactly 1 whatever its slope to the view.
  visibility = open_visibility > 1e-6 ? clamp(visibility / open_visibility, 0.0, 1.0) : 1.0;
  imageStore(imTarget, q, vec4(visibility));
}
