#include "engine/api/image/image_files.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/api/image/image_type.h"
#include "system/data.h"
#include "system/log.h"

// ---------------------------------------------------------------------------
// Half floats

uint16_t image_half_from_float(double value) {
  uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  double x = std::fabs(value);
  if (std::isnan(value)) {
    return static_cast<uint16_t>(sign | 0x7e00);
  }
  // 65520 lies halfway between the largest half (65504) and 65536; ties go to
  // the even neighbour, which is infinity.
  if (x >= 65520.0) {
    return static_cast<uint16_t>(sign | 0x7c00);
  }
  if (x < std::ldexp(1.0, -14)) {
    // Subnormal: multiples of 2^-24. A result of 1024 is the smallest normal,
    // whose bit pattern follows on directly.
    auto m = static_cast<uint16_t>(std::nearbyint(std::ldexp(x, 24)));
    return static_cast<uint16_t>(sign | m);
  }
  int exponent = 0;
  double fraction = std::frexp(x, &exponent);  // x = fraction * 2^exponent, fraction in [0.5, 1)
  int e = exponent - 1;                        // x = mantissa * 2^e, mantissa in [1, 2)
  double mantissa_bits = std::nearbyint((std::ldexp(fraction, 1) - 1.0) * 1024.0);
  auto m = static_cast<uint32_t>(mantissa_bits);
  if (m == 1024) {
    m = 0;
    ++e;
  }
  if (e > 15) {
    return static_cast<uint16_t>(sign | 0x7c00);
  }
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e + 15) << 10) | m);
}

// ---------------------------------------------------------------------------
// PNG

namespace {

constexpr size_t kPngSignatureSize = 8;

// Everything the libpng calls touch lives here, in the caller's frame, so that
// nothing modified between setjmp and longjmp is a local of the function that
// called setjmp.
struct PngReadState {
  DataFile* file = nullptr;
  // The bytes read ahead of the library (the first chunk), handed to it first.
  const uint8_t* ahead = nullptr;
  size_t ahead_size = 0;
  std::vector<std::string>* messages = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end_info = nullptr;
  CpuImage* image = nullptr;
  png_bytep* rows = nullptr;
  bool library_error = false;
};

[[noreturn]] void png_error_to_messages(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  state->messages->push_back(std::string("libpng error: ") + (message ? message : "?"));
  png_longjmp(png, 1);
}

void png_warning_to_messages(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  state->messages->push_back(std::string("libpng warning: ") + (message ? message : "?"));
}

void png_read_from_data_file(png_structp png, png_bytep destination, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  const size_t taken = std::min(length, state->ahead_size);
  if (taken > 0) {
    std::memcpy(destination, state->ahead, taken);
    state->ahead += taken;
    state->ahead_size -= taken;
  }
  if (dataFileRead(state->file, destination + taken, length - taken) != length - taken) {
    png_error(png, "Read past the end of the file");
  }
}

// Why an image of these sides is not read, with its size and the bound it
// passes; empty when it is read.
std::string png_size_refusal(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || width > kMaxImageFileDimension || height > kMaxImageFileDimension) {
    return fmt::format("Image size {0} x {1} is outside 1..{2}", width, height, kMaxImageFileDimension);
  }
  if (width * height > kMaxImageFilePixels) {
    return fmt::format("Image size {0} x {1} is more than {2} pixels", width, height, kMaxImageFilePixels);
  }
  return {};
}

// The first chunk of a PNG file after its signature: length, type, the 13 bytes
// of the header and its CRC.
constexpr size_t kPngHeaderChunkSize = 4 + 4 + 13 + 4;

