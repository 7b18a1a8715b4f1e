// Pixel formats of textures and CPU images, and the look-ups of their table:
// name, GLSL image format qualifier, bytes per pixel, integer-ness. The Vulkan
// format of each type is the GPU layer's (engine/api/image_format.h).
#pragma once

#include <cstdint>
#include <string_view>

enum ImageType : int32_t {
  IMAGE_TYPE_NONE = 0,
  IMAGE_TYPE_RGBA8 = 1,
  IMAGE_TYPE_DEPTH32F = 2,         // depth, not a rendering attachment
  IMAGE_TYPE_DEPTH32F_TARGET = 3,  // depth attachment
  IMAGE_TYPE_DEPTH32F_STENCIL8 = 4,
  IMAGE_TYPE_RGB8 = 5,
  IMAGE_TYPE_RGB32F = 6,
  IMAGE_TYPE_RGB16F = 7,  // three halves in memory, four channels on the GPU
  IMAGE_TYPE_RGBA32F = 8,
  IMAGE_TYPE_RGBA16F = 9,
  IMAGE_TYPE_R8 = 10,
  IMAGE_TYPE_R16F = 11,
  IMAGE_TYPE_R32F = 12,
  IMAGE_TYPE_RG8 = 13,
  IMAGE_TYPE_RG32F = 14,  // GPU only: no CPU images of this type
  IMAGE_TYPE_RG16F = 15,
  IMAGE_TYPE_RGBA8UI = 16,
  IMAGE_TYPE_RGBA16UI = 17,
  IMAGE_TYPE_RG32UI = 18,
  IMAGE_TYPE_R32UI = 19,
  IMAGE_TYPE_R16UI = 20,
  IMAGE_TYPE_R8UI = 21,
  IMAGE_TYPE_STENCIL8 = 22,  // stencil only
  IMAGE_TYPE_RGBA32UI = 23,

  IMAGE_TYPE_FIRST = IMAGE_TYPE_RGBA8,
  IMAGE_TYPE_LAST = IMAGE_TYPE_RGBA32UI,
};

namespace GFXAPI {

// The type's name as the editor shows it. Type 4 has none (a caller error, logged);
// 14 and values outside 1..22 log "Invalid image type:0x%x (%d)". Both give
// "<unsupported>".
const char* imgGetInternalImageTypeName(int32_t type);

// Bytes per pixel of a CPU image. 14 and values outside 1..22 log
// "Unknown image type used:0x%x" and give 1.
uint32_t imgBytesForImageType(int32_t type);

// True for the integer types 16..22. 14 and values outside 1..22 log
// "Invalid image type:0x%x (%d)" and give false.
bool imgIsImageTypeInteger(int32_t type);

}  // namespace GFXAPI

// The GLSL image format qualifier of a storage image of this type ("rgba8",
// "r32ui", ...). Types 2, 3, 4 and 22 and values outside the table have none:
// the call is logged as an error and gives "".
const char* image_type_shader_format_name(int32_t type);

// The type whose GLSL format qualifier is `name`; a name outside the table is
// logged as an error and gives IMAGE_TYPE_NONE (0).
int32_t image_type_from_shader_format_name(std::string_view name);

// True for 1..22 except 14: the types a CPU image can hold.
bool image_type_is_valid_for_cpu(int32_t type);
