/*
 * Checks the generated torus, cubes, planes, quad and triangle cloud against values that follow
 * from geometry: counts, volumes, lattice points, winding, normals and texture coordinates. One
 * table of generators with expected counts feeds the count and determinism tests, and later tests
 * take the shapes one by one with small subdivisions, where indices can be worked out by hand.
 * Triangles are judged by their index order, apart from the stored normals, since the two may
 * point opposite ways. The xorshf96 generator has a shared state that outlives a test, so tests
 * either disturb it on purpose or seed it first.
 */
#include "engine/scene/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/scene/xorshf96.h"
#include "scene_test_util.h"

namespace primitives_test {

using scenetest::closed_and_consistent;
using scenetest::expect_vec3_near;
using scenetest::faces_away_from_origin;
using scenetest::faces_outward;
using scenetest::indices_valid;
using testenv::LogCapture;
using scenetest::meshes_identical;
using scenetest::signed_volume;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Keeps the default of every attribute switch. The tests rely on those defaults asking for
// normals, albedo and uv0.
const PrimitiveAttributes kAll{};

// Holds a function rather than a finished mesh, because the determinism test has to build the same
// mesh twice. There is one triangle count per surface, so the double-sided plane lists {2, 2}.
struct Generated {
  std::string name;
  std::function<PrimitiveMesh()> make;
  uint32_t vertices;
  std::vector<uint32_t> triangles_per_surface;
};

// The counts follow from the grids. A torus has N1 * N2 vertices and twice as many triangles: 8x5
// gives 40 and 80. A split cube has 6(n+1)^2 vertices, 96 for n = 3, while the shared cube has
// 6n^2 + 2, 152 for n = 5; both have 12n^2 triangles.
std::vector<Generated> all_generators() {
  // A z-split cube has 2(n+1)^2 + 4n(nz-1) vertices and 4n^2 + 8n*nz triangles: for n = 2, nz = 3
  // that is 18 + 16 = 34 and 16 + 48 = 64. A beveled cube has 12n^2 + 24n + 8 triangles: for n =
  // 3, 108 + 72 + 8 = 188.
  return {
      {"torus 3x3", [] { return primitive_torus(kAll, 2, 0.5f, 3, 3); }, 9, {18}},
      {"torus 8x5", [] { return primitive_torus(kAll, 2, 0.5f, 8, 5); }, 40, {80}},
      {"split cube n1", [] { return primitive_cube_split_faces(kAll, 1, 1); }, 24, {12}},
      {"split cube n3", [] { return primitive_cube_split_faces(kAll, 2, 3); }, 96, {108}},
      {"cube n1", [] { return primitive_cube(kAll, 1, 1); }, 8, {12}},
      {"cube n2", [] { return primitive_cube(kAll, 1, 2); }, 26, {48}},
      {"cube n5", [] { return primitive_cube(kAll, 3, 5); }, 152, {300}},
      {"z-split n2 nz3", [] { return primitive_cube_z_split(kAll, 1, 2, 3); }, 34, {64}},
      {"z-split n1 nz1", [] { return primitive_cube_z_split(kAll, 1, 1, 1); }, 8, {12}},
      {"z-split n3 nz1", [] { return primitive_cube_z_split(kAll, 1, 3, 1); }, 32, {60}},
      {"z-split n1 nz4", [] { return primitive_cube_z_split(kAll, 1, 1, 4); }, 20, {36}},
      {"beveled n1", [] { return primitive_beveled_cube(kAll, 1, 0.2f, 1); }, 24, {44}},
      {"beveled n3", [] { return primitive_beveled_cube(kAll, 2, 0.3f, 3); }, 96, {188}},
      {"plane n1 double", [] { return primitive_plane(kAll, 1, 1, true, false); }, 4, {2, 2}},
      {"plane n4 XZ", [] { return primitive_plane(kAll, 1, 4, false, true); }, 25, {32}},
      {"ground plane", [] { return primitive_infinite_ground_plane(50); }, 8, {8}},
      {"triangle cloud", [] { return primitive_triangle_cloud(10, 1, 7); }, 21, {7}},
      {"quad", [] { return primitive_quad(2, 1); }, 4, {2}},
  };
}

TEST(Primitives, VertexAndTriangleCounts) {
  for (const Generated& g : all_generators()) {
    const PrimitiveMesh mesh = g.make();
    EXPECT_EQ(mesh.vertex_count(), g.vertices) << g.name;
    // Must hold before the loop, which indexes both lists by the same s.
    ASSERT_EQ(mesh.surfaces.size(), g.triangles_per_surface.size()) << g.name;
    for (size_t s = 0; s < mesh.surfaces.size(); ++s) {
      EXPECT_EQ(mesh.surfaces[s].triangle_count(), g.triangles_per_surface[s]) << g.name << " surface " << s;
    }
    EXPECT_TRUE(indices_valid(mesh)) << g.name;
    const size_t n = mesh.vertex_count();
    // The expected sizes come from the attributes recorded in the mesh, because the ground plane,
    // the cloud and the quad take no attribute argument. An array is either full length or empty.
    EXPECT_EQ(mesh.normals.size(), mesh.attributes.normals ? n : 0) << g.name;
    EXPECT_EQ(mesh.albedo.size(), mesh.attributes.albedo ? n : 0) << g.name;
    EXPECT_EQ(mesh.uv0.size(), mesh.attributes.uv0 ? n : 0) << g.name;
    for (const vec3& a : mesh.albedo) {
      ASSERT_EQ(a.x + a.y + a.z, 3.0f) << g.name << ": albedo (1, 1, 1)";
    }
    for (const vec3& p : mesh.positions) {
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << g.name;
    }
  }
}

TEST(Primitives, Deterministic) {
  // The second mesh must match whatever the shared generator did in between, so a cloud that
  // carried on from that state instead of starting from a fixed seed would fail.
  for (const Generated& g : all_generators()) {
    const PrimitiveMesh first = g.make();
    xorshf96_next();  // disturb the shared generator between the calls
    EXPECT_TRUE(meshes_identical(first, g.make())) << g.name;
  }
}

TEST(Primitives, OnlyTheRequestedAttributesAreFilled) {
  const PrimitiveAttributes positions_only{.normals = false, .albedo = false, .uv0 = false};
  const std::vector<PrimitiveMesh> meshes = {
      primitive_torus(positions_only, 2, 1, 4, 4),       primitive_cube_split_faces(positions_only, 1, 2),
      primitive_cube(positions_only, 1, 2),              primitive_cube_z_split(positions_only, 1, 2, 2),
      primitive_beveled_cube(positions_only, 1, 0.5f, 2), primitive_plane(positions_only, 1, 2, true, true),
  };
  for (const PrimitiveMesh& mesh : meshes) {
    // Guards the checks below, which an entirely empty mesh would pass as well.
    EXPECT_GT(mesh.vertex_count(), 0u);
    EXPECT_TRUE(mesh.normals.empty());
    EXPECT_TRUE(mesh.albedo.empty());
    EXPECT_TRUE(mesh.uv0.empty());
  }
  // The same positions and triangles as with every attribute.
  EXPECT_EQ(primitive_cube(positions_only, 1, 3).surfaces[0].indices, primitive_cube(kAll, 1, 3).surfaces[0].indices);
}

// ---- closed shapes ---------------------------------------------------------------------

TEST(Primitives, ClosedShapesAreClosedAndWoundOutward) {
  // The two bounds are a narrow band where the volume is known exactly and a wide one where just a
  // range is.
  struct Case {
    std::string name;
    PrimitiveMesh mesh;
    double volume_min, volume_max;
  };
  // About 9.87. The facets are inscribed in the smooth torus, so this is an upper bound; 24x16
  // facets keep about 96 percent of it, which clears the lower bound of 0.9.
  const double torus_volume = 2 * kPi * kPi * 2.0 * 0.5 * 0.5;  // 2 pi^2 R r^2
  // With bevel 1 each face shrinks to a point at distance 1/2 from the centre. The octahedron
  // through those six points has volume 4/3 * (1/2)^3 = 1/6.
  const std::vector<Case> cases = {
      {"cube n1 s2", primitive_cube(kAll, 2, 1), 8 - 1e-4, 8 + 1e-4},
      {"cube n2 s1", primitive_cube(kAll, 1, 2), 1 - 1e-5, 1 + 1e-5},
      {"cube n5 s3", primitive_cube(kAll, 3, 5), 27 - 1e-3, 27 + 1e-3},
      {"z-split n2 nz3", primitive_cube_z_split(kAll, 2, 2, 3), 8 - 1e-4, 8 + 1e-4},
      {"z-split n3 nz1", primitive_cube_z_split(kAll, 1, 3, 1), 1 - 1e-5, 1 + 1e-5},
      {"z-split n1 nz4", primitive_cube_z_split(kAll, 1, 1, 4), 1 - 1e-5, 1 + 1e-5},
      // A chamfer removes volume from the cube, never adds any.
      {"beveled n1 b0", primitive_beveled_cube(kAll, 1, 0, 1), 1 - 1e-5, 1 + 1e-5},
      {"beveled n1 b0.3", primitive_beveled_cube(kAll, 1, 0.3f, 1), 0.5, 1},
      {"beveled n3 b0.5", primitive_beveled_cube(kAll, 2, 0.5f, 3), 4, 8},
      {"beveled n2 b1", primitive_beveled_cube(kAll, 1, 1, 2), 1.0 / 6 - 1e-5, 1.0 / 6 + 1e-5},  // an octahedron
      {"torus 24x16", primitive_torus(kAll, 2, 0.5f, 24, 16), 0.9 * torus_volume, torus_volume},
      {"torus 3x3", primitive_torus(kAll, 2, 0.5f, 3, 3), 0.01, torus_volume},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.mesh.surfaces.size(), 1u) << c.name;
    const PrimitiveSurface& surface = c.mesh.surfaces[0];
    EXPECT_TRUE(closed_and_consistent(surface)) << c.name;
    // Every lower bound is above zero, so a mesh wound inward, whose signed volume is negative,
    // fails here too.
    const double volume = signed_volume(c.mesh, surface);
    EXPECT_GE(volume, c.volume_min) << c.name;
    EXPECT_LE(volume, c.volume_max) << c.name;
  }
}

