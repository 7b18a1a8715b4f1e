// Partition passes: each triangle is projected along the axis its normal points
// most closely at, so that it covers as many cells of the partition grid as
// possible when it is rasterised. The axis is taken in the coordinates the
// triangle is rasterised in (over the scene box, each axis scaled by its own
// extent), not in world space: in a wide, low box a gentle world slope is steep
// there, and projected along its world axis it would cross many cells per pixel
// and leave most of them without a fragment.
//
// PARTITION_RAYTRACE (the face grid's count and insert passes): the triangle is
// taken in face-grid cells and drawn as one pixel per cell column it may touch;
// the fragment stage finds the cells of its column (partition_face_grid.glsl).
// Otherwise (voxelisation): the triangle itself is drawn over the box, each
// fragment landing in one voxel.
#include "../materials/material_common.glsl"

layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

MATERIAL_VARYINGS(in, [])

#if defined(PARTITION_RAYTRACE)
#include <shaders/geometry_partitioning/partition_face_grid.glsl>

// At the locations and of the types of the material stages' own varyings (the
// material's other programs pair this fragment stage with their geometry stages).
layout(location = 2) out vec2 g_column;  // the pixel's cell column (u, v), at its centre (w is 1)
layout(location = 7) flat out vec4 g_a;  // the triangle in cells, as (u, v, depth); a.w the depth axis
layout(location = 8) flat out vec4 g_b;
layout(location = 9) flat out vec4 g_c;

void main() {
  const vec3 grid = vec3(kPartitionFaceGrid);
  vec3 p[3];
  for (int i = 0; i < 3; ++i) p[i] = (gl_in[i].gl_Position.xyz * 0.5 + 0.5) * grid;
  const vec3 n = abs(cross(p[1] - p[0], p[2] - p[0]));
  // A face without area (or with a vertex that is not a number) no ray can hit.
  if (!(n.x + n.y + n.z > 0.0) || any(isinf(n))) return;
  const int depth_axis = n.x >= n.y && n.x >= n.z ? 0 : (n.y >= n.z ? 1 : 2);
  const ivec3 axes = face_grid_axes(depth_axis);
  vec3 t[3];
  for (int i = 0; i < 3; ++i) t[i] = vec3(p[i][axes.x], p[i][axes.y], p[i][axes.z]);
  // The columns the triangle may touch, within the grid.
  const vec2 dims = vec2(grid[axes.x], grid[axes.y]);
  const vec2 lo = clamp(floor(min(min(t[0].xy, t[1].xy), t[2].xy) - kFaceGridSlack), vec2(0.0), dims);
  const vec2 hi = clamp(floor(max(max(t[0].xy, t[1].xy), t[2].xy) + kFaceGridSlack) + 1.0, vec2(0.0), dims);
  if (any(lessThanEqual(hi, lo))) return;
  // One triangle whose inside holds the rectangle lo..hi (so that no pixel is drawn
  // twice, conservative rasterisation included); with at most 128 cells per axis it
  // stays within the raster.
  const vec2 size = hi - lo;
  const vec2 corners[3] = vec2[3](lo, vec2(lo.x + 2.0 * size.x, lo.y), vec2(lo.x, lo.y + 2.0 * size.y));
  for (int i = 0; i < 3; ++i) {
    gl_Position = vec4(corners[i] / kPartitionRaster * 2.0 - 1.0, 0.0, 1.0);
    g_column = corners[i];
    g_a = vec4(t[0], float(depth_axis));
    g_b = vec4(t[1], 0.0);
    g_c = vec4(t[2], 0.0);
    gl_PrimitiveID = gl_PrimitiveIDIn;
    EmitVertex();
  }
  EndPrimitive();
}
#else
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
#endif
