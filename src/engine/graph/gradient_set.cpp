#include "engine/graph/gradient_set.h"

#include <algorithm>

#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"

namespace {

// Every registry that shares the set: the owner, each listed project's and the
// current one, each once.
std::vector<ResourceRegistry*> sharing_registries() {
  std::vector<ResourceRegistry*> registries;
  auto add = [&](ResourceRegistry* registry) {
    if (registry && std::find(registries.begin(), registries.end(), registry) == registries.end()) {
      registries.push_back(registry);
    }
  };
  add(gradient_set_owner());
  for (Project* project : project_list()) add(project ? project->registry : nullptr);
  add(current_registry());
  return registries;
}

}  // namespace

ResourceRegistry* gradient_set_owner() {
  if (Project* global = global_project(); global && global->registry) return global->registry;
  return current_registry();
}

std::vector<GradientResource*> gradient_set_records() {
  std::vector<GradientResource*> records;
  for (Resource* record : registry_collect_by_type(gradient_set_owner(), ResourceType::Gradient)) {
    if (auto* g = dynamic_cast<GradientResource*>(record)) records.push_back(g);
  }
  return records;
}

std::size_t gradient_set_share_with(ResourceRegistry* registry, std::string* first_held) {
  ResourceRegistry* owner = gradient_set_owner();
  if (!registry || !owner || registry == owner) return 0;
  registry_share_gradients(registry, owner);
  // The registry's own names, each looked up in the set: the cost of the
  // project's resources, not of the set.
  std::size_t held = 0;
  for (const auto& [name, record] : registry->records) {
    const Resource* shared = registry_find(owner, name);
    if (!shared || shared == record || shared->type != ResourceType::Gradient) continue;
    if (held++ == 0 && first_held) *first_held = name;
  }
  return held;
}

GradientResource* gradient_set_add(const std::string& name, std::unique_ptr<Gradient> gradient) {
  ResourceRegistry* owner = gradient_set_owner();
  if (!owner || registry_find(owner, name) || registry_find(current_registry(), name)) return nullptr;
  GradientResource* record = registry_add_gradient_to(owner, name, gradient.get());
  record->owned_gradient = std::move(gradient);
  for (ResourceRegistry* registry : sharing_registries()) {
    if (registry != owner) registry_share_gradients(registry, owner);
  }
  return record;
}

GradientResource* gradient_set_add_read(const std::string& name, std::unique_ptr<Gradient> gradient) {
  ResourceRegistry* owner = gradient_set_owner();
  if (!owner || registry_find(owner, name)) return nullptr;
  GradientResource* record = registry_add_gradient_to(owner, name, gradient.get());
  record->owned_gradient = std::move(gradient);
  return record;
}

bool gradient_set_rename(GradientResource* record, const std::string& name) {
  if (!record || name.empty() || name == record->name) return false;
  const std::vector<ResourceRegistry*> registries = sharing_registries();
  for (ResourceRegistry* registry : registries) {
    if (registry_find(registry, name)) return false;
  }
  // The registries with an entry of their own for it (the owner; those that
  // share the set find it through the owner under its new name).
  std::vector<ResourceRegistry*> holding;
  for (ResourceRegistry* registry : registries) {
    auto entry = registry->records.find(record->name);
    if (entry != registry->records.end() && entry->second == record) holding.push_back(registry);
  }
  registry_remove_resource(record);
  record->name = name;
  for (ResourceRegistry* registry : holding) registry_insert_into(registry, name, record);
  return true;
}

void gradient_set_delete(GradientResource* record) {
  if (!record) return;
  registry_remove_resource(record);
  // The registry that made the record frees it; one that only held it has
  // already let go above.
  for (ResourceRegistry* registry : sharing_registries()) {
    if (registry_delete_resource(registry, record)) return;
  }
}
