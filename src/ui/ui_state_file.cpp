#include "ui/ui_state_file.h"

#include <fmt/format.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_files.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/wireframe_overlay.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/editor_flags.h"
#include "ui/renderer_window.h"

namespace {

constexpr int32_t kBboxModeCount = 3;  // "None", "All", "Selected"

// The JSON object of well-formed text (null counts as {}), or nothing with the
// reason in `why`.
std::optional<nlohmann::json> parse_object(std::string_view text, std::string* why) {
  nlohmann::json document;
  if (!json_parse_limited(text, &document, why)) {
    return std::nullopt;
  }
  if (document.is_null()) {
    return nlohmann::json::object();
  }
  if (!document.is_object()) {
    *why = fmt::format("the editor state is a JSON {0}, not an object", document.type_name());
    return std::nullopt;
  }
  return document;
}

// One step of the read: a value taken, or the reason it could not be.
struct Reader {
  const std::string& path;
  bool failed = false;

  void fail(const std::string& why) {
    LOG_ERROR("Failed:%s (%s)", why.c_str(), path.c_str());
    failed = true;
  }
  // The member object `key` of `parent`, null when missing; fails on a non-object.
  const nlohmann::json* object(const nlohmann::json& parent, const char* key) {
    if (failed) return nullptr;
    const auto it = parent.find(key);
    if (it == parent.end()) return nullptr;
    if (!it->is_object()) {
      fail(fmt::format("\"{0}\" holds a JSON {1}, not an object", key, it->type_name()));
      return nullptr;
    }
    return &*it;
  }
  // A boolean member into `out`, `missing` when absent.
  void boolean(const nlohmann::json* parent, const char* group, const char* key, bool missing, bool* out) {
    if (failed) return;
    const auto it = parent ? parent->find(key) : nlohmann::json::const_iterator{};
    if (!parent || it == parent->end()) {
      *out = missing;
      return;
    }
    if (!it->is_boolean()) {
      fail(fmt::format("\"{0}\" / \"{1}\" holds a JSON {2}, not a boolean", group, key, it->type_name()));
      return;
    }
    *out = it->get<bool>();
  }
  // An integer member in [0, count) into `out`; unchanged when absent.
  void index(const nlohmann::json& parent, const char* group, const char* key, int32_t count, int32_t* out) {
    if (failed) return;
    const auto it = parent.find(key);
    if (it == parent.end()) return;
    if (!it->is_number_integer()) {
      fail(fmt::format("\"{0}\" / \"{1}\" holds a JSON {2}, not an integer", group, key, it->type_name()));
      return;
    }
    const int64_t value = it->get<int64_t>();
    if (value < 0 || value >= count) {
      fail(fmt::format("\"{0}\" / \"{1}\" {2} is not in 0 .. {3}", group, key, value, count - 1));
      return;
    }
    *out = static_cast<int32_t>(value);
  }
};

// What a write puts into a file whose well-formed content was `document`: its
// keys that this build does not write stay, the editor's values replace the rest.
nlohmann::json ui_state_document(nlohmann::json document) {
  for (const char* group : {"opengl", "rendering", "windows"}) {
    if (!document[group].is_object()) document[group] = nlohmann::json::object();
  }
  const EditorFlags& flags = editor_flags();
  document["opengl"]["debug"] = flags.opengl_debug;
  document["rendering"]["bbox"] = viewport_bbox_mode();
  document["rendering"]["main"] = viewport_debug_view();
  document["windows"]["logger"] = flags.logger;
  document["windows"]["gpu_queries"] = flags.gpu_queries;
  document["windows"]["graph_processing"] = flags.graph_processing;
  return document;
}

// The written size of each file ui_state_read took whole, by full path: the
// editor's look at what a project's saves will write (ui_state_text_size) then
// does not read and parse the file a second time.
struct UiStateWrittenSizes {
  HashMap<std::string, std::size_t> sizes;
};

}  // namespace

namespace {

// The file's text through the confined read of project files. One that may not be
// read there is logged and noted as refused, so that the exit's write keeps it.
std::optional<FileData> read_state_file(const std::string& full_path, DataReadResult* result) {
  const std::optional<std::string> relative = dataRelativeToBase(full_path);
  if (!relative) {
    LOG_ERROR("Refused <%s>: not a file inside the asset folder <%s>", full_path.c_str(), dataBasePath().c_str());
    *result = DataReadResult::kRefused;
    project_file_refused(full_path);
    return std::nullopt;
  }
  return project_file_read(*relative, DataReadMode::kQuiet, result);
}

}  // namespace

