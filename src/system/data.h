// Data-file layer: every asset and project file is named by a path relative to
// the asset base path. Loads whole files, opens files for streamed reading,
// reports sizes and status, and writes files atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/data_file_id.h"

// A whole file in memory. `bytes` holds the content followed by four zero bytes,
// so text formats can be parsed as a terminated string without a copy.
struct FileData {
  std::vector<char> bytes;

  std::size_t size() const { return bytes.size() - 4; }
  const char* data() const { return bytes.data(); }
  const char* c_str() const { return bytes.data(); }
  std::string_view view() const { return {bytes.data(), size()}; }
};

// Longest accepted asset base path in characters.
inline constexpr std::size_t kMaxBasePath = 1023;

// Sets the asset base path: the folder, kept with a trailing "/" (added when the
// path has none; the empty path stays empty and means the working folder). A
// path longer than kMaxBasePath with its "/" is refused with a logged error.
void dataSetBasePath(std::string_view path);
const std::string& dataBasePath();

// The asset base path followed by the relative path.
std::string dataGetPath(std::string_view relative);
std::string dataGetFullPath(std::string_view relative);

// Loads a file under the base path; records it in the asset-use list. Logs
// "LoadFile: Failed to find a file: %s" and returns nothing when it cannot be read.
// A path that is not a file inside the asset folder (dataConfinedPath below) is
// refused with a logged error before it is recorded or opened; so are those of
// dataFileSize and dataFileOpen.
//
// The file itself is checked on the opened descriptor, so nothing can swap it
// between the check and the read: it is opened without blocking (a named pipe
// cannot stall the open) and read only when it is a regular file whose resolved
// path lies inside the asset folder. Anything else (a pipe, a directory, a
// device, a link that leads out) is refused with
// "LoadFile: Refused <%s>: <reason>" and nothing is read from it.
std::optional<FileData> dataLoadFile(std::string_view relative);

// The largest project file (graph.json, sequencer.json, variables.json,
// resources.json, ui_state.json) that is read, in bytes; the writers refuse to
// write a larger one (project_file_write), so what the program writes it reads
// back. Sized from the largest documents a project must be able to hold, in the
// form the program writes them (system/json_output.h): a timeline of 300,000
// keys (a camera and a few parameters baked at every frame) takes at most 110
// bytes a key, a line such as {"frame":-2147483648,"v0":-1.17549435e-38,...}
// with every value at its longest, so at most 33 MB (about 24 MB for keys of a
// typical production); a graph of 25,000 nodes of a handful of parameters each
// takes about 19 MB and a parameter file of 100,000 parameters (floats, vectors
// and colours) about 8 MB. 48 MiB is 1.5 times the
// longest timeline, while a parsed document (which takes up to ten times its
// text in memory) stays within a few hundred MB. The largest bundled file is a
// graph of 572,419 bytes as it was written with an indentation of 2 (229,947
// compact).
inline constexpr uint64_t kProjectFileMaxBytes = uint64_t{48} << 20;

// What a read of a project file gave.
enum class DataReadResult {
  kRead,
  kMissing,  // nothing at the path (or it could not be opened)
  kRefused,  // not a regular file inside the asset folder, or past the size limit (logged)
};
// How a read of a project file reports itself.
enum class DataReadMode {
  kAsset,  // as dataLoadFile: an asset-use record, and a message when the file is missing
  kQuiet,  // neither (optional files, and a save's look at the old content); refusals are still logged
};
// A project's own file, read as dataLoadFile reads a file and also refused past
// kProjectFileMaxBytes. `result`, when given, says which of the three happened.
std::optional<FileData> dataLoadProjectFile(std::string_view relative, DataReadResult* result = nullptr,
                                            DataReadMode mode = DataReadMode::kAsset);

// A file a project names whose kind has a size limit of its own (a shader
// file): read as dataLoadFile reads a file, and refused past `max_bytes` on the
// opened descriptor before anything is read, as a project's own file is past
// kProjectFileMaxBytes. `refusal`, when given, gets the reason of a refusal as
// the log line gives it (for a file past the limit, its size and the limit), and
// is left empty for a file read or missing. With DataReadMode::kQuiet the file
// is neither recorded as used nor said missing (a check before the run's reads).
std::optional<FileData> dataLoadFileLimited(std::string_view relative, uint64_t max_bytes,
                                            std::string* refusal = nullptr, DataReadMode mode = DataReadMode::kAsset);

