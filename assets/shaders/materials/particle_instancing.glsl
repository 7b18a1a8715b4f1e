// The particle side of the particle renderers' vertex stages: the container's
// buffers, the built-in mesh's parameters, and which particle a vertex stands for.
//
// The built-in mesh holds `copies_per_instance` copies of a shape of
// `vertices_per_copy` vertices; copy c of instance i stands for particle
// i x copies_per_instance + c. A vertex of a dead slot, or of a slot past the
// buffers (the last instance may be partial), is placed outside the view, so every
// triangle of that copy collapses there.
#ifndef PARTICLE_INSTANCING_GLSL
#define PARTICLE_INSTANCING_GLSL

layout(std430) readonly buffer ParticlePositionsData { float prt_positions[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };

layout(std140) uniform InstancedMeshParamsBuffer {
  float size;
  uint copies_per_instance;
  uint vertices_per_copy;
} instanced_mesh;

uint particle_of_vertex() {
  uint copy = uint(gl_VertexIndex) / max(instanced_mesh.vertices_per_copy, 1u);
  return uint(gl_InstanceIndex) * instanced_mesh.copies_per_instance + copy;
}

// Alive flag: bit 0 of the high half of the state's second word.
bool particle_drawn(uint particle) {
  return particle < uint(prt_states.length()) && 3u * particle + 2u < uint(prt_positions.length()) &&
         ((prt_states[particle].y >> 16) & 1u) != 0u;
}

vec3 particle_position(uint particle) {
  return vec3(prt_positions[3u * particle], prt_positions[3u * particle + 1u], prt_positions[3u * particle + 2u]);
}

// The particle's colour (the state's fourth word, four unorm bytes), which the
// emitters set and the colour modifiers change; it multiplies the surface's albedo.
vec4 particle_color(uint particle) { return unpackUnorm4x8(prt_states[particle].w); }

// Outside every clip volume.
const vec4 kParticleHidden = vec4(2.0, 2.0, 2.0, 1.0);

#endif
