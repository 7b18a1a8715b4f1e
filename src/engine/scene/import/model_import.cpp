/*
 * Reads a model file into one ImportedMesh, with one surface per mesh of the file's scene when
 * Assimp reads it. After the format check the file is loaded once; OBJ data goes to obj_read,
 * other formats to Assimp, which gets its bytes through ConfinedAssetIO and the ServedFile streams
 * that it hands out. The Assimp scene is walked three times: to total the vertices, to collect
 * materials and names, and to copy vertices and triangles into the joined arrays. Both routes end
 * in finish_mesh, and a failure returns nothing rather than a partial mesh.
 */
#include "engine/scene/import/model_import.h"

#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/cimport.h>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/scene/import/model_reference.h"
#include "engine/scene/import/obj_import.h"
#include "system/asset_use.h"
#include "system/data.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/strings.h"
#include "system/timer.h"

namespace {

// MakeLeftHanded | Triangulate | RemoveComponent | ImproveCacheLocality |
// OptimizeMeshes | FlipUVs | FlipWindingOrder.
constexpr unsigned kPostProcessFlags = 0x1A0081C;
// RemoveComponent strips cameras, lights, bone weights and texture coordinates.
constexpr int kRemovedComponents = 816;

// The last dot of the file name counts, so "ship.v2.OBJ" gives "obj". Searching the name alone
// keeps a dot in a folder's name from being taken for an extension; a name without a dot gives an
// empty string.
std::string lower_extension(std::string_view path) {
  const std::string name = dataGetFileName(path);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) {
    return {};
  }
  std::string ext = name.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A file served to Assimp from memory.
// The streams of one import that are still open. Assimp closes most streams it
// opens (or deletes them itself), but some of its error paths drop a stream
// without either: the file handler deletes whatever is still open when the
// import ends.
using OpenStreams = std::unordered_set<Assimp::IOStream*>;

// A read-only stream with a position of its own over bytes it shares, so the model can be open
// several times without a copy. It enters itself in the handler's set and leaves it when
// destroyed, so that set must outlive the stream.
class ServedFile : public Assimp::IOStream {
 public:
  ServedFile(std::shared_ptr<const FileData> data, OpenStreams* open) : data_(std::move(data)), open_(open) {
    open_->insert(this);
  }
  ~ServedFile() override { open_->erase(this); }
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  size_t Read(void* buffer, size_t size, size_t count) override {
    // Also guards the next step: a size of 0 would divide by zero, and a position past the end
    // would wrap the subtraction.
    if (size == 0 || count == 0 || position_ >= data_->size()) {
      return 0;
    }
    // Only whole items are read, as with fread: with 10 bytes left, a size of 4 and a count of 10,
    // two items are copied and the position moves by 8. Dividing the remaining bytes avoids the
    // product size * count, which could overflow.
    const size_t whole = std::min(count, (data_->size() - position_) / size);
    std::memcpy(buffer, data_->data() + position_, whole * size);
    position_ += whole * size;
    return whole;
  }

  size_t Write(const void*, size_t, size_t) override { return 0; }

  aiReturn Seek(size_t offset, aiOrigin origin) override {
    size_t target = 0;
    switch (origin) {
      case aiOrigin_SET:
        target = offset;
        break;
      case aiOrigin_CUR:
        // The sum is unsigned, so a negative step converted to size_t wraps to a backward move:
        // position 10 with -4 gives 6.
        target = position_ + offset;
        break;
      case aiOrigin_END:
        // From the end the offset counts backwards: 4 in a file of 100 bytes gives 96. A larger
        // offset than the file is refused before the subtraction can wrap.
        if (offset > data_->size()) {
          return aiReturn_FAILURE;
        }
        target = data_->size() - offset;
        break;
      default:
        return aiReturn_FAILURE;
    }
    // The end itself is a valid position, where Read returns 0. A failed seek leaves the position
    // as it was.
    if (target > data_->size()) {
      return aiReturn_FAILURE;
    }
    position_ = target;
    return aiReturn_SUCCESS;
  }

