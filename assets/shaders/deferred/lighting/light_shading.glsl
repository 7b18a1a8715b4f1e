// The lights of the frame's light list on one G-buffer surface: directional, spot
// and point lights with GGX specular and Lambert diffuse, inverse-square falloff
// windowed by the range; area lights (their rectangle of "dimensions" along the
// right and up axes, emitting their radiance forward) through linearly transformed
// cosines; projected images, shadows from the first cascade that holds the pixel.
//
// Shared by the full-screen light pass (one pixel per invocation: shade_lights)
// and the tiled one (a group of pixels per invocation: shade_light_pixels). The
// including shader declares the G-buffer inputs first (lighting_common.glsl).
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


// ----- what the shading reads of a light's record
//
// On the software rasteriser a uniform-buffer read at an index it cannot prove
// uniform (the walks' light index) is one load per lane. The shading therefore
// reads each record it uses once into a LightFields and hands that to every pixel
// an invocation shades; fields a program does not use are dropped by the compiler.

struct LightFields {
  vec3 radiance;  // colour times intensity
  uint flags;
  vec3 position;
  float range;
  vec3 direction;
  float cone_cosine;
  vec3 right;
  vec3 up;
  vec2 dimensions;
  float roughness_modifier;
  int area;
  int projector_index;
  float projected_image_intensity;
  ivec4 shadow_index;
  vec4 cascade_split;
  mat4 first_view_projection;  // cascade_view_projection[0]
};

LightFields light_fields(int i) {
  LightFields f;
  f.radiance = LIGHT.colour.rgb * LIGHT.intensity;
  f.flags = LIGHT.flags;
  f.position = LIGHT.position.xyz;
  f.range = LIGHT.range;
  f.direction = LIGHT.direction.xyz;
  f.cone_cosine = LIGHT.cone_cosine;
  f.right = LIGHT.right.xyz;
  f.up = LIGHT.up.xyz;
  f.dimensions = LIGHT.dimensions;
  f.roughness_modifier = LIGHT.roughness_modifier;
  f.area = LIGHT.area;
  f.projector_index = LIGHT.projector_index;
  f.projected_image_intensity = LIGHT.projected_image_intensity;
  f.shadow_index = LIGHT.shadow_index;
  f.cascade_split = LIGHT.cascade_split;
  f.first_view_projection = LIGHT.cascade_view_projection[0];
  return f;
}

// ----- one pixel's lighting state
//
// The software rasteriser runs every branch of a shader for every pixel (masked
// lanes still execute), so a look-up through a switch over the sampler array costs
// every case for every light. The look-ups are therefore taken once per map: a
// first walk over the lights stores each map's coordinates for the pixel, each map
// is read once (constant index), and the lighting walk picks its light's result
// from a bit mask. The arrays below are only ever indexed with constants.

#define FOR_SHADOW_MAPS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
#define FOR_PROJECTORS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

struct PixelLights {
  Surface s;
  float view_distance;  // along the camera's view axis
  // Per map: uv and the reference depth; a reference of -1e30 always passes (lit).
  vec3 shadow_coord[SHADOW_MAPS];
  vec2 projector_uv[PROJECTORS];
  vec3 projector_rgb[PROJECTORS];
  uvec3 slots;            // 5 bits per light: its shadow map + 1, 0 for none
  uint projector_inside;  // bit k: the pixel lies inside the frustum of image k
  uint lit_maps;          // bit k: lit by map k (its test passes or it has none)
  vec3 result;            // the light reflected towards the camera so far
};

void pixel_lights_begin(out PixelLights px, Surface s) {
  px.s = s;
  px.view_distance = dot(s.position - basic_params.position, (basic_params.world * vec4(0.0, 0.0, 1.0, 0.0)).xyz);
#define CLEAR_SHADOW(k) px.shadow_coord[k] = vec3(0.0, 0.0, -1e30);
  FOR_SHADOW_MAPS(CLEAR_SHADOW)
#undef CLEAR_SHADOW
#define CLEAR_PROJECTOR(k) \
  px.projector_uv[k] = vec2(0.0); \
  px.projector_rgb[k] = vec3(0.0);
  FOR_PROJECTORS(CLEAR_PROJECTOR)
#undef CLEAR_PROJECTOR
  px.slots = uvec3(0u);
  px.projector_inside = 0u;
  px.lit_maps = 0xFFFFu;
  px.result = vec3(0.0);
}

void put_shadow_coord(inout PixelLights px, int index, vec3 coord) {
#define PUT_SHADOW(k) if (SHADOW_MAP_USED(k) && index == k) px.shadow_coord[k] = coord;
  FOR_SHADOW_MAPS(PUT_SHADOW)
#undef PUT_SHADOW
}

