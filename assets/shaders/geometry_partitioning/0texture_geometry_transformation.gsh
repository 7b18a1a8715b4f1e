// The geometry stage of a material's partition program. The program draws every
// vertex of an object (all instances) as a point list; each point is written,
// transformed to world space, into the partition's transformed geometry and nothing
// is rasterised.
//
// Vertex v of instance k lands at first + k x (vertices per instance) + v, where
// first is the vertex end of the slot before the slot the object's first surface
// will take ("TransformGeometryParamsBuffer" byte 32). The first point of the draw
// also records, in that slot's location, the object's first vertex (working0), its
// vertex end (vertex_end) and that the vertices are there (working1 = 1); the
// submit prolog takes them from there (raytrace_partition_geometry.comp).
#include "../materials/material_common.glsl"
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(points) in;
layout(points, max_vertices = 1) out;

MATERIAL_VARYINGS(in, [])
// The fragment stage's inputs; never emitted.
layout(location = 0) out vec3 g_world_position;
layout(location = 1) out vec3 g_world_normal;
layout(location = 2) out vec2 g_uv0;
layout(location = 3) out vec3 g_local_position;
layout(location = 4) out vec3 g_local_normal;
layout(location = 5) flat out int g_instance;
layout(location = 6) out vec4 g_color;
layout(location = 7) flat out vec4 g_instance_row0;
layout(location = 8) flat out vec4 g_instance_row1;
layout(location = 9) flat out vec4 g_instance_row2;

layout(std140) uniform TransformGeometryParamsBuffer {
  uvec4 constants;
  uint limit_a;
  uint limit_b;
  uint surface_index;
  uint reserved0;
  uint slot;
  uint slot_2;
  uint raytraced;
  uint voxelized;
  int draw_record;
  uint reserved1;
  uint reserved2;
  uint has_normals;
} transform_geometry;

layout(std140) uniform InstanceParamsBuffer {
  int buffer_capacity;
  int stride;
  int indices_per_instance;
  int instance_count;
} partition_instances;

uint transformed_color(vec4 c) { return packUnorm4x8(clamp(c, 0.0, 1.0)); }

void main() {
  const uint s = transform_geometry.slot;
  if (s >= uint(transformed_locations.length())) return;
  const uint per_instance = geometry_info.vertex_count;
  const uint first = s == 0u ? 0u : transformed_locations[s - 1u].vertex_end;
  const uint instance = uint(max(v_instance[0], 0));
  const uint vertex = uint(gl_PrimitiveIDIn);
  if (vertex == 0u && instance == 0u) {
    const uint instances = uint(max(partition_instances.instance_count, 0));
    transformed_locations[s].working0 = first;
    transformed_locations[s].working1 = 1u;
    transformed_locations[s].vertex_end =
        transformed_saturating_add(first, transformed_saturating_mul(per_instance, instances));
  }
  const uint instance_first = transformed_saturating_add(first, transformed_saturating_mul(instance, per_instance));
  const uint at = transformed_saturating_add(instance_first, vertex);
  if (vertex >= per_instance || at >= uint(transformed_vertices.length())) return;
  TransformedVertex t;
  t.position = v_world_position[0];
  const vec3 n = transform_geometry.has_normals != 0u ? v_world_normal[0] : vec3(0.0, 0.0, 1.0);
  t.normal_oct = packSnorm2x16(vec2(0.0));
  {
    vec3 e = n / max(abs(n.x) + abs(n.y) + abs(n.z), 1e-20);
    vec2 o = e.z >= 0.0 ? e.xy : (1.0 - abs(e.yx)) * vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
    t.normal_oct = packSnorm2x16(o);
  }
  t.uv0 = v_uv0[0];
  t.color = transformed_color(v_color[0]);
  t.slot = s;
  transformed_vertices[at] = t;
}