uint32_t png_u32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The refusal of the sides the header chunk gives, when `chunk` is a whole
// header chunk whose CRC holds. A side past the bound handed to the library
// (png_set_user_limits) would otherwise be refused in the library's words,
// without the size; a damaged or missing header is left to the library, which
// names what is wrong with it.
std::string png_header_refusal(const uint8_t* chunk, size_t size) {
  if (size != kPngHeaderChunkSize || png_u32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0 ||
      crc32(crc32(0, nullptr, 0), chunk + 4, 4 + 13) != png_u32(chunk + 21)) {
    return {};
  }
  return png_size_refusal(png_u32(chunk + 8), png_u32(chunk + 12));
}

// Creates the image outside the setjmp frame's own locals.
CpuImage* png_image_create(uint32_t width, uint32_t height, int32_t type) {
  return imgCreate(width, height, type).release();
}

// Chooses the library's transformations so that every row arrives in the
// layout of the image type: r8, big-endian 16-bit grey for r16f, or RGBA8.
// Returns the image type.
int32_t png_choose_transforms(png_structp png, png_infop info, int color_type, int bit_depth) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      if (bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
      }
      // One channel: transparency chunks have no channel to go to.
      return bit_depth == 16 ? IMAGE_TYPE_R16F : IMAGE_TYPE_R8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (bit_depth == 16) {
        png_set_scale_16(png);
      }
      png_set_gray_to_rgb(png);
      return IMAGE_TYPE_RGBA8;
    case PNG_COLOR_TYPE_PALETTE:
      png_set_palette_to_rgb(png);
      if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
      } else {
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
      }
      return IMAGE_TYPE_RGBA8;
    case PNG_COLOR_TYPE_RGB:
      if (bit_depth == 16) {
        png_set_scale_16(png);
      }
      if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
      } else {
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
      }
      return IMAGE_TYPE_RGBA8;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (bit_depth == 16) {
        png_set_scale_16(png);
      }
      return IMAGE_TYPE_RGBA8;
    default:
      return IMAGE_TYPE_NONE;
  }
}

// Runs every libpng call that can fail. A library error longjmps back here and
// the function returns false with state->library_error set; the caller frees
// whatever the state holds.
bool png_decode(PngReadState* state) {
  if (setjmp(png_jmpbuf(state->png))) {
    state->library_error = true;
    return false;
  }

  png_set_read_fn(state->png, state, png_read_from_data_file);
  png_set_sig_bytes(state->png, static_cast<int>(kPngSignatureSize));
  png_set_user_limits(state->png, kMaxImageFileDimension, kMaxImageFileDimension);
  // Only IHDR, PLTE, tRNS and IDAT matter to the pixels we return. Every other
  // chunk, known to the library or not, is skipped unread: the library would
  // otherwise allocate (and clear) a buffer of the length a text, palette or
  // calibration chunk claims before finding out the file is shorter, up to
  // 2 GiB for a 41-byte file. Skipped chunks are read through in small pieces.
  png_set_keep_unknown_chunks(state->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(state->png, state->info);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  png_get_IHDR(state->png, state->info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (std::string why = png_size_refusal(width, height); !why.empty()) {
    state->messages->push_back(std::move(why));
    return false;
  }

  const int32_t type = png_choose_transforms(state->png, state->info, color_type, bit_depth);
  if (type == IMAGE_TYPE_NONE) {
    state->messages->push_back(fmt::format("Unsupported PNG colour type {0}", color_type));
    return false;
  }
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);

  const uint32_t bytes_per_pixel = GFXAPI::imgBytesForImageType(type);
  if (png_get_rowbytes(state->png, state->info) != static_cast<size_t>(width) * bytes_per_pixel) {
    state->messages->push_back(fmt::format("Unexpected PNG row size {0} for {1} pixels of {2} bytes",
                                           png_get_rowbytes(state->png, state->info), width,
                                           bytes_per_pixel));
    return false;
  }

  state->image = png_image_create(width, height, type);
  if (state->image == nullptr) {
    state->messages->push_back("Unable to allocate image_data while loading");
    return false;
  }
  state->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (state->rows == nullptr) {
    state->messages->push_back("Unable to allocate image_data while loading");
    return false;
  }
  for (uint32_t y = 0; y < height; ++y) {
    state->rows[y] = state->image->row(y);
  }
  // Rows are decoded straight into the image; interlaced files fill them over
  // several passes.
  png_read_image(state->png, state->rows);
  png_read_end(state->png, state->end_info);
  return true;
}

// Turns big-endian 16-bit grey samples into half floats, in place.
void grey16_to_half(CpuImage* image) {
  const size_t count = static_cast<size_t>(image->width) * image->height;
  uint8_t* p = image->pixels;
  for (size_t i = 0; i < count; ++i, p += 2) {
    const unsigned v = (static_cast<unsigned>(p[0]) << 8) | p[1];
    const uint16_t half = image_half_from_float(static_cast<double>(v) / 65535.0);
    std::memcpy(p, &half, sizeof half);
  }
}

}  // namespace

