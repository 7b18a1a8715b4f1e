#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "system/asset_use.h"
#include "system/data.h"
#include "system/log.h"

namespace fuzz {

namespace {

std::filesystem::path& root_path() {
  static std::filesystem::path path;
  return path;
}

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(root_path(), ec);
}

}  // namespace

void init_environment() {
  if (!root_path().empty()) {
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_fuzz_XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_path() = pattern;
  std::atexit(remove_root);
  std::filesystem::create_directories(root_path() / "assets");
  // Every refusal is logged; a run of millions of inputs would fill the disk.
  // The log opens "app_log.txt" in the working folder on its first line, so
  // that first line is written from inside the temporary folder, where the
  // name leads to /dev/null. The working folder is then given back: libFuzzer
  // starts its -jobs with the program's own (possibly relative) path and writes
  // the per-job logs and crash files relative to it.
  std::filesystem::create_symlink("/dev/null", root_path() / "app_log.txt");
  log_set_console_echo(false);
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(root_path());
  log_printf("fuzz target: assets under %s", root_path().c_str());
  std::filesystem::current_path(working);
  // The asset-use list would grow by a line per loaded file.
  resource_used_set_list_file("/dev/null");
  dataSetBasePath(root_path().string() + "/assets/");
}

const std::filesystem::path& root() { return root_path(); }

void write_asset(const std::string& relative, std::string_view bytes) {
  const std::filesystem::path path = root_path() / "assets" / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string_view> split_parts(std::string_view input, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) {
      break;
    }
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  return parts;
}

}  // namespace fuzz
