/*
 * Allocates CPU images, finds rows in them and converts runs of pixels between 8-bit layouts.
 * imgCreate checks type and size before it allocates, and byte_size and row rely on the tight row
 * layout that gives. imgConvert is independent of CpuImage: it takes bare pointers and a pixel
 * count, so the caller answers for both buffers being large enough.
 */
#include "engine/api/image/cpu_image.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/api/image/image_type.h"
#include "system/log.h"

namespace {

bool has_pixels(int32_t type) {
  return type != IMAGE_TYPE_DEPTH32F && type != IMAGE_TYPE_DEPTH32F_TARGET && type != IMAGE_TYPE_DEPTH32F_STENCIL8;
}

// The sum can reach 765, so it is formed in unsigned and narrowed after the division, which rounds
// down: 10, 20, 31 gives 61 / 3 = 20.
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((static_cast<unsigned>(r) + g + b) / 3);
}

}  // namespace

// Pairs with the calloc in imgCreate, so a block put into pixels by other code must come from the
// malloc family too. Freeing null does nothing.
CpuImage::~CpuImage() { std::free(pixels); }

uint32_t CpuImage::bytes_per_pixel() const { return GFXAPI::imgBytesForImageType(image_type); }

std::size_t CpuImage::byte_size() const {
  if (pixels == nullptr) {
    return 0;
  }
  // Widening the first factor keeps the product out of 32 bits: 50000 x 50000 pixels of 4 bytes
  // need 10,000,000,000 bytes.
  return static_cast<std::size_t>(width) * height * bytes_per_pixel();
}

uint8_t* CpuImage::row(uint32_t y) {
  if (pixels == nullptr || y >= height) {
    return nullptr;
  }
  // With a width of 5 and 3 bytes per pixel, row 2 starts at byte 2 * 5 * 3 = 30.
  return pixels + static_cast<std::size_t>(y) * width * bytes_per_pixel();
}

// Casting const away is harmless because the other overload changes nothing, and the result is
// const again.
const uint8_t* CpuImage::row(uint32_t y) const { return const_cast<CpuImage*>(this)->row(y); }

CpuImagePtr imgCreate(uint32_t width, uint32_t height, int32_t image_type) {
  if (!image_type_is_valid_for_cpu(image_type)) {
    LOG_ERROR("Cannot create a CPU image of image type %d (%u x %u)", image_type, width, height);
    return nullptr;
  }
  if (width == 0 || height == 0) {
    LOG_ERROR("Cannot create an empty CPU image (%u x %u)", width, height);
    return nullptr;
  }
  // The product is taken in 64 bits so that the limit can be tested: 65536 x 65536 is 4294967296,
  // one too many, where a 32-bit product would wrap to 0.
  const uint64_t pixel_count = static_cast<uint64_t>(width) * height;
  if (pixel_count > std::numeric_limits<uint32_t>::max()) {
    LOG_ERROR("CPU image of %u x %u pixels is too large", width, height);
    return nullptr;
  }

  auto image = std::make_unique<CpuImage>();
  image->width = width;
  image->height = height;
  image->image_type = image_type;
  // Depth images succeed with null pixels, so callers must test the pointer; byte_size and row do.
  if (!has_pixels(image_type)) {
    return image;
  }
  const std::size_t bytes = static_cast<std::size_t>(pixel_count) * GFXAPI::imgBytesForImageType(image_type);
  image->pixels = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (image->pixels == nullptr) {
    LOG_ERROR("Unable to allocate %zu bytes for a CPU image of %u x %u", bytes, width, height);
    return nullptr;
  }
  return image;
}

bool imgConvert(const void* src_bytes, int32_t src_type, void* dst_bytes, int32_t dst_type, std::size_t count) {
  const auto* src = static_cast<const uint8_t*>(src_bytes);
  auto* dst = static_cast<uint8_t*>(dst_bytes);

  if (src_type == dst_type) {
    // memmove must not be given null pointers even for zero bytes, so an empty copy skips it.
    if (count > 0) {
      std::memmove(dst, src, count * GFXAPI::imgBytesForImageType(src_type));
    }
    return true;
  }

  if (src_type == IMAGE_TYPE_RGBA8 && dst_type == IMAGE_TYPE_RGB8) {
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  } else if (src_type == IMAGE_TYPE_RGBA8 && dst_type == IMAGE_TYPE_R8) {
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += 1) {
      dst[0] = grey_of(src[0], src[1], src[2]);
    }
  } else if (src_type == IMAGE_TYPE_RGBA8 && dst_type == IMAGE_TYPE_RG8) {
    // Red 200, green 100, blue 30, alpha 128 becomes the two bytes 110 and 128.
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += 2) {
      dst[0] = grey_of(src[0], src[1], src[2]);
      dst[1] = src[3];
    }
  } else if (src_type == IMAGE_TYPE_RGB8 && dst_type == IMAGE_TYPE_RGBA8) {
    // Converting in place would fail here: the alpha of pixel 0 goes to byte 3, where the red of
    // pixel 1 has yet to be read.
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
  } else if (src_type == IMAGE_TYPE_RGB8 && dst_type == IMAGE_TYPE_R8) {
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 1) {
      dst[0] = grey_of(src[0], src[1], src[2]);
    }
  } else if (src_type == IMAGE_TYPE_RGB8 && dst_type == IMAGE_TYPE_RG8) {
    // The source has no alpha, so the second byte is written as fully opaque.
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 2) {
      dst[0] = grey_of(src[0], src[1], src[2]);
      dst[1] = 255;
    }
  } else if (src_type == IMAGE_TYPE_R8 && dst_type == IMAGE_TYPE_RGBA8) {
    for (std::size_t i = 0; i < count; ++i, src += 1, dst += 4) {
      dst[0] = dst[1] = dst[2] = src[0];
      dst[3] = 255;
    }
  } else if (src_type == IMAGE_TYPE_R8 && dst_type == IMAGE_TYPE_RGB8) {
    for (std::size_t i = 0; i < count; ++i, src += 1, dst += 3) {
      dst[0] = dst[1] = dst[2] = src[0];
    }
  } else {
    // Two-channel sources end up here unless the target type is the same. The result is false even
    // for a count of 0.
    LOG_ERROR("Unsupported image format:format:0x%x , dstFormat:%0x", static_cast<unsigned>(src_type),
              static_cast<unsigned>(dst_type));
    return false;
  }
  return true;
}