CpuImagePtr imgLoadTypePNG(DataFile* file, std::vector<std::string>& messages) {
  png_byte signature[kPngSignatureSize] = {};
  if (dataFileRead(file, signature, kPngSignatureSize) != kPngSignatureSize ||
      png_sig_cmp(signature, 0, kPngSignatureSize) != 0) {
    messages.push_back("Not a png file");
    return nullptr;
  }
  // The sides are checked before the library reads them: it refuses a side
  // past its limit in its own words only.
  uint8_t header[kPngHeaderChunkSize] = {};
  const size_t header_size = dataFileRead(file, header, kPngHeaderChunkSize);
  if (std::string why = png_header_refusal(header, header_size); !why.empty()) {
    messages.push_back(std::move(why));
    return nullptr;
  }

  PngReadState state;
  state.file = file;
  state.ahead = header;
  state.ahead_size = header_size;
  state.messages = &messages;
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_error_to_messages, png_warning_to_messages);
  if (state.png == nullptr) {
    messages.push_back("Unable to create png struct");
    return nullptr;
  }
  state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) {
    messages.push_back("Unable to create png info");
    png_destroy_read_struct(&state.png, nullptr, nullptr);
    return nullptr;
  }
  state.end_info = png_create_info_struct(state.png);
  if (state.end_info == nullptr) {
    messages.push_back("Unable to create png end info");
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    return nullptr;
  }

  const bool decoded = png_decode(&state);
  png_destroy_read_struct(&state.png, &state.info, &state.end_info);
  std::free(state.rows);
  CpuImagePtr image(state.image);
  if (!decoded) {
    if (state.library_error) {
      messages.push_back("Error during setjmp");
    }
    return nullptr;
  }

  if (image->image_type == IMAGE_TYPE_R16F) {
    grey16_to_half(image.get());
  }
  messages.push_back(fmt::format("loaded texture {0} x {1} format:{2}", image->width, image->height,
                                 GFXAPI::imgGetInternalImageTypeName(image->image_type)));
  return image;
}

namespace GFXAPI {

CpuImagePtr imgLoad(const std::string& path) {
  DataFile* file = dataFileOpen(path);
  if (file == nullptr) {
    LOG_ERROR("Failed to open file <%s>", path.c_str());
    return nullptr;
  }
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(file, messages);
  dataFileClose(file);
  if (image == nullptr) {
    std::string reasons;
    for (const std::string& message : messages) {
      if (!reasons.empty()) {
        reasons += "; ";
      }
      reasons += message;
    }
    LOG_ERROR("Unable to load PNG <%s>: %s", path.c_str(), reasons.c_str());
  }
  return image;
}

}  // namespace GFXAPI

// ---------------------------------------------------------------------------
// Radiance HDR

namespace {

constexpr char kRadianceMagic[] = "#?RADIANCE";
constexpr size_t kRadianceMagicSize = sizeof(kRadianceMagic) - 1;
// Scanlines of widths in [8, 32767] may use the per-channel run-length encoding.
constexpr int32_t kRleMinWidth = 8;
constexpr int32_t kRleMaxWidth = 0x7fff;

struct HdrCursor {
  const uint8_t* bytes;
  size_t size;
  size_t pos;

