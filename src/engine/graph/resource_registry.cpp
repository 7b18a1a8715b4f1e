#include "engine/graph/resource_registry.h"

#include <algorithm>

#include <absl/container/btree_set.h>
#include <absl/container/inlined_vector.h>

#include "engine/graph/model_files.h"
#include "engine/graph/project.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

struct RegistryRecords::Indexes {
  struct ByName {
    bool operator()(const const_iterator& a, const const_iterator& b) const { return a->first < b->first; }
  };
  // A record's entries, and its type as it was when it was put in: taking an
  // entry out never reads the record, which may be gone by then (a registry
  // that only held it).
  struct Held {
    int32_t type = 0;
    absl::InlinedVector<const_iterator, 1> entries;
    std::vector<std::string> aliases;  // in the order they were added
  };
  struct AliasOf {
    Resource* record = nullptr;
    bool superseded = false;
  };
  // Map iterators stay valid until their entry is erased, which takes them out
  // of both indexes first.
  HashMap<const Resource*, Held> by_record;
  HashMap<int32_t, absl::btree_set<const_iterator, ByName>> by_type;
  HashMap<std::string, AliasOf> aliases;
  absl::btree_set<std::string> superseded;
};

namespace {

// Every change of any registry takes the next number, so that a registry's
// generation names one state of that registry and never a state of another one
// made later at the same address.
struct RegistryChanges {
  uint64_t count = 0;
};

uint64_t registry_change_next() { return ++process_state<RegistryChanges>().count; }

}  // namespace

RegistryRecords::RegistryRecords() : indexes_(std::make_unique<Indexes>()), generation_(registry_change_next()) {}
RegistryRecords::~RegistryRecords() = default;

void RegistryRecords::index(const_iterator entry) {
  const Resource* record = entry->second;
  if (!record) return;
  auto [held, fresh] = indexes_->by_record.try_emplace(record);
  if (fresh) held->second.type = record->type;
  held->second.entries.push_back(entry);
  indexes_->by_type[held->second.type].insert(entry);
}

void RegistryRecords::unindex(const_iterator entry) {
  auto held = indexes_->by_record.find(entry->second);
  if (held == indexes_->by_record.end()) return;
  if (auto typed = indexes_->by_type.find(held->second.type); typed != indexes_->by_type.end()) {
    typed->second.erase(entry);
    if (typed->second.empty()) indexes_->by_type.erase(typed);
  }
  auto& entries = held->second.entries;
  entries.erase(std::find(entries.begin(), entries.end(), entry));
  if (entries.empty()) {
    // Its other names go with its last entry: none may lead to a record the
    // registry no longer holds.
    for (const std::string& alias : held->second.aliases) {
      indexes_->aliases.erase(alias);
      indexes_->superseded.erase(alias);
    }
    indexes_->by_record.erase(held);
  }
}

std::pair<RegistryRecords::const_iterator, bool> RegistryRecords::try_emplace(const std::string& name,
                                                                              Resource* record) {
  auto [entry, fresh] = map_.try_emplace(name, record);
  if (fresh) {
    index(entry);
    generation_ = registry_change_next();
  }
  return {entry, fresh};
}

void RegistryRecords::insert_or_assign(const std::string& name, Resource* record) {
  auto entry = map_.find(name);
  if (entry == map_.end()) {
    try_emplace(name, record);
    return;
  }
  if (entry->second == record) return;
  unindex(entry);
  entry->second = record;
  index(entry);
  generation_ = registry_change_next();
  erasures_ = generation_;
}

RegistryRecords::const_iterator RegistryRecords::erase(const_iterator entry) {
  unindex(entry);
  generation_ = registry_change_next();
  erasures_ = generation_;
  return map_.erase(entry);
}

size_t RegistryRecords::erase(std::string_view name) {
  auto entry = map_.find(name);
  if (entry == map_.end()) return 0;
  erase(entry);
  return 1;
}

bool RegistryRecords::rename(std::string_view from, const std::string& to) {
  auto entry = map_.find(from);
  if (entry == map_.end()) return false;
  Resource* record = entry->second;
  if (auto alias = indexes_->aliases.find(to); alias != indexes_->aliases.end()) {
    if (alias->second.record != record) return false;
    erase_alias(to);  // the record's own alias becomes its entry
  }
  // The new entry first: the record keeps an entry throughout, and so its aliases.
  if (!try_emplace(to, record).second) return false;
  erase(entry);
  return true;
}

