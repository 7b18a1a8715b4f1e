#include "engine/graph/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/project_files.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/timer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "backup_";
constexpr size_t kStampDigits = 12;
// A backup's folder while it is made, beside the one it becomes.
constexpr std::string_view kMakingSuffix = ".making";
// A backup's slice of a frame: a tenth of the time since the frame before,
// within these bounds.
constexpr std::chrono::milliseconds kSliceMin{2};
constexpr std::chrono::milliseconds kSliceMax{250};
// A file made again after an edit gets twice the slice each time, up to this
// many doublings (past them it is made in one slice, whatever it takes).
constexpr int kSliceDoublingsMax = 20;
// An old file in place (the shared gradients) that reads otherwise than what a
// backup made is compared by its JSON, as an exit save compares it, up to this
// size; a larger one is written (its text then reads the same at the next
// backup).
constexpr std::size_t kSameJsonMaxBytes = std::size_t{1} << 20;
// A record larger than this is none of the program's.
constexpr std::size_t kRecordMaxBytes = std::size_t{1} << 20;

using BackupsClock = std::chrono::steady_clock;

// What a backup folder's record says.
struct BackupRecord {
  uint64_t sequence = 0;                  // its place in the project's backups, from 1
  std::map<std::string, uint64_t> files;  // the files it holds, with their lengths
};

// A backup folder (or folder of the making) of a project folder, by name.
struct BackupFolder {
  std::string name;
  std::optional<BackupRecord> record;  // none: not this program's
};

// A file of a backup: made over the frames after the backup began.
struct MadeFile {
  const ProjectFileEntry* entry = nullptr;
  std::string full_path;  // where it goes: into the folder of the making, or in place
  std::unique_ptr<ProjectFileMaker> maker;
  std::unique_ptr<JsonPiecesWriter> out;
  bool made = false;
  bool failed = false;  // its maker threw (said)
  // The edits and changes counted when its making began, and how often it began
  // again after one.
  uint64_t edit_stamp = 0;
  int restarts = 0;
};

// One project's backup, from its files' makers to its folder.
struct ProjectBackup {
  enum Phase { kMake, kCompare, kWrite, kFailed };
  Project* project = nullptr;
  std::string own_folder;  // full paths
  std::string making;
  std::string stamped;
  uint64_t sequence = 0;
  std::vector<std::unique_ptr<MadeFile>> files;
  Phase phase = kMake;
  std::size_t next = 0;
  // The newest whole backup's folder (full path), to compare with.
  std::optional<std::string> newest;
  std::string failure;  // why the backup cannot be whole
};

// A backup of the listed projects, then of the shared files in place.
struct BackupRound {
  std::string stamp;
  std::vector<Project*> projects;
  std::size_t next_project = 0;
  std::unique_ptr<ProjectBackup> current;
  std::vector<std::unique_ptr<MadeFile>> in_place;
  Project* last_project = nullptr;  // current while the shared files are made
  bool in_place_begun = false;
  std::size_t next_in_place = 0;
};

// The backups' process state.
struct BackupClock {
  // Frame-clock seconds of the last backup; every run starts counting from 0.
  float last_backup_time = 0.0f;
  std::time_t (*wall_clock)() = nullptr;
  // An edit noted since the last backup began.
  bool edited = false;
  // Edits noted in this run: a file whose making saw one begins again.
  uint64_t edits = 0;
  std::unique_ptr<BackupRound> round;
  std::optional<BackupsClock::time_point> last_call;
  // This call's start and slice: a file made again takes a multiple of it.
  BackupsClock::time_point call{};
  BackupsClock::duration slice{};
  bool unbounded = false;  // backups_finish: no slice
  // Folders said once (not this program's, or not whole), by full path.
  HashMap<std::string, bool> said_once;
};

BackupClock& backup_clock() { return process_state<BackupClock>(); }

