#include "engine/graph/project_file_guard.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "engine/graph/project.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// Files whose old content is kept beside them before the first write that
// replaces it (refused files, and files about to receive what they did not hold),
// and the files whose write failed: the guard's process state.
struct KeptBeforeWrite {
  bool pending = true;   // not kept yet
  bool refused = false;  // a loader refused it
  std::string suffix;    // the kept copy's name is the file's with this after it
};
struct RefusedProjectFiles {
  HashMap<std::string, KeptBeforeWrite> files;
  std::vector<std::string> failed_writes;
};

HashMap<std::string, KeptBeforeWrite>& refused_files() { return process_state<RefusedProjectFiles>().files; }

}  // namespace

void project_file_refused(const std::string& full_path) {
  KeptBeforeWrite& kept = refused_files()[full_path];
  kept.refused = true;
  if (kept.pending) kept.suffix = kProjectFileRefusedSuffix;
}

bool project_file_was_refused(const std::string& full_path) {
  const auto it = refused_files().find(full_path);
  return it != refused_files().end() && it->second.refused;
}

std::string project_file_keep_before_write(const std::string& full_path, std::string_view suffix) {
  const auto [it, added] = refused_files().try_emplace(full_path);
  // A file refused keeps its refused name; one kept already is not kept again.
  if (added) it->second.suffix = std::string(suffix);
  return it->second.suffix;
}

bool project_file_kept_before_write(const std::string& full_path) {
  const auto it = refused_files().find(full_path);
  return it != refused_files().end() && it->second.pending;
}

std::optional<FileData> project_file_read(const std::string& relative, DataReadMode mode, DataReadResult* result) {
  DataReadResult how = DataReadResult::kMissing;
  std::optional<FileData> file = dataLoadProjectFile(relative, &how, mode);
  if (how == DataReadResult::kRefused) {
    project_file_refused(dataGetFullPath(relative));
  }
  if (result) {
    *result = how;
  }
  if (file) {
    // The JSON parser refuses a string that is not UTF-8, and would refuse the
    // whole file for one bad byte in a name; read as U+FFFD, the rest loads and
    // the next save writes text that reads back.
    std::string repaired;
    if (const std::size_t replaced = utf8_valid_or_replaced(file->view(), &repaired)) {
      utf8_replacements_said(dataGetFullPath(relative), replaced);
      file->bytes.assign(repaired.begin(), repaired.end());
      file->bytes.insert(file->bytes.end(), 4, '\0');
    }
  }
  return file;
}

namespace {

// The names the old content of a file is kept under, tried in this order:
// "<name><suffix>", then "<name><suffix>.2" to ".1000", so that copies earlier
// runs kept stay, each under a name of its own. A project may ship every one of
// those; past them the name ends in 64 random bits, which no file shipped can
// hold but by chance, and a name met taken passes to the next.
constexpr int kNumberedKeptNames = 1000;
constexpr int kRandomKeptNamesTried = 16;

std::string kept_name_at(const std::string& first, int attempt) {
  if (attempt == 0) return first;
  if (attempt < kNumberedKeptNames) return fmt::format("{0}.{1}", first, attempt + 1);
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  return fmt::format("{0}.{1:016x}", first, bits);
}

// Keeps a file's old content beside it before it is replaced (a refused file as
// "<file>.refused"), in the file's folder as the write opened it (so inside the
// asset folder), under the first name of kept_name_at that nothing has. Content
// that can be read (malformed text) is copied; an entry that may not be read (a
// pipe, a directory, a link that leads out, a file past the size limit) is moved
// there as it is, unopened. The copy or the move takes its name only where
// nothing has it, so an entry made there meanwhile is never replaced.
bool keep_old_content(const DataWriteFolder& folder, const std::string& relative, const std::string& name,
                      const std::string& full_path, const KeptBeforeWrite& how, std::string* why) {
  if (!folder.holds(name)) {
    return true;  // gone meanwhile (or never there): nothing to keep
  }
  const std::string first = name + how.suffix;
  DataReadResult result = DataReadResult::kMissing;
  const std::optional<FileData> old = dataLoadProjectFile(relative, &result, DataReadMode::kQuiet);
  for (int attempt = 0; attempt < kNumberedKeptNames + kRandomKeptNamesTried; ++attempt) {
    const std::string kept_name = kept_name_at(first, attempt);
    if (folder.holds(kept_name)) continue;
    std::string reason;
    bool taken = false;
    const bool kept = old ? folder.write_new_file(kept_name, old->view(), &reason, &taken)
                          : folder.rename_new(name, kept_name, &reason, &taken);
    if (taken) continue;  // made meanwhile: it stays, and the next name is tried
    const std::string kept_path = folder.path_of(kept_name);
    if (!kept) {
      *why = old ? fmt::format("its old content could not be kept in <{0}>: {1}", kept_path, reason)
                 : fmt::format("it could not be kept as <{0}>: {1}", kept_path, reason);
      LOG_ERROR("Not replacing <%s>: %s", full_path.c_str(), why->c_str());
      return false;
    }
    std::string message = !old ? fmt::format("Kept the refused <{0}> as it was, moved to <{1}>", full_path, kept_path)
                          : how.refused
                              ? fmt::format("Kept the unreadable old content of <{0}> as <{1}>", full_path, kept_path)
                              : fmt::format("Kept the old content of <{0}> as <{1}>", full_path, kept_path);
    if (attempt >= kNumberedKeptNames) {
      message +=
          fmt::format(" (every name <{0}{1}> to <{0}{1}.{2}> is taken)", full_path, how.suffix, kNumberedKeptNames);
    }
    LOG_WARN("%s", message.c_str());
    EventLog::AddLogLine("%s", message.c_str());
    return true;
  }
  *why = fmt::format(
      "its old content could not be kept: every name <{0}{1}> to <{0}{1}.{2}> is taken, and so were {3} names "
      "with a random part",
      full_path, how.suffix, kNumberedKeptNames, kRandomKeptNamesTried);
  LOG_ERROR("Not replacing <%s>: %s", full_path.c_str(), why->c_str());
  return false;
}

// The folder of the file at the full path, opened as its writes open it (not
// made), with the file's path relative to the asset base path and its name; not
// open when the path is not inside the asset folder.
struct FileFolder {
  DataWriteFolder folder;
  std::string relative_folder;
  std::string name;
};
FileFolder file_folder(const std::string& full_path) {
  FileFolder f;
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) return f;
  const std::size_t slash = relative->rfind('/');
  f.relative_folder = slash == std::string::npos ? std::string() : relative->substr(0, slash);
  f.name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
  std::string why;
  f.folder = dataOpenWriteFolder(f.relative_folder, false, &why);
  return f;
}

