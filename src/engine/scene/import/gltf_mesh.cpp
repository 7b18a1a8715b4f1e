/*
 * Reads glTF meshes into the engine's imported form. Each primitive is read and checked on its
 * own, the accepted ones are merged into one set of vertex arrays with one surface per material,
 * and levels of detail are built from the merged mesh. cgltf_load_each drives this mesh by mesh
 * and hands finished objects to a callback; cgltf_load_objects collects them in a map. A bad
 * primitive is left out while the rest of its mesh stays, but a bad mesh index or too many
 * surfaces refuses the whole mesh. A load stop is polled between primitives and around the
 * level-of-detail step.
 */
#include "engine/scene/import/gltf_mesh.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "engine/scene/import/gltf_accessor.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/mesh_capacity.h"
#include "system/hash_map.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/memory_give_back.h"

namespace {

// One primitive, read and checked, before it joins its mesh.
struct PrimitiveData {
  // Set from the positions; an attribute array that is not empty holds values for exactly this
  // many vertices once read() has returned true.
  uint32_t vertex_count = 0;
  std::vector<float> positions;  // 3 per vertex
  std::vector<float> normals;    // 3 per vertex or empty
  std::vector<float> colors;     // color_components per vertex or empty
  uint32_t color_components = 0;
  std::vector<float> uv0;  // 2 per vertex or empty
  // joint_components per vertex or empty; read() lets no value above 0xFFFF through.
  std::vector<uint32_t> joints;
  uint32_t joint_components = 0;
  // weight_components per vertex or empty, still as floats; the merge turns them into 16-bit
  // values.
  std::vector<float> weights;
  uint32_t weight_components = 0;
  std::vector<uint32_t> triangles;  // 3 per triangle, local vertex indices
  // -1 means no material, which gets a surface of its own like any material index.
  int32_t material = -1;
};

// Whether the primitive's mode is one the reader makes triangles of.
bool gltf_triangle_mode(int mode) {
  // Must accept the same modes as PrimitiveReader::read, or gltf_mesh_surface_count would count
  // materials of primitives that are never read.
  return mode < 0 || mode == TINYGLTF_MODE_TRIANGLES || mode == TINYGLTF_MODE_TRIANGLE_STRIP ||
         mode == TINYGLTF_MODE_TRIANGLE_FAN;
}

// Gives the accessor index, or -1 when the attribute is missing. Callers test for < 0, so a
// negative index stored in the file reads as missing too.
int find_attribute(const tinygltf::Primitive& primitive, const char* name) {
  auto it = primitive.attributes.find(name);
  return it == primitive.attributes.end() ? -1 : it->second;
}

// Holds references to the file and its model, so file.model must be set and must outlive the
// reader. The mesh and primitive numbers serve only the log lines.
class PrimitiveReader {
 public:
  PrimitiveReader(const GltfFile& file, uint32_t mesh, std::size_t primitive)
      : file_(file), model_(*file.model), mesh_(mesh), primitive_(primitive) {}

  // Returns false after logging, so that a failed check can end in `return refuse(...)`.
  template <class... Args>
  bool refuse(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    LOG_ERROR("glTF <%s> mesh %u primitive %zu refused: %s", file_.path.c_str(), mesh_, primitive_, text.c_str());
    return false;
  }

  // Reads a float attribute of `min`..`max` components with the vertex count.
  bool read_attribute(const tinygltf::Primitive& primitive, const char* name, uint32_t min_components,
                      uint32_t max_components, uint32_t vertex_count, std::vector<float>* out,
                      uint32_t* components) {
    const int accessor = find_attribute(primitive, name);
    // A missing attribute is no error: `out` stays empty, which the merge takes as "not given",
    // and `components` is left as it was.
    if (accessor < 0) {
      return true;
    }
    std::string error;
    if (!gltf_read_floats(model_, accessor, out, components, &error)) {
      return refuse("{0}: {1}", name, error);
    }
    return check_attribute(name, *components, min_components, max_components, out->size(), vertex_count);
  }