bool RegistryRecords::add_alias(const std::string& name, Resource* record, bool superseded) {
  auto held = indexes_->by_record.find(record);
  if (!record || held == indexes_->by_record.end() || map_.contains(name)) return false;
  auto [alias, fresh] = indexes_->aliases.try_emplace(name, Indexes::AliasOf{record, superseded});
  if (!fresh && alias->second.record != record) return false;
  if (fresh) held->second.aliases.push_back(name);
  if (superseded && !alias->second.superseded) alias->second.superseded = true;
  if (alias->second.superseded) indexes_->superseded.insert(name);
  generation_ = registry_change_next();
  return true;
}

bool RegistryRecords::erase_alias(std::string_view name) {
  auto alias = indexes_->aliases.find(absl::string_view(name.data(), name.size()));
  if (alias == indexes_->aliases.end()) return false;
  if (auto held = indexes_->by_record.find(alias->second.record); held != indexes_->by_record.end()) {
    auto& names = held->second.aliases;
    if (auto listed = std::find(names.begin(), names.end(), name); listed != names.end()) names.erase(listed);
  }
  indexes_->superseded.erase(std::string(name));
  indexes_->aliases.erase(alias);
  generation_ = registry_change_next();
  return true;
}

Resource* RegistryRecords::find_alias(std::string_view name) const {
  auto alias = indexes_->aliases.find(absl::string_view(name.data(), name.size()));
  return alias == indexes_->aliases.end() ? nullptr : alias->second.record;
}

std::vector<RegistryRecords::Alias> RegistryRecords::aliases_of(const Resource* record) const {
  std::vector<Alias> found;
  auto held = indexes_->by_record.find(record);
  if (!record || held == indexes_->by_record.end()) return found;
  for (const std::string& name : held->second.aliases) {
    found.push_back(Alias{name, indexes_->superseded.contains(name)});
  }
  return found;
}

size_t RegistryRecords::superseded_count() const { return indexes_->superseded.size(); }

std::vector<std::string> RegistryRecords::superseded_aliases() const {
  return {indexes_->superseded.begin(), indexes_->superseded.end()};
}

void RegistryRecords::clear() {
  map_.clear();
  indexes_ = std::make_unique<Indexes>();
  generation_ = registry_change_next();
  erasures_ = generation_;
}

size_t RegistryRecords::erase_record(const Resource* record) {
  auto held = indexes_->by_record.find(record);
  if (!record || held == indexes_->by_record.end()) return 0;
  // A copy: each erase takes its entry out of the list.
  const absl::InlinedVector<const_iterator, 1> entries = held->second.entries;
  for (const_iterator entry : entries) erase(entry);
  return entries.size();
}

bool RegistryRecords::holds_record(const Resource* record) const {
  return record && indexes_->by_record.contains(record);
}

std::vector<Resource*> RegistryRecords::of_type(int32_t type) const {
  std::vector<Resource*> found;
  auto typed = indexes_->by_type.find(type);
  if (typed == indexes_->by_type.end()) return found;
  found.reserve(typed->second.size());
  for (const_iterator entry : typed->second) found.push_back(entry->second);
  return found;
}

std::vector<RegistryRecords::const_iterator> RegistryRecords::entries_of_type(int32_t type) const {
  std::vector<const_iterator> found;
  auto typed = indexes_->by_type.find(type);
  if (typed == indexes_->by_type.end()) return found;
  found.assign(typed->second.begin(), typed->second.end());
  return found;
}

size_t RegistryRecords::count_of_type(int32_t type) const {
  auto typed = indexes_->by_type.find(type);
  return typed == indexes_->by_type.end() ? 0 : typed->second.size();
}

