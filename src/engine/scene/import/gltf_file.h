// glTF 2.0 files (".gltf" with embedded or external buffers, and ".glb"):
// parsing and buffer loading through tinygltf, behind the checks that make a
// model file safe to read as outside input.
//
// - A ".glb" container is checked chunk by chunk before the parser sees it.
// - Every buffer URI is URI-decoded and resolved against the file's folder; it
//   must stay inside the asset base path (model_reference_resolve), or the file
//   is refused. External files are read through the data-file layer, so they are
//   recorded in the asset-use list.
// - The parser never decodes images: embedded (data URI) images keep their
//   encoded bytes, buffer-view images are read later from their buffer view, and
//   images with a file URI keep only the URI (gltf_images.h resolves them).
// - The JSON text is checked for nesting deeper than kGltfMaxJsonDepth before the
//   parser sees it: the parser converts values (such as "extras") recursively,
//   and a few thousand levels overflow the stack.
// - The JSON text's invalid UTF-8 sequences (a name written by a tool that knows
//   no encoding) are read as U+FFFD, said once for the file with their count:
//   the parser would refuse the whole file, and every name the import keeps
//   (nodes, meshes, materials, animations, images) is valid text.
// - The asset version must be 2.x (and a minimum version, when given, 2.0);
//   other versions are refused with the version in the log.
// - The node hierarchy is checked: children and node references in range, one
//   parent at most, no cycles.
// - The reads the importer will make (every read attribute and index accessor of
//   every primitive, skin inverse bind matrices, the key times and values of
//   every animation channel) are added up; a file whose reads would take more
//   than kGltfMaxFileAccessorValues (gltf_accessor.h) is refused before
//   anything is read.
//
// Accessors, buffer views and index values are checked where they are read
// (gltf_accessor.h), so that one bad primitive, image or channel is refused on
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Deepest nesting of JSON arrays and objects accepted in a glTF file. The glTF
// structure itself, extensions on textures of materials included, stays within
// about ten levels; the rest is room for "extras", and all of it is far below
// the depth at which the parser's recursion exhausts a thread's stack (a few
// thousand levels under sanitizers).
inline constexpr std::size_t kGltfMaxJsonDepth = 64;

namespace tinygltf {
class Model;
}

struct GltfFile {
  std::string path;       // relative to the asset base path
  std::string file_name;  // the part of the path after its last '/'
  std::string folder;     // the part before its last '/', "" when there is none
  std::unique_ptr<tinygltf::Model> model;

  GltfFile();
  ~GltfFile();
  GltfFile(GltfFile&&) noexcept;
  GltfFile& operator=(GltfFile&&) noexcept;
};

// Loads the file (path relative to the asset base path) and its buffers and
// checks it. False, with a logged error naming the file and the reason, when the
// file cannot be read, parsed or its buffers loaded, when its JSON nests too
// deeply, it is not glTF 2.x, its hierarchy is broken or its reads would pass
// the budget.
bool gltf_file_load(const std::string& path, GltfFile* out);

// The same for file contents already in memory; `path` names the file (its
// folder is where buffer URIs resolve). A ".glb" is recognised by its magic
// "glTF", anything else is parsed as JSON.
bool gltf_file_parse(const std::string& path, const uint8_t* bytes, std::size_t size, GltfFile* out);

// The deepest nesting of arrays and objects in a JSON text, counting brackets
// outside strings (a string ends at a quote not escaped by a backslash). Only
// brackets are looked at; the text is not otherwise checked.


// Values the importer's reads of the file would take together (see above).
uint64_t gltf_planned_accessor_values(const tinygltf::Model& model);
