/*
 * Builds simple meshes on the CPU: torus, cubes, planes, a cloud of triangles and a quad. The
 * generators with counts raise them to a minimum, check the resulting size before allocating, and
 * return a mesh without vertices when it is too large. They then write vertices at computed
 * indices and add triangles that refer to those indices, so the numbering in both steps must
 * agree. Normals are either written directly or rebuilt from the triangles. The triangle cloud
 * also restarts the xorshf96 generator; the other generators keep no state between calls.
 */
#include "engine/scene/primitives.h"

#include <algorithm>
#include <cmath>

#include "engine/scene/xorshf96.h"
#include "system/log.h"

namespace {

// Angles are computed in double and narrowed to float only when a vertex is stored.
constexpr double kPi = 3.14159265358979323846;

// Raises a count below its minimum to the minimum, with a warning naming it.
int at_least(const char* generator, const char* what, int value, int minimum) {
  if (value < minimum) {
    LOG_WARN("%s: %s %d is below %d; %d is used", generator, what, value, minimum, minimum);
    return minimum;
  }
  return value;
}

// False (logged) when the mesh would be larger than a generator may make.
bool size_allowed(const char* generator, uint64_t vertices, uint64_t triangles) {
  // Both limits are inclusive. Callers compute the counts in 64 bits, so a product such as 100000
  // * 100000 reaches this test uncut.
  if (vertices > kPrimitiveMaxVertices || triangles > kPrimitiveMaxTriangles) {
    LOG_ERROR("%s: %llu vertices and %llu triangles exceed the limit of %llu vertices and %llu triangles",
              generator, static_cast<unsigned long long>(vertices), static_cast<unsigned long long>(triangles),
              static_cast<unsigned long long>(kPrimitiveMaxVertices),
              static_cast<unsigned long long>(kPrimitiveMaxTriangles));
    return false;
  }
  return true;
}

PrimitiveMesh empty_mesh(const PrimitiveAttributes& attributes, uint32_t surfaces) {
  // Keeps the number of surfaces a successful call would give, so a caller that indexes the
  // surfaces still finds them.
  return primitive_mesh_make(attributes, 0, surfaces);
}

// x(i) = i * s / n - s/2.
float lattice(int i, float s, int n) { return static_cast<float>(i) * s / static_cast<float>(n) - s / 2.0f; }

// Triangulates an (n + 1) x (n + 1) grid by the grid rule.
void grid_triangulate(PrimitiveSurface& surface, uint32_t start, int n) {
  // Expects the vertices row after row from `start`, n + 1 in each. The last row and column only
  // close cells and start none.
  const uint32_t row = static_cast<uint32_t>(n) + 1;
  for (uint32_t r = 0; r < static_cast<uint32_t>(n); ++r) {
    for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
      // With n = 2 and start = 0 a row has 3 vertices, so the first cell is A 0, B 1, C 3, D 4 and
      // gives triangles (3, 1, 0) and (4, 1, 3).
      const uint32_t A = start + r * row + c, B = A + 1, C = A + row, D = C + 1;
      // Both triangles share the diagonal from B to C and wind the same way. For columns along x
      // and rows along y they face -z, the side the cube faces are built on before turning.
      surface.add_triangle(C, B, A);
      surface.add_triangle(D, B, C);
    }
  }
}

// Turns p about the y axis by `about_y`, then about the x axis by `about_x` (degrees).
vec3 turn_yx(vec3 p, float about_y, float about_x) {
  // The order matters: swapping the two turns would send faces that use both angles elsewhere. p
  // is a copy, so the caller's point is unchanged.
  rotate_axis_angle(p, {0.0f, 1.0f, 0.0f}, about_y);
  rotate_axis_angle(p, {1.0f, 0.0f, 0.0f}, about_x);
  return p;
}

// ---- box lattice -------------------------------------------------------------

// The lattice points (a, b, d), a in 0..nx, b in 0..ny, d in 0..nz, that lie on
// the box's surface, numbered layer by layer along d: the two end layers are full
// grids, the layers between them rings.
struct BoxLattice {
  // Cell counts per axis, one less than the points. Each must be at least 1, since count()
  // subtracts 1 from nz in unsigned arithmetic.
  uint32_t nx, ny, nz;

