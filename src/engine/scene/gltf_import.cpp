#include "engine/scene/gltf_import.h"

#include <fmt/format.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_images.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/gltf_scene.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/memory_give_back.h"

namespace {

ObjectResource* registered_object(ResourceRegistry* registry, const std::string& name) {
  Resource* record = registry_find(registry, name);
  return record && record->type == ResourceType::Object ? static_cast<ObjectResource*>(record) : nullptr;
}

TextureResource* registered_texture(ResourceRegistry* registry, const std::string& name) {
  Resource* record = registry_find(registry, name);
  return record && record->type == ResourceType::Texture ? static_cast<TextureResource*>(record) : nullptr;
}

// A new record of the registry (listed unless the name is taken).
ObjectResource* make_object_record(ResourceRegistry* registry, const std::string& name, ImportedObject& object,
                                   const GltfImportHooks& hooks) {
  std::vector<Object*> objects;
  if (hooks.build_objects) {
    objects = hooks.build_objects(object);
  }
  ObjectResource* record = registry_add_object_resource(registry, name, std::move(objects));
  record->release_object = hooks.release_object;
  return record;
}

// Each image gets its record; an image whose file an image before it in this
// import read (the same path, or another path to the same file) shares that
// image's texture without a decode of its own, and one whose file's texture the
// hooks know is not decoded at all.
void import_images(ResourceRegistry* registry, const GltfFile& file, const GltfImportHooks& hooks,
                   std::vector<GltfImageImport>* images) {
  const std::size_t count = file.model->images.size();
  // The first image made here that read each path, and each file, by its place
  // in `images`.
  HashMap<std::string, std::size_t> first_of_path;
  HashMap<DataFileId, std::size_t> first_of_file;
  for (uint32_t i = 0; i < count; ++i) {
    GltfImageImport image;
    image.index = i;
    image.resource_name = gltf_image_resource_name(file, i);
    if (TextureResource* existing = registered_texture(registry, image.resource_name)) {
      LOG_INFO("%s", fmt::format("Texture {0} was already loaded. Skipping", image.resource_name).c_str());
      image.record = existing;
      images->push_back(std::move(image));
      continue;
    }
    image.source_path = gltf_image_source_path(file, i);
    std::optional<std::size_t> same;
    if (!image.source_path.empty()) {
      const auto [by_path, new_path] = first_of_path.try_emplace(image.source_path, images->size());
      DataStat status;
      if (!new_path) {
        same = by_path->second;
      } else if (dataStat(image.source_path, &status) && !status.is_directory) {
        image.file = status.id;
        const auto [by_file, new_file] = first_of_file.try_emplace(status.id, images->size());
        if (!new_file) {
          same = by_file->second;
        }
      }
    }
    std::shared_ptr<Texture> texture;
    if (same) {
      const GltfImageImport& first = (*images)[*same];
      image.file = first.file;
      texture = first.record ? first.record->shared_texture : nullptr;
    } else {
      if (image.file && hooks.find_texture) {
        texture = hooks.find_texture(image);
      }
      if (!texture) {
        image.pixels = gltf_decode_image(file, i, image.source_path);
        texture = hooks.build_texture ? hooks.build_texture(image) : nullptr;
      }
    }
    image.record = registry_add_texture(registry, image.resource_name, texture.get());
    image.record->shared_texture = std::move(texture);
    image.created = true;
    images->push_back(std::move(image));
  }
}

}  // namespace

void gltf_attach_scene(ObjectResource* record, GltfScene* scene) {
  if (record && !record->objects.empty() && record->objects.front()) {
    record->objects.front()->gltf_scene = scene;
  }
}

bool gltf_import_parsed(ResourceRegistry* registry, const GltfFile& file, const GltfImportHooks& hooks,
                        GltfImport* result) {
  if (!file.model) {
    return false;
  }
  const tinygltf::Model& model = *file.model;
  GltfImport import;

  // Meshes: reuse what the registry holds, read the rest.
  std::vector<uint32_t> to_load;
  import.meshes.resize(model.meshes.size());
  for (uint32_t i = 0; i < model.meshes.size(); ++i) {
    GltfMeshImport& mesh = import.meshes[i];
    mesh.index = i;
    mesh.resource_name = gltf_mesh_resource_name(file, i);
    mesh.record = registered_object(registry, mesh.resource_name);
    if (!mesh.record) {
      to_load.push_back(i);
    }
  }
  std::map<uint32_t, ImportedObject> loaded = cgltf_load_objects(file, to_load);
  for (auto& [index, object] : loaded) {
    GltfMeshImport& mesh = import.meshes[index];
    if (result) {
      mesh.object = object;  // the hooks may free the levels as they make their objects
    }
    mesh.record = make_object_record(registry, mesh.resource_name, object, hooks);
    mesh.created = true;
    object = ImportedObject{};
  }

  import_images(registry, file, hooks, &import.images);

  auto* scene = new GltfScene;
  if (registry) {
    registry_keep(registry, std::shared_ptr<GltfScene>(scene));
  }
  gltf_build_scene(file, scene);
  for (GltfNode* node : scene->nodes) {
    if (node->mesh >= 0) {
      node->object = import.meshes[node->mesh].record;
    }
  }
  import.scene = scene;
  if (hooks.attach_scene) {
    for (const GltfMeshImport& mesh : import.meshes) {
      if (mesh.record) {
        hooks.attach_scene(mesh.record, scene);
      }
    }
  }
  if (result) {
    *result = std::move(import);
  }
  return true;
}

bool gltf_import_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks,
                      GltfImport* result) {
  GltfFile file;
  if (!gltf_file_load(path, &file)) {
    return false;
  }
  const bool ok = gltf_import_parsed(registry, file, hooks, result);
  // The file's buffers, with the pages they and the import's steps freed.
  file = GltfFile{};
  memory_give_back();
  return ok;
}

bool gltf_reload_objects_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks) {
  GltfFile file;
  if (!gltf_file_load(path, &file)) {
    return false;
  }
  std::vector<uint32_t> listed;
  for (uint32_t i = 0; i < file.model->meshes.size(); ++i) {
    if (registered_object(registry, gltf_mesh_resource_name(file, i))) {
      listed.push_back(i);
    }
  }
  std::map<uint32_t, ImportedObject> loaded = cgltf_load_objects(file, listed);
  for (auto& [index, object] : loaded) {
    const std::string name = gltf_mesh_resource_name(file, index);
    ObjectResource* old_record = registered_object(registry, name);
    if (old_record) {
      registry->records.erase(name);  // the registry keeps it alive for its holders
    }
    ObjectResource* new_record = make_object_record(registry, name, object, hooks);
    registry_notify_replaced(registry, old_record, new_record);
  }
  return true;
}
