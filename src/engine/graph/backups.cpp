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
#include "system/hash.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/timer.h"
#include "system/work_clock.h"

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
// What a step of a backup writes of a made file: about what a step of its
// making puts, so that a frame's slice writes no more of a large file than it
// makes of one.
constexpr std::size_t kWritePieceBytes = std::size_t{16} << 10;

// The work clock: a test says how much time passes (system/work_clock.h).
using BackupsClock = WorkClock;

// What a backup folder's record says.
struct BackupRecord {
  uint64_t sequence = 0;                  // its place in the project's backups, 1 to kBackupPlaceMax
  std::map<std::string, uint64_t> files;  // the files it holds (of the list), with their lengths
  std::string made;                       // when it was made, as the record says it
  // The folders of the project it names as passed over, with the digest of the
  // record each held (record_digest).
  std::map<std::string, std::string> passed_over;
};

// A backup folder (or folder of the making) of a project folder, by name.
struct BackupFolder {
  std::string name;
  bool making = false;                 // a folder of the making
  std::optional<BackupRecord> record;  // none: not this program's
  std::string refused;                 // why a record it holds is not the program's
  // Its record could not be given its place: not the program's from then on,
  // though the listing's order still holds it at the place it had.
  bool passed_over = false;
  // When it holds a record that reads as the program's (whether the program
  // may rewrite it or not): the place it gives and the digest of its bytes.
  uint64_t place = 0;
  std::string digest;
};

// Whether the program's backup `a` was made before `b`: by their records'
// places, and by name between two at one place (which only records the
// program did not write give).
bool made_before(const BackupFolder& a, const BackupFolder& b) {
  if (a.record->sequence != b.record->sequence) return a.record->sequence < b.record->sequence;
  return a.name < b.name;
}

// A project folder's backup folders (stamped, and of the making), listed an
// entry a step, each with its record, and taken in the order of the program's
// records, newest first, only as far as a walker asks: no step costs the
// number of folders, so a backup lists its folder once, over frames.
struct BackupListing {
  std::string folder;                             // full path
  std::optional<fs::directory_iterator> entries;  // the entry to list next, while listing
  bool read = false;                              // every entry was read (or could not be)
  std::size_t next_placed = 0;                    // then the folder to place next in the order
  bool listed = false;
  bool failed = false;  // the folder could not be listed (logged)
  std::vector<BackupFolder> folders;
  // What the records read name as passed over, by named_key, with the name of
  // the folder of the first record that names it.
  HashMap<std::string, std::string> named;
  // The stamped folders whose records read as the program's that the program
  // cannot rewrite, which the next backup's record names: the
  // kBackupPassedOverMax at the highest places, a heap with the lowest at the
  // front; and how many there are in all.
  std::vector<std::size_t> to_name;
  std::size_t to_name_count = 0;
  // The program's stamped backups, by index: those taken in order so far,
  // newest first, and the others, a heap by made_before.
  std::vector<std::size_t> newest_first;
  std::vector<std::size_t> heap;
  std::vector<std::size_t> making;      // folders of the making with the program's record
  // Stamped folders without the program's record, but for those whose record
  // reads as the program's and cannot be rewritten.
  std::vector<std::size_t> unrecorded;
  std::optional<std::size_t> last;      // the program's record at the highest place, of either kind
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
  // Its write into the folder of the making, a piece a step, and how much of
  // its text is written.
  DataPiecedWrite writing;
  std::size_t written = 0;
};

// The removal of what a backup put into its folder, a step at a time: the
// folder's entries looked at, the backup's own files removed (its record
// last), then the folder when nothing else is left in it.
struct BackupRemoval {
  std::string name;  // in the project folder
  std::string path;  // full
  bool opened = false;
  DataWriteFolder folder;
  std::optional<fs::directory_iterator> entries;  // the entry to look at next
  std::vector<std::string> ours;
  bool others = false;
  std::size_t next = 0;
  bool gone = false;  // the folder was removed
};

// A prune of a listed project folder, a step at a time: the program's
// backups but the `keep_newest` newest (and `keep`, whatever its place), its
// folders of the making but `under_way`; then each folder named like a backup
// that is not the program's is said once.
struct BackupPrune {
  std::size_t keep_newest = kBackupsKept;
  std::string keep;
  std::string under_way;
  std::size_t walked = 0;  // places of the order looked at, newest first
  std::size_t kept = 0;
  std::size_t next_making = 0;
  std::size_t next_said = 0;
  DataWriteFolder project;  // the project folder, opened for writes at the first removal
  bool cannot_remove = false;
  HashSet<std::string> own;  // the names of the list's files
  std::unique_ptr<BackupRemoval> removal;
  int removed = 0;  // stamped folders removed
};