// Same as dataLoadFile with the path used unchanged, no asset-use record and no
// message. Only regular files are read (opened without blocking, checked on the
// descriptor); the path is not confined to the asset folder.
std::optional<FileData> dataLoadFileRaw(const std::string& path);

// The path relative to the asset base path when `full` is the base path followed
// by a relative path (as dataGetFullPath makes it); nothing otherwise.
std::optional<std::string> dataRelativeToBase(std::string_view full);

// Size in bytes, 0 when the file cannot be opened.
uint32_t dataFileSize(std::string_view relative);
uint32_t dataFileSizeRaw(const std::string& path);

// A source opened for streamed reading: a file, or a memory block owned by the caller.
struct DataFile {
  enum Kind : int32_t { kFile = 1, kMemory = 2 };
  Kind kind = kFile;
  std::FILE* stream = nullptr;
  const uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  std::size_t position = 0;
};

DataFile* dataFileOpen(std::string_view relative);
DataFile* dataFileOpenMemory(const void* bytes, std::size_t size);
std::size_t dataFileRead(DataFile* handle, void* destination, std::size_t count);
void dataFileClose(DataFile* handle);

struct DataStat {
  int64_t modification_time = 0;  // seconds since 1970
  uint32_t size = 0;
  bool is_directory = false;
  DataFileId id;  // which file it is
};
bool dataStat(std::string_view relative, DataStat* status);

