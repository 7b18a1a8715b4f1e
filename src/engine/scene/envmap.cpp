/*
 * Builds GPU environment maps from an HDR file: the file is decoded once, turned into six cube
 * faces, uploaded and prefiltered, and the same decoded image is then shrunk to a preview. The
 * faces are validated before a texture is made, and a texture that fails is released on the spot.
 * A missing cube fails the whole load, a missing preview does not.
 */
#include "engine/scene/envmap.h"

#include "engine/api/image/image_files.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/envmap_filter.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/resources_file.h"
#include "engine/api/image/envmap_convert.h"
#include "system/log.h"

namespace {

bool faces_usable(const std::string& name, const std::vector<CpuImagePtr>& faces) {
  if (faces.size() != 6) {
    LOG_ERROR("Cube map <%s>: %zu faces given, 6 needed", name.c_str(), faces.size());
    return false;
  }
  const CpuImage* first = faces[0].get();
  for (const CpuImagePtr& face : faces) {
    if (!face || !face->pixels) {
      LOG_ERROR("Cube map <%s>: a face is missing", name.c_str());
      return false;
    }
    // All faces are held against face 0, because the cube is created from the size and type of
    // that face alone.
    if (face->width != first->width || face->height != first->height || face->image_type != first->image_type ||
        face->width != face->height) {
      LOG_ERROR("Cube map <%s>: faces must be square and alike (%u x %u type %d against %u x %u type %d)", name.c_str(),
                face->width, face->height, face->image_type, first->width, first->height, first->image_type);
      return false;
    }
  }
  return true;
}

}  // namespace

Texture* envmap_cube_texture_create(const std::string& name, const std::vector<CpuImagePtr>& faces) {
  if (!faces_usable(name, faces)) {
    return nullptr;
  }
  const CpuImage& first = *faces[0];
  Texture* cube = txtCreateWithMips(name, kTextureKindCube, static_cast<int32_t>(first.width),
                                    static_cast<int32_t>(first.height), first.image_type);
  // Creation reports failure through id 0 on a Texture that still exists, so it has to be released
  // before null is returned.
  if (cube->id == 0) {
    LOG_ERROR("Cube map <%s> could not be made", name.c_str());
    txtRelease(cube);
    return nullptr;
  }
  for (int32_t layer = 0; layer < 6; ++layer) {
    txtUpdate(cube, faces[static_cast<size_t>(layer)].get(), layer);
  }
  // Prefiltering works from the uploaded faces, so it comes after all six layers.
  txtFilterCubemap(cube, kEnvmapRoughnessStep);
  return cube;
}

Texture* envmap_thumbnail_texture_create(const std::string& name, const CpuImage& source) {
  // A 2048 x 1024 source gives 32 rows. Zero rows skips the resampling and ends in the same error
  // as a failed one.
  const uint32_t rows = envmap_thumbnail_rows(source.width, source.height);
  CpuImagePtr thumbnail = rows > 0 ? image_create_thumbnail(source, rows) : nullptr;
  if (!thumbnail) {
    LOG_ERROR("No thumbnail for <%s> (%u x %u)", name.c_str(), source.width, source.height);
    return nullptr;
  }
  Texture* texture = txtCreate(name + " Thumbnail", kTextureKind2D, static_cast<int32_t>(thumbnail->width),
                               static_cast<int32_t>(thumbnail->height), thumbnail->image_type);
  if (texture->id == 0) {
    LOG_ERROR("Thumbnail texture of <%s> could not be made", name.c_str());
    txtRelease(texture);
    return nullptr;
  }
  txtUpdate(texture, thumbnail.get(), 0);
  return texture;
}

bool envmap_from_hdr(const std::string& name, const std::string& path, Texture** cubemap, Texture** thumbnail) {
  CpuImagePtr source = GFXAPI::imgLoadTypeHDR(path, IMAGE_TYPE_RGB32F);
  if (!source) {
    return false;
  }
  std::vector<CpuImagePtr> faces = equirect_to_cubemap(*source);
  Texture* cube = envmap_cube_texture_create(name, faces);
  if (!cube) {
    return false;
  }
  // The faces are not read again. At 1024 x 1024 texels of 8 bytes the six take 48 MiB, which is
  // given back before the preview is made.
  faces.clear();
  txtSetName(cube, name);
  // A preview that fails is handed out as null and the load still returns true, so callers have to
  // accept a cube without a thumbnail.
  Texture* preview = envmap_thumbnail_texture_create(name, *source);
  if (cubemap) {
    *cubemap = cube;
  }
  if (thumbnail) {
    *thumbnail = preview;
  }
  return true;
}

void envmap_install_loader() { resource_load_hooks().envmap_from_hdr = envmap_from_hdr; }
