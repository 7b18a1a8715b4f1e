#include "system/data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "system/asset_use.h"
#include "system/cmdline.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace fs = std::filesystem;

// A load scope in force: its thread, the base path and the folder it resolved,
// the folders of the paths it checked, and the counts of the reads' lines. The
// asset-use list stays open while it lives.
struct DataLoadScope::Held {
  std::thread::id thread = std::this_thread::get_id();
  std::string base_path;
  std::optional<fs::path> folder;  // nothing when the folder could not be resolved
  // Whether the folder of a path that names nothing is the asset folder or lies
  // inside it, by its folded path ("" for the asset folder).
  HashMap<std::string, bool> parents;
  // The path the last of those checks found naming nothing, so that a look at
  // it right after (dataStat) does not ask again.
  std::string named_nothing;
  LogLineCount missing{"Files a load asked for that are missing", LogLevel::kError};
  LogLineCount refused{"Files a load asked for that were refused", LogLevel::kError};
  AssetUseBatch asset_use;
};

namespace {

// The data module's process state.
struct DataState {
  std::string asset_base_path = "assets/";
  // The load scope in force, if any (atomic: other threads read it to see that
  // it is not theirs).
  std::atomic<DataLoadScope::Held*> load{nullptr};
  // Read from the command line at first ask.
  std::optional<std::string> shader_cache_root;
  bool fail_writes_for_tests = false;
  std::vector<std::string> failing_writes_for_tests;     // full paths of files
  std::vector<std::string> read_only_folders_for_tests;  // full paths of folders
  std::string temp_suffix_for_tests;
};

// Whether the test hooks name the path (a full path, compared without a
// trailing "/").
bool test_listed(const std::vector<std::string>& listed, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::any_of(listed.begin(), listed.end(), [path](std::string_view one) {
    while (one.size() > 1 && one.back() == '/') one.remove_suffix(1);
    return one == path;
  });
}

DataState& data_state() { return process_state<DataState>(); }

// What a file that is not a regular file is, for the refusal's message.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// The load scope in force on this thread for the current base path, or null.
DataLoadScope::Held* load_scope() {
  DataState& state = data_state();
  DataLoadScope::Held* held = state.load.load();
  return held && held->thread == std::this_thread::get_id() && held->base_path == state.asset_base_path ? held
                                                                                                        : nullptr;
}

// Whether a read's line of this kind is written: always outside a load scope,
// the first ones of their kind inside one.
bool read_line_take(LogLineCount DataLoadScope::Held::*kind) {
  DataLoadScope::Held* held = load_scope();
  return !held || (held->*kind).take();
}

// The asset folder with links resolved, without its trailing separator, resolved
// now.
std::optional<fs::path> resolve_asset_folder() {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath("")), ec), ec);
  if (ec) {
    return std::nullopt;
  }
  if (!folder.has_filename()) {
    folder = folder.parent_path();
  }
  return folder;
}

// The same, as the load scope in force resolved it when there is one.
std::optional<fs::path> resolved_asset_folder() {
  if (DataLoadScope::Held* held = load_scope()) {
    return held->folder;
  }
  return resolve_asset_folder();
}

// Where an opened file or folder lies: the question the reads ask of every file
// they open and the writes of every link on the way to the folder they write in.
struct Placement {
  bool replaced = false;            // the path no longer leads to what was opened
  std::optional<fs::path> outside;  // where it lies, when that is outside
};

// The place of what the descriptor of status `st` holds, opened at `full`: the
// path with every link resolved, where what is found must be what was opened
// (so nothing swapped between the open and the look passes), lying below
// `inside` (or being it, for a folder).
Placement placement_of(const std::string& full, const struct stat& st, const fs::path& inside, bool folder) {
  Placement place;
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(full), ec);
  struct stat at {};
  if (ec || ::stat(real.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
    place.replaced = true;
  } else if ((real == inside && !folder) || !dataPathWithin(inside, real)) {
    place.outside = real;
  }
  return place;
}

// A file opened for reading and checked on its descriptor, or why it was not.
struct CheckedFile {
  int fd = -1;
  uint64_t size = 0;
  bool missing = false;  // nothing there, or it could not be opened
  std::string refused;   // why it may not be read (empty when it may)
};