  size_t left() const { return size - pos; }
};

// Printable copy of a short piece of the file for error messages.
std::string printable(const uint8_t* bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && i < 64; ++i) {
    const char c = static_cast<char>(bytes[i]);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

void skip_spaces(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) {
    ++p;
  }
}

// A decimal number with an optional sign, at most ten digits.
bool parse_number(const char*& p, const char* end, long* value) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  long v = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9' && digits < 10) {
    v = v * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || (p < end && *p >= '0' && *p <= '9')) {
    return false;
  }
  *value = negative ? -v : v;
  return true;
}

bool match(const char*& p, const char* end, const char* literal) {
  const size_t n = std::strlen(literal);
  if (static_cast<size_t>(end - p) < n || std::memcmp(p, literal, n) != 0) {
    return false;
  }
  p += n;
  return true;
}

// "-Y <height> +X <width>": the only orientation read (top row first, left to right).
bool parse_resolution(const char* line, const char* end, long* height, long* width) {
  const char* p = line;
  skip_spaces(p, end);
  if (!match(p, end, "-Y")) {
    return false;
  }
  skip_spaces(p, end);
  if (!parse_number(p, end, height)) {
    return false;
  }
  skip_spaces(p, end);
  if (!match(p, end, "+X")) {
    return false;
  }
  skip_spaces(p, end);
  return parse_number(p, end, width);
}

// The old encoding from pixel `start` on. A pixel (1, 1, 1, n) repeats the
// previous pixel n << shift times, the shift growing by 8 over consecutive
// repeat pixels.
bool hdr_read_old_scanline(HdrCursor& in, uint8_t* scan, int32_t width, int32_t start, int32_t y) {
  int shift = 0;
  int32_t i = start;
  while (i < width) {
    if (in.left() < 4) {
      LOG_ERROR("Radiance HDR: file ends inside scanline %d (pixel %d of %d)", y, i, width);
      return false;
    }
    const uint8_t* px = in.bytes + in.pos;
    in.pos += 4;
    if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
      if (i == 0) {
        LOG_ERROR("Radiance HDR: repeat code at the start of scanline %d", y);
        return false;
      }
      uint64_t count = 0;
      if (px[3] != 0) {
        if (shift >= 32) {
          count = UINT64_MAX;
        } else {
          count = static_cast<uint64_t>(px[3]) << shift;
        }
      }
      if (count > static_cast<uint64_t>(width - i)) {
        LOG_ERROR("Radiance HDR: repeat run runs past the end of scanline %d (%d pixels left)", y, width - i);
        return false;
      }
      const uint8_t* previous = scan + static_cast<size_t>(i - 1) * 4;
      for (uint64_t k = 0; k < count; ++k, ++i) {
        std::memcpy(scan + static_cast<size_t>(i) * 4, previous, 4);
      }
      shift = std::min(shift + 8, 64);
    } else {
      std::memcpy(scan + static_cast<size_t>(i) * 4, px, 4);
      ++i;
      shift = 0;
    }
  }
  return true;
}