  bool check_attribute(const char* name, uint32_t components, uint32_t min_components, uint32_t max_components,
                       std::size_t values, uint32_t vertex_count) {
    // The smallest minimum passed in is 1, so a component count of 0 is refused here, before the
    // division below.
    if (components < min_components || components > max_components) {
      return refuse("{0} has {1} components", name, components);
    }
    // Values are stored flat: 12 values of 3 components are 4 vertices. The merge indexes the
    // attributes by vertex without another check, so the counts must agree.
    const std::size_t count = values / components;
    if (count != vertex_count) {
      return refuse(" Accessor {0} has different amount of data: {1} vs {2}", name, count, vertex_count);
    }
    return true;
  }

  // False means the primitive is to be left out; `out` may then be partly filled and must be
  // dropped. POSITION is read before the other attributes because its size gives the vertex count
  // they are compared with.
  bool read(const tinygltf::Primitive& primitive, PrimitiveData* out) {
    const int mode = primitive.mode < 0 ? TINYGLTF_MODE_TRIANGLES : primitive.mode;
    // Points and lines are valid glTF, so they are skipped with a warning, while an unknown mode
    // is refused with an error; the caller goes on to the next primitive either way.
    if (mode == TINYGLTF_MODE_POINTS || mode == TINYGLTF_MODE_LINE || mode == TINYGLTF_MODE_LINE_LOOP ||
        mode == TINYGLTF_MODE_LINE_STRIP) {
      LOG_WARN("glTF <%s> mesh %u primitive %zu skipped: points and lines (mode %d) are not imported",
               file_.path.c_str(), mesh_, primitive_, mode);
      return false;
    }
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP &&
        mode != TINYGLTF_MODE_TRIANGLE_FAN) {
      return refuse("unknown mode {0}", mode);
    }
    // gltf_read_mesh later looks up the material's name with this index and checks only that it is
    // not negative, so the upper bound has to hold from here on.
    if (primitive.material < -1 ||
        (primitive.material >= 0 && static_cast<std::size_t>(primitive.material) >= model_.materials.size())) {
      return refuse("material {0} of {1}", primitive.material, model_.materials.size());
    }
    out->material = primitive.material;

    const int position = find_attribute(primitive, "POSITION");
    if (position < 0) {
      return refuse("no POSITION attribute");
    }
    std::string error;
    uint32_t components = 0;
    if (!gltf_read_floats(model_, position, &out->positions, &components, &error)) {
      return refuse("POSITION: {0}", error);
    }
    if (components != 3) {
      return refuse("POSITION has {0} components", components);
    }
    const std::size_t vertex_count = out->positions.size() / 3;
    // Bounded before the count is narrowed to 32 bits.
    if (vertex_count > kGltfMaxMeshVertices) {
      return refuse("{0} vertices", vertex_count);
    }
    out->vertex_count = static_cast<uint32_t>(vertex_count);
    const uint32_t n = out->vertex_count;
    // NORMAL and TEXCOORD_0 accept a single component count, so theirs need not be kept; COLOR_0
    // and WEIGHTS_0 vary, and the merge needs theirs as a stride.
    uint32_t ignored = 0;
    if (!read_attribute(primitive, "NORMAL", 3, 3, n, &out->normals, &ignored) ||
        !read_attribute(primitive, "COLOR_0", 3, 4, n, &out->colors, &out->color_components) ||
        !read_attribute(primitive, "TEXCOORD_0", 2, 2, n, &out->uv0, &ignored) ||
        !read_attribute(primitive, "WEIGHTS_0", 1, 4, n, &out->weights, &out->weight_components)) {
      return false;
    }
    const int joints = find_attribute(primitive, "JOINTS_0");
    if (joints >= 0) {
      if (!gltf_read_uints(model_, joints, &out->joints, &out->joint_components, &error)) {
        return refuse("JOINTS_0: {0}", error);
      }
      if (!check_attribute("JOINTS_0", out->joint_components, 1, 4, out->joints.size(), n)) {
        return false;
      }
      // The merge casts joints to uint16_t, where 65536 would silently become joint 0.
      for (uint32_t joint : out->joints) {
        if (joint > 0xFFFFu) {
          return refuse("JOINTS_0 holds joint {0}, more than 16 bits", joint);
        }
      }
    }

