// Which cells of the face grid a triangle touches, for the face grid's raster passes
// (partition_geometry.gsh with PARTITION_RAYTRACE, partition_raytrace.fsh).
//
// Coordinates are face-grid cells (partition_grid.glsl): cell (i, j, k) is the box
// [i, i + 1] x [j, j + 1] x [k, k + 1]. The geometry stage projects a triangle along
// its dominant axis in these coordinates ("depth"; the other two, u and v, are the
// raster's), so that over one cell column its plane spans at most two cells of depth.
// It draws one pixel per column (pixel (u, v) is column (u, v)) over the triangle's
// column rectangle, as a single triangle so that no pixel is drawn twice. The
// fragment stage then takes each cell of its column that the triangle meets (at
// most four candidates in depth, each tested exactly) once: a face is listed once
// per cell it touches, whatever the rasterisation (plain or conservative) and the
// triangle's size. Both passes run the same test on the same numbers, so the count
// and the insertion agree.
#ifndef PARTITION_FACE_GRID_GLSL
#define PARTITION_FACE_GRID_GLSL

#include <shaders/geometry_partitioning/partition_grid.glsl>

// Cells closer than this (in cells) count as touched: a face on a cell boundary
// (the box's own faces among them) is listed on both sides.
const float kFaceGridSlack = 1.0e-4;

// The grid axis each of the triangle's (u, v, depth) coordinates is, for a depth axis.
ivec3 face_grid_axes(int depth_axis) { return ivec3((depth_axis + 1) % 3, (depth_axis + 2) % 3, depth_axis); }

// Whether the triangle (in cell coordinates) meets the box centre +- half: the
// separating-axis test of a triangle and a box (the box's three axes, the
// triangle's normal and the nine cross products of their edges).
bool face_grid_overlaps(vec3 a, vec3 b, vec3 c, vec3 centre, float half_size) {
  precise const vec3 v0 = a - centre;
  precise const vec3 v1 = b - centre;
  precise const vec3 v2 = c - centre;
  if (any(greaterThan(min(min(v0, v1), v2), vec3(half_size))) || any(lessThan(max(max(v0, v1), v2), vec3(-half_size)))) {
    return false;
  }
  precise const vec3 e0 = v1 - v0;
  precise const vec3 e1 = v2 - v1;
  precise const vec3 e2 = v0 - v2;
  precise const vec3 n = cross(e0, e1);
  precise const float plane = dot(n, v0);
  precise const float reach = half_size * (abs(n.x) + abs(n.y) + abs(n.z));
  if (abs(plane) > reach) return false;
  const vec3 edges[3] = vec3[3](e0, e1, e2);
  for (int i = 0; i < 3; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      vec3 unit = vec3(0.0);
      unit[axis] = 1.0;
      precise const vec3 l = cross(unit, edges[i]);
      precise const float p0 = dot(l, v0);
      precise const float p1 = dot(l, v1);
      precise const float p2 = dot(l, v2);
      precise const float r = half_size * (abs(l.x) + abs(l.y) + abs(l.z));
      if (min(min(p0, p1), p2) > r || max(max(p0, p1), p2) < -r) return false;
    }
  }
  return true;
}

// The cells of the column (pixel) at column_centre that the triangle (a, b, c, as
// (u, v, depth) in cells, with depth along depth_axis) meets, into cells; returns
// how many (at most four). Nothing for a column outside the grid or a triangle
// without area (no ray can hit it).
int face_grid_column_cells(vec2 column_centre, vec3 a, vec3 b, vec3 c, int depth_axis, out ivec3 cells[4]) {
  const ivec3 axes = face_grid_axes(depth_axis);
  const ivec3 dims = ivec3(kPartitionFaceGrid[axes.x], kPartitionFaceGrid[axes.y], kPartitionFaceGrid[axes.z]);
  const ivec2 column = ivec2(floor(column_centre));
  if (any(lessThan(column, ivec2(0))) || any(greaterThanEqual(column, dims.xy))) return 0;
  precise const vec3 n = cross(b - a, c - a);
  if (n.z == 0.0) return 0;
  // The plane's depth over the column, within the triangle's own depth range;
  // depth is the dominant axis, so this spans at most two cells.
  float lo = 3.0e38;
  float hi = -3.0e38;
  for (int corner = 0; corner < 4; ++corner) {
    const vec2 at = vec2(column) + vec2(float(corner & 1), float(corner >> 1));
    precise const float depth = a.z - (n.x * (at.x - a.x) + n.y * (at.y - a.y)) / n.z;
    lo = min(lo, depth);
    hi = max(hi, depth);
  }
  lo = max(lo, min(min(a.z, b.z), c.z));
  hi = min(hi, max(max(a.z, b.z), c.z));
  if (!(lo <= hi)) return 0;
  const int first = int(clamp(floor(lo - kFaceGridSlack), 0.0, float(dims.z)));
  const int last = int(clamp(floor(hi + kFaceGridSlack), -1.0, float(dims.z - 1)));
  int count = 0;
  for (int k = first; k <= min(last, first + 3); ++k) {
    const vec3 centre = vec3(vec2(column) + 0.5, float(k) + 0.5);
    if (!face_grid_overlaps(a, b, c, centre, 0.5 + kFaceGridSlack)) continue;
    ivec3 cell;
    cell[axes.x] = column.x;
    cell[axes.y] = column.y;
    cell[axes.z] = k;
    cells[count] = cell;
    ++count;
  }
  return count;
}

#endif
