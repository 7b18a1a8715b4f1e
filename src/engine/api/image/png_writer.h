// Fast PNG writer for frames read back from the GPU.
//
// A single-pass encoder of its own: one fixed dynamic-Huffman table tuned for
// Up-filtered RGB rows, back-references only for runs of identical pixels
// (distance 3), and stored deflate blocks when that table would not pay off.
// The output is an ordinary PNG (colour type 2, 8 bits per sample) with one
// IDAT chunk and a small private ancillary chunk "fdEC" that decoders skip.
//
// Everything works on the caller's buffers and local memory, so several frames
// can be encoded at once on different threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest width or height the writer accepts.
inline constexpr uint32_t kPngMaxDimension = 16777216;

// Which row of the picture comes first in memory.
enum class PngRowOrder { kBottomUp, kTopDown };

// Converts RGBA pixels (4 bytes per pixel; by default bottom-up: the first row in
// memory is the bottom row of the picture) into a top-down RGB PNG file at
// `path`, dropping alpha. `pixels_read`, when given, is called once the writer
// has taken what it needs from `rgba` (before encoding), so the caller may reuse
// that memory while the file is still being made; it is not called when the
// size or the pointer is refused. Returns false, after logging the path and the
// reason, when the size is refused, memory runs out, encoding fails or the file
// cannot be written completely; a partly written file is removed.
bool saveImagePNG(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                  PngRowOrder order = PngRowOrder::kBottomUp, void (*pixels_read)(void*) = nullptr,
                  void* pixels_read_arg = nullptr);

// Encodes top-down RGB pixels (3 bytes per pixel, rows packed) into a complete PNG
// file in `out` (replacing its contents). Refuses (false, logged) a width or height
// of 0 or above kPngMaxDimension, width * height above 4294967295, and pictures
// whose compressed data would not fit in one IDAT chunk or in memory.
bool png_encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// Filters one row: writes the filter-type byte, then `row_bytes` filtered bytes, to
// `dst`. Type 0 (None) copies the row; type 2 (Up) subtracts the byte above
// (`prev`, modulo 256). `row_bytes` must be 3 * width. Returns false for any other
// filter type or a mismatched row length, writing nothing.
bool png_filter_row(int filter_type, uint32_t width, size_t row_bytes, const uint8_t* row,
                    const uint8_t* prev, uint8_t* dst);

// zlib stream of `height` filtered rows of 1 + 3 * width bytes with the fixed
// dynamic-Huffman block. Returns the bytes written, or 0 when `capacity` is below
// 62 or was exceeded (every output store is 8 bytes wide and must fit).
size_t png_deflate_rle(const uint8_t* filtered, uint32_t width, uint32_t height, uint8_t* dst,
                       size_t capacity);

// zlib stream of `length` bytes in stored blocks of at most 65535 bytes. Returns
// the bytes written, or 0 when `capacity` was exceeded.
size_t png_deflate_stored(const uint8_t* data, size_t length, uint8_t* dst, size_t capacity);

// CRC-32 as PNG and zlib define it (reflected polynomial EDB88320, all-ones start
// and final xor). `crc` is a previous result (0 to start), so calls chain like
// zlib's crc32().
uint32_t crc32_update(const uint8_t* bytes, size_t length, uint32_t crc = 0);

// Adler-32 (RFC 1950) of `bytes`, continuing from `adler` (1 to start).
uint32_t adler32_update(const uint8_t* bytes, size_t length, uint32_t adler = 1);

// The Huffman codes of the writer's dynamic block, derived from the block header
// the writer emits. `code` is the canonical code value as RFC 1951 numbers it
// (most significant bit first); `length` 0 means the symbol has no code.
struct PngHuffmanCode {
  uint16_t code = 0;
  uint8_t length = 0;
};

struct PngRleCodes {
  std::array<PngHuffmanCode, 286> literal_length{};
  std::array<PngHuffmanCode, 30> distance{};
};

const PngRleCodes& png_rle_codes();
