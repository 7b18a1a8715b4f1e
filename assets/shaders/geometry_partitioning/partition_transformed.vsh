// Partition passes over the transformed geometry: the index buffer is
// "TransformedDataIndices", so gl_VertexIndex is a global transformed vertex. The
// position goes out over the scene box in [-1, 1]^3; the geometry stage projects
// each face along its dominant axis (partition_geometry.gsh).
#include "../materials/material_common.glsl"
#include <shaders/geometry_partitioning/partition_grid.glsl>
#include <shaders/geometry_partitioning/raytrace_commons.glsl>

MATERIAL_VARYINGS(out, )

void main() {
  const uint index = uint(gl_VertexIndex);
  const bool inside = index < uint(transformed_vertices.length());
  const TransformedVertex v = transformed_vertices[inside ? index : 0u];
  v_world_position = v.position;
  v_world_normal = transformed_normal_decode(v.normal_oct);
  v_uv0 = v.uv0;
  v_local_position = v.position;
  v_local_normal = v_world_normal;
  v_instance = 0;
  v_color = unpackUnorm4x8(v.color);
  v_instance_row0 = vec4(1.0, 0.0, 0.0, 0.0);
  v_instance_row1 = vec4(0.0, 1.0, 0.0, 0.0);
  v_instance_row2 = vec4(0.0, 0.0, 1.0, 0.0);
  gl_Position = vec4(partition_box_ndc(v.position), 1.0);
}
