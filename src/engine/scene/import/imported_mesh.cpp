#include "engine/scene/import/imported_mesh.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/scene/import/primitive_mesh.h"
#include "system/hash_map.h"
#include "system/load_stop.h"

namespace {

constexpr uint32_t kNoVertex = ~0u;

// What meshopt_simplify is given for one surface of a mesh of several, or for
// one piece of a surface simplified in pieces: the vertices its triangles use
// and the few others that make the simplifier decide as it would over the whole
// mesh's buffer, in mesh order, and its triangles over them.
struct SimplifySubset {
  std::size_t surface = 0;         // the surface the triangles are of
  std::vector<uint32_t> vertices;  // the mesh vertex of each subset vertex, ascending
  std::vector<vec3> positions;     // their positions
  std::vector<uint32_t> indices;   // the triangles' indices into `vertices`
};

// The simplifier's input of every surface of a mesh, made once for all levels of
// detail: a subset per surface, or per piece of a surface of more than
// kSimplifyPieceIndices indices, in surface order. Empty for a mesh of one
// surface within the bound, which is simplified over the mesh's own buffer.
// `stopped` when a load stop cut it short: nothing is simplified with it.
struct SimplifyInput {
  std::vector<SimplifySubset> subsets;
  bool stopped = false;
};

// A surface's triangles given to the simplifier as one subset: `count`
// triangles, those whose ids are order[first..] for a piece, first.. in the
// surface's order otherwise.
struct SimplifyUnit {
  std::size_t surface = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  bool in_order = false;  // a piece: the ids are order[first..]
};

// A float's bits as an integer of the same order (negative values below
// positive ones, -0 below +0), and a NaN somewhere by its bits: a total order,
// whatever a file's positions hold.
uint32_t ordered_bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Splits the triangles of a surface of more than kSimplifyPieceIndices indices
// into pieces of at most that many, each half of its parent across the longest
// side of the box of its triangles' corner sums (the median by nth_element), so
// that a piece is a compact region whose border with the others is short.
// Appends the pieces to `units`, their triangle ids to `order`. An explicit
// stack: the depth is the logarithm of the pieces, whatever the mesh.
void split_into_pieces(const ImportedMesh& mesh, std::size_t s, std::vector<uint32_t>& order,
                       std::vector<SimplifyUnit>& units) {
  const std::vector<uint32_t>& indices = mesh.surfaces[s].indices;
  const auto triangles = static_cast<uint32_t>(indices.size() / 3);
  const std::size_t base = order.size();
  for (uint32_t t = 0; t < triangles; ++t) {
    order.push_back(t);
  }
  const auto corner_sum = [&](uint32_t t, int axis) {
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
      const vec3& p = mesh.positions[indices[std::size_t{t} * 3 + k]];
      sum += axis == 0 ? p.x : axis == 1 ? p.y : p.z;
    }
    return sum;
  };
  constexpr std::size_t kPieceTriangles = kSimplifyPieceIndices / 3;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{base, base + triangles}};
  std::vector<SimplifyUnit> made;
  while (!stack.empty()) {
    const auto [begin, end] = stack.back();
    stack.pop_back();
    if (end - begin <= kPieceTriangles) {
      made.push_back({s, begin, end - begin, true});
      continue;
    }
    float low[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (std::size_t i = begin; i < end; ++i) {
      for (int axis = 0; axis < 3; ++axis) {
        const float c = corner_sum(order[i], axis);
        low[axis] = std::min(low[axis], c);
        high[axis] = std::max(high[axis], c);
      }
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
      if (high[k] - low[k] > high[axis] - low[axis]) {
        axis = k;
      }
    }
    const std::size_t middle = begin + (end - begin) / 2;
    std::nth_element(
        order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(middle),
        order.begin() + static_cast<std::ptrdiff_t>(end),
        [&](uint32_t a, uint32_t b) { return ordered_bits(corner_sum(a, axis)) < ordered_bits(corner_sum(b, axis)); });
    // The second half first, so that the pieces come out in the order of the
    // split (the first half's first).
    stack.emplace_back(middle, end);
    stack.emplace_back(begin, middle);
  }
  units.insert(units.end(), made.begin(), made.end());
}

