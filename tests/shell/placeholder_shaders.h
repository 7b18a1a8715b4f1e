// An asset folder that passes the start-up's check without building a program:
// an empty file for every shader file the program's code names. Runs that check
// project files or the editor's windows, not pictures, start on it in a moment
// (every program then fails to compile, as an empty text does).
#pragma once

#include <filesystem>
#include <string>

#include "shell/shipped_shaders.h"
#include "support/test_env.h"

namespace driver_test {

inline void write_placeholder_shaders(const std::filesystem::path& assets) {
  for (std::string_view file : shipped_shader_files()) {
    testenv::write_text_file(assets / std::string(file), "");
  }
}

}  // namespace driver_test