  size_t Tell() const override { return position_; }
  size_t FileSize() const override { return data_->size(); }
  void Flush() override {}

 private:
  std::shared_ptr<const FileData> data_;
  OpenStreams* open_;
  size_t position_ = 0;
};

// The only way Assimp reaches files. The model is served under the name it was
// handed to Assimp with; every other name is resolved against the model's
// folder, must stay inside the asset base path and is read through the
// data-file layer (so it is recorded in the asset-use list). A name that does
// not resolve or does not exist is reported as missing.
class ConfinedAssetIO : public Assimp::IOSystem {
 public:
  ConfinedAssetIO(std::string model_path, std::string model_name, std::shared_ptr<const FileData> model)
      : model_path_(std::move(model_path)),
        model_name_(std::move(model_name)),
        folder_(model_folder_of(model_path_)),
        model_(std::move(model)) {}
  ~ConfinedAssetIO() override {
    // Takes the first stream afresh each time, since every delete erases an entry and would
    // invalidate an iterator kept across it. The set still exists here because members are
    // destroyed after this body.
    while (!open_.empty()) {
      delete *open_.begin();  // the destructor leaves the set
    }
  }
  ConfinedAssetIO(const ConfinedAssetIO&) = delete;
  ConfinedAssetIO& operator=(const ConfinedAssetIO&) = delete;

  bool Exists(const char* file) const override {
    if (file && model_name_ == file) {
      return true;
    }
    // Resolves without logging: asking whether a file exists is a question, and a name that cannot
    // be resolved simply answers no.
    std::optional<std::string> resolved = resolve(file, false);
    DataStat status;
    return resolved && dataStat(*resolved, &status) && !status.is_directory;
  }

  char getOsSeparator() const override { return '/'; }

  Assimp::IOStream* Open(const char* file, const char* mode = "rb") override {
    const std::string_view m = mode ? mode : "rb";
    // Any mode that could write is refused, "r+" included, before a name is looked at; a null mode
    // counts as "rb".
    if (m.find_first_of("wa+") != std::string_view::npos) {
      LOG_ERROR("Model <%s>: refused to open <%s> for writing", model_path_.c_str(), file ? file : "");
      return nullptr;
    }
    if (file && model_name_ == file) {
      return new ServedFile(model_, &open_);
    }
    std::optional<std::string> resolved = resolve(file, true);
    if (!resolved) {
      return nullptr;
    }
    // A reference spelled differently from the model's name may still resolve to the model itself;
    // it gets the bytes already in memory instead of a second read.
    if (*resolved == model_path_) {
      return new ServedFile(model_, &open_);
    }
    DataStat status;
    if (!dataStat(*resolved, &status) || status.is_directory) {
      LOG_WARN("Model <%s>: referenced file <%s> does not exist", model_path_.c_str(), resolved->c_str());
      return nullptr;
    }
    std::optional<FileData> data = dataLoadFile(*resolved);
    if (!data) {
      return nullptr;
    }
    return new ServedFile(std::make_shared<const FileData>(std::move(*data)), &open_);
  }

  // The stream's destructor takes it out of the open set, so the handler does not delete it a
  // second time.
  void Close(Assimp::IOStream* stream) override { delete stream; }

 private:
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

  // The order of these members matters: they are initialised as declared, and folder_ is worked
  // out from model_path_, since the constructor's parameter has by then been moved from.
  std::string model_path_;
  std::string model_name_;
  std::string folder_;
  std::shared_ptr<const FileData> model_;
  OpenStreams open_;
};

void attach_log_stream_once() {
  // Static, so the stream is attached once per process; attaching it on each import would print
  // every library message several times.
  static bool attached = false;
  if (!attached) {
    attached = true;
    aiLogStream stream = aiGetPredefinedLogStream(aiDefaultLogStream_STDOUT, nullptr);
    aiAttachLogStream(&stream);
  }
}

// Bounds, normals from the triangles when the file has none, and the summary line.
void finish_mesh(const std::string& path, ImportedMesh& result, bool has_normals) {
  imported_compute_bounds(result, &result.bounds);
  if (!has_normals) {
    imported_rebuild_normals(result);
  }
  LOG_INFO("V:%d F:%d %.3f,%.3f,%.3f - %.3f,%.3f,%.3f\\n", static_cast<int>(result.vertex_count),
           static_cast<int>(imported_triangle_count(result)), result.bounds.min.x, result.bounds.min.y,
           result.bounds.min.z, result.bounds.max.x, result.bounds.max.y, result.bounds.max.z);
}

}  // namespace

