// A line per particle: vertex 2i at the particle's position, vertex 2i + 1 at
// its previous position.
#include "material_vertex.glsl"

layout(std430) readonly buffer ParticlePositionsData { vec4 positions[]; } particle_positions;
layout(std430) readonly buffer ParticlePrevPositionsData { vec4 positions[]; } particle_prev_positions;

void main() {
  int particle = gl_VertexIndex >> 1;
  bool previous = (gl_VertexIndex & 1) != 0;
  VertexInput v;
  v.pos = vec4(previous ? particle_prev_positions.positions[particle].xyz : particle_positions.positions[particle].xyz,
               1.0);
  v.normal = vec3(0.0, 1.0, 0.0);
  v.uv0 = vec2(previous ? 1.0 : 0.0, 0.0);
  v.color = vec4(1.0);
  material_vertex_emit(v, particle);
}
