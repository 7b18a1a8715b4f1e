/*
 * Builds the CPU images that become lookup textures, by three routes: tables copied from memory,
 * files read from disk, and noise drawn from a fixed-seed generator. File problems are logged and
 * answered with a neutral image, so null comes back only for a bad table number or a failed image
 * creation. No state is kept between calls.
 */
#include "engine/scene/builtin_lookup.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/api/image/image_files.h"
#include "system/half_float.h"
#include "engine/scene/ltc_tables.h"
#include "system/data.h"
#include "system/log.h"

namespace {

// Sets every byte to 128, about the middle of each channel's range. A failed creation passes on as
// null, which then sits in the layer list.
CpuImagePtr neutral_blue_noise_layer() {
  CpuImagePtr image = imgCreate(kBlueNoiseSize, kBlueNoiseSize, 1);
  if (image) {
    std::memset(image->pixels, 128, image->byte_size());
  }
  return image;
}

}  // namespace

std::string blue_noise_image_path(int32_t layer) {
  return fmt::format("internal/textures/bluenoise/128/LDR_RGBA_{0}.png", layer);
}

CpuImagePtr builtin_ltc_image(int32_t table) {
  if (table != 1 && table != 2) {
    LOG_ERROR("There is no LTC table %d (only 1 and 2)", table);
    return nullptr;
  }
  CpuImagePtr image = imgCreate(kLtcTableWidth, kLtcTableWidth, 8);
  if (!image) {
    return nullptr;
  }
  // The copy length comes from the table, not from the image, so the size and type given to
  // imgCreate must keep matching kLtcTableBytes.
  std::memcpy(image->pixels, table == 1 ? kLtc1Table : kLtc2Table, kLtcTableBytes);
  return image;
}

CpuImagePtr builtin_brdf_image_load() {
  CpuImagePtr image = imgCreate(kBrdfTableSize, kBrdfTableSize, 15);
  if (!image) {
    return nullptr;
  }
  std::optional<FileData> file = dataLoadFile(kBrdfTablePath);
  if (file && file->size() >= kBrdfTableBytes) {
    std::memcpy(image->pixels, file->data(), kBrdfTableBytes);
    return image;
  }
  if (file) {
    LOG_ERROR("BRDF table <%s> holds %zu bytes, %u expected: using the neutral table", kBrdfTablePath, file->size(),
              kBrdfTableBytes);
  } else {
    LOG_ERROR("BRDF table <%s> could not be read: using the neutral table", kBrdfTablePath);
  }
  const uint16_t neutral[2] = {float_to_half(1.0f), float_to_half(0.0f)};
  // A texel is two 16-bit halves, so texel 3 starts at byte 12.
  for (size_t texel = 0; texel < static_cast<size_t>(kBrdfTableSize) * kBrdfTableSize; ++texel) {
    std::memcpy(image->pixels + texel * 4, neutral, 4);
  }
  return image;
}

BuiltinNoiseImages builtin_noise_images_create() {
  BuiltinNoiseImages images;
  images.noise_r = imgCreate(kNoiseImageSize, kNoiseImageSize, 10);
  images.noise_rgba = imgCreate(kNoiseImageSize, kNoiseImageSize, 1);
  if (!images.noise_r || !images.noise_rgba) {
    LOG_ERROR("Could not create the noise images");
    return {};
  }
  Xorshift96 rng;
  uint8_t* r8 = images.noise_r->pixels;
  uint8_t* rgba = images.noise_rgba->pixels;
  const size_t texels = static_cast<size_t>(kNoiseImageSize) * kNoiseImageSize;
  // All channels share one generator, so the order of the draws fixes the result: adding or
  // swapping one changes the noise. Green is skipped here and filled from red below.
  for (size_t i = 0; i < texels; ++i) {
    r8[i] = static_cast<uint8_t>(rng.next());
    rgba[i * 4 + 0] = static_cast<uint8_t>(rng.next());
    rgba[i * 4 + 2] = static_cast<uint8_t>(rng.next());
    rgba[i * 4 + 3] = static_cast<uint8_t>(rng.next());
  }
  // A separate pass, because the red it reads must already be drawn. The modulo wraps the shift:
  // the red of row 250, column 230 goes to the green of row 11, column 11. No two sources share a
  // target, so every green is written once.
  for (uint32_t r = 0; r < kNoiseImageSize; ++r) {
    for (uint32_t c = 0; c < kNoiseImageSize; ++c) {
      const size_t to = (static_cast<size_t>((r + 17) % kNoiseImageSize) * kNoiseImageSize + (c + 37) % kNoiseImageSize);
      rgba[to * 4 + 1] = rgba[(static_cast<size_t>(r) * kNoiseImageSize + c) * 4 + 0];
    }
  }
  return images;
}

std::vector<CpuImagePtr> builtin_blue_noise_images_load() {
  std::vector<CpuImagePtr> layers;
  layers.reserve(kBlueNoiseLayers);
  for (int32_t i = 0; i < kBlueNoiseLayers; ++i) {
    const std::string path = blue_noise_image_path(i);
    CpuImagePtr image = GFXAPI::imgLoad(path);
    if (image && image->image_type == 1 && image->width == kBlueNoiseSize && image->height == kBlueNoiseSize) {
      layers.push_back(std::move(image));
      continue;
    }
    if (image) {
      LOG_ERROR("Blue-noise image <%s> is %u x %u of type %d, a 128 x 128 RGBA image expected: using a neutral layer",
                path.c_str(), image->width, image->height, image->image_type);
    } else {
      LOG_ERROR("Blue-noise image <%s> could not be loaded: using a neutral layer", path.c_str());
    }
    // Adding a neutral layer rather than skipping the bad one keeps each list index equal to its
    // layer number.
    layers.push_back(neutral_blue_noise_layer());
  }
  return layers;
}
