// glTF import with its GPU side: meshes become objects with uploaded geometry (one
// Object per level of detail), images become textures (those read from files kept in
// a process-wide cache), and a file's default scene becomes a group of mesh-renderer
// nodes in the current project.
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

class EngineComponent;
class Object;
struct Texture;

// ----- hooks of the CPU import

// The objects of one imported mesh: level 0 and each lighter level as an Object with
// its own geometry (imported_mesh_create_object, model_import_gpu.h). A level whose
// geometry cannot be made ends the list there (logged); nothing when level 0 fails.
std::vector<Object*> gltf_build_objects(const ImportedObject& object);

// The texture of one image: a 2D texture of the decoded pixels named after the image's
// resource, with its mip chain. Images read from a file URI are looked up in the
// image cache by resource name first, and a texture made for one is kept there. Null
// when the image has no pixels (refused or unreadable, already logged) or the texture
// cannot be made.
Texture* gltf_build_texture(const GltfImageImport& image);

// Stores the scene in every object of the record, not only the first: the mesh
// renderer poses the level of detail it draws, and a level without the scene would
// stay in its rest pose. Nothing for a null record.
void gltf_attach_scene_to_levels(ObjectResource* record, GltfScene* scene);

// build_objects = gltf_build_objects, attach_scene = gltf_attach_scene_to_levels,
// build_texture = gltf_build_texture.
GltfImportHooks gltf_gpu_hooks();

// ----- entry points on the current project

// Imports the file (relative to the asset base path) into the current project's
// registry. False when there is no current registry or the file cannot be loaded,
// parsed or checked.
bool gltf_import_file(const std::string& path);

// Re-imports the meshes of the file that the current registry already holds and
// tells its replaced-listeners (gltf_reload_objects_into). False as above.
bool gltf_reload_objects(const std::string& path);

// What graph_load_scene made and what it could not make.
struct SceneGraphBuildReport {
  std::vector<EngineComponent*> created;  // the group first, then the renderers in creation order
  std::vector<std::string> not_built;     // "scene group <name>", "mesh renderer <name>"
};

// Services of the node classes and the editor that the scene-graph builder uses. The
// modules that own them install them; each is optional.
struct SceneGraphHooks {
  // Sets a mesh renderer's object-resource name (what its "obj" input resolves).
  // Without it the renderers are made without an object (logged once).
  void (*set_renderer_object)(EngineComponent* renderer, const std::string& resource_name) = nullptr;
  // Places the component in the node editor at (400, 200) minus the editor's panning
  // plus the offset and stores the position in the component. Without it the
  // position is (400, 200) plus the offset.
  void (*set_editor_position)(EngineComponent* component, float offset_x, float offset_y) = nullptr;
  // Copies the components' stored positions into the node editor.
  void (*sync_editor_positions)() = nullptr;
};
SceneGraphHooks& scene_graph_hooks();

// Builds the node graph of the file's default scene into the current project: a
// scene-group node named after the scene (or the file) and, depth first from each
// root node, one mesh-renderer node per node with a mesh, named after the mesh, with
// the node's translation, rotation (degrees) and scale in its transform parameters,
// connected from its "entity" output to the group's "child" input and placed 150
// units left of the group and 75 units apart downwards.
//
// The nodes come from the node-type table ("SceneGroup", "Meshrenderer"). When
// either type has no factory in this build nothing is made: the report lists what
// could not be built, and false is returned with a logged error. False too when the
// file cannot be loaded ("Result: %d" is logged with the load's result, 0 for
// success) or has no scene, and when there is no current project.
bool graph_load_scene(const std::string& path, SceneGraphBuildReport* report = nullptr);

// ----- the resource loader

// Installs the glTF import (gltf_import) and the model import (object_import,
// model_import_gpu.h) into resource_load_hooks() (resources_file.h).
void gltf_gpu_install_resource_hooks();

// ----- image cache

// The cached texture of an image resource name, or null.
Texture* gltf_image_cache_find(const std::string& resource_name);

// Test hook: forgets the image cache (the textures are not released; tests reset the
// texture registry themselves) and the scene-graph hooks and messages.
void gltf_gpu_test_reset();
