#include "system/asset_use.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "system/data.h"
#include "system/process_state.h"

namespace {

constexpr const char* kListFile = "resources_used.txt";

// The list of used assets: its process state.
struct AssetUseList {
  std::mutex lock;
  bool first_write = true;  // the first line of a run truncates the list
  std::string dev_folder;   // set by resource_used_set_dev_folder: the folder written, whatever the base path
  std::string read_base;    // the asset base path `read_folder` was made from
  std::string read_folder;  // where that base path leads, absolute, with a trailing "/"
  std::string list_file = kListFile;
  int batches = 0;            // the batches that live
  std::FILE* held = nullptr;  // the list, kept open while a batch lives
  bool held_failed = false;   // it could not be opened within these batches
  std::string line;           // the line being written

  AssetUseList() = default;
  AssetUseList(const AssetUseList&) = delete;
  AssetUseList& operator=(const AssetUseList&) = delete;
  ~AssetUseList() { close_held(); }

  void close_held() {
    if (held) std::fclose(held);
    held = nullptr;
    held_failed = false;
  }
};

AssetUseList& asset_use_list() { return process_state<AssetUseList>(); }

// The folder the files were read from: the asset base path (`-assets`), as an
// absolute path with its links resolved, so that the list copies the same files
// when it runs from another folder. Made again only when the base path changes.
const std::string& development_folder(AssetUseList& list) {
  if (!list.dev_folder.empty()) {
    return list.dev_folder;
  }
  const std::string& base = dataBasePath();
  if (list.read_folder.empty() || list.read_base != base) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(base.empty() ? fs::path(".") : fs::path(base), ec);
    if (!ec) {
      fs::path resolved = fs::weakly_canonical(folder, ec);
      if (!ec) folder = std::move(resolved);
    }
    list.read_folder = ec ? base : folder.string();
    if (list.read_folder.empty() || list.read_folder.back() != '/') list.read_folder += '/';
    list.read_base = base;
  }
  return list.read_folder;
}

// Appends the text as it stands between the quotes of a shell word.
void append_quoted_part(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
}

// Appends the text as printf's format writes it: a backslash and a percent
// sign doubled, a line feed as "\n", between single quotes as a shell word.
void append_printf_format(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  append_quoted_part(quoted, text);
  quoted += "'";
  return quoted;
}

void resource_used_set_dev_folder(std::string folder) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  list.dev_folder = std::move(folder);
}

AssetUseBatch::AssetUseBatch() {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  ++list.batches;
}

AssetUseBatch::~AssetUseBatch() {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  if (--list.batches == 0) {
    list.close_held();
  }
}

void resource_used_log(std::string_view relative_path) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  if (relative_path.empty()) {
    return;
  }
  // Opened once within the batches (tried once: a list that cannot be opened
  // costs no more than one try per batch), else per line.
  FILE* f = list.held;
  if (!f && !list.held_failed) {
    f = std::fopen(list.list_file.c_str(), list.first_write ? "w" : "a");
    if (list.batches > 0) {
      list.held = f;
      list.held_failed = !f;
    }
  }
  if (!f) {
    return;
  }
  list.first_write = false;
  // Made in the one buffer the list keeps, which a load of many files reuses.
  std::string& line = list.line;
  const std::string& folder = development_folder(list);
  if (folder.find('\n') == std::string::npos && relative_path.find('\n') == std::string_view::npos) {
    line.assign("cp --parents '");
    append_quoted_part(line, folder);
    append_quoted_part(line, relative_path);
    line += "' assets/\n";
  } else {
    // A line feed between quotes would end the line, and a command
    // substitution drops the line feeds that end its output: printf writes the
    // path with an "x" after it, which the expansion takes off again.
    line.assign("f=\"$(printf '");
    append_printf_format(line, folder);
    append_printf_format(line, relative_path);
    line += "x')\" && cp --parents \"${f%x}\" assets/\n";
  }
  std::fputs(line.c_str(), f);
  if (f != list.held) {
    std::fclose(f);
  }
}

void resource_used_join_run() {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  list.first_write = false;
}

void resource_used_set_list_file(std::string path) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  list.close_held();
  list.list_file = std::move(path);
  list.first_write = true;
}
