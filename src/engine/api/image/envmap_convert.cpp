/*
 * Resampling here runs in two stages: one step fills an array with a source position in texel
 * units for each output texel, then resample_rows blends the four source texels around each
 * position. The cube path computes positions from face geometry and runs both stages per band of
 * rows inside scheduler tasks. The thumbnail path lays out a plain grid and goes through
 * image_resample, which checks its arguments first. During a cube conversion the threads share the
 * read-only source and the face list, while position arrays are kept per thread index.
 */
#include "engine/api/image/envmap_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "system/half_float.h"
#include "system/log.h"
#include "system/task_scheduler.h"
#include "system/timer.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;
// Rows of a face per task item: small enough that every core gets work on
// machines with more cores than faces, large enough to keep the overhead low.
constexpr uint32_t kRowsPerItem = 64;

// Must stay in step with read_texel, whose default branch decodes half floats: a type added here
// without its own case there would be read with an 8-byte texel stride.
bool source_readable(int32_t type) { return type == 6 || type == 8 || type == 9; }

// Red, green and blue of a texel of a readable source.
inline void read_texel(const CpuImage& source, uint32_t x, uint32_t y, float rgb[3]) {
  // Rows are taken as tightly packed, with no padding. Widening y first makes the whole product
  // size_t, so large images do not overflow 32 bits.
  const uint8_t* row = source.pixels + static_cast<size_t>(y) * source.width * source.bytes_per_pixel();
  switch (source.image_type) {
    case 6: {
      std::memcpy(rgb, row + static_cast<size_t>(x) * 12, 12);
      break;
    }
    case 8: {
      // The texel stride is 16 bytes but 12 are copied: the source alpha is dropped.
      std::memcpy(rgb, row + static_cast<size_t>(x) * 16, 12);
      break;
    }
    default: {
      uint16_t h[3];
      std::memcpy(h, row + static_cast<size_t>(x) * 8, 6);
      rgb[0] = half_to_float(h[0]);
      rgb[1] = half_to_float(h[1]);
      rgb[2] = half_to_float(h[2]);
      break;
    }
  }
}

// Clamps a position component to [0, limit - 1]; NaN goes to 0.
inline float clamp_position(float v, uint32_t limit) {
  // Written as a negated comparison because every comparison with NaN is false; a plain v < 0 test
  // would let NaN through to the integer cast in resample_rows, which is undefined for it.
  if (!(v >= 0.0f)) {
    return 0.0f;
  }
  // limit must be at least 1, since 0 - 1 wraps to a huge unsigned value. Callers reject empty
  // sources beforehand.
  const float last = static_cast<float>(limit - 1);
  return v > last ? last : v;
}

// Resamples destination rows [row_begin, row_end); positions holds the rows'
// positions starting with row_begin.
void resample_rows(CpuImage* destination, uint32_t columns, uint32_t row_begin, uint32_t row_end,
                   const CpuImage& source, const float* positions) {
  const uint32_t w = source.width;
  const uint32_t h = source.height;
  const bool half_out = destination->image_type == 9;
  const size_t out_stride = static_cast<size_t>(destination->width) * destination->bytes_per_pixel();
  for (uint32_t y = row_begin; y < row_end; ++y) {
    uint8_t* out = destination->pixels + static_cast<size_t>(y) * out_stride;
    for (uint32_t x = 0; x < columns; ++x) {
      // Indexed relative to row_begin, because a band's array starts at its own first row. For a
      // band from row 64 with 1024 columns, row 65, column 3 is at (1 * 1024 + 3) * 2 = 2054.
      const float* p = positions + (static_cast<size_t>(y - row_begin) * columns + x) * 2;
      const float px = clamp_position(p[0], w);
      const float py = clamp_position(p[1], h);
      // After clamping the position is not negative, so truncation is floor: 10.25 gives texel 10
      // and weight 0.25 towards texel 11.
      const uint32_t x0 = static_cast<uint32_t>(px);
      const uint32_t y0 = static_cast<uint32_t>(py);
      const float fx = px - static_cast<float>(x0);
      const float fy = py - static_cast<float>(y0);
      // Keeps the neighbour read inside the image when x0 is already the last column. Columns do
      // not wrap round to 0.
      const uint32_t x1 = std::min(x0 + 1, w - 1);
      const uint32_t y1 = std::min(y0 + 1, h - 1);
      float c00[3], c10[3], c01[3], c11[3];
      read_texel(source, x0, y0, c00);
      read_texel(source, x1, y0, c10);
      read_texel(source, x0, y1, c01);
      read_texel(source, x1, y1, c11);
      float c[4];
      for (int i = 0; i < 3; ++i) {
        const float top = c00[i] + (c10[i] - c00[i]) * fx;
        const float bottom = c01[i] + (c11[i] - c01[i]) * fx;
        c[i] = top + (bottom - top) * fy;
      }
      c[3] = 1.0f;
      if (half_out) {
        uint16_t hv[4] = {float_to_half(c[0]), float_to_half(c[1]), float_to_half(c[2]), float_to_half(c[3])};
        std::memcpy(out + static_cast<size_t>(x) * 8, hv, 8);
      } else {
        std::memcpy(out + static_cast<size_t>(x) * 16, c, 16);
      }
    }
  }
}

