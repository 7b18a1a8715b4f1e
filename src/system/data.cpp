#include "system/data.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "system/asset_use.h"
#include "system/cmdline.h"
#include "system/log.h"
#include "system/process_state.h"

namespace fs = std::filesystem;

namespace {

// The data module's process state.
struct DataState {
  std::string asset_base_path = "assets/";
  // Read from the command line at first ask.
  std::optional<std::string> shader_cache_root;
  bool fail_writes_for_tests = false;
};

DataState& data_state() { return process_state<DataState>(); }

// Reads a whole stream of known size into a FileData with four trailing zeros.
std::optional<FileData> read_whole(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  long end = std::ftell(f);
  if (end < 0 || static_cast<unsigned long>(end) > UINT32_MAX) {
    return std::nullopt;
  }
  std::rewind(f);
  FileData file;
  try {
    file.bytes.resize(static_cast<std::size_t>(end) + 4, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  std::size_t got = std::fread(file.bytes.data(), 1, static_cast<std::size_t>(end), f);
  if (got != static_cast<std::size_t>(end)) {
    return std::nullopt;
  }
  return file;
}

uint32_t file_size_of(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return 0;
  }
  uint32_t size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long end = std::ftell(f);
    if (end > 0) {
      size = static_cast<uint32_t>(std::min<unsigned long>(static_cast<unsigned long>(end), UINT32_MAX));
    }
  }
  std::fclose(f);
  return size;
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
  std::string rel(relative);
  LOG_ERROR("LoadFile: Refused <%s>: not a file inside the asset folder <%s>", rel.c_str(),
            data_state().asset_base_path.c_str());
  return false;
}

}  // namespace

std::optional<FileData> dataLoadFile(std::string_view relative) {
  if (!confined_read(relative)) {
    return std::nullopt;
  }
  resource_used_log(relative);
  std::string full = dataGetPath(relative);
  std::optional<FileData> file;
  if (std::FILE* f = std::fopen(full.c_str(), "rb")) {
    file = read_whole(f);
    std::fclose(f);
  }
  if (!file) {
    std::string rel(relative);
    LOG_ERROR("LoadFile: Failed to find a file: %s", rel.c_str());
  }
  return file;
}

std::optional<FileData> dataLoadFileRaw(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return std::nullopt;
  }
  auto file = read_whole(f);
  std::fclose(f);
  return file;
}

uint32_t dataFileSize(std::string_view relative) {
  return confined_read(relative) ? file_size_of(dataGetPath(relative)) : 0;
}

uint32_t dataFileSizeRaw(const std::string& path) { return file_size_of(path); }

DataFile* dataFileOpen(std::string_view relative) {
  if (!confined_read(relative)) {
    return nullptr;
  }
  resource_used_log(relative);
  std::string full = dataGetPath(relative);
  std::FILE* f = std::fopen(full.c_str(), "rb");
  if (!f) {
    std::string rel(relative);
    LOG_ERROR("LoadFile: Failed to find a file: %s", rel.c_str());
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

bool dataResolvesInside(const std::string& folded, std::string_view root) {
  // A name can stay inside while a link on the way leads out: compare where the
  // two resolve to on disk (the parts that do not exist yet are taken by name).
  std::error_code ec;
  fs::path outer = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath(root)), ec), ec);
  if (ec) {
    return false;
  }
  if (!outer.has_filename()) {
    outer = outer.parent_path();  // the base path's trailing "/", so a link to the folder itself is seen as it
  }
  const fs::path target = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath(folded)), ec), ec);
  return !ec && target != outer && dataPathWithin(outer, target);
}

std::optional<std::string> dataConfinedPath(std::string_view relative) {
  std::optional<std::string> folded = dataFoldPath(relative);
  if (!folded || !dataResolvesInside(*folded)) {
    return std::nullopt;
  }
  return folded;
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

bool dataWriteFileAtomic(const std::string& path, std::string_view content) {
  fs::path target(path);
  // A name unique to this process and call, so two writers never share a temporary file.
  static std::atomic<uint64_t> serial{0};
  fs::path temp = target;
  temp += fmt::format(".tmp.{0}.{1}", static_cast<long>(::getpid()), serial.fetch_add(1));
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    LOG_ERROR("Failed to write <%s>: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  int write_errno = errno;
  if (data_state().fail_writes_for_tests) {
    ok = false;
    write_errno = ENOSPC;
  }
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    LOG_ERROR("Failed to write <%s>: %s", path.c_str(), std::strerror(write_errno ? write_errno : EIO));
    std::error_code ec;
    fs::remove(temp, ec);
    return false;
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    LOG_ERROR("Failed to write <%s>: %s", path.c_str(), ec.message().c_str());
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

void dataTestFailWrites(bool on) { data_state().fail_writes_for_tests = on; }
