#include "engine/scene/import/obj_import.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <istream>
#include <map>
#include <streambuf>
#include <vector>

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wall"
#pragma clang diagnostic ignored "-Wextra"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#endif
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include "engine/scene/import/model_reference.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/strings.h"

namespace {

// Colour and name of the surfaces whose material no library defines.
constexpr float kDefaultDiffuse = 0.6f;
constexpr const char* kDefaultMaterialName = "DefaultMaterial";

// The statements the import uses; every other line (texture coordinates,
// smoothing groups, lines, points, tags, free-form geometry, texture maps and
// their options, ...) is dropped before the reader sees the text, so none of
// the reader's code for them runs on outside input.
constexpr std::string_view kObjStatements[] = {"v", "vn", "f", "o", "g", "usemtl", "mtllib"};
constexpr std::string_view kMtlStatements[] = {"newmtl", "Kd", "d", "Tr"};

template <std::size_t N>
std::string kept_statements(std::string_view text, const std::string_view (&words)[N]) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      const std::string_view rest = line.substr(first);
      const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
      for (std::string_view w : words) {
        if (word == w) {
          kept.append(rest);
          kept.push_back('\n');
          break;
        }
      }
    }
    pos = end + 1;
  }
  return kept;
}

// Cuts a library's kept statements (kept_statements) before its material past
// the first `room`, and returns how many materials were cut.
std::size_t keep_materials(std::string* kept, std::size_t room) {
  std::size_t seen = 0;
  std::size_t cut_at = std::string::npos;
  for (std::size_t pos = 0; pos < kept->size();) {
    const std::size_t end = std::min(kept->find('\n', pos), kept->size());
    if (kept->compare(pos, 7, "newmtl ") == 0 || kept->compare(pos, 7, "newmtl\t") == 0) {
      if (seen++ == room) {
        cut_at = pos;
      }
    }
    pos = end + 1;
  }
  if (cut_at == std::string::npos) {
    return 0;
  }
  kept->resize(cut_at);
  return seen - room;
}

// Reads text held in memory as a stream without copying it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Serves material libraries from the asset folder, resolved against the
// model's folder. When no library named on a line can be read, the model's
// own name with ".mtl" is tried once.
//
// A library is read once per file it leads to, however many names spell it
// ("lib.mtl", "./lib.mtl", "x/../lib.mtl", a link): a name that leads to a file
// read already answers at once, its materials being in the list. The reader asks
// again for a name that failed on every line naming it, so each name's answer
// is kept. What the lines may ask for is bounded (kObjMaxLibraryNames,
// kObjMaxLibraryFiles, kObjMaxMaterials); what passes a bound is not looked at,
// and said once when the file is read (say_bounds).
class AssetMaterialReader : public tinyobj::MaterialReader {
 public:
  explicit AssetMaterialReader(const std::string& model_path)
      : model_path_(model_path),
        folder_(model_folder_of(model_path)),
        missing_(fmt::format("Model <{0}>: material library names that lead to no file", model_path),
                 LogLevel::kWarning, kLinesShown),
        refused_(fmt::format("Model <{0}>: material library names outside the asset folder", model_path),
                 LogLevel::kError, kLinesShown) {
    const std::string name = dataGetFileName(model_path);
    const std::size_t dot = name.find_last_of('.');
    fallback_ = (folder_.empty() ? "" : folder_ + "/") + name.substr(0, dot) + ".mtl";
  }

  bool operator()(const std::string& name, std::vector<tinyobj::material_t>* materials,
                  std::map<std::string, int>* names, std::string* warn, std::string* err) override {
    if (auto it = answers_.find(name); it != answers_.end()) {
      return it->second;
    }
    if (answers_.size() >= kObjMaxLibraryNames) {
      ++names_past_bound_;
      return false;
    }
    const bool found = answer(name, materials, names, warn, err);
    answers_.emplace(name, found);
    return found;
  }