// Opens `full` without blocking (a named pipe opens at once instead of waiting for
// a writer) and checks what was opened, not the path, so the file cannot be
// swapped between the check and the read: a regular file, at most `max_bytes`
// long and, when `inside` is given, lying inside that folder once links are
// resolved.
CheckedFile open_checked(const std::string& full, const fs::path* inside, uint64_t max_bytes) {
  CheckedFile c;
  const int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    c.missing = true;
    return c;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    c.refused = fmt::format("cannot tell what it is: {0}", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    c.refused = fmt::format("{0}, not a regular file", kind_of(st.st_mode));
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    c.refused = fmt::format("{0} bytes, more than the {1} a file of its kind may hold",
                            static_cast<uint64_t>(st.st_size), max_bytes);
  } else if (inside) {
    const Placement place = placement_of(full, st, *inside, false);
    if (place.replaced) {
      c.refused = "it was moved or replaced while it was opened";
    } else if (place.outside) {
      c.refused = fmt::format("it lies outside the asset folder, at <{0}>", place.outside->string());
    }
  }
  if (!c.refused.empty()) {
    ::close(fd);
    return c;
  }
  // Reads of a regular file never wait; the flag goes so they are plain reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  c.fd = fd;
  c.size = static_cast<uint64_t>(st.st_size);
  return c;
}