// A range smaller than the destination is allowed and fills its top-left corner. Zero columns or
// rows also pass, and the resampling loops then write nothing.
bool resample_checks(const CpuImage* destination, uint32_t columns, uint32_t rows, const CpuImage& source) {
  if (!destination || !destination->pixels || (destination->image_type != 8 && destination->image_type != 9)) {
    LOG_ERROR("Resampling needs an rgba16f or rgba32f destination (got type %d)",
              destination ? destination->image_type : 0);
    return false;
  }
  if (columns > destination->width || rows > destination->height) {
    LOG_ERROR("Resampling %u x %u texels into a %u x %u image refused", columns, rows, destination->width,
              destination->height);
    return false;
  }
  if (!source.pixels || !source_readable(source.image_type) || source.width == 0 || source.height == 0) {
    LOG_ERROR("Resampling cannot read a source of type %d (%u x %u)", source.image_type, source.width,
              source.height);
    return false;
  }
  return true;
}

}  // namespace

// The code uses only the sign of pole, not its size. The centre of face 2 lands on the first
// source row and that of face 3 on the last; the other four differ by yaw alone.
const CubeFaceOrientation kCubeFaceOrientations[6] = {
    {0.0f, 0.0f}, {kPi, 0.0f}, {0.0f, -kPi / 2}, {0.0f, kPi / 2}, {-kPi / 2, 0.0f}, {kPi / 2, 0.0f},
};

int32_t envmap_face_type(int32_t source_type) { return source_readable(source_type) ? 9 : 0; }