  // Says once what the model's lines asked for past the bounds.
  void say_bounds() const {
    if (names_past_bound_ > 0) {
      LOG_WARN("Model <%s>: %zu material library names past the first %zu different ones were not looked at",
               model_path_.c_str(), names_past_bound_, kObjMaxLibraryNames);
    }
    if (files_past_bound_ > 0) {
      LOG_WARN("Model <%s>: %zu more material libraries than the %zu a model may read were not read",
               model_path_.c_str(), files_past_bound_, kObjMaxLibraryFiles);
    }
    if (materials_past_bound_ > 0) {
      LOG_WARN(
          "Model <%s>: %zu more materials than the %zu a model's libraries may hold were not read; the faces "
          "that use them have the default material",
          model_path_.c_str(), materials_past_bound_, kObjMaxMaterials);
    }
  }

 private:
  // Lines said for names that lead to no file, or outside the asset folder,
  // before they are only counted.
  static constexpr std::size_t kLinesShown = 8;

  bool answer(const std::string& name, std::vector<tinyobj::material_t>* materials, std::map<std::string, int>* names,
              std::string* warn, std::string* err) {
    std::optional<std::string> resolved = model_reference_resolve(folder_, name);
    if (!resolved) {
      if (refused_.take()) {
        LOG_ERROR("Model <%s>: referenced file <%s> is not inside the asset folder <%s>; refused", model_path_.c_str(),
                  name.c_str(), dataBasePath().c_str());
      }
    } else if (read(*resolved, materials, names, warn, err)) {
      return true;
    }
    if (fallback_tried_) {
      return false;
    }
    fallback_tried_ = true;
    DataStat status;
    if (fallback_ == resolved || !dataStat(fallback_, &status) || status.is_directory) {
      return false;
    }
    LOG_INFO("Model <%s>: reading the material library <%s> beside it instead", model_path_.c_str(), fallback_.c_str());
    return read(fallback_, materials, names, warn, err);
  }

  bool read(const std::string& path, std::vector<tinyobj::material_t>* materials, std::map<std::string, int>* names,
            std::string* warn, std::string* err) {
    DataStat status;
    if (!dataStat(path, &status) || status.is_directory) {
      if (missing_.take()) {
        LOG_WARN("Model <%s>: referenced file <%s> does not exist", model_path_.c_str(), path.c_str());
      }
      return false;
    }
    if (read_files_.contains(status.id)) {
      return true;
    }
    if (read_files_.size() >= kObjMaxLibraryFiles) {
      ++files_past_bound_;
      return false;
    }
    std::optional<FileData> data = dataLoadFile(path);
    if (!data) {
      return false;
    }
    read_files_.insert(status.id);
    std::string kept = kept_statements(data->view(), kMtlStatements);
    materials_past_bound_ += keep_materials(&kept, kObjMaxMaterials - std::min(materials->size(), kObjMaxMaterials));
    utf8_replacements_said(path, utf8_valid_or_replaced(kept));
    ViewBuffer buffer(kept);
    std::istream stream(&buffer);
    tinyobj::LoadMtl(names, materials, &stream, warn, err);
    return true;
  }

  std::string model_path_;
  std::string folder_;
  std::string fallback_;
  bool fallback_tried_ = false;
  HashMap<std::string, bool> answers_;  // by name as the line spells it
  HashSet<DataFileId> read_files_;
  LogLineCount missing_;
  LogLineCount refused_;
  std::size_t names_past_bound_ = 0;
  std::size_t files_past_bound_ = 0;
  std::size_t materials_past_bound_ = 0;
};

// One output surface: the faces of one object that use one material.
struct FaceGroup {
  int material = -1;
  std::vector<std::size_t> faces;  // face numbers within the shape
};

}  // namespace

