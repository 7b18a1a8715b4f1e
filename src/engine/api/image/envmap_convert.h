// Environment maps on the CPU: an equirectangular HDR image (longitude across,
// latitude down) becomes the six faces of a cube map, and a small preview image
// is made for the editor. The GPU layer builds the cube texture from the faces,
// uploads and prefilters it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/api/image/cpu_image.h"

inline constexpr uint32_t kCubeFaceSize = 1024;
inline constexpr uint32_t kThumbnailWidth = 64;

// Face index = cube layer.
struct CubeFaceOrientation {
  float yaw = 0.0f;   // radians
  float pole = 0.0f;  // 0 for a side face; the sign selects the top (+) or bottom (-) face
};
extern const CubeFaceOrientation kCubeFaceOrientations[6];

// The type of the faces and thumbnails made from a source type: rgb32f (6) and
// rgba32f (8) become rgba16f (9); rgba16f stays. 0 for types the conversion
// cannot read.
int32_t envmap_face_type(int32_t source_type);

// The source position (x, y) sampled by texel (x, y) of a face of size N x N, for
// the rows [row_begin, row_end): two floats per texel, row-major.
void cube_face_source_positions(int32_t face, uint32_t face_size, uint32_t row_begin, uint32_t row_end,
                                uint32_t source_width, uint32_t source_height, float* positions);

// Converts the source into six faces of kCubeFaceSize, alpha 1, on a task
// scheduler of its own with (hardware threads - 1) workers. The result does not
// depend on the number of threads. An unreadable source type or a missing image
// gives an empty list (logged).
std::vector<CpuImagePtr> equirect_to_cubemap(const CpuImage& source);
// The same with a chosen worker count (0: the calling thread does everything)
// and face size.
std::vector<CpuImagePtr> equirect_to_cubemap_threads(const CpuImage& source, uint32_t worker_count,
                                                     uint32_t face_size = kCubeFaceSize);

// The thumbnail row count that keeps the source's aspect: height x 64 / width
// (integer division); 0 for an empty source.
uint32_t envmap_thumbnail_rows(uint32_t source_width, uint32_t source_height);

// A new 64 x rows image; texel (k, i) samples the source at
// (k x width / 64, i x height / rows). Callers pass rows = height x 64 / width.
// Null (logged) for rows 0 or an unreadable source type.
CpuImagePtr image_create_thumbnail(const CpuImage& source, uint32_t rows);

// Fills the destination (rgba16f or rgba32f, at least columns x rows) row by row
// from one (x, y) source position per destination texel, bilinearly, with the
// neighbour column and row clamped to the last ones; positions outside the source
// are clamped to it. Alpha is 1. False (logged) when a type is not supported or
// the destination is too small.
bool image_resample(CpuImage* destination, uint32_t columns, uint32_t rows, const CpuImage& source,
                    const float* positions);
