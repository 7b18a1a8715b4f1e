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
// Registry names: meshes "{0}/mesh/{1}/{2}" (ObjectResource), images
// "{0}/images/{1}/{2}" (TextureResource). A name that is already registered is
// reused, not imported again. The records keep an empty path: they come back
// from the glTF file, not from the project's own model and texture lists. Every
// image keeps its record, while the images that read one file (however their
// URIs name it) decode it once and share its texture.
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
  bool created = false;  // false: the registry already held the name
};

struct GltfMeshImport {
  uint32_t index = 0;
  std::string resource_name;
  ObjectResource* record = nullptr;
  bool created = false;   // false: the registry already held the name
  ImportedObject object;  // levels when created (kept only when the caller asks for the result)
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
  // The objects of one new mesh record: level 0 followed by its lighter levels.
  // It may free each level's data once the level's object holds it (the GPU
  // build does, so that a model's levels are not held twice over while their
  // objects are made): the import keeps a copy for its result when asked for one.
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
// (gltf_file.h). `result`, when given, receives what was imported, CPU meshes
// and pixels included.
bool gltf_import_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks,
                      GltfImport* result = nullptr);
// The same for a file already loaded.
bool gltf_import_parsed(ResourceRegistry* registry, const GltfFile& file, const GltfImportHooks& hooks,
                        GltfImport* result = nullptr);

// Re-imports the meshes of the file whose names are registered as object
// records: each new record replaces the old one under its name (the old record
// stays alive) and every replaced-listener of the registry is told (old, new).
// Images, nodes, skins and animations are not re-imported, and the new records
// get no scene. False when the file cannot be loaded, parsed or checked.
bool gltf_reload_objects_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks);
