/*
 * Reads a model file through Assimp and merges its meshes into one ImportedMesh, one surface per
 * mesh over its own run of vertices. model_import_file checks the extension, loads the bytes
 * through the data layer and hands them to an importer whose AssetFolderIO answers requests for
 * further files. A first pass over the scene counts vertices, which sizes the arrays and guards
 * the 32-bit vertex count; a second copies the attributes and shifts the face indices. Bounds, and
 * normals when no mesh brought them, are computed last from the merged data.
 */
#include "engine/scene/model_import.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/cimport.h>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "system/asset_use.h"
#include "engine/scene/model_reference.h"
#include "system/data.h"
#include "system/log.h"
#include "system/timer.h"

namespace {

// MakeLeftHanded | Triangulate | RemoveComponent | ImproveCacheLocality |
// OptimizeMeshes | FlipUVs | FlipWindingOrder.
constexpr unsigned kPostProcessFlags = 0x1A0081C;
// RemoveComponent strips cameras, lights, bone weights and texture coordinates.
constexpr int kRemovedComponents = 816;

// Takes the file name first, so a dot in a folder name is not mistaken for the start of an
// extension. "Ship.OBJ" gives "obj"; a name without a dot, or ending in one, gives an empty
// string.
std::string lower_extension(std::string_view path) {
  const std::string name = dataGetFileName(path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) {
    return {};
  }
  std::string ext = name.substr(dot + 1);
  // std::tolower is undefined for negative values, so each character goes through unsigned char
  // first.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Files the importer asks for besides the model itself: resolved against the
// model's folder and read only from inside the asset base path.
class AssetFolderIO : public Assimp::DefaultIOSystem {
 public:
  AssetFolderIO(std::string model_path, std::string folder)
      : model_path_(std::move(model_path)), folder_(std::move(folder)) {}

  // A probe for a file that may be absent is normal, so a path that does not resolve is answered
  // with false and not logged. A directory counts as missing.
  bool Exists(const char* file) const override {
    std::optional<std::string> resolved = resolve(file, false);
    DataStat status;
    return resolved && dataStat(*resolved, &status) && !status.is_directory;
  }

  Assimp::IOStream* Open(const char* file, const char* mode = "rb") override {
    const std::string_view m = mode ? mode : "rb";
    // A mode with "w", "a" or "+" could change the file, so "r+b" is refused too. A null mode
    // counts as "rb".
    if (m.find_first_of("wa+") != std::string_view::npos) {
      LOG_ERROR("Model <%s>: refused to open <%s> for writing", model_path_.c_str(), file ? file : "");
      return nullptr;
    }
    std::optional<std::string> resolved = resolve(file, true);
    if (!resolved) {
      return nullptr;
    }
    resource_used_log(*resolved);
    // The requested mode is dropped here: whatever read mode was asked for, the file is opened as
    // binary.
    return Assimp::DefaultIOSystem::Open(dataGetPath(*resolved).c_str(), "rb");
  }

 private:
  // Both Exists and Open go through here, so they agree on which file a reference means. A null
  // name resolves to nothing.
  std::optional<std::string> resolve(const char* file, bool log) const {
    std::optional<std::string> resolved;
    if (file) {
      resolved = model_reference_resolve(folder_, file);
    }
    if (!resolved && log) {
      LOG_ERROR("Model <%s>: referenced file <%s> is not inside the asset folder <%s>; refused",
                model_path_.c_str(), file ? file : "", dataBasePath().c_str());
    }
    return resolved;
  }

  std::string model_path_;
  std::string folder_;
};

// Attaching the stream again on each import would print every Assimp message once more per model
// loaded, hence the static flag.
void attach_log_stream_once() {
  static bool attached = false;
  if (!attached) {
    attached = true;
    aiLogStream stream = aiGetPredefinedLogStream(aiDefaultLogStream_STDOUT, nullptr);
    aiAttachLogStream(&stream);
  }
}

}  // namespace

bool model_import_format_allowed(std::string_view path) {
  // A path without an extension gives an empty string, which matches no entry of the list and is
  // therefore refused.
  const std::string ext = lower_extension(path);
  return std::find(kModelImportFormats.begin(), kModelImportFormats.end(), ext) != kModelImportFormats.end();
}

std::optional<ImportedMesh> model_import_file(const std::string& path) {
  ScopedTimer timer(fmt::format("endLoadLWO:{0}", path));
  attach_log_stream_once();
  LOG_INFO("Loading <%s>", path.c_str());
  // Checked before anything is read, so a refused format costs no file access.
  if (!model_import_format_allowed(path)) {
    std::string allowed;
    for (std::string_view ext : kModelImportFormats) {
      allowed += allowed.empty() ? std::string(ext) : ", " + std::string(ext);
    }
    LOG_ERROR("Model <%s>: the format \".%s\" is not one the model importer reads (%s); refused", path.c_str(),
              lower_extension(path).c_str(), allowed.c_str());
    return std::nullopt;
  }

  Assimp::Importer importer;
  importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, kRemovedComponents);
  // The importer takes ownership of the handler and deletes it, so it must come from new and must
  // not be deleted here.
  importer.SetIOHandler(new AssetFolderIO(path, model_folder_of(path)));
  // The scene belongs to the importer and is valid only while it lives; everything needed is
  // copied into the result before returning.
  const aiScene* scene = nullptr;
  {
    ScopedTimer import_timer(fmt::format("endLoadLWO:AssimpImport:{0}", path));
    std::optional<FileData> file = dataLoadFile(path);
    if (!file) {
      LOG_ERROR("Failed to load LWO file <%s>", path.c_str());
      return std::nullopt;
    }
    const std::string hint = lower_extension(path);
    scene = importer.ReadFileFromMemory(file->data(), file->size(), kPostProcessFlags, hint.c_str());
  }
  if (!scene) {
    return std::nullopt;
  }