TEST(Primitives, EveryTriangleFacesOutward) {
  // These shapes are convex and centred on the origin, so facing away from the origin is the same
  // as facing outward. That isn't true of the torus, whose inner side faces the axis.
  const std::vector<std::pair<std::string, PrimitiveMesh>> boxes = {
      {"split cube", primitive_cube_split_faces(kAll, 1, 3)},  {"cube", primitive_cube(kAll, 1, 4)},
      {"z-split", primitive_cube_z_split(kAll, 1, 2, 5)},      {"beveled", primitive_beveled_cube(kAll, 1, 0.4f, 3)},
      {"beveled n1", primitive_beveled_cube(kAll, 1, 0.1f, 1)},
  };
  for (const auto& [name, mesh] : boxes) {
    EXPECT_TRUE(faces_away_from_origin(mesh, mesh.surfaces[0])) << name;
  }
  // The torus faces away from the tube's centre line.
  const PrimitiveMesh torus = primitive_torus(kAll, 3, 1, 12, 9);
  // Maps a point to the nearest point of the ring's centre circle, radius 3. For c = (4, 0, 0)
  // that is (3, 0, 0), so outward is +x; for c = (2, 0, 0) it is the same point, so outward is -x,
  // into the hole. The length can't be 0, because the tube radius 1 keeps the surface clear of the
  // axis.
  EXPECT_TRUE(faces_outward(torus, torus.surfaces[0], [](vec3 c) {
    const float length = std::sqrt(c.x * c.x + c.z * c.z);
    return vec3{3 * c.x / length, 0, 3 * c.z / length};
  }));
}

