#include "ui/ui_state_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/renderer/wireframe_overlay.h"
#include "system/data.h"
#include "system/json_input.h"
#include "system/log.h"

namespace {

constexpr int32_t kBboxModeCount = 3;  // "None", "All", "Selected"

std::string state_path(const Project* project) {
  return dataGetFullPath(fmt::format("{0}/ui_state.json", project->path));
}

// The JSON object of a well-formed file, or nothing (logged unless `quiet`).
bool parse_object(std::string_view text, const std::string& path, nlohmann::json* out, bool quiet) {
  std::string message;
  if (!json_parse_limited(text, out, &message)) {
    if (!quiet) LOG_ERROR("Failed:%s (%s)", message.c_str(), path.c_str());
    return false;
  }
  if (out->is_null()) *out = nlohmann::json::object();
  if (!out->is_object()) {
    if (!quiet) LOG_ERROR("Failed:%s (%s)", "the editor state is not a JSON object", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

UiStateRead ui_state_read(const std::string& full_path) {
  std::optional<FileData> file = dataLoadFileRaw(full_path);
  if (!file) {
    return UiStateRead::Missing;
  }
  nlohmann::json document;
  if (!parse_object(file->view(), full_path, &document, false)) {
    return UiStateRead::Failed;
  }
  const auto rendering = document.find("rendering");
  if (rendering == document.end()) {
    return UiStateRead::Read;
  }
  if (!rendering->is_object()) {
    LOG_ERROR("Failed:%s (%s)", "\"rendering\" is not an object", full_path.c_str());
    return UiStateRead::Failed;
  }
  const auto bbox = rendering->find("bbox");
  if (bbox == rendering->end()) {
    return UiStateRead::Read;
  }
  if (!bbox->is_number_integer()) {
    LOG_ERROR("Failed:%s (%s)", "\"rendering\" / \"bbox\" is not an integer", full_path.c_str());
    return UiStateRead::Failed;
  }
  const int64_t mode = bbox->get<int64_t>();
  if (mode < 0 || mode >= kBboxModeCount) {
    LOG_ERROR("Failed:\"rendering\" / \"bbox\" %lld is not 0, 1 or 2 (%s)", static_cast<long long>(mode),
              full_path.c_str());
    return UiStateRead::Failed;
  }
  viewport_bbox_mode() = static_cast<int32_t>(mode);
  return UiStateRead::Read;
}

bool ui_state_write(const std::string& full_path) {
  // Other editor state in the same file stays as it is; a malformed file is
  // replaced by a well-formed one.
  nlohmann::json document = nlohmann::json::object();
  if (std::optional<FileData> old = dataLoadFileRaw(full_path)) {
    nlohmann::json parsed;
    if (parse_object(old->view(), full_path, &parsed, true)) document = std::move(parsed);
  }
  nlohmann::json& rendering = document["rendering"];
  if (!rendering.is_object()) rendering = nlohmann::json::object();
  rendering["bbox"] = viewport_bbox_mode();
  return dataWriteFileAtomic(full_path, document.dump(4));
}

void ui_load_cvar_status() {
  if (Project* project = current_project()) {
    const std::string path = state_path(project);
    LOG_INFO("Loading ui_state.json file from %s", path.c_str());
    if (ui_state_read(path) == UiStateRead::Missing) {
      LOG_WARN("Failed to load file. Using Defaults");
    }
  }
  exit_callback_add(ui_save_cvar_status);
}

void ui_save_cvar_status() {
  if (Project* project = current_project()) {
    ui_state_write(state_path(project));
  }
}