  uint32_t full() const { return (nx + 1) * (ny + 1); }
  // Outline of one layer with its interior left out: for nx = ny = 2 that is 8 of the 9 grid
  // points.
  uint32_t ring() const { return 2 * nx + 2 * ny; }
  // For 2 x 2 x 2 cells: two full layers of 9 and one ring of 8, 26 points in all.
  uint32_t count() const { return 2 * full() + (nz - 1) * ring(); }

  // With 2 x 2 x 2 cells the layers start at 0, 9 and 17; only the first layer and the last are
  // full grids.
  uint32_t layer_start(uint32_t d) const { return d == 0 ? 0 : full() + (d - 1) * ring(); }

  bool on_surface(uint32_t a, uint32_t b, uint32_t d) const {
    return d == 0 || d == nz || a == 0 || a == nx || b == 0 || b == ny;
  }

  // Meaningful only for points where on_surface holds. An interior point would get the number of
  // the left edge point in its row, so callers must filter first.
  uint32_t index(uint32_t a, uint32_t b, uint32_t d) const {
    const uint32_t start = layer_start(d);
    if (d == 0 || d == nz) {
      return start + b * (nx + 1) + a;
    }
    // A ring is numbered as the row b = 0, then a left and right pair for each b between, then the
    // row b = ny. In the 2 x 2 x 2 case layer 1 uses 9 to 11, then 12 and 13, then 14 to 16.
    if (b == 0) {
      return start + a;
    }
    if (b == ny) {
      return start + (nx + 1) + 2 * (ny - 1) + a;
    }
    return start + (nx + 1) + 2 * (b - 1) + (a == nx ? 1 : 0);
  }
};

// Positions and UV0 of every surface point of the lattice.
void box_lattice_fill(PrimitiveMesh& mesh, const BoxLattice& L, float s) {
  // Each surface point is visited once and has one index, so faces that meet at an edge share its
  // vertices and no seam can open between them.
  for (uint32_t d = 0; d <= L.nz; ++d) {
    for (uint32_t b = 0; b <= L.ny; ++b) {
      for (uint32_t a = 0; a <= L.nx; ++a) {
        if (!L.on_surface(a, b, d)) {
          continue;
        }
        const uint32_t v = L.index(a, b, d);
        // The same s is used on all three axes, so the box stays a cube even when nz differs from
        // nx and ny; only the cell size along z changes.
        const vec3 p{lattice(static_cast<int>(a), s, static_cast<int>(L.nx)),
                     lattice(static_cast<int>(b), s, static_cast<int>(L.ny)),
                     lattice(static_cast<int>(d), s, static_cast<int>(L.nz))};
        mesh.positions[v] = p;
        if (mesh.attributes.uv0) {
          // A flat projection along z: x and y from -s/2 to s/2 map to 0 to 1, and points that
          // differ only in z get the same coordinates.
          mesh.uv0[v] = {p.x / s + 0.5f, p.y / s + 0.5f};
        }
      }
    }
  }
}

// The triangle pairs of one cell on each pair of opposite faces. For the z faces
// i runs along y and c along x; for the x faces c runs along y and i along z; for
// the y faces c runs along x and i along z.
struct BoxFaces {
  // Both members are references, so the lattice and the mesh that owns the surface must outlive
  // this helper.
  const BoxLattice& L;
  PrimitiveSurface& out;

  uint32_t V(uint32_t a, uint32_t b, uint32_t d) const { return L.index(a, b, d); }

