// Timed backups of the project folders while the editor runs.
//
// A backup is not a file copy: it makes every file of the project files' list
// (engine/graph/project_files.h) with the makers a save at exit uses, so the
// folder holds each file of a project's own that such a save writes. A backup
// writes nothing outside the folders it makes: the files shared by every
// project (the global gradient resources) are not a project's own and are
// written only by the saves. Preparing a file for a backup ends no edit under
// way (a gradient's name being typed stays being typed).
//
// A backup follows the edits and runs beside the editor's frames:
// - a backup is taken only after an edit was noted (backups_note_edit: the
//   editor notes every frame that may have edited a project) since the last
//   one began; a session that edits nothing writes none;
// - the files are made over the frames that follow, a slice of each frame,
//   into memory, and no frame makes more of a file than its slice; each file is
//   of one frame's project: a file during whose making an edit was noted, or
//   the graph's structure, its connections or a project's resource entries
//   changed, is made once more, and is taken when that making saw no edit or
//   gave the same text as the one before it (nothing it holds changed, however
//   busy the hands were). A file's making begins at its first slice, after the
//   files before it. A file that reads otherwise in at least
//   kBackupChangedMakingsMin makings in a row, each after the one before, that
//   took more than kBackupChangesWaitSeconds between them (a person at work
//   without a pause) fails its backup, said, and the next backup tries again;
//   one making longer than the wait (a large file at a slow frame rate) that
//   saw a click fails nothing;
// - a file the editor's measure found past the size limit of a project file
//   at every frame (unsavable_file_certain) fails its backup at once, said,
//   before any of it is made;
// - a project whose files, once made, are byte for byte those of its newest
//   backup, or differ only in the timeline's play position, is not written
//   again: its newest backup stays the one "-load_backup" takes;
// - a project that changed gets its folder "{0}/backup_{1}" ({1} = local time
//   as "%Y%m%d%H%M" when the backup began; when that name, or its folder of the
//   making, is taken, "backup_{1}_2", "_3", ... up to "_99", and past them the
//   backup fails, said): the files are written into a folder of the making
//   ("<name>.making", which no loader takes for a backup), a piece of at most
//   16 KiB a step, each put in place whole once its last piece is written, then
//   the backup's record "backup.json" (the files it holds with their lengths,
//   when it was made and its place in the order of the project's backups), and
//   the folder then takes its name, whole. A backup that cannot hold every file
//   of the list (a file past the size limit of a project file, a maker that
//   failed, a write refused) takes no stamped name: its folder of the making
//   goes and the failure is said in the log and the Event log; a backup that
//   fails removes nothing else (no prune follows it). A backup still being made
//   when the editor ends is abandoned (backups_abandon) the same way.
// - a round of backups says in one line of the log that it began ("Creating
//   projects backup...<stamp>") and in one that it ended: "Projects backup
//   <stamp> done: ..." with how many projects were written and how many were
//   the same as their newest backup, or "... ended: ..." with how many were not
//   made besides.
//
// A project folder may come from a download: a record is read as outside
// input. A backup folder is this program's when it holds a record as the
// program writes one: at most kBackupRecordMaxBytes, naming only files of the
// project files' list, each at most the size of a project file, at a place in
// the order from 1 to kBackupPlaceMax, naming at most kBackupPassedOverMax
// stamped folders as passed over (below), and the program can rewrite it: its
// folder is one this process may write (dataFolderWritable; a read-only or
// immutable folder is not), its record was not passed over in this run (a
// rewrite that failed when the record was to be given its place), and no
// record in the project folder names it as passed over. Only those are pruned,
// ordered by the place their records give (the order they were made in,
// whatever the clock or the names say; by name between two at one place), and
// of them only the files of the list, the record and the temporary files of
// their writes; the backup just made is never pruned. A new backup takes the
// place after the highest place of the program's records (folders of the
// making included), so it is the newest. When that would pass kBackupPlaceMax
// (only a record the program did not write reaches it), the program's records
// there are first given the places 1, 2, ... in their order, oldest first, a
// record rewritten a step (the rest of it as it was; a run that ends half way
// leaves the order as it was), said in the log; a record whose rewrite fails is
// passed over from then on (said once: neither loaded nor counted nor removed),
// and the places go on without it: the user's next backup is always made and
// is the newest. Any other folder, however it is named, is left as it is and
// said once, with why its record is not the program's.
//
// A pass-over outlasts the run: a backup's record names, as passed over, each
// stamped folder of the project whose record reads as the program's but that
// the program could not rewrite when the backup listed the folder (a folder it
// may not write, a rewrite failed in this run, a record named so already), with
// a digest of that record's bytes; kBackupPassedOverMax of them at most, those
// at the highest places first (more are said). A folder is named so only while
// its record is byte for byte the one named, so a record written before a
// backup was made (a download's) cannot name that backup away. Every later
// listing, in that run or another, takes a folder so named by any record of the
// project folder for none of the program's, whether its folder can be written
// by then (space freed) or not, and the next backup names it again: it is never
// loaded, counted, given a place or removed. A backup whose files are those of
// the newest backup is still written when that backup's record does not name
// each folder it would. A pass-over the run could not write into a backup's
// record (every backup after it failed) is not known to a later run.
//
// "-load_backup" takes the newest whole backup (one whose record's files are
// all there at their lengths, and that holds every file of the list); a folder
// named like a backup that has no record of the program's (an earlier build's)
// only when no backup has one, the newest by name among those that hold every
// file of the list, and never one whose record reads as the program's but
// cannot be rewritten (above). Reading the backups costs their number, not
// what their records say.
//
// A backup lists its project folder once, before it makes its folder of the
// making, an entry (with its record) a step, then the folders it read into the
// order a step each (a record may name a folder read before it); the newest
// backup to compare with and the prune take that listing in the records' order
// only as far as they need it, and the prune removes a file a step. So no frame of a backup costs
// the number of folders the project holds: a folder of thousands of backups
// is listed and pruned over the frames that follow, and the end of the editor
// (backups_abandon) leaves the rest of a prune to the next backup.
//
// File-system errors are logged and end neither the backup nor the program; a
// backup that cannot be made is also said in the Event log at once, and never
// changes the status the editor run ends with.
//
// Main thread only: a backup switches the process-wide current project.
#pragma once