// ---- torus --------------------------------------------------------------------------------

TEST(Primitives, TorusVerticesNormalsAndUVs) {
  const float R = 2, r = 0.5f;
  const int N1 = 6, N2 = 4;
  const PrimitiveMesh mesh = primitive_torus(kAll, R, r, N1, N2);
  for (int j = 0; j < N1; ++j) {
    for (int l = 0; l < N2; ++l) {
      // j counts steps around the ring and l steps around the tube, with l running fastest. With
      // N2 = 4, vertex 9 is j = 2, l = 1.
      const uint32_t v = static_cast<uint32_t>(j * N2 + l);
      const double u = 2 * kPi * j / N1, w = 2 * kPi * l / N2;
      // Worked out in double and narrowed at the end, so that rounding in the reference stays well
      // below the tolerance.
      const vec3 expected{static_cast<float>((R + r * std::cos(w)) * std::cos(u)), static_cast<float>(r * std::sin(w)),
                          static_cast<float>((R + r * std::cos(w)) * std::sin(u))};
      expect_vec3_near(mesh.positions[v], expected, 1e-6f, "position");
      const vec3 centre{static_cast<float>(R * std::cos(u)), 0, static_cast<float>(R * std::sin(u))};
      // The vertex lies at distance r from the tube's centre, so dividing the offset by r gives a
      // unit vector.
      expect_vec3_near(mesh.normals[v], (expected - centre) * (1 / r), 1e-5f, "normal");
      // Because the seam vertices are shared, the coordinates stop short of 1: at most 3/4 along
      // the tube and 5/6 around the ring.
      EXPECT_FLOAT_EQ(mesh.uv0[v].x, static_cast<float>(l) / N2);
      EXPECT_FLOAT_EQ(mesh.uv0[v].y, static_cast<float>(j) / N1);
    }
  }
  // Vertex 0 sits on the outer equator; the first two triangles by the pattern.
  expect_vec3_near(mesh.positions[0], {R + r, 0, 0}, 1e-6f, "vertex 0");
  // The first cell has corners 0 and 1 on ring 0, and 4 and 5 on ring 1. Its two triangles share
  // the diagonal 1-4.
  const std::vector<uint32_t> first(mesh.surfaces[0].indices.begin(), mesh.surfaces[0].indices.begin() + 6);
  EXPECT_EQ(first, (std::vector<uint32_t>{0, 1, 4, 4, 1, 5}));
  // The seams close without duplicated vertices: the last ring joins the first.
  const auto& idx = mesh.surfaces[0].indices;
  // The last cell is j = 5, l = 3. Vertex 23 has l + 1 wrapping to 20 in its own ring, and the
  // next ring wraps to ring 0, giving 3 and 0.
  const std::vector<uint32_t> last(idx.end() - 6, idx.end());
  EXPECT_EQ(last, (std::vector<uint32_t>{23, 20, 3, 3, 20, 0}));
}

