// The raymarching node's fragment stage. A program of the node includes this
// file and defines the signed distance of its shape in function space:
//
//   #include <shaders/raymarch/raymarch_common.glsl>
//   float raymarch_map(vec3 p) { return length(p) - 0.5; }
//
// Optionally it defines RAYMARCH_SURFACE before the include and then
//   void raymarch_surface(vec3 p, vec3 world_normal, inout SurfaceValues s);
// to colour the hit (p in function space; s starts from material slot 0).
//
// The proxy is the unit box (-0.5..0.5) under the node's transform and the
// instance's; rays run in its local space. Function space is the local space
// moved by "Function Origin" (and the instance's origin with "Use Instance
// Origin") and divided by "Function Scale". Passes: DEFERRED_PASS writes the
// G-buffer, SHADOWMAP_PASS only depth. With RAYMARCH_OUTPUT_DEPTH the hit's depth
// is written; without it the hit is tested against the scene's depth ("sDepth").
#ifndef RAYMARCH_COMMON_GLSL
#define RAYMARCH_COMMON_GLSL

#include <shaders/materials/material_fragment.glsl>

layout(std140) uniform RaymarchParamsBuffer {
  vec3 function_scale;
  int show_bounding_box;
  vec3 function_origin;
  int clamp_to_volume;
  vec4 params;  // "Param1" .. "Param4"
  int use_instance_origin;
  int image1_orientation;
  int image2_orientation;
  int gradient_row;
  vec4 depth_range;  // near, far, 2 near far, far - near
  int trace_inside;
  int zero0;
  int zero1;
  int zero2;
  vec4 frustum;  // 2 tan(f) a, 2 tan(f), tan(f) a, tan(f)
  vec2 jitter;
  vec2 target_size;
} raymarch;

uniform sampler2D sImage1;
uniform sampler2D sImage2;

#if defined(DEFERRED_PASS) && !defined(RAYMARCH_OUTPUT_DEPTH)
uniform sampler2D sDepth;
#endif

#ifndef RAYMARCH_MAX_STEPS
#define RAYMARCH_MAX_STEPS 160
#endif
#ifndef RAYMARCH_EPSILON
#define RAYMARCH_EPSILON 0.0002
#endif
// How far past the box a ray goes when "Clamp To Volume" is off (local units).
#ifndef RAYMARCH_UNCLAMPED_RANGE
#define RAYMARCH_UNCLAMPED_RANGE 64.0
#endif

// The program's shape: signed distance at p in function space.
float raymarch_map(vec3 p);

// A texture of the node ("Texture1", "Texture2") read with its orientation: images
// stored top row first are read with v flipped.
vec4 raymarch_image1(vec2 uv) {
  return texture(sImage1, raymarch.image1_orientation != 0 ? vec2(uv.x, 1.0 - uv.y) : uv);
}
vec4 raymarch_image2(vec2 uv) {
  return texture(sImage2, raymarch.image2_orientation != 0 ? vec2(uv.x, 1.0 - uv.y) : uv);
}

// The node's model matrix times the instance's transform.
mat4 raymarch_object_matrix() {
  mat4 instance = transpose(mat4(v_instance_row0, v_instance_row1, v_instance_row2, vec4(0.0, 0.0, 0.0, 1.0)));
  return transform_params.model * instance;
}

vec3 raymarch_function_point(vec3 local) {
  vec3 p = local - raymarch.function_origin;
  if (raymarch.use_instance_origin != 0) {
    p += vec3(v_instance_row0.w, v_instance_row1.w, v_instance_row2.w);
  }
  return p / raymarch.function_scale;
}

// Distance in local units (function distances shrink or grow with the scale).
float raymarch_local_distance(vec3 local) {
  vec3 s = abs(raymarch.function_scale);
  return raymarch_map(raymarch_function_point(local)) * min(s.x, min(s.y, s.z));
}

vec3 raymarch_local_normal(vec3 local) {
  const vec2 e = vec2(0.0005, 0.0);
  return normalize(vec3(raymarch_local_distance(local + e.xyy) - raymarch_local_distance(local - e.xyy),
                        raymarch_local_distance(local + e.yxy) - raymarch_local_distance(local - e.yxy),
                        raymarch_local_distance(local + e.yyx) - raymarch_local_distance(local - e.yyx)));
}

