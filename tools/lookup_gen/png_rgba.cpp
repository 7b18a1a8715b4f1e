/*
 * Writes images and raw bytes to a temporary file and moves it over the target only once it has
 * been written and closed without error. Both public functions end in finish_atomic, so a failed
 * write leaves an existing target as it was.
 */
#include "lookup_gen/png_rgba.h"

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <png.h>

namespace lookup_gen {

namespace {

// Renames on success. After a failed write or rename it deletes the temporary file, and the
// error_code overloads report failure without throwing.
bool finish_atomic(const std::string& temporary, const std::string& path, bool ok) {
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(temporary, path, ec);
    if (!ec) {
      return true;
    }
    std::fprintf(stderr, "Could not rename %s to %s: %s\n", temporary.c_str(), path.c_str(), ec.message().c_str());
  }
  std::filesystem::remove(temporary, ec);
  return false;
}

bool encode(std::FILE* file, const uint8_t* rgba, uint32_t width, uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by jumping back here, so this must be set before the first writing call.
  // The jump skips the rest of the function, hence the cleanup in this branch.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    // The cast comes before the multiplications so the row offset is not computed in 32 bits.
    png_write_row(png, const_cast<png_bytep>(rgba + static_cast<size_t>(y) * width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool write_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
  if (!rgba || width == 0 || height == 0) {
    std::fprintf(stderr, "Refusing to write an empty image to %s\n", path.c_str());
    return false;
  }
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "Could not open %s for writing\n", temporary.c_str());
    return false;
  }
  bool ok = encode(file, rgba, width, height);
  // fclose comes first in the expression so the file is closed even after a failed encode. Its
  // result matters because buffered data may only fail to reach the disk here.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    std::fprintf(stderr, "Could not encode %s\n", path.c_str());
  }
  return finish_atomic(temporary, path, ok);
}

bool write_file_atomic(const std::string& path, const void* bytes, size_t size) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "Could not open %s for writing\n", temporary.c_str());
    return false;
  }
  // A short count is a failure; a size of 0 succeeds and produces an empty file.
  bool ok = std::fwrite(bytes, 1, size, file) == size;
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    std::fprintf(stderr, "Could not write %s\n", temporary.c_str());
  }
  return finish_atomic(temporary, path, ok);
}

}  // namespace lookup_gen