void cube_face_source_positions(int32_t face, uint32_t face_size, uint32_t row_begin, uint32_t row_end,
                                uint32_t source_width, uint32_t source_height, float* positions) {
  // An index outside 0..5 is clamped to the nearest face, so the table is not read out of bounds.
  const CubeFaceOrientation& o = kCubeFaceOrientations[std::clamp(face, 0, 5)];
  const float n = static_cast<float>(face_size);
  // The face is a plane at distance cos 45° = 0.707 with half-width sin 45° = 0.707, so it spans
  // 90 degrees and six of them close the cube.
  const float spread = 2.0f * std::sin(kPi / 4);
  const float d = std::cos(kPi / 4);
  const float sx = static_cast<float>(source_width - 1);
  const float sy = static_cast<float>(source_height - 1);
  float* out = positions;
  for (uint32_t y = row_begin; y < row_end; ++y) {
    // Samples sit on texel corners, not centres: for n = 4 the factors before spread are -0.5,
    // -0.25, 0 and 0.25. Texel n / 2 therefore lies exactly on the face's axis when n is even.
    const float b = (static_cast<float>(y) / n - 0.5f) * spread;
    for (uint32_t x = 0; x < face_size; ++x) {
      const float a = (static_cast<float>(x) / n - 0.5f) * spread;
      float longitude = 0.0f;
      float latitude = 0.0f;
      if (o.pole == 0.0f) {
        // cos(angle) equals d / sqrt(a² + d²), so the latitude below is the arctangent of b over
        // the horizontal distance to the texel. At a corner, where a and b are both -0.707, it is
        // about -35.3 degrees.
        const float angle = std::atan2(a, d);
        longitude = angle + o.yaw;
        latitude = std::atan2(std::cos(angle) * b, d);
      } else {
        // atan2(r, d) is the angle away from the pole. At a corner r is 1, giving about 54.7
        // degrees, hence a latitude of 35.3 degrees in size, which matches the side faces where
        // they meet.
        const float r = std::sqrt(a * a + b * b);
        if (o.pole > 0.0f) {
          latitude = kPi / 2 - std::atan2(r, d);
          longitude = std::atan2(b, a);
        } else {
          latitude = std::atan2(r, d) - kPi / 2;
          longitude = std::atan2(-b, a);
        }
      }
      float v = latitude / (kPi / 2);
      float u = longitude / kPi;
      while (v < -1.0f) {
        v += 2.0f;
        u += 1.0f;
      }
      while (v > 1.0f) {
        v -= 2.0f;
        u += 1.0f;
      }
      while (u < -1.0f) {
        u += 2.0f;
      }
      // Needed for the face with yaw pi: an angle of 36 degrees gives longitude 216, u = 1.2,
      // which wraps to -0.8. Without it the position would be clamped to the last column.
      while (u > 1.0f) {
        u -= 2.0f;
      }
      // Maps -1..1 onto 0..width - 1, so u = -0.8 in a 2048-wide source gives 2047 * 0.1 = 204.7.
      out[0] = sx * (u * 0.5f + 0.5f);
      out[1] = sy * (v * 0.5f + 0.5f);
      out += 2;
    }
  }
}

bool image_resample(CpuImage* destination, uint32_t columns, uint32_t rows, const CpuImage& source,
                    const float* positions) {
  // The image checks run first and log their own refusals; null positions return false without a
  // message.
  if (!resample_checks(destination, columns, rows, source) || !positions) {
    return false;
  }
  resample_rows(destination, columns, 0, rows, source, positions);
  return true;
}

std::vector<CpuImagePtr> equirect_to_cubemap_threads(const CpuImage& source, uint32_t worker_count,
                                                     uint32_t face_size) {
  ScopedTimer timer(fmt::format("ConvertEqurectToCubemap:{0}x{1}", face_size, face_size));
  std::vector<CpuImagePtr> faces;
  const int32_t face_type = envmap_face_type(source.image_type);
  if (face_type == 0 || !source.pixels || source.width == 0 || source.height == 0) {
    LOG_ERROR("Cannot convert an image of type %d (%u x %u) to a cube map", source.image_type, source.width,
              source.height);
    return faces;
  }
  if (face_size == 0) {
    LOG_ERROR("Cube faces of size 0 refused");
    return faces;
  }
  // All faces exist before any task starts, so items only look up the list and do not change it. A
  // failed creation drops the faces made so far, so callers get six or none.
  for (int32_t f = 0; f < 6; ++f) {
    CpuImagePtr face = imgCreate(face_size, face_size, face_type);
    if (!face) {
      LOG_ERROR("Could not create cube face %d of %u x %u", f, face_size, face_size);
      return {};
    }
    faces.push_back(std::move(face));
  }

  // Each item converts a band of rows of one face: it computes the band's
  // source positions into its own scratch array, then resamples. Items write
  // disjoint rows, so no lock is needed, and every texel is computed by the
  // same code whichever thread runs it.
  const uint32_t bands = (face_size + kRowsPerItem - 1) / kRowsPerItem;
  // For 1024 rows there are 16 bands and 96 items. A face of 100 rows has 2 bands, the second with
  // 36 rows.
  const uint32_t items = 6 * bands;
  // One scratch array per thread index (the waiting caller is 0, workers 1..n),
  // allocated once, so items neither allocate nor share scratch.
  std::vector<std::vector<float>> scratch(static_cast<size_t>(worker_count) + 1);
  auto convert_item = [&](uint32_t item, uint32_t thread) {
    // Items are numbered face by face: with 16 bands, item 37 is face 2, band 5, rows 320 to 383.
    const int32_t face = static_cast<int32_t>(item / bands);
    const uint32_t row_begin = (item % bands) * kRowsPerItem;
    const uint32_t row_end = std::min(row_begin + kRowsPerItem, face_size);
    std::vector<float> own;
    std::vector<float>& positions = thread < scratch.size() ? scratch[thread] : own;
    // Sized for a full band even when the last one is shorter, so after a thread's first item the
    // resize changes nothing.
    positions.resize(static_cast<size_t>(kRowsPerItem) * face_size * 2);
    cube_face_source_positions(face, face_size, row_begin, row_end, source.width, source.height, positions.data());
    // Bypasses resample_checks: the source was tested above, and the faces were created with a
    // supported type and the full size.
    resample_rows(faces[face].get(), face_size, row_begin, row_end, source, positions.data());
  };
  TaskSchedulerDesc desc;
  desc.worker_count = worker_count;
  TaskScheduler* scheduler = task_scheduler_create(desc);
  const bool ran = task_set_run(scheduler, items, convert_item);
  // Runs before the result is tested, so the scheduler is shut down on failure too.
  task_scheduler_shutdown(scheduler);
  if (!ran) {
    LOG_ERROR("Cube conversion tasks could not run");
    return {};
  }
  return faces;
}