std::optional<ImportedMesh> obj_read(const std::string& path, std::string_view text, bool* has_normals) {
  *has_normals = false;
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn;
  std::string err;
  AssetMaterialReader material_reader(path);
  // The names the reader keeps (materials, objects) become the surfaces' names,
  // which the program shows and may save: invalid UTF-8 is read as U+FFFD.
  std::string kept = kept_statements(text, kObjStatements);
  utf8_replacements_said(path, utf8_valid_or_replaced(kept));
  ViewBuffer buffer(kept);
  std::istream stream(&buffer);
  // Polygons stay whole (split into fans below, so a polygon's corners are
  // shared by its triangles); colours only when the file gives them.
  const bool read = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &stream, &material_reader,
                                     /*triangulate=*/false, /*default_vcols_fallback=*/false);
  material_reader.say_bounds();
  if (!read) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) {
      err.pop_back();
    }
    LOG_ERROR("Model <%s>: not readable as OBJ (%s); refused", path.c_str(), err.c_str());
    return std::nullopt;
  }
  if (load_stop_requested()) {
    LOG_INFO("Model <%s>: import stopped (interrupted) once the file was read", path.c_str());
    return std::nullopt;
  }

  const std::size_t position_count = attrib.vertices.size() / 3;
  const std::size_t normal_count = attrib.normals.size() / 3;
  const bool colors = !attrib.colors.empty() && attrib.colors.size() == attrib.vertices.size();
  auto valid = [](int index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; };

  // The faces of every object grouped by material first: the surfaces are
  // counted, and a model of more than a geometry holds refused, before any vertex
  // is made.
  std::vector<std::vector<FaceGroup>> shape_groups(shapes.size());
  // The first corner of each face of an object, in its index list.
  auto first_corners = [](const tinyobj::mesh_t& mesh, std::vector<std::size_t>* first_corner) {
    first_corner->resize(mesh.num_face_vertices.size());
    std::size_t corner = 0;
    for (std::size_t f = 0; f < mesh.num_face_vertices.size(); ++f) {
      (*first_corner)[f] = corner;
      corner += mesh.num_face_vertices[f];
    }
  };
  std::vector<std::size_t> first_corner;
  std::size_t surface_count = 0;
  uint64_t skipped_faces = 0;
  uint64_t vertex_total = 0;
  // Group of each material (the last entry: no material) in the object under way;
  // -1 until it has one, put back to -1 after the object, so that an object costs
  // its faces and not the library's materials.
  std::vector<int> group_of(materials.size() + 1, -1);
  for (std::size_t sh = 0; sh < shapes.size(); ++sh) {
    const tinyobj::shape_t& shape = shapes[sh];
    const tinyobj::mesh_t& mesh = shape.mesh;
    // Corner counts are kept in bytes: a face of more than 255 corners leaves
    // them short of the index list.
    std::size_t corners = 0;
    for (unsigned char n : mesh.num_face_vertices) {
      corners += n;
    }
    if (corners != mesh.indices.size() || mesh.material_ids.size() != mesh.num_face_vertices.size()) {
      LOG_ERROR("Model <%s>: a face of object <%s> has more than 255 corners; refused", path.c_str(),
                shape.name.c_str());
      return std::nullopt;
    }
    std::vector<FaceGroup>& groups = shape_groups[sh];
    first_corners(mesh, &first_corner);
    for (std::size_t f = 0; f < mesh.num_face_vertices.size(); ++f) {
      const std::size_t n = mesh.num_face_vertices[f];
      bool usable = n >= 3;
      for (std::size_t k = 0; usable && k < n; ++k) {
        const tinyobj::index_t& index = mesh.indices[first_corner[f] + k];
        usable = valid(index.vertex_index, position_count) &&
                 (index.normal_index < 0 || valid(index.normal_index, normal_count));
      }
      if (!usable) {
        ++skipped_faces;
        continue;
      }
      const int material = valid(mesh.material_ids[f], materials.size()) ? mesh.material_ids[f] : -1;
      int& group = group_of[material >= 0 ? static_cast<std::size_t>(material) : materials.size()];
      if (group < 0) {
        group = static_cast<int>(groups.size());
        groups.emplace_back().material = material;
      }
      groups[static_cast<std::size_t>(group)].faces.push_back(f);
      vertex_total += n;
    }
    for (const FaceGroup& group : groups) {
      group_of[group.material >= 0 ? static_cast<std::size_t>(group.material) : materials.size()] = -1;
    }
    if (vertex_total > 0xFFFFFFFFull) {
      LOG_ERROR("Model <%s>: more than %u vertices are more than one object holds; refused", path.c_str(), 0xFFFFFFFFu);
      return std::nullopt;
    }
    surface_count += groups.size();
  }
  if (surface_count > kImportedMaxSurfaces) {
    LOG_ERROR(
        "Model <%s>: %zu surfaces (one for each material of each object) are more than the %u a geometry "
        "holds; refused",
        path.c_str(), surface_count, kImportedMaxSurfaces);
    return std::nullopt;
  }

  std::vector<std::string> bases;
  bases.reserve(surface_count);
  for (const std::vector<FaceGroup>& groups : shape_groups) {
    for (const FaceGroup& group : groups) {
      bases.push_back(group.material >= 0 ? materials[static_cast<std::size_t>(group.material)].name
                                          : std::string(kDefaultMaterialName));
    }
  }
  std::vector<std::string> names = imported_unique_surface_names(bases);

  ImportedMesh result;
  for (std::size_t sh = 0; sh < shapes.size(); ++sh) {
    const tinyobj::mesh_t& mesh = shapes[sh].mesh;
    first_corners(mesh, &first_corner);
    for (const FaceGroup& group : shape_groups[sh]) {
      ImportedSurface surface;
      surface.material = group.material;
      surface.name = std::move(names[result.surfaces.size()]);
      if (group.material >= 0) {
        const tinyobj::material_t& m = materials[static_cast<std::size_t>(group.material)];
        surface.color = {m.diffuse[0], m.diffuse[1], m.diffuse[2]};
        // "d" (or "Tr", its complement) is the material's opacity; opaque when absent.
        if (std::isfinite(m.dissolve)) surface.opacity = std::clamp(m.dissolve, 0.0f, 1.0f);
      } else {
        surface.color = {kDefaultDiffuse, kDefaultDiffuse, kDefaultDiffuse};
      }
      for (std::size_t f : group.faces) {
        const uint32_t base = static_cast<uint32_t>(result.positions.size());
        const std::size_t n = mesh.num_face_vertices[f];
        for (std::size_t k = 0; k < n; ++k) {
          const tinyobj::index_t& index = mesh.indices[first_corner[f] + k];
          const auto v = static_cast<std::size_t>(index.vertex_index);
          // Left-handed: z turned around.
          result.positions.push_back({attrib.vertices[3 * v], attrib.vertices[3 * v + 1], -attrib.vertices[3 * v + 2]});
          if (index.normal_index >= 0) {
            const auto vn = static_cast<std::size_t>(index.normal_index);
            result.normals.push_back({attrib.normals[3 * vn], attrib.normals[3 * vn + 1], -attrib.normals[3 * vn + 2]});
            *has_normals = true;
          } else {
            result.normals.push_back({0.0f, 0.0f, 0.0f});
          }
          if (colors) {
            result.colors.push_back({attrib.colors[3 * v], attrib.colors[3 * v + 1], attrib.colors[3 * v + 2]});
          }
        }
        // A fan around the first corner, each triangle wound the other way.
        for (uint32_t k = 1; k + 1 < n; ++k) {
          surface.indices.insert(surface.indices.end(), {base, base + k + 1, base + k});
        }
      }
      result.surfaces.push_back(std::move(surface));
    }
  }
  if (skipped_faces > 0) {
    LOG_WARN("Model <%s>: %llu faces with fewer than three corners or a corner that names no vertex were skipped",
             path.c_str(), static_cast<unsigned long long>(skipped_faces));
  }
  if (result.surfaces.empty()) {
    LOG_ERROR("Model <%s>: no triangles; refused", path.c_str());
    return std::nullopt;
  }
  result.vertex_count = static_cast<uint32_t>(result.positions.size());
  return result;
}
