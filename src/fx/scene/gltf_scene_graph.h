// A glTF file's default scene as a node graph of the current project: a scene-group
// node and one mesh-renderer node per scene node with a mesh.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

class EngineComponent;

// What graph_load_scene made and what it could not make.
struct SceneGraphBuildReport {
  std::vector<EngineComponent*> created;  // the group first, then the renderers in creation order
  std::vector<std::string> not_built;     // "scene group <name>", "mesh renderer <name>"
};

// Builds the node graph of the file's default scene into the current project: a
// scene-group node named after the scene (or the file), placed at (400, 200), and,
// depth first from each root node, one mesh-renderer node per node with a mesh,
// named after the mesh, whose "object" parameter names the object resource the
// import gave the mesh, with the node's translation, rotation (degrees) and
// scale in its transform parameters, connected from its "entity" output to the
// group's "child" input and placed 150 units left of the group and 75 units apart
// downwards.
//
// The file is imported into the current registry first (gltf_import_parsed with
// the GPU hooks, gltf_gpu.h: what the registry holds of it is reused, the rest
// read), so every renderer made names an object that is loaded and has one
// material branch per surface of it. A renderer whose mesh gave no object (the
// import refused it or could not make its levels, and said why) is not made and
// is listed in the report; when no renderer can be made, nothing is. Whatever is
// not added is said in the log and the Event log.
//
// The nodes come from the node-type table's factories ("SceneGroup",
// "Meshrenderer"). When either type has no factory in this build nothing is made
// (nor imported): the report lists what could not be built, and false is
// returned with a logged error. False too when the file cannot be loaded
// ("Result: %d" is logged with the load's result, 0 for success) or has no
// scene, and when there is no current project. Needs a device for the import.
bool graph_load_scene(const std::string& path, SceneGraphBuildReport* report = nullptr);

// Places a new node at the node editor's spot for new nodes plus the offset. The
// program installs the editor's placement (it also puts the node on the visible
// canvas); without it the node's stored position becomes (400, 200) + offset.
using GltfNodePlacement = void (*)(EngineComponent* component, float offset_x, float offset_y);
GltfNodePlacement& gltf_node_placement_hook();
