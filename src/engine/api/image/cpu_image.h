// CPU-side images: pixels of one ImageType in memory, top row first, rows
// without gaps, and the conversions between a few 8-bit layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct CpuImage {
  // width x height x bytes per pixel of image_type, zero-filled at creation;
  // null for the depth types 2, 3 and 4. Owned by the image.
  uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  // Depth slices and array layers; CPU images are always one 2-D layer today,
  // so both stay 1. They let texture code treat a CpuImage like a texture extent.
  int32_t depth = 1;
  int32_t layers = 1;
  int32_t image_type = 0;  // ImageType

  CpuImage() = default;
  ~CpuImage();
  CpuImage(const CpuImage&) = delete;
  CpuImage& operator=(const CpuImage&) = delete;

  // Bytes of one pixel and of the whole pixel block (0 without pixels).
  uint32_t bytes_per_pixel() const;
  std::size_t byte_size() const;
  // Start of row y (top row 0); null without pixels or for y out of range.
  uint8_t* row(uint32_t y);
  const uint8_t* row(uint32_t y) const;
};

using CpuImagePtr = std::unique_ptr<CpuImage>;

// A new image with zero-filled pixels. Returns null, with a logged error, when
// width or height is 0, when width x height does not fit 32 bits, when the type
// cannot be held on the CPU (14 and values outside 1..22), or when the pixel
// allocation fails. The depth types 2, 3 and 4 get a record without pixels.
CpuImagePtr imgCreate(uint32_t width, uint32_t height, int32_t image_type);

// Converts pixel_count pixels from src (of src_type) into dst (of dst_type):
//   same type         bytes copied (src and dst may overlap)
//   rgba8 -> rgb8     r, g, b
//   rgba8 -> r8       (r + g + b) / 3
//   rgba8 -> rg8      (r + g + b) / 3, a
//   rgb8  -> rgba8    r, g, b, 255
//   rgb8  -> r8       (r + g + b) / 3
//   rgb8  -> rg8      (r + g + b) / 3, 255
//   r8    -> rgba8    v, v, v, 255
//   r8    -> rgb8     v, v, v
// Any other pair logs "Unsupported image format:format:0x%x , dstFormat:%0x",
// leaves dst untouched and returns false. Conversions between different types
// need src and dst not to overlap.
bool imgConvert(const void* src, int32_t src_type, void* dst, int32_t dst_type, std::size_t pixel_count);