// The run-length encoding: the four channels one after the other, each of
// width bytes from codes (c <= 128: c literal bytes; c > 128: one byte c - 128
// times).
bool hdr_read_rle_scanline(HdrCursor& in, uint8_t* scan, int32_t width, int32_t y) {
  for (int channel = 0; channel < 4; ++channel) {
    int32_t i = 0;
    while (i < width) {
      if (in.left() < 1) {
        LOG_ERROR("Radiance HDR: file ends inside scanline %d (channel %d)", y, channel);
        return false;
      }
      const uint8_t code = in.bytes[in.pos++];
      if (code > 128) {
        const int32_t count = code - 128;
        if (count > width - i) {
          LOG_ERROR("Radiance HDR: run of %d runs past the end of scanline %d (channel %d, %d left)", count, y,
                    channel, width - i);
          return false;
        }
        if (in.left() < 1) {
          LOG_ERROR("Radiance HDR: file ends inside scanline %d (channel %d)", y, channel);
          return false;
        }
        const uint8_t value = in.bytes[in.pos++];
        for (int32_t k = 0; k < count; ++k, ++i) {
          scan[static_cast<size_t>(i) * 4 + channel] = value;
        }
      } else {
        const int32_t count = code;
        if (count > width - i) {
          LOG_ERROR("Radiance HDR: %d literal bytes run past the end of scanline %d (channel %d, %d left)", count,
                    y, channel, width - i);
          return false;
        }
        if (in.left() < static_cast<size_t>(count)) {
          LOG_ERROR("Radiance HDR: file ends inside scanline %d (channel %d)", y, channel);
          return false;
        }
        for (int32_t k = 0; k < count; ++k, ++i) {
          scan[static_cast<size_t>(i) * 4 + channel] = in.bytes[in.pos++];
        }
      }
    }
  }
  return true;
}

bool hdr_read_scanline(HdrCursor& in, uint8_t* scan, int32_t width, int32_t y) {
  if (width < kRleMinWidth || width > kRleMaxWidth || in.left() < 1 || in.bytes[in.pos] != 2) {
    return hdr_read_old_scanline(in, scan, width, 0, y);
  }
  if (in.left() < 4) {
    LOG_ERROR("Radiance HDR: file ends at the start of scanline %d", y);
    return false;
  }
  const uint8_t* head = in.bytes + in.pos;
  in.pos += 4;
  if (head[1] == 2 && head[2] < 128) {
    const int32_t line_width = (static_cast<int32_t>(head[2]) << 8) | head[3];
    if (line_width != width) {
      LOG_ERROR("Radiance HDR: scanline %d says width %d, the image is %d wide", y, line_width, width);
      return false;
    }
    return hdr_read_rle_scanline(in, scan, width, y);
  }
  // Not a run-length header: the four bytes are the first pixel.
  std::memcpy(scan, head, 4);
  return hdr_read_old_scanline(in, scan, width, 1, y);
}

}  // namespace

namespace {

// What the header says and where the scanlines start.
struct HdrLayout {
  int32_t width = 0;
  int32_t height = 0;
  size_t data_start = 0;
};

// Checks the signature, header, resolution line and size budget, and that the
// bytes after the header can hold that many scanlines at all.
bool hdr_read_layout(const uint8_t* bytes, std::size_t size, HdrLayout* layout) {
  if (bytes == nullptr) {
    LOG_ERROR("Radiance HDR: no data");
    return false;
  }
  if (size < kRadianceMagicSize || std::memcmp(bytes, kRadianceMagic, kRadianceMagicSize) != 0) {
    LOG_ERROR("Radiance HDR: missing the #?RADIANCE signature");
    return false;
  }

  // The header ends with an empty line; its lines are not interpreted.
  size_t line_start = 0;
  for (size_t i = kRadianceMagicSize + 1; i < size; ++i) {
    if (bytes[i] == '\n' && bytes[i - 1] == '\n') {
      line_start = i + 1;
      break;
    }
  }
  if (line_start == 0) {
    LOG_ERROR("Radiance HDR: the header has no end (no empty line)");
    return false;
  }

  const size_t line_limit = std::min(size, line_start + kMaxHdrResolutionLine);
  const auto* newline = static_cast<const uint8_t*>(std::memchr(bytes + line_start, '\n', line_limit - line_start));
  if (newline == nullptr) {
    LOG_ERROR("Radiance HDR: resolution line missing or longer than %zu bytes", kMaxHdrResolutionLine);
    return false;
  }
  const auto* line = reinterpret_cast<const char*>(bytes + line_start);
  const auto* line_end = reinterpret_cast<const char*>(newline);
  long height = 0;
  long width = 0;
  if (!parse_resolution(line, line_end, &height, &width)) {
    LOG_ERROR("Radiance HDR: unsupported resolution line <%s> (only -Y <height> +X <width>)",
              printable(bytes + line_start, static_cast<size_t>(line_end - line)).c_str());
    return false;
  }
  if (width < 1 || height < 1 || width > static_cast<long>(kMaxImageFileDimension) ||
      height > static_cast<long>(kMaxImageFileDimension)) {
    LOG_ERROR("Radiance HDR: image size %ld x %ld is outside 1..%u", width, height, kMaxImageFileDimension);
    return false;
  }
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxImageFilePixels) {
    LOG_ERROR("Radiance HDR: image size %ld x %ld is more than %llu pixels", width, height,
              static_cast<unsigned long long>(kMaxImageFilePixels));
    return false;
  }

