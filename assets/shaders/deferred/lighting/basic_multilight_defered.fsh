// Every light of the frame's light list on the G-buffer, plus the ambient term
// of the image-based lighting pass: the lit image. Directional, spot and point
// lights with GGX specular and Lambert diffuse, inverse-square falloff windowed by
// the range; area lights (their rectangle of "dimensions" along the right and up
// axes, emitting their radiance forward) through linearly transformed cosines;
// projected images, shadows from the first cascade that holds the pixel.
// Background pixels get 0, alpha included: the composite shows the background there.
#version 450

#include "lighting_common.glsl"

#define LIGHT_DIRECTIONAL 0x1u
#define LIGHT_LOCAL 0x80u
#define LIGHT_SPOT 0x2u
#define LIGHT_SHADOWS 0x8u
#define LIGHT_PROJECTOR 0x10u
#define LIGHT_CUBE_FACE 0x100u
#define SHADOW_MAPS 16
#define PROJECTORS 8

struct DeferredLight {
  vec4 colour;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec2 dimensions;
  vec2 zero;
  float intensity;
  float range;
  float cone_cosine;
  float roughness_modifier;
  int area;
  uint flags;
  int projector_index;
  float projected_image_intensity;
  ivec4 shadow_index;
  vec4 cascade_split;
  mat4 view;
  mat4 cascade_projection[4];
  mat4 cascade_view_projection[4];
};

layout(std140, row_major) uniform LightPropertiesBuffer { DeferredLight lights[16]; } light_list;

// The record of light i, read in place rather than copied whole per pixel.
#define LIGHT light_list.lights[i]

uniform sampler2D sIBL;
uniform sampler2D LightShadowmapSamplers[SHADOW_MAPS];
uniform sampler2D LightProjectorSamplers[PROJECTORS];
uniform sampler2D s_LTC1;  // (m00, m20, m02, m22) of the GGX fit's inverse transform
uniform sampler2D s_LTC2;  // (magnitude, Fresnel, 0, horizon-clipped sphere term)

layout(location = 0) in vec3 v_view_ray;
layout(location = 0) out vec4 out_color;

// The array is indexed with constants only (no dynamic indexing of image arrays).
float shadow_map_depth(int index, vec2 uv) {
  switch (index) {
    case 0: return textureLod(LightShadowmapSamplers[0], uv, 0.0).r;
    case 1: return textureLod(LightShadowmapSamplers[1], uv, 0.0).r;
    case 2: return textureLod(LightShadowmapSamplers[2], uv, 0.0).r;
    case 3: return textureLod(LightShadowmapSamplers[3], uv, 0.0).r;
    case 4: return textureLod(LightShadowmapSamplers[4], uv, 0.0).r;
    case 5: return textureLod(LightShadowmapSamplers[5], uv, 0.0).r;
    case 6: return textureLod(LightShadowmapSamplers[6], uv, 0.0).r;
    case 7: return textureLod(LightShadowmapSamplers[7], uv, 0.0).r;
    case 8: return textureLod(LightShadowmapSamplers[8], uv, 0.0).r;
    case 9: return textureLod(LightShadowmapSamplers[9], uv, 0.0).r;
    case 10: return textureLod(LightShadowmapSamplers[10], uv, 0.0).r;
    case 11: return textureLod(LightShadowmapSamplers[11], uv, 0.0).r;
    case 12: return textureLod(LightShadowmapSamplers[12], uv, 0.0).r;
    case 13: return textureLod(LightShadowmapSamplers[13], uv, 0.0).r;
    case 14: return textureLod(LightShadowmapSamplers[14], uv, 0.0).r;
    case 15: return textureLod(LightShadowmapSamplers[15], uv, 0.0).r;
  }
  return 1.0;
}

vec3 projector_colour(int index, vec2 uv) {
  switch (index) {
    case 0: return textureLod(LightProjectorSamplers[0], uv, 0.0).rgb;
    case 1: return textureLod(LightProjectorSamplers[1], uv, 0.0).rgb;
    case 2: return textureLod(LightProjectorSamplers[2], uv, 0.0).rgb;
    case 3: return textureLod(LightProjectorSamplers[3], uv, 0.0).rgb;
    case 4: return textureLod(LightProjectorSamplers[4], uv, 0.0).rgb;
    case 5: return textureLod(LightProjectorSamplers[5], uv, 0.0).rgb;
    case 6: return textureLod(LightProjectorSamplers[6], uv, 0.0).rgb;
    case 7: return textureLod(LightProjectorSamplers[7], uv, 0.0).rgb;
  }
  return vec3(1.0);
}