bool model_import_format_allowed(std::string_view path) {
  const std::string ext = lower_extension(path);
  return std::find(kModelImportFormats.begin(), kModelImportFormats.end(), ext) != kModelImportFormats.end();
}

std::optional<ImportedMesh> model_import_file(const std::string& path) {
  ScopedTimer timer(fmt::format("endLoadLWO:{0}", path));
  attach_log_stream_once();
  LOG_INFO("Loading <%s>", path.c_str());
  if (!model_import_format_allowed(path)) {
    std::string allowed;
    for (std::string_view ext : kModelImportFormats) {
      allowed += allowed.empty() ? std::string(ext) : ", " + std::string(ext);
    }
    LOG_ERROR("Model <%s>: the format \".%s\" is not one the model importer reads (%s); refused", path.c_str(),
              lower_extension(path).c_str(), allowed.c_str());
    return std::nullopt;
  }

  std::optional<FileData> file = dataLoadFile(path);
  if (!file) {
    LOG_ERROR("Failed to load LWO file <%s>", path.c_str());
    return std::nullopt;
  }
  if (lower_extension(path) == "obj") {
    bool has_normals = false;
    std::optional<ImportedMesh> mesh = obj_read(path, file->view(), &has_normals);
    if (!mesh) {
      return std::nullopt;
    }
    mesh->name = dataGetFileName(path);
    finish_mesh(path, *mesh, has_normals);
    return mesh;
  }

  // Assimp chooses the importer by the name's extension; the name is the
  // file's own, so that the OBJ reader's fallback library name is the file's
  // name with ".mtl", looked up beside it.
  const std::string name = dataGetFileName(path);
  Assimp::Importer importer;
  // Set before ReadFile, because the RemoveComponent step takes from this property what it strips.
  importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, kRemovedComponents);
  // The importer takes ownership of the handler and deletes it. The file's bytes are moved into
  // it, so `file` must not be read after this line.
  importer.SetIOHandler(new ConfinedAssetIO(path, name, std::make_shared<const FileData>(std::move(*file))));
  const aiScene* scene = nullptr;
  {
    ScopedTimer import_timer(fmt::format("endLoadLWO:AssimpImport:{0}", path));
    scene = importer.ReadFile(name, kPostProcessFlags);
  }
  // The library's read runs to its end; what follows it is not begun.
  if (load_stop_requested()) {
    LOG_INFO("Model <%s>: import stopped (interrupted) once the model library read it", path.c_str());
    return std::nullopt;
  }
  // Comes after the stop check, so an interrupted import is not reported as an unreadable model.
  // The scene belongs to the importer, which is why everything kept from it is copied into the
  // result.
  if (!scene) {
    LOG_ERROR("Model <%s>: the model library cannot read it: %s", path.c_str(), importer.GetErrorString());
    return std::nullopt;
  }
  // One surface per mesh of the scene: refused before its vertices are copied.
  if (scene->mNumMeshes > kImportedMaxSurfaces) {
    LOG_ERROR("Model <%s>: %u meshes, one surface each, are more than the %u surfaces a geometry holds; refused",
              path.c_str(), scene->mNumMeshes, kImportedMaxSurfaces);
    return std::nullopt;
  }

  // Summed in 64 bits so that the total cannot wrap before it is compared with the 32-bit limit
  // that vertex_count and the indices have.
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
  if (any_colors) {
    // One mesh with colours gives the whole object a colour array; the vertices of meshes without
    // them stay black.
    result.colors.assign(vertex_total, vec3{0.0f, 0.0f, 0.0f});
  }
  // First vertex of the current mesh in the joined arrays. After a mesh of 100 vertices the next
  // starts at 100, and its face 0, 1, 2 becomes 100, 101, 102.
  uint32_t V = 0;
  uint64_t skipped_faces = 0;
  std::size_t invalid_names = 0;  // invalid UTF-8 sequences read as U+FFFD in its names
  std::vector<std::string> bases;
  bases.reserve(scene->mNumMeshes);
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    const aiMesh* mesh = scene->mMeshes[i];
    ImportedSurface surface;
    surface.material = static_cast<int32_t>(mesh->mMaterialIndex);
    // Black and opaque stay in force when the material index is out of range or the material gives
    // no diffuse colour.
    aiColor4D diffuse(0.0f, 0.0f, 0.0f, 1.0f);
    aiString material_name;
    if (mesh->mMaterialIndex < scene->mNumMaterials) {
      const aiMaterial* material = scene->mMaterials[mesh->mMaterialIndex];
      aiGetMaterialColor(material, AI_MATKEY_COLOR_DIFFUSE, &diffuse);
      aiGetMaterialString(material, AI_MATKEY_NAME, &material_name);
      float opacity = 1.0f;
      // std::clamp would pass a NaN through, so values that are not finite are dropped and the
      // surface stays opaque; 1.5 becomes 1.
      if (aiGetMaterialFloat(material, AI_MATKEY_OPACITY, &opacity) == AI_SUCCESS && std::isfinite(opacity)) {
        surface.opacity = std::clamp(opacity, 0.0f, 1.0f);
      }
    }
    surface.color = {diffuse.r, diffuse.g, diffuse.b};
    // The material's name becomes the surface's, which the program shows and may
    // save; the file's bytes need not be UTF-8.
    std::string surface_name(material_name.C_Str());
    // Done before the names are made unique, because two names that differ only in invalid bytes
    // can become equal once these are replaced.
    invalid_names += utf8_valid_or_replaced(surface_name);
    bases.push_back(std::move(surface_name));
    result.surfaces.push_back(std::move(surface));
  }
  // Needs all the bases in mesh order, as a name depends on those before it: three materials
  // called "Paint" give "Paint", "Paint (2)" and "Paint (3)". Entry i then belongs to surface i
  // and mesh i.
  std::vector<std::string> names = imported_unique_surface_names(bases);
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    const aiMesh* mesh = scene->mMeshes[i];
    ImportedSurface& surface = result.surfaces[i];
    surface.name = std::move(names[i]);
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
      // Indices are compared with this mesh's own count before V is added; a larger one would
      // otherwise land on a vertex of a following mesh.
      if (face.mNumIndices != 3 || face.mIndices[0] >= mesh->mNumVertices ||
          face.mIndices[1] >= mesh->mNumVertices || face.mIndices[2] >= mesh->mNumVertices) {
        ++skipped_faces;
        continue;
      }
      surface.indices.insert(surface.indices.end(),
                             {V + face.mIndices[0], V + face.mIndices[1], V + face.mIndices[2]});
    }
    V += mesh->mNumVertices;
  }
  // A scene without meshes still gets one surface, without triangles, because an ImportedMesh must
  // have at least one.
  if (result.surfaces.empty()) {
    ImportedSurface surface;
    surface.name = "Unnamed";
    result.surfaces.push_back(std::move(surface));
  }
  if (skipped_faces > 0) {
    LOG_WARN("Model <%s>: %llu faces that are not triangles (points, lines) were skipped", path.c_str(),
             static_cast<unsigned long long>(skipped_faces));
  }
  utf8_replacements_said(path, invalid_names);
  // Last, because the bounds need the positions, and rebuilt normals need the finished triangles
  // as well.
  finish_mesh(path, result, any_normals);
  return result;
}