// Reads the checked file's `size` bytes into a FileData with four trailing zeros,
// and closes it.
std::optional<FileData> read_checked(CheckedFile& c) {
  std::optional<FileData> file;
  if (c.size <= UINT32_MAX) {
    file.emplace();
    try {
      file->bytes.resize(static_cast<std::size_t>(c.size) + 4, 0);
    } catch (const std::bad_alloc&) {
      file.reset();
    }
  }
  std::size_t got = 0;
  while (file && got < c.size) {
    const ssize_t n = ::read(c.fd, file->bytes.data() + got, static_cast<std::size_t>(c.size) - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      file.reset();  // an error, or the file shrank while it was read
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(c.fd);
  c.fd = -1;
  return file;
}

uint32_t file_size_of(const std::string& path) {
  // By the entry alone: opening a named pipe to measure it would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX));
}

}  // namespace

void dataSetBasePath(std::string_view path) {
  std::string copy(path);
  // The base path is joined to relative paths as a plain prefix: a folder named
  // without its separator would run into them ("mydirprojects/...").
  if (!copy.empty() && copy.back() != '/') {
    copy += '/';
  }
  if (copy.size() > kMaxBasePath) {
    LOG_ERROR("Asset base path is too long (%zu characters, at most %zu): keeping <%s>", copy.size(),
              kMaxBasePath, data_state().asset_base_path.c_str());
    return;
  }
  LOG_INFO("New base path for assets:<%s>", copy.c_str());
  data_state().asset_base_path = std::move(copy);
}

const std::string& dataBasePath() { return data_state().asset_base_path; }

std::string dataGetPath(std::string_view relative) {
  std::string full = data_state().asset_base_path;
  full += relative;
  return full;
}

std::string dataGetFullPath(std::string_view relative) { return dataGetPath(relative); }

namespace {

// Every relative read goes through here first: a path that does not name a file
// inside the asset folder is refused before it is recorded or opened. Readers of
// project data check their paths before this and name the entry that gave one;
// this is the guard for every reader, named or not.
bool confined_read(std::string_view relative) {
  if (dataConfinedPath(relative)) {
    return true;
  }
  if (read_line_take(&DataLoadScope::Held::refused)) {
    LOG_ERROR("LoadFile: Refused <%s>: not a file inside the asset folder <%s>", text_shown(relative).c_str(),
              data_state().asset_base_path.c_str());
  }
  return false;
}

// The confined read of a relative path: the path checked by name, then the file
// opened and checked on its descriptor. Refusals are logged; with `asset_use` the
// file is recorded in the asset-use list and a missing one is logged. The
// descriptor is the caller's (-1 when there is none).
CheckedFile open_confined(std::string_view relative, uint64_t max_bytes, bool asset_use) {
  CheckedFile c;
  std::string rel(relative);
  if (!confined_read(relative)) {
    c.refused = "not a file inside the asset folder";
    return c;
  }
  if (asset_use) {
    resource_used_log(relative);
  }
  const std::optional<fs::path> folder = resolved_asset_folder();
  c = folder ? open_checked(dataGetPath(relative), &*folder, max_bytes)
             : CheckedFile{.refused = "the asset folder cannot be resolved"};
  if (!c.refused.empty()) {
    if (read_line_take(&DataLoadScope::Held::refused)) {
      LOG_ERROR("LoadFile: Refused <%s>: %s", text_shown(rel).c_str(), c.refused.c_str());
    }
  } else if (c.missing && asset_use && read_line_take(&DataLoadScope::Held::missing)) {
    LOG_ERROR("LoadFile: Failed to find a file: %s", text_shown(rel).c_str());
  }
  return c;
}

std::optional<FileData> load_confined(std::string_view relative, uint64_t max_bytes, DataReadResult* result,
                                      DataReadMode mode, std::string* refusal = nullptr) {
  const bool asset = mode == DataReadMode::kAsset;
  CheckedFile c = open_confined(relative, max_bytes, asset);
  if (refusal) {
    *refusal = c.refused;
  }
  std::optional<FileData> file;
  if (c.fd >= 0) {
    file = read_checked(c);
    if (!file && asset && read_line_take(&DataLoadScope::Held::missing)) {
      LOG_ERROR("LoadFile: Failed to find a file: %s", text_shown(relative).c_str());
    }
  }
  if (result) {
    *result = file ? DataReadResult::kRead : !c.refused.empty() ? DataReadResult::kRefused : DataReadResult::kMissing;
  }
  return file;
}

}  // namespace

std::optional<FileData> dataLoadFile(std::string_view relative) {
  return load_confined(relative, UINT32_MAX, nullptr, DataReadMode::kAsset);
}

std::optional<FileData> dataLoadProjectFile(std::string_view relative, DataReadResult* result, DataReadMode mode) {
  return load_confined(relative, kProjectFileMaxBytes, result, mode);
}

std::optional<FileData> dataLoadFileLimited(std::string_view relative, uint64_t max_bytes, std::string* refusal,
                                            DataReadMode mode) {
  return load_confined(relative, max_bytes, nullptr, mode, refusal);
}

std::optional<FileData> dataLoadFileRaw(const std::string& path) {
  CheckedFile c = open_checked(path, nullptr, UINT32_MAX);
  return c.fd >= 0 ? read_checked(c) : std::nullopt;
}

std::optional<std::string> dataRelativeToBase(std::string_view full) {
  const std::string& base = data_state().asset_base_path;
  if (full.size() <= base.size() || full.substr(0, base.size()) != base) {
    return std::nullopt;
  }
  return std::string(full.substr(base.size()));
}

uint32_t dataFileSize(std::string_view relative) {
  return confined_read(relative) ? file_size_of(dataGetPath(relative)) : 0;
}

uint32_t dataFileSizeRaw(const std::string& path) { return file_size_of(path); }

DataFile* dataFileOpen(std::string_view relative) {
  CheckedFile c = open_confined(relative, UINT64_MAX, true);
  if (c.fd < 0) {
    return nullptr;
  }
  std::FILE* f = ::fdopen(c.fd, "rb");
  if (!f) {
    ::close(c.fd);
    if (read_line_take(&DataLoadScope::Held::missing)) {
      LOG_ERROR("LoadFile: Failed to find a file: %s", text_shown(relative).c_str());
    }
    return nullptr;
  }
  auto* handle = new DataFile;
  handle->kind = DataFile::kFile;
  handle->stream = f;
  return handle;
}

DataFile* dataFileOpenMemory(const void* bytes, std::size_t size) {
  auto* handle = new DataFile;
  handle->kind = DataFile::kMemory;
  handle->memory = static_cast<const uint8_t*>(bytes);
  handle->memory_size = bytes ? size : 0;
  return handle;
}

std::size_t dataFileRead(DataFile* handle, void* destination, std::size_t count) {
  if (!handle || !destination) {
    return 0;
  }
  if (handle->kind == DataFile::kFile) {
    return handle->stream ? std::fread(destination, 1, count, handle->stream) : 0;
  }
  std::size_t left = handle->memory_size - handle->position;
  std::size_t n = std::min(left, count);
  if (n > 0) {
    std::memcpy(destination, handle->memory + handle->position, n);
    handle->position += n;
  }
  return n;
}

void dataFileClose(DataFile* handle) {
  if (!handle) {
    return;
  }
  if (handle->kind == DataFile::kFile && handle->stream) {
    std::fclose(handle->stream);
  }
  delete handle;
}

bool dataStat(std::string_view relative, DataStat* status) {
  if (const DataLoadScope::Held* held = load_scope(); held && !relative.empty() && held->named_nothing == relative) {
    return false;  // its check just found nothing there
  }
  struct stat st {};
  std::string full = dataGetPath(relative);
  if (::stat(full.c_str(), &st) != 0) {
    return false;
  }
  if (status) {
    status->modification_time = static_cast<int64_t>(st.st_mtime);
    status->size = static_cast<uint32_t>(st.st_size);
    status->is_directory = S_ISDIR(st.st_mode);
    status->id.device = static_cast<uint64_t>(st.st_dev);
    status->id.inode = static_cast<uint64_t>(st.st_ino);
    status->id.size = static_cast<uint64_t>(st.st_size);
    status->id.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return true;
}

bool dataPathWithin(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) {
      return true;  // a trailing separator of `outer`
    }
    if (i == inner.end() || *o != *i) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> dataFoldPath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find(':') != std::string_view::npos || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    const std::size_t slash = relative.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view part = relative.substr(pos, end - pos);
    if (part == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    pos = slash + 1;
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  std::string folded;
  for (std::string_view part : parts) {
    if (!folded.empty()) {
      folded += '/';
    }
    folded += part;
  }
  return folded;
}

namespace {

// Where the folded path resolves to on disk: every link on the way followed, the
// parts that do not exist taken by name (std::filesystem::weakly_canonical).
std::optional<fs::path> resolve_folded(const std::string& folded) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath(folded)), ec), ec);
  if (ec) {
    return std::nullopt;
  }
  return target;
}

