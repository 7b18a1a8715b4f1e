// Per-project resource registries: a map from names to records, in ascending
// byte order of the names, with listeners told when a record is modified or
// replaced.
//
// Ownership: a registry owns every record that one of its adding operations
// (registry_add_*) made, whether the name was free or taken, and frees them when
// it is deleted; taking such a record out of the name map (registry_remove_resource,
// a replacement) leaves it alive until then, since consumers may still hold it.
// Records put in from outside (registry_insert_into, registry_insert) stay their
// maker's: a node that publishes its own record takes it out of the registries
// it put it in before it frees it. What an import makes beside its records and
// hands to them (a glTF file's scene, which its objects point to) is kept with
// registry_keep and freed with the registry, after the records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/resource.h"

class ResourceModifiedListener {
 public:
  virtual void OnResourceModified(Resource* record) = 0;
  virtual ~ResourceModifiedListener() = default;
};

class ResourceReplacedListener {
 public:
  virtual void OnResourceReplaced(Resource* old_record, Resource* new_record) = 0;
  virtual ~ResourceReplacedListener() = default;
};

class ResourceRegistry {
 public:
  ResourceRegistry() = default;
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  std::vector<ResourceModifiedListener*> modified_listeners;
  std::vector<ResourceReplacedListener*> replaced_listeners;
  std::map<std::string, Resource*, std::less<>> records;
  // What imports kept alive for the records (registry_keep); freed after them.
  std::vector<std::shared_ptr<void>> kept;
  // What the adding operations made, listed or not; freed with the registry.
  std::vector<std::unique_ptr<Resource>> owned;
};

// --- Operations on a given registry -------------------------------------------
// Each adding operation makes a new record, owned by the registry (never deleted
// by the caller); when the name is already taken the registry keeps its entry and
// the new record is returned unregistered. With a null registry the record is
// the caller's.
TextureResource* registry_add_texture(ResourceRegistry* registry, const std::string& name, Texture* texture);
EnvmapResource* registry_add_envmap(ResourceRegistry* registry, const std::string& name, Texture* cubemap,
                                    Texture* thumbnail);
SceneUriResource* registry_add_scene_uri(ResourceRegistry* registry, const std::string& name,
                                         const std::string& path);
ObjectResource* registry_add_object_resource(ResourceRegistry* registry, const std::string& name,
                                             std::vector<Object*>&& objects);
GradientResource* registry_add_gradient_to(ResourceRegistry* registry, const std::string& name, Gradient* gradient);
// Keeps something an import made for the registry's records until the registry
// goes. Null registry or null thing: nothing.
void registry_keep(ResourceRegistry* registry, std::shared_ptr<void> thing);
// Inserts an existing record; false when the name was taken (the registry is unchanged).
bool registry_insert_into(ResourceRegistry* registry, const std::string& name, Resource* record);
// Erases the entry that holds the record and, when the registry owns the record,
// frees it (a gradient the record owns with it). False, with the record left
// alone, when the registry does not own it.
bool registry_delete_resource(ResourceRegistry* registry, Resource* record);
// True when the registry holds this very record under its name.
bool registry_holds(const ResourceRegistry* registry, const Resource* record);
// The records of one type, in name order.
std::vector<Resource*> registry_collect_by_type(const ResourceRegistry* registry, int32_t type);
Resource* registry_find(const ResourceRegistry* registry, std::string_view name);

// Listener lists. A listener already in the list is not added again, so every
// event reaches it once.
void registry_add_modified_listener(ResourceRegistry* registry, ResourceModifiedListener* listener);
void registry_add_replaced_listener(ResourceRegistry* registry, ResourceReplacedListener* listener);
// Calls every listener of the list, in registration order.
void registry_notify_modified(ResourceRegistry* registry, Resource* record);
void registry_notify_replaced(ResourceRegistry* registry, Resource* old_record, Resource* new_record);

// --- Operations on the current project's registry -------------------------------
ObjectResource* current_registry_add_object_resource(const std::string& name, std::vector<Object*>&& objects);
GradientResource* registry_add_gradient(const std::string& name, Gradient* gradient);
// Inserts an existing record under the name; a null record does nothing.
void registry_insert(const std::string& name, Resource* record);
// Erases every entry that holds the record, in the current registry, every listed
// project's and the global project's, whichever project is current; the record
// stays alive.
void registry_remove_resource(Resource* record);
// The record or null; a missing name logs "Resource <%s> not found".
Resource* get_by_name(std::string_view name);
// The record or null; missing: no message; another type: a warning.
Resource* get_by_name_type(std::string_view name, int32_t type);
// Layer records (type 14), in name order.
std::vector<Resource*> layer_resources_collect();
// Renames a registered record (see the header comment of the function in the .cpp).
void resource_publish_name(Resource* record, const std::string& new_name);