    std::vector<uint32_t> indices;
    if (primitive.indices >= 0) {
      uint32_t index_components = 0;
      if (!gltf_read_uints(model_, primitive.indices, &indices, &index_components, &error)) {
        return refuse("indices: {0}", error);
      }
      if (index_components != 1) {
        return refuse("indices of {0} components", index_components);
      }
      // Indices count from this primitive's first vertex, and the merge only adds an offset to
      // them. One equal to n or above would reach into the next primitive's vertices or past the
      // end of the arrays.
      for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= n) {
          return refuse("index {0} (at {1}) is out of range of its {2} vertices", indices[i], i, n);
        }
      }
    } else {
      // Without an index accessor the vertices are taken in order, 0 to n - 1, and then go through
      // the same handling of modes as stored indices.
      indices.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        indices[i] = i;
      }
    }
    to_triangles(mode, std::move(indices), &out->triangles);
    return true;
  }

  // A triangle list is taken as it is (not copied: a model's indices are a large
  // part of its bytes).
  void to_triangles(int mode, std::vector<uint32_t>&& indices, std::vector<uint32_t>* triangles) {
    const std::size_t count = indices.size();
    if (mode == TINYGLTF_MODE_TRIANGLES) {
      if (count % 3 != 0) {
        LOG_WARN("glTF <%s> mesh %u primitive %zu: %zu indices are not whole triangles; the last %zu are unused",
                 file_.path.c_str(), mesh_, primitive_, count, count % 3);
      }
      // Integer division drops the incomplete tail: 8 indices become 8 / 3 * 3 = 6.
      indices.resize(count / 3 * 3);
      *triangles = std::move(indices);
      return;
    }
    triangles->clear();
    // Adding to i instead of subtracting from the unsigned count keeps 0 or 1 indices from
    // wrapping around; fewer than three give no triangles.
    for (std::size_t i = 0; i + 2 < count; ++i) {
      if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
        // Every second triangle of a strip winds the other way, so its last two indices are
        // swapped: 0 1 2 3 4 gives (0,1,2), (1,3,2), (2,3,4).
        const bool odd = (i % 2) != 0;
        triangles->insert(triangles->end(),
                          {indices[i], indices[i + (odd ? 2 : 1)], indices[i + (odd ? 1 : 2)]});
      } else {  // fan
        // The shared first index goes last, a rotation that keeps the winding: 0 1 2 3 gives
        // (1,2,0), (2,3,0).
        triangles->insert(triangles->end(), {indices[i + 1], indices[i + 2], indices[0]});
      }
    }
  }

 private:
  const GltfFile& file_;
  const tinygltf::Model& model_;
  uint32_t mesh_;
  std::size_t primitive_;
};

uint16_t weight_to_u16(float w) {
  const float scaled = w * 65535.0f;
  // The negated comparison is also true for NaN, which thus becomes 0 instead of reaching the
  // integer cast, where it would be undefined.
  if (!(scaled > 0.0f)) {
    return 0;
  }
  return scaled >= 65535.0f ? 0xFFFFu : static_cast<uint16_t>(scaled);
}

}  // namespace

// Mesh 2 named "Door" gives "mesh/2/Door"; the index keeps meshes with equal names apart. A
// missing mesh gets the placeholder name, not an error.
std::string gltf_mesh_name_suffix(const GltfFile& file, uint32_t mesh_index) {
  std::string mesh_name = "<unnamed>";
  if (file.model && mesh_index < file.model->meshes.size() && !file.model->meshes[mesh_index].name.empty()) {
    mesh_name = file.model->meshes[mesh_index].name;
  }
  return fmt::format("mesh/{0}/{1}", mesh_index, mesh_name);
}

std::string gltf_mesh_resource_name(const GltfFile& file, uint32_t mesh_index) {
  return file.file_name + "/" + gltf_mesh_name_suffix(file, mesh_index);
}