  // Needs i below ny and c below nx. The first two triangles lie on layer 0 and the last two on
  // layer nz, wound the opposite way so that both sides face outward.
  void z_faces(uint32_t i, uint32_t c) {
    const uint32_t m = c + 1, i1 = i + 1, n = L.nz;
    out.add_triangle(V(c, i, 0), V(c, i1, 0), V(m, i, 0));
    out.add_triangle(V(m, i, 0), V(c, i1, 0), V(m, i1, 0));
    out.add_triangle(V(m, i, n), V(c, i1, n), V(c, i, n));
    out.add_triangle(V(m, i1, n), V(c, i1, n), V(m, i, n));
  }
  // Needs i below nz and c below ny. As with the z faces, the winding is reversed between the
  // sides a = 0 and a = nx.
  void x_faces(uint32_t i, uint32_t c) {
    const uint32_t m = c + 1, i1 = i + 1, n = L.nx;
    out.add_triangle(V(0, c, i), V(0, c, i1), V(0, m, i));
    out.add_triangle(V(0, m, i), V(0, c, i1), V(0, m, i1));
    out.add_triangle(V(n, m, i), V(n, c, i1), V(n, c, i));
    out.add_triangle(V(n, m, i1), V(n, c, i1), V(n, m, i));
  }
  // Needs i below nz and c below nx. Here the side b = 0 has the reversed corner order, because x
  // and z span this plane with the opposite orientation.
  void y_faces(uint32_t i, uint32_t c) {
    const uint32_t m = c + 1, i1 = i + 1, n = L.ny;
    out.add_triangle(V(m, 0, i), V(c, 0, i1), V(c, 0, i));
    out.add_triangle(V(m, 0, i1), V(c, 0, i1), V(m, 0, i));
    out.add_triangle(V(c, n, i), V(c, n, i1), V(m, n, i));
    out.add_triangle(V(m, n, i), V(c, n, i1), V(m, n, i1));
  }
};

// ---- bevelled cube -----------------------------------------------------------

// Face turning (about y, then about x) of the bevelled cube: -z, +x, +z, -x, -y, +y.
constexpr float kBevelFaceAngles[6][2] = {{0, 0}, {-90, 0}, {-180, 0}, {-270, 0}, {180, 90}, {180, -90}};

// Row j and column k give a point on a square of edge e, centred on the -z side at distance s/2,
// which is then turned to its face. With n = 2, e = 0.5 and s = 1 the columns lie at -0.25, 0 and
// 0.25.
vec3 bevel_face_point(int face, int j, int k, int n, float e, float s) {
  const vec3 p{(static_cast<float>(k) / static_cast<float>(n) - 0.5f) * e,
               (static_cast<float>(j) / static_cast<float>(n) - 0.5f) * e, -s / 2.0f};
  return turn_yx(p, kBevelFaceAngles[face][0], kBevelFaceAngles[face][1]);
}

// Turning through sine and cosine leaves tiny errors in the axis directions. Rounding restores
// exact -1, 0 and 1, which the comparison of face normals with zero depends on.
vec3 rounded(vec3 v) { return {std::round(v.x), std::round(v.y), std::round(v.z)}; }

// Appends (a, b, c), reversed when its normal on the reference shape points inward.
void add_outward(PrimitiveSurface& surface, const std::vector<vec3>& reference, uint32_t a, uint32_t b, uint32_t c) {
  // The reference shape is convex and centred on the origin, so the direction from the origin to
  // the triangle's centroid serves as outward.
  const vec3 n = cross(reference[b] - reference[a], reference[c] - reference[a]);
  const vec3 centroid = (reference[a] + reference[b] + reference[c]) * (1.0f / 3.0f);
  if (dot(n, centroid) >= 0.0f) {
    surface.add_triangle(a, b, c);
  } else {
    surface.add_triangle(a, c, b);
  }
}

}  // namespace

// ---- torus -------------------------------------------------------------------