// ---- cubes --------------------------------------------------------------------------------

// Faces of the split cube: -z, -x, +z, +x, -y, +y; every vertex carries its face's normal.
TEST(Primitives, SplitCubeFacesInOrder) {
  const int n = 2;
  const float s = 2;
  const PrimitiveMesh mesh = primitive_cube_split_faces(kAll, s, n);
  const vec3 axes[6] = {{0, 0, -1}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
  // 9 for n = 2, so face f owns vertices 9f to 9f + 8.
  const uint32_t per_face = (n + 1) * (n + 1);
  for (int f = 0; f < 6; ++f) {
    for (uint32_t v = f * per_face; v < (f + 1) * per_face; ++v) {
      const vec3& p = mesh.positions[v];
      EXPECT_NEAR(dot(p, axes[f]), s / 2, 1e-5f) << "face " << f;
      expect_vec3_near(mesh.normals[v], axes[f], 1e-5f, "face " + std::to_string(f) + " normal");
      // This cube stores the plain x and y as texture coordinates, here from -1 to 1, unlike the
      // shared cube below, which scales them to 0 to 1.
      EXPECT_FLOAT_EQ(mesh.uv0[v].x, p.x);
      EXPECT_FLOAT_EQ(mesh.uv0[v].y, p.y);
    }
    // The face's triangles use its own vertices only.
    for (uint32_t t = f * 2 * n * n; t < uint32_t((f + 1) * 2 * n * n); ++t) {
      // Sharing a vertex with a neighbouring face would force one normal on both, and the flat
      // normals checked above could not hold.
      for (int k = 0; k < 3; ++k) {
        const uint32_t i = mesh.surfaces[0].indices[3 * t + k];
        ASSERT_TRUE(i >= f * per_face && i < (f + 1) * per_face) << "face " << f;
      }
    }
  }
  // Face 0 untouched by any turn: grid point (row j, column k) = (x(k), x(j), -s/2).
  expect_vec3_near(mesh.positions[0], {-1, -1, -1}, 0, "face 0 first point");
  // The grid step is s / n = 1, and the column runs fastest. These coordinates are exact in float,
  // so the tolerance can be 0.
  expect_vec3_near(mesh.positions[1], {0, -1, -1}, 0, "face 0 second point");
  // Index 3 is n + 1, the first point of the second row.
  expect_vec3_near(mesh.positions[3], {-1, 0, -1}, 0, "face 0 next row");
}

TEST(Primitives, SharedCubeLatticeAndUVs) {
  const int n = 3;
  const float s = 3;
  const PrimitiveMesh mesh = primitive_cube(kAll, s, n);
  std::set<std::tuple<int, int, int>> seen;
  for (uint32_t v = 0; v < mesh.vertex_count(); ++v) {
    const vec3& p = mesh.positions[v];
    // Inverts x = i * s / n - s / 2: for x = -0.5, (-0.5 + 1.5) * 3 / 3 = 1. Rounding would hide a
    // point off the lattice, so the position is computed back from i, j and k and compared.
    const int i = static_cast<int>(std::lround((p.x + s / 2) * n / s));
    const int j = static_cast<int>(std::lround((p.y + s / 2) * n / s));
    const int k = static_cast<int>(std::lround((p.z + s / 2) * n / s));
    expect_vec3_near(p, {i * s / n - s / 2, j * s / n - s / 2, k * s / n - s / 2}, 1e-6f, "on the lattice");
    EXPECT_TRUE(i == 0 || i == n || j == 0 || j == n || k == 0 || k == n) << "on the surface";
    // The set insertion reports false for a lattice point met before, which is how a vertex
    // duplicated along an edge would show.
    EXPECT_TRUE(seen.insert({i, j, k}).second) << "each lattice point once";
    EXPECT_FLOAT_EQ(mesh.uv0[v].x, p.x / s + 0.5f);
    // z plays no part, so opposite points of the two z faces have the same texture coordinates.
    EXPECT_FLOAT_EQ(mesh.uv0[v].y, p.y / s + 0.5f);
    EXPECT_GT(dot(mesh.normals[v], p), 0.0f) << "smooth normals point outward";
  }
  // The first cell's first triangle: V(0,0,0), V(0,1,0), V(1,0,0).
  const auto& idx = mesh.surfaces[0].indices;
  expect_vec3_near(mesh.positions[idx[0]], {-1.5f, -1.5f, -1.5f}, 1e-6f, "t0 p0");
  expect_vec3_near(mesh.positions[idx[1]], {-1.5f, -0.5f, -1.5f}, 1e-6f, "t0 p1");
  expect_vec3_near(mesh.positions[idx[2]], {-0.5f, -1.5f, -1.5f}, 1e-6f, "t0 p2");
  // A vertex in the middle of a face has only that face's triangles around it.
  const PrimitiveMesh even = primitive_cube(kAll, 2, 2);
  for (uint32_t v = 0; v < even.vertex_count(); ++v) {
    const vec3& p = even.positions[v];
    // The lattice coordinates here are -1, 0 and 1. Their absolute values add up to 1 at a face
    // centre, 2 on an edge and 3 at a corner, so this picks out the face centres, where the
    // position is itself the expected unit normal.
    if (std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z) == 1.0f) {
      expect_vec3_near(even.normals[v], p, 1e-6f, "face centre normal");
    }
  }
}

