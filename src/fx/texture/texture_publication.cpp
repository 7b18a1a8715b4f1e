/*
 * Gives a texture node a named record that others reach in two ways: through its output pin, or by
 * name through a registry. Init creates the record and links both ways, set_texture swaps the
 * texture silently, and announce then tells the users. Rename moves the registry entry, and
 * withdraw and release share one path that unlinks the record. A registry is changed or notified
 * about an existing entry only after a check that it lists this very record, because another node
 * may hold the same name.
 */
#include "fx/texture/texture_publication.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "system/log.h"

// For example, class "TexProcessMerge" and node "blur" give "TexProcessMerge/blur/Color".
std::string texture_record_name(const std::string& class_name, const std::string& node_name) {
  return fmt::format("{0}/{1}/Color", class_name, node_name);
}

void texture_publication_init(TexturePublication* publication, EngineComponent* node, const char* class_name,
                              const char* pin_name, Texture* texture, int32_t pin_flags) {
  // Only the pointer is kept, and rename reads it later, so the string must outlive the
  // publication.
  publication->class_name = class_name;
  // The node's own record (texture_publication_release frees it), listed in the
  // current registry unless another record holds the name.
  publication->record = new TextureResource;
  publication->record->name = texture_record_name(class_name, node->name);
  publication->record->texture = texture;
  // A refused insert is not an error here: the pin below still carries the record.
  registry_insert_into(current_registry(), publication->record->name, publication->record);
  publication->pin = EngineComponentAddPin(node, pin_name, ResourceType::Texture);
  if (publication->pin) {
    publication->pin->record = publication->record;
    publication->pin->flags = pin_flags;
  }
}

void texture_publication_set_texture(TexturePublication* publication, Texture* texture) {
  // Nobody is notified here; a caller that needs users to react follows with
  // texture_publication_announce.
  if (publication->record) publication->record->texture = texture;
}

void texture_publication_announce(TexturePublication* publication) {
  TextureResource* record = publication->record;
  if (!record) return;
  if (publication->pin) notify_output_consumers(publication->pin->id);
  // The current and global projects may also be in the project list, so the registries already
  // told are remembered and each is notified once.
  std::vector<ResourceRegistry*> told;
  const auto tell = [&](ResourceRegistry* registry) {
    if (!registry || !registry_holds(registry, record)) return;
    if (std::find(told.begin(), told.end(), registry) != told.end()) return;
    told.push_back(registry);
    registry_notify_modified(registry, record);
  };
  for (Project* project : project_list()) tell(project ? project->registry : nullptr);
  tell(current_registry());
  tell(global_project() ? global_project()->registry : nullptr);
}

void texture_publication_rename(TexturePublication* publication, const std::string& node_name) {
  TextureResource* record = publication->record;
  ResourceRegistry* registry = current_registry();
  if (!record || !registry) return;
  const std::string new_name = texture_record_name(publication->class_name, node_name);
  if (new_name == record->name) return;
  // The entry is keyed by the old name, so it must be erased before record->name changes;
  // afterwards the old key would be lost.
  if (registry_holds(registry, record)) registry->records.erase(record->name);
  record->name = new_name;
  // On failure the record keeps the new name while unlisted, so a later rename to a free name can
  // list it again.
  if (!registry_insert_into(registry, new_name, record)) {
    LOG_WARN("Texture <%s>: another record holds the name; this node's texture is not listed", new_name.c_str());
  }
}

namespace {

// Erases the record's entry; with `tell`, the registry's listeners hear it is gone
// (a replacement by nothing), so whoever took it by name lets go of it now.
void withdraw_from(ResourceRegistry* registry, TextureResource* record, bool tell) {
  if (!registry || !registry_holds(registry, record)) return;
  // Erased before the listeners are called, so a lookup made from a listener no longer finds the
  // record.
  registry->records.erase(record->name);
  if (tell) registry_notify_replaced(registry, record, nullptr);
}

void withdraw(TexturePublication* publication, bool tell) {
  TextureResource* record = publication->record;
  if (!record) return;
  for (Project* project : project_list()) {
    if (project) withdraw_from(project->registry, record, tell);
  }
  withdraw_from(current_registry(), record, tell);
  withdraw_from(global_project() ? global_project()->registry : nullptr, record, tell);
  // The pin is cleared only while it still carries this record. It is dereferenced here, so it
  // must still exist when the publication is withdrawn or released.
  if (publication->pin && publication->pin->record == record) publication->pin->record = nullptr;
}

}  // namespace

void texture_publication_withdraw(TexturePublication* publication) { withdraw(publication, true); }

void texture_publication_release(TexturePublication* publication) {
  // A second release, or one without an init, ends here.
  if (!publication->record) return;
  // The node is going: the listeners, which look at every component, are not
  // called from its destructor.
  withdraw(publication, false);
  delete publication->record;
  publication->record = nullptr;
}
