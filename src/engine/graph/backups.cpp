#include "engine/graph/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"
#include "engine/graph/project.h"
#include "system/timer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "backup_";
constexpr size_t kStampDigits = 12;

// The backups' process state.
struct BackupClock {
  // Frame-clock seconds of the last backup; every run starts counting from 0.
  float last_backup_time = 0.0f;
  std::time_t (*wall_clock)() = nullptr;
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

// Makes the backup folder (and missing parents). True only when it was made now:
// an existing folder is a backup of this minute already, and an error is logged.
bool make_backup_folder(const std::string& full_path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(full_path, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) {
      LOG_INFO("Backup <%s> exists already; nothing written", full_path.c_str());
    } else {
      backup_failed(fmt::format("Cannot create backup <{0}>: a file of that name is in the way", full_path));
    }
    return false;
  }
  std::string why;
  if (!dataMakeAssetFolder(full_path, &why)) {
    backup_failed(fmt::format("Cannot create backup <{0}>: {1}", full_path, why));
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

void backup_project(Project* project, const std::string& stamp) {
  project_set_current(project);
  const std::string own_path = project->path;
  const std::string relative = fmt::format("{0}/{1}{2}", own_path, kPrefix, stamp);
  if (make_backup_folder(dataGetFullPath(relative))) {
    ProjectPathRestore restore{project, own_path};
    project->path = relative;
    run_save_callbacks(project);
  }
  backups_prune(dataGetFullPath(own_path));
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
  const float now = System::Timer::timerGetFrameTime(1.0f);
  if (!(now - backup_clock().last_backup_time > static_cast<float>(kBackupIntervalSeconds))) {
    return;
  }
  const std::string stamp = backup_time_stamp(wall_clock_now());
  LOG_INFO("Creating projects backup...%s", stamp.c_str());
  backup_clock().last_backup_time = now;
  // A stamp that is not 12 digits would make folders that are never pruned.
  if (!backup_folder_name_is_stamped(fmt::format("{0}{1}", kPrefix, stamp))) {
    backup_failed(fmt::format("Backup skipped: the wall clock gave the unusable stamp <{0}>", stamp));
    return;
  }
  CurrentProjectRestore restore;
  for (Project* project : projects) {
    if (project) {
      backup_project(project, stamp);
    }
  }
}

int backups_prune(const std::string& project_folder) {
  std::vector<std::string> names;
  if (!list_backup_folders(project_folder, true, &names) || names.size() <= static_cast<size_t>(kBackupsKept)) {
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
  int removed = 0;
  for (size_t i = 0; i + kBackupsKept < names.size(); ++i) {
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


