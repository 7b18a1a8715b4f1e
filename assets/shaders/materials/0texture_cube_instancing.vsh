// One vertex of the small solid mesh drawn per particle: the built-in shape scaled
// by "size" around the particle's position (see particle_instancing.glsl).
#include "material_vertex.glsl"
#include "particle_instancing.glsl"

void main() {
  uint particle = particle_of_vertex();
  VertexInput v = material_vertex_input(uint(gl_VertexIndex));
  bool drawn = particle_drawn(particle);
  if (drawn) {
    v.pos.xyz = v.pos.xyz * instanced_mesh.size + particle_position(particle);
    v.color = particle_color(particle);
  }
  material_vertex_emit(v, int(particle));
  if (!drawn) {
    gl_Position = kParticleHidden;
  }
}
