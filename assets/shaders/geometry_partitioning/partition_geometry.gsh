// Partition passes: each triangle is projected along the axis its normal points
// most closely at, so that it covers as many cells of the partition grid as
// possible when it is rasterised. The axis is taken in the coordinates the
// triangle is rasterised in (over the scene box, each axis scaled by its own
// extent), not in world space: in a wide, low box a gentle world slope is steep
// there, and projected along its world axis it would cross many cells per pixel
// and leave most of them without a fragment.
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

void main() {
  const vec3 a = gl_in[0].gl_Position.xyz;
  const vec3 n = abs(cross(gl_in[1].gl_Position.xyz - a, gl_in[2].gl_Position.xyz - a));
  for (int i = 0; i < 3; ++i) {
    vec4 p = gl_in[i].gl_Position;
    vec3 q = p.xyz;
    if (n.x >= n.y && n.x >= n.z) {
      q = p.zyx;
    } else if (n.y >= n.z) {
      q = p.xzy;
    }
    // Depth in 0..1 whatever clip-space depth the pass asks for.
    gl_Position = vec4(q.xy, q.z * 0.5 * p.w + 0.5 * p.w, p.w);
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
