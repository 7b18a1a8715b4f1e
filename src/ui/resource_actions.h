// What the resource manager window does to the current project's resources,
// apart from drawing: files dropped onto the window become records, images are
// reloaded or replaced by another file, components are re-pointed from one
// record to another, the project's resources file is saved and a record's
// folder is opened in the file browser.
//
// Paths the user gives (drops, the path prompt) are made relative to the asset
// base path first; a path that cannot be converted is logged and the action does
// nothing. No path ever reaches a shell (system/open_folder.h). A record is
// never added under a name the registry already holds: the registry would keep
// the other record, so the drop or replacement is refused with a log line and
// what was loaded for it is released.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>

struct Resource;
struct Texture;
struct TextureResource;

// How a dropped file is handled, by the first rule its path (as text) matches:
// ".jpg" or ".png" anywhere in it: an image; ".hdr": an environment map;
// ".gltf" anywhere in it, or a file name ending in ".gltf" or ".glb" in any
// case (a binary glTF): a scene reference; anything else: a model.
enum class ResourceDropKind { Image, EnvironmentMap, Scene, Model };
ResourceDropKind resource_drop_kind(std::string_view path);

// Turns one dropped file into a record of the current registry: an image named
// by its path relative to the asset base path, an environment map (cube and
// thumbnail) likewise, a scene reference named by its file name (not loaded,
// not loaded on start-up), or an imported model named by its file name, after
// which the project's resources file is saved at once. A scene or model whose
// file name a resource of another file has already (two downloads named
// "model.gltf") is named by its relative path instead, said in the log and the
// Event log. The added record, or null when nothing was added (the path is not
// UTF-8 text, the file failed to load, a model's format is none the model
// import reads, the name it would take is taken, the resource of its file name
// is of the same path, or the path could not be made relative): each said in the
// log and the Event log, where the person who dropped the file looks.
Resource* resource_drop(const std::string& dropped_path);

// An image file (relative to the asset base path) as a 2D texture named `name`
// with its mip chain, owned by the resource loader (resources_texture_adopt); null
// when it cannot be opened or decoded (logged).
Texture* resource_image_load(const std::string& path, const std::string& name);

// Loads the record's file again and puts the new texture into the record; every
// record of every project that shared the old texture takes the new one too, the
// registries' listeners are told, and the old texture is released through the
// frame slot (destroyed once no frame in flight uses it). False, the record
// unchanged, when the record has no path or the file fails to load.
bool resource_image_reload(TextureResource* record);

// Replaces the image record by the image file the user chose: the file is
// loaded under its path relative to the asset base path, a new record of that
// name takes the old one's place in every component of the current project
// (replace_resource_in_components) and the old record leaves the registry. When
// the chosen file's relative path is the old record's own name, the record stays
// and takes the new texture, as resource_image_reload does. False (logged, the
// registry unchanged) when the path cannot be converted, the file fails to load,
// another record holds the name, or the record is not in the current registry.
bool resource_image_replace(TextureResource* record, const std::string& chosen_path);

// For every component of the current project, in list order, every resource
// parameter naming the old record: logs "Replacing resource in <component> :
// <parameter>", then asks the component (VariableResourceReplaced); unless it
// handled the replacement, the parameter takes the new record's name and the
// component is told (OnCvarChanged).
void replace_resource_in_components(Resource* old_record, Resource* new_record);

// The path relative to the asset base path, folded; "" (logged) when it cannot
// be made or does not name a file inside the asset folder.
std::string resource_relative_path(const std::string& path);
// The absolute folder holding a file given relative to the asset base path, with
// a trailing "/"; "" (logged) when it cannot be made.
std::string resource_folder_of(const std::string& relative_path);
// Opens resource_folder_of(relative_path) in the file browser; false (logged)
// when it could not be.
bool resource_open_folder(const std::string& relative_path);

// "Add" on a scene record: the file's default scene becomes nodes of the
// current project (graph_load_scene, which imports the file first, so the
// renderers draw at once). When any node was made: every scene entry of the
// current registry whose path is `path` takes "Load On Startup", so the next
// start loads what the graph names (the editor's next save writes the entry
// with the graph); each node made takes a name no other component has
// (node_placement_rename_unique); once the node editor exists, the renderers
// inside the scene's group are spread so that none covers another or the group
// node (node_placement_spread_column; again by their drawn sizes when the group
// is first opened), and the nodes, keeping their places relative to each other,
// go as one group to the free place nearest the node editor's spot for new
// nodes (node_placement_place_group); then the group's "entity" output is linked
// to the "child" input of the project's scene player when it has exactly one,
// as a link dragged there would be (with none or several, the log and the Event
// log say how to link it). False when not every node could be made (the
// builder says why).
bool resource_scene_add(const std::string& path);

// "Save Resources": the current project's "{0}/resources.json" and the global
// project's gradient resources. False when a write failed (logged).
bool resource_manager_save();
