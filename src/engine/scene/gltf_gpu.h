// glTF import with its GPU side: meshes become objects with uploaded geometry (one
// Object per level of detail), images become textures (those read from files kept by
// the resource loader with the textures of its image entries, one per file on the
// current device). Building a node graph from a file's scene is the nodes' work
// (fx/scene/gltf_scene_graph.h).
//
// The CPU work (parsing, checks, meshes, images, the scene record) is gltf_import.h;
// this module supplies the hooks that make GPU objects of it and works on the current
// project's registry and component list.
//
// Main thread only; a device must exist.
#pragma once

#include <string>
#include <vector>

#include "engine/scene/gltf_import.h"

class Object;
struct Texture;

// ----- hooks of the CPU import

// The objects of one imported mesh: level 0 and each lighter level as an Object with
// its own geometry (imported_mesh_create_object, model_import_gpu.h). Each level's
// CPU data is freed (the level left empty) once its object holds it on the device.
// A level whose geometry cannot be made ends the list there (logged); nothing when
// level 0 fails.
std::vector<Object*> gltf_build_objects(ImportedObject& object);

// The texture of one image: a 2D texture of the decoded pixels named after the image's
// resource, with its mip chain and the flags of an 8-bit colour image, as the loader
// makes an image entry's texture of the same file. An image read from a file URI
// takes the loader's texture of the file it reads (GltfImageImport::file) when
// there is one, and a texture made for one is handed to the loader
// (resources_texture_cache_keep), which owns it from then on and releases it when
// the device goes: every image entry and model image naming that file, in any
// project, shares it. Null when the image has no pixels (refused or unreadable,
// already logged) or the texture cannot be made. A texture the loader does not
// keep (an image held in the glTF file, no device) is released (txtRelease) when
// the last record holding it lets go.
std::shared_ptr<Texture> gltf_build_texture(const GltfImageImport& image);

// The loader's texture of the file the image reads, or null (an image held in the
// glTF file, or a file no texture was made of on this device).
std::shared_ptr<Texture> gltf_find_texture(const GltfImageImport& image);

// Stores the scene in every object of the record, not only the first: the mesh
// renderer poses the level of detail it draws, and a level without the scene would
// stay in its rest pose. Nothing for a null record.
void gltf_attach_scene_to_levels(ObjectResource* record, GltfScene* scene);

// build_objects = gltf_build_objects, release_object = object_destroy_with_geometry
// (the records own their objects), attach_scene = gltf_attach_scene_to_levels,
// build_texture = gltf_build_texture, find_texture = gltf_find_texture.
GltfImportHooks gltf_gpu_hooks();

// ----- entry points on the current project

// Imports the file (relative to the asset base path) into the current project's
// registry, then re-points the current project's parameters that name a record by
// a name two files share (model_files_repoint_superseded). False when there is no
// current registry or the file cannot be loaded, parsed or checked.
bool gltf_import_file(const std::string& path);
// The same for a file already loaded; `result`, when given, receives what was
// imported (gltf_import_parsed).
bool gltf_import_file_parsed(const GltfFile& file, GltfImport* result = nullptr);

// Re-imports the meshes of the file that the current registry already holds and
// tells its replaced-listeners (gltf_reload_objects_into). False as above.
bool gltf_reload_objects(const std::string& path);

// ----- the resource loader

// Installs the glTF import (gltf_import) and the model import (object_import,
// model_import_gpu.h) into resource_load_hooks() (resources_file.h).
void gltf_gpu_install_resource_hooks();

// ----- the textures of image files

// The loader's texture of the file a path (relative to the asset base path) leads
// to, or null (resources_texture_cache_find).
Texture* gltf_image_cache_find(const std::string& path);
