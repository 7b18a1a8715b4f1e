// Raytrace and partition materials: one vertex of a surface (or of one of its
// instances), passed on to the partition's geometry stage or to the raytrace pass.
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  material_vertex_emit(material_vertex_input(uint(gl_VertexIndex)), gl_InstanceIndex);
}