std::time_t wall_clock_now() {
  std::time_t (*wall_clock)() = backup_clock().wall_clock;
  return wall_clock ? wall_clock() : std::time(nullptr);
}

// A number that changes with every edit noted and every change of the graph's
// structure, its connections or a project's resource entries: a file made over
// frames that saw it change is made again.
uint64_t edit_stamp() { return backup_clock().edits + project_files_data_generation(); }

// Puts the current project back when the backup is done, however it ends.
struct CurrentProjectRestore {
  Project* saved = rendered_project();
  ~CurrentProjectRestore() { project_set_current(saved); }
};

// True for "backup_" followed by 12 decimal digits and ".making".
bool making_folder_name(std::string_view name) {
  return name.size() > kMakingSuffix.size() && name.substr(name.size() - kMakingSuffix.size()) == kMakingSuffix &&
         backup_folder_name_is_stamped(name.substr(0, name.size() - kMakingSuffix.size()));
}

// A backup that could not be made, said at once in the log and the Event log (the
// saves inside a backup say their own failures the same way).
void backup_failed(const std::string& message) {
  LOG_ERROR("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
}

// The record of the backup folder at the full path, read as a project's own
// file is (a regular file inside the asset folder), or nothing: a folder without
// a record that reads as one is not the program's.
std::optional<BackupRecord> read_record(const std::string& folder) {
  const std::string path = (fs::path(folder) / kBackupRecordName).string();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) > kRecordMaxBytes || ec) return std::nullopt;
  const std::optional<std::string> relative = dataRelativeToBase(path);
  if (!relative) return std::nullopt;
  const std::optional<FileData> file = dataLoadProjectFile(*relative, nullptr, DataReadMode::kQuiet);
  if (!file) return std::nullopt;
  nlohmann::json document;
  std::string why;
  if (!json_parse_limited(file->view(), &document, &why) || !document.is_object()) return std::nullopt;
  const auto sequence = document.find("sequence");
  const auto files = document.find("files");
  if (sequence == document.end() || !sequence->is_number_unsigned() || sequence->get<uint64_t>() == 0 ||
      files == document.end() || !files->is_object()) {
    return std::nullopt;
  }
  BackupRecord record;
  record.sequence = sequence->get<uint64_t>();
  for (const auto& [name, bytes] : files->items()) {
    // A name that is not a plain file name is no file of a backup.
    if (!bytes.is_number_unsigned() || name.empty() || name.find('/') != std::string::npos || name == "." ||
        name == "..") {
      return std::nullopt;
    }
    record.files.emplace(name, bytes.get<uint64_t>());
  }
  return record;
}