// The light's projected image over its first cascade's frustum; nothing outside it.
// Images past the array leave the light as it is.
vec3 projected_image(int i, vec3 position) {
  if ((LIGHT.flags & LIGHT_PROJECTOR) == 0u || LIGHT.projector_index < 0 || LIGHT.projector_index >= PROJECTORS) {
    return vec3(1.0);
  }
  vec4 clip = LIGHT.cascade_view_projection[0] * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return vec3(0.0);
  }
  vec2 ndc = clip.xy / clip.w;
  vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
    return vec3(0.0);
  }
  return projector_colour(LIGHT.projector_index, uv) * LIGHT.projected_image_intensity;
}

// ----- area lights: linearly transformed cosines over the light's rectangle

#define LTC_SIZE 64.0

vec2 ltc_uv(vec2 uv) { return uv * ((LTC_SIZE - 1.0) / LTC_SIZE) + 0.5 / LTC_SIZE; }

// The edge's share of the vector form factor (theta / sin(theta) / 2pi fitted).
vec3 edge_integral(vec3 v1, vec3 v2) {
  float x = dot(v1, v2);
  float y = abs(x);
  float a = 0.8543985 + (0.4965155 + 0.0145206 * y) * y;
  float b = 3.4175940 + (4.1616724 + y) * y;
  float v = a / b;
  float theta_sintheta = x > 0.0 ? v : 0.5 * inversesqrt(max(1.0 - x * x, 1e-7)) - v;
  return cross(v1, v2) * theta_sintheta;
}

// Form factor (0..1, horizon-clipped) of the quad seen through the lobe that `minv`
// maps to a clamped cosine, in the surface's frame (normal, view in its plane).
float ltc_quad(Surface s, mat3 minv, vec3 corners[4]) {
  vec3 t1 = s.view - s.normal * dot(s.view, s.normal);
  t1 = dot(t1, t1) > 1e-8 ? normalize(t1)
                          : normalize(cross(s.normal, abs(s.normal.x) < 0.9 ? vec3(1, 0, 0) : vec3(0, 1, 0)));
  vec3 t2 = cross(s.normal, t1);
  mat3 m = minv * transpose(mat3(t1, t2, s.normal));
  vec3 l[4];
  vec3 toward = vec3(0.0);
  for (int i = 0; i < 4; ++i) {
    l[i] = m * (corners[i] - s.position);
    toward += l[i];
    l[i] = normalize(l[i]);
  }
  vec3 f = edge_integral(l[0], l[1]) + edge_integral(l[1], l[2]) + edge_integral(l[2], l[3]) + edge_integral(l[3], l[0]);
  if (dot(f, toward) < 0.0) {
    f = -f;  // the winding as seen from the surface
  }
  float len = length(f);
  if (len <= 1e-8) {
    return 0.0;
  }
  float scale = texture(s_LTC2, ltc_uv(vec2(f.z / len * 0.5 + 0.5, len))).w;
  return len * scale;
}