// The numbered names of kept copies under the suffix that are taken, in the
// order they are taken (kept_name_at), up to the first free one.
std::vector<std::string> kept_names_taken(const FileFolder& f, std::string_view suffix) {
  std::vector<std::string> taken;
  const std::string first = f.name + std::string(suffix);
  for (int attempt = 0; attempt < kNumberedKeptNames; ++attempt) {
    std::string name = kept_name_at(first, attempt);
    if (!f.folder.holds(name)) break;
    taken.push_back(std::move(name));
  }
  return taken;
}

// Whether anything stands at the path (a link counts, whatever it leads to).
bool path_taken(const std::string& full_path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(full_path, ec));
}

// A write that did not happen: said in the log and the Event log, and recorded.
// The write never touches the old file before it fails, so what stands at the
// path now is the old file; a file saved for the first time has none.
bool write_failed(const std::string& full_path, const std::string& why) {
  const std::string message =
      fmt::format("Not saved <{0}>: {1}; {2}", full_path, why,
                  path_taken(full_path) ? "the old file is kept" : "nothing was written, and there is no old version");
  LOG_ERROR("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
  process_state<RefusedProjectFiles>().failed_writes.push_back(full_path);
  return false;
}

// Why a text of `bytes` is not written: the reader refuses a file past the limit,
// so writing it would only lose the old file at the next save.
std::string past_the_limit(std::size_t bytes) {
  return fmt::format("its text is {0} bytes, more than the {1} a project file may hold", bytes, kProjectFileMaxBytes);
}

// Writes the content in place of the file, keeping a refused file's old content
// first; false with the reason otherwise. Everything is done in the file's
// folder opened by the data layer's writers' door: a file whose folder does not
// lie inside the asset folder, links followed, is neither written nor kept.
bool write_project_file(const std::string& full_path, std::string_view content, std::string* why) {
  // Checked before anything is touched.
  if (content.size() > kProjectFileMaxBytes) {
    *why = past_the_limit(content.size());
    return false;
  }
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) {
    *why = fmt::format("it is not a file inside the asset folder <{0}>", dataBasePath());
    return false;
  }
  const std::size_t slash = relative->rfind('/');
  const std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
  // A project folder that does not exist yet (a new project) is made.
  const DataWriteFolder folder =
      dataOpenWriteFolder(slash == std::string::npos ? std::string() : relative->substr(0, slash), true, why);
  if (!folder.is_open()) {
    return false;
  }
  HashMap<std::string, KeptBeforeWrite>& kept = refused_files();
  auto it = kept.find(full_path);
  if (it != kept.end() && it->second.pending) {
    if (!keep_old_content(folder, *relative, name, full_path, it->second, why)) {
      return false;
    }
    it->second.pending = false;
  }
  return folder.write_file(name, content, why);
}

}  // namespace

