// Environment maps on the GPU: a Radiance HDR file (equirectangular) becomes a
// filtered cube texture of six 1024 x 1024 rgba16f faces with a full mip chain,
// and a 64-column thumbnail texture for the editor. This is what the resource
// loader's environment-map records are built with; the file is read once for
// both textures.
//
// Main thread only (the face conversion runs on its own worker threads inside
// equirect_to_cubemap).
#pragma once

#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"

struct Texture;

// Roughness added per mip level by the cube filter of loaded maps.
inline constexpr float kEnvmapRoughnessStep = 2.0f;

// A cube texture with the full mip chain from six square faces of one size and
// type, uploaded into layers 0 to 5 and prefiltered. Null (logged) when a face
// is missing, the faces disagree or the texture cannot be made.
Texture* envmap_cube_texture_create(const std::string& name, const std::vector<CpuImagePtr>& faces);

// The editor's preview: a texture named name + " Thumbnail" of 64 columns and
// height x 64 / width rows, resampled from the source. Null (logged) when the
// thumbnail cannot be made.
Texture* envmap_thumbnail_texture_create(const std::string& name, const CpuImage& source);

// Builds the cube map and its thumbnail from an HDR file for the resource loader
// (the file is read once for both). False when the file could not be turned into
// a cube map; the outputs are then untouched.
bool envmap_from_hdr(const std::string& name, const std::string& path, Texture** cubemap, Texture** thumbnail);

// Installs envmap_from_hdr as the resource loader's environment-map hook.
void envmap_install_loader();
