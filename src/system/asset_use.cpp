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

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

void resource_used_set_dev_folder(std::string folder) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  list.dev_folder = std::move(folder);
}

void resource_used_log(std::string_view relative_path) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  if (relative_path.empty()) {
    return;
  }
  FILE* f = std::fopen(list.list_file.c_str(), list.first_write ? "w" : "a");
  if (!f) {
    return;
  }
  list.first_write = false;
  std::string source = development_folder(list);
  source += relative_path;
  std::string line = "cp --parents " + shell_quote(source) + " assets/\n";
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

void resource_used_set_list_file(std::string path) {
  AssetUseList& list = asset_use_list();
  std::lock_guard<std::mutex> guard(list.lock);
  list.list_file = std::move(path);
  list.first_write = true;
}