  // Summed in 64 bits so that many large meshes cannot wrap the total before it is compared with
  // the 32-bit limit below.
  uint64_t vertex_total = 0;
  bool any_colors = false;
  bool any_normals = false;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    const aiMesh* mesh = scene->mMeshes[i];
    vertex_total += mesh->mNumVertices;
    any_colors |= mesh->HasVertexColors(0);
    any_normals |= mesh->HasNormals();
  }
  if (vertex_total > 0xFFFFFFFFull) {
    LOG_ERROR("Model <%s>: %llu vertices are more than one object holds; refused", path.c_str(),
              static_cast<unsigned long long>(vertex_total));
    return std::nullopt;
  }

  ImportedMesh result;
  result.name = dataGetFileName(path);
  result.vertex_count = static_cast<uint32_t>(vertex_total);
  result.positions.assign(vertex_total, vec3{0.0f, 0.0f, 0.0f});
  result.normals.assign(vertex_total, vec3{0.0f, 0.0f, 0.0f});
  // Colours exist for all vertices or for none: if one mesh has them, vertices of the others stay
  // black.
  if (any_colors) {
    result.colors.assign(vertex_total, vec3{0.0f, 0.0f, 0.0f});
  }
  // Index of the current mesh's first vertex in the merged arrays. It cannot wrap, because the
  // total was checked above.
  uint32_t V = 0;
  uint64_t skipped_faces = 0;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    const aiMesh* mesh = scene->mMeshes[i];
    ImportedSurface surface;
    surface.material = static_cast<int32_t>(mesh->mMaterialIndex);
    // Black and an empty name remain in use when the mesh's material index lies outside the
    // scene's materials.
    aiColor4D diffuse(0.0f, 0.0f, 0.0f, 1.0f);
    aiString material_name;
    if (mesh->mMaterialIndex < scene->mNumMaterials) {
      const aiMaterial* material = scene->mMaterials[mesh->mMaterialIndex];
      aiGetMaterialColor(material, AI_MATKEY_COLOR_DIFFUSE, &diffuse);
      aiGetMaterialString(material, AI_MATKEY_NAME, &material_name);
    }
    surface.color = {diffuse.r, diffuse.g, diffuse.b};
    // The result holds only the surfaces of earlier meshes at this point, so the name is made
    // unique against those.
    surface.name = imported_unique_surface_name(result, std::string(material_name.C_Str()));
    for (unsigned j = 0; j < mesh->mNumVertices; ++j) {
      const aiVector3D& p = mesh->mVertices[j];
      result.positions[V + j] = {p.x, p.y, p.z};
      if (mesh->HasNormals()) {
        const aiVector3D& n = mesh->mNormals[j];
        result.normals[V + j] = {n.x, n.y, n.z};
      }
      if (mesh->HasVertexColors(0)) {
        const aiColor4D& c = mesh->mColors[0][j];
        result.colors[V + j] = {c.r, c.g, c.b};
      }
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      // Indices are checked against this mesh's own vertex count, before the shift; afterwards a
      // bad one could point into another mesh unnoticed.
      if (face.mNumIndices != 3 || face.mIndices[0] >= mesh->mNumVertices ||
          face.mIndices[1] >= mesh->mNumVertices || face.mIndices[2] >= mesh->mNumVertices) {
        ++skipped_faces;
        continue;
      }
      // Face indices count from the mesh's first vertex. With 100 vertices already merged, face
      // (0, 1, 2) is stored as (100, 101, 102).
      surface.indices.insert(surface.indices.end(),
                             {V + face.mIndices[0], V + face.mIndices[1], V + face.mIndices[2]});
    }
    result.surfaces.push_back(std::move(surface));
    V += mesh->mNumVertices;
  }
  // A scene without meshes still yields one surface, empty and with no vertices behind it.
  if (result.surfaces.empty()) {
    ImportedSurface surface;
    surface.name = "Unnamed";
    result.surfaces.push_back(std::move(surface));
  }
  if (skipped_faces > 0) {
    LOG_WARN("Model <%s>: %llu faces that are not triangles (points, lines) were skipped", path.c_str(),
             static_cast<unsigned long long>(skipped_faces));
  }
  imported_compute_bounds(result, &result.bounds);
  // Runs only when no mesh brought normals, so normals from the file are not overwritten.
  if (!any_normals) {
    imported_rebuild_normals(result);
  }
  LOG_INFO("V:%d F:%d %.3f,%.3f,%.3f - %.3f,%.3f,%.3f\\n", static_cast<int>(result.vertex_count),
           static_cast<int>(imported_triangle_count(result)), result.bounds.min.x, result.bounds.min.y,
           result.bounds.min.z, result.bounds.max.x, result.bounds.max.y, result.bounds.max.z);
  return result;
}