#include <cstddef>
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
// The record a backup folder of this program holds.
inline constexpr const char* kBackupRecordName = "backup.json";
// A record larger than this is none of the program's (one names a few files).
inline constexpr std::size_t kBackupRecordMaxBytes = std::size_t{16} << 10;
// The largest place a record of the program gives: a backup every second would
// take some 35,000 years to reach it. A record past it is none of the program's.
inline constexpr uint64_t kBackupPlaceMax = uint64_t{1} << 40;
// The most folders a record of the program names as passed over; a record that
// names more is none of the program's.
inline constexpr std::size_t kBackupPassedOverMax = 128;
// How long a file that changes in every making of it is made again before its
// backup fails (seconds of the work clock, system/work_clock.h, counted over
// the makings that read otherwise than the one before them)...
inline constexpr double kBackupChangesWaitSeconds = 180.0;
// ... and in how many such makings in a row at least, so that a making that
// takes longer than the wait alone (a large file at a slow frame rate) does not
// fail a backup for one edit that came during it.
inline constexpr int kBackupChangedMakingsMin = 3;

// Called once per frame in editor mode. When the frame clock has advanced more
// than kBackupIntervalSeconds past the last backup (0 at start) and an edit was
// noted since the last backup began, a backup of every listed project begins,
// in order: each project's folder is listed, its files are made and written,
// and its backups are pruned (unless its backup failed) over this frame and
// the next ones, a slice of each
// frame (a tenth of the time since the frame before, at least two
// milliseconds, at most a quarter of a second, by the work clock of
// system/work_clock.h; a step begun in it ends, and none costs more than one
// entry of a folder, one record or a file's slice).
// Without an edit the interval starts again and nothing is written. The
// current project is the same after each call.
void UpdateBackups(const std::vector<Project*>& projects);

// Notes that the projects may have been edited since the last backup began (and
// so since a file being made began).
void backups_note_edit();
// Whether a backup is being made.
bool backups_in_progress();
// Makes the backup being made to its end now (tests; a program that must have
// it whole).
void backups_finish();
// Drops the backup being made, and its folder of the making: for the end of
// the editor, before its exit saves. A prune under way stops where it is.
void backups_abandon();

// Removes this program's backup folders in the project folder (a full path) but
// the kBackupsKept newest (and `keep`, a folder name, whatever its place), and
// its folders of the making that no backup is making now; of each, only the
// files it put there (the folder stays, said, when it holds anything else), at
// once, as a backup's prune does over frames. Returns the number of backup
// folders removed.
int backups_prune(const std::string& project_folder, std::string_view keep = {});

// The newest whole backup folder of a project (as above), relative to the
// asset base path like the project path; the project path itself when it has
// none (said when it has backups, none of them whole).
std::string findLatestBackup(const std::string& project_path);

// What "-load_backup" finds of a project: its newest whole backup, relative to
// the asset base path (empty when there is none), when its record says it was
// made ("%Y-%m-%dT%H:%M:%SZ", or empty), and whether it is a folder without the
// program's record (an earlier build's backup, or a folder of another's).
struct BackupFound {
  std::string path;
  std::string made;
  bool without_record = false;
};
BackupFound backup_latest_whole(const std::string& project_path);

// True for "backup_" followed by exactly 12 decimal digits, and then, for a
// backup whose minute's name was taken, "_2" to "_99".
bool backup_folder_name_is_stamped(std::string_view name);

// The folder stamp "%Y%m%d%H%M" of a wall-clock time, in local time.
std::string backup_time_stamp(std::time_t when);

// Replaces the wall clock that stamps the folders; nullptr restores std::time.
void backups_set_wall_clock(std::time_t (*now)());
// Replaces kBackupChangesWaitSeconds (tests); a negative value restores it.
void backups_set_changes_wait(double seconds);