// One project's backup: its folder listed, its files made, compared with its
// newest backup's and written, its folder named whole, its old backups pruned.
struct ProjectBackup {
  enum Phase { kList, kRenumber, kBegin, kMake, kNewest, kCompare, kWrite, kFailed, kPrune, kDone };
  Project* project = nullptr;
  std::string own_folder;  // full paths
  std::string making;
  std::string stamped;
  uint64_t sequence = 0;
  std::vector<std::unique_ptr<MadeFile>> files;
  Phase phase = kList;
  std::size_t next = 0;
  bool begins = true;  // false: it failed before it began (said); the folder is only pruned
  BackupListing listing;
  // The program's records oldest first (a heap), while they are given the
  // places 1, 2, ... in their order; how many were given.
  std::vector<std::size_t> renumber;
  uint64_t renumbered = 0;
  // The newest whole backup's folder (full path), to compare with, and the
  // folders its record names as passed over.
  std::optional<std::string> newest;
  std::map<std::string, std::string> newest_names;
  // The folders this backup's record names as passed over, with their digests.
  std::map<std::string, std::string> names;
  std::string failure;  // why the backup cannot be whole
  bool named = false;   // its folder took its stamped name
  bool same = false;    // its files are those of its newest backup: none written
  bool failed = false;  // not made (said)
  BackupPrune prune;
};

