// The lights of the frame's light list on one G-buffer surface: directional, spot
// and point lights with GGX specular and Lambert diffuse, inverse-square falloff
// windowed by the range; area lights (their rectangle of "dimensions" along the
// right and up axes, emitting their radiance forward) through linearly transformed
// cosines; projected images, shadows from the first cascade that holds the pixel.
//
// Shared by the full-screen light pass and the tiled one. The including shader
// declares the G-buffer inputs first (lighting_common.glsl).
//
// SHADOW_MAP_MASK and PROJECTOR_MASK (bit k: map or image k) choose which
// shadow-map and projected-image look-ups the program holds: the software
// rasteriser pays for every look-up it compiles whether a light uses it or not,
// so each frame runs a variant with only the look-ups its lights name. Without
// them every look-up is compiled.
#ifndef LIGHT_SHADING_GLSL
#define LIGHT_SHADING_GLSL

#include "light_records.glsl"

#define SHADOW_MAPS 16
#define PROJECTORS 8
#ifndef SHADOW_MAP_MASK
#define SHADOW_MAP_MASK 0xFFFFu
#endif
#ifndef PROJECTOR_MASK
#define PROJECTOR_MASK 0xFFu
#endif
// Constant conditions: the compiler drops the look-ups of the maps left out.
#define SHADOW_MAP_USED(k) ((uint(SHADOW_MAP_MASK) & (1u << k)) != 0u)
#define PROJECTOR_USED(k) ((uint(PROJECTOR_MASK) & (1u << k)) != 0u)

uniform sampler2D LightShadowmapSamplers[SHADOW_MAPS];
uniform sampler2D LightProjectorSamplers[PROJECTORS];
uniform sampler2D s_LTC1;  // (m00, m20, m02, m22) of the GGX fit's inverse transform
uniform sampler2D s_LTC2;  // (magnitude, Fresnel, 0, horizon-clipped sphere term)


// ----- shadow maps and projected images, one look-up per map and pixel
//
// The software rasteriser runs every branch of a shader for every pixel (masked
// lanes still execute), so a look-up through a switch over the sampler array costs
// every case for every light. The look-ups are therefore taken once per map: a
// first walk over the lights stores each map's coordinates for this pixel, each map
// is read once (constant index), and the lighting walk picks its light's result
// from a bit mask. The arrays below are only ever indexed with constants.

// Per map: uv and the reference depth; a reference of -1e30 always passes (lit).
vec3 shadow_coord[SHADOW_MAPS];
// Per projected image: its uv; bit k of projector_inside: the pixel lies inside
// the frustum of image k.
vec2 projector_uv[PROJECTORS];
vec3 projector_rgb[PROJECTORS];

#define FOR_SHADOW_MAPS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
#define FOR_PROJECTORS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

void put_shadow_coord(int index, vec3 coord) {
#define PUT_SHADOW(k) if (SHADOW_MAP_USED(k) && index == k) shadow_coord[k] = coord;
  FOR_SHADOW_MAPS(PUT_SHADOW)
#undef PUT_SHADOW
}

void put_projector_uv(int index, vec2 uv) {
#define PUT_PROJECTOR(k) if (PROJECTOR_USED(k) && index == k) projector_uv[k] = uv;
  FOR_PROJECTORS(PUT_PROJECTOR)
#undef PUT_PROJECTOR
}

// Bit k set: the pixel is lit by map k (its depth test passes or it has no test).
// Maps without a test at this pixel are not read: a GPU that branches skips their
// fetch (the software rasteriser runs it masked all the same).
uint shadow_maps_read() {
  uint lit = 0xFFFFu;
#define READ_SHADOW(k)                                                                            \
  if (SHADOW_MAP_USED(k) && shadow_coord[k].z > -1e29 &&                                         \
      !(shadow_coord[k].z - 0.0005 <= textureLod(LightShadowmapSamplers[k], shadow_coord[k].xy, 0.0).r)) \
    lit &= ~(1u << k);
  FOR_SHADOW_MAPS(READ_SHADOW)
#undef READ_SHADOW
  return lit;
}

// Images whose frustum misses the pixel are not read.
void projectors_read(uint inside) {
#define READ_PROJECTOR(k) \
  projector_rgb[k] = PROJECTOR_USED(k) && (inside & (1u << k)) != 0u                                   \
                         ? textureLod(LightProjectorSamplers[k], projector_uv[k], 0.0).rgb                  \
                         : vec3(0.0);
  FOR_PROJECTORS(READ_PROJECTOR)
#undef READ_PROJECTOR
}

vec3 projector_colour(int index) {
  vec3 c = projector_rgb[0];
#define PICK_PROJECTOR(k) if (PROJECTOR_USED(k) && index == k) c = projector_rgb[k];
  FOR_PROJECTORS(PICK_PROJECTOR)
#undef PICK_PROJECTOR
  return c;
}

bool has_projector(int i) {
  return (LIGHT.flags & LIGHT_PROJECTOR) != 0u && LIGHT.projector_index >= 0 && LIGHT.projector_index < PROJECTORS;
}

