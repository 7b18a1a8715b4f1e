// A camera-facing quad per particle: the built-in quad's x and y, times "size",
// along the camera's right and up axes around the particle's position (see
// particle_instancing.glsl).
#include "material_vertex.glsl"
#include "particle_instancing.glsl"

void main() {
  uint particle = particle_of_vertex();
  VertexInput v = material_vertex_input(uint(gl_VertexIndex));
  bool drawn = particle_drawn(particle);
  mat4 camera = transform_params.camera_world;
  vec3 right = vec3(camera[0][0], camera[0][1], camera[0][2]);
  vec3 up = vec3(camera[1][0], camera[1][1], camera[1][2]);
  vec2 offset = v.pos.xy * instanced_mesh.size;
  v.pos = vec4(offset.x * right + offset.y * up + (drawn ? particle_position(particle) : vec3(0.0)), 1.0);
  v.normal = -vec3(camera[2][0], camera[2][1], camera[2][2]);
  if (drawn) v.color = particle_color(particle);
  material_vertex_emit(v, int(particle));
  if (!drawn) {
    gl_Position = kParticleHidden;
  }
}
