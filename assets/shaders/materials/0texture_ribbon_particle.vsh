// A ribbon through consecutive particles: two vertices per particle, spread
// sideways to the camera.
#include "material_vertex.glsl"

layout(std430) readonly buffer ParticlePositionsData { vec4 positions[]; } particle_positions;

void main() {
  int particle = gl_VertexIndex >> 1;
  float side = (gl_VertexIndex & 1) != 0 ? 0.5 : -0.5;
  mat4 camera = transform_params.camera_world;
  vec3 right = vec3(camera[0][0], camera[0][1], camera[0][2]);
  vec4 p = particle_positions.positions[particle];
  VertexInput v;
  v.pos = vec4(p.xyz + right * side * max(p.w, 0.0), 1.0);
  v.normal = -vec3(camera[2][0], camera[2][1], camera[2][2]);
  v.uv0 = vec2(side + 0.5, float(particle));
  v.color = vec4(1.0);
  material_vertex_emit(v, particle);
}