// Whether the folded path lies strictly inside the asset folder (`folder`, as
// the load scope resolved it), within a load scope. A path that names nothing
// (its look-up finds no such file, or a part on the way that is no folder)
// resolves to where its folder resolves followed by its last part, since the
// parts that do not exist are taken by name: it lies inside exactly when its
// folder is the asset folder or lies inside it (its last part is neither "." nor
// ".."), which is asked once per folder and load however many of its paths name
// nothing. A path that names something, or whose look-up fails otherwise, is
// resolved whole.
bool resolves_inside(DataLoadScope::Held& held, const fs::path& folder, const std::string& folded) {
  struct stat st {};
  if (::stat(dataGetPath(folded).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    held.named_nothing.clear();
    const std::optional<fs::path> target = resolve_folded(folded);
    return target && *target != folder && dataPathWithin(folder, *target);
  }
  held.named_nothing = folded;
  const std::size_t slash = folded.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : folded.substr(0, slash);
  auto [it, fresh] = held.parents.try_emplace(parent, true);
  if (fresh && !parent.empty()) {
    const std::optional<fs::path> resolved = resolve_folded(parent);
    it->second = resolved && (*resolved == folder || dataPathWithin(folder, *resolved));
  }
  return it->second;
}

}  // namespace

bool dataResolvesInside(const std::string& folded, std::string_view root) {
  // A name can stay inside while a link on the way leads out: compare where the
  // two resolve to on disk (the parts that do not exist yet are taken by name).
  // The asset folder itself is resolved as resolved_asset_folder does (once per
  // load within a load scope, as are the folders of the paths that name nothing).
  std::error_code ec;
  fs::path outer;
  if (root.empty()) {
    DataLoadScope::Held* held = load_scope();
    std::optional<fs::path> folder = held ? held->folder : resolve_asset_folder();
    if (!folder) {
      return false;
    }
    if (held) {
      return resolves_inside(*held, *folder, folded);
    }
    outer = std::move(*folder);
  } else {
    outer = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath(root)), ec), ec);
    if (ec) {
      return false;
    }
    if (!outer.has_filename()) {
      outer = outer.parent_path();  // the base path's trailing "/", so a link to the folder itself is seen as it
    }
  }
  const std::optional<fs::path> target = resolve_folded(folded);
  return target && *target != outer && dataPathWithin(outer, *target);
}

std::optional<std::string> dataConfinedPath(std::string_view relative) {
  std::optional<std::string> folded = dataFoldPath(relative);
  if (!folded || !dataResolvesInside(*folded)) {
    return std::nullopt;
  }
  return folded;
}

DataLoadScope::DataLoadScope() {
  DataState& state = data_state();
  if (state.load.load()) {
    return;  // the scope in force (this thread's, or another's) stays the one
  }
  held_ = std::make_unique<Held>();
  held_->base_path = state.asset_base_path;
  held_->folder = resolve_asset_folder();
  state.load.store(held_.get());
}

DataLoadScope::~DataLoadScope() {
  if (held_) {
    data_state().load.store(nullptr);
    held_.reset();  // says the counts
  }
}

std::string dataGetFileName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dataMakeRelative(std::string_view path) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
  fs::path base = fs::weakly_canonical(fs::absolute(fs::path(data_state().asset_base_path), ec), ec);
  return target.lexically_relative(base).generic_string();
}

