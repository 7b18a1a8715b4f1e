#include "engine/graph/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "system/data.h"
#include "system/event_log.h"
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
// An old file in place (the shared gradients) that reads otherwise than what a
// backup made is compared by its JSON, as an exit save compares it, up to this
// size; a larger one is written (its text then reads the same at the next
// backup).
constexpr std::size_t kSameJsonMaxBytes = std::size_t{1} << 20;

using BackupsClock = std::chrono::steady_clock;

// A file a save callback saves through a maker: made over the frames after it.
struct MadeFile {
  std::string full_path;
  std::unique_ptr<ProjectFileMaker> maker;
  bool unless_same = false;
  JsonPiecesWriter out{true, kProjectFileMaxBytes};
  bool made = false;
  bool failed = false;  // its maker threw: not written (said)
};

// One project's backup, from its callbacks to its folder.
struct ProjectBackup {
  enum Phase { kMake, kCompare, kWrite };
  Project* project = nullptr;
  std::string own_folder;  // full paths
  std::string making;
  std::string stamped;
  std::vector<std::unique_ptr<MadeFile>> files;  // those in the folder of the making
  Phase phase = kMake;
  std::size_t next = 0;
  // The newest backup's folder (full path) and the names of the files to
  // compare with it: the made ones, then those the callbacks wrote at once.
  std::optional<std::string> newest;
  std::vector<std::string> compared;
};

// A backup of the listed projects, then of the files saved in place; also the
// capture of what the callbacks save through makers while they run.
class BackupRound final : public ProjectFileCapture {
 public:
  void take(const std::string& full_path, std::unique_ptr<ProjectFileMaker> maker, bool unless_same) override {
    auto file = std::make_unique<MadeFile>();
    file->full_path = full_path;
    file->maker = std::move(maker);
    file->unless_same = unless_same;
    // Room for the text the editor last measured the file at (its own, for one
    // of the folder of the making), and a little more for what changed since.
    const std::string inside = current ? current->making + "/" : std::string();
    const bool in_backup = current && full_path.compare(0, inside.size(), inside) == 0;
    const std::size_t noted =
        project_file_noted_size(in_backup ? current->own_folder + full_path.substr(current->making.size()) : full_path);
    if (noted > 0) file->out.reserve(noted + noted / 16);
    if (in_backup) {
      current->files.push_back(std::move(file));
    } else {
      in_place.push_back(std::move(file));
    }
  }

  std::string stamp;
  std::vector<Project*> projects;
  std::size_t next_project = 0;
  std::unique_ptr<ProjectBackup> current;
  std::vector<std::unique_ptr<MadeFile>> in_place;
  std::size_t next_in_place = 0;
};

// The backups' process state.
struct BackupClock {
  // Frame-clock seconds of the last backup; every run starts counting from 0.
  float last_backup_time = 0.0f;
  std::time_t (*wall_clock)() = nullptr;
  // An edit noted since the last backup began.
  bool edited = false;
  std::unique_ptr<BackupRound> round;
  std::optional<BackupsClock::time_point> last_call;
};

BackupClock& backup_clock() { return process_state<BackupClock>(); }

std::time_t wall_clock_now() {
  std::time_t (*wall_clock)() = backup_clock().wall_clock;
  return wall_clock ? wall_clock() : std::time(nullptr);
}

// Puts the current project back when the backup is done, however it ends.
struct CurrentProjectRestore {
  Project* saved = rendered_project();
  ~CurrentProjectRestore() { project_set_current(saved); }
};

// Puts a project's own path back after the callbacks wrote into its backup.
struct ProjectPathRestore {
  Project* project;
  std::string saved;
  ~ProjectPathRestore() { project->path = saved; }
};

// Sends what the callbacks save through makers to the round while they run.
struct CaptureScope {
  explicit CaptureScope(ProjectFileCapture* capture) { project_file_capture_set(capture); }
  ~CaptureScope() { project_file_capture_set(nullptr); }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
};

// True for "backup_" followed by 12 decimal digits and ".making".
bool making_folder_name(std::string_view name) {
  return name.size() > kMakingSuffix.size() && name.substr(name.size() - kMakingSuffix.size()) == kMakingSuffix &&
         backup_folder_name_is_stamped(name.substr(0, name.size() - kMakingSuffix.size()));
}