std::string project_file_kept_name(const std::string& full_path, std::string_view suffix) {
  const FileFolder f = file_folder(full_path);
  if (!f.folder.is_open()) return full_path + std::string(suffix);
  const std::size_t taken = kept_names_taken(f, suffix).size();
  const std::string first = f.name + std::string(suffix);
  if (taken < static_cast<std::size_t>(kNumberedKeptNames)) {
    return f.folder.path_of(kept_name_at(first, static_cast<int>(taken)));
  }
  return f.folder.path_of(first) + ".<16 random hex digits>";
}

std::string project_file_kept_copy_holding(const std::string& full_path, std::string_view suffix,
                                           std::string_view content) {
  const FileFolder f = file_folder(full_path);
  if (!f.folder.is_open()) return {};
  const std::vector<std::string> taken = kept_names_taken(f, suffix);
  int compared = 0;
  // The newest first: a copy kept by the last run is the likeliest.
  for (auto it = taken.rbegin(); it != taken.rend() && compared < kProjectFileKeptCompared; ++it) {
    std::error_code ec;
    const std::string path = f.folder.path_of(*it);
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) || ec ||
        std::filesystem::file_size(path, ec) != content.size() || ec) {
      continue;
    }
    ++compared;
    const std::string relative = f.relative_folder.empty() ? *it : f.relative_folder + "/" + *it;
    const std::optional<FileData> kept = dataLoadProjectFile(relative, nullptr, DataReadMode::kQuiet);
    if (kept && kept->view() == content) return path;
  }
  return {};
}

void project_file_write_failed(const std::string& full_path, const std::string& why) { write_failed(full_path, why); }

bool project_file_write(const std::string& full_path, std::string_view content) {
  std::string why;
  return write_project_file(full_path, content, &why) || write_failed(full_path, why);
}

bool project_file_write_json(const std::string& full_path, const nlohmann::json& document) {
  const std::size_t bytes = json_file_text_size(document);
  if (bytes > kProjectFileMaxBytes) {
    return write_failed(full_path, past_the_limit(bytes));
  }
  return project_file_write(full_path, json_to_file_text(document));
}

bool project_file_write_json(const std::string& full_path, std::size_t bytes,
                             const std::function<nlohmann::json()>& document) {
  if (bytes > kProjectFileMaxBytes) {
    return write_failed(full_path, past_the_limit(bytes));
  }
  return project_file_write(full_path, json_to_file_text(document()));
}

bool project_file_export_json(const std::string& full_path, const nlohmann::json& document) {
  if (dataRelativeByName(full_path)) {
    return project_file_write_json(full_path, document);
  }
  const std::size_t bytes = json_file_text_size(document);
  if (bytes > kProjectFileMaxBytes) {
    LOG_ERROR("Not written <%s>: %s", full_path.c_str(), past_the_limit(bytes).c_str());
    return false;
  }
  return dataWriteFileAtomic(full_path, json_to_file_text(document));
}

bool unsavable_file_certain(const UnsavableFile& file) { return file.least_bytes() > kProjectFileMaxBytes; }

namespace {

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Says what the saves of a file past the limit will do, as last measured.
void say_unsavable(const Project* project, const UnsavableFile& f) {
  const std::string kept = path_taken(f.full_path) ? "the old file kept" : "nothing written (it has no old version)";
  const std::string hint = project_file_growth_hint(f);
  const std::string hint_after = hint.empty() ? std::string() : " " + hint;
  std::string message;
  if (unsavable_file_certain(f)) {
    message = fmt::format(
        "Project <{0}>: <{1}> would be written at {2:.1f} MB ({3} bytes), past the {4} MiB ({5} bytes) a project "
        "file may hold: its saves will be refused and {6}, so edits to it cannot be saved.{7}",
        project ? text_shown(project->name) : std::string(), text_shown(f.full_path), megabytes(f.written_bytes),
        f.written_bytes, kProjectFileMaxBytes >> 20, kProjectFileMaxBytes, kept, hint_after);
  } else {
    message = fmt::format(
        "Project <{0}>: <{1}> would be written at {2:.1f} MB ({3} bytes) now, and at {4} to {5} bytes at other "
        "frames of the timeline (each value that keys, links or a followed camera write into its parameters takes "
        "{6} to {7} characters): past the {8} MiB ({9} bytes) a project file may hold, a save is refused and {10}, "
        "so edits to it may not be saved. {11}{12}",
        project ? text_shown(project->name) : std::string(), text_shown(f.full_path), megabytes(f.written_bytes),
        f.written_bytes, f.least_bytes(), f.most_bytes(), kJsonFloatTextMinBytes, kJsonFloatTextMaxBytes,
        kProjectFileMaxBytes >> 20, kProjectFileMaxBytes, kept, kProjectFileReachHint, hint_after);
  }
  LOG_ERROR("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
}

}  // namespace

bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                             const ProjectFileReach& reach) {
  return project_file_size_check(project, file, full_path, reach, ProjectFileLargest{});
}