// Where light i's projected image lands on this pixel (its first cascade's
// frustum); false outside it, where the image gives no light.
bool projector_lookup(int i, vec3 position, out vec2 uv) {
  uv = vec2(0.0);
  vec4 clip = LIGHT.cascade_view_projection[0] * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return false;
  }
  vec2 ndc = clip.xy / clip.w;
  uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  return all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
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
  float scale = textureLod(s_LTC2, ltc_uv(vec2(f.z / len * 0.5 + 0.5, len)), 0.0).w;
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
  vec4 t1 = textureLod(s_LTC1, uv, 0.0);
  vec4 t2 = textureLod(s_LTC2, uv, 0.0);
  mat3 minv = mat3(vec3(t1.x, 0.0, t1.y), vec3(0.0, 1.0, 0.0), vec3(t1.z, 0.0, t1.w));
  vec3 f0 = fresnel_f0(s);
  vec3 specular = ltc_quad(s, minv, corners) * (f0 * t2.x + (1.0 - f0) * t2.y);
  vec3 diffuse = ltc_quad(s, mat3(1.0), corners) * (1.0 - s.metalness) * s.albedo;
  return specular + diffuse;
}

// The shadow map that holds this pixel for light i (the first cascade that holds it
// for directional lights), -1 when the light has no look-up here (lit), with the
// map's uv and the pixel's depth in it.
int shadow_lookup(int i, vec3 position, float view_distance, out vec3 coord) {
  coord = vec3(0.0);
  int cascade = 0;
  if ((LIGHT.flags & LIGHT_DIRECTIONAL) != 0u) {
    vec4 split = LIGHT.cascade_split;
    if (split.x > 0.0 && view_distance > split.x) cascade = 1;
    if (split.y > 0.0 && view_distance > split.y) cascade = 2;
    if (split.z > 0.0 && view_distance > split.z) cascade = 3;
    if (split[cascade] <= 0.0) cascade = 0;
  }
  int index = LIGHT.shadow_index[cascade];
  if (index < 0 || index >= SHADOW_MAPS) {
    return -1;
  }
  vec4 clip = LIGHT.cascade_view_projection[cascade] * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return -1;
  }
  vec3 ndc = clip.xyz / clip.w;
  vec2 uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
    return -1;
  }
  coord = vec3(uv, ndc.z);  // shadow maps store z_ndc as the G-buffer does
  return index;
}

// Light i's colour times intensity, its projected image and its shadow.
vec3 light_radiance(int i, uint lit_maps, uint slot_plus_one, uint projector_inside) {
  vec3 radiance = LIGHT.colour.rgb * LIGHT.intensity;
  if (has_projector(i)) {
    int p = LIGHT.projector_index;
    radiance *= ((projector_inside >> uint(p)) & 1u) != 0u
                    ? projector_colour(p) * LIGHT.projected_image_intensity : vec3(0.0);
  }
  if (slot_plus_one != 0u && ((lit_maps >> (slot_plus_one - 1u)) & 1u) == 0u) {
    radiance = vec3(0.0);
  }
  return radiance;
}

// 5 bits per light: its shadow map + 1, 0 for none.
uint slot_of(uvec3 slots, int i) {
  uint word = i < 6 ? slots.x : (i < 12 ? slots.y : slots.z);
  return (word >> uint(5 * (i % 6))) & 31u;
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

// The light the lights of `lights` (bit i: light i of the list) reflect from the
// surface towards the camera. Lights left out of the mask give nothing; a caller
// leaves out only lights that give nothing here.
vec3 shade_lights(Surface s, uint lights) {
  vec3 result = vec3(0.0);

  // First walk: where each shadow map and projected image lands on this pixel.
  float view_distance = dot(s.position - basic_params.position, (basic_params.world * vec4(0.0, 0.0, 1.0, 0.0)).xyz);
#define CLEAR_SHADOW(k) shadow_coord[k] = vec3(0.0, 0.0, -1e30);
  FOR_SHADOW_MAPS(CLEAR_SHADOW)
#undef CLEAR_SHADOW
#define CLEAR_PROJECTOR(k) projector_uv[k] = vec2(0.0);
  FOR_PROJECTORS(CLEAR_PROJECTOR)
#undef CLEAR_PROJECTOR
  uvec3 slots = uvec3(0u);
  uint projector_inside = 0u;
  uint area_lights = 0u;
  for (uint walk = lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    if ((LIGHT.flags & LIGHT_SHADOWS) != 0u) {
      vec3 coord;
      int index = shadow_lookup(i, s.position, view_distance, coord);
      if (index >= 0) {
        put_shadow_coord(index, coord);
        uint bits = uint(index + 1) << uint(5 * (i % 6));
        if (i < 6) slots.x |= bits; else if (i < 12) slots.y |= bits; else slots.z |= bits;
      }
    }
    if (has_projector(i)) {
      vec2 uv;
      if (projector_lookup(i, s.position, uv)) {
        put_projector_uv(LIGHT.projector_index, uv);
        projector_inside |= 1u << uint(LIGHT.projector_index);
      }
    }
    if (LIGHT.area != 0) area_lights |= 1u << uint(i);
  }
  uint lit_maps = shadow_maps_read();
  projectors_read(projector_inside);

  // Point, spot and directional lights.
  for (uint walk = lights & ~area_lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    vec3 radiance = light_radiance(i, lit_maps, slot_of(slots, i), projector_inside);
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

  // Area lights, in a walk of their own so that frames without them pay for
  // their evaluation once, not once per light.
  for (uint walk = area_lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    result += shade_area(s, i) * light_radiance(i, lit_maps, slot_of(slots, i), projector_inside);
  }
  return result;
}

#endif
