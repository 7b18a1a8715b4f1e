// The kinds of file a project folder may hold where a project file belongs and
// the program must refuse to read: each made at a path, with the reason the
// checked read gives for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "system/data.h"

namespace testenv {

struct HostileFileKind {
  const char* what;
  std::function<void(const std::filesystem::path&)> make;
  std::string reason;  // as the refusal names it
};

// The reason a project file one byte past its limit is refused with.
inline std::string project_file_past_limit_reason() {
  return std::to_string(kProjectFileMaxBytes + 1) + " bytes, more than the " + std::to_string(kProjectFileMaxBytes) +
         " a file of its kind may hold";
}

// A named pipe, a sparse file one byte past the project files' limit, a link to
// `outside` (a file outside the asset folder) and a directory.
inline std::vector<HostileFileKind> hostile_project_file_kinds(const std::filesystem::path& outside) {
  namespace fs = std::filesystem;
  return {
      {"a named pipe", [](const fs::path& p) { ASSERT_TRUE(make_fifo(p)); }, "a named pipe, not a regular file"},
      {"a sparse file past the limit",
       [](const fs::path& p) {
         write_text_file(p, "{}");
         fs::resize_file(p, kProjectFileMaxBytes + 1);
       },
       project_file_past_limit_reason()},
      {"a link to a file outside", [outside](const fs::path& p) { fs::create_symlink(outside, p); },
       "not a file inside the asset folder"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "a directory, not a regular file"},
  };
}

}  // namespace testenv