// A backup of the listed projects, each into a folder of its own.
struct BackupRound {
  std::string stamp;
  std::vector<Project*> projects;
  std::size_t next_project = 0;
  std::unique_ptr<ProjectBackup> current;
  // How its projects' backups ended, for the line that says the round ended.
  std::size_t written = 0;
  std::size_t same = 0;
  std::size_t failed = 0;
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
  // Folders whose record could not be given its place in the order of the
  // backups, by full path, with why: none of the program's from then on.
  HashMap<std::string, std::string> passed_over;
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

// The digest of a record's bytes, by which a record names another as passed
// over: 32 hex digits.
std::string record_digest(std::string_view bytes) {
  uint64_t hash[2] = {};
  murmurhash3_x64_128(bytes.data(), static_cast<int32_t>(bytes.size()), hash);
  return fmt::format("{0:016x}{1:016x}", hash[0], hash[1]);
}

bool is_digest(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record of the backup folder at the full path, read as a project's own
// file is (a regular file inside the asset folder), or nothing: a folder
// without a record that reads as one is not the program's. A record is outside
// input (a project folder may come from a download): one that is larger than
// the program writes, names anything but files of the list, gives a length no
// project file has or a place past kBackupPlaceMax, or names more than
// kBackupPassedOverMax folders as passed over, or any but a stamped name with
// a digest, is none of the program's, with why in `refused`. The record's
// document goes to `document` when given, the digest of its bytes to `digest`.
std::optional<BackupRecord> read_record(const std::string& folder, std::string* refused = nullptr,
                                        nlohmann::json* document_read = nullptr, std::string* digest = nullptr) {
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
  // Names of folders in the same project folder only: never a path.
  if (const auto passed = document.find("passed_over"); passed != document.end()) {
    if (!passed->is_object() || passed->size() > kBackupPassedOverMax) {
      return refuse(fmt::format("its \"passed_over\" is not an object of at most {0} entries", kBackupPassedOverMax));
    }
    for (const auto& [name, named_digest] : passed->items()) {
      if (!backup_folder_name_is_stamped(name) || !is_digest(named_digest)) {
        return refuse(
            fmt::format("its \"passed_over\" names <{0}>, not a backup folder with a digest", text_shown(name)));
      }
      record.passed_over.emplace(name, named_digest.get<std::string>());
    }
  }
  if (document_read) *document_read = std::move(document);
  if (digest) *digest = record_digest(file->view());
  return record;
}

// A record the program cannot rewrite is not the program's: it could not give
// the record a place in the order of the backups, nor remove the backup. So is
// one whose record could not be given its place in this run (a write that
// failed where the folder looked writable). The folder `f` at the full path,
// whose record was read, loses it, with why.
void not_rewritable(const std::string& folder, BackupFolder& f) {
  const BackupClock& clock = backup_clock();
  if (const auto passed = clock.passed_over.find(folder); passed != clock.passed_over.end()) {
    f.refused = passed->second;
    f.record.reset();
    return;
  }
  if (std::string why; !dataFolderWritable(folder, &why)) {
    f.refused = fmt::format("its folder cannot be written ({0}), so the record cannot be rewritten", why);
    f.record.reset();
  }
}

// The heap order of a listing's indices: the newest backup at the front.
auto made_before_in(const BackupListing& l) {
  return [&folders = l.folders](std::size_t a, std::size_t b) { return made_before(folders[a], folders[b]); };
}

// The reading of the listing's entries ends as it could not go on: logged (a
// missing folder, which holds no backups, only when that is an error). The
// folders read so far are still placed.
void listing_ends(BackupListing& l, const std::error_code& ec, bool missing_is_error) {
  l.entries.reset();
  l.read = true;
  if (!missing_is_error && ec == std::errc::no_such_file_or_directory) return;
  LOG_ERROR("Cannot list the backups in <%s>: %s", l.folder.c_str(), ec.message().c_str());
  l.failed = true;
}

// The key of a folder named as passed over in the listing's `named`.
std::string named_key(std::string_view name, std::string_view digest) { return fmt::format("{0}/{1}", name, digest); }

// Whether the listed folder `a` gives a place after `b`'s, by name between two
// at one place: the order of the folders a backup names as passed over.
bool placed_after(const BackupFolder& a, const BackupFolder& b) {
  if (a.place != b.place) return a.place > b.place;
  return a.name > b.name;
}

// The stamped folder `index` holds a record that reads as the program's, which
// the program cannot rewrite: the next backup's record names it, when it is of
// the kBackupPassedOverMax at the highest places.
void note_to_name(BackupListing& l, std::size_t index) {
  if (l.folders[index].making) return;
  ++l.to_name_count;
  const auto lowest_first = [&folders = l.folders](std::size_t a, std::size_t b) {
    return placed_after(folders[a], folders[b]);
  };
  l.to_name.push_back(index);
  std::push_heap(l.to_name.begin(), l.to_name.end(), lowest_first);
  if (l.to_name.size() > kBackupPassedOverMax) {
    std::pop_heap(l.to_name.begin(), l.to_name.end(), lowest_first);
    l.to_name.pop_back();
  }
}

// Places the next folder the listing read: one that a record of the project
// folder names as passed over, with its record's digest, is not the program's
// (said with the name of the first record read that names it), and is named
// again by the next backup; the program's go into the order. True once every
// one is placed.
bool place_step(BackupListing& l) {
  if (l.next_placed == l.folders.size()) {
    l.listed = true;
    return true;
  }
  const std::size_t index = l.next_placed++;
  BackupFolder& f = l.folders[index];
  if (f.record) {
    if (const auto named = l.named.find(named_key(f.name, f.digest)); named != l.named.end()) {
      f.refused = fmt::format(
          "the record of the backup <{0}> names it as one whose record the program could not rewrite", named->second);
      f.record.reset();
    }
  }
  if (!f.record) {
    // A record that reads as the program's, which it cannot rewrite (its
    // folder may not be written, it was passed over in this run or named so):
    // never loaded, not even as an earlier build's backup.
    if (!f.digest.empty()) {
      note_to_name(l, index);
    } else if (!f.making) {
      l.unrecorded.push_back(index);
    }
    return false;
  }
  if (!l.last || made_before(l.folders[*l.last], f)) l.last = index;
  if (f.making) {
    l.making.push_back(index);
  } else {
    l.heap.push_back(index);
    std::push_heap(l.heap.begin(), l.heap.end(), made_before_in(l));
  }
  return false;
}

// Lists the next entry of the project folder: a folder named like a backup
// (a symbolic link or a file named like one is none) is taken with its record,
// read as outside input, and the folders its record names as passed over;
// anything else is left out. Once every entry is read, a folder read is
// placed a step. True once the folder is listed; `failed` when it could not be
// (a missing folder only when `missing_is_error`).
bool listing_step(BackupListing& l, bool missing_is_error) {
  if (l.listed) return true;
  // A record may name a folder read before it: the order is known only once
  // every record was read.
  if (l.read) return place_step(l);
  std::error_code ec;
  if (!l.entries) {
    l.entries.emplace(fs::path(l.folder), ec);
    if (ec) {
      listing_ends(l, ec, missing_is_error);
      return false;
    }
  }
  fs::directory_iterator& it = *l.entries;
  if (it == fs::directory_iterator()) {
    l.entries.reset();
    l.read = true;
    return false;
  }
  std::string name = it->path().filename().string();
  const bool stamped = backup_folder_name_is_stamped(name);
  std::error_code status_ec;
  if ((stamped || making_folder_name(name)) && fs::is_directory(it->symlink_status(status_ec)) && !status_ec) {
    BackupFolder f;
    f.name = std::move(name);
    f.making = !stamped;
    f.record = read_record(it->path().string(), &f.refused, nullptr, &f.digest);
    if (f.record) {
      f.place = f.record->sequence;
      // Whatever folder holds it: the digest names only the record that was
      // passed over, so a record cannot name one made after it.
      for (const auto& [named, digest] : f.record->passed_over) l.named.try_emplace(named_key(named, digest), f.name);
      not_rewritable(it->path().string(), f);
    }
    l.folders.push_back(std::move(f));
  }
  it.increment(ec);
  if (ec) listing_ends(l, ec, true);
  return false;
}

// The project folder's (full path) backup folders, listed whole.
BackupListing list_backups(const std::string& folder, bool missing_is_error) {
  BackupListing l;
  l.folder = folder;
  while (!listing_step(l, missing_is_error)) {
  }
  return l;
}

// The index of the listing's k-th newest backup of the program (0: the
// newest; folders of the making are none), or none past the oldest.
std::optional<std::size_t> listing_newest(BackupListing& l, std::size_t k) {
  while (l.newest_first.size() <= k && !l.heap.empty()) {
    std::pop_heap(l.heap.begin(), l.heap.end(), made_before_in(l));
    // A record passed over while the backup gave places keeps its old place
    // in the heap (the order of the others holds), and is none of the order.
    if (!l.folders[l.heap.back()].passed_over) l.newest_first.push_back(l.heap.back());
    l.heap.pop_back();
  }
  if (k >= l.newest_first.size()) return std::nullopt;
  return l.newest_first[k];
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

// A backup to load or to compare with: a folder (full path) and its record.
struct WholeBackup {
  std::string path;  // full
  std::optional<BackupRecord> record;
};

// The listed folder as a backup to load or to compare with, when it is whole;
// one that is not is said once.
std::optional<WholeBackup> whole_backup(const BackupListing& l, std::size_t index) {
  const BackupFolder& f = l.folders[index];
  std::string path = (fs::path(l.folder) / f.name).string();
  const std::string why = not_whole(path, f.record);
  if (why.empty()) return WholeBackup{std::move(path), f.record};
  bool& said = backup_clock().said_once[path];
  if (!said) {
    said = true;
    LOG_WARN("Backup <%s> is not whole (%s): it is not loaded", path.c_str(), why.c_str());
  }
  return std::nullopt;
}

// The newest of the project folder's (full path) backups of this program that
// is whole, or, with `earlier_builds`, of the folders named like backups
// without a record that hold every file of the list when none has one. Backups
// passed over are said once.
std::optional<WholeBackup> newest_whole(const std::string& folder, bool earlier_builds) {
  BackupListing l = list_backups(folder, false);
  for (std::size_t k = 0;; ++k) {
    const std::optional<std::size_t> index = listing_newest(l, k);
    if (!index) break;
    if (std::optional<WholeBackup> whole = whole_backup(l, *index)) return whole;
  }
  if (!earlier_builds || !l.newest_first.empty()) return std::nullopt;
  std::vector<std::size_t> by_name = l.unrecorded;
  std::sort(by_name.begin(), by_name.end(),
            [&l](std::size_t a, std::size_t b) { return l.folders[a].name > l.folders[b].name; });
  for (const std::size_t index : by_name) {
    if (std::optional<WholeBackup> whole = whole_backup(l, index)) return whole;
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
bool put_by_backup(std::string_view name, const HashSet<std::string>& own) {
  constexpr std::string_view kTemp = ".tmp.";
  constexpr std::size_t kTempDigits = 16;
  if (name.size() > kTemp.size() + kTempDigits) {
    const std::string_view tail = name.substr(name.size() - kTemp.size() - kTempDigits);
    if (tail.substr(0, kTemp.size()) == kTemp &&
        std::all_of(tail.begin() + kTemp.size(), tail.end(), [](char c) { return std::isxdigit(c) != 0; })) {
      name = name.substr(0, name.size() - tail.size());
    }
  }
  return name == kBackupRecordName || own.contains(std::string(name));
}

// The names of the files of the list, which a backup puts into its folder.
HashSet<std::string> own_names() {
  HashSet<std::string> own;
  for (const ProjectFileEntry* e : project_files_own()) own.insert(e->name);
  return own;
}

// One step of the removal of what a backup of this program put into its
// folder (`r.name`) of the project folder, opened for writes as `parent`: one
// entry looked at, or one file removed (the record last), or the folder removed
// when nothing else is left in it, said when something is. True when the
// removal is done; `r.gone` when the folder went.
bool removal_step(BackupRemoval& r, const DataWriteFolder& parent, const HashSet<std::string>& own) {
  std::string why;
  std::error_code ec;
  if (!r.opened) {
    r.opened = true;
    const std::optional<std::string> relative = dataRelativeByName(r.path);
    if (relative) r.folder = dataOpenWriteFolder(*relative, false, &why);
    if (!r.folder.is_open()) {
      LOG_ERROR("Cannot remove the backup <%s>: %s", r.path.c_str(),
                relative ? why.c_str() : "not inside the asset folder");
      return true;
    }
    r.entries.emplace(fs::path(r.path), ec);
  } else if (r.entries && *r.entries != fs::directory_iterator()) {
    std::string entry = (*r.entries)->path().filename().string();
    if (put_by_backup(entry, own)) {
      r.ours.push_back(std::move(entry));
    } else {
      r.others = true;
    }
    r.entries->increment(ec);
  } else if (r.entries) {
    r.entries.reset();
    // The record goes last: a folder left half removed is still known as the
    // program's at the next prune.
    std::stable_partition(r.ours.begin(), r.ours.end(), [](const std::string& n) { return n != kBackupRecordName; });
    return false;
  } else if (r.next < r.ours.size()) {
    const std::string& entry = r.ours[r.next++];
    if (!r.folder.remove_file(entry, &why)) {
      LOG_ERROR("Cannot remove <%s>: %s", r.folder.path_of(entry).c_str(), why.c_str());
      return true;
    }
    return false;
  } else if (r.others) {
    LOG_WARN("Backup <%s>: it holds files the program did not put there; they and the folder are left as they are",
             r.path.c_str());
    return true;
  } else {
    if (!parent.remove_empty_folder(r.name, &why)) {
      LOG_ERROR("Cannot remove the backup folder <%s>: %s", r.path.c_str(), why.c_str());
      return true;
    }
    r.gone = true;
    return true;
  }
  if (ec) {
    LOG_ERROR("Cannot remove the backup <%s>: %s", r.path.c_str(), ec.message().c_str());
    return true;
  }
  return false;
}

// Removes what a backup of this program put into its folder `name` of the
// project folder (opened for writes as `parent`), as removal_step does, at
// once: for the backup's own folder of the making, which holds only the
// list's files. True when the folder is gone.
bool remove_backup(const DataWriteFolder& parent, const std::string& project_folder, const std::string& name) {
  BackupRemoval r;
  r.name = name;
  r.path = (fs::path(project_folder) / name).string();
  const HashSet<std::string> own = own_names();
  while (!removal_step(r, parent, own)) {
  }
  return r.gone;
}

// The folder `f` of the listing begins to be removed; nothing is when the
// project folder cannot be opened for writes (said once).
void begin_removal(const BackupListing& l, BackupPrune& p, const BackupFolder& f) {
  if (p.cannot_remove) return;
  if (!p.project.is_open()) {
    // Removed within the project folder as the writers' door opens it: a
    // folder that leads out of the asset folder loses nothing.
    std::string why;
    const std::optional<std::string> relative = dataRelativeByName(l.folder);
    if (relative) p.project = dataOpenWriteFolder(*relative, false, &why);
    if (!p.project.is_open()) {
      LOG_ERROR("Cannot remove old backups in <%s>: %s", l.folder.c_str(),
                relative ? why.c_str() : "not a folder inside the asset folder");
      p.cannot_remove = true;
      return;
    }
    p.own = own_names();
  }
  p.removal = std::make_unique<BackupRemoval>();
  p.removal->name = f.name;
  p.removal->path = (fs::path(l.folder) / f.name).string();
}

// One step of a prune of the listed project folder: a step of a folder's
// removal, a folder of the order passed or begun to be removed, or a folder
// that is not the program's said. True when the prune is done.
bool prune_step(BackupListing& l, BackupPrune& p) {
  if (p.removal) {
    if (removal_step(*p.removal, p.project, p.own)) {
      if (p.removal->gone && backup_folder_name_is_stamped(p.removal->name)) ++p.removed;
      p.removal.reset();
    }
    return false;
  }
  if (const std::optional<std::size_t> index = listing_newest(l, p.walked)) {
    ++p.walked;
    const BackupFolder& f = l.folders[*index];
    if (f.name == p.keep || p.kept < p.keep_newest) {
      ++p.kept;
    } else {
      begin_removal(l, p, f);
    }
    return false;
  }
  if (p.next_making < l.making.size()) {
    const BackupFolder& f = l.folders[l.making[p.next_making++]];
    if (f.name != p.under_way && !f.passed_over) begin_removal(l, p, f);
    return false;
  }
  // Anything named like a backup that is not the program's stays, said once.
  if (p.next_said < l.folders.size()) {
    const BackupFolder& f = l.folders[p.next_said++];
    if (!f.record || f.passed_over) say_not_ours(l.folder, f);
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

// The text of a backup's record.
std::string record_text(const ProjectBackup& b) {
  nlohmann::json listed = nlohmann::json::object();
  for (const auto& file : b.files) listed[file->entry->name] = file->out->size();
  char made[64] = {};
  const std::time_t now = wall_clock_now();
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(made, sizeof(made), "%Y-%m-%dT%H:%M:%SZ", &utc);
  nlohmann::json record{{"files", listed}, {"made", made}, {"sequence", b.sequence}};
  if (!b.names.empty()) record["passed_over"] = b.names;
  return json_to_file_text(record);
}

// Gives the record of the listed backup folder `f` the place `place`, the rest
// of it as it was; false with why.
bool record_give_place(const BackupListing& l, const BackupFolder& f, uint64_t place, std::string* why) {
  const std::string folder = (fs::path(l.folder) / f.name).string();
  nlohmann::json document;
  std::string refused;
  const std::optional<BackupRecord> now = read_record(folder, &refused, &document);
  if (!now || now->sequence != f.record->sequence) {
    *why = !now && !refused.empty() ? refused : "it changed since the backups were listed";
    return false;
  }
  document["sequence"] = place;
  try {
    if (project_file_write((fs::path(folder) / kBackupRecordName).string(), json_to_file_text(document))) return true;
    *why = "it could not be written";
  } catch (const std::exception& e) {
    *why = e.what();
  }
  return false;
}

// A file's making begins (again): prepared as a save prepares it, with a new
// maker and writer.
void begin_file(MadeFile& file, Project* project) {
  if (file.entry->prepare) file.entry->prepare(project, ProjectFileUse::kBackup);
  file.maker = file.entry->make(project);
  file.out = std::make_unique<JsonPiecesWriter>(true, kProjectFileMaxBytes);
  // Room for the text the editor last measured the file at, or the making
  // before this one made, and a little more for what changed since: a text that
  // grows past its room is copied whole in one step.
  const std::size_t noted = std::max(project_file_noted_size(project_file_full_path(project, *file.entry)),
                                     file.before ? file.before->size() : std::size_t{0});
  if (noted > 0) file.out->reserve(noted + noted / 16);
  file.edit_stamp = edit_stamp();
  file.began = work_clock_now();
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
    if (!file.maker->make(*file.out, [until, unbounded] { return unbounded || work_clock_now() < until; })) {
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
      file.changed_seconds += std::chrono::duration<double>(work_clock_now() - file.began).count();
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

// The backup of a project begins with the listing of its folder. One that
// cannot hold a file the editor's measure found past the size limit fails at
// once, said, and removes nothing.
std::unique_ptr<ProjectBackup> begin_project(Project* project) {
  auto backup = std::make_unique<ProjectBackup>();
  backup->project = project;
  backup->own_folder = dataGetFullPath(project->path);
  backup->listing.folder = backup->own_folder;
  for (const ProjectFileEntry* entry : project_files_own()) {
    const std::string why = measured_unsavable(project, *entry);
    if (why.empty()) continue;
    backup_failed(fmt::format("Backup of <{0}> not made: {1}; the project's earlier backups are kept",
                              text_shown(project->name), why));
    backup->begins = false;
    break;
  }
  return backup;
}

// The folder is listed: the backup's place follows. It is the one after the
// highest place of the program's records, so that the backup is the newest;
// when that would pass kBackupPlaceMax (a record a download brought), the
// program's backups are first given the places 1, 2, ... in their order.
void listed(ProjectBackup& b) {
  BackupListing& l = b.listing;
  if (!l.last) {
    b.sequence = 1;
    b.phase = ProjectBackup::kBegin;
    return;
  }
  const BackupFolder& last = l.folders[*l.last];
  if (last.record->sequence < kBackupPlaceMax) {
    b.sequence = last.record->sequence + 1;
    b.phase = ProjectBackup::kBegin;
    return;
  }
  for (std::size_t i = 0; i < l.folders.size(); ++i) {
    if (l.folders[i].record) b.renumber.push_back(i);
  }
  // A heap with the oldest at the front.
  std::make_heap(b.renumber.begin(), b.renumber.end(),
                 [&l](std::size_t x, std::size_t y) { return made_before(l.folders[y], l.folders[x]); });
  LOG_WARN(
      "Backups of <%s>: the record of <%s> gives the place %llu, the last a backup of this program takes; its %zu "
      "backups in <%s> are given the places 1 to %zu in their order, oldest first, so that the next is the newest",
      text_shown(b.project->name).c_str(), (fs::path(l.folder) / last.name).string().c_str(),
      static_cast<unsigned long long>(last.record->sequence), b.renumber.size(), l.folder.c_str(), b.renumber.size());
  b.phase = ProjectBackup::kRenumber;
}

// The backup's folder of the making goes when it is still there, with its made
// files.
void remove_making(ProjectBackup& b) {
  std::error_code ec;
  if (!b.making.empty() && fs::exists(fs::symlink_status(b.making, ec))) {
    std::string name;
    std::string why;
    const DataWriteFolder parent = folder_of(b.making, &name, &why);
    if (!parent.is_open()) {
      LOG_ERROR("Cannot remove <%s>: %s", b.making.c_str(), why.c_str());
    } else {
      remove_backup(parent, b.own_folder, name);
    }
  }
  b.files.clear();
}

// A record of the listing that could not be given its place: passed over as
// none of the program's from now on (in this listing and every later one of
// this run, and, named by this backup's record, of every later run), said once.
void pass_over(ProjectBackup& b, std::size_t index, std::string why) {
  BackupClock& clock = backup_clock();
  BackupFolder& f = b.listing.folders[index];
  const std::string path = (fs::path(b.listing.folder) / f.name).string();
  LOG_WARN(
      "Backups of <%s>: the record of <%s> is not the program's from now on: %s. It is neither loaded nor removed, "
      "and the backups go on without it",
      text_shown(b.project->name).c_str(), path.c_str(), why.c_str());
  f.passed_over = true;
  f.refused = why;
  clock.said_once[path] = true;
  clock.passed_over[path] = std::move(why);
  note_to_name(b.listing, index);
}

// The folders the backup's record names as passed over: those its listing
// noted, with the ones its renumbering passed over; more than a record names
// are said.
void name_passed_over(ProjectBackup& b) {
  const BackupListing& l = b.listing;
  for (const std::size_t index : l.to_name) b.names.emplace(l.folders[index].name, l.folders[index].digest);
  if (l.to_name_count > l.to_name.size()) {
    LOG_WARN(
        "Backup of <%s>: %zu folders in <%s> hold records the program could not rewrite; its record names the %zu "
        "at the highest places as none of its backups, and a later start may take the others for its backups",
        text_shown(b.project->name).c_str(), l.to_name_count, l.folder.c_str(), l.to_name.size());
  }
}

// The prune of the project folder begins with what its listing found: the
// newest of the program's backups there are kept, one fewer when this backup
// took its name (it is the newest). The backup's folder of the making goes
// first when it is still there.
void begin_prune(ProjectBackup& b) {
  remove_making(b);
  b.prune.keep_newest = b.named ? kBackupsKept - 1 : kBackupsKept;
  if (!b.making.empty()) b.prune.under_way = fs::path(b.making).filename().string();
  b.phase = ProjectBackup::kPrune;
}

// Writes the next piece of a made file into the folder of the making (its
// write begun at the first, put in place whole at the last: a file of the
// folder is never a part of its text). False when it could not be written,
// said as a save says a failed write.
bool write_piece(MadeFile& file) {
  std::string why;
  if (!file.writing.is_open()) {
    std::string name;
    const DataWriteFolder folder = folder_of(file.full_path, &name, &why);
    if (folder.is_open()) file.writing = folder.begin_pieced_write(name, &why);
    if (!file.writing.is_open()) {
      project_file_write_failed(file.full_path, why);
      return false;
    }
  }
  const std::string_view text = file.out->text();
  const std::string_view piece = text.substr(file.written, kWritePieceBytes);
  if (!file.writing.append(piece, &why)) {
    project_file_write_failed(file.full_path, why);
    return false;
  }
  file.written += piece.size();
  if (file.written == text.size() && !file.writing.finish(&why)) {
    project_file_write_failed(file.full_path, why);
    return false;
  }
  return true;
}

// One step of a project's backup: an entry of its folder listed, a record given
// its place, a slice of a file made, a backup looked at to compare with, a file
// compared, a file written, the folder named whole, or a step of the prune.
// True when the backup is done.
bool project_step(BackupRound& round) {
  ProjectBackup& b = *round.current;
  project_set_current(b.project);
  switch (b.phase) {
    case ProjectBackup::kList:
      if (!b.begins) {
        // Said; a backup that failed removes nothing.
        b.failed = true;
        b.phase = ProjectBackup::kDone;
        return false;
      }
      if (!listing_step(b.listing, false)) return false;
      listed(b);
      return false;
    case ProjectBackup::kRenumber: {
      BackupListing& l = b.listing;
      if (b.renumber.empty()) {
        b.sequence = b.renumbered + 1;
        b.phase = ProjectBackup::kBegin;
        return false;
      }
      std::pop_heap(b.renumber.begin(), b.renumber.end(),
                    [&l](std::size_t x, std::size_t y) { return made_before(l.folders[y], l.folders[x]); });
      const std::size_t index = b.renumber.back();
      BackupFolder& f = l.folders[index];
      b.renumber.pop_back();
      const uint64_t place = ++b.renumbered;
      if (f.record->sequence == place) return false;
      std::string why;
      if (!record_give_place(l, f, place, &why)) {
        // A record the program cannot rewrite is not the program's: the
        // places go on without it, and it is neither loaded nor pruned.
        --b.renumbered;
        pass_over(b, index,
                  fmt::format("it could not be given the place {0} in the order of the backups: {1}", place, why));
        return false;
      }
      // The order of the listing's heap is kept: each place is given in it.
      f.record->sequence = place;
      return false;
    }
    case ProjectBackup::kBegin: {
      if (!make_backup_folder(b, b.project->path, round.stamp)) {
        // Said; a backup that failed removes nothing.
        b.failed = true;
        b.phase = ProjectBackup::kDone;
        return false;
      }
      if (b.listing.failed) {
        b.failure = "its backups could not be listed, so no place after theirs is known";
        b.phase = ProjectBackup::kFailed;
        return false;
      }
      name_passed_over(b);
      // The record first, so that a folder left by a run that ended at once is
      // known as the program's (and names what was passed over).
      if (!project_file_write((fs::path(b.making) / kBackupRecordName).string(), record_text(b))) {
        b.failure = fmt::format("its record <{0}> could not be written", kBackupRecordName);
        b.phase = ProjectBackup::kFailed;
        return false;
      }
      for (const ProjectFileEntry* entry : project_files_own()) {
        b.files.push_back(made_file(*entry, (fs::path(b.making) / entry->name).string()));
      }
      b.phase = ProjectBackup::kMake;
      b.next = 0;
      return false;
    }
    case ProjectBackup::kMake: {
      if (b.next < b.files.size()) {
        MadeFile& file = *b.files[b.next];
        // The measure may have found since the backup began that the file
        // cannot be held: none of it is made.
        if (std::string why = measured_unsavable(b.project, *file.entry); !why.empty()) {
          b.failure = std::move(why);
          b.phase = ProjectBackup::kFailed;
          return false;
        }
        if (!make_file(file, b.project, &b.failure)) return false;
        if (file.failed) {
          b.phase = ProjectBackup::kFailed;
          return false;
        }
        if (!file.out->has_text()) {
          b.failure = fmt::format("<{0}> would be written at {1} bytes, past the {2} bytes a project file may hold",
                                  file.entry->name, file.out->size(), kProjectFileMaxBytes);
          b.phase = ProjectBackup::kFailed;
          return false;
        }
        ++b.next;
        return false;
      }
      b.phase = ProjectBackup::kNewest;
      b.next = 0;
      return false;
    }
    case ProjectBackup::kNewest: {
      // The newest whole backup of the listing, a backup looked at a step.
      const std::optional<std::size_t> index = listing_newest(b.listing, b.next++);
      if (!index) {
        b.phase = ProjectBackup::kWrite;
        b.next = 0;
      } else if (std::optional<WholeBackup> whole = whole_backup(b.listing, *index)) {
        b.newest = std::move(whole->path);
        if (whole->record) b.newest_names = std::move(whole->record->passed_over);
        b.phase = ProjectBackup::kCompare;
        b.next = 0;
      }
      return false;
    }
    case ProjectBackup::kCompare: {
      if (b.next == b.files.size()) {
        // The newest backup holds these files and no others of the list; it
        // stands for this one only when its record names every folder this
        // one's does, or a later start would not know what this one passed
        // over.
        if (!std::includes(b.newest_names.begin(), b.newest_names.end(), b.names.begin(), b.names.end())) {
          LOG_INFO(
              "Backup of <%s>: its files are those of <%s>, whose record does not name every folder passed over; "
              "written",
              text_shown(b.project->name).c_str(), text_shown(*b.newest).c_str());
          b.phase = ProjectBackup::kWrite;
          b.next = 0;
          return false;
        }
        LOG_INFO("Backup of <%s>: its files are those of <%s>; nothing written", text_shown(b.project->name).c_str(),
                 text_shown(*b.newest).c_str());
        b.same = true;
        begin_prune(b);
        return false;
      }
      const MadeFile& file = *b.files[b.next++];
      const fs::path old = fs::path(*b.newest) / file.entry->name;
      const std::string& text = file.out->text();
      const std::optional<ProjectFileMaker::TextSpan>& play = file.maker->play_position;
      bool same = play ? file_there(old, std::nullopt) : file_there(old, text.size());
      if (same) {
        const std::optional<FileData> data = dataLoadFileRaw(old.string());
        same = data && project_file_same_but_play(data->view(), text, play);
      }
      if (!same) {
        b.phase = ProjectBackup::kWrite;
        b.next = 0;
      }
      return false;
    }
    case ProjectBackup::kWrite: {
      // The made files a piece a step, into the folder of the making; then its
      // record, and the folder takes its name, whole at once.
      if (b.next < b.files.size()) {
        MadeFile& file = *b.files[b.next];
        if (!write_piece(file)) {
          b.failure = fmt::format("<{0}> could not be written", file.entry->name);
          b.phase = ProjectBackup::kFailed;
        } else if (!file.writing.is_open()) {
          ++b.next;
        }
        return false;
      }
      std::string making_name;
      std::string why;
      const DataWriteFolder folder = folder_of(b.making, &making_name, &why);
      const std::string stamped_name = fs::path(b.stamped).filename().string();
      if (!project_file_write((fs::path(b.making) / kBackupRecordName).string(), record_text(b))) {
        b.failure = fmt::format("its record <{0}> could not be written", kBackupRecordName);
        b.phase = ProjectBackup::kFailed;
        return false;
      }
      if (!folder.is_open() || !folder.rename(making_name, stamped_name, &why)) {
        b.failure = fmt::format("its folder could not take its name: {0}", why);
        b.phase = ProjectBackup::kFailed;
        return false;
      }
      b.named = true;
      begin_prune(b);
      return false;
    }
    case ProjectBackup::kFailed:
      backup_failed(b.stamped.empty()
                        ? fmt::format("Backup of <{0}> not made: {1}; the project's earlier backups are kept",
                                      text_shown(b.project->name), b.failure)
                        : fmt::format("Backup of <{0}> not made: {1}; no folder <{2}> was made, and the project's "
                                      "earlier backups are kept",
                                      text_shown(b.project->name), b.failure, b.stamped));
      // Its own folder of the making goes; nothing else is removed: a backup
      // that failed is no reason to lose an older one.
      remove_making(b);
      b.failed = true;
      b.phase = ProjectBackup::kDone;
      return false;
    case ProjectBackup::kPrune:
      if (!prune_step(b.listing, b.prune)) return false;
      b.phase = ProjectBackup::kDone;
      return false;
    case ProjectBackup::kDone:
      if (b.failed) {
        ++round.failed;
      } else if (b.named) {
        ++round.written;
      } else if (b.same) {
        ++round.same;
      }
      return true;
  }
  return true;
}

// One step of the round: true when it is done.
bool round_step(BackupRound& round) {
  if (round.current) {
    if (project_step(round)) round.current.reset();
    return false;
  }
  if (round.next_project < round.projects.size()) {
    Project* project = round.projects[round.next_project++];
    if (project) round.current = begin_project(project);
    return false;
  }
  // One line for the round, as its start has one.
  if (round.failed == 0) {
    LOG_INFO("Projects backup %s done: %zu written, %zu the same as their newest backup", round.stamp.c_str(),
             round.written, round.same);
  } else {
    LOG_WARN("Projects backup %s ended: %zu written, %zu the same as their newest backup, %zu not made (said above)",
             round.stamp.c_str(), round.written, round.same, round.failed);
  }
  return true;
}

// Goes on with the round until it is done or the slice is spent (at least one
// step a call).
void round_advance() {
  BackupClock& clock = backup_clock();
  const CurrentProjectRestore restore;
  for (bool first = true; clock.round && (first || clock.unbounded || work_clock_now() < clock.call + clock.slice);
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
  const BackupsClock::time_point call = work_clock_now();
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
  if (ProjectBackup* current = clock.round->current.get(); current && !current->making.empty()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(current->making, ec))) {
      std::string name;
      std::string why;
      const DataWriteFolder parent = folder_of(current->making, &name, &why);
      if (!parent.is_open() || !remove_backup(parent, current->own_folder, name)) {
        LOG_ERROR("Cannot remove <%s>%s%s", current->making.c_str(), why.empty() ? "" : ": ", why.c_str());
      }
    }
  }
  if (const ProjectBackup* current = clock.round->current.get()) {
    // A prune left half way removes the rest at the next backup: the record of
    // a folder goes last.
    const std::string name = text_shown(current->project->name);
    if (current->named) {
      LOG_INFO("Backup of <%s>: its prune is left to the next backup at the end of the editor", name.c_str());
    } else {
      LOG_INFO("Backup of <%s> abandoned at the end of the editor", name.c_str());
    }
  }
  clock.round.reset();
}

int backups_prune(const std::string& project_folder, std::string_view keep) {
  BackupListing listing = list_backups(project_folder, true);
  if (listing.failed) return 0;
  BackupPrune prune;
  prune.keep = std::string(keep);
  // The folder of the making of a backup under way is not left behind.
  const BackupClock& clock = backup_clock();
  if (clock.round && clock.round->current && !clock.round->current->making.empty()) {
    prune.under_way = fs::path(clock.round->current->making).filename().string();
  }
  while (!prune_step(listing, prune)) {
  }
  return prune.removed;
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
