// Timed backups of the project folders while the editor runs.
//
// A backup is not a file copy: every exit callback runs once per project with the
// project's path pointed at a new folder, so the folder holds exactly what a save
// at exit writes there. Files the callbacks write outside the project's own path
// (the global gradient resources) are rewritten in place, not copied into the
// backup.
//
// A backup follows the edits and runs beside the editor's frames:
// - a backup is taken only after an edit was noted (backups_note_edit: the
//   editor notes every frame that may have edited a project) since the last
//   one began; a session that edits nothing writes none;
// - the large files the callbacks save (the graph, the timeline, the resources,
//   the shared gradients: engine/graph/project_file_maker.h) are not made while
//   the callbacks run but over the frames that follow, a slice of each frame;
//   the callbacks write the other files at once, into a folder of the making
//   ("backup_<stamp>.making") that no loader takes for a backup;
// - a project whose files, once made, are byte for byte those of its newest
//   backup folder is not written again: its folder of the making goes, and its
//   newest backup stays the one "-load_backup" takes;
// - a project that changed gets its folder "{0}/backup_{1}" ({1} = local time
//   as "%Y%m%d%H%M" when the backup began): the large files are written into
//   the folder of the making, one a frame, and the folder then takes that name,
//   whole. A backup still being made when the editor ends is abandoned
//   (backups_abandon): its folder of the making goes, and no backup folder is
//   left with files missing.
//
// Only folders this module makes ("backup_" followed by the 12-digit stamp) count
// as backups: they are the ones pruned to the newest kBackupsKept and the ones
// "-load_backup" chooses from. Anything else in a project folder is left alone,
// but for folders of the making a backup left behind. File-system errors are
// logged and end neither the backup nor the program; a backup that cannot be
// made (its folder, a file in it) is also said in the Event log at once, and
// never changes the status the editor run ends with.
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
// than kBackupIntervalSeconds past the last backup (0 at start) and an edit was
// noted since the last backup began, a backup of every listed project begins,
// in order: for each, the callbacks run at once and its files are made and
// written over this frame and the next ones, a slice of each frame (a tenth of
// the time since the frame before, at least two milliseconds, at most a
// quarter of a second), then its backups are pruned. Without an edit the
// interval starts again and nothing is written. The current project is the
// same after each call. A project whose folder for this minute exists is not
// written.
void UpdateBackups(const std::vector<Project*>& projects);

// Notes that the projects may have been edited since the last backup began.
void backups_note_edit();
// Whether a backup is being made.
bool backups_in_progress();
// Makes the backup being made to its end now (tests; a program that must have
// it whole).
void backups_finish();
// Drops the backup being made, and its folder of the making: for the end of
// the editor, before its exit saves.
void backups_abandon();

// Removes all but the kBackupsKept newest backup folders in the project folder
// (a full path), and folders of the making that no backup is making now.
// Returns the number of backup folders removed.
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
