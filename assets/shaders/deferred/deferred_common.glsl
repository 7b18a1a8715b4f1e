// What the deferred passes share: the G-buffer decoding, the reconstruction of a
// pixel's world position from its depth, and the GGX shading terms.
//
// G-buffer: albedo rgba16f; normal r32ui (octahedral, two snorm16 halves);
// metalness, roughness (both x 65535), the 32-bit tag mask and draw index in
// rgba32ui;
// emissive rgba16f. Depth holds z_ndc of the camera's projection as the G-buffer
// pass stores it (the render state's 0..1 depth range: z_ndc is written as is).
#ifndef DEFERRED_COMMON_GLSL
#define DEFERRED_COMMON_GLSL

#define PI 3.14159265358979

layout(std140, row_major) uniform BasicDeferredParamsBuffer {
  mat4 world;  // the camera's world matrix
  mat4 plane;
  mat4 world_again;
  mat4 projection;
  vec4 frustum;      // 2t * A, 2t, t * A, t
  vec4 depth_range;  // near, far, 2 * near * far, far - near
  vec3 position;     // the camera's position
  float has_camera;
} basic_params;

vec3 unpack_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

// View-space distance along the view axis of a stored depth.
float view_depth(float depth) {
  float n = basic_params.depth_range.x;
  float f = basic_params.depth_range.y;
  return 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
}

// World position of a pixel (row 0 at the top of the picture) of a size x size target.
vec3 world_position(ivec2 pixel, vec2 size, float depth) {
  vec2 ndc = vec2((float(pixel.x) + 0.5) / size.x * 2.0 - 1.0, 1.0 - (float(pixel.y) + 0.5) / size.y * 2.0);
  float z = view_depth(depth);
  vec3 view = vec3(ndc.x * basic_params.frustum.z * z, ndc.y * basic_params.frustum.w * z, z);
  return (basic_params.world * vec4(view, 1.0)).xyz;
}

struct Surface {
  vec3 position;
  vec3 normal;
  vec3 view;  // towards the camera
  vec3 albedo;
  float metalness;
  float roughness;
  uint tags;
  uint draw_index;
};

float perceptual_roughness(float r) { return clamp(r, 0.045, 1.0); }

vec3 fresnel_f0(Surface s) { return mix(vec3(0.04), s.albedo, s.metalness); }

float distribution_ggx(float n_dot_h, float a) {
  float a2 = a * a;
  float d = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
  return a2 / (PI * d * d);
}

// Height-correlated Smith visibility (the 1 / (4 NdotL NdotV) included).
float visibility_smith_ggx(float n_dot_v, float n_dot_l, float a) {
  float a2 = a * a;
  float gv = n_dot_l * sqrt(n_dot_v * n_dot_v * (1.0 - a2) + a2);
  float gl = n_dot_v * sqrt(n_dot_l * n_dot_l * (1.0 - a2) + a2);
  return 0.5 / max(gv + gl, 1e-6);
}

// pow() of a negative base is undefined (NaN on some drivers): a half vector equal
// to the view (a light at the camera) rounds v.h just past 1, so the base is clamped.
vec3 fresnel_schlick(vec3 f0, float v_dot_h) {
  return f0 + (1.0 - f0) * pow(clamp(1.0 - v_dot_h, 0.0, 1.0), 5.0);
}

// Reflected radiance per unit of incoming radiance from direction l.
vec3 shade_direct(Surface s, vec3 l, float roughness_modifier) {
  float n_dot_l = dot(s.normal, l);
  if (n_dot_l <= 0.0) {
    return vec3(0.0);
  }
  vec3 h = normalize(s.view + l);
  float n_dot_v = max(dot(s.normal, s.view), 1e-4);
  float n_dot_h = clamp(dot(s.normal, h), 0.0, 1.0);
  float v_dot_h = clamp(dot(s.view, h), 0.0, 1.0);
  float r = perceptual_roughness(s.roughness * roughness_modifier);
  float a = r * r;
  vec3 f = fresnel_schlick(fresnel_f0(s), v_dot_h);
  vec3 specular = distribution_ggx(n_dot_h, a) * visibility_smith_ggx(n_dot_v, n_dot_l, a) * f;
  vec3 diffuse = (1.0 - f) * (1.0 - s.metalness) * s.albedo / PI;
  return (diffuse + specular) * n_dot_l;
}

#endif
