#include "engine/scene/gltf_gpu.h"

#include <fmt/format.h>

#include "engine/api/asset_capacity.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/model_files.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/mesh_capacity.h"
#include "engine/scene/model_import_gpu.h"
#include "system/data.h"
#include "system/log.h"
#include "system/memory_give_back.h"
#include "system/timer.h"

namespace {

// A texture the resource loader owns (resources_texture_cache_keep): the
// records' shares in it release nothing.
std::shared_ptr<Texture> loader_owned(Texture* texture) {
  return texture ? std::shared_ptr<Texture>(texture, [](Texture*) {}) : nullptr;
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

// The device work of an import's objects gathered: each buffer made is cleared or
// written, and each geometry's record uploaded, by a recording of its own, which
// outside a frame takes a command buffer of the slot and a submission. A model of
// thousands of small meshes (five levels each) would take tens of thousands, and
// the slot keeps every command buffer it ever handed out, with the driver's
// memory for each. While an import runs, one context records them all: the
// frame's root when the import runs inside a frame, else a root of its own, whose
// command buffer goes to the queue every kLevelsPerSubmission levels (the
// commands of one submission stay small) and at the import's end.
constexpr uint32_t kLevelsPerSubmission = 1024;

class ImportRecordings {
 public:
  ImportRecordings() : previous_(current()) {
    begun_ = render_context_begin(&context_);
    current() = this;
  }
  ~ImportRecordings() {
    current() = previous_;
    if (begun_) render_context_end(&context_);
  }
  ImportRecordings(const ImportRecordings&) = delete;
  ImportRecordings& operator=(const ImportRecordings&) = delete;

  // Counts a level made under the innermost import; a root of its own submits
  // what it gathered once the count comes round.
  static void level_made() {
    ImportRecordings* gathering = current();
    if (!gathering || !gathering->begun_ || gathering->context_.root) return;
    if (++gathering->levels_ < kLevelsPerSubmission) return;
    gathering->levels_ = 0;
    render_context_end(&gathering->context_);
    gathering->begun_ = render_context_begin(&gathering->context_);
  }

 private:
  static ImportRecordings*& current() {
    static ImportRecordings* innermost = nullptr;
    return innermost;
  }

  ImportRecordings* previous_;
  RenderContext context_;
  bool begun_ = false;
  uint32_t levels_ = 0;
};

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
    ImportRecordings::level_made();
    // The device holds the level now: its CPU copy goes before the next level's
    // buffers are made, so a model is not held twice over while it loads.
    const uint64_t level_bytes = mesh_footprint_bytes(imported_mesh_footprint(mesh));
    mesh = ImportedMesh{};
    memory_give_back_freed(level_bytes);
  }
  return objects;
}

std::shared_ptr<Texture> gltf_find_texture(const GltfImageImport& image) {
  return image.file ? loader_owned(resources_texture_cache_find(*image.file)) : nullptr;
}

std::shared_ptr<Texture> gltf_build_texture(const GltfImageImport& image) {
  if (std::shared_ptr<Texture> known = gltf_find_texture(image)) {
    return known;
  }
  if (!image.pixels) {
    return nullptr;
  }
  Texture* texture = texture_from_pixels(*image.pixels, image.resource_name);
  if (!texture) {
    return nullptr;
  }
  // A file's texture is the loader's, as an image entry's is, so that entries and
  // model images naming the file share one decode. Without a device to keep it on
  // (or an image held in the glTF file) the record owns it.
  if (image.file && resources_texture_cache_keep(*image.file, texture)) {
    return loader_owned(texture);
  }
  return std::shared_ptr<Texture>(texture, txtRelease);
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

namespace {

// Runs an import into the current registry. A file that shares its name with one
// imported before renames the first's records: what the project's nodes named
// them by then leads to the same models under the first's own names.
template <class Import>
bool import_into_current(const std::string& path, Import&& import) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to import into", path.c_str());
    return false;
  }
  const std::size_t superseded = registry->records.superseded_count();
  bool imported = false;
  {
    const ImportRecordings recordings;
    imported = import(registry);
  }
  if (registry->records.superseded_count() != superseded) model_files_repoint_superseded(registry);
  return imported;
}

}  // namespace

bool gltf_import_file(const std::string& path) {
  return import_into_current(
      path, [&path](ResourceRegistry* registry) { return gltf_import_into(registry, path, gltf_gpu_hooks()); });
}

bool gltf_import_file_parsed(const GltfFile& file, GltfImport* result) {
  return import_into_current(file.path, [&file, result](ResourceRegistry* registry) {
    return gltf_import_parsed(registry, file, gltf_gpu_hooks(), result);
  });
}

bool gltf_reload_objects(const std::string& path) {
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    LOG_ERROR("glTF <%s>: no current project to reload into", path.c_str());
    return false;
  }
  const ImportRecordings recordings;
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
  return dataStat(path, &status) ? resources_texture_cache_find(status.id) : nullptr;
}
