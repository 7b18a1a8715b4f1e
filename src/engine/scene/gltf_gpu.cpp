#include "engine/scene/gltf_gpu.h"

#include <fmt/format.h>

#include "engine/api/asset_capacity.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/model_import_gpu.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/memory_give_back.h"
#include "system/timer.h"

namespace {

// The texture of each file that glTF images read through a file URI, for one
// device, by the file their paths lead to: every image naming the file, in this
// file, another file or another project, reuses it. The cache and every record of
// the texture share in owning it; the cache lets go with the device's state, so a
// later device reads its images again, and at the release of the process state
// (the projects whose imports filled it go then too).
struct GltfImageCache : DeviceState {
  HashMap<DataFileId, std::shared_ptr<Texture>> textures;
};

std::shared_ptr<Texture> cached_image(const DataFileId& file) {
  const GltfImageCache* cache = device_state_find<GltfImageCache>();
  if (!cache) {
    return nullptr;
  }
  auto it = cache->textures.find(file);
  return it == cache->textures.end() ? nullptr : it->second;
}

Texture* texture_from_pixels(const CpuImage& pixels, const std::string& name) {
  // A full mip chain only where the downsampler can fill it; any other image type
  // keeps one level, so no level is ever sampled unfilled.
  const bool with_mips = mip_program_format(pixels.image_type) != nullptr;
  const int32_t width = static_cast<int32_t>(pixels.width);
  const int32_t height = static_cast<int32_t>(pixels.height);
  if (!texture_capacity_admit(name, pixels.width, pixels.height, 1, pixels.image_type, with_mips)) {
    return nullptr;
  }
  Texture* texture = with_mips ? txtCreateWithMips(name, kTextureKind2D, width, height, pixels.image_type)
                               : txtCreate(name, kTextureKind2D, width, height, pixels.image_type);
  if (!texture || texture->id == 0) {
    LOG_ERROR("glTF image <%s>: no texture of %u x %u (image type %d)", name.c_str(), pixels.width, pixels.height,
              pixels.image_type);
    txtRelease(texture);
    return nullptr;
  }
  txtUpdate(texture, &pixels, 0);
  if (with_mips) {
    txtGenerateMipmaps(texture);
  }
  txtSetName(texture, name);
  // As for textures from image files: the flags tell later users what it holds.
  if (pixels.image_type == IMAGE_TYPE_RGBA8 || pixels.image_type == IMAGE_TYPE_RGB8) {
    texture->colour_image = 1;
    texture->sampled_only = 1;
  }
  return texture;
}

}  // namespace

std::vector<Object*> gltf_build_objects(ImportedObject& object) {
  std::vector<Object*> objects;
  for (std::size_t level = 0; level < object.levels.size(); ++level) {
    ImportedMesh& mesh = object.levels[level];
    Object* built = imported_mesh_create_object(mesh, fmt::format("{0} level {1}", mesh.name, level));
    if (!built) {
      LOG_ERROR("glTF mesh <%s>: level of detail %zu could not be made; %zu levels kept", mesh.name.c_str(), level,
                objects.size());
      break;
    }
    objects.push_back(built);
    // The device holds the level now: its CPU copy goes before the next level's
    // buffers are made, so a model is not held twice over while it loads.
    mesh = ImportedMesh{};
    memory_give_back();
  }
  return objects;
}

std::shared_ptr<Texture> gltf_find_texture(const GltfImageImport& image) {
  return image.file ? cached_image(*image.file) : nullptr;
}

std::shared_ptr<Texture> gltf_build_texture(const GltfImageImport& image) {
  if (std::shared_ptr<Texture> known = gltf_find_texture(image)) {
    return known;
  }
  if (!image.pixels) {
    return nullptr;
  }
  std::shared_ptr<Texture> texture(texture_from_pixels(*image.pixels, image.resource_name), txtRelease);
  // The cache is made only now, after the texture: it then goes before whatever
  // making the texture installed for the device's shutdown. Without a device
  // nothing is cached.
  if (texture && image.file) {
    if (GltfImageCache* cache = device_state_tied<GltfImageCache>()) {
      cache->textures[*image.file] = texture;
    }
  }
  return texture;
}

void gltf_attach_scene_to_levels(ObjectResource* record, GltfScene* scene) {
  if (!record) {
    return;
  }
  for (Object* object : record->objects) {
    if (object) {
      object->gltf_scene = scene;
    }
  }
}

GltfImportHooks gltf_gpu_hooks() {
  GltfImportHooks hooks;
  hooks.build_objects = gltf_build_objects;
  hooks.release_object = object_destroy_with_geometry;
  hooks.attach_scene = gltf_attach_scene_to_levels;
  hooks.build_texture = gltf_build_texture;
  hooks.find_texture = gltf_find_texture;
  return hooks;
}

bool gltf_import_file(const std::string& path) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to import into", path.c_str());
    return false;
  }
  return gltf_import_into(registry, path, gltf_gpu_hooks());
}

bool gltf_reload_objects(const std::string& path) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to reload into", path.c_str());
    return false;
  }
  return gltf_reload_objects_into(registry, path, gltf_gpu_hooks());
}

void gltf_gpu_install_resource_hooks() {
  ResourceLoadHooks& hooks = resource_load_hooks();
  hooks.gltf_import = [](const std::string& path) { gltf_import_file(path); };
  hooks.object_import = model_import_object_hook;
  hooks.object_release = object_destroy_with_geometry;
}

Texture* gltf_image_cache_find(const std::string& path) {
  DataStat status;
  return dataStat(path, &status) ? cached_image(status.id).get() : nullptr;
}

void gltf_image_cache_clear() { device_state_drop<GltfImageCache>(); }