std::vector<CpuImagePtr> equirect_to_cubemap(const CpuImage& source) {
  // hardware_concurrency may return 0 when the count is unknown; the comparison keeps the
  // subtraction from wrapping. One thread is left out because the caller also takes items.
  const uint32_t hardware = std::thread::hardware_concurrency();
  return equirect_to_cubemap_threads(source, hardware > 1 ? hardware - 1 : 0);
}

uint32_t envmap_thumbnail_rows(uint32_t source_width, uint32_t source_height) {
  if (source_width == 0) {
    return 0;
  }
  // The product is formed in 64 bits, as height * 64 can exceed 32. A 2048 x 1024 source gives 32
  // rows; 8192 x 100 gives 0, which image_create_thumbnail refuses.
  return static_cast<uint32_t>(static_cast<uint64_t>(source_height) * kThumbnailWidth / source_width);
}

CpuImagePtr image_create_thumbnail(const CpuImage& source, uint32_t rows) {
  const int32_t type = envmap_face_type(source.image_type);
  if (type == 0 || !source.pixels || source.width == 0 || source.height == 0) {
    LOG_ERROR("Cannot make a thumbnail of an image of type %d (%u x %u)", source.image_type, source.width,
              source.height);
    return nullptr;
  }
  if (rows == 0) {
    LOG_ERROR("Thumbnail of 0 rows refused (source %u x %u)", source.width, source.height);
    return nullptr;
  }
  CpuImagePtr thumbnail = imgCreate(kThumbnailWidth, rows, type);
  if (!thumbnail) {
    return nullptr;
  }
  std::vector<float> positions(static_cast<size_t>(kThumbnailWidth) * rows * 2);
  const float w = static_cast<float>(source.width);
  const float h = static_cast<float>(source.height);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t k = 0; k < kThumbnailWidth; ++k) {
      float* p = &positions[(static_cast<size_t>(i) * kThumbnailWidth + k) * 2];
      // Each thumbnail texel blends just the four texels at its position, not the whole area it
      // covers. For a source 32 wide, k = 63 gives 31.5, which the resampler clamps to 31.
      p[0] = static_cast<float>(k) * w / static_cast<float>(kThumbnailWidth);
      p[1] = static_cast<float>(i) * h / static_cast<float>(rows);
    }
  }
  if (!image_resample(thumbnail.get(), kThumbnailWidth, rows, source, positions.data())) {
    return nullptr;
  }
  return thumbnail;
}
