// glTF import into a project's resource registry, CPU side.
//
// The import parses the file, reads the meshes that are not registered yet into
// CPU meshes with their levels of detail, decodes the images that are not
// registered yet, and builds the scene record (nodes, skins, animations). What
// needs the GPU is handed to hooks: making the objects of a mesh, making the
// texture of an image, and storing the scene in an object. Without hooks the
// records are registered with no objects and no textures, which is what the
// CPU-only tests check; the GPU build of `gltf_import_file` supplies them.
//
// A file is known by what its path leads to (DataFileId), never by its name: a
// registry imports each file once (engine/graph/model_files.h). Another path to a
// file it holds every record of (another spelling, a symbolic or hard link) reads
// nothing: the import hands back the records the first import made, which that
// path's names now find too. Two files of one name are two imports, each with
// records of its own.
//
// Registry names: meshes "<prefix>/mesh/{0}/{1}" (ObjectResource), images
// "<prefix>/images/{0}/{1}" (TextureResource), the prefix being the file's name,
// or its path where another file of that name came into the registry first
// (model_files.h says which, and what an earlier save's names lead to). A record
// an earlier import of the file made, still in the registry, is reused, not
// imported again; a resource of the name that the file did not make (a project's
// own texture or object entry) is never taken for it: it keeps its name, and the
// file's record is made without being listed, said in the log. The records keep
// an empty path: they come back from the glTF file, not from the project's own
// model and texture lists.
// Every image keeps its record, while the images that read one file (however
// their URIs name it) decode it once and share its texture. Without a registry
// the prefix is the file's name and nothing is reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/scene/import/imported_mesh.h"
#include "system/data_file_id.h"

class Object;
class ResourceRegistry;
struct GltfFile;
struct GltfScene;
struct ObjectResource;
struct Texture;
struct TextureResource;

// Ownership: with a registry, the registry owns what the import made (the records,
// and through them their objects and textures, see the hooks; the scene record,
// kept with registry_keep) and frees it when it goes. With no registry all of it
// is the caller's.
struct GltfImageImport {
  uint32_t index = 0;
  std::string resource_name;
  std::string source_path;         // file-URI images: the file read, relative to the asset base path
  std::optional<DataFileId> file;  // file-URI images: the file the path leads to, when there is one
  // Null when reused, refused, unreadable, when an image before it in this import
  // read the same file (decoded once, for that image), or when the texture of its
  // file was made already (GltfImportHooks::find_texture).
  CpuImagePtr pixels;
  TextureResource* record = nullptr;
  bool created = false;  // false: the registry held this file's record already
};

struct GltfMeshImport {
  uint32_t index = 0;
  std::string resource_name;
  ObjectResource* record = nullptr;
  bool created = false;   // false: the registry held this file's record already
  // The levels read, when created by an import whose hooks make no objects of them
  // and the caller asks for the result; empty where the hooks made the record's
  // objects of them (the record holds the levels then: no CPU copy is kept).
  ImportedObject object;
};

struct GltfImport {
  std::vector<GltfMeshImport> meshes;  // one per mesh of the file, in file order
  std::vector<GltfImageImport> images;  // one per image of the file, in file order
  // The scene record of this import, which the objects of every mesh record point
  // to: kept by the registry until it goes (the caller's without a registry).
  GltfScene* scene = nullptr;
};

// Stores the scene in the first object of the record (the scene field of
// Object); nothing for a record without objects.
void gltf_attach_scene(ObjectResource* record, GltfScene* scene);

struct GltfImportHooks {
  // The objects of one new mesh record: level 0 followed by its lighter levels,
  // asked for as soon as the mesh is read. It may free each level's data once the
  // level's object holds it (the GPU build does, so that a model's levels are not
  // held twice over while their objects are made); the import keeps no copy.
  std::function<std::vector<Object*>(ImportedObject&)> build_objects;
  // How the record frees the objects build_objects made for it when it goes; null
  // leaves them to whoever made them.
  void (*release_object)(Object* object) = nullptr;
  // Stores the scene in the first object of a record (new or reused).
  std::function<void(ObjectResource*, GltfScene*)> attach_scene = gltf_attach_scene;
  // The texture of one new image (its pixels may be null); null for none. The
  // record takes a share in it: whatever the pointer's deleter does happens when
  // the last holder (the record, a cache) lets go. Asked once per file the
  // import's images read: the later images of a file share the first one's.
  std::function<std::shared_ptr<Texture>(const GltfImageImport&)> build_texture;
  // The texture already made for the file an image reads (its `file`), or null.
  // With one, the image is not decoded and its record shares it.
  std::function<std::shared_ptr<Texture>(const GltfImageImport&)> find_texture;
};

// Imports the file (relative to the asset base path) into the registry. False,
// with nothing registered, when the file cannot be loaded, parsed or checked
// (gltf_file.h). `result`, when given, receives what was imported: the records,
// the pixels, and the CPU meshes where no hook made objects of them
// (GltfMeshImport::object); for a file the registry holds whole, the records it holds
// (none `created`) and the scene of its last import. A load stop
// (system/load_stop.h) raised during the import leaves out the mesh being read and
// those after it (gltf_mesh.h), and the image about to be decoded and those after
// it, said in the log; a later import of the file reads what was left out.
bool gltf_import_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks,
                      GltfImport* result = nullptr);
// The same for a file already loaded.
bool gltf_import_parsed(ResourceRegistry* registry, const GltfFile& file, const GltfImportHooks& hooks,
                        GltfImport* result = nullptr);

// Re-imports the meshes of the file (the registry's import of what the path leads
// to, or of the path, the file having changed since) whose records its import
// made are listed under their names: each new record replaces the old one under its name and takes
// over its aliases (the old record stays alive), and every replaced-listener of
// the registry is told (old, new). Images, nodes, skins and animations are not
// re-imported, and the new records get no scene. False when the file cannot be
// loaded, parsed or checked; true with nothing done when the registry holds no
// import of it.
bool gltf_reload_objects_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks);
