#include "engine/graph/held_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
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
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

using nlohmann::json;

struct HeldEntry {
  uint64_t uuid = 0;
  std::string name;
  std::string type;
  std::string why;
};

// Whose work the looks of the current wait have seen holding the device.
struct HeldWatch {
  bool held = false;  // the last look saw an owner
  uint64_t uuid = 0;
  std::string project;
  double since = 0.0;      // the owner has held the device since (seconds into the wait)
  double last = 0.0;       // the last look
  bool said_slow = false;  // the owner's slow work was said
};

struct HeldNodesState {
  // What each project's file lists, by project name (as read at its load, with
  // the notes and edits since).
  HashMap<std::string, std::vector<HeldEntry>> entries;
  // The notes of the wait that is held now: (project, uuid).
  std::vector<std::pair<std::string, uint64_t>> noted;
  HeldWatch watch;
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
    std::string why;
    if (!dataRemoveAssetFile(full, &why)) {
      LOG_ERROR("Could not remove <%s>: %s", full.c_str(), why.c_str());
      return false;
    }
    return true;
  }
  json nodes = json::array();
  for (const HeldEntry& entry : entries) {
    nodes.push_back({{"uuid", entry.uuid}, {"name", entry.name}, {"type", entry.type}, {"why", entry.why}});
  }
  return project_file_write_json(full, json{{"nodes", std::move(nodes)}});
}

// What one read of the file found: the project's nodes it lists, each once, and
// how many of its entries could not be used, by kind.
struct HeldFileRead {
  std::vector<EngineComponent*> kept;
  std::size_t unknown = 0;    // a uuid no node of the project has
  std::size_t repeated = 0;   // a node an earlier entry listed
  std::size_t malformed = 0;  // not an object with a node's uuid
};

// Reads the file's document as the parser walks it, without building it: a file
// of millions of entries would otherwise cost a tree of as many objects, seconds
// to allocate and free. Each entry is matched when it closes, so what the read
// keeps is bounded by the project's nodes whatever the file lists; a document
// that is not an object with a list "nodes" stops the walk.
class HeldFileReader : public nlohmann::json_sax<json> {
 public:
  HeldFileReader(const HashMap<uint64_t, EngineComponent*>& nodes, HeldFileRead* read) : nodes_(nodes), read_(read) {}