// Where the ray meets the box: (entry, exit) ray parameters.
vec2 raymarch_box(vec3 origin, vec3 direction) {
  vec3 inv = 1.0 / direction;
  vec3 a = (vec3(-0.5) - origin) * inv;
  vec3 b = (vec3(0.5) - origin) * inv;
  vec3 lo = min(a, b);
  vec3 hi = max(a, b);
  return vec2(max(lo.x, max(lo.y, lo.z)), min(hi.x, min(hi.y, hi.z)));
}

// Depth of a world position as the pipeline stores it (clip z over w).
float raymarch_depth(vec3 world) {
  vec4 clip = transform_params.projection * (transform_params.view * vec4(world, 1.0));
  return clip.z / clip.w;
}

#ifdef RAYMARCH_SURFACE
void raymarch_surface(vec3 p, vec3 world_normal, inout SurfaceValues s);
#endif

#if defined(DEFERRED_PASS)
layout(location = 0) out vec4 out_albedo;
layout(location = 1) out uint out_normal;
layout(location = 2) out uvec4 out_material;
layout(location = 3) out vec4 out_emissive;

void raymarch_write(vec3 world_normal, vec3 function_point, bool box) {
  MaterialPropertiesGPU material = material_record();
  SurfaceValues s;
  s.albedo = vec4(material.diffuse, 1.0 - material.transparency) * v_color;
  s.emissive = material.emissive * material.emissive_factor;
  s.normal = world_normal;
  s.roughness = material.roughness;
  s.metalness = material.metalness;
  s.discarded = false;
  if (box) {
    s.albedo.rgb *= 0.25;
  } else {
#ifdef RAYMARCH_SURFACE
    raymarch_surface(function_point, world_normal, s);
#endif
  }
  if (s.discarded) {
    discard;
  }
  out_albedo = s.albedo;
  out_normal = pack_normal(s.normal);
  out_material = uvec4(uint(clamp(s.metalness, 0.0, 1.0) * 65535.0), uint(clamp(s.roughness, 0.0, 1.0) * 65535.0),
                       base_material.tag_mask, uint(max(base_material.draw_index, 0)));
  out_emissive = vec4(s.emissive, 1.0);
}
#else
void raymarch_write(vec3 world_normal, vec3 function_point, bool box) {}
#endif

void main() {
  mat4 object = raymarch_object_matrix();
  mat4 to_local = inverse(object);
  mat4 camera_world = inverse(transform_params.view);
  // Perspective cameras cast rays from their position, orthographic ones (shadow
  // maps of directional lights) along their view axis.
  bool orthographic = transform_params.projection[3][3] > 0.5;
  vec3 direction = orthographic ? normalize(camera_world[2].xyz) : normalize(v_world_position - camera_world[3].xyz);
  vec3 origin = orthographic ? v_world_position - direction * 2.0 * length(object[0].xyz + object[1].xyz + object[2].xyz)
                             : camera_world[3].xyz;
  vec3 o = (to_local * vec4(origin, 1.0)).xyz;
  vec3 d = normalize((to_local * vec4(direction, 0.0)).xyz);

  vec2 span = raymarch_box(o, d);
  float t = max(span.x, 0.0);
  float end = raymarch.clamp_to_volume != 0 ? span.y : span.y + RAYMARCH_UNCLAMPED_RANGE;
  bool hit = false;
  // The loop ends through its condition, not through break: the software driver
  // (lavapipe, LLVM 15) crashes on this loop written with breaks.
  bool marching = span.y >= t;
  for (int i = 0; i < RAYMARCH_MAX_STEPS && marching; ++i) {
    float distance = raymarch_local_distance(o + d * t);
    hit = distance < RAYMARCH_EPSILON;
    t += hit ? 0.0 : distance;
    marching = !hit && t <= end;
  }

  vec3 local = o + d * t;
  vec3 world = (object * vec4(local, 1.0)).xyz;
  vec3 normal = vec3(0.0);
  bool box = false;
  if (!hit) {
    if (raymarch.show_bounding_box == 0) {
      discard;
    }
    box = true;
    world = v_world_position;
    normal = normalize(v_world_normal);
  } else {
    normal = normalize(transpose(inverse(mat3(object))) * raymarch_local_normal(local));
  }
  float depth = box ? gl_FragCoord.z : raymarch_depth(world);
#if defined(RAYMARCH_OUTPUT_DEPTH)
  gl_FragDepth = clamp(depth, 0.0, 1.0);
#elif defined(DEFERRED_PASS)
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  if (depth > texelFetch(sDepth, pixel, 0).r) {
    discard;
  }
#endif
  raymarch_write(normal, raymarch_function_point(local), box);
}

#endif
