// The unit quad of the full-screen passes, projected over the whole target by the
// orthographic matrix of "BasicDeferredParamsBuffer".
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

void main() {
  uint i = uint(gl_VertexIndex) * 3u;
  vec3 p = vec3(vtx_coords.coords[i], vtx_coords.coords[i + 1u], vtx_coords.coords[i + 2u]);
  gl_Position = basic_params.projection * (basic_params.plane * vec4(p, 1.0));
}
