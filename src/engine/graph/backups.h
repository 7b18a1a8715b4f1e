// Timed backups of the project folders while the editor runs.
//
// A backup is not a file copy: every exit callback runs once per project with the
// project's path pointed at a new folder "{0}/backup_{1}" ({1} = local time as
// "%Y%m%d%H%M"), so the folder holds exactly what a save at exit writes there.
// Files the callbacks write outside the project's own path (the global gradient
// resources) are rewritten in place, not copied into the backup.
//
// Only folders this module makes ("backup_" followed by the 12-digit stamp) count
// as backups: they are the ones pruned to the newest kBackupsKept and the ones
// "-load_backup" chooses from. Anything else in a project folder is left alone.
// File-system errors are logged and end neither the backup nor the program; a
// backup that cannot be made (its folder, a file in it) is also said in the
// Event log at once, and never changes the status the editor run ends with.
//
// Main thread only: a backup switches the process-wide current project.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct Project;

// Seconds of frame-clock time between two backups.
inline constexpr int32_t kBackupIntervalSeconds = 180;
// Backup folders kept per project after every backup.
inline constexpr int kBackupsKept = 5;

// Called once per frame in editor mode. When the frame clock has advanced more
// than kBackupIntervalSeconds past the last backup (0 at start), backs up every
// listed project in order and prunes its backups; the current project is the
// same afterwards. A project whose folder for this minute exists is not written.
void UpdateBackups(const std::vector<Project*>& projects);

// Removes all but the kBackupsKept newest backup folders in the project folder
// (a full path). Returns the number of folders removed.
int backups_prune(const std::string& project_folder);

// The newest backup folder of a project, relative to the asset base path like
// the project path; the project path itself when it has none.
std::string findLatestBackup(const std::string& project_path);

// True for "backup_" followed by exactly 12 decimal digits.
bool backup_folder_name_is_stamped(std::string_view name);

// The folder stamp "%Y%m%d%H%M" of a wall-clock time, in local time.
std::string backup_time_stamp(std::time_t when);

// Replaces the wall clock that stamps the folders; nullptr restores std::time.
void backups_set_wall_clock(std::time_t (*now)());
