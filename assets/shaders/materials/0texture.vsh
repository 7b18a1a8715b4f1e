// Surface materials: one vertex of a mesh surface (or of one of its instances).
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  VertexInput v = material_vertex_input(uint(gl_VertexIndex));
#ifdef MATERIAL_INFINITE_PLANE
  // The plane reaches far beyond the camera in its own xz plane.
  v.pos.xz *= 10000.0;
#endif
  material_vertex_emit(v, gl_InstanceIndex);
}
