// The project's own asset files (assets/ of the source tree) for tests that need
// them in a temporary asset folder, so that nothing (the shader cache above all)
// ever writes into the source tree.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace testenv {

// A file or folder of the source tree's assets/, by its path inside it.
inline std::filesystem::path source_asset(const std::string& relative) {
  return source_dir() / "assets" / relative;
}

// Copies a file or a whole folder of the source tree's assets/ to the same place
// under `assets` (a test's asset folder), creating the folders on the way. False
// when the source does not exist.
inline bool copy_source_asset(const std::string& relative, const std::filesystem::path& assets) {
  namespace fs = std::filesystem;
  const fs::path from = source_asset(relative);
  const fs::path to = assets / relative;
  if (!fs::exists(from)) return false;
  fs::create_directories(fs::is_directory(from) ? to : to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return true;
}

// The shader folders the built-in materials compile (materials, geometry
// partitioning, the vertex-modifier and modifier-factor includes). False when one
// is missing.
inline bool copy_material_shaders(const std::filesystem::path& assets) {
  return copy_source_asset("shaders/materials", assets) && copy_source_asset("shaders/geometry_partitioning", assets) &&
         copy_source_asset("shaders/vertex_modifiers", assets) && copy_source_asset("shaders/modifier_factor", assets);
}

}  // namespace testenv
