// The project file "{0}/resources.json" (the project's file-backed records) and
// the global gradient resources (the "gradient_resources" of the global
// project's "{0}/resources.json").
//
// Textures load here through the GPU layer (with their mip chains). Environment
// maps, models, glTF import and the gradient texture belong to the layers above
// (scene model, nodes); they are reached through the hooks below, which the
// program's wiring installs at start-up. A hook that is not installed is logged
// once as not available in this build, and the record is still registered with
// its path (and no GPU object), so the project file survives a load and a save.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/resource.h"
#include "system/data_file_id.h"

class ProjectFileMaker;
struct Project;

// An image file (relative to the asset base path) as a 2D texture named `name`
// with its whole mip chain filled; null (logged) when it cannot be loaded.
Texture* texture_from_file(const std::string& path, const std::string& name);

struct ResourceLoadHooks {
  // Builds the cube map of a Radiance HDR file and its 64-column thumbnail
  // (named name + " Thumbnail"); false on failure.
  bool (*envmap_from_hdr)(const std::string& name, const std::string& path, Texture** cubemap,
                          Texture** thumbnail) = nullptr;
  // Imports a model file as one object; false on failure.
  bool (*object_import)(const std::string& path, Object** object) = nullptr;
  // Frees an object object_import made; called when the last record holding it
  // goes. Null leaves the objects to the importer.
  void (*object_release)(Object* object) = nullptr;
  // Imports a glTF scene into the current project.
  void (*gltf_import)(const std::string& path) = nullptr;
  // Bakes gradients into the gradient texture.
  void (*gradient_texture_update)(const std::vector<Gradient*>& gradients) = nullptr;
};
ResourceLoadHooks& resource_load_hooks();

// Reads the project's resources file (relative to the asset base path) into the
// current registry. False when the file was there but malformed (logged;
// nothing registered) or there is no current project. The lists are taken in
// the order the file writes them. A name the registry already holds (from an
// earlier entry of this file, in whichever list, or from before the load) keeps
// its record: nothing is loaded for the later element, which the project keeps
// as written (Project::kept_resource_entries, said once with their count, naming
// the first and the record it gives way to) for the saves to write back. An
// element with an empty path is registered without a file, nothing opened for
// it (said once with the count of such elements). Every record an element makes
// is marked as the file's (Resource::listed). Every other element is registered with its name and path (and
// start-up flag) whether or not its file loaded, so that a save writes it back
// as it was: a file that is missing or unreadable leaves the record without its
// texture, cube map or object. A path that is not a file inside the asset
// folder (absolute, climbing out with "..", or leading out through a link) is
// refused with an error naming the entry, and its file is never opened. An image
// or environment-map file that several entries name, however their paths spell
// it (links, ".." steps, other hard links), is decoded once: their records share
// its texture (resources_texture_cache_replace), which a model's image read from
// the file shares too (resources_texture_cache_keep). A model file that several
// entries name is imported once, however their paths spell it: the scene entries
// share the one glTF import of the registry (each path handed to the import,
// which knows a file by what its path leads to and gives its records the names
// every such path leads to, engine/graph/model_files.h), and the model entries
// share the object of one import per read, each record holding a share in owning
// it (ObjectResource::shared_object), so that it goes with the last of them.
bool resources_load(const std::string& path);
// Writes the current registry's file-backed records (those with a path, and those
// an element of the file made, a path left empty included), and the entries its
// project keeps beside them, to the full path; the JSON null when there are none.
// The lists go in the byte order of their keys, except that the list of a record
// comes before the list of each entry kept for repeating its name, so that the
// next load takes the same record. False when the write failed (logged; old file
// kept).
bool resources_save(const std::string& path);
// The maker of that file for the project (engine/graph/project_file_maker.h),
// an entry at a time; each part it tells of is an entry, named.
std::unique_ptr<ProjectFileMaker> resources_file_maker(Project* project);
// The length of the text resources_save writes now, counted without making it.
std::size_t resources_text_size();
// Reads "gradient_resources" of the file (relative) into the shared gradient set
// (engine/graph/gradient_set.h), shares the set with the current registry
// (gradient_resources_share) and bakes it. A start reads the file once, before
// its projects; a name the set already holds keeps its record, so reading the
// file again adds nothing. False when there is no current registry or the file
// was refused or malformed (said).
bool gradient_resources_load(const std::string& path);
// Lets the current registry find every gradient of the shared set without
// reading anything or copying an entry (a project loaded after the set was
// read; after its own resources, which keep their names in the project). The
// names of the set that the project's own resources hold are said once, with
// their count and the first of them. Nothing for the set's owner or no current
// registry.
void gradient_resources_share();
// Writes the shared gradient set to the full path as {"gradient_resources": [...]}
// in name order (an empty set writes an empty list). A file whose JSON already
// equals that is not rewritten.
bool gradient_resources_save(const std::string& path);
// The maker of that file, a gradient at a time; each part it tells of is a
// gradient, named.
std::unique_ptr<ProjectFileMaker> gradient_resources_file_maker();
// The length of the text gradient_resources_save writes now (when it writes),
// counted without making it.
std::size_t gradient_resources_text_size();

// The loader shares one texture per image file among the projects and entries
// that name it, however their paths spell it, and keeps it for later loads (a
// file changed since is another file): a texture reloaded in place of
// `old_texture` takes its place there too, so no later load hands out the
// released one, and `path` (relative to the asset base path), when given, names
// the file it was read from, which later loads then find as it is now. The
// loader owns the shared textures (and environment maps) and releases them when
// the device goes; a later device loads the files again. Without a device nothing
// is kept: a texture made then is released (logged) and the next load tries
// again.
void resources_texture_cache_replace(const Texture* old_texture, Texture* new_texture, const std::string& path = {});
// The texture the loader keeps for the file (what a path leads to, dataStat), or
// null: one an image entry or a model's image read from it made on this device.
Texture* resources_texture_cache_find(const DataFileId& file);
// Hands the loader the texture made from the file for a model's image, decoded
// as an image entry's texture of the file is: the loader owns it from then on, as
// its own, and every image entry and model image naming the file takes it. False,
// with nothing kept, without a device (the caller keeps the texture) or when the
// loader keeps a texture of the file already.
bool resources_texture_cache_keep(const DataFileId& file, Texture* texture);
// Hands the loader a texture made for a record outside a load (an image dropped
// on or chosen in the editor): it owns it from then on like its shared ones and
// releases it when the device goes; a reload in its place (above) takes it over.
// Null does nothing; without a device it is not kept (logged).
void resources_texture_adopt(Texture* texture);

// Lets go of the loader's state now, as the release of the module state does: the
// path caches release their textures, the hooks are uninstalled and the "not
// available" messages are said again. For a test that frees records the caches
// still name, or that loads the same files again from scratch.
void resources_loader_release();

// Gradient colours "rrggbbaa" (no '#').
std::string gradient_color_to_text(const GradientEntry& entry);
