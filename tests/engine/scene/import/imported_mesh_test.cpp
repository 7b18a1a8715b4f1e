// Helpers on imported CPU meshes: unique surface names, the validity check the
// GPU upload relies on, and simplification into levels of detail.
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <set>

#include "engine/scene/import/imported_mesh.h"
#include "system/load_stop.h"

namespace {

// A flat grid of n x n quads in the z = 0 plane, split into `surfaces` bands of rows.
ImportedMesh grid(int n, int surfaces) {
  ImportedMesh mesh;
  mesh.name = "grid";
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      mesh.positions.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
      mesh.normals.push_back({0.0f, 0.0f, 1.0f});
      mesh.uv0.push_back({static_cast<float>(x), static_cast<float>(y)});
    }
  }
  mesh.vertex_count = static_cast<uint32_t>(mesh.positions.size());
  mesh.surfaces.resize(surfaces);
  for (int s = 0; s < surfaces; ++s) mesh.surfaces[s].name = "band " + std::to_string(s);
  for (int y = 0; y < n; ++y) {
    ImportedSurface& surface = mesh.surfaces[y * surfaces / n];
    for (int x = 0; x < n; ++x) {
      const uint32_t i = static_cast<uint32_t>(y * (n + 1) + x);
      surface.indices.insert(surface.indices.end(), {i, i + 1, i + n + 2, i, i + n + 2, i + n + 1});
    }
  }
  return mesh;
}

TEST(ImportedMesh, UniqueSurfaceNamesCountThePrefix) {
  ImportedMesh mesh;
  const char* expected[] = {"Unnamed", "Unnamed (2)", "Unnamed (3)", "Unnamed (4)"};
  for (const char* want : expected) {
    ImportedSurface s;
    s.name = imported_unique_surface_name(mesh, "Unnamed");
    EXPECT_EQ(s.name, want);
    mesh.surfaces.push_back(s);
  }
  EXPECT_EQ(imported_unique_surface_name(mesh, "Other"), "Other");
}

// Naming many surfaces at once gives what naming them one at a time gives,
// names with " (" of their own, names that an earlier generated name took and
// the empty name included.
TEST(ImportedMesh, UniqueSurfaceNamesAtOnceAreTheNamesOneAtATime) {
  const std::vector<std::vector<std::string>> cases = {
      {"Paint", "Paint", "Paint", "Wood", "Paint"},
      {"A", "A (2)", "A", "A", "A (2)", "A (2)"},
      {"A", "A (3)", "A", "A", "A"},
      {"A (x)", "A", "A", "A (x) (2)", "A (x)", "A (x)", "A"},
      {"", "", " (", " (2)", "", " ( (", " ("},
      {"a (b (c", "a", "a (b", "a (b", "a", "a (b (c", "a (b (c"},
  };
  for (const std::vector<std::string>& bases : cases) {
    ImportedMesh mesh;
    std::vector<std::string> one_at_a_time;
    for (const std::string& base : bases) {
      ImportedSurface surface;
      surface.name = imported_unique_surface_name(mesh, base);
      one_at_a_time.push_back(surface.name);
      mesh.surfaces.push_back(surface);
    }
    EXPECT_EQ(imported_unique_surface_names(bases), one_at_a_time) << ::testing::PrintToString(bases);
  }
  // Many surfaces of one material name: each numbered after those before it.
  const std::vector<std::string> many = imported_unique_surface_names(std::vector<std::string>(5000, "Paint"));
  ASSERT_EQ(many.size(), 5000u);
  EXPECT_EQ(many[0], "Paint");
  EXPECT_EQ(many[1], "Paint (2)");
  EXPECT_EQ(many[4999], "Paint (5000)");
  EXPECT_EQ(std::set<std::string>(many.begin(), many.end()).size(), many.size());
}

