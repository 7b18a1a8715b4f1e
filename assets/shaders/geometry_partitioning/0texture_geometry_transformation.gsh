// The geometry pass of a material: every triangle is written, transformed to
// world space, into the partition's transformed geometry (three vec4 per
// triangle at the primitive's index) and passed on unchanged.
#include "../materials/material_common.glsl"

layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

MATERIAL_VARYINGS(in, [])
layout(location = 0) out vec3 g_world_position;
layout(location = 1) out vec3 g_world_normal;
layout(location = 2) out vec2 g_uv0;
layout(location = 3) out vec3 g_local_position;
layout(location = 4) out vec3 g_local_normal;
layout(location = 5) flat out int g_instance;
layout(location = 6) out vec4 g_color;

layout(std430) writeonly buffer TransformedDataGeometryBuffer { vec4 vertices[]; } transformed_geometry;

void main() {
  for (int i = 0; i < 3; ++i) {
    transformed_geometry.vertices[3 * gl_PrimitiveIDIn + i] = vec4(v_world_position[i], float(v_instance[i]));
    gl_Position = gl_in[i].gl_Position;
    g_world_position = v_world_position[i];
    g_world_normal = v_world_normal[i];
    g_uv0 = v_uv0[i];
    g_local_position = v_local_position[i];
    g_local_normal = v_local_normal[i];
    g_instance = v_instance[i];
    g_color = v_color[i];
    gl_PrimitiveID = gl_PrimitiveIDIn;
    EmitVertex();
  }
  EndPrimitive();
}