TEST(Primitives, ZSplitCubeLattice) {
  const int n = 2, nz = 4;
  const PrimitiveMesh mesh = primitive_cube_z_split(kAll, 2, n, nz);
  // A set of exact floats: two vertices meant for the same level but rounded differently would add
  // an entry and fail the comparison below.
  std::set<float> zs;
  for (const vec3& p : mesh.positions) {
    zs.insert(p.z);
    EXPECT_TRUE(std::fabs(p.x) == 1 || std::fabs(p.y) == 1 || std::fabs(p.z) == 1) << "on the surface";
  }
  // Five levels, 2 / 4 = 0.5 apart, come from nz = 4. Levels taken from n = 2 would be just -1, 0
  // and 1.
  EXPECT_EQ(zs, (std::set<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
  // Both z faces come first (8 triangles per cell pair row: 4 * n^2 in all).
  for (uint32_t t = 0; t < 4 * n * n; ++t) {
    // Two faces of n^2 cells with two triangles each make 16 triangles for n = 2.
    const auto* tri = &mesh.surfaces[0].indices[3 * t];
    // The other two corners are compared with this one, because a triangle of a side wall spans
    // two z levels.
    const float z = mesh.positions[tri[0]].z;
    EXPECT_EQ(std::fabs(z), 1.0f);
    EXPECT_EQ(mesh.positions[tri[1]].z, z);
    EXPECT_EQ(mesh.positions[tri[2]].z, z);
  }
}

TEST(Primitives, BeveledCubeFacesAndNormals) {
  const int n = 2;
  // e is the side left to each face after the bevel: (1 - 0.5) * 2 = 1.
  const float s = 2, bevel = 0.5f, e = (1 - bevel) * s;
  const PrimitiveMesh mesh = primitive_beveled_cube(kAll, s, bevel, n);
  // Faces -z, +x, +z, -x, -y, +y, each an inset square of side e at distance s/2.
  const vec3 axes[6] = {{0, 0, -1}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 1, 0}};
  const uint32_t per_face = (n + 1) * (n + 1);
  for (int f = 0; f < 6; ++f) {
    for (uint32_t v = f * per_face; v < (f + 1) * per_face; ++v) {
      const vec3& p = mesh.positions[v];
      EXPECT_NEAR(dot(p, axes[f]), s / 2, 1e-5f) << "face " << f;
      // Taking away the part along the face's axis leaves the offset within the face, which may
      // reach e / 2 = 0.5 in either direction.
      const vec3 in_plane = p - axes[f] * dot(p, axes[f]);
      EXPECT_LE(std::fabs(in_plane.x), e / 2 + 1e-5f);
      EXPECT_LE(std::fabs(in_plane.y), e / 2 + 1e-5f);
      EXPECT_LE(std::fabs(in_plane.z), e / 2 + 1e-5f);
      // Normals come from the face triangles only.
      expect_vec3_near(mesh.normals[v], axes[f], 1e-5f, "face " + std::to_string(f) + " normal");
      EXPECT_FLOAT_EQ(mesh.uv0[v].x, p.x / s + 0.5f);
      EXPECT_FLOAT_EQ(mesh.uv0[v].y, p.y / s + 0.5f);
    }
  }
  // Face triangles first (12 n^2), then 24 n strip triangles, then 8 corners.
  EXPECT_EQ(mesh.surfaces[0].triangle_count(), 12u * n * n + 24u * n + 8u);
}

TEST(Primitives, BeveledCubeBevelClamp) {
  // Bevel 0: the strips and corners have no area.
  const PrimitiveMesh flat = primitive_beveled_cube(kAll, 1, 0, 2);
  const auto& idx = flat.surfaces[0].indices;
  // 12 * 4 is 12n^2 for n = 2, the number of face triangles. The 24 * 2 + 8 = 56 triangles after
  // them belong to strips and corners.
  for (size_t t = 12 * 4; t < idx.size() / 3; ++t) {
    EXPECT_NEAR(vec3_length(scenetest::triangle_normal(flat, &idx[3 * t])), 0.0f, 1e-6f) << "bevel triangle " << t;
  }
  // Above 1 is 1, below 0 (or not a number) is 0.
  EXPECT_TRUE(meshes_identical(primitive_beveled_cube(kAll, 1, 5, 2), primitive_beveled_cube(kAll, 1, 1, 2)));
  EXPECT_TRUE(meshes_identical(primitive_beveled_cube(kAll, 1, -2, 2), flat));
  // Every ordered comparison with NaN is false, so a clamp made of two plain comparisons would let
  // it through into the positions.
  EXPECT_TRUE(meshes_identical(primitive_beveled_cube(kAll, 1, NAN, 2), flat));
}

// ---- planes -------------------------------------------------------------------------------

TEST(Primitives, PlaneGridRuleAndSides) {
  const PrimitiveMesh xy = primitive_plane(kAll, 2, 1, true, false);
  // A, B, C and D are vertices 0 to 3, row by row. The second surface reuses these vertices in
  // reverse winding and adds none of its own.
  EXPECT_EQ(xy.surfaces[0].indices, (std::vector<uint32_t>{2, 1, 0, 3, 1, 2}));  // (C,B,A), (D,B,C)
  EXPECT_EQ(xy.surfaces[1].indices, (std::vector<uint32_t>{0, 1, 2, 2, 1, 3}));  // (A,B,C), (C,B,D)
  const vec3 xy_points[4] = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 1, 0}};
  const vec2 uvs[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int v = 0; v < 4; ++v) {
    expect_vec3_near(xy.positions[v], xy_points[v], 0, "XY position");
    // The XY plane's normal is -z and the XZ plane's is +y. The same index order gives both, since
    // the second grid axis is y in one and z in the other.
    expect_vec3_near(xy.normals[v], {0, 0, -1}, 0, "XY normal");
    EXPECT_EQ(xy.uv0[v].x, uvs[v].x);
    EXPECT_EQ(xy.uv0[v].y, uvs[v].y);
  }
  const PrimitiveMesh xz = primitive_plane(kAll, 2, 1, false, true);
  const vec3 xz_points[4] = {{-1, 0, -1}, {1, 0, -1}, {-1, 0, 1}, {1, 0, 1}};
  for (int v = 0; v < 4; ++v) {
    expect_vec3_near(xz.positions[v], xz_points[v], 0, "XZ position");
    expect_vec3_near(xz.normals[v], {0, 1, 0}, 0, "XZ normal");
  }
  // Surface 0 faces along the normals, surface 1 the other way.
  for (const PrimitiveMesh* mesh : {&xy, &xz}) {
    const vec3 normal = mesh->normals[0];
    // The XZ plane was made single-sided, so for it just surface 0 is checked.
    for (size_t s = 0; s < mesh->surfaces.size(); ++s) {
      const auto& idx = mesh->surfaces[s].indices;
      for (size_t t = 0; t < idx.size(); t += 3) {
        const float facing = dot(scenetest::triangle_normal(*mesh, &idx[t]), normal);
        // Compares two truth values, so one line demands a positive result on surface 0 and a
        // non-positive one on surface 1.
        EXPECT_EQ(facing > 0, s == 0) << "surface " << s;
      }
    }
  }
  const PrimitiveMesh grid = primitive_plane(kAll, 1, 3, false, false);
  // With n = 3 a row has 4 points, so 2 * 4 + 1 = 9 is row 2, column 1.
  EXPECT_FLOAT_EQ(grid.uv0[2 * 4 + 1].x, 1.0f / 3);
  EXPECT_FLOAT_EQ(grid.uv0[2 * 4 + 1].y, 2.0f / 3);
  expect_vec3_near(grid.positions[2 * 4 + 1], {1.0f / 3 - 0.5f, 2.0f / 3 - 0.5f, 0}, 1e-6f, "row 2 column 1");
}

