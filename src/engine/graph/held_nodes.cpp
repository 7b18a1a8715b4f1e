#include "engine/graph/held_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/work_marks.h"
#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

using nlohmann::json;

struct HeldEntry {
  uint64_t uuid = 0;
  std::string name;
  std::string type;
  std::string why;
};

struct HeldNodesState {
  // What each project's file lists, by project name (as read at its load, with
  // the notes and edits since).
  HashMap<std::string, std::vector<HeldEntry>> entries;
  // The notes of the wait that is held now: (project, uuid).
  std::vector<std::pair<std::string, uint64_t>> noted;
};

HeldNodesState& state() { return process_state<HeldNodesState>(); }

std::string file_of(const Project& project) { return project.path + "/" + kHeldNodesFile; }

Project* listed_project(const std::string& name) {
  for (Project* project : project_list()) {
    if (project && project->name == name) return project;
  }
  return nullptr;
}

Project* project_of(const EngineComponent* component) {
  for (Project* project : project_list()) {
    if (!project || !project->components) continue;
    const ComponentList& list = *project->components;
    if (std::find(list.begin(), list.end(), component) != list.end()) return project;
  }
  return nullptr;
}

// Writes the project's file from its entries; removes it when none is left.
bool write_file(const Project& project) {
  const std::string full = dataGetFullPath(file_of(project));
  const std::vector<HeldEntry>& entries = state().entries[project.name];
  if (entries.empty()) {
    std::error_code ec;
    std::filesystem::remove(full, ec);
    if (ec) {
      LOG_ERROR("Could not remove <%s>: %s", full.c_str(), ec.message().c_str());
      return false;
    }
    return true;
  }
  json nodes = json::array();
  for (const HeldEntry& entry : entries) {
    nodes.push_back({{"uuid", entry.uuid}, {"name", entry.name}, {"type", entry.type}, {"why", entry.why}});
  }
  return project_file_write(full, json_to_file_text(json{{"nodes", std::move(nodes)}}));
}

// The entries of a read file; a malformed document or entry is logged and skipped.
std::vector<HeldEntry> parse_entries(const std::string& path, std::string_view text) {
  std::vector<HeldEntry> entries;
  json document;
  std::string message;
  if (!json_parse_limited(text, &document, &message)) {
    LOG_ERROR("Held nodes file <%s> could not be parsed (%s); no node is kept from running", path.c_str(),
              message.c_str());
    return entries;
  }
  if (!document.is_object() || !document.contains("nodes") || !document["nodes"].is_array()) {
    LOG_ERROR("Held nodes file <%s> is not an object with a list \"nodes\"; no node is kept from running",
              path.c_str());
    return entries;
  }
  const auto text_of = [](const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const json& entry : document["nodes"]) {
    const json* uuid = entry.is_object() && entry.contains("uuid") ? &entry["uuid"] : nullptr;
    if (!uuid || !uuid->is_number_unsigned() || uuid->get<uint64_t>() == 0) {
      LOG_ERROR("Held nodes file <%s>: an entry without a node's uuid is skipped", path.c_str());
      continue;
    }
    entries.push_back({uuid->get<uint64_t>(), text_of(entry, "name"), text_of(entry, "type"), text_of(entry, "why")});
  }
  return entries;
}

std::string kept_message(const EngineComponent& component, const std::string& project, const std::string& why) {
  return fmt::format(
      "Node <{0}> of project <{1}> is kept from running: {2} in an earlier run. Edit its text or parameters to run "
      "it again",
      component.name, project, why.empty() ? std::string("its work held the device") : why);
}

}  // namespace

