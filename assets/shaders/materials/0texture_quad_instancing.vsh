// A camera-facing quad per instance: four vertices of a triangle strip, the
// corner from the vertex index, the centre and size from the instance transform.
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  int corner = gl_VertexIndex & 3;
  vec2 offset = vec2((corner & 1) != 0 ? 0.5 : -0.5, (corner & 2) != 0 ? 0.5 : -0.5);
  mat4 camera = transform_params.camera_world;
  vec3 right = vec3(camera[0][0], camera[0][1], camera[0][2]);
  vec3 up = vec3(camera[1][0], camera[1][1], camera[1][2]);
  VertexInput v;
  v.pos = vec4(offset.x * right + offset.y * up, 1.0);
  v.normal = -vec3(camera[2][0], camera[2][1], camera[2][2]);
  v.uv0 = offset + 0.5;
  v.color = vec4(1.0);
  material_vertex_emit(v, gl_InstanceIndex);
}