// The names of the backup folders directly inside the folder (a full path), in
// ascending byte order, which is chronological for stamped names. Symbolic links
// and files that look like backups are not backups. False when the folder cannot
// be listed; a missing folder is only logged when `missing_is_error`.
bool list_backup_folders(const std::string& folder, bool missing_is_error, std::vector<std::string>* names) {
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
    if (!backup_folder_name_is_stamped(name)) {
      continue;
    }
    std::error_code status_ec;
    fs::file_status status = it->symlink_status(status_ec);
    if (!status_ec && fs::is_directory(status)) {
      names->push_back(std::move(name));
    }
  }
  if (ec) {
    LOG_ERROR("Cannot list the backups in <%s>: %s", folder.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

// A backup that could not be made, said at once in the log and the Event log (the
// saves inside a backup say their own failures the same way).
void backup_failed(const std::string& message) {
  LOG_ERROR("%s", message.c_str());
  EventLog::AddLogLine("%s", message.c_str());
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

// Removes the folder at the full path and everything in it, within its parent
// as the writers' door opens it; one that is not there is no fault. False with
// the reason.
bool remove_asset_tree(const std::string& full_path, std::string* why) {
  std::string name;
  const DataWriteFolder folder = folder_of(full_path, &name, why);
  return folder.is_open() && folder.remove_tree(name, why);
}

// Makes the folder of the making of a backup (and missing parents), in place of
// one left behind. False when the backup's folder exists (a backup of this
// minute already, or a file in the way) or the folder cannot be made (said).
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
  if (fs::exists(fs::symlink_status(making, ec)) && !remove_asset_tree(making, &why)) {
    backup_failed(fmt::format("Cannot create backup <{0}>: {1}", stamped, why));
    return false;
  }
  if (!dataMakeAssetFolder(making, &why)) {
    backup_failed(fmt::format("Cannot create backup <{0}>: {1}", stamped, why));
    return false;
  }
  return true;
}

// Runs every exit callback once with the current project. A callback that throws
// is logged and the others still run: a backup never ends the program.
void run_save_callbacks(const Project* project) {
  // A copy per call, so a callback that registers another cannot invalidate it.
  for (size_t i = 0; i < exit_callbacks().size(); ++i) {
    ExitCallback callback = exit_callbacks()[i];
    try {
      if (callback) {
        callback();
      }
    } catch (const std::exception& e) {
      backup_failed(fmt::format("Backup of <{0}>: save callback {1} failed: {2}", project->name, i, e.what()));
    } catch (...) {
      backup_failed(
          fmt::format("Backup of <{0}>: save callback {1} failed with an unknown exception", project->name, i));
    }
  }
}

// The folder's files by name, or nothing: a backup compares its files with the
// newest backup's byte for byte.
std::optional<FileData> file_in(const std::string& folder, const std::string& name) {
  std::error_code ec;
  const fs::path path = fs::path(folder) / name;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  return dataLoadFileRaw(path.string());
}

// Whether the file of that name in the folder holds exactly `text`.
bool same_file(const std::string& folder, const std::string& name, std::string_view text) {
  std::error_code ec;
  const fs::path path = fs::path(folder) / name;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != text.size() || ec) {
    return false;
  }
  const std::optional<FileData> old = dataLoadFileRaw(path.string());
  return old && old->view() == text;
}

// Makes the file a slice further; false while it is not made. A maker that
// throws leaves the file unmade and says so: the backup goes on without it.
bool make_file(MadeFile& file, const std::function<bool()>& more, const std::string& project_name) {
  if (file.made || file.failed) return true;
  try {
    file.made = file.maker->make(file.out, more);
  } catch (const std::exception& e) {
    file.failed = true;
    backup_failed(fmt::format("Backup of <{0}>: <{1}> could not be made: {2}", text_shown(project_name),
                              text_shown(file.full_path), e.what()));
  }
  return file.made || file.failed;
}

// Writes a made file where its callback saved it, through the writers of
// project files.
void write_made(MadeFile& file) {
  if (!file.failed) project_file_write_out(file.full_path, file.out, false);
}

// The callbacks of a project's backup, run now into its folder of the making;
// null when the folder for this minute exists or cannot be made.
std::unique_ptr<ProjectBackup> begin_project(BackupRound& round, Project* project) {
  auto backup = std::make_unique<ProjectBackup>();
  backup->project = project;
  const std::string own_path = project->path;
  const std::string stamped = fmt::format("{0}/{1}{2}", own_path, kPrefix, round.stamp);
  const std::string making = fmt::format("{0}{1}", stamped, kMakingSuffix);
  backup->own_folder = dataGetFullPath(own_path);
  backup->stamped = dataGetFullPath(stamped);
  backup->making = dataGetFullPath(making);
  if (!make_backup_folder(backup->stamped, backup->making)) return nullptr;
  project_set_current(project);
  round.current = std::move(backup);
  {
    ProjectPathRestore restore{project, own_path};
    project->path = making;
    const CaptureScope capture(&round);
    run_save_callbacks(project);
  }
  return std::move(round.current);
}

// Ends a project's backup: its folder of the making goes (when it is still
// there) and its backups are pruned.
void end_project(BackupRound& round) {
  std::string why;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(round.current->making, ec)) && !remove_asset_tree(round.current->making, &why)) {
    LOG_ERROR("Cannot remove <%s>: %s", round.current->making.c_str(), why.c_str());
  }
  backups_prune(round.current->own_folder);
  round.current.reset();
}

