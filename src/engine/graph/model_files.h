// The model files imported into one registry, each known by the file its path
// leads to, never by its name alone, and the names their records take.
//
// A file's records (its meshes and images, named "<prefix>/<suffix>" with the
// suffix the importer gives, "mesh/0/knot") take the file's name as their prefix
// ("model.gltf/mesh/0/knot") while no other file of that name came into the
// registry before it. A later, different file of the same name takes its path's
// form ("projects/kb/model.gltf/mesh/0/knot"; a file at the top of the asset
// folder "./model.gltf/..."), and so does the first from then on: its records are
// renamed to its own path's form. The file-name form of a name stays an alias,
// superseded, of the record of the first file, in load order, that holds that
// mesh or image (the name an earlier save wrote keeps leading to what that build
// drew: it gave each name to the first file that made it), and the parameters
// naming it are moved to the record's own name (model_files_repoint_superseded).
// A name that two files hold goes to the first; said once per file that arrives
// so, with the names it shares, in the log and the Event log.
//
// A file's records are its own: each is marked with the file (Resource::model_file),
// and an import reuses, names and renames only those. A resource of the name a
// record would take that the file did not make (a project's texture or object
// entry) keeps its name and its place; the file's record is then made unlisted,
// said by the import, and takes a name only when the file's prefix changes to a
// free one.
//
// Every path a file is imported or named by (another spelling, a symbolic or hard
// link) adds the names that spelling gives as aliases of the same records: its
// path's form always, its file name's form where that name is the file's (no
// other file came with it before). So a name of either form finds its records
// whatever else a later start holds. The paths after the first
// kModelFileNamedPaths of a file add no names (said once for the file): a folder
// of links to one model costs each link a look-up, not a name for each of the
// model's records.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/data_file_id.h"
#include "system/hash_map.h"

class ResourceRegistry;
struct GltfScene;
struct Resource;

// How many paths of one file give its records names of their own.
inline constexpr std::size_t kModelFileNamedPaths = 64;

struct ModelFile {
  std::optional<DataFileId> id;     // none for a path that names no file (a file parsed from memory)
  std::string path;                 // the folded path of its first import
  std::string prefix;               // what its records' names begin with
  std::vector<std::string> meshes;  // each mesh's name suffix, in file order; "" for a mesh the import refused
  std::vector<std::string> images;  // each image's name suffix, in file order
  // The records its last import made or reused, by the place of their suffix
  // (null: none). Read through model_file_own_record only: the registry may have
  // freed one since.
  std::vector<Resource*> mesh_records;
  std::vector<Resource*> image_records;
  std::size_t named_paths = 0;      // the paths whose names its records have
  // RegistryRecords::erasures() when the registry was last found holding every
  // record of the file: while it stays, no record can have gone.
  std::optional<uint64_t> complete_at;
  GltfScene* scene = nullptr;        // the scene of its last import (the registry keeps it)
  HashSet<std::string> shared_said;  // the file names it shares with a file before it, said
};

struct ModelFiles {
  std::vector<std::unique_ptr<ModelFile>> files;  // in import order
  HashMap<DataFileId, ModelFile*> by_id;
  HashMap<std::string, ModelFile*> by_path;       // every spelling
  HashMap<std::string, ModelFile*> by_file_name;  // whose the file-name form of a name is: the first file of it
  HashSet<std::string> shared_file_names;         // names that more than one file has
};

// The name a record of the file takes: "<prefix>/<suffix>".
std::string model_file_record_name(const ModelFile& file, const std::string& suffix);
// The path's form of a prefix: the folded path, "./" before a path without a folder.
std::string model_file_path_form(const std::string& folded_path);

// The file a path leads to (`id`, as dataStat gives it) or, failing that, the
// file first imported by the folded path (the same file changed since); null
// when the registry imported neither.
ModelFile* model_file_find(ResourceRegistry* registry, const std::optional<DataFileId>& id,
                           const std::string& folded_path);
// `stored` (one of the file's mesh_records or image_records, with its suffix) while
// it is the file's record in place: the registry owns it, the file made it, and
// it is listed under its name, or unlisted because a resource the file did not
// make holds that name. Null otherwise (freed, or taken out of the registry: an
// import makes it again). Never reads a record the registry freed.
Resource* model_file_own_record(const ResourceRegistry* registry, const ModelFile& file, Resource* stored,
                                const std::string& suffix);
// Whether every record of the file is in place (model_file_own_record). Costs the
// file's records once, then nothing until an entry of the registry is erased.
bool model_file_complete(const ResourceRegistry* registry, ModelFile& file);

// A new file of the registry, imported by the folded path, with its prefix chosen
// as above. The caller then makes its records under model_file_record_name, marks
// each with the file and keeps it in mesh_records and image_records, and calls
// model_file_spelled with the path (which renames a first file of its name and
// says so).
ModelFile* model_file_add(ResourceRegistry* registry, const std::optional<DataFileId>& id,
                          const std::string& folded_path);
// Registers what a path (folded) that leads to the file names its records by:
// the path's form and, where the file name is the file's, the file name's form,
// each an alias of the file's listed record it names unless the name is an entry
// or another record's alias already. Where the file name is another file's first
// (the file arrives as a second file of its name), the first is renamed as above
// and each file-name form of this file's records that no record holds yet leads
// to its record, superseded. A path already registered for the file adds nothing
// new, nor does one past kModelFileNamedPaths (said once). Suffixes the file lacks
// a record for add nothing.
void model_file_spelled(ResourceRegistry* registry, ModelFile* file, const std::string& folded_path);

// For every component of the current project, every resource parameter naming
// a superseded alias of the registry (above) names the alias's record by its own
// name from now on; the component is told as of a replacement of the record by
// itself (VariableResourceReplaced, else OnCvarChanged), so it draws what it drew.
// Said once with the count, naming the first parameter and its new name. Returns
// how many parameters changed. Costs the superseded aliases and the parameters
// naming them.
std::size_t model_files_repoint_superseded(ResourceRegistry* registry);
