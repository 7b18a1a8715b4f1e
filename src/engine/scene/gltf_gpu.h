// glTF import with its GPU side: meshes become objects with uploaded geometry (one
// Object per level of detail), images become textures (those read from files kept in
// a cache of the current device). Building a node graph from a file's scene is the
// nodes' work (fx/scene/gltf_scene_graph.h).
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
// resource, with its mip chain. Images read from a file URI are looked up in the
// image cache by the file they read (GltfImageImport::file) first, and a texture
// made for one is kept there (the cache belongs to the current device and lets go
// when it goes or at the release of the process state; without a device nothing
// is kept). Null when the image has no pixels (refused or unreadable, already
// logged) or the texture cannot be made. Released (txtRelease) when the last
// record holding it and the cache let go.
std::shared_ptr<Texture> gltf_build_texture(const GltfImageImport& image);

// The image cache's texture of the file the image reads, or null (an image held
// in the glTF file, or a file no texture was made of on this device).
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
// registry. False when there is no current registry or the file cannot be loaded,
// parsed or checked.
bool gltf_import_file(const std::string& path);

// Re-imports the meshes of the file that the current registry already holds and
// tells its replaced-listeners (gltf_reload_objects_into). False as above.
bool gltf_reload_objects(const std::string& path);

// ----- the resource loader

// Installs the glTF import (gltf_import) and the model import (object_import,
// model_import_gpu.h) into resource_load_hooks() (resources_file.h).
void gltf_gpu_install_resource_hooks();

// ----- image cache

// The cached texture of the file a path (relative to the asset base path) leads
// to, or null.
Texture* gltf_image_cache_find(const std::string& path);

// Empties the image cache: the next import reads its files' images again; a
// texture no record holds is released.
void gltf_image_cache_clear();
