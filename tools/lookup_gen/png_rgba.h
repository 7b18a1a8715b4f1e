// Writes 8-bit RGBA PNG files (the project's frame writer drops alpha, and the
// blue-noise textures need all four channels). No time stamp or other chunk
// that would change between runs is written, so equal pixels give equal files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lookup_gen {

// Writes `rgba` (width x height x 4 bytes, top row first) to a temporary file
// beside `path` and renames it over `path`. False, with the reason on standard
// error, when anything fails (the temporary file is removed).
bool write_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height);

// Writes bytes the same way (temporary file, then rename).
bool write_file_atomic(const std::string& path, const void* bytes, size_t size);

}  // namespace lookup_gen
