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
// The names a backup of one minute may take: "backup_<stamp>", then
// "backup_<stamp>_2" up to this.
constexpr int kNamesPerStamp = 99;

using BackupsClock = std::chrono::steady_clock;

// What a backup folder's record says.
struct BackupRecord {
  uint64_t sequence = 0;                  // its place in the project's backups, 1 to kBackupPlaceMax
  std::map<std::string, uint64_t> files;  // the files it holds (of the list), with their lengths
  std::string made;                       // when it was made, as the record says it
};

// A backup folder (or folder of the making) of a project folder, by name.
struct BackupFolder {
  std::string name;
  std::optional<BackupRecord> record;  // none: not this program's
  std::string refused;                 // why a record it holds is not the program's
};

// A file of a backup: made over the frames after the backup began.
struct MadeFile {
  const ProjectFileEntry* entry = nullptr;
  std::string full_path;  // where it goes: into the folder of the making, or in place
  std::unique_ptr<ProjectFileMaker> maker;
  std::unique_ptr<JsonPiecesWriter> out;
  bool made = false;
  bool failed = false;  // its maker threw (said)
  // The edits and changes counted when this making began: one that saw an edit
  // is made once more, and taken when the next gives the same text.
  uint64_t edit_stamp = 0;
  std::unique_ptr<JsonPiecesWriter> before;  // the making before this one, which saw an edit
  // When this making began, and the makings in a row that read otherwise than
  // the one before them with the time they took: a file fails only when its
  // text changed in several makings over the wait, not when one long making saw
  // one edit.
  BackupsClock::time_point began{};
  int changed_makings = 0;
  double changed_seconds = 0.0;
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

// A backup of the listed projects, each into a folder of its own.
struct BackupRound {
  std::string stamp;
  std::vector<Project*> projects;
  std::size_t next_project = 0;
  std::unique_ptr<ProjectBackup> current;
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
  std::optional<double> changes_wait;  // in place of kBackupChangesWaitSeconds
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

// True for a stamped backup name (backup_folder_name_is_stamped) and ".making".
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
// file is (a regular file inside the asset folder), or nothing: a folder
// without a record that reads as one is not the program's. A record is outside
// input (a project folder may come from a download): one that is larger than
// the program writes, names anything but files of the list, gives a length no
// project file has or a place past kBackupPlaceMax is none of the program's,
// with why in `refused`.
std::optional<BackupRecord> read_record(const std::string& folder, std::string* refused = nullptr) {
  const auto refuse = [refused](std::string why) -> std::optional<BackupRecord> {
    if (refused) *refused = std::move(why);
    return std::nullopt;
  };
  const std::string path = (fs::path(folder) / kBackupRecordName).string();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) return refuse("it is not a regular file");
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec) return refuse(ec.message());
  if (bytes > kBackupRecordMaxBytes) {
    return refuse(
        fmt::format("it is {0} bytes, more than the {1} a record of the program takes", bytes, kBackupRecordMaxBytes));
  }
  const std::optional<std::string> relative = dataRelativeToBase(path);
  if (!relative) return refuse("it lies outside the asset folder");
  const std::optional<FileData> file = dataLoadProjectFile(*relative, nullptr, DataReadMode::kQuiet);
  if (!file) return refuse("it could not be read");
  nlohmann::json document;
  std::string why;
  if (!json_parse_limited(file->view(), &document, &why)) return refuse(fmt::format("it does not parse: {0}", why));
  if (!document.is_object()) return refuse("it is not an object");
  const auto sequence = document.find("sequence");
  if (sequence == document.end() || !sequence->is_number_unsigned() || sequence->get<uint64_t>() == 0 ||
      sequence->get<uint64_t>() > kBackupPlaceMax) {
    return refuse(fmt::format("its \"sequence\" is not a place from 1 to {0}", kBackupPlaceMax));
  }
  const auto files = document.find("files");
  if (files == document.end() || !files->is_object()) return refuse("it has no \"files\" object");
  BackupRecord record;
  record.sequence = sequence->get<uint64_t>();
  const std::vector<const ProjectFileEntry*> own = project_files_own();
  for (const auto& [name, length] : files->items()) {
    // A backup holds the files of the list and nothing else.
    const bool listed =
        std::any_of(own.begin(), own.end(), [&name = name](const ProjectFileEntry* e) { return e->name == name; });
    if (!listed) return refuse(fmt::format("it names <{0}>, no file a backup holds", text_shown(name)));
    if (!length.is_number_unsigned() || length.get<uint64_t>() > kProjectFileMaxBytes) {
      return refuse(fmt::format("the length it gives <{0}> is not one a project file has", name));
    }
    record.files.emplace(name, length.get<uint64_t>());
  }
  const auto made = document.find("made");
  if (made != document.end()) {
    if (!made->is_string() || made->get_ref<const std::string&>().size() > 32) {
      return refuse("its \"made\" is not a time");
    }
    record.made = made->get<std::string>();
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
    BackupFolder f{std::move(name), std::nullopt, {}};
    f.record = read_record(it->path().string(), &f.refused);
    list->push_back(std::move(f));
  }
  if (ec) {
    LOG_ERROR("Cannot list the backups in <%s>: %s", folder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// Says once of a folder named like a backup that it is none of the program's,
// and why.
void say_not_ours(const std::string& project_folder, const BackupFolder& f) {
  const std::string path = (fs::path(project_folder) / f.name).string();
  bool& said = backup_clock().said_once[path];
  if (said) return;
  said = true;
  if (f.refused.empty()) {
    LOG_WARN(
        "<%s> holds no backup record <%s>: it is not a backup this program made (or one an earlier build "
        "made), and is left as it is",
        path.c_str(), kBackupRecordName);
  } else {
    LOG_WARN(
        "<%s>: its record <%s> is not one this program writes (%s): it is not a backup this program made, "
        "and is left as it is",
        path.c_str(), kBackupRecordName, f.refused.c_str());
  }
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
// is whole, or, with `earlier_builds`, of the folders named like backups
// without a record that hold every file of the list when none has one. Backups
// passed over are said once.
struct WholeBackup {
  std::string path;  // full
  std::optional<BackupRecord> record;
};
std::optional<WholeBackup> newest_whole(const std::string& folder, bool earlier_builds) {
  std::vector<BackupFolder> folders;
  if (!list_backups(folder, false, &folders)) return std::nullopt;
  sort_newest_first(folders);
  const bool any_of_ours = std::any_of(folders.begin(), folders.end(), [](const BackupFolder& f) { return f.record; });
  for (BackupFolder& f : folders) {
    if (!f.record && (!earlier_builds || any_of_ours)) break;
    std::string path = (fs::path(folder) / f.name).string();
    const std::string why = not_whole(path, f.record);
    if (why.empty()) return WholeBackup{std::move(path), std::move(f.record)};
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
// the list, `own`, or its record) or the temporary file of a write of one
// ("<file>.tmp.<16 hex digits>"). A record names no other file (read_record).
bool put_by_backup(std::string_view name, const HashSet<std::string_view>& own) {
  constexpr std::string_view kTemp = ".tmp.";
  constexpr std::size_t kTempDigits = 16;
  if (name.size() > kTemp.size() + kTempDigits) {
    const std::string_view tail = name.substr(name.size() - kTemp.size() - kTempDigits);
    if (tail.substr(0, kTemp.size()) == kTemp &&
        std::all_of(tail.begin() + kTemp.size(), tail.end(), [](char c) { return std::isxdigit(c) != 0; })) {
      name = name.substr(0, name.size() - tail.size());
    }
  }
  return name == kBackupRecordName || own.contains(name);
}

// Removes what a backup of this program put into its folder `name` of the
// project folder (opened for writes), its record last, then the folder when
// nothing else is left in it; said when something is. True when the folder is
// gone.
bool remove_backup(const DataWriteFolder& parent, const std::string& project_folder, const std::string& name) {
  const std::string path = (fs::path(project_folder) / name).string();
  std::string why;
  const std::optional<std::string> relative = dataRelativeByName(path);
  const DataWriteFolder folder = relative ? dataOpenWriteFolder(*relative, false, &why) : DataWriteFolder();
  if (!folder.is_open()) {
    LOG_ERROR("Cannot remove the backup <%s>: %s", path.c_str(),
              relative ? why.c_str() : "not inside the asset folder");
    return false;
  }
  const std::vector<const ProjectFileEntry*> list = project_files_own();
  HashSet<std::string_view> own;
  for (const ProjectFileEntry* e : list) own.insert(e->name);
  std::vector<std::string> ours;
  bool others = false;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (put_by_backup(entry, own)) {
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

// The name the backup of the project folder (relative to the asset base path)
// takes for the stamp: the first of "backup_<stamp>", "backup_<stamp>_2", ...
// that neither a folder nor its folder of the making takes (a download may
// bring folders named for the coming minutes; another editor on the project
// takes its own), with its folder of the making made (and missing parents).
// False when none is free or the folder cannot be made, said.
bool make_backup_folder(ProjectBackup& b, const std::string& project_path, const std::string& stamp) {
  const auto named = [&](int n) {
    return n == 1 ? fmt::format("{0}/{1}{2}", project_path, kPrefix, stamp)
                  : fmt::format("{0}/{1}{2}_{3}", project_path, kPrefix, stamp, n);
  };
  const std::string first = dataGetFullPath(named(1));
  std::error_code ec;
  for (int n = 1; n <= kNamesPerStamp; ++n) {
    std::string stamped = dataGetFullPath(named(n));
    std::string making = stamped + std::string(kMakingSuffix);
    if (fs::exists(fs::symlink_status(stamped, ec)) || fs::exists(fs::symlink_status(making, ec))) continue;
    if (n > 1) LOG_INFO("Backup <%s> exists already: this backup is <%s>", first.c_str(), stamped.c_str());
    std::string why;
    if (!dataMakeAssetFolder(making, &why)) {
      backup_failed(fmt::format("Cannot create backup <{0}>: {1}", stamped, why));
      return false;
    }
    b.stamped = std::move(stamped);
    b.making = std::move(making);
    return true;
  }
  backup_failed(
      fmt::format("Backup of <{0}> not made: every name from <{1}> to <{2}> is taken by a folder or file "
                  "of that name; the project's earlier backups are kept",
                  text_shown(b.project->name), first, dataGetFullPath(named(kNamesPerStamp))));
  return false;
}

// Whether an old file's text reads as the text made, but perhaps for the
// play position the made text holds at `play` (playing the timeline moves it
// without an edit): a backup that differs from the one before only there is
// not written.
bool same_but_play_position(std::string_view old, std::string_view made,
                            const std::optional<ProjectFileMaker::TextSpan>& play) {
  if (old == made) return true;
  if (!play || play->begin > old.size() || play->end > made.size()) return false;
  std::size_t old_end = play->begin;
  while (old_end < old.size() && (old[old_end] == '-' || (old[old_end] >= '0' && old[old_end] <= '9'))) ++old_end;
  return old.substr(0, play->begin) == made.substr(0, play->begin) && old.substr(old_end) == made.substr(play->end);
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

// The next place in the order of the project folder's (full path) backups:
// after every place of the program's records, so that the backup that takes it
// is the newest. Nothing when that would pass kBackupPlaceMax (said in
// `failure`): only a record no backup of the program reaches gives such a place.
std::optional<uint64_t> next_sequence(const std::string& folder, std::string* failure) {
  std::vector<BackupFolder> stamped;
  std::vector<BackupFolder> making;
  list_backups(folder, false, &stamped, &making);
  const BackupFolder* last = nullptr;
  for (const auto* list : {&stamped, &making}) {
    for (const BackupFolder& f : *list) {
      if (f.record && (!last || f.record->sequence > last->record->sequence)) last = &f;
    }
  }
  if (!last) return 1;
  if (last->record->sequence >= kBackupPlaceMax) {
    *failure = fmt::format(
        "the record of <{0}> gives the place {1}, the last a backup of this program may take, so no backup after it "
        "can be newer; move that folder out of the project folder",
        (fs::path(folder) / last->name).string(), last->record->sequence);
    return std::nullopt;
  }
  return last->record->sequence + 1;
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
  file.began = BackupsClock::now();
}

// A file of the backup, made from the first slice make_file gives it.
std::unique_ptr<MadeFile> made_file(const ProjectFileEntry& entry, std::string full_path) {
  auto file = std::make_unique<MadeFile>();
  file->entry = &entry;
  file->full_path = std::move(full_path);
  return file;
}

double changes_wait_seconds() { return backup_clock().changes_wait.value_or(kBackupChangesWaitSeconds); }

// Makes the file a slice further; false while it is not made. No call makes
// more than the slice. A file's making begins at its first slice (it sees the
// edits of its own frames, not those that came while the files before it were
// made); a making that saw an edit goes on to its end, and the file is then made
// once more, and taken when that making saw no edit or gave the same text (what
// the hands did changed nothing the file holds). A file that reads otherwise
// in kBackupChangedMakingsMin makings or more in a row, each after the one
// before, that took more than the wait between them, or whose maker throws, is
// left unmade, with why in `failure`: one making longer than the wait (a large
// file at a slow frame rate) that saw an edit fails nothing.
bool make_file(MadeFile& file, Project* project, std::string* failure) {
  if (file.made || file.failed) return true;
  BackupClock& clock = backup_clock();
  try {
    if (!file.maker) begin_file(file, project);
    const BackupsClock::time_point until = clock.call + clock.slice;
    const bool unbounded = clock.unbounded;
    if (!file.maker->make(*file.out, [until, unbounded] { return unbounded || BackupsClock::now() < until; })) {
      return false;
    }
    if (file.edit_stamp == edit_stamp() ||
        (file.before && file.before->size() == file.out->size() && file.before->has_text() == file.out->has_text() &&
         file.before->text() == file.out->text())) {
      file.made = true;
      file.before.reset();
      return true;
    }
    // A making that reads otherwise than the one before: the project changed.
    if (file.before) {
      ++file.changed_makings;
      file.changed_seconds += std::chrono::duration<double>(BackupsClock::now() - file.began).count();
      if (file.changed_makings >= kBackupChangedMakingsMin && file.changed_seconds > changes_wait_seconds()) {
        file.failed = true;
        *failure = fmt::format(
            "<{0}> changed while it was made, in each of its {1} makings after the first, over {2:.0f} s (the "
            "project was edited without a pause long enough to make it); the next backup tries again",
            file.entry->name, file.changed_makings, file.changed_seconds);
        return true;
      }
    }
    LOG_INFO("Backup of <%s>: <%s> changed while it was made; made again", text_shown(project->name).c_str(),
             file.entry->name.c_str());
    file.before = std::move(file.out);
    begin_file(file, project);
  } catch (const std::exception& e) {
    file.failed = true;
    *failure = fmt::format("<{0}> could not be made: {1}", file.entry->name, e.what());
  } catch (...) {
    file.failed = true;
    *failure = fmt::format("<{0}> could not be made: an unknown exception", file.entry->name);
  }
  return file.failed;
}

// Why a file of the project cannot be held by a backup as the editor's last
// measure found it (past the size limit at every frame), or empty.
std::string measured_unsavable(const Project* project, const ProjectFileEntry& entry) {
  const std::string path = project_file_full_path(project, entry);
  for (const UnsavableFile& f : project->unsavable_files) {
    if (f.full_path != path || !unsavable_file_certain(f)) continue;
    return fmt::format(
        "the editor's measure found that <{0}> would be written at {1} bytes, past the {2} bytes a "
        "project file may hold",
        entry.name, f.written_bytes, kProjectFileMaxBytes);
  }
  return {};
}

// The backup of a project begins: its folder of the making with the record of
// its place, and its files' makers. Null when it cannot begin (a file the
// editor's measure found past the size limit, no free name, a folder that
// cannot be made), said.
std::unique_ptr<ProjectBackup> begin_project(const BackupRound& round, Project* project) {
  for (const ProjectFileEntry* entry : project_files_own()) {
    const std::string why = measured_unsavable(project, *entry);
    if (why.empty()) continue;
    backup_failed(fmt::format("Backup of <{0}> not made: {1}; the project's earlier backups are kept",
                              text_shown(project->name), why));
    return nullptr;
  }
  auto backup = std::make_unique<ProjectBackup>();
  backup->project = project;
  backup->own_folder = dataGetFullPath(project->path);
  if (!make_backup_folder(*backup, project->path, round.stamp)) return nullptr;
  const std::optional<uint64_t> sequence = next_sequence(backup->own_folder, &backup->failure);
  if (!sequence) {
    backup->phase = ProjectBackup::kFailed;
    return backup;
  }
  backup->sequence = *sequence;
  // The record first, so that a folder left by a run that ended at once is
  // known as the program's.
  if (!project_file_write((fs::path(backup->making) / kBackupRecordName).string(),
                          record_text(backup->sequence, backup->files))) {
    backup->failure = fmt::format("its record <{0}> could not be written", kBackupRecordName);
    backup->phase = ProjectBackup::kFailed;
    return backup;
  }
  for (const ProjectFileEntry* entry : project_files_own()) {
    backup->files.push_back(made_file(*entry, (fs::path(backup->making) / entry->name).string()));
  }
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
      remove_backup(parent, b.own_folder, name);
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
        // The measure may have found since the backup began that the file
        // cannot be held: none of it is made.
        if (std::string why = measured_unsavable(b.project, *file.entry); !why.empty()) {
          b.failure = std::move(why);
          b.phase = ProjectBackup::kFailed;
          return;
        }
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
      b.newest.reset();
      if (std::optional<WholeBackup> newest = newest_whole(b.own_folder, false)) b.newest = std::move(newest->path);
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
      const std::optional<ProjectFileMaker::TextSpan>& play = file.maker->play_position;
      bool same = play ? file_there(old, std::nullopt) : file_there(old, text.size());
      if (same) {
        const std::optional<FileData> data = dataLoadFileRaw(old.string());
        same = data && same_but_play_position(data->view(), text, play);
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
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (name.size() < kPrefix.size() + kStampDigits || name.substr(0, kPrefix.size()) != kPrefix ||
      !digits(name.substr(kPrefix.size(), kStampDigits))) {
    return false;
  }
  // A backup whose minute's name was taken: "_2" to "_99".
  const std::string_view more = name.substr(kPrefix.size() + kStampDigits);
  if (more.empty()) return true;
  const std::string_view n = more.substr(1);
  return more[0] == '_' && !n.empty() && n.size() <= 2 && digits(n) && n[0] != '0' && n != "1";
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
    if (!parent.is_open() || !remove_backup(parent, current->own_folder, name)) {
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
      if (!f.record) say_not_ours(project_folder, f);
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
    if (remove_backup(folder, project_folder, f->name) && backup_folder_name_is_stamped(f->name)) {
      ++removed;
    }
  }
  return removed;
}

BackupFound backup_latest_whole(const std::string& project_path) {
  const std::string folder = dataGetFullPath(project_path);
  const std::optional<WholeBackup> newest = newest_whole(folder, true);
  if (!newest) return {};
  BackupFound found;
  found.path = fmt::format("{0}/{1}", project_path, fs::path(newest->path).filename().string());
  found.without_record = !newest->record;
  if (newest->record) found.made = newest->record->made;
  return found;
}

std::string findLatestBackup(const std::string& project_path) {
  BackupFound found = backup_latest_whole(project_path);
  return found.path.empty() ? project_path : std::move(found.path);
}

void backups_set_wall_clock(std::time_t (*now)()) { backup_clock().wall_clock = now; }

void backups_set_changes_wait(double seconds) {
  if (seconds < 0.0) {
    backup_clock().changes_wait.reset();
  } else {
    backup_clock().changes_wait = seconds;
  }
}