// Looks only at modes and material indices, not at vertex data. The result is an upper bound on
// the surfaces gltf_read_mesh makes, since a primitive counted here may still be refused when
// read. It is 0 only for a missing mesh; otherwise at least 1, for the placeholder surface of a
// mesh with nothing accepted.
std::size_t gltf_mesh_surface_count(const GltfFile& file, uint32_t mesh_index) {
  if (!file.model || mesh_index >= file.model->meshes.size()) {
    return 0;
  }
  const tinygltf::Model& model = *file.model;
  HashSet<int32_t> materials;
  for (const tinygltf::Primitive& primitive : model.meshes[mesh_index].primitives) {
    const bool known_material =
        primitive.material == -1 ||
        (primitive.material >= 0 && static_cast<std::size_t>(primitive.material) < model.materials.size());
    if (gltf_triangle_mode(primitive.mode) && known_material) {
      materials.insert(primitive.material);
    }
  }
  return std::max<std::size_t>(materials.size(), 1);
}

// Builds into a local and moves it to `out` at the very end, so `out` is untouched when this
// returns false. A mesh whose primitives were all left out still returns true, with no vertices
// and one empty surface.
bool gltf_read_mesh(const GltfFile& file, uint32_t mesh_index, ImportedMesh* out) {
  if (!out) {
    return false;
  }
  if (!file.model || mesh_index >= file.model->meshes.size()) {
    LOG_ERROR("glTF <%s>: mesh %u of %zu does not exist", file.path.c_str(), mesh_index,
              file.model ? file.model->meshes.size() : std::size_t{0});
    return false;
  }
  const tinygltf::Model& model = *file.model;
  const tinygltf::Mesh& mesh = model.meshes[mesh_index];

  // Counted before anything is read: a mesh past the surfaces a geometry holds is
  // never drawn, and reading its primitives and making its levels of detail
  // would be work for nothing (with many materials, most of the import's time).
  const std::size_t surface_count = gltf_mesh_surface_count(file, mesh_index);
  if (surface_count > kImportedMaxSurfaces) {
    LOG_ERROR(
        "glTF <%s> mesh %u refused: its %zu primitives use %zu materials, more surfaces than the %u a "
        "geometry holds",
        file.path.c_str(), mesh_index, mesh.primitives.size(), surface_count, kImportedMaxSurfaces);
    return false;
  }

  std::vector<PrimitiveData> accepted;
  uint64_t total_vertices = 0;
  for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
    // This false looks like a refusal but logs nothing; cgltf_load_each tells the two apart by
    // asking for the stop again.
    if (load_stop_requested()) {
      return false;
    }
    PrimitiveData data;
    PrimitiveReader reader(file, mesh_index, p);
    if (!reader.read(mesh.primitives[p], &data)) {
      continue;
    }
    // The running total grows only for accepted primitives, so a smaller one later in the list may
    // still fit after this one is left out.
    if (total_vertices + data.vertex_count > kGltfMaxMeshVertices) {
      reader.refuse("the mesh would pass {0} vertices", kGltfMaxMeshVertices);
      continue;
    }
    total_vertices += data.vertex_count;
    accepted.push_back(std::move(data));
  }

  ImportedMesh result;
  result.name = mesh.name.empty() ? "<unnamed>" : mesh.name;
  result.vertex_count = static_cast<uint32_t>(total_vertices);
  bool any_normals = false, any_colors = false, any_uv = false, any_joints = false;
  for (const PrimitiveData& data : accepted) {
    any_normals |= !data.normals.empty();
    any_colors |= !data.colors.empty();
    any_uv |= !data.uv0.empty();
    any_joints |= !data.joints.empty();
  }
  const std::size_t n = result.vertex_count;
  // Zeros are what a vertex keeps when its primitive lacks an attribute that another primitive
  // has. Colors, texture coordinates and bone data stay empty when no accepted primitive brings
  // them.
  result.positions.assign(n, vec3{0.0f, 0.0f, 0.0f});
  result.normals.assign(n, vec3{0.0f, 0.0f, 0.0f});
  if (any_colors) result.colors.assign(n, vec3{0.0f, 0.0f, 0.0f});
  if (any_uv) result.uv0.assign(n, vec2{0.0f, 0.0f});
  if (any_joints) result.bones_weights.assign(n * kBonesWeightsPerVertex, 0);

  // One surface per distinct material in order of first use.
  std::vector<int32_t> surface_materials;
  HashMap<int32_t, std::size_t> surface_of_material;
  for (const PrimitiveData& data : accepted) {
    // The emplace succeeds only for a material not seen before, and the list's size is then its
    // surface index: materials 4, -1, 4 give surfaces 0 and 1, with the third primitive joining
    // surface 0.
    if (surface_of_material.try_emplace(data.material, surface_materials.size()).second) {
      surface_materials.push_back(data.material);
    }
  }
  // Keeps the mesh at one surface or more when no primitive was accepted.
  if (surface_materials.empty()) {
    ImportedSurface surface;
    surface.name = "Unnamed";
    result.surfaces.push_back(std::move(surface));
  }
  std::vector<std::string> bases;
  bases.reserve(surface_materials.size());
  for (int32_t material : surface_materials) {
    bases.push_back(material >= 0 && !model.materials[material].name.empty() ? model.materials[material].name
                                                                             : std::string("<unnamed>"));
  }
  // The loop below takes names[s] for surface s, so the names must come back in the order of
  // `bases`.
  std::vector<std::string> names = imported_unique_surface_names(bases);
  for (std::size_t s = 0; s < surface_materials.size(); ++s) {
    ImportedSurface surface;
    surface.name = std::move(names[s]);
    surface.material = surface_materials[s];
    surface.color = {1.0f, 1.0f, 1.0f};
    result.surfaces.push_back(std::move(surface));
  }

  // Vertices merged so far: both the place where the next primitive's vertices start and the
  // offset for its indices. After primitives of 4 and 6 vertices it is 10, and local index 2
  // becomes 12.
  uint32_t J = 0;
  for (PrimitiveData& data : accepted) {
    for (uint32_t v = 0; v < data.vertex_count; ++v) {
      const std::size_t dst = J + v;
      result.positions[dst] = {data.positions[3 * v], data.positions[3 * v + 1], data.positions[3 * v + 2]};
      if (!data.normals.empty()) {
        result.normals[dst] = {data.normals[3 * v], data.normals[3 * v + 1], data.normals[3 * v + 2]};
      }
      if (!data.colors.empty()) {
        // Steps by 3 or 4 floats per vertex but takes three, so a fourth component is dropped.
        const float* c = data.colors.data() + static_cast<std::size_t>(v) * data.color_components;
        result.colors[dst] = {c[0], c[1], c[2]};
      }
      if (!data.uv0.empty()) {
        result.uv0[dst] = {data.uv0[2 * v], data.uv0[2 * v + 1]};
      }
      if (any_joints) {
        // Joints and weights alternate: pair k sits at 2k and 2k + 1. With at most four components
        // the last entry written is 7, so a vertex needs room for eight; pairs not given stay 0.
        uint16_t* bw = result.bones_weights.data() + dst * kBonesWeightsPerVertex;
        for (uint32_t k = 0; k < data.joint_components && !data.joints.empty(); ++k) {
          bw[2 * k] = static_cast<uint16_t>(data.joints[static_cast<std::size_t>(v) * data.joint_components + k]);
        }
        for (uint32_t k = 0; k < data.weight_components && !data.weights.empty(); ++k) {
          bw[2 * k + 1] = weight_to_u16(data.weights[static_cast<std::size_t>(v) * data.weight_components + k]);
        }
      }
    }
    std::vector<uint32_t>& indices = result.surfaces[surface_of_material.at(data.material)].indices;
    // Both tests matter. A later primitive with a new material also finds an empty list but needs
    // its offset, and J can still be 0 after a primitive without vertices, whose surface may
    // already hold indices.
    if (indices.empty() && J == 0) {
      indices = std::move(data.triangles);  // the first primitive's indices need no offset
    } else {
      indices.insert(indices.end(), data.triangles.begin(), data.triangles.end());
      // Shifts only the part just appended; the indices before it already count from the start of
      // the mesh.
      std::for_each(indices.end() - static_cast<std::ptrdiff_t>(data.triangles.size()), indices.end(),
                    [J](uint32_t& index) { index += J; });
    }
    // Has to come before the reset below, which sets vertex_count back to 0.
    J += data.vertex_count;
    // Its vertices and triangles are the mesh's now: the primitive's own go at once.
    data = PrimitiveData{};
  }

  imported_compute_bounds(result, &result.bounds);
  // Rebuilt only when no primitive brought normals, so a mixed mesh keeps those the file gave.
  if (!any_normals) {
    imported_rebuild_normals(result);
  }
  *out = std::move(result);
  return true;
}

