// Model files in formats other than glTF into one CPU mesh: every mesh of the
// file one after the other in a single vertex stream, one surface per mesh with
// the material's diffuse colour and its name (made unique). Node hierarchy,
// transforms, textures, cameras, lights, bones and animations of the file are
// not taken over.
//
// OBJ (with its MTL libraries) is read with tinyobjloader (obj_import.h),
// never by Assimp. The other formats go through Assimp. Assimp 5.2.5 as Debian
// packages it has known heap overflows in some of its importers, so only the
// formats on kModelImportFormats are handed to it, and the importer is chosen
// by the file's extension, never by sniffing the content. Assimp reads every
// file, the model included, through the program's own file handler: it serves
// files from inside the asset base path through the data-file layer and
// reports anything else as missing. Files a model refers to resolve against
// the model's folder.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/import/imported_mesh.h"

// File extensions (lower case, without the dot) the model import reads: "obj"
// with the own OBJ reader, the others through Assimp.
inline constexpr std::array<std::string_view, 2> kModelImportFormats = {"obj", "lwo"};

// True when the path's extension (case-insensitive) is on kModelImportFormats.
bool model_import_format_allowed(std::string_view path);

// Imports the model file (path relative to the asset base path). Nothing when
// the format is not allowed, the file cannot be read ("Failed to load LWO file
// <%s>"), the OBJ reader refuses it, Assimp returns no scene or one of more
// meshes than kImportedMaxSurfaces (one surface each; refused before its
// vertices are copied), or a load stop (system/load_stop.h) is requested by the
// time the file is read; each said in the log. The mesh is named after the file
// name.
std::optional<ImportedMesh> model_import_file(const std::string& path);
