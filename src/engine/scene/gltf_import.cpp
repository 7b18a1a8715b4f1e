#include "engine/scene/gltf_import.h"

#include <fmt/format.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/graph/model_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_images.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/gltf_scene.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/memory_give_back.h"
#include "system/strings.h"

namespace {

// The record the file's last import kept at place `index` of its meshes (or
// images), while that place still has the suffix and the record is in place
// (model_file_own_record): never a resource of the name that the file did not
// make. Null when there is none: the import makes it.
Resource* own_record(const ResourceRegistry* registry, const ModelFile* known, bool mesh, uint32_t index,
                     const std::string& suffix) {
  if (!registry || !known) return nullptr;
  const std::vector<std::string>& suffixes = mesh ? known->meshes : known->images;
  const std::vector<Resource*>& records = mesh ? known->mesh_records : known->image_records;
  if (index >= suffixes.size() || index >= records.size() || suffixes[index] != suffix) return nullptr;
  return model_file_own_record(registry, *known, records[index], suffix);
}

ObjectResource* registered_object(const ResourceRegistry* registry, const ModelFile* known, uint32_t index,
                                  const std::string& suffix) {
  Resource* record = own_record(registry, known, true, index, suffix);
  return record && record->type == ResourceType::Object ? static_cast<ObjectResource*>(record) : nullptr;
}

TextureResource* registered_texture(const ResourceRegistry* registry, const ModelFile* known, uint32_t index,
                                    const std::string& suffix) {
  Resource* record = own_record(registry, known, false, index, suffix);
  return record && record->type == ResourceType::Texture ? static_cast<TextureResource*>(record) : nullptr;
}

// A record the registry could not list under its name (a resource the file did
// not make holds it, and keeps it) is still the registry's, but nothing finds it
// by that name: said.
template <class Record>
Record* say_unlisted(ResourceRegistry* registry, Record* record, const std::string& path) {
  if (registry && !registry_holds(registry, record)) {
    LOG_ERROR(
        "glTF <%s>: the name <%s> is held by another resource, which keeps it; this file's record is not listed "
        "under it",
        text_shown(path).c_str(), text_shown(record->name).c_str());
  }
  return record;
}

// A new record of the registry (listed unless the name is taken), the file's.
ObjectResource* make_object_record(ResourceRegistry* registry, const ModelFile* known, const std::string& name,
                                   ImportedObject& object, const GltfImportHooks& hooks) {
  std::vector<Object*> objects;
  if (hooks.build_objects) {
    objects = hooks.build_objects(object);
  }
  ObjectResource* record = registry_add_object_resource(registry, name, std::move(objects));
  record->release_object = hooks.release_object;
  record->model_file = known;
  return record;
}

// Which file a path leads to, and the path folded (as given when it does not fold).
struct FileKey {
  std::optional<DataFileId> id;
  std::string folded;
};

FileKey file_key(const std::string& path) {
  FileKey key;
  key.folded = dataFoldPath(path).value_or(path);
  DataStat status;
  if (dataStat(path, &status) && !status.is_directory) key.id = status.id;
  return key;
}

// The import of a file whose every record the registry holds: nothing is read,
// the path's names are added to the records, and the result lists them.
void reuse_import(ResourceRegistry* registry, ModelFile* known, const std::string& folded, GltfImport* result) {
  model_file_spelled(registry, known, folded);
  if (!result) return;
  GltfImport import;
  for (uint32_t i = 0; i < known->meshes.size(); ++i) {
    GltfMeshImport& mesh = import.meshes.emplace_back();
    mesh.index = i;
    if (known->meshes[i].empty()) continue;
    mesh.resource_name = model_file_record_name(*known, known->meshes[i]);
    mesh.record = registered_object(registry, known, i, known->meshes[i]);
  }
  for (uint32_t i = 0; i < known->images.size(); ++i) {
    GltfImageImport& image = import.images.emplace_back();
    image.index = i;
    image.resource_name = model_file_record_name(*known, known->images[i]);
    image.record = registered_texture(registry, known, i, known->images[i]);
  }
  import.scene = known->scene;
  *result = std::move(import);
}

// Each image gets its record; an image whose file an image before it in this
// import read (the same path, or another path to the same file) shares that
// image's texture without a decode of its own, and one whose file's texture the
// hooks know is not decoded at all. A load stop raised before an image's decode
// ends the images there: it and those after it get no record (said).
void import_images(ResourceRegistry* registry, const ModelFile* known, const GltfFile& file,
                   const GltfImportHooks& hooks, const std::vector<std::string>& suffixes,
                   const std::vector<std::string>& names, std::vector<GltfImageImport>* images) {
  const std::size_t count = file.model->images.size();
  // The first image made here that read each path, and each file, by its place
  // in `images`.
  HashMap<std::string, std::size_t> first_of_path;
  HashMap<DataFileId, std::size_t> first_of_file;
  for (uint32_t i = 0; i < count; ++i) {
    GltfImageImport image;
    image.index = i;
    image.resource_name = names[i];
    if (TextureResource* existing = registered_texture(registry, known, i, suffixes[i])) {
      image.record = existing;
      images->push_back(std::move(image));
      continue;
    }
    if (load_stop_requested()) {
      LOG_INFO(
          "glTF <%s>: import stopped (interrupted) before image %u of %zu; it and the images after it are "
          "left out",
          file.path.c_str(), i, count);
      return;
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
    image.record =
        say_unlisted(registry, registry_add_texture(registry, image.resource_name, texture.get()), file.path);
    image.record->shared_texture = std::move(texture);
    image.record->model_file = known;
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
  const FileKey key = file_key(file.path);
  ModelFile* known = model_file_find(registry, key.id, key.folded);
  if (known && model_file_complete(registry, *known)) {
    reuse_import(registry, known, key.folded, result);
    return true;
  }
  if (registry && !known) {
    known = model_file_add(registry, key.id, key.folded);
  }
  // The names this file's records take: the registry's choice of prefix for the
  // file, or the file's name without a registry.
  const std::string prefix = known ? known->prefix : file.file_name;
  std::vector<std::string> mesh_suffixes(model.meshes.size());
  std::vector<std::string> image_suffixes(model.images.size());
  std::vector<std::string> image_names(model.images.size());
  for (uint32_t i = 0; i < model.meshes.size(); ++i) mesh_suffixes[i] = gltf_mesh_name_suffix(file, i);
  for (uint32_t i = 0; i < model.images.size(); ++i) {
    image_suffixes[i] = gltf_image_name_suffix(file, i);
    image_names[i] = prefix + "/" + image_suffixes[i];
  }
  GltfImport import;

  // Meshes: reuse the records this file made before, read the rest.
  std::vector<uint32_t> to_load;
  import.meshes.resize(model.meshes.size());
  for (uint32_t i = 0; i < model.meshes.size(); ++i) {
    GltfMeshImport& mesh = import.meshes[i];
    mesh.index = i;
    mesh.resource_name = prefix + "/" + mesh_suffixes[i];
    mesh.record = registered_object(registry, known, i, mesh_suffixes[i]);
    if (!mesh.record) {
      to_load.push_back(i);
    }
  }
  // Each mesh's record is made as soon as the mesh is read, so that the import
  // holds one mesh's CPU levels at a time. Where the hooks make objects of the
  // levels the record holds them, and the result names the record; only an
  // import that makes none hands the levels it read to the result.
  cgltf_load_each(file, to_load, [&](uint32_t index, ImportedObject& object) {
    GltfMeshImport& mesh = import.meshes[index];
    mesh.record =
        say_unlisted(registry, make_object_record(registry, known, mesh.resource_name, object, hooks), file.path);
    mesh.created = true;
    if (result && !hooks.build_objects) {
      mesh.object = std::move(object);
    }
  });
  // A mesh refused for what it holds has no record and never will: the file's
  // names leave it out, so a later spelling of the file does not read it again.
  // After a load stop the names stay whole: what was left out is read by the next
  // import.
  const bool stopped = load_stop_requested();
  for (uint32_t i = 0; i < model.meshes.size(); ++i) {
    if (!import.meshes[i].record && !stopped) mesh_suffixes[i].clear();
  }

  import_images(registry, known, file, hooks, image_suffixes, image_names, &import.images);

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
  if (known) {
    // The records are the file's by place: its next import reuses, and a second
    // file of its name renames, these and nothing else.
    known->mesh_records.assign(model.meshes.size(), nullptr);
    for (const GltfMeshImport& mesh : import.meshes) known->mesh_records[mesh.index] = mesh.record;
    known->image_records.assign(model.images.size(), nullptr);
    for (const GltfImageImport& image : import.images) known->image_records[image.index] = image.record;
    known->meshes = std::move(mesh_suffixes);
    known->images = std::move(image_suffixes);
    known->scene = scene;
    known->complete_at.reset();  // its names may be others now
    model_file_spelled(registry, known, key.folded);
  }
  if (result) {
    *result = std::move(import);
  }
  return true;
}

bool gltf_import_into(ResourceRegistry* registry, const std::string& path, const GltfImportHooks& hooks,
                      GltfImport* result) {
  // A file the registry holds whole is not read again, whatever names it.
  if (registry) {
    const FileKey key = file_key(path);
    ModelFile* known = model_file_find(registry, key.id, key.folded);
    if (known && model_file_complete(registry, *known)) {
      reuse_import(registry, known, key.folded, result);
      return true;
    }
  }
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
  const FileKey key = file_key(path);
  ModelFile* known = model_file_find(registry, key.id, key.folded);
  if (!known) {
    return true;  // nothing of the file is registered
  }
  // The file's own records listed under their names: one left unlisted (another
  // resource holds its name) is nobody's to replace.
  const auto listed_record = [&](uint32_t index) -> ObjectResource* {
    if (index >= known->meshes.size() || known->meshes[index].empty()) return nullptr;
    ObjectResource* record = registered_object(registry, known, index, known->meshes[index]);
    return record && registry_holds(registry, record) ? record : nullptr;
  };
  std::vector<uint32_t> listed;
  for (uint32_t i = 0; i < file.model->meshes.size() && i < known->meshes.size(); ++i) {
    if (listed_record(i)) listed.push_back(i);
  }
  std::map<uint32_t, ImportedObject> loaded = cgltf_load_objects(file, listed);
  for (auto& [index, object] : loaded) {
    const std::string name = model_file_record_name(*known, known->meshes[index]);
    ObjectResource* old_record = listed_record(index);
    std::vector<RegistryRecords::Alias> aliases;
    if (old_record) {
      aliases = registry->records.aliases_of(old_record);
      registry->records.erase(name);  // the registry keeps it alive for its holders
    }
    ObjectResource* new_record = make_object_record(registry, known, name, object, hooks);
    if (index < known->mesh_records.size()) known->mesh_records[index] = new_record;
    // Every other name of the old record leads to the new one.
    for (const RegistryRecords::Alias& alias : aliases) {
      registry->records.add_alias(alias.name, new_record, alias.superseded);
    }
    registry_notify_replaced(registry, old_record, new_record);
  }
  return true;
}