  // Whether the document is an object with a list "nodes" (as far as it was read).
  bool of_its_form() const { return !other_form_ && has_nodes_; }
  // The parser's message on a malformed document.
  const std::string& parse_message() const { return parse_message_; }

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t number) override { return value(static_cast<uint64_t>(number)); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t&) override { return value(std::nullopt); }
  bool binary(binary_t&) override { return value(std::nullopt); }

  bool key(string_t& key) override {
    if (depth_ == 1) nodes_key_ = key == "nodes";
    if (depth_ == 3 && in_entry_) uuid_key_ = key == "uuid";
    return true;
  }

  bool start_object(std::size_t) override { return container_begins(false); }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && in_entry_) {
      in_entry_ = false;
      entry_ends();
    }
    return true;
  }
  bool start_array(std::size_t) override { return container_begins(true); }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_nodes_ = false;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parse_message_ = json_parse_message(e.what());
    return false;
  }

 private:
  // A value that is not a container, at the depth the walk is at.
  bool value(std::optional<uint64_t> number) {
    if (depth_ == 0) return form_refused();
    if (depth_ == 1 && nodes_key_) return form_refused();
    if (depth_ == 2 && in_nodes_) ++read_->malformed;
    if (depth_ == 3 && in_entry_ && uuid_key_) uuid_ = number.value_or(0);
    return true;
  }
  // Where a container begins: the document must be an object whose "nodes" is a
  // list; in the list an object is an entry and a list is no entry; a container
  // given as an entry's uuid is no uuid. Deeper containers are passed over.
  bool container_begins(bool list) {
    if (depth_ == 0 && list) return form_refused();
    if (depth_ == 1 && nodes_key_) {
      if (!list) return form_refused();
      in_nodes_ = true;
      has_nodes_ = true;
    } else if (depth_ == 2 && in_nodes_) {
      if (list) {
        ++read_->malformed;
      } else {
        in_entry_ = true;
        uuid_key_ = false;
        uuid_ = 0;
      }
    } else if (depth_ == 3 && in_entry_ && uuid_key_) {
      uuid_ = 0;
    }
    ++depth_;
    return true;
  }
  bool form_refused() {
    other_form_ = true;
    return false;
  }
  void entry_ends() {
    if (uuid_ == 0) {
      ++read_->malformed;
      return;
    }
    const auto it = nodes_.find(uuid_);
    if (it == nodes_.end()) {
      ++read_->unknown;
    } else if (!listed_.insert(uuid_).second) {
      ++read_->repeated;
    } else {
      read_->kept.push_back(it->second);
    }
  }

  const HashMap<uint64_t, EngineComponent*>& nodes_;
  HeldFileRead* read_;
  HashSet<uint64_t> listed_;
  int depth_ = 0;
  bool nodes_key_ = false;  // the last key of the document's object was "nodes"
  bool in_nodes_ = false;   // inside the list "nodes"
  bool has_nodes_ = false;
  bool in_entry_ = false;  // inside an object of the list
  bool uuid_key_ = false;  // the last key of that object was "uuid"
  uint64_t uuid_ = 0;
  bool other_form_ = false;
  std::string parse_message_;
};
// The reason given for a node the file lists: the program's own words, whatever
// the file says (its "why" is for a person reading the file).
constexpr const char* kHeldReason = "its work held the device in an earlier run";

std::string kept_message(const EngineComponent& component, const std::string& project) {
  return fmt::format(
      "Node <{0}> of project <{1}> is kept from running: {2}. An edit of its text or parameters runs it as it then "
      "is: lower what drives its work (the parameter that sets its loop's count, its size) or change its text, or "
      "it holds the device again",
      text_shown(component.name), text_shown(project), kHeldReason);
}

// "1 entry names ..." or "3 entries name ...".
std::string entries_that(std::size_t count, const std::string& one, const std::string& many) {
  return fmt::format("{0} {1} {2}", count_grouped(count), count == 1 ? "entry" : "entries", count == 1 ? one : many);
}

// Says in one line, in the log and the Event log, which entries of the file could
// not be used, each kind with its count.
void report_skipped(const std::string& path, const std::string& project, const HeldFileRead& read) {
  std::vector<std::string> kinds;
  if (read.unknown > 0) {
    const std::string node = "no node of project <" + text_shown(project) + ">";
    kinds.push_back(entries_that(read.unknown, "names " + node, "name " + node));
  }
  if (read.repeated > 0) {
    kinds.push_back(entries_that(read.repeated, "repeats a node listed before it", "repeat a node listed before them"));
  }
  if (read.malformed > 0) {
    kinds.push_back(entries_that(read.malformed, "has no node's uuid", "have no node's uuid"));
  }
  if (kinds.empty()) return;
  std::string line = "Held nodes file <" + path + ">: ";
  for (std::size_t i = 0; i < kinds.size(); ++i) line += (i > 0 ? "; " : "") + kinds[i];
  line += "; skipped, and left out when the file is next written";
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

// Reads the file's text: the project's nodes it lists, or nothing (logged) when
// the document is malformed or of another form.
std::optional<HeldFileRead> read_file(const std::string& path, std::string_view text, const Project& project) {
  std::string message;
  if (!json_depth_within(text, kJsonMaxDepth, &message)) {
    LOG_ERROR("Held nodes file <%s> could not be parsed (%s); no node is kept from running", path.c_str(),
              message.c_str());
    return std::nullopt;
  }
  // The project's nodes indexed once, so that each entry costs one look-up.
  HashMap<uint64_t, EngineComponent*> nodes;
  nodes.reserve(project.components->size());
  for (EngineComponent* component : *project.components) {
    if (component && component->uuid != 0) nodes.emplace(component->uuid, component);
  }
  HeldFileRead read;
  HeldFileReader reader(nodes, &read);
  const bool parsed = json::sax_parse(text, &reader);
  if (!reader.parse_message().empty()) {
    LOG_ERROR("Held nodes file <%s> could not be parsed (%s); no node is kept from running", path.c_str(),
              reader.parse_message().c_str());
    return std::nullopt;
  }
  if (!parsed || !reader.of_its_form()) {
    LOG_ERROR("Held nodes file <%s> is not an object with a list \"nodes\"; no node is kept from running",
              path.c_str());
    return std::nullopt;
  }
  return read;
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
    LOG_WARN("Node <%s> of project <%s> noted in <%s>: the next editor start keeps it from running",
             text_shown(node).c_str(), text_shown(project).c_str(), file_of(*listed).c_str());
  }
  return written;
}

