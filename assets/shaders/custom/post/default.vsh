// The vertex stage of custom post effects from a file: the full-screen quad,
// with its texture coordinates (0, 0) at the top left of the picture.
#version 450

#include <shaders/materials/commons.glsl>
#include <shaders/materials/commons_deferred.glsl>

layout(std430) readonly buffer VTXCoords { float coords[]; } vtx_coords;
layout(std430) readonly buffer VTXUV0 { float uv0[]; } vtx_uv0;

layout(std140, row_major) uniform BasicDeferredParamsBuffer {
  BasicDeferredParams basic_params;
};

out vec2 vTexcoord0;

void main() {
  uint i = SYS_VertexIndex;
  vec3 p = vec3(vtx_coords.coords[i * 3u], vtx_coords.coords[i * 3u + 1u], vtx_coords.coords[i * 3u + 2u]);
  gl_Position = basic_params.mProjection * basic_params.mModelview * vec4(p, 1.0);
  vTexcoord0 = vec2(vtx_uv0.uv0[i * 2u], 1.0 - vtx_uv0.uv0[i * 2u + 1u]);
}