// Light reflected from an area light per unit of its radiance: GGX through the
// fitted lobe, Lambert through the plain cosine. Only its front side emits.
vec3 shade_area(Surface s, int i) {
  vec3 centre = LIGHT.position.xyz;
  if (dot(s.position - centre, LIGHT.direction.xyz) <= 0.0) {
    return vec3(0.0);
  }
  vec3 half_right = LIGHT.right.xyz * (0.5 * LIGHT.dimensions.x);
  vec3 half_up = LIGHT.up.xyz * (0.5 * LIGHT.dimensions.y);
  vec3 corners[4] = vec3[4](centre - half_right - half_up, centre + half_right - half_up,
                            centre + half_right + half_up, centre - half_right + half_up);
  float r = perceptual_roughness(s.roughness * LIGHT.roughness_modifier);
  float n_dot_v = clamp(dot(s.normal, s.view), 1e-4, 1.0);
  vec2 uv = ltc_uv(vec2(r, sqrt(1.0 - n_dot_v)));
  vec4 t1 = texture(s_LTC1, uv);
  vec4 t2 = texture(s_LTC2, uv);
  mat3 minv = mat3(vec3(t1.x, 0.0, t1.y), vec3(0.0, 1.0, 0.0), vec3(t1.z, 0.0, t1.w));
  vec3 f0 = fresnel_f0(s);
  vec3 specular = ltc_quad(s, minv, corners) * (f0 * t2.x + (1.0 - f0) * t2.y);
  vec3 diffuse = ltc_quad(s, mat3(1.0), corners) * (1.0 - s.metalness) * s.albedo;
  return specular + diffuse;
}

float shadow_factor(int i, vec3 position) {
  if ((LIGHT.flags & LIGHT_SHADOWS) == 0u) {
    return 1.0;
  }
  int cascade = 0;
  if ((LIGHT.flags & LIGHT_DIRECTIONAL) != 0u) {
    float distance = dot(position - basic_params.position, (basic_params.world * vec4(0.0, 0.0, 1.0, 0.0)).xyz);
    for (int c = 0; c < 3; ++c) {
      if (LIGHT.cascade_split[c] > 0.0 && distance > LIGHT.cascade_split[c]) cascade = c + 1;
    }
    if (LIGHT.cascade_split[cascade] <= 0.0) cascade = 0;
  }
  int index = LIGHT.shadow_index[cascade];
  if (index < 0 || index >= SHADOW_MAPS) {
    return 1.0;
  }
  vec4 clip = LIGHT.cascade_view_projection[cascade] * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return 1.0;
  }
  vec3 ndc = clip.xyz / clip.w;
  vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
    return 1.0;
  }
  float reference = ndc.z;  // shadow maps store z_ndc as the G-buffer does
  return reference - 0.0005 <= shadow_map_depth(index, uv) ? 1.0 : 0.0;
}

// True where the light's first cascade (a point light face's 90-degree frustum)
// sees the position, at any distance in front of it.
bool inside_face_frustum(int i, vec3 position) {
  vec4 clip = LIGHT.cascade_view_projection[0] * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return false;
  }
  vec2 ndc = clip.xy / clip.w;
  return all(lessThanEqual(abs(ndc), vec2(1.0)));
}

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  Surface s;
  if (!read_surface(pixel, s)) {
    out_color = vec4(0.0);
    return;
  }
  vec3 result = texelFetch(sIBL, pixel, 0).rgb;
  int count = min(lights_params.light_count, 16);
  for (int i = 0; i < count; ++i) {
    vec3 radiance = LIGHT.colour.rgb * LIGHT.intensity;
    radiance *= projected_image(i, s.position) * shadow_factor(i, s.position);
    if (LIGHT.area != 0) {
      result += shade_area(s, i) * radiance;
      continue;
    }
    vec3 l;
    if ((LIGHT.flags & LIGHT_LOCAL) != 0u) {
      vec3 to_light = LIGHT.position.xyz - s.position;
      float d = length(to_light);
      l = to_light / max(d, 1e-6);
      float ratio = d / max(LIGHT.range, 1e-6);
      float window = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
      radiance *= window * window / max(d * d, 1e-4);
      if ((LIGHT.flags & LIGHT_CUBE_FACE) != 0u) {
        // One face of a point light: its square frustum, so the six faces meet
        // without gaps or overlaps.
        radiance *= inside_face_frustum(i, s.position) ? 1.0 : 0.0;
      } else if ((LIGHT.flags & LIGHT_SPOT) != 0u) {
        float outer = LIGHT.cone_cosine;
        float inner = min(outer + 0.05 * (1.0 - outer) + 1e-4, 1.0);
        radiance *= smoothstep(outer, inner, dot(-l, LIGHT.direction.xyz));
      }
    } else {
      l = -LIGHT.direction.xyz;
    }
    result += shade_direct(s, l, LIGHT.roughness_modifier) * radiance;
  }
  out_color = vec4(result, 1.0);
}