PrimitiveMesh primitive_torus(const PrimitiveAttributes& attributes, float ring_radius, float tube_radius,
                              int rings, int segments) {
  // Three is the least that encloses an area, both around the ring and around the tube.
  const int N1 = at_least("Torus", "ring count", rings, 3);
  const int N2 = at_least("Torus", "segment count", segments, 3);
  // Both directions close on themselves, so there is one cell per vertex and two triangles per
  // cell: 4 rings of 3 segments give 12 vertices and 24 triangles.
  const uint64_t vertices = uint64_t(N1) * uint64_t(N2);
  if (!size_allowed("Torus", vertices, 2 * vertices)) {
    return empty_mesh(attributes, 1);
  }
  PrimitiveMesh mesh = primitive_mesh_make(attributes, static_cast<uint32_t>(vertices), 1);
  const double R = ring_radius, r = tube_radius;
  for (int j = 0; j < N1; ++j) {
    const double u = 2.0 * kPi * j / N1;
    for (int l = 0; l < N2; ++l) {
      const double v = 2.0 * kPi * l / N2;
      const uint32_t index = static_cast<uint32_t>(j * N2 + l);
      // v goes round the tube and u round the y axis. With R = 2, r = 1 and u = 0, v = 0 gives (3,
      // 0, 0) and a quarter turn of v gives (2, 1, 0).
      const vec3 p{static_cast<float>((R + r * std::cos(v)) * std::cos(u)), static_cast<float>(r * std::sin(v)),
                   static_cast<float>((R + r * std::cos(v)) * std::sin(u))};
      mesh.positions[index] = p;
      if (attributes.normals) {
        // The centre of the tube's cross-section at this ring; the normal points from there to the
        // vertex, so no rebuild from triangles is needed.
        const vec3 centre{static_cast<float>(R * std::cos(u)), 0.0f, static_cast<float>(R * std::sin(u))};
        mesh.normals[index] = vec3_normalize(p - centre);
      }
      if (attributes.uv0) {
        // No vertex is repeated where the torus closes, so the coordinates stop short of 1: four
        // segments give 0, 0.25, 0.5 and 0.75.
        mesh.uv0[index] = {static_cast<float>(l) / static_cast<float>(N2), static_cast<float>(j) / static_cast<float>(N1)};
      }
    }
  }
  PrimitiveSurface& surface = mesh.surfaces[0];
  for (int j = 0; j < N1; ++j) {
    // The last ring connects back to the first: with 3 rings, j = 2 gives jn = 0. Segments wrap in
    // the same way.
    const int jn = (j + 1) % N1;
    for (int l = 0; l < N2; ++l) {
      const int ln = (l + 1) % N2;
      auto c = [&](int x) { return static_cast<uint32_t>(j * N2 + x); };
      auto m = [&](int x) { return static_cast<uint32_t>(jn * N2 + x); };
      surface.add_triangle(c(l), c(ln), m(l));
      surface.add_triangle(m(l), c(ln), m(ln));
    }
  }
  return mesh;
}

// ---- cubes -------------------------------------------------------------------

PrimitiveMesh primitive_cube_split_faces(const PrimitiveAttributes& attributes, float size, int subdivisions) {
  const int n = at_least("Cube with split faces", "subdivision count", subdivisions, 1);
  // Each face has its own full grid, and vertices along the cube's edges are repeated. One
  // subdivision gives 24 vertices and 12 triangles.
  const uint64_t per_face = uint64_t(n + 1) * uint64_t(n + 1);
  if (!size_allowed("Cube with split faces", 6 * per_face, 12 * uint64_t(n) * uint64_t(n))) {
    return empty_mesh(attributes, 1);
  }
  // Turning (about y, then about x) of faces -z, -x, +z, +x, -y, +y.
  constexpr float kAngles[6][2] = {{0, 0}, {90, 0}, {180, 0}, {270, 0}, {0, -90}, {0, 90}};
  PrimitiveMesh mesh = primitive_mesh_make(attributes, static_cast<uint32_t>(6 * per_face), 1);
  const float s = size;
  for (int face = 0; face < 6; ++face) {
    const uint32_t start = static_cast<uint32_t>(face * per_face);
    for (int j = 0; j <= n; ++j) {
      for (int k = 0; k <= n; ++k) {
        // Each face is made as the -z side and then turned. A rotation keeps the winding, so one
        // triangulation rule faces outward on all six.
        const vec3 p = turn_yx({lattice(k, s, n), lattice(j, s, n), -s / 2.0f}, kAngles[face][0], kAngles[face][1]);
        const uint32_t v = start + static_cast<uint32_t>(j * (n + 1) + k);
        mesh.positions[v] = p;
        if (attributes.uv0) {
          // These are the turned x and y in model units: for size 2 they run from -1 to 1, whereas
          // the lattice cubes map to 0 to 1.
          mesh.uv0[v] = {p.x, p.y};
        }
      }
    }
    grid_triangulate(mesh.surfaces[0], start, n);
  }
  // Needs the positions and triangles of all faces, so it comes after the loop. Faces share no
  // vertices, which lets normals differ on the two sides of an edge.
  primitive_rebuild_normals(mesh);
  return mesh;
}

