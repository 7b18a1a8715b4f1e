#include "engine/scene/import/imported_mesh.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/scene/import/primitive_mesh.h"

namespace {

constexpr uint32_t kNoVertex = ~0u;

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

std::optional<ImportedMesh> imported_simplify(const ImportedMesh& mesh, float ratio, float target_error) {
  std::string reason;
  if (!imported_mesh_valid(mesh, &reason) || mesh.vertex_count == 0) {
    return std::nullopt;
  }
  const std::size_t surface_count = mesh.surfaces.size();
  const unsigned options = surface_count > 1 ? static_cast<unsigned>(meshopt_SimplifyLockBorder) : 0u;

  std::vector<std::vector<uint32_t>> simplified(surface_count);
  std::vector<std::vector<uint32_t>> local_to_old(surface_count);  // per surface: first-use order
  uint64_t input_indices = 0;
  uint64_t output_indices = 0;
  for (std::size_t s = 0; s < surface_count; ++s) {
    const std::vector<uint32_t>& indices = mesh.surfaces[s].indices;
    input_indices += indices.size();
    std::vector<uint32_t>& result = simplified[s];
    if (!indices.empty()) {
      const uint64_t target = static_cast<uint64_t>(static_cast<float>(indices.size()) * ratio);
      result.resize(indices.size());
      const std::size_t kept =
          meshopt_simplify(result.data(), indices.data(), indices.size(), &mesh.positions[0].x,
                           mesh.vertex_count, sizeof(vec3), static_cast<std::size_t>(target), target_error,
                           options, nullptr);
      result.resize(kept);
    }
    output_indices += result.size();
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

std::vector<ImportedMesh> imported_build_lods(const ImportedMesh& mesh) {
  std::vector<ImportedMesh> levels;
  float ratio = 0.5f;
  float error = 0.01f;
  while (levels.size() < 4) {
    std::optional<ImportedMesh> level = imported_simplify(mesh, ratio, error);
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