  const size_t data_start = static_cast<size_t>(newline - bytes) + 1;
  // Every scanline takes at least one 4-byte pixel, two of them when it is
  // wider than one pixel; refuse files too short for their size before
  // allocating anything.
  const size_t min_line_bytes = width == 1 ? 4 : 8;
  if ((size - data_start) / min_line_bytes < static_cast<size_t>(height)) {
    LOG_ERROR("Radiance HDR: %zu bytes of pixel data cannot hold %ld scanlines", size - data_start, height);
    return false;
  }
  layout->width = static_cast<int32_t>(width);
  layout->height = static_cast<int32_t>(height);
  layout->data_start = data_start;
  return true;
}

// Decodes the scanlines one after the other into one reused buffer of RGBE
// pixels and hands each to `row(y, rgbe)`: the caller converts it straight into
// the form it keeps, so no second copy of the image is ever held.
template <class Row>
bool hdr_decode_rows(const uint8_t* bytes, std::size_t size, const HdrLayout& layout, Row row) {
  HdrCursor in{bytes, size, layout.data_start};
  std::vector<uint8_t> scan;
  try {
    scan.resize(static_cast<size_t>(layout.width) * 4);
  } catch (const std::bad_alloc&) {
    LOG_ERROR("Radiance HDR: unable to allocate a scanline of %d pixels", layout.width);
    return false;
  }
  for (int32_t y = 0; y < layout.height; ++y) {
    if (!hdr_read_scanline(in, scan.data(), layout.width, y)) {
      return false;
    }
    row(y, scan.data());
  }
  return true;
}

// The value of an RGBE mantissa byte is m / 256 x 2^(e - 128) = m x 2^(e - 136),
// an exact product of the byte and a power of two (subnormal for the smallest
// exponents, still exact), so a table of the 256 powers gives the same bits as
// ldexp for a fraction of its cost. An exponent of 0 is not special-cased.
struct HdrExponents {
  float scale[256];
  HdrExponents() {
    for (int e = 0; e < 256; ++e) {
      scale[e] = std::ldexp(1.0f, e - 136);
    }
  }
};

const HdrExponents& hdr_exponents() {
  static const HdrExponents table;
  return table;
}

// The half float of every (mantissa byte, exponent byte) pair, for rgba16f.
const std::vector<uint16_t>& hdr_halves() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> halves(256 * 256);
    const HdrExponents& exponents = hdr_exponents();
    for (int e = 0; e < 256; ++e) {
      for (int m = 0; m < 256; ++m) {
        halves[static_cast<size_t>(e) * 256 + m] = image_half_from_float(static_cast<float>(m) * exponents.scale[e]);
      }
    }
    return halves;
  }();
  return table;
}