// True when `inner` is `outer` or lies below it, comparing whole components of the
// two paths as given (callers normalise them first).
bool dataPathWithin(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Every path that project data names (resource files, model references, shader
// files, the music track) is confined to the asset folder by these two before
// anything opens it.
//
// `relative` folded by name: "." and empty parts dropped, ".." applied. Nothing
// when it is empty, absolute, holds a backslash, a colon (schemes, drive
// letters) or a NUL, climbs above the asset folder with "..", or folds to the
// folder itself.
std::optional<std::string> dataFoldPath(std::string_view relative);
// True when the folded path, with symbolic links followed, lies strictly inside
// the folder `root` (relative to the asset base path; "" for the asset folder).
bool dataResolvesInside(const std::string& folded, std::string_view root = "");
// Both of the above: the folded path when `relative` names something inside the
// asset folder, links followed; nothing otherwise (the caller logs the refusal,
// naming what gave the path, and opens nothing).
std::optional<std::string> dataConfinedPath(std::string_view relative);

// One load whose entries name files (a resources file of many entries): while
// it lives, the asset folder is resolved once, when it is made, for every check
// of a path against it (dataResolvesInside for the asset folder, and so
// dataConfinedPath, and the reads' check of the opened file), so that each check
// resolves only its own path; a path that names nothing is not resolved at all
// but judged by its folder, resolved once per load (the parts of a path that do
// not exist are taken by name, so it lies inside exactly when its folder does),
// and a dataStat of the path a check just found naming nothing does not look
// again; the asset-use list is kept open (AssetUseBatch); and the lines the reads
// write per file missing or refused ("LoadFile: ...") are counted past the first
// ones of each kind (system/log_lines.h), their count said when it ends. The
// checks are as strict: a path is inside exactly when it resolves, links
// followed, inside the folder as the load found it. A scope made while another
// lives adds nothing (the outer one resolves and counts). Reads on another
// thread than the scope's, or after the base path is set again, resolve the
// folder themselves as without it.
class DataLoadScope {
 public:
  DataLoadScope();
  ~DataLoadScope();
  DataLoadScope(const DataLoadScope&) = delete;
  DataLoadScope& operator=(const DataLoadScope&) = delete;

  struct Held;  // what a scope in force holds; defined in data.cpp

 private:
  std::unique_ptr<Held> held_;  // null for a scope inside another
};

// The part after the last "/"; the whole path when there is none.
std::string dataGetFileName(std::string_view path);
// The path expressed relative to the asset base path (both made absolute first).
std::string dataMakeRelative(std::string_view path);

// Root folder of the shader cache: "-shader_tmp" + "/TybKestruneShaderCache" when
// given with a value, else the asset base path. Computed once.
std::string getShaderCacheFolder();

// Writes a file by writing a temporary file in the same folder and renaming it
// over the target, so a failed write never destroys the old file. The path is
// used as given, links followed: for the files that are by design no files of
// the asset folder (above); those of the asset folder go through
// dataOpenWriteFolder. Failures are
// logged with the path and the reason. The temporary file is made new under a
// name with a random part (never opened when something, a link included,
// already has that name), with the mode a new file gets; the rename replaces
// whatever entry the target is, a link included, without following it. `why`,
// when given, gets the reason of a failure as the log line gives it.
bool dataWriteFileAtomic(const std::string& path, std::string_view content, std::string* why = nullptr);

// --- Writes confined as the reads are -----------------------------------------
//
// Every file the program writes, renames, keeps or removes under the asset
// folder goes through a folder opened by dataOpenWriteFolder, which asks of the
// folder the question the reads ask of a file: whether it lies inside the asset
// folder once every link on the way is followed. The writes then work in the
// opened folder (a temporary file made new in it, renamed within it), so a part
// of the path swapped for a link after the check cannot take them elsewhere.
// Files that are by design no project files and lie where the command line or
// the working folder puts them (the shader cache, the editor's layout files,
// recorded frames, the log) keep dataWriteFileAtomic.

// A file of a folder written in pieces over as many calls as its writer takes,
// and put in place whole, as DataWriteFolder::write_file puts a text written at
// once: the pieces go into a temporary file made new in the folder (never
// through a link), and finish() renames it over the entry, so that the entry
// stays the old one until the whole text is there. Made only by
// DataWriteFolder::begin_pieced_write; it holds the folder open by a
// descriptor of its own. A failure is logged ("Failed to write <path>:
// <reason>") and ends the write: its temporary file is removed, as it is when
// the write goes before finish() (a write dropped). Main thread or one thread
// at a time.
class DataPiecedWrite {
 public:
  DataPiecedWrite() = default;
  ~DataPiecedWrite();
  DataPiecedWrite(DataPiecedWrite&& other) noexcept;
  DataPiecedWrite& operator=(DataPiecedWrite&& other) noexcept;
  DataPiecedWrite(const DataPiecedWrite&) = delete;
  DataPiecedWrite& operator=(const DataPiecedWrite&) = delete;

  // Open from its begin until it is finished or fails.
  bool is_open() const { return fd_ >= 0; }
  // Writes the next piece after those before it. False (logged, the reason in
  // `why` when given) when it cannot be written or the write is not open.
  bool append(std::string_view piece, std::string* why = nullptr);
  // Closes the temporary file and renames it over the entry, whatever the entry
  // is (a link is replaced, unfollowed). False when that fails or the write is
  // not open (logged, the reason in `why`); the entry is then as it was.
  bool finish(std::string* why = nullptr);

 private:
  friend class DataWriteFolder;
  // Drops the write: the temporary file goes.
  void drop();
  // Logs the failure, drops the write and gives false.
  bool failed(const std::string& reason, std::string* why);
  int folder_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string temp_;
  std::string shown_;  // the entry's path as messages name it
};

// A folder of the asset folder, held open for writes. Made only by
// dataOpenWriteFolder; closed when it goes. Names given to its calls are plain
// names of entries directly inside it (no "/", not "." or "..").
class DataWriteFolder {
 public:
  DataWriteFolder() = default;
  ~DataWriteFolder();
  DataWriteFolder(DataWriteFolder&& other) noexcept;
  DataWriteFolder& operator=(DataWriteFolder&& other) noexcept;
  DataWriteFolder(const DataWriteFolder&) = delete;
  DataWriteFolder& operator=(const DataWriteFolder&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The path of an entry of the folder as messages name it (the asset base path,
  // the folder's relative path and the name).
  std::string path_of(std::string_view name) const { return prefix_ + std::string(name); }

  // Writes `name` atomically in the folder, as dataWriteFileAtomic writes a file
  // (a temporary file made new, never through a link, renamed over the entry);
  // failures are logged ("Failed to write <path>: <reason>") and the reason goes
  // to `why` when given.
  bool write_file(std::string_view name, std::string_view content, std::string* why = nullptr) const;
  // Renames the entry `from` to `to` within the folder, replacing whatever `to`
  // is; a link is moved as the link, unfollowed. False with the reason (not
  // logged: the caller says what the rename was for).
  bool rename(std::string_view from, std::string_view to, std::string* why) const;
  // Begins a write of `name` in pieces (DataPiecedWrite), its temporary file
  // made as write_file makes one. Not open when that cannot be done (logged as
  // write_file logs a failure, the reason in `why` when given).
  DataPiecedWrite begin_pieced_write(std::string_view name, std::string* why = nullptr) const;
  // Writes `name` as write_file does, but only where nothing has the name: the
  // finished temporary file takes it without replacing anything, so an entry
  // that has it (made meanwhile, a link, a folder) stays as it is. A name taken
  // sets `taken` and is not logged (the caller may try another); other failures
  // are logged and said as write_file says them.
  bool write_new_file(std::string_view name, std::string_view content, std::string* why, bool* taken) const;
  // Renames the entry `from` to `to` within the folder as rename does, but only
  // where nothing has the name `to`; a name taken sets `taken`. False with the
  // reason (not logged).
  bool rename_new(std::string_view from, std::string_view to, std::string* why, bool* taken) const;
  // Removes the entry (a link as the link); one that is not there is no fault.
  // False with the reason.
  bool remove_file(std::string_view name, std::string* why) const;
  // Removes the folder `name` of the folder when it is empty; one that is not
  // there is no fault. False with the reason (a folder that holds anything
  // stays, whatever it holds).
  bool remove_empty_folder(std::string_view name, std::string* why) const;
  // Removes the folder `name` of the folder and everything in it, without
  // following any link it holds (links are removed as links). False with the
  // first reason met; what could be removed is.
  bool remove_tree(std::string_view name, std::string* why) const;
  // Whether the entry is a folder (not a link to one).
  bool holds_folder(std::string_view name) const;
  // Whether anything has the name (a link counts, whatever it leads to).
  bool holds(std::string_view name) const;

 private:
  friend DataWriteFolder dataOpenWriteFolder(std::string_view relative, bool make, std::string* why);
  int fd_ = -1;
  std::string prefix_;  // the base path and the folder's relative path with its "/"
};

// Opens the folder that `relative` names (relative to the asset base path, as
// dataFoldPath folds it; "" for the asset folder itself) for writes. Each part of
// the path is opened in the part before it: a folder is taken as it is, and a
// link is followed and taken only when the folder it leads to (resolved, and
// found to be the folder that was opened) is the asset folder or lies inside it.
// With `make`, a part that does not exist is created (as a folder of the
// checked one before it). Otherwise, or when a part is no folder, cannot be
// opened or made, the folder is not opened: `why` gets the reason, naming the
// part ("<path> leads out of the asset folder, to <where>", "<path> is not a
// folder", ...), and nothing is logged.
DataWriteFolder dataOpenWriteFolder(std::string_view relative, bool make, std::string* why);

// The path relative to the asset folder, folded (dataFoldPath), of a path that
// lies inside the asset folder by its name: the asset base path followed by a
// relative path (as dataGetFullPath makes it), or a path that names a place below
// the base path once both are made absolute and "." and ".." are applied by name.
// Links are not looked at (the writers' folder is checked when it is opened).
// Nothing for a path outside the asset folder by name, or for the folder itself.
std::optional<std::string> dataRelativeByName(std::string_view path);

// A file of the asset folder named by its full path (as dataGetFullPath makes
// it), written atomically in its folder opened by dataOpenWriteFolder (made first
// when `make`). A path that does not lie inside the asset folder by name, or
// whose folder is refused, is not written: false, logged ("Failed to write
// <path>: <reason>"), the reason in `why` when given.
bool dataWriteAssetFile(const std::string& full_path, std::string_view content, std::string* why = nullptr,
                        bool make = false);
// The folder at the full path made (with the folders above it) as
// dataOpenWriteFolder makes it. False with the reason, not logged.
bool dataMakeAssetFolder(const std::string& full_path, std::string* why);
// The entry at the full path removed, in its folder opened by
// dataOpenWriteFolder; one that is not there is no fault. False with the
// reason, not logged.
bool dataRemoveAssetFile(const std::string& full_path, std::string* why);

// Whether this process may make and replace files in the folder at the full
// path: a look, nothing written. False, with the reason in `why`, for a folder
// it may not write or search (read-only to its user, marked immutable, on a
// read-only file system) or that it cannot look at.
bool dataFolderWritable(const std::string& full_path, std::string* why);

// Test hook: while on, every atomic write (a pieced one at its finish) fails as
// a full disk would, after the temporary file was written and before it
// replaces the target.
void dataTestFailWrites(bool on);
// Test hook: the atomic writes of the files at these full paths (as messages
// name them) fail as dataTestFailWrites makes every write fail; a look at
// their folder (dataFolderWritable) sees nothing of it.
void dataTestFailWritesOf(std::vector<std::string> full_paths);
// Test hook: the folders at these full paths read as folders this process may
// not write, as a read-only folder does for a user who is not root:
// dataFolderWritable says so, and a write into one fails ("Permission denied").
void dataTestReadOnlyFolders(std::vector<std::string> full_paths);
// Test hook: while not empty, the temporary file of an atomic write is named
// "<target><suffix>" instead of taking a random name.
void dataTestTempSuffix(std::string suffix);