bool project_file_size_check(Project* project, const std::string& file, const std::string& full_path,
                             const ProjectFileReach& reach, const ProjectFileLargest& largest) {
  const UnsavableFile measured{file, full_path, reach.now, reach.now - reach.least, reach.most - reach.now, largest};
  std::vector<UnsavableFile>* known = project ? &project->unsavable_files : nullptr;
  auto found = known ? std::find_if(known->begin(), known->end(),
                                    [&](const UnsavableFile& f) { return f.full_path == full_path; })
                     : std::vector<UnsavableFile>::iterator();
  const bool recorded = known && found != known->end();
  if (reach.most <= kProjectFileMaxBytes) {
    if (recorded) {
      known->erase(found);
      const std::string message = fmt::format(
          "Project <{0}>: <{1}> would now be written at {2:.1f} MB ({3} bytes), within the {4} MiB ({5} bytes) a "
          "project file may hold: its saves write it again.",
          text_shown(project->name), text_shown(full_path), megabytes(reach.now), reach.now, kProjectFileMaxBytes >> 20,
          kProjectFileMaxBytes);
      LOG_INFO("%s", message.c_str());
      EventLog::AddLogLine("%s", message.c_str());
    }
    return false;
  }
  if (!known) {
    say_unsavable(nullptr, measured);
    return true;
  }
  if (recorded) {
    const bool was_certain = unsavable_file_certain(*found);
    *found = measured;
    if (was_certain != unsavable_file_certain(measured)) say_unsavable(project, measured);
    return true;
  }
  known->push_back(measured);
  say_unsavable(project, measured);
  return true;
}

const char* const kProjectFileReachHint =
    "Fewer keyed or linked values, or fewer nodes, bring it within the limit at every frame.";

std::string project_file_growth_hint(const UnsavableFile& file) {
  // The writers spell out every default and put each element of a list on a line
  // of its own, indented by how deep it lies: lists nested deep are written at
  // many times their size. Only the graph, the timeline and the editor state keep
  // content they do not know as it was read, and write it back so.
  const ProjectFileLargest& largest = file.largest;
  using Kind = ProjectFileLargest::Kind;
  // A part of a quarter of the file or more is what to make smaller; below that
  // the file is large by the number of its parts.
  if (largest.kind != Kind::kUnknown && largest.kind != Kind::kKeptEditorState &&
      largest.bytes * 4 < file.written_bytes) {
    if (largest.parts == 0) return {};
    return fmt::format("It lists {0} {1}, none written at more than {2} bytes: removing some of them clears it.",
                       largest.parts, largest.parts_name, largest.bytes);
  }
  const std::string named = largest.what.empty() ? std::string() : fmt::format(": {0}", largest.what);
  constexpr const char* kDepth = "(each element of a list is written on a line of its own, indented by its depth)";
  switch (largest.kind) {
    case Kind::kKeptNode:
      return fmt::format(
          "What grows most is data kept as read from the file{0}, a node whose type this build lacks {1}; removing "
          "that node from the file clears it.",
          named, kDepth);
    case Kind::kKeptTimeline:
      return fmt::format(
          "What grows most is data kept as read from the file{0}, the timeline entry of a component the project "
          "lacks {1}; removing that entry from the file clears it.",
          named, kDepth);
    case Kind::kKeptTracks:
      return fmt::format(
          "What grows most is data kept as read from the file{0}, tracks of parameters the component does not have "
          "{1}; removing them from the file clears it.",
          named, kDepth);
    case Kind::kKeptEditorState:
      return fmt::format(
          "What grows most is data kept as read from the file, such as deeply nested lists under a key of the "
          "editor state this build does not use {0}; removing that key, or the whole file (the editor writes a new "
          "one), clears it.",
          kDepth);
    case Kind::kPart:
      if (largest.what.empty()) return {};
      return fmt::format(
          "What is largest in it is {0}, written at {1:.1f} MB ({2} bytes): making it smaller, or removing it, "
          "brings the file down most.",
          largest.what, megabytes(largest.bytes), largest.bytes);
    case Kind::kUnknown:
      return {};
  }
  return {};
}

uint64_t project_file_growth_hint_bytes(const UnsavableFile& file) {
  // As project_file_growth_hint chooses: a part named, a quarter of the file or more.
  const ProjectFileLargest& largest = file.largest;
  const bool sized = largest.kind == ProjectFileLargest::Kind::kPart && !largest.what.empty() &&
                     largest.bytes * 4 >= file.written_bytes;
  return sized ? largest.bytes : 0;
}

const std::vector<std::string>& project_file_failed_writes() {
  return process_state<RefusedProjectFiles>().failed_writes;
}
