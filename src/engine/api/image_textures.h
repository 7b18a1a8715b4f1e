// Textures made from image files: 2D textures from PNG files, their mip chains
// from a single-pass compute downsampler, and cube textures from Radiance HDR
// environment files (equirectangular, converted into six faces).
//
// Main thread only; the mip programs and the downsampler's atomic counter are
// process-wide and made on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/image/cpu_image.h"

struct Texture;

// The downsampler's compute shader (under the asset base path) and the define
// that names its storage format.
inline constexpr const char* kMipShaderPath = "shaders/mip_downsample.comp";
inline constexpr const char* kMipFormatDefine = "MIP_OUTPUT_FORMAT";
// Levels below mip 0 the shader writes at most ("imgDst" elements): enough for
// the largest image file (kMaxImageFileDimension, 15 levels).
inline constexpr int32_t kMipMaxLevels = 14;
// Edge of the tile of mip 0 that one work group reduces.
inline constexpr int32_t kMipTileSize = 64;

// A 2D texture with the full mip chain holding the PNG file's pixels in mip 0
// (image types 1, 10 or 11, as the loader gives them). The colour-image and
// sampled-only flags are set for 8-bit colour images (types 1 and 5). The other
// mips are left for txtGenerateMipmaps. Null when the file cannot be loaded, the
// device cannot hold the texture (asset_capacity.h; said in the log and the Event
// log with the file and the figures) or the texture cannot be made (logged).
Texture* txtCreateFromFile(const std::string& name, const std::string& path);

// Six faces of a cube map (face index = cube layer) from an equirectangular
// Radiance HDR file; six null entries when it cannot be loaded.
std::vector<CpuImagePtr> hdr_cube_faces_load(const std::string& path);
// A cube texture with the full mip chain from an HDR environment file: the faces
// go into mip 0 of layers 0 to 5, the other mips are prefiltered from them. Null
// when loading failed or the device cannot hold it (as for txtCreateFromFile).
Texture* txtCreateCubemapFromHDR(const std::string& name, const std::string& path);

// Fills mips 1 and up of a 2D texture from mip 0 in one compute dispatch of
// ceil(width / 64) x ceil(height / 64) groups; the texture is left in layout
// GENERAL. Image types 1 (rgba8), 9 (rgba16f), 10 (r8) and 11 (r16f) have a
// program; other types, textures with one mip, cube, 3D and array textures are
// left alone (logged once per type or kind). Returns 1.
int32_t txtGenerateMipmaps(Texture* texture);

// What txtGenerateMipmaps dispatches for a texture.
struct MipDispatchPlan {
  uint32_t groups_x = 0;
  uint32_t groups_y = 0;
  std::vector<int32_t> dst_mips;  // "imgDst" element i shows mip dst_mips[i]
  int32_t written_levels = 0;     // mips 1 .. written_levels are computed
};
MipDispatchPlan mip_dispatch_plan(int32_t width, int32_t height, int32_t mip_count);
// The GLSL storage format of the mip program of an image type; null when the
// type has none.
const char* mip_program_format(int32_t image_type);

// Forgets the mip programs and releases the atomic counter now (tests that restart
// the shader pipeline or the device mid-test); the release of the process state does
// the same.
void image_textures_test_clear();
