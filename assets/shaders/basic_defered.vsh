// The projection-plane quad of the deferred lighting passes: the 1 x 1 quad moved
// to the plane z = -1 and projected over the whole target. Each corner carries the
// view-space corner of the camera's frustum on that plane, so the fragment stages
// get the interpolated view ray.
#version 450

layout(std140, row_major) uniform BasicDeferredParamsBuffer {
  mat4 world;
  mat4 plane;
  mat4 world_again;
  mat4 projection;
  vec4 frustum;
  vec4 depth_range;
  vec3 position;
  float has_camera;
} basic_params;

layout(std430) readonly buffer VTXCoords { float coords[]; } vtx_coords;
layout(std430) readonly buffer VTXDeferredProjectionPlane { float corners[]; } vtx_plane;

layout(location = 0) out vec3 v_view_ray;

void main() {
  uint i = uint(gl_VertexIndex) * 3u;
  vec3 p = vec3(vtx_coords.coords[i], vtx_coords.coords[i + 1u], vtx_coords.coords[i + 2u]);
  v_view_ray = vec3(vtx_plane.corners[i], vtx_plane.corners[i + 1u], vtx_plane.corners[i + 2u]);
  gl_Position = basic_params.projection * (basic_params.plane * vec4(p, 1.0));
}