void put_projector_uv(inout PixelLights px, int index, vec2 uv) {
#define PUT_PROJECTOR(k) if (PROJECTOR_USED(k) && index == k) px.projector_uv[k] = uv;
  FOR_PROJECTORS(PUT_PROJECTOR)
#undef PUT_PROJECTOR
}

// Reads each map and image once for the pixel. Maps without a test at this pixel
// are not read, nor images whose frustum misses it: a GPU that branches skips
// their fetch (the software rasteriser runs it masked all the same).
void pixel_read_maps(inout PixelLights px) {
  uint lit = 0xFFFFu;
#define READ_SHADOW(k)                                                                                    \
  if (SHADOW_MAP_USED(k) && px.shadow_coord[k].z > -1e29 &&                                               \
      !(px.shadow_coord[k].z - 0.0005 <= textureLod(LightShadowmapSamplers[k], px.shadow_coord[k].xy, 0.0).r)) \
    lit &= ~(1u << k);
  FOR_SHADOW_MAPS(READ_SHADOW)
#undef READ_SHADOW
  px.lit_maps = lit;
#define READ_PROJECTOR(k)                                                                   \
  px.projector_rgb[k] = PROJECTOR_USED(k) && (px.projector_inside & (1u << k)) != 0u      \
                            ? textureLod(LightProjectorSamplers[k], px.projector_uv[k], 0.0).rgb \
                            : vec3(0.0);
  FOR_PROJECTORS(READ_PROJECTOR)
#undef READ_PROJECTOR
}

vec3 projector_colour(PixelLights px, int index) {
  vec3 c = px.projector_rgb[0];
#define PICK_PROJECTOR(k) if (PROJECTOR_USED(k) && index == k) c = px.projector_rgb[k];
  FOR_PROJECTORS(PICK_PROJECTOR)
#undef PICK_PROJECTOR
  return c;
}

bool has_projector(LightFields f) {
  return (f.flags & LIGHT_PROJECTOR) != 0u && f.projector_index >= 0 && f.projector_index < PROJECTORS;
}