TEST(ImportedMesh, ValidityCatchesWhatTheUploadCannotTake) {
  const struct {
    const char* what;
    void (*spoil)(ImportedMesh&);
    const char* reason;
  } cases[] = {
      {"index past the vertices", [](ImportedMesh& m) { m.surfaces[0].indices[4] = 999; }, "uses vertex 999"},
      {"partial triangle", [](ImportedMesh& m) { m.surfaces[0].indices.push_back(0); }, "not whole triangles"},
      {"short normals", [](ImportedMesh& m) { m.normals.pop_back(); }, "must both hold the vertex count"},
      {"short uv", [](ImportedMesh& m) { m.uv0.pop_back(); }, "uv0 holds"},
      {"short weights", [](ImportedMesh& m) { m.bones_weights.assign(3, 0); }, "bones_weights hold 3"},
      {"no surface", [](ImportedMesh& m) { m.surfaces.clear(); }, "no surface"},
  };
  std::string why;
  EXPECT_TRUE(imported_mesh_valid(grid(2, 1), &why)) << why;
  for (const auto& c : cases) {
    ImportedMesh mesh = grid(2, 1);
    c.spoil(mesh);
    EXPECT_FALSE(imported_mesh_valid(mesh, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

TEST(ImportedMesh, SimplifiedLevelsKeepSurfacesAndAttributes) {
  const ImportedMesh mesh = grid(16, 2);
  std::vector<ImportedMesh> lods = imported_build_lods(mesh);
  ASSERT_FALSE(lods.empty());
  EXPECT_LE(lods.size(), 4u);
  for (const ImportedMesh& lod : lods) {
    std::string why;
    ASSERT_TRUE(imported_mesh_valid(lod, &why)) << why;
    ASSERT_EQ(lod.surfaces.size(), 2u);
    EXPECT_EQ(lod.surfaces[1].name, "band 1");
    EXPECT_LT(lod.vertex_count, mesh.vertex_count);
    // Attributes travel with their vertex: uv equals the position here.
    for (uint32_t v = 0; v < lod.vertex_count; ++v) {
      EXPECT_FLOAT_EQ(lod.uv0[v].x, lod.positions[v].x);
      EXPECT_FLOAT_EQ(lod.uv0[v].y, lod.positions[v].y);
    }
  }
  // A single triangle cannot lose half its indices: no level at all.
  ImportedMesh one = grid(1, 1);
  one.surfaces[0].indices.resize(3);
  EXPECT_FALSE(imported_simplify(one, 0.5f, 0.01f).has_value());
}

// How the bands of a wavy grid hold their vertices.
enum class Bands {
  kShareRows,     // one grid of vertices; neighbouring bands use the row between them
  kOwnRows,       // each band has its own copy of its rows, as an exporter splits a mesh by material
  kOwnTriangles,  // every triangle has three vertices of its own (flat shading)
  kPatches,       // one grid of two halves seamed down the middle, then quads of their own on top of it
  kSignedZeros,   // a flat grid at z = +0, each vertex between unused copies at -0 and +0; a far triangle
};

// An n x n grid of quads over a wave, cut into `bands` surfaces of rows, with
// an unused vertex far outside it (the simplifier's box takes it in) when `far`.
ImportedMesh wavy_bands(int n, int bands, Bands layout, bool far) {
  ImportedMesh mesh;
  mesh.name = "wavy";
  auto add = [&](float x, float y) {
    mesh.positions.push_back({x, y, 0.6f * std::sin(0.7f * x) * std::cos(0.45f * y)});
    mesh.normals.push_back({0.0f, 0.0f, 1.0f});
    mesh.uv0.push_back({static_cast<float>(mesh.uv0.size()), 0.0f});  // tells the vertices apart
    return static_cast<uint32_t>(mesh.positions.size() - 1);
  };
  if (far) add(60.0f, -40.0f);
  mesh.surfaces.resize(bands);
  for (int b = 0; b < bands; ++b) mesh.surfaces[b].name = "band " + std::to_string(b);
  auto band_of = [&](int y) { return y * bands / n; };
  // Rows y0..y1 of vertices, returning the index of row y0's first vertex.
  auto add_rows = [&](int y0, int y1) {
    const auto first = static_cast<uint32_t>(mesh.positions.size());
    for (int y = y0; y <= y1; ++y) {
      for (int x = 0; x <= n; ++x) add(static_cast<float>(x), static_cast<float>(y));
    }
    return first;
  };
  auto quad = [&](ImportedSurface& surface, uint32_t i, uint32_t row) {
    surface.indices.insert(surface.indices.end(), {i, i + 1, i + row + 1, i, i + row + 1, i + row});
  };
  const auto row = static_cast<uint32_t>(n + 1);
  switch (layout) {
    case Bands::kShareRows: {
      const uint32_t first = add_rows(0, n);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) quad(mesh.surfaces[band_of(y)], first + y * row + x, row);
      }
      break;
    }
    case Bands::kOwnRows:
      for (int b = 0; b < bands; ++b) {
        const int y0 = b * n / bands;
        const int y1 = (b + 1) * n / bands;
        const uint32_t first = add_rows(y0, y1);
        for (int y = 0; y < y1 - y0; ++y) {
          for (int x = 0; x < n; ++x) quad(mesh.surfaces[b], first + y * row + x, row);
        }
      }
      break;
    case Bands::kOwnTriangles:
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const auto fx = static_cast<float>(x);
          const auto fy = static_cast<float>(y);
          ImportedSurface& surface = mesh.surfaces[band_of(y)];
          surface.indices.insert(surface.indices.end(), {add(fx, fy), add(fx + 1, fy), add(fx + 1, fy + 1)});
          surface.indices.insert(surface.indices.end(), {add(fx, fy), add(fx + 1, fy + 1), add(fx, fy + 1)});
        }
      }
      break;
    case Bands::kPatches: {
      // Inside the grid, vertices of two surfaces, or three, or two of one surface
      // (its seam) and one of another, at one position; none on a border.
      mesh.surfaces.resize(3);
      mesh.surfaces[1].name = "patch";
      mesh.surfaces[2].name = "patches";
      const int half = n / 2;
      for (int h = 0; h < 2; ++h) {
        const auto first = static_cast<uint32_t>(mesh.positions.size());
        const auto columns = static_cast<uint32_t>(half + 1);
        for (int y = 0; y <= n; ++y) {
          for (int x = 0; x <= half; ++x) add(static_cast<float>(h * half + x), static_cast<float>(y));
        }
        for (int y = 0; y < n; ++y) {
          for (int x = 0; x < half; ++x) quad(mesh.surfaces[0], first + y * columns + x, columns);
        }
      }
      auto patch = [&](ImportedSurface& surface, int x, int y) {
        const uint32_t a = add(static_cast<float>(x), static_cast<float>(y));
        add(static_cast<float>(x + 1), static_cast<float>(y));
        add(static_cast<float>(x), static_cast<float>(y + 1));
        add(static_cast<float>(x + 1), static_cast<float>(y + 1));
        surface.indices.insert(surface.indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
      };
      patch(mesh.surfaces[1], n / 4, n / 2);
      patch(mesh.surfaces[1], half, n / 2);  // on the seam
      patch(mesh.surfaces[2], 3 * n / 4, n / 3);
      patch(mesh.surfaces[2], 3 * n / 4, n / 3);
      break;
    }
    case Bands::kSignedZeros: {
      // A 6 x 6 grid flat at z = +0; before each vertex two unused copies at -0,
      // after it one at +0 (exporters write -0 for negated zeros, and mirrored
      // halves carry both), so that the simplifier's +0 vertices each have a twin
      // the surface does not use. The grid's own surface, then a far triangle.
      mesh.surfaces.resize(2);
      auto put = [&](float x, float y, float z) {
        mesh.positions.push_back({x, y, z});
        mesh.normals.push_back({0.0f, 0.0f, 1.0f});
        mesh.uv0.push_back({static_cast<float>(mesh.uv0.size()), 0.0f});
        return static_cast<uint32_t>(mesh.positions.size() - 1);
      };
      constexpr int kSide = 7;
      std::vector<uint32_t> used;
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
          const auto fx = static_cast<float>(x);
          const auto fy = static_cast<float>(y);
          put(fx, fy, -0.0f);
          put(fx, fy, -0.0f);
          used.push_back(put(fx, fy, 0.0f));
          put(fx, fy, 0.0f);
        }
      }
      for (int y = 0; y + 1 < kSide; ++y) {
        for (int x = 0; x + 1 < kSide; ++x) {
          const uint32_t a = used[y * kSide + x], b = used[y * kSide + x + 1];
          const uint32_t c = used[(y + 1) * kSide + x + 1], d = used[(y + 1) * kSide + x];
          mesh.surfaces[0].indices.insert(mesh.surfaces[0].indices.end(), {a, b, c, a, c, d});
        }
      }
      mesh.surfaces[1].indices = {put(40.0f, 40.0f, 5.0f), put(41.0f, 40.0f, 5.0f), put(40.0f, 41.0f, 5.0f)};
      break;
    }
  }
  mesh.vertex_count = static_cast<uint32_t>(mesh.positions.size());
  return mesh;
}