// Converts one scanline of RGBE pixels into `out` as rgb32f, rgba32f or rgba16f.
void hdr_convert_row(const uint8_t* rgbe, int32_t width, int32_t image_type, uint8_t* out) {
  const float* scale = hdr_exponents().scale;
  if (image_type == IMAGE_TYPE_RGBA16F) {
    const uint16_t* halves = hdr_halves().data();
    const uint16_t one = image_half_from_float(1.0);
    auto* dst = reinterpret_cast<uint16_t*>(out);
    for (int32_t x = 0; x < width; ++x, rgbe += 4, dst += 4) {
      const uint16_t* h = halves + static_cast<size_t>(rgbe[3]) * 256;
      dst[0] = h[rgbe[0]];
      dst[1] = h[rgbe[1]];
      dst[2] = h[rgbe[2]];
      dst[3] = one;
    }
    return;
  }
  const int channels = image_type == IMAGE_TYPE_RGBA32F ? 4 : 3;
  auto* dst = reinterpret_cast<float*>(out);
  for (int32_t x = 0; x < width; ++x, rgbe += 4, dst += channels) {
    const float s = scale[rgbe[3]];
    dst[0] = static_cast<float>(rgbe[0]) * s;
    dst[1] = static_cast<float>(rgbe[1]) * s;
    dst[2] = static_cast<float>(rgbe[2]) * s;
    if (channels == 4) {
      dst[3] = 1.0f;
    }
  }
}

}  // namespace

bool radiance_hdr_read(const uint8_t* bytes, std::size_t size, RadianceHdrImage* result) {
  if (result == nullptr) {
    LOG_ERROR("Radiance HDR: no data");
    return false;
  }
  HdrLayout layout;
  if (!hdr_read_layout(bytes, size, &layout)) {
    return false;
  }
  const int32_t w = layout.width;
  std::vector<float> rgb;
  try {
    rgb.resize(static_cast<size_t>(w) * layout.height * 3);
  } catch (const std::bad_alloc&) {
    LOG_ERROR("Radiance HDR: unable to allocate %d x %d pixels", w, layout.height);
    return false;
  }
  const bool ok = hdr_decode_rows(bytes, size, layout, [&](int32_t y, const uint8_t* rgbe) {
    hdr_convert_row(rgbe, w, IMAGE_TYPE_RGB32F,
                    reinterpret_cast<uint8_t*>(rgb.data() + static_cast<size_t>(y) * w * 3));
  });
  if (!ok) {
    return false;
  }
  result->width = w;
  result->height = layout.height;
  result->rgb = std::move(rgb);
  return true;
}

namespace GFXAPI {

CpuImagePtr imgLoadTypeHDR(const std::string& path, int32_t image_type) {
  if (image_type != IMAGE_TYPE_RGB32F && image_type != IMAGE_TYPE_RGBA32F && image_type != IMAGE_TYPE_RGBA16F) {
    LOG_ERROR("Unable to load <%s> as image type %d: HDR images load as rgb32f, rgba32f or rgba16f", path.c_str(),
              image_type);
    return nullptr;
  }
  std::optional<FileData> file = dataLoadFile(path);
  if (!file) {
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(file->data());
  HdrLayout layout;
  if (!hdr_read_layout(bytes, file->size(), &layout)) {
    LOG_ERROR("Unable to read <%s> ", path.c_str());
    return nullptr;
  }
  // The scanlines are decoded straight into the image of the type asked for.
  CpuImagePtr image = imgCreate(static_cast<uint32_t>(layout.width), static_cast<uint32_t>(layout.height), image_type);
  if (image == nullptr) {
    LOG_ERROR("Unable to allocate image_data while loading <%s> ", path.c_str());
    return nullptr;
  }
  const size_t pixel_bytes = image_type == IMAGE_TYPE_RGB32F ? 12 : image_type == IMAGE_TYPE_RGBA32F ? 16 : 8;
  const size_t row_bytes = static_cast<size_t>(layout.width) * pixel_bytes;
  const bool ok = hdr_decode_rows(bytes, file->size(), layout, [&](int32_t y, const uint8_t* rgbe) {
    hdr_convert_row(rgbe, layout.width, image_type, image->pixels + static_cast<size_t>(y) * row_bytes);
  });
  if (!ok) {
    LOG_ERROR("Unable to read <%s> ", path.c_str());
    return nullptr;
  }
  return image;
}

}  // namespace GFXAPI
