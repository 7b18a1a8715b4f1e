// The start-up and save steps of the global parameter tree.
#include "engine/graph/variables_startup.h"

#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/cvar_json_internal.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// What a save writes into every project's file: the tree's document, or null for
// an empty file when the tree is not saved.
nlohmann::json tree_document() {
  const CvarTreeNode* root = CvarTreeGlobalRoot();
  return root && root->saved ? cvar_tree_to_json(root) : nlohmann::json();
}

// The file the tree was read from at the start.
struct VariablesRead {
  std::string full_path;
};

void said(const std::string& message) {
  LOG_WARN("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
}

}  // namespace

void startup_load_variables() {
  Project* project = rendered_project();
  const std::string path = fmt::format("{0}/variables.json", project ? project_read_path(project) : std::string());
  process_state<VariablesRead>().full_path = dataGetFullPath(path);
  CvarTreeLoad(path);
  CvarTreePushBranch("globals", kCvarCurrent);
  CvarTreePopBranch();
}

ProjectFileEntry variables_file_entry() {
  ProjectFileEntry entry;
  entry.name = "variables.json";
  entry.make = [](Project*) { return project_file_document_maker(tree_document); };
  entry.measure_size = [](Project*) { return cvar_tree_text_size(CvarTreeGlobalRoot()); };
  entry.same_for_every_project = true;
  return entry;
}

void variables_keep_differing(const std::vector<Project*>& projects) {
  std::optional<nlohmann::json> tree;
  for (Project* project : projects) {
    if (!project) continue;
    const std::string relative = fmt::format("{0}/variables.json", project->path);
    const std::string full = dataGetFullPath(relative);
    // The file the tree was read from gave it what it holds (what it could not
    // take its load said).
    if (full == process_state<VariablesRead>().full_path) continue;
    DataReadResult result = DataReadResult::kMissing;
    const std::optional<FileData> file = project_file_read(relative, DataReadMode::kQuiet, &result);
    if (!file) {
      if (result == DataReadResult::kRefused) {
        said(
            fmt::format("Project <{0}>: <{1}> cannot be read; the editor's exit save writes the one parameter tree "
                        "there, and keeps what is there as <{2}> before it writes",
                        text_shown(project->name), full, project_file_kept_name(full, kProjectFileRefusedSuffix)));
      }
      continue;
    }
    nlohmann::json document;
    std::string why;
    if (!json_parse_checked(file->view(), &document, &why) || !cvar_json_validate(document, &why)) {
      project_file_refused(full);
      said(
          fmt::format("Project <{0}>: <{1}> is no parameter file ({2}); the editor's exit save writes the one "
                      "parameter tree there, and keeps it as <{3}> before it writes",
                      text_shown(project->name), full, why, project_file_kept_name(full, kProjectFileRefusedSuffix)));
      continue;
    }
    if (!tree) tree = tree_document();
    // A file noted already (a load from a backup keeps what it did not read)
    // was said with its kept copy.
    if (document == *tree || project_file_kept_before_write(full)) continue;
    const std::string suffix = project_file_keep_before_write(full, ".replaced");
    said(
        fmt::format("Project <{0}>: <{1}> holds other parameters than the one tree every project's "
                    "variables.json receives (read from <{2}>); the editor's exit save writes the tree there, "
                    "and keeps the file as <{3}> before it writes",
                    text_shown(project->name), full, process_state<VariablesRead>().full_path,
                    project_file_kept_name(full, suffix)));
  }
}