TEST(Primitives, InfiniteGroundPlane) {
  const PrimitiveMesh mesh = primitive_infinite_ground_plane(40);
  // The inner square of half side 1 comes first, then the outer one of the requested half side,
  // both in the same order around, so vertex i + 4 lies outside vertex i.
  const vec3 points[8] = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1},
                          {-40, 0, -40}, {40, 0, -40}, {40, 0, 40}, {-40, 0, 40}};
  for (int v = 0; v < 8; ++v) {
    expect_vec3_near(mesh.positions[v], points[v], 0, "position");
    expect_vec3_near(mesh.normals[v], {0, 1, 0}, 0, "normal");
    expect_vec3_near(mesh.albedo[v], {1, 1, 1}, 0, "albedo");
  }
  EXPECT_TRUE(mesh.uv0.empty());
  // Each side of the ring is one quad between an inner and an outer edge. The last uses vertices
  // 3, 7, 0 and 4 and closes the ring.
  EXPECT_EQ(mesh.surfaces[0].indices,
            (std::vector<uint32_t>{0, 4, 1, 4, 5, 1, 1, 5, 2, 5, 6, 2, 2, 6, 3, 6, 7, 3, 3, 7, 0, 7, 4, 0}));
  // The ring covers the area between the squares exactly once.
  double area = 0;
  const auto& idx = mesh.surfaces[0].indices;
  // Half the length of the cross product is the triangle's area. Lengths can't cancel, so a gap or
  // an overlap would change the sum.
  for (size_t t = 0; t < idx.size(); t += 3) area += vec3_length(scenetest::triangle_normal(mesh, &idx[t])) / 2;
  // The outer side is 80 and the inner side 2, so the area is 6400 - 4 = 6396.
  EXPECT_NEAR(area, 80.0 * 80.0 - 4.0, 1e-2);
}

