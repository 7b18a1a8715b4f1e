// Writes PNG files in memory with libpng's write API, for the PNG loader tests.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace imagetest {

struct PngDescription {
  uint32_t width = 1;
  uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;        // palette images
  std::vector<uint8_t> palette_alpha;    // tRNS of palette images
  bool color_key = false;                // tRNS of grey and RGB images
  png_color_16 key{};                    // the transparent grey (gray) or colour (red, green, blue)
  // One value per sample, channels interleaved, rows top first; each value must
  // fit the bit depth (palette images: the palette index).
  std::vector<uint16_t> samples;
};

inline int png_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

namespace detail {

inline void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

inline void flush_nothing(png_structp) {}

// Everything the libpng calls change lives behind pointers so that nothing the
// setjmp frame owns is modified between setjmp and longjmp.
struct WriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t>* out = nullptr;
  std::vector<std::vector<uint8_t>>* rows = nullptr;
  std::vector<png_bytep>* row_pointers = nullptr;
};

inline bool write_with_libpng(const PngDescription& d, WriteState* s) {
  if (setjmp(png_jmpbuf(s->png))) {
    return false;
  }
  png_set_write_fn(s->png, s->out, append_to_vector, flush_nothing);
  png_set_IHDR(s->png, s->info, d.width, d.height, d.bit_depth, d.color_type,
               d.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!d.palette.empty()) {
    png_set_PLTE(s->png, s->info, d.palette.data(), static_cast<int>(d.palette.size()));
  }
  if (!d.palette_alpha.empty()) {
    png_set_tRNS(s->png, s->info, d.palette_alpha.data(), static_cast<int>(d.palette_alpha.size()), nullptr);
  }
  if (d.color_key) {
    png_set_tRNS(s->png, s->info, nullptr, 0, &d.key);
  }
  png_write_info(s->png, s->info);
  if (d.bit_depth < 8) {
    png_set_packing(s->png);  // rows hold one sample per byte
  }
  png_write_image(s->png, s->row_pointers->data());
  png_write_end(s->png, nullptr);
  return true;
}

}  // namespace detail

// The PNG file bytes; empty when libpng refused the description.
inline std::vector<uint8_t> write_png(const PngDescription& d) {
  const int channels = png_channels(d.color_type);
  const size_t sample_bytes = d.bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<uint8_t>> rows(d.height);
  std::vector<png_bytep> row_pointers(d.height);
  for (uint32_t y = 0; y < d.height; ++y) {
    rows[y].resize(static_cast<size_t>(d.width) * channels * sample_bytes);
    for (size_t i = 0; i < static_cast<size_t>(d.width) * channels; ++i) {
      const uint16_t v = d.samples.at(static_cast<size_t>(y) * d.width * channels + i);
      if (sample_bytes == 2) {
        rows[y][i * 2] = static_cast<uint8_t>(v >> 8);  // big-endian, as PNG stores it
        rows[y][i * 2 + 1] = static_cast<uint8_t>(v & 0xff);
      } else {
        rows[y][i] = static_cast<uint8_t>(v);
      }
    }
    row_pointers[y] = rows[y].data();
  }

  std::vector<uint8_t> out;
  detail::WriteState state;
  state.out = &out;
  state.rows = &rows;
  state.row_pointers = &row_pointers;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (state.png == nullptr) {
    return {};
  }
  state.info = png_create_info_struct(state.png);
  const bool ok = state.info != nullptr && detail::write_with_libpng(d, &state);
  png_destroy_write_struct(&state.png, &state.info);
  if (!ok) {
    out.clear();
  }
  return out;
}

inline std::string as_string(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace imagetest
