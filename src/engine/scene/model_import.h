// Model files in formats other than glTF, read through Assimp into one CPU
// mesh: every mesh of the file one after the other in a single vertex stream,
// one surface per mesh with the material's diffuse colour and its name (made
// unique). Node hierarchy, transforms, textures, cameras, lights, bones and
// animations of the file are not taken over.
//
// Assimp 5.2.5 as Debian packages it has known heap overflows in some of its
// importers, so only the formats on kModelImportFormats are handed to it, and
// the importer is chosen by the file's extension, never by sniffing the content.
// Assimp reads every file, the model included, through the program's own file
// handler: it serves files from inside the asset base path through the data-file
// layer and reports anything else as missing. (Assimp's in-memory reader is not
// used: when an OBJ's material library is missing, the OBJ reader asks for a
// fallback name that the in-memory reader answers with the OBJ text itself.)
// Files a model refers to (an OBJ's material library) resolve against the
// model's folder.
//
// The material reader of this Assimp version writes through a null pointer on a
// texture statement that comes before the first material, so every text it
// could read as material text (the libraries and the OBJ itself) is checked
// first: a refused library is not served (the model loads without its
// materials), a refused OBJ is not imported.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/imported_mesh.h"

// File extensions (lower case, without the dot) passed to Assimp.
inline constexpr std::array<std::string_view, 2> kModelImportFormats = {"obj", "lwo"};

// True when the path's extension (case-insensitive) is on kModelImportFormats.
bool model_import_format_allowed(std::string_view path);

// Whether Assimp may read `text` as OBJ material text. Lines end where the
// material reader ends them: at a line feed, carriage return, form feed or NUL. A line starting with "newmtl" in its first column
// opens a material (after an optional UTF-8 byte order mark at the start of the
// text); before the first one, a line whose first word starts with "map_",
// "bump", "disp", "norm" or "refl" (any letter case; blanks, control characters
// and non-ASCII bytes before the word are skipped) is a texture statement and
// the text is refused: false, with `line` set to its 1-based number.
bool model_material_text_allowed(std::string_view text, std::size_t* line = nullptr);

// Imports the model file (path relative to the asset base path). Nothing when
// the format is not allowed, the file cannot be read ("Failed to load LWO file
// <%s>") or Assimp returns no scene. The mesh is named after the file name.
std::optional<ImportedMesh> model_import_file(const std::string& path);
