// OBJ models and their MTL material libraries, read with tinyobjloader (the
// Debian package's header, compiled here) instead of the general model
// library: that library's OBJ and MTL readers write through null pointers and
// past stack buffers on malformed text, while this reader keeps everything it
// parses in growable arrays and checks every index here before use.
//
// Only the statements the import uses reach the reader ("v", "vn", "f", "o",
// "g", "usemtl", "mtllib"; in libraries "newmtl" and "Kd"); every other line is
// dropped first. The result matches what the other formats give: every face corner its own
// vertex, polygons split into triangle fans, one surface per object and
// material (in the order they first appear), the material's diffuse colour and
// name on the surface, z turned around and the windings flipped (left-handed),
// and no texture coordinates. Material libraries are read through the
// data-file layer from inside the asset folder only, resolved against the
// model's folder; a library that is missing or refused is replaced by
// "<model name>.mtl" beside the model when that exists. Each library file is
// read once, whatever names lead to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scene/import/imported_mesh.h"

// What an OBJ's lines may ask of its material libraries: different library names
// looked up, library files read, and materials kept from them (a geometry draws
// at most kImportedMaxSurfaces of them). Past a bound the rest is not looked at
// and the model loads with what was read, the faces of a material not read with
// the default material; said once in the log with the count.
inline constexpr std::size_t kObjMaxLibraryNames = 256;
inline constexpr std::size_t kObjMaxLibraryFiles = 64;
inline constexpr std::size_t kObjMaxMaterials = 4096;

// Reads the OBJ text of the model at `path` (relative to the asset base path)
// into positions, normals (when the file has any; `has_normals` says so),
// vertex colours (when every "v" line has them) and surfaces. Bounds are left
// to the caller. Nothing, with a logged reason, when the text cannot be read
// as OBJ, has a face of more than 255 corners, has no triangle or more surfaces
// than kImportedMaxSurfaces (counted before any vertex is made), or when a load
// stop (system/load_stop.h) is requested by the time the text is read.
std::optional<ImportedMesh> obj_read(const std::string& path, std::string_view text, bool* has_normals);