// The backup folders (stamped, and of the making when `making` is given)
// directly inside the project folder (a full path), with their records.
// Symbolic links and files named like backups are not backups. False when the
// folder cannot be listed; a missing folder is only logged when
// `missing_is_error`.
bool list_backups(const std::string& folder, bool missing_is_error, std::vector<BackupFolder>* stamped,
                  std::vector<BackupFolder>* making = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) {
    if (missing_is_error || ec != std::errc::no_such_file_or_directory) {
      LOG_ERROR("Cannot list the backups in <%s>: %s", folder.c_str(), ec.message().c_str());
    }
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::vector<BackupFolder>* list = backup_folder_name_is_stamped(name)  ? stamped
                                      : making && making_folder_name(name) ? making
                                                                           : nullptr;
    if (!list) continue;
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    list->push_back(BackupFolder{name, read_record(it->path().string())});
  }
  if (ec) {
    LOG_ERROR("Cannot list the backups in <%s>: %s", folder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// The program's backups first, newest first by their records' order; then the
// rest, newest first by name.
void sort_newest_first(std::vector<BackupFolder>& folders) {
  std::sort(folders.begin(), folders.end(), [](const BackupFolder& a, const BackupFolder& b) {
    if (a.record.has_value() != b.record.has_value()) return a.record.has_value();
    if (a.record && a.record->sequence != b.record->sequence) return a.record->sequence > b.record->sequence;
    return a.name > b.name;
  });
}

// Whether the file at the path is a regular file (not a link) of that length;
// any length when none is given.
bool file_there(const fs::path& path, std::optional<uint64_t> bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return false;
  if (!bytes) return true;
  return fs::file_size(path, ec) == *bytes && !ec;
}

// Why a backup folder (a full path) is not whole: a file its record names
// missing or of another length, or a file of the project files' list it lacks.
// Empty when it is whole.
std::string not_whole(const std::string& folder, const std::optional<BackupRecord>& record) {
  if (record) {
    for (const auto& [name, bytes] : record->files) {
      if (!file_there(fs::path(folder) / name, bytes)) return fmt::format("<{0}> is missing or was changed", name);
    }
  }
  for (const ProjectFileEntry* entry : project_files_own()) {
    if (record ? !record->files.contains(entry->name) : !file_there(fs::path(folder) / entry->name, std::nullopt)) {
      return fmt::format("it holds no <{0}>", entry->name);
    }
  }
  return {};
}

// The newest of the project folder's (full path) backups of this program that
// is whole (with its full path), or, with `earlier_builds`, of the folders named
// like backups without a record that hold every file of the list when none has
// one. Backups passed over are said once.
std::optional<std::string> newest_whole(const std::string& folder, bool earlier_builds) {
  std::vector<BackupFolder> folders;
  if (!list_backups(folder, false, &folders)) return std::nullopt;
  sort_newest_first(folders);
  const bool any_of_ours = std::any_of(folders.begin(), folders.end(), [](const BackupFolder& f) { return f.record; });
  for (const BackupFolder& f : folders) {
    if (!f.record && (!earlier_builds || any_of_ours)) break;
    const std::string path = (fs::path(folder) / f.name).string();
    const std::string why = not_whole(path, f.record);
    if (why.empty()) return path;
    bool& said = backup_clock().said_once[path];
    if (!said) {
      said = true;
      LOG_WARN("Backup <%s> is not whole (%s): it is not loaded", path.c_str(), why.c_str());
    }
  }
  return std::nullopt;
}

// The folder that holds the entry at the full path, opened for writes as the
// writers' door opens it (so inside the asset folder, links followed), and the
// entry's name; not open, with the reason, otherwise.
DataWriteFolder folder_of(const std::string& full_path, std::string* name, std::string* why) {
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) {
    *why = "not a folder inside the asset folder";
    return DataWriteFolder();
  }
  const fs::path path(*relative);
  *name = path.filename().string();
  return dataOpenWriteFolder(path.parent_path().string(), false, why);
}

// Whether the name is one of the files a backup puts into its folder (a file of
// the list, `own`, or of its record, its record) or the temporary file of a
// write of one.
bool put_by_backup(const std::string& name, const std::optional<BackupRecord>& record,
                   const std::vector<const ProjectFileEntry*>& own) {
  const auto ours = [&](std::string_view file) {
    if (name == file) return true;
    // An atomic write's temporary file: "<file>.tmp.<16 hex digits>".
    const std::string temp = fmt::format("{0}.tmp.", file);
    return name.size() == temp.size() + 16 && name.compare(0, temp.size(), temp) == 0 &&
           std::all_of(name.begin() + temp.size(), name.end(), [](char c) { return std::isxdigit(c) != 0; });
  };
  if (ours(kBackupRecordName)) return true;
  if (record && std::any_of(record->files.begin(), record->files.end(), [&](const auto& f) { return ours(f.first); })) {
    return true;
  }
  return std::any_of(own.begin(), own.end(), [&](const ProjectFileEntry* e) { return ours(e->name); });
}

// Removes what a backup of this program put into its folder `name` of the
// project folder (opened for writes), its record last, then the folder when
// nothing else is left in it; said when something is. True when the folder is
// gone.
bool remove_backup(const DataWriteFolder& parent, const std::string& project_folder, const std::string& name,
                   const std::optional<BackupRecord>& record) {
  const std::string path = (fs::path(project_folder) / name).string();
  std::string why;
  const std::optional<std::string> relative = dataRelativeByName(path);
  const DataWriteFolder folder = relative ? dataOpenWriteFolder(*relative, false, &why) : DataWriteFolder();
  if (!folder.is_open()) {
    LOG_ERROR("Cannot remove the backup <%s>: %s", path.c_str(),
              relative ? why.c_str() : "not inside the asset folder");
    return false;
  }
  const std::vector<const ProjectFileEntry*> own = project_files_own();
  std::vector<std::string> ours;
  bool others = false;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (put_by_backup(entry, record, own)) {
      ours.push_back(std::move(entry));
    } else {
      others = true;
    }
  }
  if (ec) {
    LOG_ERROR("Cannot remove the backup <%s>: %s", path.c_str(), ec.message().c_str());
    return false;
  }
  // The record goes last: a folder left half removed is still known as the
  // program's at the next prune.
  std::stable_partition(ours.begin(), ours.end(), [](const std::string& n) { return n != kBackupRecordName; });
  for (const std::string& entry : ours) {
    if (!folder.remove_file(entry, &why)) {
      LOG_ERROR("Cannot remove <%s>: %s", folder.path_of(entry).c_str(), why.c_str());
      return false;
    }
  }
  if (others) {
    LOG_WARN("Backup <%s>: it holds files the program did not put there; they and the folder are left as they are",
             path.c_str());
    return false;
  }
  if (!parent.remove_empty_folder(name, &why)) {
    LOG_ERROR("Cannot remove the backup folder <%s>: %s", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Makes the folder of the making of a backup (and missing parents), in place of
// one a backup of the program left behind. False when the backup's folder
// exists (a backup of this minute already, or a file in the way) or the folder
// cannot be made (said).
bool make_backup_folder(const std::string& stamped, const std::string& making) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(stamped, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) {
      LOG_INFO("Backup <%s> exists already; nothing written", stamped.c_str());
    } else {
      backup_failed(fmt::format("Cannot create backup <{0}>: a file of that name is in the way", stamped));
    }
    return false;
  }
  std::string why;
  if (fs::exists(fs::symlink_status(making, ec))) {
    std::string name;
    const DataWriteFolder parent = folder_of(making, &name, &why);
    const std::optional<BackupRecord> record = read_record(making);
    if (!parent.is_open() || !record || !remove_backup(parent, fs::path(making).parent_path().string(), name, record)) {
      backup_failed(fmt::format("Cannot create backup <{0}>: <{1}> is in the way{2}", stamped, making,
                                record ? "" : ", and it is not a folder this program made"));
      return false;
    }
  }
  if (!dataMakeAssetFolder(making, &why)) {
    backup_failed(fmt::format("Cannot create backup <{0}>: {1}", stamped, why));
    return false;
  }
  return true;
}

// The text of a backup's record.
std::string record_text(uint64_t sequence, const std::vector<std::unique_ptr<MadeFile>>& files) {
  nlohmann::json listed = nlohmann::json::object();
  for (const auto& file : files) listed[file->entry->name] = file->out->size();
  char made[64] = {};
  const std::time_t now = wall_clock_now();
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(made, sizeof(made), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return json_to_file_text(nlohmann::json{{"files", listed}, {"made", made}, {"sequence", sequence}});
}

// The next place in the order of the project folder's (full path) backups.
uint64_t next_sequence(const std::string& folder) {
  std::vector<BackupFolder> stamped;
  std::vector<BackupFolder> making;
  list_backups(folder, false, &stamped, &making);
  uint64_t last = 0;
  for (const auto* list : {&stamped, &making}) {
    for (const BackupFolder& f : *list) {
      if (f.record) last = std::max(last, f.record->sequence);
    }
  }
  return last + 1;
}

// A file's making begins (again): prepared as a save prepares it, with a new
// maker and writer.
void begin_file(MadeFile& file, Project* project) {
  if (file.entry->prepare) file.entry->prepare(project, ProjectFileUse::kBackup);
  file.maker = file.entry->make(project);
  file.out = std::make_unique<JsonPiecesWriter>(true, kProjectFileMaxBytes);
  // Room for the text the editor last measured the file at, and a little more
  // for what changed since.
  const std::size_t noted = project_file_noted_size(project_file_full_path(project, *file.entry));
  if (noted > 0) file.out->reserve(noted + noted / 16);
  file.edit_stamp = edit_stamp();
}

std::unique_ptr<MadeFile> made_file(const ProjectFileEntry& entry, std::string full_path, Project* project,
                                    std::string* failure) {
  auto file = std::make_unique<MadeFile>();
  file->entry = &entry;
  file->full_path = std::move(full_path);
  try {
    begin_file(*file, project);
  } catch (const std::exception& e) {
    *failure = fmt::format("<{0}> could not be made: {1}", entry.name, e.what());
    file->failed = true;
  } catch (...) {
    *failure = fmt::format("<{0}> could not be made: an unknown exception", entry.name);
    file->failed = true;
  }
  return file;
}

// Makes the file a slice further; false while it is not made. A file that saw
// an edit since its making began begins again, with a slice twice as long. A
// maker that throws leaves the file unmade and says why in `failure`.
bool make_file(MadeFile& file, Project* project, std::string* failure) {
  if (file.made || file.failed) return true;
  BackupClock& clock = backup_clock();
  try {
    if (edit_stamp() != file.edit_stamp) {
      ++file.restarts;
      LOG_INFO("Backup of <%s>: <%s> changed while it was made; made again", text_shown(project->name).c_str(),
               file.entry->name.c_str());
      begin_file(file, project);
    }
    const int doublings = std::min(file.restarts, kSliceDoublingsMax);
    const BackupsClock::time_point until = clock.call + clock.slice * (int64_t{1} << doublings);
    const bool unbounded = clock.unbounded;
    file.made = file.maker->make(*file.out, [until, unbounded] { return unbounded || BackupsClock::now() < until; });
  } catch (const std::exception& e) {
    file.failed = true;
    *failure = fmt::format("<{0}> could not be made: {1}", file.entry->name, e.what());
  } catch (...) {
    file.failed = true;
    *failure = fmt::format("<{0}> could not be made: an unknown exception", file.entry->name);
  }
  return file.made || file.failed;
}

// The backup of a project begins: its folder of the making with the record of
// its place, and its files' makers. Null when the folder for this minute
// exists or cannot be made.
std::unique_ptr<ProjectBackup> begin_project(const BackupRound& round, Project* project) {
  auto backup = std::make_unique<ProjectBackup>();
  backup->project = project;
  backup->own_folder = dataGetFullPath(project->path);
  backup->stamped = dataGetFullPath(fmt::format("{0}/{1}{2}", project->path, kPrefix, round.stamp));
  backup->making = backup->stamped + std::string(kMakingSuffix);
  if (!make_backup_folder(backup->stamped, backup->making)) return nullptr;
  backup->sequence = next_sequence(backup->own_folder);
  // The record first, so that a folder left by a run that ended at once is
  // known as the program's.
  if (!project_file_write((fs::path(backup->making) / kBackupRecordName).string(),
                          record_text(backup->sequence, backup->files))) {
    backup->failure = fmt::format("its record <{0}> could not be written", kBackupRecordName);
    backup->phase = ProjectBackup::kFailed;
    return backup;
  }
  project_set_current(project);
  for (const ProjectFileEntry* entry : project_files_own()) {
    backup->files.push_back(
        made_file(*entry, (fs::path(backup->making) / entry->name).string(), project, &backup->failure));
  }
  if (!backup->failure.empty()) backup->phase = ProjectBackup::kFailed;
  return backup;
}

// Ends a project's backup: its folder of the making goes (when it is still
// there) and its backups are pruned, the one just made kept.
void end_project(BackupRound& round, const std::string& made) {
  ProjectBackup& b = *round.current;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(b.making, ec))) {
    std::string name;
    std::string why;
    const DataWriteFolder parent = folder_of(b.making, &name, &why);
    if (!parent.is_open()) {
      LOG_ERROR("Cannot remove <%s>: %s", b.making.c_str(), why.c_str());
    } else {
      remove_backup(parent, b.own_folder, name, read_record(b.making));
    }
  }
  backups_prune(b.own_folder, made);
  round.current.reset();
}