UiStateRead ui_state_read(const std::string& full_path) {
  DataReadResult result = DataReadResult::kMissing;
  std::optional<FileData> file = read_state_file(full_path, &result);
  if (!file) {
    return result == DataReadResult::kRefused ? UiStateRead::Failed : UiStateRead::Missing;
  }
  std::string why;
  std::optional<nlohmann::json> document = parse_object(file->view(), &why);
  Reader r{full_path};
  if (!document) {
    r.fail(why);
    // The write replaces malformed text whole, keeping it beside the new file
    // first, as every project file that failed its parse is kept.
    project_file_refused(full_path);
    process_state<UiStateWrittenSizes>().sizes[full_path] =
        json_file_text_size(ui_state_document(nlohmann::json::object()));
    return UiStateRead::Failed;
  }
  EditorFlags& flags = editor_flags();
  r.boolean(r.object(*document, "opengl"), "opengl", "debug", false, &flags.opengl_debug);
  if (document->contains("windows")) {
    const nlohmann::json* windows = r.object(*document, "windows");
    r.boolean(windows, "windows", "logger", false, &flags.logger);
    r.boolean(windows, "windows", "gpu_queries", false, &flags.gpu_queries);
    r.boolean(windows, "windows", "graph_processing", false, &flags.graph_processing);
  }
  if (const nlohmann::json* rendering = r.object(*document, "rendering")) {
    r.index(*rendering, "rendering", "bbox", kBboxModeCount, &viewport_bbox_mode());
    r.index(*rendering, "rendering", "main", kViewportDebugViewCount, &viewport_debug_view());
  }
  process_state<UiStateWrittenSizes>().sizes[full_path] = json_file_text_size(ui_state_document(std::move(*document)));
  return r.failed ? UiStateRead::Failed : UiStateRead::Read;
}

namespace {

// The document a write puts into the file at the full path now. Keys of a
// well-formed file that this build does not write stay; a malformed file is
// replaced by a well-formed one (the guard knows it as refused and keeps its text
// beside the new one), and so is one that could not be read (kept beside it,
// unopened).
nlohmann::json written_document(const std::string& full_path) {
  nlohmann::json document = nlohmann::json::object();
  DataReadResult result = DataReadResult::kMissing;
  if (!project_file_was_refused(full_path)) {
    if (std::optional<FileData> old = read_state_file(full_path, &result)) {
      std::string ignored;
      if (std::optional<nlohmann::json> parsed = parse_object(old->view(), &ignored)) {
        document = std::move(*parsed);
      } else {
        // Malformed since it was read, or never read in this run: kept by the
        // write it is replaced by.
        project_file_refused(full_path);
      }
    }
  }
  return ui_state_document(std::move(document));
}

}  // namespace

bool ui_state_write(const std::string& full_path) {
  return project_file_write_json(full_path, written_document(full_path));
}

std::size_t ui_state_text_size(const std::string& full_path) {
  if (UiStateWrittenSizes* known = process_state_find<UiStateWrittenSizes>()) {
    if (const auto it = known->sizes.find(full_path); it != known->sizes.end()) {
      return it->second;
    }
  }
  return json_file_text_size(written_document(full_path));
}

void ui_load_cvar_status() {
  if (Project* project = rendered_project()) {
    const std::string path = dataGetFullPath(fmt::format("{0}/ui_state.json", project_read_path(project)));
    LOG_INFO("Loading ui_state.json file from %s", path.c_str());
    if (ui_state_read(path) == UiStateRead::Missing) {
      LOG_WARN("Failed to load file. Using Defaults");
    }
  }
}

ProjectFileEntry ui_state_file_entry() {
  ProjectFileEntry entry;
  entry.name = "ui_state.json";
  const auto path = [](const Project* project) {
    return dataGetFullPath(fmt::format("{0}/ui_state.json", project->path));
  };
  entry.make = [path](Project* project) {
    return project_file_document_maker([full_path = path(project)] { return written_document(full_path); });
  };
  entry.measure_size = [path](Project* project) { return ui_state_text_size(path(project)); };
  // Only keys of the state this build does not use, kept as read, make it large.
  entry.describe = [](const ProjectFilePart&, ProjectFileLargest& largest) {
    largest.kind = ProjectFileLargest::Kind::kKeptEditorState;
  };
  return entry;
}
