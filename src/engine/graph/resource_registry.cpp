#include "engine/graph/resource_registry.h"

#include <algorithm>

#include "system/log.h"
#include "engine/graph/project.h"

namespace {

template <class Record>
Record* add_record(ResourceRegistry* registry, const std::string& name, Record* record) {
  record->name = name;
  if (registry) {
    // Owned even when the name is taken: the caller never frees what it got.
    registry->owned.emplace_back(record);
    registry->records.try_emplace(name, record);
  }
  return record;
}

}  // namespace

TextureResource* registry_add_texture(ResourceRegistry* registry, const std::string& name, Texture* texture) {
  auto* record = new TextureResource;
  record->texture = texture;
  return add_record(registry, name, record);
}

EnvmapResource* registry_add_envmap(ResourceRegistry* registry, const std::string& name, Texture* cubemap,
                                    Texture* thumbnail) {
  auto* record = new EnvmapResource;
  record->cubemap = cubemap;
  record->thumbnail = thumbnail;
  return add_record(registry, name, record);
}

SceneUriResource* registry_add_scene_uri(ResourceRegistry* registry, const std::string& name,
                                         const std::string& path) {
  auto* record = new SceneUriResource;
  record->path = path;
  return add_record(registry, name, record);
}

ObjectResource* registry_add_object_resource(ResourceRegistry* registry, const std::string& name,
                                             std::vector<Object*>&& objects) {
  auto* record = new ObjectResource;
  record->objects = std::move(objects);
  return add_record(registry, name, record);
}

GradientResource* registry_add_gradient_to(ResourceRegistry* registry, const std::string& name, Gradient* gradient) {
  auto* record = new GradientResource;
  record->gradient = gradient;
  return add_record(registry, name, record);
}

void registry_keep(ResourceRegistry* registry, std::shared_ptr<void> thing) {
  if (registry && thing) {
    registry->kept.push_back(std::move(thing));
  }
}

bool registry_insert_into(ResourceRegistry* registry, const std::string& name, Resource* record) {
  if (!registry || !record) {
    return false;
  }
  return registry->records.try_emplace(name, record).second;
}

bool registry_delete_resource(ResourceRegistry* registry, Resource* record) {
  if (!registry || !record) {
    return false;
  }
  auto owned = std::find_if(registry->owned.begin(), registry->owned.end(),
                            [record](const std::unique_ptr<Resource>& r) { return r.get() == record; });
  if (owned == registry->owned.end()) {
    return false;
  }
  if (registry_holds(registry, record)) {
    registry->records.erase(record->name);
  }
  registry->owned.erase(owned);
  return true;
}

bool registry_holds(const ResourceRegistry* registry, const Resource* record) {
  if (!registry || !record) {
    return false;
  }
  auto it = registry->records.find(record->name);
  return it != registry->records.end() && it->second == record;
}

std::vector<Resource*> registry_collect_by_type(const ResourceRegistry* registry, int32_t type) {
  std::vector<Resource*> found;
  if (!registry) {
    return found;
  }
  for (const auto& [name, record] : registry->records) {
    if (record && record->type == type) {
      found.push_back(record);
    }
  }
  return found;
}

Resource* registry_find(const ResourceRegistry* registry, std::string_view name) {
  if (!registry) {
    return nullptr;
  }
  auto it = registry->records.find(name);
  return it == registry->records.end() ? nullptr : it->second;
}

void registry_add_modified_listener(ResourceRegistry* registry, ResourceModifiedListener* listener) {
  if (!registry || !listener) {
    return;
  }
  auto& list = registry->modified_listeners;
  if (std::find(list.begin(), list.end(), listener) == list.end()) {
    list.push_back(listener);
  }
}

void registry_add_replaced_listener(ResourceRegistry* registry, ResourceReplacedListener* listener) {
  if (!registry || !listener) {
    return;
  }
  auto& list = registry->replaced_listeners;
  if (std::find(list.begin(), list.end(), listener) == list.end()) {
    list.push_back(listener);
  }
}

void registry_notify_modified(ResourceRegistry* registry, Resource* record) {
  if (!registry) {
    return;
  }
  // Index loop: a listener may register further listeners while it runs.
  for (size_t i = 0; i < registry->modified_listeners.size(); ++i) {
    registry->modified_listeners[i]->OnResourceModified(record);
  }
}

void registry_notify_replaced(ResourceRegistry* registry, Resource* old_record, Resource* new_record) {
  if (!registry) {
    return;
  }
  for (size_t i = 0; i < registry->replaced_listeners.size(); ++i) {
    registry->replaced_listeners[i]->OnResourceReplaced(old_record, new_record);
  }
}

ObjectResource* current_registry_add_object_resource(const std::string& name, std::vector<Object*>&& objects) {
  return registry_add_object_resource(current_registry(), name, std::move(objects));
}

GradientResource* registry_add_gradient(const std::string& name, Gradient* gradient) {
  return registry_add_gradient_to(current_registry(), name, gradient);
}

void registry_insert(const std::string& name, Resource* record) {
  registry_insert_into(current_registry(), name, record);
}

namespace {

void erase_entries_holding(ResourceRegistry* registry, const Resource* record) {
  if (!registry) {
    return;
  }
  for (auto it = registry->records.begin(); it != registry->records.end();) {
    it = it->second == record ? registry->records.erase(it) : std::next(it);
  }
}

}  // namespace

void registry_remove_resource(Resource* record) {
  if (!record) {
    return;
  }
  // A node's record sits in the registry of the project that was current when
  // the node published it, which need not be the current one when the node goes
  // (an editor deleting a node of another project, a project torn down while a
  // different one plays): every listed registry is cleared of it, so none keeps
  // a name pointing at freed memory.
  erase_entries_holding(current_registry(), record);
  for (Project* project : project_list()) {
    if (project && project->registry != current_registry()) {
      erase_entries_holding(project->registry, record);
    }
  }
  if (Project* global = global_project(); global && global->registry != current_registry()) {
    erase_entries_holding(global->registry, record);
  }
}

Resource* get_by_name(std::string_view name) {
  Resource* record = registry_find(current_registry(), name);
  if (!record) {
    std::string text(name);
    LOG_WARN("Resource <%s> not found", text.c_str());
  }
  return record;
}

Resource* get_by_name_type(std::string_view name, int32_t type) {
  Resource* record = registry_find(current_registry(), name);
  if (!record) {
    return nullptr;
  }
  if (record->type != type) {
    std::string text(name);
    LOG_WARN("Resource <%s> found but with different type. Found: %d, requested: %d", text.c_str(), record->type,
             type);
    return nullptr;
  }
  return record;
}

std::vector<Resource*> layer_resources_collect() {
  return registry_collect_by_type(current_registry(), ResourceType::Layer);
}

// Renames a registered record: when an entry exists under the record's current
// name, that entry is erased (whatever it holds), the record takes the new name
// and is stored under it, replacing whatever was there. A record whose current
// name is not a key keeps its name.
void resource_publish_name(Resource* record, const std::string& new_name) {
  ResourceRegistry* registry = current_registry();
  if (!record || !registry) {
    return;
  }
  auto it = registry->records.find(record->name);
  if (it == registry->records.end()) {
    return;
  }
  registry->records.erase(it);
  record->name = new_name;
  registry->records.insert_or_assign(new_name, record);
}