// One step of a project's backup: a slice of a file made, a file compared, a
// file written, or the folder named whole.
void project_step(BackupRound& round) {
  ProjectBackup& b = *round.current;
  project_set_current(b.project);
  switch (b.phase) {
    case ProjectBackup::kMake: {
      if (b.next < b.files.size()) {
        MadeFile& file = *b.files[b.next];
        if (!make_file(file, b.project, &b.failure)) return;
        if (file.failed) {
          b.phase = ProjectBackup::kFailed;
          return;
        }
        if (!file.out->has_text()) {
          b.failure = fmt::format("<{0}> would be written at {1} bytes, past the {2} bytes a project file may hold",
                                  file.entry->name, file.out->size(), kProjectFileMaxBytes);
          b.phase = ProjectBackup::kFailed;
          return;
        }
        ++b.next;
        return;
      }
      b.newest = newest_whole(b.own_folder, false);
      b.phase = b.newest ? ProjectBackup::kCompare : ProjectBackup::kWrite;
      b.next = 0;
      return;
    }
    case ProjectBackup::kCompare: {
      if (b.next == b.files.size()) {
        // The newest backup holds these files and no others of the list.
        LOG_INFO("Backup of <%s>: its files are those of <%s>; nothing written", text_shown(b.project->name).c_str(),
                 text_shown(*b.newest).c_str());
        end_project(round, {});
        return;
      }
      const MadeFile& file = *b.files[b.next++];
      const fs::path old = fs::path(*b.newest) / file.entry->name;
      const std::string& text = file.out->text();
      bool same = file_there(old, text.size());
      if (same) {
        const std::optional<FileData> data = dataLoadFileRaw(old.string());
        same = data && data->view() == text;
      }
      if (!same) {
        b.phase = ProjectBackup::kWrite;
        b.next = 0;
      }
      return;
    }
    case ProjectBackup::kWrite: {
      // A made file a step, into the folder of the making; then its record, and
      // the folder takes its name, whole at once.
      if (b.next < b.files.size()) {
        MadeFile& file = *b.files[b.next++];
        if (!project_file_write_out(file.full_path, *file.out, false)) {
          b.failure = fmt::format("<{0}> could not be written", file.entry->name);
          b.phase = ProjectBackup::kFailed;
        }
        return;
      }
      std::string making_name;
      std::string why;
      const DataWriteFolder folder = folder_of(b.making, &making_name, &why);
      const std::string stamped_name = fs::path(b.stamped).filename().string();
      if (!project_file_write((fs::path(b.making) / kBackupRecordName).string(), record_text(b.sequence, b.files))) {
        b.failure = fmt::format("its record <{0}> could not be written", kBackupRecordName);
        b.phase = ProjectBackup::kFailed;
        return;
      }
      if (!folder.is_open() || !folder.rename(making_name, stamped_name, &why)) {
        b.failure = fmt::format("its folder could not take its name: {0}", why);
        b.phase = ProjectBackup::kFailed;
        return;
      }
      end_project(round, stamped_name);
      return;
    }
    case ProjectBackup::kFailed:
      backup_failed(
          fmt::format("Backup of <{0}> not made: {1}; no folder <{2}> was made, and the project's "
                      "earlier backups are kept",
                      text_shown(b.project->name), b.failure, b.stamped));
      end_project(round, {});
      return;
  }
}