std::string getShaderCacheFolder() {
  std::optional<std::string>& shader_cache_root = data_state().shader_cache_root;
  if (!shader_cache_root) {
    std::string value = cmdlineOptionValue("-shader_tmp");
    shader_cache_root = value.empty() ? dataGetPath("") : value + "/TybKestruneShaderCache";
  }
  return *shader_cache_root;
}

namespace {

// Makes the temporary file of an atomic write of the entry `name` of the folder
// open at `folder`: new, in that folder, under the name with 64 random bits
// added. O_EXCL with O_NOFOLLOW never opens what already has the name (a link
// planted there included); a name taken is tried again with another. -1 with
// errno when none could be made.
int create_temporary(int folder, const std::string& name, std::string* temp) {
  const std::string& forced = data_state().temp_suffix_for_tests;
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
    *temp = name + (forced.empty() ? fmt::format(".tmp.{0:016x}", bits) : forced);
    // 0666 less the umask: the mode a file made by fopen gets.
    const int fd = ::openat(folder, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Renames the entry `from` of the folder open at `folder` to `to` only where
// nothing has that name: an entry at `to` fails it with EEXIST and stays. Where
// the file system cannot rename so, the entry is linked under the new name
// (which fails the same way when it is taken) and its old name removed; a
// folder cannot be linked, and stays where it is. -1 with errno otherwise.
int rename_without_replacing_at(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return -1;
  }
  if (::linkat(folder, from, folder, to, 0) != 0) {
    return -1;
  }
  ::unlinkat(folder, from, 0);
  return 0;
}

// Whether the test hooks make the folder of the entry shown so read-only
// (dataTestReadOnlyFolders) ...
bool read_only_for_tests(const std::string& shown) {
  const DataState& state = data_state();
  return !state.read_only_folders_for_tests.empty() &&
         test_listed(state.read_only_folders_for_tests, fs::path(shown).parent_path().string());
}

// ... or fail its write as a full disk would (dataTestFailWrites,
// dataTestFailWritesOf).
bool failing_for_tests(const std::string& shown) {
  const DataState& state = data_state();
  return state.fail_writes_for_tests ||
         (!state.failing_writes_for_tests.empty() && test_listed(state.failing_writes_for_tests, shown));
}

// The atomic write of the entry `name` of the folder open at `folder`; `shown` is
// the path the log line names. Without `replace`, the written file takes the
// name only where nothing has it: a name taken is no fault of the write, not
// logged, and said in `taken`.
bool write_atomic_at(int folder, const std::string& name, const std::string& shown, std::string_view content,
                     std::string* why, bool replace = true, bool* taken = nullptr) {
  if (taken) {
    *taken = false;
  }
  const auto failed = [&shown, why](const std::string& reason) {
    LOG_ERROR("Failed to write <%s>: %s", shown.c_str(), reason.c_str());
    if (why) {
      *why = reason;
    }
    return false;
  };
  if (read_only_for_tests(shown)) {
    return failed(std::strerror(EACCES));
  }
  std::string temp;
  const int fd = create_temporary(folder, name, &temp);
  if (fd < 0) {
    return failed(std::strerror(errno));
  }
  errno = 0;
  bool ok = write_all(fd, content);
  int write_errno = errno;
  if (failing_for_tests(shown)) {
    ok = false;
    write_errno = ENOSPC;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    ::unlinkat(folder, temp.c_str(), 0);
    return failed(std::strerror(write_errno ? write_errno : EIO));
  }
  const int moved = replace ? ::renameat(folder, temp.c_str(), folder, name.c_str())
                            : rename_without_replacing_at(folder, temp.c_str(), name.c_str());
  if (moved != 0) {
    const int error = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    if (!replace && error == EEXIST && taken) {
      *taken = true;
      if (why) {
        *why = std::strerror(error);
      }
      return false;
    }
    return failed(std::strerror(error));
  }
  return true;
}

// A name of an entry directly inside a folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The folder part and the last part of a folded relative path.
std::pair<std::string, std::string> split_last(const std::string& folded) {
  const std::size_t slash = folded.rfind('/');
  if (slash == std::string::npos) {
    return {std::string(), folded};
  }
  return {folded.substr(0, slash), folded.substr(slash + 1)};
}

// The folder a link on the way to a write's folder leads to, opened and checked
// as a read checks its file; -1 with the reason otherwise.
int open_linked_folder(const std::string& path, const fs::path& asset, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    *reason = error == ENOENT    ? fmt::format("<{0}> is a link to nothing", path)
              : error == ENOTDIR ? fmt::format("<{0}> is a link to something that is not a folder", path)
                                 : fmt::format("the folder <{0}> cannot be opened: {1}", path, std::strerror(error));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = fmt::format("the folder <{0}> cannot be looked at: {1}", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  const Placement place = placement_of(path, st, asset, true);
  if (place.replaced || place.outside) {
    *reason = place.replaced ? fmt::format("the folder <{0}> was moved or replaced while it was opened", path)
                             : fmt::format("<{0}> is a link that leads out of the asset folder, to <{1}>", path,
                                           place.outside->string());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool dataWriteFileAtomic(const std::string& path, std::string_view content, std::string* why) {
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    const std::string reason = std::strerror(errno);
    LOG_ERROR("Failed to write <%s>: %s", path.c_str(), reason.c_str());
    if (why) {
      *why = reason;
    }
    return false;
  }
  const bool written = write_atomic_at(folder, target.filename().string(), path, content, why);
  ::close(folder);
  return written;
}

DataWriteFolder::~DataWriteFolder() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

DataWriteFolder::DataWriteFolder(DataWriteFolder&& other) noexcept { *this = std::move(other); }

DataWriteFolder& DataWriteFolder::operator=(DataWriteFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    prefix_ = std::move(other.prefix_);
    other.fd_ = -1;
  }
  return *this;
}

bool DataWriteFolder::write_file(std::string_view name, std::string_view content, std::string* why) const {
  const std::string shown = path_of(name);
  if (fd_ < 0 || !plain_name(name)) {
    const std::string reason = fd_ < 0 ? "its folder is not open" : "not a plain file name";
    LOG_ERROR("Failed to write <%s>: %s", shown.c_str(), reason.c_str());
    if (why) {
      *why = reason;
    }
    return false;
  }
  return write_atomic_at(fd_, std::string(name), shown, content, why);
}

DataPiecedWrite DataWriteFolder::begin_pieced_write(std::string_view name, std::string* why) const {
  DataPiecedWrite write;
  write.name_ = std::string(name);
  write.shown_ = path_of(name);
  if (fd_ < 0 || !plain_name(name)) {
    write.failed(fd_ < 0 ? "its folder is not open" : "not a plain file name", why);
    return write;
  }
  if (read_only_for_tests(write.shown_)) {
    write.failed(std::strerror(EACCES), why);
    return write;
  }
  // A descriptor of its own: the write outlives this folder's.
  write.folder_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (write.folder_ < 0) {
    write.failed(std::strerror(errno), why);
    return write;
  }
  write.fd_ = create_temporary(write.folder_, write.name_, &write.temp_);
  if (write.fd_ < 0) {
    write.temp_.clear();
    write.failed(std::strerror(errno), why);
  }
  return write;
}

DataPiecedWrite::~DataPiecedWrite() {
  drop();
  if (folder_ >= 0) {
    ::close(folder_);
  }
}

DataPiecedWrite::DataPiecedWrite(DataPiecedWrite&& other) noexcept { *this = std::move(other); }

DataPiecedWrite& DataPiecedWrite::operator=(DataPiecedWrite&& other) noexcept {
  if (this != &other) {
    drop();
    if (folder_ >= 0) {
      ::close(folder_);
    }
    folder_ = std::exchange(other.folder_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    temp_ = std::exchange(other.temp_, std::string());
    shown_ = std::move(other.shown_);
  }
  return *this;
}

void DataPiecedWrite::drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty() && folder_ >= 0) {
    ::unlinkat(folder_, temp_.c_str(), 0);
  }
  temp_.clear();
}

bool DataPiecedWrite::failed(const std::string& reason, std::string* why) {
  LOG_ERROR("Failed to write <%s>: %s", shown_.c_str(), reason.c_str());
  if (why) {
    *why = reason;
  }
  drop();
  return false;
}

bool DataPiecedWrite::append(std::string_view piece, std::string* why) {
  if (fd_ < 0) {
    return failed("the write is not open", why);
  }
  errno = 0;
  if (!write_all(fd_, piece)) {
    return failed(std::strerror(errno ? errno : EIO), why);
  }
  return true;
}

bool DataPiecedWrite::finish(std::string* why) {
  if (fd_ < 0) {
    return failed("the write is not open", why);
  }
  if (failing_for_tests(shown_)) {
    return failed(std::strerror(ENOSPC), why);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return failed(std::strerror(errno), why);
  }
  if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) {
    return failed(std::strerror(errno), why);
  }
  temp_.clear();
  return true;
}

bool DataWriteFolder::write_new_file(std::string_view name, std::string_view content, std::string* why,
                                     bool* taken) const {
  *taken = false;
  if (fd_ < 0 || !plain_name(name)) {
    return write_file(name, content, why);  // refused, and said, as a write of the name is
  }
  return write_atomic_at(fd_, std::string(name), path_of(name), content, why, false, taken);
}

bool DataWriteFolder::rename_new(std::string_view from, std::string_view to, std::string* why, bool* taken) const {
  *taken = false;
  if (fd_ < 0 || !plain_name(from) || !plain_name(to)) {
    *why = "not a plain file name";
    return false;
  }
  const std::string old_name(from);
  const std::string new_name(to);
  if (rename_without_replacing_at(fd_, old_name.c_str(), new_name.c_str()) != 0) {
    const int error = errno;
    *taken = error == EEXIST;
    *why = std::strerror(error);
    return false;
  }
  return true;
}

bool DataWriteFolder::rename(std::string_view from, std::string_view to, std::string* why) const {
  if (fd_ < 0 || !plain_name(from) || !plain_name(to)) {
    *why = "not a plain file name";
    return false;
  }
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool DataWriteFolder::remove_file(std::string_view name, std::string* why) const {
  if (fd_ < 0 || !plain_name(name)) {
    *why = "not a plain file name";
    return false;
  }
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool DataWriteFolder::remove_empty_folder(std::string_view name, std::string* why) const {
  if (fd_ < 0 || !plain_name(name)) {
    *why = "not a plain file name";
    return false;
  }
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool DataWriteFolder::remove_tree(std::string_view name, std::string* why) const {
  if (fd_ < 0 || !plain_name(name)) {
    *why = "not a plain file name";
    return false;
  }
  // Walked with an explicit stack of open folders, each opened in the one above
  // it without following links: however deep the tree, the walk stays in it
  // and takes no stack of the thread's.
  struct Level {
    DIR* listing;
    std::string name;  // its name in the folder above
  };
  std::vector<Level> levels;
  const auto open_level = [&levels, why](int above, const std::string& entry) {
    const int fd = ::openat(above, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
      if (why->empty()) *why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    levels.push_back({listing, entry});
    return true;
  };
  why->clear();
  if (!open_level(fd_, std::string(name))) {
    return false;
  }
  while (!levels.empty()) {
    DIR* listing = levels.back().listing;
    const int here = ::dirfd(listing);
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0 && why->empty()) *why = std::strerror(errno);
      const std::string done = std::move(levels.back().name);
      ::closedir(listing);
      levels.pop_back();
      const int above = levels.empty() ? fd_ : ::dirfd(levels.back().listing);
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0 && why->empty()) *why = std::strerror(errno);
      continue;
    }
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") {
      continue;
    }
    struct stat st {};
    if (::fstatat(here, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      open_level(here, entry_name);
    } else if (::unlinkat(here, entry_name.c_str(), 0) != 0 && errno != ENOENT && why->empty()) {
      *why = std::strerror(errno);
    }
  }
  return why->empty();
}

bool DataWriteFolder::holds_folder(std::string_view name) const {
  struct stat st {};
  return fd_ >= 0 && plain_name(name) && ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

bool DataWriteFolder::holds(std::string_view name) const {
  struct stat st {};
  return fd_ >= 0 && plain_name(name) && ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

DataWriteFolder dataOpenWriteFolder(std::string_view relative, bool make, std::string* why) {
  const std::string& base = data_state().asset_base_path;
  std::string reason;
  const auto refused = [why, &reason]() {
    if (why) {
      *why = std::move(reason);
    }
    return DataWriteFolder();
  };
  std::string folded;
  if (!relative.empty()) {
    std::optional<std::string> f = dataFoldPath(relative);
    if (!f) {
      reason = fmt::format("<{0}> is not a folder inside the asset folder <{1}>", dataGetPath(relative), base);
      return refused();
    }
    folded = std::move(*f);
  }
  const std::optional<fs::path> asset = resolved_asset_folder();
  int fd = asset ? ::open(asset->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0 && asset && errno == ENOENT && make) {
    // The asset folder itself is where the command line puts it (the start
    // checks it); a write that makes its folders makes it too, as a save into a
    // folder given anew does.
    std::error_code ec;
    fs::create_directories(*asset, ec);
    fd = ::open(asset->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    reason = fmt::format("the asset folder <{0}> cannot be opened{1}", base,
                         asset ? std::string(": ") + std::strerror(errno) : std::string());
    return refused();
  }
  // Each part opened in the folder before it, unfollowed: a folder found so lies
  // inside the checked one. A link is followed and checked where it leads.
  for (std::size_t pos = 0; pos < folded.size();) {
    const std::size_t slash = folded.find('/', pos);
    const std::size_t end = slash == std::string::npos ? folded.size() : slash;
    const std::string part = folded.substr(pos, end - pos);
    const std::string path = dataGetPath(std::string_view(folded).substr(0, end));
    pos = end + 1;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, part.c_str(), flags);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
        reason = fmt::format("cannot create the folder <{0}>: {1}", path, std::strerror(errno));
      } else {
        next = ::openat(fd, part.c_str(), flags);
      }
    }
    if (next < 0 && reason.empty()) {
      const int error = errno;
      struct stat st {};
      if ((error == ENOTDIR || error == ELOOP) && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        next = open_linked_folder(path, *asset, &reason);
      } else if (error == ENOTDIR) {
        reason = fmt::format("<{0}> is not a folder", path);
      } else {
        reason = fmt::format("the folder <{0}> cannot be opened: {1}", path, std::strerror(error));
      }
    }
    ::close(fd);
    fd = next;
    if (fd < 0) {
      return refused();
    }
  }
  DataWriteFolder folder;
  folder.fd_ = fd;
  folder.prefix_ = dataGetPath(folded.empty() ? std::string() : folded + "/");
  return folder;
}

std::optional<std::string> dataRelativeByName(std::string_view path) {
  const std::string& base = data_state().asset_base_path;
  if (path.size() > base.size() && path.substr(0, base.size()) == base) {
    if (std::optional<std::string> folded = dataFoldPath(path.substr(base.size()))) {
      return folded;
    }
  }
  // Named otherwise (an absolute path where the base path is relative): both made
  // absolute and folded by name.
  std::error_code ec;
  const fs::path absolute_base = fs::absolute(fs::path(base.empty() ? std::string(".") : base), ec).lexically_normal();
  if (ec) {
    return std::nullopt;
  }
  const fs::path absolute_path = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec || !dataPathWithin(absolute_base, absolute_path)) {
    return std::nullopt;
  }
  return dataFoldPath(absolute_path.lexically_relative(absolute_base).generic_string());
}

bool dataWriteAssetFile(const std::string& full_path, std::string_view content, std::string* why, bool make) {
  std::string reason;
  DataWriteFolder folder;
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) {
    reason = fmt::format("not a file inside the asset folder <{0}>", dataBasePath());
  } else {
    const auto [inside, name] = split_last(*relative);
    folder = dataOpenWriteFolder(inside, make, &reason);
    if (folder.is_open()) {
      return folder.write_file(name, content, why);
    }
  }
  LOG_ERROR("Failed to write <%s>: %s", full_path.c_str(), reason.c_str());
  if (why) {
    *why = std::move(reason);
  }
  return false;
}

