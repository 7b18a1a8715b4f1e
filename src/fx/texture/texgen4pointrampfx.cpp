/*
 * Computes a ramp from four parameters on the CPU and uploads it when its bytes change. Generate
 * reads the parameters, gets the curve from ramp_values, spreads each value over four channels and
 * compares the result with the kept image. That image is both the source of the upload and the
 * reference for the next comparison.
 */
#include "fx/texture/texgen4pointrampfx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"

namespace {

using P = ParamType;

const char* const kInterpolationItems[] = {"Discreete", "Linear", "Bezier", nullptr};

// The order must match RampParam, whose indexes Generate uses to fetch the values.
const std::array kTextureGenerator4PointRampParams{
    NodeParam{.name = "Interpolation Type", .type = P::Enum, .items = kInterpolationItems},
    NodeParam{.name = "V0", .type = P::Float, .min = -1.0f, .max = 1.0f},
    NodeParam{.name = "V1", .type = P::Float, .min = -1.0f, .max = 1.0f},
    NodeParam{.name = "V2", .type = P::Float, .min = -1.0f, .max = 1.0f},
    NodeParam{.name = "V3", .type = P::Float, .min = -1.0f, .max = 1.0f},
    // Stored and shown; the ramp does not read them.
    NodeParam{.name = "Base Value", .type = P::Float, .min = -10.0f, .max = 10.0f},
    NodeParam{.name = "Scale", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f},
    NodeParam{.name = "Color Gradient", .type = P::Resource, .resource_type = ResourceType::Gradient},
};

}  // namespace

const TexGenClass& texgen4pointramp_class() {
  static const TexGenClass cls{
      .type_key = texgen4pointrampfx::kTypeKey,
      .class_name = "texgen4pointrampfx",
      .params = kTextureGenerator4PointRampParams,
      .width = kRampTexels,
      .height = 1,
      .image_type = IMAGE_TYPE_RGBA32F,
  };
  return cls;
}

int32_t ramp_mode(float interpolation_type) {
  if (!(interpolation_type > 0.0f)) return 0;  // also NaN
  if (interpolation_type >= 2.0f) return 2;
  // The tests above must come first, since converting NaN or a float too large for the integer is
  // undefined. Here the value lies between 0 and 2, so 1.7 gives 1.
  return static_cast<int32_t>(interpolation_type);
}

std::array<float, kRampTexels> ramp_values(int32_t mode, const std::array<float, 4>& v) {
  std::array<float, kRampTexels> out{};
  for (int32_t k = 0; k < kRampTexels; ++k) {
    if (mode <= 0) {
      out[k] = v[static_cast<std::size_t>(k / 64)];
    } else if (mode == 1) {
      // Texel 100 has g = 1 and h = 15/85, about 0.18, so it mixes 0.82 of V1 with 0.18 of V2.
      // Texel 255 has g = 3 and h = 0; the min keeps g + 1 from reading past the array, and the
      // result is V3.
      const int32_t g = k / 85;
      const float h = static_cast<float>(k % 85) / 85.0f;
      out[k] = (1.0f - h) * v[static_cast<std::size_t>(std::min(g, 3))] +
               h * v[static_cast<std::size_t>(std::min(g + 1, 3))];
    } else {
      const float t = static_cast<float>(k) / 255.0f;
      const float t2 = t * t;
      const float t3 = t2 * t;
      // The cubic Bernstein weights multiplied out, for example 3t(1-t)^2 for V1. They add up to
      // 1; t = 0 gives V0 and t = 1 gives V3, while V1 and V2 pull the curve without it having to
      // pass through them.
      out[k] = v[1] * (3.0f * t3 - 6.0f * t2 + 3.0f * t) + v[0] * (3.0f * t2 - t3 - 3.0f * t + 1.0f) +
               v[2] * (3.0f * t2 - 3.0f * t3) + v[3] * t3;
    }
  }
  return out;
}

texgen4pointrampfx::texgen4pointrampfx(const std::string& node_name) : TexGenNode(texgen4pointramp_class(), node_name) {
  image = imgCreate(kRampTexels, 1, IMAGE_TYPE_RGBA32F);
}

void texgen4pointrampfx::Generate(const DeferredFrame*, Timestep) {
  TexGenMarker marker(name);
  if (!image || !output || output->id == 0) return;
  const Cvar* mode_param = param(RampParam::InterpolationType);
  const std::array<float, 4> v{param(RampParam::V0)->value[0], param(RampParam::V1)->value[0],
                               param(RampParam::V2)->value[0], param(RampParam::V3)->value[0]};
  const std::array<float, kRampTexels> ramp = ramp_values(ramp_mode(mode_param->value[0]), v);
  // 256 texels of four floats make 4096 bytes, the size of the rgba32f image, which the compare
  // and copy below depend on.
  std::vector<float> texels(static_cast<std::size_t>(kRampTexels) * 4);
  for (int32_t k = 0; k < kRampTexels; ++k) {
    std::fill_n(texels.begin() + k * 4, 4, ramp[static_cast<std::size_t>(k)]);
  }
  // Bitwise: a NaN that stays NaN is no change, and -0 against 0 is one.
  if (uploaded && std::memcmp(image->pixels, texels.data(), image->byte_size()) == 0) return;
  // Copied before the upload because texgen_upload reads from the image.
  std::memcpy(image->pixels, texels.data(), image->byte_size());
  texgen_upload(output, *image);
  // Until this is set the comparison is skipped, so the first ramp is handed over even if it
  // equals the image's initial contents.
  uploaded = true;
  ++upload_count;
}
