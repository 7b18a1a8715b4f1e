/*
 * Pins down the image type look-ups: name, bytes per texel, integer flag, shader format name and
 * its reverse, and validity on the CPU. A table written out by hand holds the expected answers,
 * and a LogCapture checks that a look-up reports a problem exactly where it should and is silent
 * elsewhere. Each log check depends on clearing the capture first, because it gathers text from
 * all calls since then.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/test_env.h"
#include "engine/api/image/image_type.h"

namespace {

// Expected answers for one type. Types 2, 3 and 12 share the name r32f, so a name does not
// identify a type; the shader formats that are present are distinct and can be mapped back.
struct TypeRow {
  int32_t type;
  const char* name;           // expected name ("<unsupported>" for the error cases)
  const char* shader_format;  // "" where the type has none
  uint32_t bytes;
  bool integer;
};

// The whole table, row by row, as the GPU and CPU code rely on it.
const TypeRow kRows[] = {
    {1, "rgba8", "rgba8", 4, false},
    {2, "r32f", "", 3, false},
    {3, "r32f", "", 4, false},
    {4, "<unsupported>", "", 5, false},
    {5, "rgb8", "rgb8", 3, false},
    {6, "rgb32f", "rgb32f", 12, false},
    {7, "rgb16f", "rgb16f", 6, false},
    {8, "rgba32f", "rgba32f", 16, false},
    {9, "rgba16f", "rgba16f", 8, false},
    {10, "r8", "r8", 1, false},
    {11, "r16f", "r16f", 2, false},
    {12, "r32f", "r32f", 4, false},
    {13, "rg8", "rg8", 2, false},
    {15, "rg16f", "rg16f", 4, false},
    {16, "rgba8ui", "rgba8ui", 4, true},
    {17, "rgba16ui", "rgba16ui", 8, true},
    {18, "rg32ui", "rg32ui", 8, true},
    {19, "r32ui", "r32ui", 4, true},
    {20, "r16ui", "r16ui", 2, true},
    {21, "r8ui", "r8ui", 1, true},
    {22, "r8ui", "", 1, true},
    {23, "rgba32ui", "rgba32ui", 16, true},
};

TEST(ImageTypeTable, EveryValidTypeHasItsColumns) {
  testenv::LogCapture log;
  for (const TypeRow& row : kRows) {
    SCOPED_TRACE("image type " + std::to_string(row.type));
    log.clear();
    EXPECT_EQ(GFXAPI::imgBytesForImageType(row.type), row.bytes);
    EXPECT_EQ(GFXAPI::imgIsImageTypeInteger(row.type), row.integer);
    EXPECT_EQ(log.text(), "") << "no message for a valid type";

    EXPECT_STREQ(GFXAPI::imgGetInternalImageTypeName(row.type), row.name);
    // Type 4 has a size and an integer flag but no name, so its first two look-ups are silent and
    // only this one reports.
    if (row.type == 4) {
      EXPECT_TRUE(log.contains("Image type 4 (depth and stencil) has no name")) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }

    // Without this, the report about type 4's missing name would still be in the log for the
    // checks below.
    log.clear();
    EXPECT_STREQ(image_type_shader_format_name(row.type), row.shader_format);
    if (row.shader_format[0] == '\0') {
      EXPECT_TRUE(log.contains("Image type " + std::to_string(row.type) + " has no shader image format"))
          << log.text();
    } else {
      // The qualifier parses back to the same type.
      EXPECT_EQ(image_type_from_shader_format_name(row.shader_format), row.type);
      EXPECT_EQ(log.text(), "");
    }
  }
}

// Type 14 exists only on the GPU and values outside 1..22 exist nowhere: each
// look-up reports the value and gives its fallback.
struct InvalidCase {
  int32_t type;
  const char* hex;
};

// The hexadecimal form shows the value as unsigned 32 bits, so -1 appears as 0xffffffff. 24 is the
// first value past the table's last row.
TEST(ImageTypeTable, InvalidTypesAreReportedWithTheirFallbacks) {
  const InvalidCase cases[] = {{14, "0xe"}, {0, "0x0"}, {24, "0x18"}, {-1, "0xffffffff"}, {1000, "0x3e8"}};
  testenv::LogCapture log;
  for (const InvalidCase& c : cases) {
    const std::string value = std::to_string(c.type);
    SCOPED_TRACE("image type " + value);

    log.clear();
    EXPECT_STREQ(GFXAPI::imgGetInternalImageTypeName(c.type), "<unsupported>");
    EXPECT_TRUE(log.contains(std::string("Invalid image type:") + c.hex + " (" + value + ")")) << log.text();

    log.clear();
    EXPECT_EQ(GFXAPI::imgBytesForImageType(c.type), 1u);
    EXPECT_TRUE(log.contains(std::string("Unknown image type used:") + c.hex)) << log.text();

    // The name look-up and this one report the same text, so the log must be emptied in between
    // for each to prove its own message.
    log.clear();
    EXPECT_FALSE(GFXAPI::imgIsImageTypeInteger(c.type));
    EXPECT_TRUE(log.contains(std::string("Invalid image type:") + c.hex + " (" + value + ")")) << log.text();

    EXPECT_FALSE(image_type_is_valid_for_cpu(c.type));
  }
}

// The shader format look-ups know type 14 in both directions and stay silent, although the name,
// size and integer look-ups reject it.
TEST(ImageTypeTable, Type14KeepsItsGpuColumns) {
  testenv::LogCapture log;
  EXPECT_STREQ(image_type_shader_format_name(14), "rg32f");
  EXPECT_EQ(image_type_from_shader_format_name("rg32f"), 14);
  EXPECT_EQ(log.text(), "");
}

TEST(ImageTypeTable, UnknownShaderFormatNamesAreReported) {
  testenv::LogCapture log;
  // Near misses such as upper case or a trailing space must fail too, so matching is exact.
  for (const char* name : {"", "rgba", "RGBA8", "r11f_g11f_b10f", "rgba8 "}) {
    log.clear();
    EXPECT_EQ(image_type_from_shader_format_name(name), IMAGE_TYPE_NONE) << name;
    EXPECT_TRUE(log.contains(std::string("Unknown shader image format <") + name + ">")) << log.text();
  }
}

TEST(ImageTypeTable, CpuImagesExistForEveryTypeButGpuOnlyOnes) {
  // Walks the range with both ends included, so a type added inside it must be valid on the CPU or
  // be excepted here.
  for (int32_t type = IMAGE_TYPE_FIRST; type <= IMAGE_TYPE_LAST; ++type) {
    EXPECT_EQ(image_type_is_valid_for_cpu(type), type != IMAGE_TYPE_RG32F) << "image type " << type;
  }
}

}  // namespace