bool dataMakeAssetFolder(const std::string& full_path, std::string* why) {
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) {
    *why = fmt::format("<{0}> is not a folder inside the asset folder <{1}>", full_path, dataBasePath());
    return false;
  }
  return dataOpenWriteFolder(*relative, true, why).is_open();
}

bool dataRemoveAssetFile(const std::string& full_path, std::string* why) {
  const std::optional<std::string> relative = dataRelativeByName(full_path);
  if (!relative) {
    *why = fmt::format("not a file inside the asset folder <{0}>", dataBasePath());
    return false;
  }
  const auto [inside, name] = split_last(*relative);
  const DataWriteFolder folder = dataOpenWriteFolder(inside, false, why);
  if (!folder.is_open()) {
    // A folder that is not there holds nothing to remove.
    struct stat st {};
    return ::lstat(dataGetPath(inside).c_str(), &st) != 0 && errno == ENOENT;
  }
  return folder.remove_file(name, why);
}

bool dataFolderWritable(const std::string& full_path, std::string* why) {
  if (test_listed(data_state().read_only_folders_for_tests, full_path)) {
    *why = std::strerror(EACCES);
    return false;
  }
  // The kernel's own answer: it knows the immutable mark and a read-only file
  // system as well as the folder's mode.
  if (::access(full_path.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

void dataTestFailWrites(bool on) { data_state().fail_writes_for_tests = on; }

void dataTestFailWritesOf(std::vector<std::string> full_paths) {
  data_state().failing_writes_for_tests = std::move(full_paths);
}

void dataTestReadOnlyFolders(std::vector<std::string> full_paths) {
  data_state().read_only_folders_for_tests = std::move(full_paths);
}

void dataTestTempSuffix(std::string suffix) { data_state().temp_suffix_for_tests = std::move(suffix); }