TEST(Primitives, Quad) {
  const PrimitiveMesh mesh = primitive_quad(4, 2);
  // Starts at the top left and goes around by way of the top right. The second texture coordinate
  // is 0 at the top, y = 1, and grows downward.
  const vec3 points[4] = {{-2, 1, 0}, {2, 1, 0}, {2, -1, 0}, {-2, -1, 0}};
  const vec2 uvs[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int v = 0; v < 4; ++v) {
    expect_vec3_near(mesh.positions[v], points[v], 0, "position");
    EXPECT_EQ(mesh.uv0[v].x, uvs[v].x);
    EXPECT_EQ(mesh.uv0[v].y, uvs[v].y);
  }
  EXPECT_TRUE(mesh.normals.empty());
  EXPECT_TRUE(mesh.albedo.empty());
  EXPECT_EQ(mesh.surfaces[0].indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
}

// ---- triangle cloud ------------------------------------------------------------------------

TEST(Xorshf96, SequenceFromTheSeed) {
  // A local state, so these draws leave the shared generator alone.
  Xorshf96State state = kXorshf96Seed;
  const uint32_t expected[] = {0x62ae7774u, 0x99ac9eeeu, 0xab433c17u, 0x0d724fa8u, 0xafb8ed94u, 0x16f90425u};
  for (uint32_t value : expected) EXPECT_EQ(xorshf96_next(state), value);
  // Other tests may already have advanced the shared generator, so it has to be seeded before its
  // first value can be known.
  xorshf96_seed(kXorshf96Seed);
  EXPECT_EQ(xorshf96_next(), expected[0]);
  // The state's z holds the value returned last.
  EXPECT_EQ(xorshf96_state().z, expected[0]);
}

TEST(Primitives, TriangleCloud) {
  const float spread = 10, t = 1;
  const PrimitiveMesh mesh = primitive_triangle_cloud(spread, t, 50);
  // Triangle 0 from the first six draws, worked out independently: angles
  // 155.97, -93.008, -10.992 degrees; offset (-7.789, 5.931, 2.038) after
  // shortening to the spread.
  const vec3 first[3] = {{-7.637260f, 6.574297f, 2.290087f},
                         {-7.766297f, 6.185142f, 1.377997f},
                         {-7.875931f, 5.483129f, 2.241223f}};
  for (int k = 0; k < 3; ++k) expect_vec3_near(mesh.positions[k], first[k], 2e-5f, "triangle 0");
  expect_vec3_near(mesh.normals[0], {-0.976228f, 0.211384f, 0.047922f}, 2e-5f, "triangle 0 normal");

  const auto& idx = mesh.surfaces[0].indices;
  for (uint32_t i = 0; i < 50; ++i) {
    // The indices name the three vertices backwards, which gives the stored winding checked below.
    EXPECT_EQ(idx[3 * i], 3 * i + 2);
    EXPECT_EQ(idx[3 * i + 1], 3 * i + 1);
    EXPECT_EQ(idx[3 * i + 2], 3 * i);
    const vec3 p0 = mesh.positions[3 * i], p1 = mesh.positions[3 * i + 1], p2 = mesh.positions[3 * i + 2];
    // A rigidly turned copy of the template triangle.
    EXPECT_NEAR(vec3_length(p1 - p0), t, 1e-5f);
    // Fits a template whose third corner stands a height t above the middle of an edge of length
    // t: sqrt(0.5^2 + 1^2) = sqrt(1.25).
    EXPECT_NEAR(vec3_length(p2 - p0), std::sqrt(1.25f) * t, 1e-5f);
    // Unnormalised face normal of the template order, shared by the three vertices.
    const vec3 normal = cross(p1 - p0, p2 - p0);
    for (int k = 0; k < 3; ++k) expect_vec3_near(mesh.normals[3 * i + k], normal, 1e-4f, "normal");
    // The cross product's length is base times height, t * t. It equals 1 here just because t is
    // 1; the stored normals are not unit vectors in general.
    EXPECT_NEAR(vec3_length(normal), t * t, 1e-4f);
    // Stored winding is opposite to the normal.
    EXPECT_LT(dot(scenetest::triangle_normal(mesh, &idx[3 * i]), normal), 0.0f);
    // Within the spread (plus the template's reach).
    EXPECT_LE(vec3_length((p0 + p1 + p2) * (1.0f / 3)), spread + t);
  }
}

// ---- arguments --------------------------------------------------------------------------------

TEST(Primitives, CountsBelowTheMinimumAreRaised) {
  // In place before the calls, because the messages checked at the end come from the first and the
  // sixth comparison.
  LogCapture log;
  EXPECT_TRUE(meshes_identical(primitive_cube(kAll, 1, 0), primitive_cube(kAll, 1, 1)));
  EXPECT_TRUE(meshes_identical(primitive_cube_split_faces(kAll, 1, -3), primitive_cube_split_faces(kAll, 1, 1)));
  EXPECT_TRUE(meshes_identical(primitive_cube_z_split(kAll, 1, 2, 0), primitive_cube_z_split(kAll, 1, 2, 1)));
  EXPECT_TRUE(meshes_identical(primitive_beveled_cube(kAll, 1, 0.5f, 0), primitive_beveled_cube(kAll, 1, 0.5f, 1)));
  EXPECT_TRUE(meshes_identical(primitive_plane(kAll, 1, 0, true, false), primitive_plane(kAll, 1, 1, true, false)));
  // Both counts are too low here, and each is raised to 3 on its own.
  EXPECT_TRUE(meshes_identical(primitive_torus(kAll, 2, 1, 2, 0), primitive_torus(kAll, 2, 1, 3, 3)));
  EXPECT_EQ(primitive_triangle_cloud(1, 1, 0).surfaces[0].triangle_count(), 1u);
  EXPECT_TRUE(log.contains("Torus: ring count 2 is below 3; 3 is used"));
  EXPECT_TRUE(log.contains("Cube: subdivision count 0 is below 1; 1 is used"));
}

TEST(Primitives, OversizedMeshesAreRefused) {
  // The surfaces field is the number of surfaces the refused mesh still has, each without
  // triangles.
  struct Case {
    std::string name;
    std::function<PrimitiveMesh()> make;
    size_t surfaces;
  };
  // The sizes also defeat counting in 32 bits. The torus would need 65536 * 65536 = 2^32 vertices,
  // which wraps to 0 and would look small; the plane would need 70001^2, about 4.9 billion.
  const std::vector<Case> cases = {
      {"cube", [] { return primitive_cube(kAll, 1, 100000); }, 1},
      {"split cube", [] { return primitive_cube_split_faces(kAll, 1, 30000); }, 1},
      {"z-split", [] { return primitive_cube_z_split(kAll, 1, 2000, 2000000); }, 1},
      {"beveled", [] { return primitive_beveled_cube(kAll, 1, 0.1f, 1 << 30); }, 1},
      {"plane", [] { return primitive_plane(kAll, 1, 70000, true, false); }, 2},
      {"torus", [] { return primitive_torus(kAll, 1, 1, 1 << 16, 1 << 16); }, 1},
      {"cloud", [] { return primitive_triangle_cloud(1, 1, 1 << 30); }, 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const PrimitiveMesh mesh = c.make();
    EXPECT_EQ(mesh.vertex_count(), 0u) << c.name;
    EXPECT_EQ(mesh.triangle_count(), 0u) << c.name;
    // A refused plane keeps both surfaces, so a caller that indexes surface 1 of a double-sided
    // plane still finds it.
    EXPECT_EQ(mesh.surfaces.size(), c.surfaces) << c.name;
    EXPECT_TRUE(log.contains("exceed the limit")) << c.name;
  }
}

// ---- normals rebuild ---------------------------------------------------------------------------

TEST(PrimitiveNormals, MeanOfUnitFaceNormals) {
  // Two triangles meeting at a right angle along the edge (0,0,0)-(1,0,0): one in
  // the XY plane facing +z, one in the XZ plane facing -y... and a loose vertex.
  const std::vector<vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
  const std::vector<uint32_t> surface_a = {0, 1, 2};       // normal +z
  // Index 9 lies past the five positions, so that triangle must be skipped whole. If it counted
  // for its valid corners 0 and 1, their means below would change.
  const std::vector<uint32_t> surface_b = {0, 3, 1, 9, 0, 1};  // normal +y; the second names no vertex
  // Filled with a value no result has, so an entry that the rebuild left untouched would show.
  std::vector<vec3> normals(positions.size(), vec3{7, 7, 7});
  const std::vector<std::span<const uint32_t>> surfaces = {surface_a, surface_b};
  normals_rebuild(positions, surfaces, normals);
  // The mean of (0, 0, 1) and (0, 1, 0) is (0, 0.5, 0.5), of length about 0.71.
  expect_vec3_near(normals[0], {0, 0.5f, 0.5f}, 1e-6f, "shared: the mean, not normalised again");
  expect_vec3_near(normals[1], {0, 0.5f, 0.5f}, 1e-6f, "shared");
  expect_vec3_near(normals[2], {0, 0, 1}, 1e-6f, "only on the first");
  expect_vec3_near(normals[3], {0, 1, 0}, 1e-6f, "only on the second");
  // With no triangle to average, a plain mean would be 0 / 0; the result has to be zero instead.
  expect_vec3_near(normals[4], {0, 0, 0}, 0, "on no triangle");
}

}  // namespace

}  // namespace primitives_test