// One step of a project's backup: a slice of a file made, a file compared, or
// the folder written whole.
void project_step(BackupRound& round, const std::function<bool()>& more) {
  ProjectBackup& b = *round.current;
  project_set_current(b.project);
  switch (b.phase) {
    case ProjectBackup::kMake:
      if (b.next < b.files.size()) {
        if (make_file(*b.files[b.next], more, b.project->name)) ++b.next;
        return;
      }
      {
        // Compared with the newest backup: the made files, then those the
        // callbacks wrote at once.
        const std::string newest = findLatestBackup(b.project->path);
        if (newest != b.project->path) b.newest = dataGetFullPath(newest);
        std::vector<std::string> made;
        for (const auto& file : b.files) {
          if (file->made && file->out.has_text()) b.compared.push_back(fs::path(file->full_path).filename().string());
          made.push_back(fs::path(file->full_path).filename().string());
        }
        std::error_code ec;
        for (fs::directory_iterator it(b.making, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (std::find(made.begin(), made.end(), name) == made.end()) b.compared.push_back(name);
        }
      }
      b.phase = b.newest ? ProjectBackup::kCompare : ProjectBackup::kWrite;
      b.next = 0;
      return;
    case ProjectBackup::kCompare: {
      if (b.next == b.compared.size()) {
        LOG_INFO("Backup of <%s>: its files are those of <%s>; nothing written", text_shown(b.project->name).c_str(),
                 text_shown(*b.newest).c_str());
        end_project(round);
        return;
      }
      const std::string& name = b.compared[b.next++];
      const auto made = std::find_if(b.files.begin(), b.files.end(), [&](const auto& file) {
        return fs::path(file->full_path).filename().string() == name;
      });
      bool same = false;
      if (made != b.files.end()) {
        same = same_file(*b.newest, name, (*made)->out.text());
      } else if (const std::optional<FileData> now = file_in(b.making, name)) {
        same = same_file(*b.newest, name, now->view());
      }
      if (!same) {
        b.phase = ProjectBackup::kWrite;
        b.next = 0;
      }
      return;
    }
    case ProjectBackup::kWrite: {
      // A made file a step, into the folder of the making; then the folder takes
      // its name, whole at once.
      if (b.next < b.files.size()) {
        write_made(*b.files[b.next++]);
        return;
      }
      std::string making_name;
      std::string why;
      const DataWriteFolder folder = folder_of(b.making, &making_name, &why);
      if (!folder.is_open() || !folder.rename(making_name, fs::path(b.stamped).filename().string(), &why)) {
        backup_failed(fmt::format("Cannot create backup <{0}>: {1}", b.stamped, why));
      }
      end_project(round);
      return;
    }
  }
}

// One step of the round: true when it is done.
bool round_step(BackupRound& round, const std::function<bool()>& more) {
  if (round.current) {
    project_step(round, more);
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
  // The files saved in place (the shared gradients): made, then written unless
  // they already say the same.
  if (round.next_in_place < round.in_place.size()) {
    MadeFile& file = *round.in_place[round.next_in_place];
    if (!make_file(file, more, "the shared files")) return false;
    ++round.next_in_place;
    if (!file.failed) project_file_write_out(file.full_path, file.out, file.unless_same, kSameJsonMaxBytes);
    return false;
  }
  return true;
}

// Goes on with the round until it is done or `more` says stop.
void round_advance(const std::function<bool()>& more) {
  BackupClock& clock = backup_clock();
  const CurrentProjectRestore restore;
  for (bool first = true; clock.round && (first || more()); first = false) {
    if (round_step(*clock.round, more)) clock.round.reset();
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
#if defined(_WIN32)
  if (localtime_s(&local, &when) != 0) {
    return {};
  }
#else
  if (!localtime_r(&when, &local)) {
    return {};
  }
#endif
  char text[64];
  size_t length = std::strftime(text, sizeof(text), "%Y%m%d%H%M", &local);
  return std::string(text, length);
}

void UpdateBackups(const std::vector<Project*>& projects) {
  BackupClock& clock = backup_clock();
  const BackupsClock::time_point call = BackupsClock::now();
  const BackupsClock::duration since_last = clock.last_call ? call - *clock.last_call : BackupsClock::duration{};
  clock.last_call = call;
  const BackupsClock::duration slice = std::clamp<BackupsClock::duration>(
      since_last / 10, BackupsClock::duration(kSliceMin), BackupsClock::duration(kSliceMax));
  const BackupsClock::time_point until = call + slice;
  const auto more = [until] { return BackupsClock::now() < until; };
  if (clock.round) {
    round_advance(more);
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
  round_advance(more);
}

void backups_note_edit() { backup_clock().edited = true; }

bool backups_in_progress() { return backup_clock().round != nullptr; }

void backups_finish() { round_advance(project_file_maker_always); }

void backups_abandon() {
  BackupClock& clock = backup_clock();
  if (!clock.round) return;
  if (clock.round->current) {
    std::string why;
    if (!remove_asset_tree(clock.round->current->making, &why)) {
      LOG_ERROR("Cannot remove <%s>: %s", clock.round->current->making.c_str(), why.c_str());
    }
    LOG_INFO("Backup of <%s> abandoned at the end of the editor",
             text_shown(clock.round->current->project->name).c_str());
  }
  clock.round.reset();
}

int backups_prune(const std::string& project_folder) {
  // Folders of the making left behind (the program ended while one was made): no
  // backup is making them now.
  std::vector<std::string> left_behind;
  std::error_code list_ec;
  for (fs::directory_iterator it(project_folder, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
    std::error_code ec;
    std::string name = it->path().filename().string();
    if (making_folder_name(name) && fs::is_directory(it->symlink_status(ec))) {
      left_behind.push_back(std::move(name));
    }
  }
  std::vector<std::string> names;
  const bool listed = list_backup_folders(project_folder, true, &names);
  const bool too_many = listed && names.size() > static_cast<size_t>(kBackupsKept);
  if (left_behind.empty() && !too_many) {
    return 0;
  }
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
  for (const std::string& name : left_behind) {
    if (!folder.remove_tree(name, &why)) {
      LOG_ERROR("Cannot remove <%s>: %s", (fs::path(project_folder) / name).string().c_str(), why.c_str());
    }
  }
  int removed = 0;
  for (size_t i = 0; too_many && i + kBackupsKept < names.size(); ++i) {
    if (!folder.remove_tree(names[i], &why)) {
      LOG_ERROR("Cannot remove old backup <%s>: %s", (fs::path(project_folder) / names[i]).string().c_str(),
                why.c_str());
    } else {
      ++removed;
    }
  }
  return removed;
}

std::string findLatestBackup(const std::string& project_path) {
  std::vector<std::string> names;
  if (!list_backup_folders(dataGetFullPath(project_path), false, &names) || names.empty()) {
    return project_path;
  }
  return fmt::format("{0}/{1}", project_path, names.back());
}

void backups_set_wall_clock(std::time_t (*now)()) { backup_clock().wall_clock = now; }


