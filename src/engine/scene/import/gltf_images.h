// Images of a glTF file, decoded on the CPU through the program's PNG reader:
// from a buffer view (bounds checked), from an embedded data URI, or from a
// file URI. A file URI is URI-decoded and only its file name is used, looked
// for beside the glTF file; the resulting path must stay inside the asset base
// path. Anything that cannot be read is refused with a logged error and yields
// no pixels.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/image/cpu_image.h"

struct GltfFile;

// What an image's resource name ends in: "images/{0}/{1}" with the image index
// and the image's name, else the URI-decoded file name of its file URI, else
// "<unnamed>". The import puts the file's prefix before it
// (engine/graph/model_files.h).
std::string gltf_image_name_suffix(const GltfFile& file, uint32_t image_index);
// The resource name an image has in the file's name alone: "{0}/{1}" with the
// file's name and gltf_image_name_suffix.
std::string gltf_image_resource_name(const GltfFile& file, uint32_t image_index);

// The path (relative to the asset base path) a file-URI image is read from, ""
// for images held in the file or refused URIs (logged).
std::string gltf_image_source_path(const GltfFile& file, uint32_t image_index);

// Decodes image `image_index` as PNG; a file-URI image from `source_path`, what
// gltf_image_source_path gave for it (its refusal already said when ""). Null,
// with a logged error, when the image is missing, refused or not a readable PNG.
CpuImagePtr gltf_decode_image(const GltfFile& file, uint32_t image_index, const std::string& source_path);
