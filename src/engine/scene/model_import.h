// Model files in formats other than glTF, read through Assimp into one CPU
// mesh: every mesh of the file one after the other in a single vertex stream,
// one surface per mesh with the material's diffuse colour and its name (made
// unique). Node hierarchy, transforms, textures, cameras, lights, bones and
// animations of the file are not taken over.
//
// Assimp 5.2.5 as Debian packages it has known heap overflows in some of its
// importers, so only the formats on kModelImportFormats are handed to it, and
// the importer is chosen by the file's extension, never by sniffing the content.
// Files a model refers to (an OBJ's material library) are read only from inside
// the asset base path.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/imported_mesh.h"

// File extensions (lower case, without the dot) passed to Assimp.
inline constexpr std::array<std::string_view, 2> kModelImportFormats = {"obj", "lwo"};

// True when the path's extension (case-insensitive) is on kModelImportFormats.
bool model_import_format_allowed(std::string_view path);

// Imports the model file (path relative to the asset base path). Nothing when
// the format is not allowed, the file cannot be read ("Failed to load LWO file
// <%s>") or Assimp returns no scene. The mesh is named after the file name.
std::optional<ImportedMesh> model_import_file(const std::string& path);