namespace {

// The gradient the registry finds under the name in the registry it shares
// gradients from (not its own entries); null when none.
Resource* shared_gradient(const ResourceRegistry* registry, std::string_view name) {
  const ResourceRegistry* source = registry->gradients_from;
  if (!source) return nullptr;
  auto it = source->records.find(name);
  return it != source->records.end() && it->second && it->second->type == ResourceType::Gradient ? it->second
                                                                                                  : nullptr;
}

template <class Record>
Record* add_record(ResourceRegistry* registry, const std::string& name, Record* record) {
  record->name = name;
  if (registry) {
    // Owned even when the name is taken: the caller never frees what it got.
    registry->owned.try_emplace(record, record);
    if (!shared_gradient(registry, name)) registry->records.try_emplace(name, record);
  }
  return record;
}

void unlink_gradients(ResourceRegistry* registry) {
  ResourceRegistry* source = registry->gradients_from;
  if (!source) return;
  auto& sharers = source->gradients_shared_with;
  sharers.erase(std::remove(sharers.begin(), sharers.end(), registry), sharers.end());
  registry->gradients_from = nullptr;
  registry->link_generation = registry_change_next();
}

}  // namespace

ResourceRegistry::ResourceRegistry() = default;

ResourceRegistry::~ResourceRegistry() {
  // Before the records go: no registry finds them through this one any more,
  // and this one no longer names the registry it found gradients in.
  unlink_gradients(this);
  for (ResourceRegistry* sharer : gradients_shared_with) {
    sharer->gradients_from = nullptr;
    sharer->link_generation = registry_change_next();
  }
}

void registry_share_gradients(ResourceRegistry* registry, ResourceRegistry* source) {
  if (!registry || registry->gradients_from == source) return;
  unlink_gradients(registry);
  if (!source || source == registry) return;
  registry->gradients_from = source;
  source->gradients_shared_with.push_back(registry);
  registry->link_generation = registry_change_next();
}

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
  if (!registry || !record || shared_gradient(registry, name)) {
    return false;
  }
  return registry->records.try_emplace(name, record).second;
}

bool registry_delete_resource(ResourceRegistry* registry, Resource* record) {
  if (!registry || !record) {
    return false;
  }
  auto owned = registry->owned.find(record);
  if (owned == registry->owned.end()) {
    return false;
  }
  // Every entry that holds it, under its name or another: none may outlive it.
  registry->records.erase_record(record);
  registry->owned.erase(owned);
  return true;
}

bool registry_holds(const ResourceRegistry* registry, const Resource* record) {
  if (!registry || !record) {
    return false;
  }
  auto it = registry->records.find(record->name);
  if (it != registry->records.end()) return it->second == record;
  return shared_gradient(registry, record->name) == record;
}

std::vector<Resource*> registry_collect_by_type(const ResourceRegistry* registry, int32_t type) {
  if (!registry) return {};
  if (type != ResourceType::Gradient || !registry->gradients_from) return registry->records.of_type(type);
  // Both lists are in name order: merged, less the shared names the registry
  // holds itself.
  const std::vector<RegistryRecords::const_iterator> own = registry->records.entries_of_type(type);
  const std::vector<RegistryRecords::const_iterator> shared = registry->gradients_from->records.entries_of_type(type);
  std::vector<Resource*> merged;
  merged.reserve(own.size() + shared.size());
  auto next_own = own.begin();
  for (RegistryRecords::const_iterator entry : shared) {
    if (registry->records.contains(entry->first)) continue;
    for (; next_own != own.end() && (*next_own)->first < entry->first; ++next_own) merged.push_back((*next_own)->second);
    merged.push_back(entry->second);
  }
  for (; next_own != own.end(); ++next_own) merged.push_back((*next_own)->second);
  return merged;
}

uint64_t registry_generation(const ResourceRegistry* registry) {
  if (!registry) return 0;
  // Every change takes a number above all earlier ones, so the largest of the
  // three changes whenever any of them does.
  uint64_t generation = std::max(registry->records.generation(), registry->link_generation);
  if (registry->gradients_from) generation = std::max(generation, registry->gradients_from->records.generation());
  return generation;
}

Resource* registry_find(const ResourceRegistry* registry, std::string_view name) {
  if (!registry) {
    return nullptr;
  }
  auto it = registry->records.find(name);
  if (it != registry->records.end()) return it->second;
  if (Resource* aliased = registry->records.find_alias(name)) return aliased;
  return shared_gradient(registry, name);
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
  if (registry) registry->records.erase_record(record);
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
