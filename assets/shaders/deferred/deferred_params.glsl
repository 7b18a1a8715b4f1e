// "DeferredParams", the view block of every deferred compute dispatch, and the
// reconstruction of a pixel's world position from its depth with it.
#ifndef DEFERRED_PARAMS_GLSL
#define DEFERRED_PARAMS_GLSL

layout(std140, row_major) uniform DeferredParams {
  mat4 projection;  // without the sub-pixel jitter
  mat4 previous_projection;
  mat4 world;
  mat4 previous_world;
  mat4 view_inverse;
  mat4 previous_view;
  vec3 position;
  float reserved;
  vec4 frustum;  // 2t * a, 2t, t * a, t
  vec4 frustum_again;
  vec4 depth_range;  // near, far, 2 * near * far, far - near
  vec4 size;         // width, height, 1 / width, 1 / height
  vec2 jitter;
} deferred_params;

// The world position of a pixel (row 0 at the top) whose depth holds z_ndc.
vec3 dispatch_world_position(ivec2 pixel, float depth) {
  float n = deferred_params.depth_range.x;
  float f = deferred_params.depth_range.y;
  float z = 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
  vec2 ndc = vec2((float(pixel.x) + 0.5) * deferred_params.size.z * 2.0 - 1.0,
                  1.0 - (float(pixel.y) + 0.5) * deferred_params.size.w * 2.0);
  vec3 view = vec3(ndc.x * deferred_params.frustum.z * z, ndc.y * deferred_params.frustum.w * z, z);
  return (deferred_params.world * vec4(view, 1.0)).xyz;
}

#endif
