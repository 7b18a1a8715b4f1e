// Image files: PNG (through libpng, read through the data-file layer) and
// Radiance HDR (own reader). Both refuse malformed, truncated and oversized
// files with a message instead of crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"

struct DataFile;

// Largest width or height accepted from an image file: the 2-D image size every
// Vulkan device we target supports; larger files could not become textures and
// are refused before any pixel memory is allocated.
inline constexpr uint32_t kMaxImageFileDimension = 16384;

// Most pixels accepted from one image file, whatever its sides: an 8192 x 8192
// image or a 16384 x 4096 panorama. Each side may reach kMaxImageFileDimension,
// but a file whose two sides both do would need 1 GiB as rgba8 and 3 GiB as
// rgb32f before its first row is read, however small the file itself is (the
// run-length codes of Radiance files and the deflate stream of PNG files both
// describe very large images in a few kilobytes). Checked, like the sides,
// before any pixel memory is allocated.
inline constexpr uint64_t kMaxImageFilePixels = uint64_t{1} << 26;

// Longest Radiance resolution line accepted, newline included.
inline constexpr std::size_t kMaxHdrResolutionLine = 200;

namespace GFXAPI {

// Loads a PNG file (path relative to the asset base path). Logs
// "Failed to open file <%s>" when it cannot be opened, and the loader's
// messages when the file is refused.
CpuImagePtr imgLoad(const std::string& path);

// Loads a Radiance HDR file (path relative to the asset base path) as image
// type 6 (rgb32f), 8 (rgba32f, alpha 1) or 9 (rgba16f, alpha 1); any other type
// is refused. Logs "Unable to read <%s> " for a malformed file and
// "Unable to allocate image_data while loading <%s> " when the image cannot be
// created; a missing file is logged by the data-file layer.
CpuImagePtr imgLoadTypeHDR(const std::string& path, int32_t image_type);

}  // namespace GFXAPI

// Decodes a PNG from an open data-file handle. Every colour type and bit depth
// is read (interlaced too):
//   grey 1/2/4/8 bit      -> r8 (10)
//   grey 16 bit           -> r16f (11), the half nearest to v / 65535
//   grey+alpha, palette,
//   RGB, RGBA (8/16 bit)  -> rgba8 (1); alpha 255 where the file has none
//                            (palette and RGB transparency chunks become alpha;
//                            16-bit samples are scaled to 8 bits)
// Problems are appended to `messages` ("Not a png file", "Error during setjmp"
// after a library error, ...), never logged; success appends
// "loaded texture {w} x {h} format:{name}". A size past the bounds above is
// refused in the program's own words with the size and the bound
// ("Image size 16385 x 1 is outside 1..16384", "Image size 16384 x 8192 is more
// than 67108864 pixels"), before the library reads the file's header.
CpuImagePtr imgLoadTypePNG(DataFile* file, std::vector<std::string>& messages);

// Pixels of a Radiance HDR file: width x height x 3 floats (red, green, blue),
// top row first.
struct RadianceHdrImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> rgb;
};

// Decodes a Radiance HDR file held in memory ("#?RADIANCE" signature, header,
// "-Y <height> +X <width>" resolution line, then scanlines in the per-channel
// run-length encoding or the old encoding). Every read is checked against the
// end of the data and every run and literal against the scanline; malformed,
// truncated or oversized files are refused with a logged error and false.
bool radiance_hdr_read(const uint8_t* bytes, std::size_t size, RadianceHdrImage* result);

// The IEEE half float nearest to value (ties to even), as stored in r16f,
// rg16f, rgb16f and rgba16f pixels.
uint16_t image_half_from_float(double value);
