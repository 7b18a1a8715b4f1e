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
#include <unordered_map>
#include <vector>

#include "engine/graph/resource.h"

struct ModelFiles;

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

// A registry's entries: names to records, read like the std::map it keeps (in
// ascending byte order of the names). Every change goes through its own calls,
// which keep two indexes in step: the entries that hold each record, and the
// entries of each type in name order. So taking a record out costs its own
// entries and listing a type costs that type's entries, not a walk of the whole
// registry. A record's type does not change while the registry holds it. The
// generation changes with every change of the entries (to a number no registry
// had before), so that a window can keep what it collected until then.
class RegistryRecords {
 public:
  using Map = std::map<std::string, Resource*, std::less<>>;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;
  using value_type = Map::value_type;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;

  RegistryRecords();
  ~RegistryRecords();
  RegistryRecords(const RegistryRecords&) = delete;
  RegistryRecords& operator=(const RegistryRecords&) = delete;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::string_view name) const { return map_.find(name); }
  // The first entry whose name comes after `name` (a walk in name order goes on
  // there after a pause, whatever was added or taken out meanwhile).
  const_iterator upper_bound(std::string_view name) const { return map_.upper_bound(name); }
  size_t count(std::string_view name) const { return map_.find(name) == map_.end() ? 0 : 1; }
  bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  uint64_t generation() const { return generation_; }
  // A number that changes whenever an entry is erased or made to hold another
  // record (not when one is added): what was found held stays held while it stays.
  uint64_t erasures() const { return erasures_; }

  // As std::map's: a taken name keeps its entry.
  std::pair<const_iterator, bool> try_emplace(const std::string& name, Resource* record);
  // The name holds the record, whatever it held before.
  void insert_or_assign(const std::string& name, Resource* record);
  const_iterator erase(const_iterator entry);
  size_t erase(std::string_view name);
  void clear();
  // Erases every entry that holds the record; returns how many.
  size_t erase_record(const Resource* record);
  // The entry `from` under the name `to` (its record keeps its other names); the
  // record's name is the caller's to change. False, nothing changed, when `from`
  // is no entry or `to` is an entry or another record's alias already.
  bool rename(std::string_view from, const std::string& to);
  // Whether any entry holds the record (under any name).
  bool holds_record(const Resource* record) const;
  // The records of the type, in name order; null entries have no type.
  std::vector<Resource*> of_type(int32_t type) const;
  // The same as entries (name and record), in name order.
  std::vector<const_iterator> entries_of_type(int32_t type) const;
  size_t count_of_type(int32_t type) const;

  // Aliases: other names a record that has an entry is also known by (a model
  // file's records under the names another spelling of its path gives them).
  // Found by find_alias (and registry_find) where no entry has the name; not
  // entries: never walked, listed, counted or saved. They go with the record's
  // last entry. A superseded alias still finds its record, but the parameters
  // naming it are to name the record by its own name instead (a name that two
  // files give, kept for the one it led to before).
  struct Alias {
    std::string name;
    bool superseded = false;
  };
  // False, nothing changed, when the name is an entry or an alias already, or the
  // record has no entry. An alias of the record already: only its mark is raised.
  bool add_alias(const std::string& name, Resource* record, bool superseded = false);
  // Takes the alias away; false when there is none of the name.
  bool erase_alias(std::string_view name);
  // The record under the alias, or null.
  Resource* find_alias(std::string_view name) const;
  // The record's aliases, in the order they were added.
  std::vector<Alias> aliases_of(const Resource* record) const;
  // The superseded aliases, in name order, and their count.
  std::vector<std::string> superseded_aliases() const;
  size_t superseded_count() const;

 private:
  struct Indexes;  // by record and by type (resource_registry.cpp)
  void index(const_iterator entry);
  void unindex(const_iterator entry);

  Map map_;
  std::unique_ptr<Indexes> indexes_;
  uint64_t generation_ = 0;
  uint64_t erasures_ = 0;
};

