// One vertex of a particle's ribbon, read from the ribbon history (a ring of
// `segments` slots of `capacity` positions, the newest sample in `current_slot`).
// Vertices 2k and 2k + 1 of a ribbon stand for its sample k (0 the oldest, S - 1
// the newest) and lie half the thickness to either side of it, across the ribbon
// and the line of sight. Indexed draws hold 64 ribbons per instance; strip draws
// one ribbon per instance.
//
// Samples older than the particle's current life (the ribbon state's count)
// collapse onto its oldest sample; the ribbons of dead particles, and of slots past
// the container's capacity in a partial last group, are placed outside the view.
// A ribbon takes its particle's current colour (the container's state), which
// multiplies the surface's albedo as for the other particle renderers.
#include "material_vertex.glsl"

layout(std430) readonly buffer RibbonPositionsData { float ribbon_positions[]; };
layout(std430) readonly buffer RibbonStatesData { uvec2 ribbon_states[]; };
layout(std430) readonly buffer ParticleStatesData { uvec4 prt_states[]; };

layout(std140) uniform RibbonRenderParamsBuffer {
  int segments;
  int container_offset;
  int current_slot;
  int capacity;
  float thickness;
  int light_count;
  int draw_index;
  float phase;
  int strips;
  int container_capacity;
  int reserved0;
  int reserved1;
} ribbon;

const vec4 kRibbonHidden = vec4(2.0, 2.0, 2.0, 1.0);

// The sample `age` steps before the newest (0 the newest).
vec3 ribbon_sample(uint particle, int age, int segment_count) {
  int slot = (ribbon.current_slot - age + segment_count) % segment_count;
  uint at = uint(slot) * uint(max(ribbon.capacity, 0)) + uint(max(ribbon.container_offset, 0)) + particle;
  if (3u * at + 2u >= uint(ribbon_positions.length())) {
    return vec3(0.0);
  }
  return vec3(ribbon_positions[3u * at], ribbon_positions[3u * at + 1u], ribbon_positions[3u * at + 2u]);
}

void main() {
  int segment_count = max(ribbon.segments, 1);
  uint particle;
  int sample_index;
  if (ribbon.strips != 0) {
    particle = uint(gl_InstanceIndex);
    sample_index = gl_VertexIndex >> 1;
  } else {
    int per_ribbon = 2 * segment_count;
    particle = uint(gl_InstanceIndex) * 64u + uint(gl_VertexIndex / per_ribbon);
    sample_index = (gl_VertexIndex % per_ribbon) >> 1;
  }
  float side = (gl_VertexIndex & 1) != 0 ? 0.5 : -0.5;

  uint state_at = uint(max(ribbon.container_offset, 0)) + particle;
  uvec2 state = state_at < uint(ribbon_states.length()) ? ribbon_states[state_at] : uvec2(0u);
  int held = int(min(state.x, uint(segment_count)));
  bool drawn = particle < uint(max(ribbon.container_capacity, 0)) && held > 0 && (state.y & 1u) != 0u;
  held = max(held, 1);

  int age = min(segment_count - 1 - clamp(sample_index, 0, segment_count - 1), held - 1);
  vec3 p = ribbon_sample(particle, age, segment_count);
  vec3 older = ribbon_sample(particle, min(age + 1, held - 1), segment_count);
  vec3 newer = ribbon_sample(particle, max(age - 1, 0), segment_count);
  vec3 tangent = newer - older;
  vec3 to_camera = transform_params.camera_position - p;
  mat4 camera = transform_params.camera_world;
  vec3 across = cross(tangent, to_camera);
  vec3 normal = length(to_camera) > 1e-6 ? normalize(to_camera) : -vec3(camera[2][0], camera[2][1], camera[2][2]);
  if (dot(across, across) > 1e-12) {
    across = normalize(across);
    vec3 n = cross(across, tangent);
    if (dot(n, n) > 1e-12) {
      n = normalize(n);
      normal = dot(n, to_camera) < 0.0 ? -n : n;
    }
  } else {
    across = vec3(camera[0][0], camera[0][1], camera[0][2]);
  }

  VertexInput v;
  v.pos = vec4(p + across * side * ribbon.thickness, 1.0);
  v.normal = normal;
  v.uv0 = vec2(side + 0.5, float(sample_index) / float(max(segment_count - 1, 1)));
  // The state's fourth word: four unorm bytes, red in the lowest.
  v.color = drawn && particle < uint(prt_states.length()) ? unpackUnorm4x8(prt_states[particle].w) : vec4(1.0);
  material_vertex_emit(v, int(particle));
  if (!drawn) {
    gl_Position = kRibbonHidden;
  }
}
