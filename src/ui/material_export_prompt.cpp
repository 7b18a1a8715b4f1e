/*
 * Turns the material node's export request into a path prompt, and the confirmed path into a
 * checked write. The installed callback opens the prompt and passes on only the node's id, so no
 * node pointer is held while the prompt waits. On confirmation the path is checked first, then the
 * id is resolved to a node, and the writer receives the absolute path.
 */
#include "ui/material_export_prompt.h"

#include <filesystem>
#include <system_error>

#include "engine/graph/project.h"
#include "fx/scene/materialnode.h"
#include "system/log.h"
#include "ui/path_prompt.h"

namespace fs = std::filesystem;

namespace {

materialnode* find_material_node(uint64_t uuid) {
  for (Project* project : project_list()) {
    if (!project || !project->components) {
      continue;
    }
    for (EngineComponent* component : *project->components) {
      if (component && component->uuid == uuid) {
        // The first component with this id ends the search, so one of another type gives null even
        // if a later project holds a match.
        return dynamic_cast<materialnode*>(component);
      }
    }
  }
  return nullptr;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool material_export_path_check(const std::string& path, std::string* full, std::string* reason) {
  auto refuse = [reason](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  if (path.empty()) {
    return refuse("no path given");
  }
  // Read as unsigned: bytes of UTF-8 names above 0x7F would be negative in a signed char and be
  // refused as below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      return refuse("the path holds a control character");
    }
  }
  std::error_code ec;
  // Normalised by text alone, so "a/../b.mat.json" loses its "a/.." even when no folder "a"
  // exists.
  const fs::path absolute = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) {
    return refuse("the path cannot be resolved: " + ec.message());
  }
  const std::string name = absolute.filename().string();
  // The suffix alone is no name: ".mat.json" (9 characters) is refused, "x.mat.json" (10) passes.
  if (!ends_with(name, kMaterialExportSuffix) || name.size() == std::string(kMaterialExportSuffix).size()) {
    return refuse(std::string("the file name must end with \"") + kMaterialExportSuffix + "\"");
  }
  const fs::path folder = absolute.parent_path();
  // An error while asking also gives false, so a folder that cannot be examined is refused with
  // the same words.
  if (!fs::is_directory(folder, ec)) {
    return refuse("the folder <" + folder.string() + "> does not exist");
  }
  if (fs::is_directory(absolute, ec)) {
    return refuse("the path names a folder");
  }
  if (full) *full = absolute.string();
  return true;
}

bool material_export_to_path(uint64_t node_uuid, const std::string& path) {
  std::string full;
  std::string reason;
  if (!material_export_path_check(path, &full, &reason)) {
    LOG_ERROR("Refusing to export the material to <%s>: %s", path.c_str(), reason.c_str());
    return false;
  }
  materialnode* node = find_material_node(node_uuid);
  if (!node) {
    LOG_ERROR("Material export to <%s>: the material node is gone; nothing written", full.c_str());
    return false;
  }
  if (!material_node_export(node, full)) {
    LOG_ERROR("Material node <%s>: export to <%s> failed", node->name.c_str(), full.c_str());
    return false;
  }
  LOG_INFO("Material node <%s> exported to <%s>", node->name.c_str(), full.c_str());
  return true;
}

void material_export_prompt_install() {
  material_node_export_prompt() = [](materialnode* node, const std::string& proposed_name, const std::string& folder) {
    if (!node) {
      return;
    }
    const uint64_t uuid = node->uuid;
    // Folder and name are joined as plain text, so the folder has to bring its own trailing
    // separator.
    path_prompt_open("Export material " + node->name, folder + proposed_name,
                     [uuid](const std::string& path) { material_export_to_path(uuid, path); });
  };
}