// Where the light's projected image lands on this position (its first cascade's
// frustum); false outside it, where the image gives no light.
bool projector_lookup(LightFields f, vec3 position, out vec2 uv) {
  uv = vec2(0.0);
  vec4 clip = f.first_view_projection * vec4(position, 1.0);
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
vec3 shade_area(Surface s, LightFields f) {
  vec3 centre = f.position;
  if (dot(s.position - centre, f.direction) <= 0.0) {
    return vec3(0.0);
  }
  vec3 half_right = f.right * (0.5 * f.dimensions.x);
  vec3 half_up = f.up * (0.5 * f.dimensions.y);
  vec3 corners[4] = vec3[4](centre - half_right - half_up, centre + half_right - half_up,
                            centre + half_right + half_up, centre - half_right + half_up);
  float r = perceptual_roughness(s.roughness * f.roughness_modifier);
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
// map's uv and the pixel's depth in it. The cascade differs from pixel to pixel,
// so its matrix is read per pixel.
int shadow_lookup(int i, LightFields f, vec3 position, float view_distance, out vec3 coord) {
  coord = vec3(0.0);
  int cascade = 0;
  if ((f.flags & LIGHT_DIRECTIONAL) != 0u) {
    vec4 split = f.cascade_split;
    if (split.x > 0.0 && view_distance > split.x) cascade = 1;
    if (split.y > 0.0 && view_distance > split.y) cascade = 2;
    if (split.z > 0.0 && view_distance > split.z) cascade = 3;
    if (split[cascade] <= 0.0) cascade = 0;
  }
  int index = f.shadow_index[cascade];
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

// 5 bits per light: its shadow map + 1, 0 for none.
uint slot_of(uvec3 slots, int i) {
  uint word = i < 6 ? slots.x : (i < 12 ? slots.y : slots.z);
  return (word >> uint(5 * (i % 6))) & 31u;
}

// The light's colour times intensity, its projected image and its shadow at the pixel.
vec3 light_radiance(PixelLights px, int i, LightFields f) {
  vec3 radiance = f.radiance;
  if (has_projector(f)) {
    int p = f.projector_index;
    radiance *= ((px.projector_inside >> uint(p)) & 1u) != 0u ? projector_colour(px, p) * f.projected_image_intensity
                                                               : vec3(0.0);
  }
  uint slot_plus_one = slot_of(px.slots, i);
  if (slot_plus_one != 0u && ((px.lit_maps >> (slot_plus_one - 1u)) & 1u) == 0u) {
    radiance = vec3(0.0);
  }
  return radiance;
}

// True where the light's first cascade (a point light face's 90-degree frustum)
// sees the position, at any distance in front of it.
bool inside_face_frustum(LightFields f, vec3 position) {
  vec4 clip = f.first_view_projection * vec4(position, 1.0);
  if (clip.w <= 0.0) {
    return false;
  }
  vec2 ndc = clip.xy / clip.w;
  return all(lessThanEqual(abs(ndc), vec2(1.0)));
}

// First walk, light i at one pixel: where its shadow map and projected image land.
void pixel_place(inout PixelLights px, int i, LightFields f) {
  if ((f.flags & LIGHT_SHADOWS) != 0u) {
    vec3 coord;
    int index = shadow_lookup(i, f, px.s.position, px.view_distance, coord);
    if (index >= 0) {
      put_shadow_coord(px, index, coord);
      uint bits = uint(index + 1) << uint(5 * (i % 6));
      if (i < 6) px.slots.x |= bits; else if (i < 12) px.slots.y |= bits; else px.slots.z |= bits;
    }
  }
  if (has_projector(f)) {
    vec2 uv;
    if (projector_lookup(f, px.s.position, uv)) {
      put_projector_uv(px, f.projector_index, uv);
      px.projector_inside |= 1u << uint(f.projector_index);
    }
  }
}

// Point, spot or directional light i at one pixel (after pixel_read_maps).
void pixel_shade(inout PixelLights px, int i, LightFields f) {
  Surface s = px.s;
  vec3 radiance = light_radiance(px, i, f);
  vec3 l;
  if ((f.flags & LIGHT_LOCAL) != 0u) {
    vec3 to_light = f.position - s.position;
    float d = length(to_light);
    l = to_light / max(d, 1e-6);
    float ratio = d / max(f.range, 1e-6);
    float window = clamp(1.0 - ratio * ratio * ratio * ratio, 0.0, 1.0);
    radiance *= window * window / max(d * d, 1e-4);
    if ((f.flags & LIGHT_CUBE_FACE) != 0u) {
      // One face of a point light: its square frustum, so the six faces meet
      // without gaps or overlaps.
      radiance *= inside_face_frustum(f, s.position) ? 1.0 : 0.0;
    } else if ((f.flags & LIGHT_SPOT) != 0u) {
      float outer = f.cone_cosine;
      float inner = min(outer + 0.05 * (1.0 - outer) + 1e-4, 1.0);
      radiance *= smoothstep(outer, inner, dot(-l, f.direction));
    }
  } else {
    l = -f.direction;
  }
  px.result += shade_direct(s, l, f.roughness_modifier) * radiance;
}

// Area light i at one pixel (after pixel_read_maps).
void pixel_shade_area(inout PixelLights px, int i, LightFields f) {
  px.result += shade_area(px.s, f) * light_radiance(px, i, f);
}

// ----- the lights of a tile or a frame on a group of pixels
//
// light_pixels[p] for every p of FOR_LIGHT_PIXELS, which the including shader may
// define (with LIGHT_PIXELS, the count) to shade several pixels per invocation:
// each light record is then read once for the whole group. One pixel without it.
#ifndef LIGHT_PIXELS
#define LIGHT_PIXELS 1
#define FOR_LIGHT_PIXELS(X) X(0)
#endif

PixelLights light_pixels[LIGHT_PIXELS];

// Adds to each light_pixels[p].result (begun with pixel_lights_begin) the light
// the lights of `lights` (bit i: light i of the list) reflect from its surface
// towards the camera. Lights left out of the mask give nothing; a caller leaves
// out only lights that give nothing at these pixels.
void shade_light_pixels(uint lights) {
  // First walk: where each shadow map and projected image lands on each pixel.
  uint area_lights = 0u;
  for (uint walk = lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    LightFields f = light_fields(i);
#define PLACE(p) pixel_place(light_pixels[p], i, f);
    FOR_LIGHT_PIXELS(PLACE)
#undef PLACE
    if (f.area != 0) area_lights |= 1u << uint(i);
  }
#define READ_MAPS(p) pixel_read_maps(light_pixels[p]);
  FOR_LIGHT_PIXELS(READ_MAPS)
#undef READ_MAPS

  // Point, spot and directional lights.
  for (uint walk = lights & ~area_lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    LightFields f = light_fields(i);
#define SHADE(p) pixel_shade(light_pixels[p], i, f);
    FOR_LIGHT_PIXELS(SHADE)
#undef SHADE
  }

  // Area lights, in a walk of their own so that frames without them pay for
  // their evaluation once, not once per light.
  for (uint walk = area_lights; walk != 0u; walk &= walk - 1u) {
    int i = findLSB(walk);
    LightFields f = light_fields(i);
#define SHADE_AREA(p) pixel_shade_area(light_pixels[p], i, f);
    FOR_LIGHT_PIXELS(SHADE_AREA)
#undef SHADE_AREA
  }
}

// The light the lights of `lights` reflect from one surface towards the camera
// (shade_light_pixels on light_pixels[0]).
vec3 shade_lights(Surface s, uint lights) {
  pixel_lights_begin(light_pixels[0], s);
  shade_light_pixels(lights);
  return light_pixels[0].result;
}

#endif
