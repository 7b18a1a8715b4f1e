// Raytrace and partition materials: one vertex of a surface (or of one of its
// instances), passed on to the partition's geometry stage or to the raytrace pass.
// With PROXY_PASS_STENCIL_PRIMID the program draws the raytracer's full-screen
// quad instead (the unit quad over the whole target, as shaders/basic_composite.vsh).
#ifdef PROXY_PASS_STENCIL_PRIMID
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
#else
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  material_vertex_emit(material_vertex_input(uint(gl_VertexIndex)), gl_InstanceIndex);
}
#endif