// The corners of a surface's triangles, in order, by their positions.
std::vector<std::array<float, 3>> corners(const std::vector<vec3>& positions, const std::vector<uint32_t>& indices) {
  std::vector<std::array<float, 3>> out;
  for (uint32_t i : indices) out.push_back({positions[i].x, positions[i].y, positions[i].z});
  return out;
}

// Each level of detail is what simplifying every surface with the whole mesh's
// vertex buffer keeps, triangle for triangle, while the simplifier is given only
// the surface's own vertices (and a few at the same positions or at the ends of
// the mesh's box): vertices seamed to another surface's, shared with it, far
// outside it or on top of another surface's all count as they did.
TEST(ImportedMesh, EachSurfaceSimplifiedOverItsOwnVerticesKeepsTheWholeBuffersTriangles) {
  const struct {
    const char* what;
    Bands layout;
    bool far;
    bool levels;  // whether any level results (with every position locked, none does)
  } cases[] = {
      {"bands sharing their border rows", Bands::kShareRows, false, true},
      {"bands with rows of their own", Bands::kOwnRows, false, true},
      {"bands with rows of their own, a far unused vertex", Bands::kOwnRows, true, true},
      {"flat-shaded triangles", Bands::kOwnTriangles, false, false},
      {"patches on top of the grid", Bands::kPatches, false, true},
      {"patches on top of the grid, a far unused vertex", Bands::kPatches, true, true},
      {"a grid at +0 among unused copies at -0 and +0", Bands::kSignedZeros, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ImportedMesh mesh = wavy_bands(24, 4, c.layout, c.far);
    std::string why;
    ASSERT_TRUE(imported_mesh_valid(mesh, &why)) << why;
    float ratio = 0.5f;
    float error = 0.01f;
    int compared = 0;
    for (int level = 0; level < 4; ++level, ratio *= 0.5f, error *= 1.5f) {
      SCOPED_TRACE(level);
      const std::optional<ImportedMesh> lod = imported_simplify(mesh, ratio, error);
      std::size_t whole_total = 0;
      std::vector<std::vector<uint32_t>> whole(mesh.surfaces.size());
      for (std::size_t s = 0; s < mesh.surfaces.size(); ++s) {
        const std::vector<uint32_t>& indices = mesh.surfaces[s].indices;
        whole[s].resize(indices.size());
        const auto target = static_cast<std::size_t>(static_cast<float>(indices.size()) * ratio);
        whole[s].resize(meshopt_simplify(whole[s].data(), indices.data(), indices.size(), &mesh.positions[0].x,
                                         mesh.vertex_count, sizeof(vec3), target, error, meshopt_SimplifyLockBorder,
                                         nullptr));
        whole_total += whole[s].size();
      }
      std::size_t input_total = 0;
      for (const ImportedSurface& surface : mesh.surfaces) input_total += surface.indices.size();
      const bool kept_enough = static_cast<double>(whole_total) <= static_cast<double>(input_total) * ratio * 1.1;
      ASSERT_EQ(lod.has_value(), kept_enough);
      if (!lod) continue;
      ++compared;
      ASSERT_TRUE(imported_mesh_valid(*lod, &why)) << why;
      ASSERT_EQ(lod->surfaces.size(), mesh.surfaces.size());
      for (std::size_t s = 0; s < mesh.surfaces.size(); ++s) {
        SCOPED_TRACE(mesh.surfaces[s].name);
        EXPECT_EQ(corners(lod->positions, lod->surfaces[s].indices), corners(mesh.positions, whole[s]));
        // A level's surface uses only vertices its own surface used in the mesh.
        std::set<uint32_t> own(mesh.surfaces[s].indices.begin(), mesh.surfaces[s].indices.end());
        for (uint32_t v : lod->surfaces[s].indices) {
          EXPECT_TRUE(own.count(static_cast<uint32_t>(lod->uv0[v].x))) << "vertex " << v;
        }
      }
    }
    EXPECT_EQ(compared > 0, c.levels);
  }
}

// A load stop is looked at before every surface of every level, so that a stop
// during a large mesh's levels is heard within one surface's simplification; once
// heard, nothing more is made: the levels returned are those finished before it,
// the same as without a stop.
TEST(ImportedMesh, ALoadStopIsHeardBeforeEachSurfaceOfEachLevel) {
  static int looks;
  static int raise_at;  // the look that first finds the stop raised; 0: none does
  struct HookGuard {
    HookGuard() {
      load_stop_hook() = [] { return ++looks == raise_at || (raise_at > 0 && looks > raise_at); };
    }
    ~HookGuard() { load_stop_hook() = nullptr; }
  } guard;
  const ImportedMesh mesh = wavy_bands(24, 4, Bands::kOwnRows, false);
  looks = 0;
  raise_at = 0;
  const std::vector<ImportedMesh> whole = imported_build_lods(mesh);
  const int all_looks = looks;
  ASSERT_GE(whole.size(), 2u);
  EXPECT_GE(static_cast<std::size_t>(all_looks), whole.size() * mesh.surfaces.size());
  for (raise_at = 1; raise_at <= all_looks; ++raise_at) {
    SCOPED_TRACE(raise_at);
    looks = 0;
    const std::vector<ImportedMesh> levels = imported_build_lods(mesh);
    EXPECT_EQ(looks, raise_at) << "nothing is looked at, nor made, once the stop is heard";
    ASSERT_LE(levels.size(), whole.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
      EXPECT_EQ(levels[k].surfaces[0].indices, whole[k].surfaces[0].indices);
    }
  }
}

// What meshoptimizer holds at most while it works, through its allocator hook.
struct SimplifierMemory {
  static inline std::size_t now = 0;
  static inline std::size_t peak = 0;
  static void* allocate(std::size_t size) {
    auto* block = static_cast<std::size_t*>(::operator new(size + sizeof(std::max_align_t)));
    *block = size;
    now += size;
    peak = std::max(peak, now);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
  }
  static void deallocate(void* p) {
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    now -= *block;
    ::operator delete(block);
  }
  SimplifierMemory() { meshopt_setAllocator(allocate, deallocate); }
  ~SimplifierMemory() {
    meshopt_setAllocator(static_cast<void* (*)(std::size_t)>(&::operator new),
                         static_cast<void (*)(void*)>(&::operator delete));
  }
  // The peak of what `run` makes the simplifier hold.
  template <class F>
  static std::size_t peak_of(F&& run) {
    peak = now;
    run();
    return peak - now;
  }
};

// A surface past kSimplifyPieceIndices is simplified in pieces: what the
// simplifier holds at once is bounded by a piece, not the surface; every level
// stays near its ratio; and the pieces stay joined: the only edges of a level
// that one triangle alone uses are the grid's own border, none where two pieces
// meet.
TEST(ImportedMesh, ASurfacePastThePieceBoundIsSimplifiedInJoinedPieces) {
  constexpr int n = 300;
  const ImportedMesh mesh = wavy_bands(n, 1, Bands::kShareRows, false);
  ASSERT_GT(mesh.surfaces[0].indices.size(), kSimplifyPieceIndices);
  const SimplifierMemory hook;
  const std::vector<uint32_t>& indices = mesh.surfaces[0].indices;
  const std::size_t whole = SimplifierMemory::peak_of([&] {
    std::vector<uint32_t> out(indices.size());
    meshopt_simplify(out.data(), indices.data(), indices.size(), &mesh.positions[0].x, mesh.vertex_count, sizeof(vec3),
                     indices.size() / 2, 0.01f, 0, nullptr);
  });
  float ratio = 0.5f;
  float error = 0.01f;
  for (int level = 0; level < 3; ++level, ratio *= 0.25f, error *= 2.25f) {
    SCOPED_TRACE(level);
    std::optional<ImportedMesh> lod;
    const std::size_t pieces = SimplifierMemory::peak_of([&] { lod = imported_simplify(mesh, ratio, error); });
    EXPECT_LT(pieces, whole * 7 / 10) << "a piece at a time";
    ASSERT_TRUE(lod.has_value());
    std::string why;
    ASSERT_TRUE(imported_mesh_valid(*lod, &why)) << why;
    const std::vector<uint32_t>& kept = lod->surfaces[0].indices;
    EXPECT_LE(static_cast<double>(kept.size()), static_cast<double>(indices.size()) * ratio * 1.1);
    EXPECT_GE(static_cast<double>(kept.size()), static_cast<double>(indices.size()) * ratio * 0.5);
    // Edges by the grid points of their ends (positions are whole x and y).
    std::map<std::array<int, 4>, int> uses;
    for (std::size_t t = 0; t + 2 < kept.size(); t += 3) {
      for (int k = 0; k < 3; ++k) {
        const vec3& a = lod->positions[kept[t + k]];
        const vec3& b = lod->positions[kept[t + (k + 1) % 3]];
        std::array<int, 4> key{static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x),
                               static_cast<int>(b.y)};
        if (std::make_pair(key[2], key[3]) < std::make_pair(key[0], key[1])) {
          key = {key[2], key[3], key[0], key[1]};
        }
        ++uses[key];
      }
    }
    int open_inside = 0;
    for (const auto& [edge, count] : uses) {
      const bool on_border = (edge[0] == 0 && edge[2] == 0) || (edge[0] == n && edge[2] == n) ||
                             (edge[1] == 0 && edge[3] == 0) || (edge[1] == n && edge[3] == n);
      if (count == 1 && !on_border) ++open_inside;
    }
    EXPECT_EQ(open_inside, 0) << "edges used by one triangle inside the grid: a crack between pieces";
  }
}

}  // namespace