// A registry may find the gradient records of another one as well as its own
// (registry_share_gradients): every project's registry finds the one shared set
// of gradients through the registry that owns it, without an entry of its own
// for each. Its own entries come first: a name it holds itself is never looked
// up in the other. The link goes with either registry, whichever goes first, so
// neither ever reads the other after it is freed.
class ResourceRegistry {
 public:
  ResourceRegistry();
  ~ResourceRegistry();
  ResourceRegistry(const ResourceRegistry&) = delete;
  ResourceRegistry& operator=(const ResourceRegistry&) = delete;

  std::vector<ResourceModifiedListener*> modified_listeners;
  std::vector<ResourceReplacedListener*> replaced_listeners;
  RegistryRecords records;
  // What imports kept alive for the records (registry_keep); freed after them.
  std::vector<std::shared_ptr<void>> kept;
  // What the adding operations made, listed or not, found by the record; freed
  // with the registry.
  std::unordered_map<const Resource*, std::unique_ptr<Resource>> owned;
  // The registry whose gradient records this one finds too (null: none), and
  // the registries that find this one's; kept by registry_share_gradients.
  ResourceRegistry* gradients_from = nullptr;
  std::vector<ResourceRegistry*> gradients_shared_with;
  // The change number of the last change of that link.
  uint64_t link_generation = 0;
  // The model files imported into the registry (engine/graph/model_files.h);
  // made by the first import, freed with the registry.
  std::unique_ptr<ModelFiles> model_files;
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
// Lets the registry find the gradient records of `source` by name, as if it held
// them, without copying an entry: registry_find, registry_holds and
// registry_collect_by_type (of gradients) see them where the registry has no
// entry of that name of its own, and the adding operations and
// registry_insert_into refuse their names as taken. Records only; `source`
// keeps owning them. Replaces an earlier link; a null `source`, or the registry
// itself, takes the link away.
void registry_share_gradients(ResourceRegistry* registry, ResourceRegistry* source);
// Keeps something an import made for the registry's records until the registry
// goes. Null registry or null thing: nothing.
void registry_keep(ResourceRegistry* registry, std::shared_ptr<void> thing);
// Inserts an existing record; false when the name was taken (the registry is unchanged).
bool registry_insert_into(ResourceRegistry* registry, const std::string& name, Resource* record);
// Erases every entry that holds the record and, when the registry owns the
// record, frees it (a gradient the record owns with it). False, with the record
// left alone, when the registry does not own it.
bool registry_delete_resource(ResourceRegistry* registry, Resource* record);
// True when the registry holds this very record under its name (a shared
// gradient included).
bool registry_holds(const ResourceRegistry* registry, const Resource* record);
// The records of one type, in name order (the cost of that type's entries; for
// gradients, of the shared ones too).
std::vector<Resource*> registry_collect_by_type(const ResourceRegistry* registry, int32_t type);
// A number that changes with every change of the registry's entries, of the
// entries of the registry it finds gradients in and of that link (0 for null):
// what was collected from it stays valid while the number stays.
uint64_t registry_generation(const ResourceRegistry* registry);
// The record under the name: the registry's own entry, else the record an alias
// of that name leads to (RegistryRecords::add_alias), else a shared gradient of
// that name; null when none.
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
// stays alive. Each registry finds the record's entries by the record, so the
// cost is the number of registries and the record's entries, not their sizes.
void registry_remove_resource(Resource* record);
// The record or null; a missing name logs "Resource <%s> not found".
Resource* get_by_name(std::string_view name);
// The record or null; missing: no message; another type: a warning.
Resource* get_by_name_type(std::string_view name, int32_t type);
// Layer records (type 14), in name order.
std::vector<Resource*> layer_resources_collect();
// Renames a registered record (see the header comment of the function in the .cpp).
void resource_publish_name(Resource* record, const std::string& new_name);
