// One vertex of the small solid mesh drawn per instance (one instance per particle).
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  material_vertex_emit(material_vertex_input(uint(gl_VertexIndex)), gl_InstanceIndex);
}
