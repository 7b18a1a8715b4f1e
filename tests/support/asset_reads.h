// Counts the reads of asset files: every read and open of a file by the data-file
// layer lists the file in the asset-use list (system/asset_use.h), which an
// AssetReads sends to a file of its own while it lives, so that a test can tell
// how often a file was read, whatever the reader.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

#include "support/test_env.h"
#include "system/asset_use.h"

namespace testenv {

class AssetReads {
 public:
  AssetReads() { resource_used_set_list_file(list_path()); }
  ~AssetReads() { resource_used_set_list_file("resources_used.txt"); }
  AssetReads(const AssetReads&) = delete;
  AssetReads& operator=(const AssetReads&) = delete;

  // The lines of the list so far whose file's path ends in `suffix` (a file
  // name, or ".png" for every PNG).
  std::size_t of(std::string_view suffix) const {
    std::istringstream lines(read_text_file(list_path()));
    std::size_t count = 0;
    // Each line is  cp --parents '<folder><path>' assets/
    const std::string end = std::string(suffix) + "' assets/";
    for (std::string line; std::getline(lines, line);) {
      count += line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    }
    return count;
  }

 private:
  std::string list_path() const { return (dir_.path() / "used.txt").string(); }
  TempDir dir_;
};

}  // namespace testenv
