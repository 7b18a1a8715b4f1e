#include "system/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <atomic>
#include <random>
#include <thread>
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
  std::string temp_suffix_for_tests;
};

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
    // The opened file's place: the path with every link resolved, and the file
    // found there must be the one the descriptor holds.
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(full), ec);
    struct stat at {};
    if (ec || ::stat(real.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
      c.refused = "it was moved or replaced while it was opened";
    } else if (real == *inside || !dataPathWithin(*inside, real)) {
      c.refused = fmt::format("it lies outside the asset folder, at <{0}>", real.string());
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

// Makes the temporary file of an atomic write of `target`: new, in the same
// folder, under a name with 64 random bits. O_EXCL with O_NOFOLLOW never opens
// what already has the name (a link planted there included); a name taken is
// tried again with another. -1 with errno when none could be made.
int create_temporary(const fs::path& target, fs::path* temp) {
  const std::string& forced = data_state().temp_suffix_for_tests;
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
    *temp = target;
    *temp += forced.empty() ? fmt::format(".tmp.{0:016x}", bits) : forced;
    // 0666 less the umask: the mode a file made by fopen gets.
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

}  // namespace

bool dataWriteFileAtomic(const std::string& path, std::string_view content, std::string* why) {
  const auto failed = [&path, why](const std::string& reason) {
    LOG_ERROR("Failed to write <%s>: %s", path.c_str(), reason.c_str());
    if (why) {
      *why = reason;
    }
    return false;
  };
  fs::path target(path);
  fs::path temp;
  const int fd = create_temporary(target, &temp);
  if (fd < 0) {
    return failed(std::strerror(errno));
  }
  errno = 0;
  bool ok = write_all(fd, content);
  int write_errno = errno;
  if (data_state().fail_writes_for_tests) {
    ok = false;
    write_errno = ENOSPC;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(temp, ec);
    return failed(std::strerror(write_errno ? write_errno : EIO));
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(temp, ec);
    return failed(reason);
  }
  return true;
}

void dataTestFailWrites(bool on) { data_state().fail_writes_for_tests = on; }

void dataTestTempSuffix(std::string suffix) { data_state().temp_suffix_for_tests = std::move(suffix); }
