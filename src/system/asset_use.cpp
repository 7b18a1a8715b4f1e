#include "system/asset_use.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "system/process_state.h"

namespace {

constexpr const char* kListFile = "resources_used.txt";

// The list of used assets: its process state.
struct AssetUseList {
  std::mutex lock;
  bool first_write = true;  // the first line of a run truncates the list
  std::string dev_folder;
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

const std::string& development_folder(AssetUseList& list) {
  std::string& dev_folder = list.dev_folder;
  if (dev_folder.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    dev_folder = (ec ? std::string(".") : cwd.string()) + "/assets/";
  }
  return dev_folder;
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
  line.assign("cp --parents '");
  append_quoted_part(line, development_folder(list));
  append_quoted_part(line, relative_path);
  line += "' assets/\n";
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