PrimitiveMesh primitive_cube(const PrimitiveAttributes& attributes, float size, int subdivisions) {
  const int n = at_least("Cube", "subdivision count", subdivisions, 1);
  const uint64_t un = uint64_t(n);
  // The closed form of the lattice's own count: 2(n + 1)² + (n - 1)4n = 6n² + 2. It is checked in
  // 64 bits before the 32-bit lattice is built.
  if (!size_allowed("Cube", 6 * un * un + 2, 12 * un * un)) {
    return empty_mesh(attributes, 1);
  }
  const BoxLattice L{static_cast<uint32_t>(n), static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
  PrimitiveMesh mesh = primitive_mesh_make(attributes, L.count(), 1);
  box_lattice_fill(mesh, L, size);
  BoxFaces faces{L, mesh.surfaces[0]};
  // All three axes have n cells, so one pair of loops covers the three pairs of faces.
  for (uint32_t i = 0; i < L.nx; ++i) {
    for (uint32_t c = 0; c < L.nx; ++c) {
      faces.z_faces(i, c);
      faces.x_faces(i, c);
      faces.y_faces(i, c);
    }
  }
  primitive_rebuild_normals(mesh);
  return mesh;
}

PrimitiveMesh primitive_cube_z_split(const PrimitiveAttributes& attributes, float size, int subdivisions,
                                     int z_subdivisions) {
  const int n = at_least("Cube (Z-Axis Separate Subdivision)", "subdivision count", subdivisions, 1);
  const int nz = at_least("Cube (Z-Axis Separate Subdivision)", "z subdivision count", z_subdivisions, 1);
  const uint64_t un = uint64_t(n), unz = uint64_t(nz);
  // Two full layers plus nz - 1 rings of 4n points. For n = 1 and nz = 3 that is 8 + 8 = 16
  // vertices, with 4 + 24 = 28 triangles.
  if (!size_allowed("Cube (Z-Axis Separate Subdivision)", 2 * (un + 1) * (un + 1) + (unz - 1) * 4 * un,
                    4 * un * un + 8 * un * unz)) {
    return empty_mesh(attributes, 1);
  }
  const BoxLattice L{static_cast<uint32_t>(n), static_cast<uint32_t>(n), static_cast<uint32_t>(nz)};
  PrimitiveMesh mesh = primitive_mesh_make(attributes, L.count(), 1);
  box_lattice_fill(mesh, L, size);
  BoxFaces faces{L, mesh.surfaces[0]};
  // The face pairs have different cell counts here, so each gets its own loops. Sharing one range
  // would skip cells or step outside the lattice when nz differs from n.
  for (uint32_t i = 0; i < L.ny; ++i) {
    for (uint32_t c = 0; c < L.nx; ++c) {
      faces.z_faces(i, c);
    }
  }
  for (uint32_t i = 0; i < L.nz; ++i) {
    for (uint32_t c = 0; c < L.ny; ++c) {
      faces.x_faces(i, c);
    }
  }
  for (uint32_t i = 0; i < L.nz; ++i) {
    for (uint32_t c = 0; c < L.nx; ++c) {
      faces.y_faces(i, c);
    }
  }
  primitive_rebuild_normals(mesh);
  return mesh;
}

PrimitiveMesh primitive_beveled_cube(const PrimitiveAttributes& attributes, float size, float bevel,
                                     int subdivisions) {
  const int n = at_least("Beveled cube", "subdivision count", subdivisions, 1);
  const uint64_t un = uint64_t(n);
  // The triangles are 2n² on each of 6 faces, 2n along each of 12 edges and one at each of 8
  // corners: 44 for n = 1.
  if (!size_allowed("Beveled cube", 6 * (un + 1) * (un + 1), 12 * un * un + 24 * un + 8)) {
    return empty_mesh(attributes, 1);
  }
  float b = bevel;
  // Written as a negated comparison so that NaN also ends up as 0; the bevel is then held between
  // 0 and 1.
  if (!(b > 0.0f)) {
    b = 0.0f;
  } else if (b > 1.0f) {
    b = 1.0f;
  }
  const float s = size;
  // Edge length of the flat part of a face: size 2 with bevel 0.25 leaves 1.5. At bevel 1 each
  // face shrinks to a point.
  const float e = (1.0f - b) * s;
  const uint32_t per_face = static_cast<uint32_t>((n + 1) * (n + 1));
  PrimitiveMesh mesh = primitive_mesh_make(attributes, 6 * per_face, 1);

  // The same shape with a unit size and a bevel of one half decides which border
  // meets which and the winding of the bevel triangles; the real bevel may be 0,
  // where those triangles have no area to decide anything by.
  std::vector<vec3> reference(mesh.positions.size());
  vec3 face_normal[6];
  auto vertex = [&](int face, int j, int k) { return static_cast<uint32_t>(face) * per_face + static_cast<uint32_t>(j * (n + 1) + k); };
  for (int face = 0; face < 6; ++face) {
    face_normal[face] = rounded(turn_yx({0.0f, 0.0f, -1.0f}, kBevelFaceAngles[face][0], kBevelFaceAngles[face][1]));
    for (int j = 0; j <= n; ++j) {
      for (int k = 0; k <= n; ++k) {
        const uint32_t v = vertex(face, j, k);
        const vec3 p = bevel_face_point(face, j, k, n, e, s);
        mesh.positions[v] = p;
        // Stored under the same index as the real vertex, so a choice made on the reference shape
        // applies directly to the mesh.
        reference[v] = bevel_face_point(face, j, k, n, 0.5f, 1.0f);
        if (attributes.uv0) {
          mesh.uv0[v] = {p.x / s + 0.5f, p.y / s + 0.5f};
        }
      }
    }
    grid_triangulate(mesh.surfaces[0], face * per_face, n);
  }
  // Done before the bevel triangles are added, so the normals come from the flat faces alone.
  // Later, the bevel triangles, which reuse these vertices, would take part and tilt them.
  primitive_rebuild_normals(mesh);

  PrimitiveSurface& surface = mesh.surfaces[0];
  // The border of `face` (a row or column of n + 1 vertices) that faces `toward`,
  // ordered along `along`.
  auto border = [&](int face, const vec3& toward, const vec3& along) {
    std::vector<uint32_t> best;
    float best_score = -INFINITY;
    for (int side = 0; side < 4; ++side) {
      std::vector<uint32_t> row;
      for (int t = 0; t <= n; ++t) {
        // Sides 0 and 1 are the first and last row, sides 2 and 3 the first and last column; t
        // runs along whichever index is free.
        const int j = side == 0 ? 0 : side == 1 ? n : t;
        const int k = side == 2 ? 0 : side == 3 ? n : t;
        row.push_back(vertex(face, j, k));
      }
      // The side nearest the other face scores highest. On the -z face looking toward +x, the last
      // column scores 0.25 + 0.25 = 0.5, the first -0.5 and both rows 0.
      const float score = dot(reference[row.front()] + reference[row.back()], toward);
      if (score > best_score) {
        best_score = score;
        best = row;
      }
    }
    // Both borders of a bevel must run the same way, so that equal positions in the two lists lie
    // opposite each other; otherwise the strip would cross over itself.
    if (dot(reference[best.back()] - reference[best.front()], along) < 0.0f) {
      std::reverse(best.begin(), best.end());
    }
    return best;
  };
  for (int fa = 0; fa < 6; ++fa) {
    // Starting at fa + 1 takes each pair once: 15 pairs less 3 opposite ones leave the cube's 12
    // edges.
    for (int fb = fa + 1; fb < 6; ++fb) {
      if (dot(face_normal[fa], face_normal[fb]) != 0.0f) {
        continue;  // opposite faces share no edge
      }
      // Perpendicular to both normals, and therefore the direction of the edge the two faces
      // share.
      const vec3 along = cross(face_normal[fa], face_normal[fb]);
      const std::vector<uint32_t> ea = border(fa, face_normal[fb], along);
      const std::vector<uint32_t> eb = border(fb, face_normal[fa], along);
      for (int t = 0; t < n; ++t) {
        // Each step fills a four-sided piece between the borders with two triangles that share the
        // diagonal from ea[t] to eb[t + 1].
        add_outward(surface, reference, ea[t], ea[t + 1], eb[t + 1]);
        add_outward(surface, reference, ea[t], eb[t + 1], eb[t]);
      }
    }
  }
  for (int corner = 0; corner < 8; ++corner) {
    // The three low bits choose the signs of x, y and z: corner 5, binary 101, is (1, -1, 1).
    const vec3 toward{corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f};
    uint32_t tri[3];
    int found = 0;
    for (int face = 0; face < 6 && found < 3; ++face) {
      // Of two opposite faces exactly one points toward the corner, so three faces remain and fill
      // tri completely.
      if (dot(face_normal[face], toward) <= 0.0f) {
        continue;
      }
      uint32_t best = 0;
      float best_score = -INFINITY;
      // Only the four corners of the face's grid are candidates; the one furthest toward the cube
      // corner becomes a vertex of the closing triangle.
      for (int j : {0, n}) {
        for (int k : {0, n}) {
          const uint32_t v = vertex(face, j, k);
          const float score = dot(reference[v], toward);
          if (score > best_score) {
            best_score = score;
            best = v;
          }
        }
      }
      tri[found++] = best;
    }
    add_outward(surface, reference, tri[0], tri[1], tri[2]);
  }
  return mesh;
}

// ---- planes ------------------------------------------------------------------

PrimitiveMesh primitive_plane(const PrimitiveAttributes& attributes, float size, int subdivisions,
                              bool double_sided, bool xz) {
  const int n = at_least("Plane", "subdivision count", subdivisions, 1);
  const uint64_t un = uint64_t(n);
  // The back side is a second surface over the same vertices, so it doubles the triangles but not
  // the vertices: n = 10 gives 121 vertices and 200 or 400 triangles.
  const uint32_t surfaces = double_sided ? 2 : 1;
  if (!size_allowed("Plane", (un + 1) * (un + 1), surfaces * 2 * un * un)) {
    return empty_mesh(attributes, surfaces);
  }
  PrimitiveMesh mesh = primitive_mesh_make(attributes, static_cast<uint32_t>((un + 1) * (un + 1)), surfaces);
  const float s = size;
  for (int row = 0; row <= n; ++row) {
    for (int column = 0; column <= n; ++column) {
      const uint32_t v = static_cast<uint32_t>(row * (n + 1) + column);
      mesh.positions[v] = xz ? vec3{lattice(column, s, n), 0.0f, lattice(row, s, n)}
                             : vec3{lattice(column, s, n), lattice(row, s, n), 0.0f};
      if (attributes.normals) {
        // Fixed normals that match the winding of surface 0: +y for the xz plane and -z for the xy
        // plane. The back surface shares them.
        mesh.normals[v] = xz ? vec3{0.0f, 1.0f, 0.0f} : vec3{0.0f, 0.0f, -1.0f};
      }
      if (attributes.uv0) {
        mesh.uv0[v] = {static_cast<float>(column) / static_cast<float>(n), static_cast<float>(row) / static_cast<float>(n)};
      }
    }
  }
  const uint32_t stride = static_cast<uint32_t>(n) + 1;
  for (uint32_t r = 0; r < static_cast<uint32_t>(n); ++r) {
    for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
      const uint32_t A = r * stride + c, B = A + 1, C = A + stride, D = C + 1;
      mesh.surfaces[0].add_triangle(C, B, A);
      if (double_sided) {
        // The same three corners in reverse order, so this surface is visible from the other side.
        mesh.surfaces[1].add_triangle(A, B, C);
      }
      mesh.surfaces[0].add_triangle(D, B, C);
      if (double_sided) {
        mesh.surfaces[1].add_triangle(C, B, D);
      }
    }
  }
  return mesh;
}

