/*
 * Answers questions about pixel formats from one constant table indexed by the ImageType value.
 * Each look-up first checks the number against the table's range, then reads a column; a refused
 * value is logged and answered with a harmless fallback, so callers get no null pointer or
 * out-of-range read. The reverse look-up scans the qualifier column. Nothing here changes after
 * compilation, so the calls need no order.
 */
#include "engine/api/image/image_type.h"

#include <array>

#include "system/log.h"

namespace {

struct ImageTypeRow {
  const char* name;           // nullptr: the type has no name
  const char* shader_format;  // nullptr: no GLSL image format qualifier
  // Size of one pixel in a CPU image, all channels together: rgb16f is three halves, 6 bytes.
  uint32_t bytes_per_pixel;
  bool integer;
};

// Indexed by the ImageType value; row 0 is a placeholder and never read.
constexpr std::array<ImageTypeRow, 24> kImageTypes = {{
    {nullptr, nullptr, 1, false},
    /* 1 */ {"rgba8", "rgba8", 4, false},
    /* 2 */ {"r32f", nullptr, 3, false},
    /* 3 */ {"r32f", nullptr, 4, false},
    /* 4 */ {nullptr, nullptr, 5, false},
    /* 5 */ {"rgb8", "rgb8", 3, false},
    /* 6 */ {"rgb32f", "rgb32f", 12, false},
    /* 7 */ {"rgb16f", "rgb16f", 6, false},
    /* 8 */ {"rgba32f", "rgba32f", 16, false},
    /* 9 */ {"rgba16f", "rgba16f", 8, false},
    /* 10 */ {"r8", "r8", 1, false},
    /* 11 */ {"r16f", "r16f", 2, false},
    /* 12 */ {"r32f", "r32f", 4, false},
    /* 13 */ {"rg8", "rg8", 2, false},
    // 14 lives on the GPU only: the name and size columns are error cases.
    /* 14 */ {nullptr, "rg32f", 1, false},
    /* 15 */ {"rg16f", "rg16f", 4, false},
    /* 16 */ {"rgba8ui", "rgba8ui", 4, true},
    /* 17 */ {"rgba16ui", "rgba16ui", 8, true},
    /* 18 */ {"rg32ui", "rg32ui", 8, true},
    /* 19 */ {"r32ui", "r32ui", 4, true},
    /* 20 */ {"r16ui", "r16ui", 2, true},
    /* 21 */ {"r8ui", "r8ui", 1, true},
    /* 22 */ {"r8ui", nullptr, 1, true},
    /* 23 */ {"rgba32ui", "rgba32ui", 16, true},
}};

// A type added to the enum without a row, or a row without a type, stops the build here; otherwise
// the range check would admit an index past the table.
static_assert(kImageTypes.size() == IMAGE_TYPE_LAST + 1);

constexpr const char* kUnsupportedName = "<unsupported>";

// Must pass before a row is indexed. Zero and negative values fail, so the signed type never
// becomes a wild index.
bool in_table(int32_t type) { return type >= IMAGE_TYPE_FIRST && type <= IMAGE_TYPE_LAST; }

}  // namespace

namespace GFXAPI {

const char* imgGetInternalImageTypeName(int32_t type) {
  if (type == IMAGE_TYPE_DEPTH32F_STENCIL8) {
    LOG_ERROR("Image type %d (depth and stencil) has no name", type);
    return kUnsupportedName;
  }
  // Type 14 is inside the table but its name is null, so it has to be turned away here.
  if (!in_table(type) || type == IMAGE_TYPE_RG32F) {
    LOG_ERROR("Invalid image type:0x%x (%d)", static_cast<unsigned>(type), type);
    return kUnsupportedName;
  }
  return kImageTypes[type].name;
}

uint32_t imgBytesForImageType(int32_t type) {
  if (!in_table(type) || type == IMAGE_TYPE_RG32F) {
    LOG_ERROR("Unknown image type used:0x%x", static_cast<unsigned>(type));
    return 1;
  }
  return kImageTypes[type].bytes_per_pixel;
}

bool imgIsImageTypeInteger(int32_t type) {
  if (!in_table(type) || type == IMAGE_TYPE_RG32F) {
    LOG_ERROR("Invalid image type:0x%x (%d)", static_cast<unsigned>(type), type);
    return false;
  }
  return kImageTypes[type].integer;
}

}  // namespace GFXAPI

const char* image_type_shader_format_name(int32_t type) {
  if (!in_table(type) || kImageTypes[type].shader_format == nullptr) {
    LOG_ERROR("Image type %d has no shader image format", type);
    return "";
  }
  return kImageTypes[type].shader_format;
}

// Names alone do not identify a type, qualifiers do: types 2, 3 and 12 share the name "r32f", but
// only row 12 has it as qualifier, so "r32f" gives 12.
int32_t image_type_from_shader_format_name(std::string_view name) {
  for (int32_t type = IMAGE_TYPE_FIRST; type <= IMAGE_TYPE_LAST; ++type) {
    const char* format = kImageTypes[type].shader_format;
    if (format != nullptr && name == format) {
      return type;
    }
  }
  // A string_view need not end in a zero byte, hence the explicit length.
  LOG_ERROR("Unknown shader image format <%.*s>", static_cast<int>(name.size()), name.data());
  return IMAGE_TYPE_NONE;
}

bool image_type_is_valid_for_cpu(int32_t type) { return in_table(type) && type != IMAGE_TYPE_RG32F; }