// The shared files (the shared gradients) begin to be made, with the last
// project current, as a save makes them.
void begin_in_place(BackupRound& round) {
  round.in_place_begun = true;
  Project* last = nullptr;
  for (Project* project : round.projects) {
    if (project) last = project;
  }
  round.last_project = last;
  if (!last) return;
  project_set_current(last);
  for (const ProjectFileEntry& entry : project_files()) {
    if (!entry.shared) continue;
    std::string path = project_file_full_path(last, entry);
    if (path.empty()) continue;
    std::string failure;
    round.in_place.push_back(made_file(entry, std::move(path), last, &failure));
    if (!failure.empty()) backup_failed(fmt::format("Backup of the shared files: {0}", failure));
  }
}

// One step of the round: true when it is done.
bool round_step(BackupRound& round) {
  if (round.current) {
    project_step(round);
    return false;
  }
  if (round.next_project < round.projects.size()) {
    Project* project = round.projects[round.next_project++];
    if (project) {
      round.current = begin_project(round, project);
      if (!round.current) backups_prune(dataGetFullPath(project->path));
    }
    return false;
  }
  if (!round.in_place_begun) {
    begin_in_place(round);
    return false;
  }
  // The shared files: made, then written unless they already say the same.
  if (round.next_in_place < round.in_place.size()) {
    MadeFile& file = *round.in_place[round.next_in_place];
    Project* last = round.last_project;
    project_set_current(last);
    std::string failure;
    if (!make_file(file, last, &failure)) return false;
    ++round.next_in_place;
    if (!failure.empty()) backup_failed(fmt::format("Backup of the shared files: {0}", failure));
    if (!file.failed) project_file_write_out(file.full_path, *file.out, file.entry->unless_same, kSameJsonMaxBytes);
    return false;
  }
  return true;
}

