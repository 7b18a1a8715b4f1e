#include "system/asset_use.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

std::mutex list_lock;
bool first_write = true;
std::string dev_folder;
constexpr const char* kListFile = "resources_used.txt";
std::string list_file = kListFile;

const std::string& development_folder() {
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
  std::lock_guard<std::mutex> guard(list_lock);
  dev_folder = std::move(folder);
}

void resource_used_log(std::string_view relative_path) {
  std::lock_guard<std::mutex> guard(list_lock);
  if (relative_path.empty()) {
    return;
  }
  FILE* f = std::fopen(list_file.c_str(), first_write ? "w" : "a");
  if (!f) {
    return;
  }
  first_write = false;
  std::string source = development_folder();
  source += relative_path;
  std::string line = "cp --parents " + shell_quote(source) + " assets/\n";
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

void resource_used_set_list_file(std::string path) {
  std::lock_guard<std::mutex> guard(list_lock);
  list_file = std::move(path);
  first_write = true;
}

void resource_used_test_reset() {
  std::lock_guard<std::mutex> guard(list_lock);
  first_write = true;
  dev_folder.clear();
  list_file = kListFile;
}