PrimitiveMesh primitive_infinite_ground_plane(float size) {
  const PrimitiveAttributes attributes{.normals = true, .albedo = true, .uv0 = false};
  PrimitiveMesh mesh = primitive_mesh_make(attributes, 8, 1);
  const float x = size;
  // Vertices 0 to 3 are an inner square with corners at ±1, and 4 to 7 an outer one at ±size in
  // the same order, so outer vertex i + 4 belongs to inner vertex i.
  mesh.positions = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}, {-x, 0, -x}, {x, 0, -x}, {x, 0, x}, {-x, 0, x}};
  mesh.normals.assign(8, vec3{0.0f, 1.0f, 0.0f});
  // Two triangles for each of the four sides join an inner edge to the outer edge beyond it; the
  // last side wraps back to vertices 0 and 4.
  mesh.surfaces[0].indices = {0, 4, 1, 4, 5, 1, 1, 5, 2, 5, 6, 2, 2, 6, 3, 6, 7, 3, 3, 7, 0, 7, 4, 0};
  return mesh;
}

PrimitiveMesh primitive_triangle_cloud(float spread, float triangle_size, int count) {
  const PrimitiveAttributes attributes{.normals = true, .albedo = false, .uv0 = false};
  const int N = at_least("Triangle cloud", "triangle count", count, 1);
  if (!size_allowed("Triangle cloud", 3 * uint64_t(N), uint64_t(N))) {
    return empty_mesh(attributes, 1);
  }
  PrimitiveMesh mesh = primitive_mesh_make(attributes, static_cast<uint32_t>(3 * N), 1);
  // Seeding on each call makes the same arguments produce the same cloud again.
  xorshf96_seed(kXorshf96Seed);
  const float a = spread, t = triangle_size;
  // Uses the low 15 bits, so 0 gives 0 and 32767 gives exactly 1. The angles then span -180 to 180
  // degrees and the offsets -spread to spread.
  auto unit = [](uint32_t d) { return static_cast<float>(d & 32767u) / 32767.0f; };
  auto angle = [&](uint32_t d) { return unit(d) * 360.0f - 180.0f; };
  auto offset = [&](uint32_t d) { return unit(d) * 2.0f * a - a; };
  for (int i = 0; i < N; ++i) {
    // Each triangle takes six numbers in a fixed order. Adding, dropping or swapping a draw
    // changes this triangle and those after it.
    const float a1 = angle(xorshf96_next());
    const float a2 = angle(xorshf96_next());
    const float a3 = angle(xorshf96_next());
    const uint32_t d4 = xorshf96_next(), d5 = xorshf96_next(), d6 = xorshf96_next();
    vec3 move{offset(d6), offset(d5), offset(d4)};
    const float length = vec3_length(move);
    // The offsets fill a cube; those beyond the sphere of radius `spread` are pulled back onto it.
    // An offset of (a, a, a) has length about 1.73a and is scaled by about 0.58.
    if (length > a) {
      move = move * (a / length);
    }
    vec3 p[3] = {{-t / 2, -t / 2, 0.0f}, {t / 2, -t / 2, 0.0f}, {0.0f, t / 2, 0.0f}};
    // The corners are turned while still centred on the origin and moved afterwards, so a triangle
    // spins in place and its offset is not rotated.
    for (vec3& q : p) {
      rotate_axis_angle(q, {0.0f, 1.0f, 0.0f}, a2);
      rotate_axis_angle(q, {1.0f, 0.0f, 0.0f}, a1);
      rotate_axis_angle(q, {0.0f, 0.0f, 1.0f}, a3);
    }
    // Taken after the turns and stored for all three corners, which gives the triangle one flat
    // direction.
    const vec3 normal = cross(p[1] - p[0], p[2] - p[0]);
    const uint32_t base = static_cast<uint32_t>(3 * i);
    for (uint32_t k = 0; k < 3; ++k) {
      mesh.positions[base + k] = p[k] + move;
      mesh.normals[base + k] = normal;
    }
    mesh.surfaces[0].add_triangle(base + 2, base + 1, base);
  }
  return mesh;
}

PrimitiveMesh primitive_quad(float width, float height) {
  const PrimitiveAttributes attributes{.normals = false, .albedo = false, .uv0 = true};
  PrimitiveMesh mesh = primitive_mesh_make(attributes, 4, 1);
  const float w = width / 2.0f, h = height / 2.0f;
  // The corners go round from the upper left, so width 2 and height 1 start at (-1, 0.5). The
  // texture coordinates follow the same order, with v = 0 along the upper edge.
  mesh.positions = {{-w, h, 0.0f}, {w, h, 0.0f}, {w, -h, 0.0f}, {-w, -h, 0.0f}};
  mesh.uv0 = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
  // The two triangles share the diagonal from 0 to 2 and face -z, like the front of the xy plane.
  mesh.surfaces[0].indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}