// Goes on with the round until it is done or the slice is spent (at least one
// step a call).
void round_advance() {
  BackupClock& clock = backup_clock();
  const CurrentProjectRestore restore;
  for (bool first = true; clock.round && (first || clock.unbounded || BackupsClock::now() < clock.call + clock.slice);
       first = false) {
    if (round_step(*clock.round)) clock.round.reset();
  }
}

}  // namespace

bool backup_folder_name_is_stamped(std::string_view name) {
  if (name.size() != kPrefix.size() + kStampDigits || name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string backup_time_stamp(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) {
    return {};
  }
  char text[64];
  size_t length = std::strftime(text, sizeof(text), "%Y%m%d%H%M", &local);
  return std::string(text, length);
}

void UpdateBackups(const std::vector<Project*>& projects) {
  BackupClock& clock = backup_clock();
  const BackupsClock::time_point call = BackupsClock::now();
  const BackupsClock::duration since_last = clock.last_call ? call - *clock.last_call : BackupsClock::duration{};
  clock.last_call = call;
  clock.call = call;
  clock.slice = std::clamp<BackupsClock::duration>(since_last / 10, BackupsClock::duration(kSliceMin),
                                                   BackupsClock::duration(kSliceMax));
  clock.unbounded = false;
  if (clock.round) {
    round_advance();
    return;
  }
  const float now = System::Timer::timerGetFrameTime(1.0f);
  if (!(now - clock.last_backup_time > static_cast<float>(kBackupIntervalSeconds))) {
    return;
  }
  clock.last_backup_time = now;
  if (!clock.edited) {
    LOG_INFO("No project was edited since the last backup: none made");
    return;
  }
  const std::string stamp = backup_time_stamp(wall_clock_now());
  LOG_INFO("Creating projects backup...%s", stamp.c_str());
  // A stamp that is not 12 digits would make folders that are never pruned.
  if (!backup_folder_name_is_stamped(fmt::format("{0}{1}", kPrefix, stamp))) {
    backup_failed(fmt::format("Backup skipped: the wall clock gave the unusable stamp <{0}>", stamp));
    return;
  }
  // Edits from now on are the next backup's.
  clock.edited = false;
  clock.round = std::make_unique<BackupRound>();
  clock.round->stamp = stamp;
  clock.round->projects = projects;
  round_advance();
}

void backups_note_edit() {
  BackupClock& clock = backup_clock();
  clock.edited = true;
  ++clock.edits;
}

bool backups_in_progress() { return backup_clock().round != nullptr; }

void backups_finish() {
  BackupClock& clock = backup_clock();
  clock.unbounded = true;
  round_advance();
  clock.unbounded = false;
}

void backups_abandon() {
  BackupClock& clock = backup_clock();
  if (!clock.round) return;
  if (ProjectBackup* current = clock.round->current.get()) {
    std::string name;
    std::string why;
    const DataWriteFolder parent = folder_of(current->making, &name, &why);
    if (!parent.is_open() || !remove_backup(parent, current->own_folder, name, read_record(current->making))) {
      LOG_ERROR("Cannot remove <%s>%s%s", current->making.c_str(), why.empty() ? "" : ": ", why.c_str());
    }
    LOG_INFO("Backup of <%s> abandoned at the end of the editor", text_shown(current->project->name).c_str());
  }
  clock.round.reset();
}

int backups_prune(const std::string& project_folder, std::string_view keep) {
  std::vector<BackupFolder> stamped;
  std::vector<BackupFolder> making;
  if (!list_backups(project_folder, true, &stamped, &making)) return 0;
  BackupClock& clock = backup_clock();
  // The folder of the making of a backup under way is not left behind.
  const std::string under_way =
      clock.round && clock.round->current ? fs::path(clock.round->current->making).filename().string() : std::string();
  sort_newest_first(stamped);
  std::vector<const BackupFolder*> to_remove;
  int kept = 0;
  for (const BackupFolder& f : stamped) {
    if (!f.record) continue;
    if (f.name == keep || kept < kBackupsKept) {
      ++kept;
      continue;
    }
    to_remove.push_back(&f);
  }
  for (const BackupFolder& f : making) {
    if (f.record && f.name != under_way) to_remove.push_back(&f);
  }
  // Anything named like a backup that is not the program's stays, said once.
  for (const auto* list : {&stamped, &making}) {
    for (const BackupFolder& f : *list) {
      if (f.record) continue;
      const std::string path = (fs::path(project_folder) / f.name).string();
      bool& said = clock.said_once[path];
      if (said) continue;
      said = true;
      LOG_WARN(
          "<%s> holds no backup record <%s>: it is not a backup this program made (or one an earlier build "
          "made), and is left as it is",
          path.c_str(), kBackupRecordName);
    }
  }
  if (to_remove.empty()) return 0;
  // Removed within the project folder as the writers' door opens it: a folder
  // that leads out of the asset folder loses nothing.
  std::string why;
  const std::optional<std::string> relative = dataRelativeByName(project_folder);
  const DataWriteFolder folder = relative ? dataOpenWriteFolder(*relative, false, &why) : DataWriteFolder();
  if (!folder.is_open()) {
    LOG_ERROR("Cannot remove old backups in <%s>: %s", project_folder.c_str(),
              relative ? why.c_str() : "not a folder inside the asset folder");
    return 0;
  }
  int removed = 0;
  for (const BackupFolder* f : to_remove) {
    if (remove_backup(folder, project_folder, f->name, f->record) && backup_folder_name_is_stamped(f->name)) {
      ++removed;
    }
  }
  return removed;
}

std::string findLatestBackup(const std::string& project_path) {
  const std::string folder = dataGetFullPath(project_path);
  const std::optional<std::string> newest = newest_whole(folder, true);
  if (!newest) return project_path;
  return fmt::format("{0}/{1}", project_path, fs::path(*newest).filename().string());
}

void backups_set_wall_clock(std::time_t (*now)()) { backup_clock().wall_clock = now; }