bool held_node_note(const std::string& project, uint64_t uuid, const std::string& node, const std::string& type,
                    const std::string& why) {
  Project* listed = listed_project(project);
  if (!listed) return false;
  std::vector<HeldEntry>& entries = state().entries[project];
  const bool known =
      std::any_of(entries.begin(), entries.end(), [uuid](const HeldEntry& entry) { return entry.uuid == uuid; });
  if (known) return true;
  entries.push_back({uuid, node, type, why});
  state().noted.emplace_back(project, uuid);
  const bool written = write_file(*listed);
  if (written) {
    LOG_WARN("Node <%s> of project <%s> noted in <%s>: the next editor start keeps it from running", node.c_str(),
             project.c_str(), file_of(*listed).c_str());
  }
  return written;
}

void held_nodes_release_notes() {
  HeldNodesState& s = state();
  std::vector<std::pair<std::string, uint64_t>> noted = std::move(s.noted);
  s.noted.clear();
  for (const auto& [project, uuid] : noted) {
    std::vector<HeldEntry>& entries = s.entries[project];
    // Clang before 16 cannot capture a structured binding in a lambda.
    const uint64_t released = uuid;
    std::erase_if(entries, [released](const HeldEntry& entry) { return entry.uuid == released; });
    if (Project* listed = listed_project(project)) write_file(*listed);
  }
}

void held_nodes_load(Project* project) {
  if (!project || !project->components) return;
  const std::string relative = file_of(*project);
  DataReadResult result = DataReadResult::kMissing;
  const std::optional<FileData> file = project_file_read(relative, DataReadMode::kQuiet, &result);
  if (!file) return;  // missing, or refused (logged)
  std::vector<HeldEntry> entries = parse_entries(relative, file->view());
  for (const HeldEntry& entry : entries) {
    const auto it = std::find_if(project->components->begin(), project->components->end(),
                                 [&entry](const EngineComponent* c) { return c && c->uuid == entry.uuid; });
    if (it == project->components->end()) {
      LOG_WARN("Held nodes file <%s> names node <%s> (uuid %llu), which project <%s> does not have", relative.c_str(),
               entry.name.c_str(), static_cast<unsigned long long>(entry.uuid), project->name.c_str());
      continue;
    }
    EngineComponent* component = *it;
    component->kept_from_running = kept_message(*component, project->name, entry.why);
    LOG_WARN("%s", component->kept_from_running.c_str());
    EventLog::AddLogLine("%s", component->kept_from_running.c_str());
    component_kept_status_notify(component);
  }
  state().entries[project->name] = std::move(entries);
}

bool component_kept_from_running(const EngineComponent* component) {
  return component && !component->kept_from_running.empty();
}

void component_kept_status_notify(EngineComponent* component) {
  if (component_kept_from_running(component)) {
    component_status_notify(component, kKeptFromRunningStatus, component->kept_from_running);
  }
}

int32_t component_work_mark_begin(const EngineComponent* component) {
  if (!component) return kNoWorkMark;
  const Project* project = rendered_project();
  const NodeTypeEntry* type = node_type_entry(component->type_index);
  return work_mark_begin(component->uuid, project ? std::string_view(project->name) : std::string_view(),
                         component->name, type ? std::string_view(type->type_key) : std::string_view());
}

ComponentWorkMark::ComponentWorkMark(const EngineComponent* component) : mark_(component_work_mark_begin(component)) {}

ComponentWorkMark::~ComponentWorkMark() { work_mark_end(mark_); }

void component_edited(EngineComponent* component) {
  if (!component_kept_from_running(component)) return;
  component->kept_from_running.clear();
  Project* project = project_of(component);
  const std::string project_name = project ? project->name : std::string();
  LOG_WARN("Node <%s> of project <%s> runs again: its text or parameters were edited", component->name.c_str(),
           project_name.c_str());
  EventLog::AddLogLine("Node <%s> runs again: its text or parameters were edited", component->name.c_str());
  if (!project) return;
  std::vector<HeldEntry>& entries = state().entries[project->name];
  const uint64_t uuid = component->uuid;
  if (std::erase_if(entries, [uuid](const HeldEntry& entry) { return entry.uuid == uuid; }) > 0) {
    write_file(*project);
  }
}