// A position as the simplifier compares positions: by the bits of its three
// floats, so -0 and +0 are two positions and a NaN is the position of its bits.
std::array<uint32_t, 3> simplify_position_key(const vec3& p) {
  std::array<uint32_t, 3> key{};
  static_assert(sizeof(key) == sizeof(float) * 3);
  const float c[3] = {p.x, p.y, p.z};
  std::memcpy(key.data(), c, sizeof(key));
  return key;
}

// meshopt_simplify looks at every vertex of the buffer it is given, not only
// those the indices use, in two ways: it scales the positions into the box of
// all of them (so the error limit is relative to that box), and it treats the
// vertices at one position as one, whose kind (alone, a seam of two, or locked
// when there are more) depends on all of them and which stands for them all
// through the first in buffer order. Given the whole mesh's buffer, each surface
// would cost every vertex of the mesh, in every pass of the simplifier. A
// surface's subset is the vertices it uses, plus
// for each axis the first vertex of the mesh at its least and greatest value
// (the same box, so the same scaled positions), plus for each position it uses
// the mesh's first vertex there and as many more as make three (the same
// standing-for vertex and the same kind), all in mesh order, so that the
// simplifier's decisions, and so the triangles it keeps, are those over the
// whole buffer.
SimplifyInput simplify_input(const ImportedMesh& mesh) {
  SimplifyInput input;
  const std::size_t surface_count = mesh.surfaces.size();
  // The simplifier works in about 40 bytes an index, beside the mesh: a surface
  // past the bound is given to it a piece at a time, each piece kept apart from
  // the others by its border, as surfaces are.
  std::vector<SimplifyUnit> units;
  std::vector<uint32_t> order;
  for (std::size_t s = 0; s < surface_count; ++s) {
    const std::size_t count = mesh.surfaces[s].indices.size() / 3;
    if (count * 3 > kSimplifyPieceIndices) {
      split_into_pieces(mesh, s, order, units);
    } else {
      units.push_back({s, 0, count});
    }
  }
  if (units.size() < 2) {
    return input;
  }
  const uint32_t n = mesh.vertex_count;
  // Vertices at one position, in mesh order: the first of each, and the next.
  std::vector<uint32_t> first_at(n);
  std::vector<uint32_t> next_at(n, kNoVertex);
  {
    HashMap<std::array<uint32_t, 3>, uint32_t> last_at;  // position -> its last vertex so far
    last_at.reserve(n);
    for (uint32_t v = 0; v < n; ++v) {
      first_at[v] = v;
      auto [it, added] = last_at.try_emplace(simplify_position_key(mesh.positions[v]), v);
      if (!added) {
        next_at[it->second] = v;
        first_at[v] = first_at[it->second];
        it->second = v;
      }
    }
  }
  // The first vertex at each axis's least and greatest value, compared as the
  // simplifier compares them (NaN never wins).
  std::vector<uint32_t> extremes;
  {
    float low[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float high[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    uint32_t low_at[3] = {kNoVertex, kNoVertex, kNoVertex};
    uint32_t high_at[3] = {kNoVertex, kNoVertex, kNoVertex};
    for (uint32_t v = 0; v < n; ++v) {
      const float c[3] = {mesh.positions[v].x, mesh.positions[v].y, mesh.positions[v].z};
      for (int k = 0; k < 3; ++k) {
        if (low[k] > c[k]) {
          low[k] = c[k];
          low_at[k] = v;
        }
        if (high[k] < c[k]) {
          high[k] = c[k];
          high_at[k] = v;
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      for (uint32_t v : {low_at[k], high_at[k]}) {
        if (v != kNoVertex) {
          extremes.push_back(v);
        }
      }
    }
  }

  input.subsets.resize(units.size());
  // Whether a vertex is taken, and whether the vertices at a position (by its
  // first vertex) are, for the subset under way: stamped with the subset's
  // number + 1, so that nothing is cleared between subsets.
  std::vector<uint32_t> stamp(n, 0);
  std::vector<uint32_t> position_stamp(n, 0);
  std::vector<uint32_t> local(n, kNoVertex);
  std::vector<uint32_t> indices;
  for (std::size_t at = 0; at < units.size(); ++at) {
    const SimplifyUnit& unit = units[at];
    SimplifySubset& subset = input.subsets[at];
    subset.surface = unit.surface;
    const std::vector<uint32_t>& all = mesh.surfaces[unit.surface].indices;
    indices.clear();
    for (std::size_t i = 0; i < unit.count; ++i) {
      const std::size_t t = unit.in_order ? order[unit.first + i] : unit.first + i;
      indices.insert(indices.end(), all.begin() + static_cast<std::ptrdiff_t>(t * 3),
                     all.begin() + static_cast<std::ptrdiff_t>(t * 3 + 3));
    }
    if (indices.empty()) {
      continue;
    }
    if (load_stop_requested()) {
      input.stopped = true;
      return input;
    }
    const auto mark = static_cast<uint32_t>(at + 1);
    auto take = [&](uint32_t v) {
      if (stamp[v] != mark) {
        stamp[v] = mark;
        subset.vertices.push_back(v);
      }
    };
    for (uint32_t v : extremes) {
      take(v);
    }
    for (uint32_t v : indices) {
      const uint32_t first = first_at[v];
      if (position_stamp[first] != mark) {
        position_stamp[first] = mark;
        // The first vertex at this position and the ones after it, up to three.
        uint32_t u = first;
        for (int k = 0; k < 3 && u != kNoVertex; ++k, u = next_at[u]) {
          take(u);
        }
      }
      take(v);
    }
    std::sort(subset.vertices.begin(), subset.vertices.end());
    subset.positions.reserve(subset.vertices.size());
    for (std::size_t k = 0; k < subset.vertices.size(); ++k) {
      local[subset.vertices[k]] = static_cast<uint32_t>(k);
      subset.positions.push_back(mesh.positions[subset.vertices[k]]);
    }
    subset.indices.reserve(indices.size());
    for (uint32_t v : indices) {
      subset.indices.push_back(local[v]);
    }
  }
  return input;
}

template <class T>
void remap_stream(const std::vector<T>& source, std::vector<T>& destination, uint32_t new_count,
                  const std::vector<uint32_t>& remap, std::size_t values_per_vertex) {
  if (source.empty()) {
    destination.clear();
    return;
  }
  destination.assign(static_cast<std::size_t>(new_count) * values_per_vertex, T{});
  meshopt_remapVertexBuffer(destination.data(), source.data(), remap.size(), sizeof(T) * values_per_vertex,
                            remap.data());
}

}  // namespace

uint32_t imported_triangle_count(const ImportedMesh& mesh) {
  uint32_t total = 0;
  for (const ImportedSurface& surface : mesh.surfaces) {
    total += surface.triangle_count();
  }
  return total;
}

void imported_compute_bounds(const ImportedMesh& mesh, Bounds* out) {
  if (mesh.positions.size() < mesh.vertex_count) {
    return;
  }
  bounds_from_points(mesh.vertex_count ? &mesh.positions[0].x : nullptr, mesh.vertex_count, out);
}

void imported_rebuild_normals(ImportedMesh& mesh) {
  const uint32_t n = mesh.vertex_count;
  if (mesh.positions.size() < n) {
    return;
  }
  mesh.normals.assign(n, vec3{0.0f, 0.0f, 0.0f});
  std::vector<std::span<const uint32_t>> surfaces;
  for (const ImportedSurface& surface : mesh.surfaces) {
    surfaces.emplace_back(surface.indices.data(), surface.indices.size() / 3 * 3);
  }
  normals_rebuild(std::span<const vec3>(mesh.positions.data(), n), surfaces, mesh.normals);
}

std::string imported_unique_surface_name(const ImportedMesh& mesh, const std::string& name) {
  const bool taken = std::any_of(mesh.surfaces.begin(), mesh.surfaces.end(),
                                 [&](const ImportedSurface& s) { return s.name == name; });
  if (!taken) {
    return name;
  }
  const std::string prefix = name + " (";
  std::size_t count = 0;
  for (const ImportedSurface& s : mesh.surfaces) {
    if (s.name.compare(0, prefix.size(), prefix) == 0) {
      ++count;
    }
  }
  return fmt::format("{0} ({1})", name, count + 2);
}

std::vector<std::string> imported_unique_surface_names(const std::vector<std::string>& bases) {
  std::vector<std::string> names;
  names.reserve(bases.size());  // `taken` holds views of them: no reallocation
  HashSet<std::string_view> taken;
  // For each base, the number of names so far that begin with "{base} (".
  HashMap<std::string_view, std::size_t> prefixed;
  // Only a name's prefix as long as some base can be one of them; looking up
  // just those keeps a name with many " (" in it at the cost of its length.
  HashSet<std::size_t> base_lengths;
  for (const std::string& base : bases) {
    prefixed.try_emplace(base, 0);
    base_lengths.insert(base.size());
  }
  for (const std::string& base : bases) {
    if (taken.contains(base)) {
      names.push_back(fmt::format("{0} ({1})", base, prefixed.at(base) + 2));
    } else {
      names.push_back(base);
    }
    const std::string_view name = names.back();
    taken.insert(name);
    for (std::size_t at = name.find(" ("); at != std::string_view::npos; at = name.find(" (", at + 1)) {
      if (!base_lengths.contains(at)) {
        continue;
      }
      if (auto it = prefixed.find(name.substr(0, at)); it != prefixed.end()) {
        ++it->second;
      }
    }
  }
  return names;
}

namespace {

// imported_simplify of a valid mesh with vertices, given the simplifier's input
// of its surfaces. Nothing once a load stop is requested: it is looked at before
// each surface, whose simplification is the longest step that is not cut short.
std::optional<ImportedMesh> simplify_with(const ImportedMesh& mesh, const SimplifyInput& input, float ratio,
                                          float target_error) {
  if (input.stopped) {
    return std::nullopt;
  }
  const std::size_t surface_count = mesh.surfaces.size();
  // Borders locked wherever the simplifier is given a part of the mesh (a surface
  // of several, a piece of a surface): the parts stay joined.
  const unsigned options =
      surface_count > 1 || !input.subsets.empty() ? static_cast<unsigned>(meshopt_SimplifyLockBorder) : 0u;

  std::vector<std::vector<uint32_t>> simplified(surface_count);
  std::vector<std::vector<uint32_t>> local_to_old(surface_count);  // per surface: first-use order
  uint64_t input_indices = 0;
  uint64_t output_indices = 0;
  std::vector<uint32_t> result;
  std::size_t next_subset = 0;
  for (std::size_t s = 0; s < surface_count; ++s) {
    const std::vector<uint32_t>& indices = mesh.surfaces[s].indices;
    input_indices += indices.size();
    if (indices.empty()) {
      continue;
    }
    if (input.subsets.empty()) {
      if (load_stop_requested()) {
        return std::nullopt;
      }
      const uint64_t target = static_cast<uint64_t>(static_cast<float>(indices.size()) * ratio);
      std::vector<uint32_t>& whole = simplified[s];
      whole.resize(indices.size());
      const std::size_t kept =
          meshopt_simplify(whole.data(), indices.data(), indices.size(), &mesh.positions[0].x, mesh.vertex_count,
                           sizeof(vec3), static_cast<std::size_t>(target), target_error, options, nullptr);
      whole.resize(kept);
      output_indices += whole.size();
      continue;
    }
    // The surface's subsets, one or its pieces, in order: their triangles one
    // after the other.
    for (; next_subset < input.subsets.size() && input.subsets[next_subset].surface == s; ++next_subset) {
      const SimplifySubset& subset = input.subsets[next_subset];
      if (subset.indices.empty()) {
        continue;
      }
      if (load_stop_requested()) {
        return std::nullopt;
      }
      const uint64_t target = static_cast<uint64_t>(static_cast<float>(subset.indices.size()) * ratio);
      result.resize(subset.indices.size());
      const std::size_t kept = meshopt_simplify(result.data(), subset.indices.data(), subset.indices.size(),
                                                &subset.positions[0].x, subset.positions.size(), sizeof(vec3),
                                                static_cast<std::size_t>(target), target_error, options, nullptr);
      for (std::size_t k = 0; k < kept; ++k) {
        simplified[s].push_back(subset.vertices[result[k]]);
      }
    }
    output_indices += simplified[s].size();
  }
  if (input_indices == 0 ||
      static_cast<double>(output_indices) > static_cast<double>(input_indices) * ratio * 1.1) {
    return std::nullopt;
  }

  // Number the vertices of each surface in order of first use, surfaces one after
  // the other; a vertex shared by two surfaces ends up mapped to the later one.
  std::vector<uint32_t> remap(mesh.vertex_count, kNoVertex);
  uint32_t new_count = 0;
  std::vector<uint32_t> local(mesh.vertex_count, kNoVertex);  // reset after each surface
  for (std::size_t s = 0; s < surface_count; ++s) {
    for (uint32_t old_index : simplified[s]) {
      if (local[old_index] == kNoVertex) {
        local[old_index] = static_cast<uint32_t>(local_to_old[s].size());
        local_to_old[s].push_back(old_index);
      }
    }
    for (std::size_t k = 0; k < local_to_old[s].size(); ++k) {
      remap[local_to_old[s][k]] = new_count + static_cast<uint32_t>(k);
    }
    new_count += static_cast<uint32_t>(local_to_old[s].size());
    for (uint32_t old_index : local_to_old[s]) {
      local[old_index] = kNoVertex;
    }
  }

  ImportedMesh out;
  out.name = mesh.name;
  out.vertex_count = new_count;
  remap_stream(mesh.positions, out.positions, new_count, remap, 1);
  remap_stream(mesh.normals, out.normals, new_count, remap, 1);
  remap_stream(mesh.colors, out.colors, new_count, remap, 1);
  remap_stream(mesh.uv0, out.uv0, new_count, remap, 1);
  remap_stream(mesh.bones_weights, out.bones_weights, new_count, remap, kBonesWeightsPerVertex);
  out.surfaces.resize(surface_count);
  for (std::size_t s = 0; s < surface_count; ++s) {
    out.surfaces[s].name = mesh.surfaces[s].name;
    out.surfaces[s].material = mesh.surfaces[s].material;
    out.surfaces[s].color = mesh.surfaces[s].color;
    out.surfaces[s].indices.reserve(simplified[s].size());
    for (uint32_t old_index : simplified[s]) {
      out.surfaces[s].indices.push_back(remap[old_index]);
    }
  }
  imported_compute_bounds(out, &out.bounds);
  return out;
}

}  // namespace

std::optional<ImportedMesh> imported_simplify(const ImportedMesh& mesh, float ratio, float target_error) {
  std::string reason;
  if (!imported_mesh_valid(mesh, &reason) || mesh.vertex_count == 0) {
    return std::nullopt;
  }
  return simplify_with(mesh, simplify_input(mesh), ratio, target_error);
}

std::vector<ImportedMesh> imported_build_lods(const ImportedMesh& mesh) {
  std::vector<ImportedMesh> levels;
  std::string reason;
  if (!imported_mesh_valid(mesh, &reason) || mesh.vertex_count == 0) {
    return levels;
  }
  const SimplifyInput input = simplify_input(mesh);
  float ratio = 0.5f;
  float error = 0.01f;
  while (levels.size() < 4) {
    std::optional<ImportedMesh> level = simplify_with(mesh, input, ratio, error);
    if (!level) {
      break;
    }
    levels.push_back(std::move(*level));
    ratio *= 0.5f;
    error *= 1.5f;
  }
  return levels;
}

bool imported_mesh_valid(const ImportedMesh& mesh, std::string* reason) {
  auto fail = [&](std::string text) {
    if (reason) {
      *reason = std::move(text);
    }
    return false;
  };
  const std::size_t n = mesh.vertex_count;
  if (mesh.positions.size() != n || mesh.normals.size() != n) {
    return fail(fmt::format("positions ({0}) and normals ({1}) must both hold the vertex count {2}",
                            mesh.positions.size(), mesh.normals.size(), n));
  }
  if (!mesh.colors.empty() && mesh.colors.size() != n) {
    return fail(fmt::format("colors hold {0} entries for {1} vertices", mesh.colors.size(), n));
  }
  if (!mesh.uv0.empty() && mesh.uv0.size() != n) {
    return fail(fmt::format("uv0 holds {0} entries for {1} vertices", mesh.uv0.size(), n));
  }
  if (!mesh.bones_weights.empty() && mesh.bones_weights.size() != n * kBonesWeightsPerVertex) {
    return fail(fmt::format("bones_weights hold {0} values for {1} vertices", mesh.bones_weights.size(), n));
  }
  if (mesh.surfaces.empty()) {
    return fail("no surface");
  }
  for (std::size_t s = 0; s < mesh.surfaces.size(); ++s) {
    const std::vector<uint32_t>& indices = mesh.surfaces[s].indices;
    if (indices.size() % 3 != 0) {
      return fail(fmt::format("surface {0} holds {1} indices, not whole triangles", s, indices.size()));
    }
    for (uint32_t index : indices) {
      if (index >= n) {
        return fail(fmt::format("surface {0} uses vertex {1} of {2}", s, index, n));
      }
    }
  }
  return true;
}