// Holds all objects at once, keyed by mesh index. Meshes that were refused or not reached before a
// stop have no entry, and an index listed twice is read twice, the later object replacing the
// first.
std::map<uint32_t, ImportedObject> cgltf_load_objects(const GltfFile& file, const std::vector<uint32_t>& meshes) {
  std::map<uint32_t, ImportedObject> objects;
  cgltf_load_each(file, meshes,
                  [&objects](uint32_t index, ImportedObject& object) { objects[index] = std::move(object); });
  return objects;
}

// Calls `take` in the order of `meshes`, one object at a time. The object is a local of the loop,
// so the callback must move or copy out what it wants to keep.
void cgltf_load_each(const GltfFile& file, const std::vector<uint32_t>& meshes,
                     const std::function<void(uint32_t, ImportedObject&)>& take) {
  std::size_t taken = 0;
  for (uint32_t index : meshes) {
    ImportedMesh mesh;
    const bool read = gltf_read_mesh(file, index, &mesh);
    // The primitives' own arrays went as the mesh took them, about the mesh's
    // bytes: their pages go back, when that adds up to much, before the levels of
    // detail need as much again.
    const uint64_t mesh_bytes = read ? mesh_footprint_bytes(imported_mesh_footprint(mesh)) : 0;
    // The mesh's footprint stands in for the size of the freed arrays; a mesh that was not read
    // passes 0.
    memory_give_back_freed(mesh_bytes);
    // A mesh a stop cut short is left out with the ones after it; those read
    // before it are kept for the caller, which releases them with the rest.
    if (load_stop_requested()) {
      LOG_INFO("glTF <%s>: import stopped (interrupted) at mesh %u; %zu of the %zu meshes asked for were read",
               file.path.c_str(), index, taken, meshes.size());
      break;
    }
    // A stop was dealt with above, so this is a refusal gltf_read_mesh has logged, and the next
    // mesh is still tried.
    if (!read) {
      continue;
    }
    // One the device cannot hold is refused before its levels of detail cost more.
    if (!mesh_capacity_admit(mesh, mesh_capacity_current(), file.path)) {
      continue;
    }
    ImportedObject object;
    std::vector<ImportedMesh> lods = imported_build_lods(mesh);
    // The simplifier's input (a copy of the mesh's positions and indices) and its
    // working memory went: about the mesh's bytes again.
    memory_give_back_freed(mesh_bytes);
    // Levels built while a stop came in may be incomplete, so the object is dropped instead of
    // handed on.
    if (load_stop_requested()) {
      LOG_INFO(
          "glTF <%s>: import stopped (interrupted) at the levels of detail of mesh %u; %zu of the %zu meshes "
          "asked for were read",
          file.path.c_str(), index, taken, meshes.size());
      break;
    }
    object.levels.reserve(1 + lods.size());
    // Level 0 is the full mesh and the simplified ones follow in the order they were built. Only
    // now may `mesh` be moved from, since imported_build_lods needed it above.
    object.levels.push_back(std::move(mesh));
    for (ImportedMesh& lod : lods) {
      object.levels.push_back(std::move(lod));
    }
    // Refused meshes are not counted, so the number in the stop messages is that of the objects
    // handed on.
    ++taken;
    take(index, object);
  }
}