void held_nodes_watch(const WorkMarkOwner* owner, double waited_seconds, bool first, const HeldNoteTimes& times) {
  HeldWatch& watch = state().watch;
  if (first) watch = HeldWatch{};
  const double before = watch.last;
  watch.last = waited_seconds;
  if (!owner) {
    watch.held = false;
    return;
  }
  if (!watch.held || watch.uuid != owner->uuid || watch.project != owner->project) {
    // The looks are a tenth of a second apart: the owner's work may have begun
    // right after the look before.
    watch = HeldWatch{true, owner->uuid, owner->project, before, waited_seconds, false};
  }
  const double held = waited_seconds - watch.since;
  const double needed = owner->project_text ? times.project_text_seconds : times.own_work_seconds;
  if (held >= needed) {
    held_node_note(owner->project, owner->uuid, owner->node, owner->type,
                   fmt::format("its work{0} held the device for {1:.0f} s",
                               owner->project_text ? ", which runs a project's text," : "", held));
    return;
  }
  if (!owner->project_text && !watch.said_slow && held >= times.project_text_seconds) {
    watch.said_slow = true;
    LOG_INFO(
        "Node <%s> of project <%s> has held the device for %.0f s in the program's own shaders, which end: a "
        "slow frame, not noted for the next start unless its work holds the device for %.0f s",
        text_shown(owner->node).c_str(), text_shown(owner->project).c_str(), held, times.own_work_seconds);
  }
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
  const std::optional<HeldFileRead> read = read_file(relative, file->view(), *project);
  std::vector<HeldEntry> entries;
  if (read) {
    report_skipped(relative, project->name, *read);
    // Each kept node shows its reason; the log and the Event log say it for the
    // first few hundred, and the log counts the rest.
    LogLineCount said("Nodes kept from running", LogLevel::kWarning);
    for (EngineComponent* component : read->kept) {
      component->kept_from_running = kept_message(*component, project->name);
      if (said.take()) {
        LOG_WARN("%s", component->kept_from_running.c_str());
        EventLog::AddLogLine("%s", component->kept_from_running.c_str());
      }
      component_kept_status_notify(component);
      const NodeTypeEntry* type = node_type_entry(component->type_index);
      entries.push_back({component->uuid, component->name, type ? type->type_key : std::string(), kHeldReason});
    }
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
  const std::string shown = text_shown(component->name);
  LOG_WARN("Node <%s> of project <%s> runs again: its text or parameters were edited", shown.c_str(),
           text_shown(project_name).c_str());
  EventLog::AddLogLine("Node <%s> runs again: its text or parameters were edited", shown.c_str());
  if (!project) return;
  std::vector<HeldEntry>& entries = state().entries[project->name];
  const uint64_t uuid = component->uuid;
  if (std::erase_if(entries, [uuid](const HeldEntry& entry) { return entry.uuid == uuid; }) > 0) {
    write_file(*project);
  }
}
