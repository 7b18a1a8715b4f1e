// UV: transforms the texture coordinates by the record's matrix (scale, then
// rotation and shift; the coordinates enter as (u, v, 0, 1)). With "Override
// Original" the mesh's coordinates are first replaced by a projection of the
// vertex's own position: the x-y, y-z or x-z plane, or radial (u the angle about
// the y axis in turns, 0..1, v the height y).
#ifndef UV_MODIFIER_GLSL
#define UV_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct VertexModifierUVParams {
  mat4 uv_transform;      // 0
  int override_original;  // 64
  int override_mode;      // 68
};

#define UV_OVERRIDE_XY 0
#define UV_OVERRIDE_YZ 1
#define UV_OVERRIDE_XZ 2
#define UV_OVERRIDE_RADIAL 3

vec2 vertex_modifier_uv_projection(vec3 p, int mode) {
  if (mode == UV_OVERRIDE_YZ) return p.yz;
  if (mode == UV_OVERRIDE_XZ) return p.xz;
  if (mode == UV_OVERRIDE_RADIAL) {
    // On the axis itself the angle is undefined: u 0.5 there.
    float angle = dot(p.xz, p.xz) > 0.0 ? atan(p.z, p.x) : 0.0;
    return vec2(angle * (0.5 / 3.14159265358979) + 0.5, p.y);
  }
  return p.xy;
}

void vertex_modifier_uv_apply(VertexModifierUVParams params, inout VertexInput vtx_input) {
  vec2 uv = vtx_input.uv0;
  if (params.override_original != 0) uv = vertex_modifier_uv_projection(vtx_input.pos.xyz, params.override_mode);
  vtx_input.uv0 = (params.uv_transform * vec4(uv, 0.0, 1.0)).xy;
}

#endif
