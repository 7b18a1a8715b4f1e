/*
 * Keeps a spectrogram in a CPU image, scrolls it by one row per frame and uploads it to the node's
 * texture. rebuild replaces image and texture together, and Generate relies on the two having the
 * same size and type.
 */
#include "fx/texture/texgenloopbackfx.h"

#include <algorithm>
#include <cstring>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "system/audio_capture.h"
#include "system/half_float.h"

namespace {

using P = ParamType;

const char* const kTextureGeneratorLoopbackTypeItems[] = {"R8", "R16F", nullptr};

// "Type" defaults to item 1, R16F, the same format as the class's first texture.
const std::array kTextureGeneratorLoopbackParams{
    NodeParam{.name = "Type", .type = P::Enum, .def = {1.0f}, .items = kTextureGeneratorLoopbackTypeItems},
    NodeParam{.name = "Width", .type = P::Int, .def = {512.0f}},
    NodeParam{.name = "Height", .type = P::Int, .def = {512.0f}},
};

}  // namespace

const TexGenClass& texgenloopback_class() {
  static const TexGenClass cls{
      .type_key = texgenloopbackfx::kTypeKey,
      .class_name = "texgenloopbackfx",
      // The thumbnail keeps the spectrogram's aspect.
      .pin_flags = kPinFlagThumbnail,
      .params = kTextureGeneratorLoopbackParams,
      .width = 512,
      .height = 512,
      .image_type = IMAGE_TYPE_R16F,
  };
  return cls;
}

int32_t texgen_loopback_image_type(float type) {
  if (type < 1.0f) return IMAGE_TYPE_R8;
  if (type < 2.0f) return IMAGE_TYPE_R16F;
  return IMAGE_TYPE_R8;  // also NaN
}

// Does nothing for an image that is not r16f, since rows are handled as 2-byte halves.
void spectrogram_scroll(CpuImage* image, std::span<const float, kSpectrumBins> bins) {
  if (!image || !image->pixels || image->image_type != IMAGE_TYPE_R16F || image->width == 0) return;
  const std::size_t row_bytes = static_cast<std::size_t>(image->width) * 2;
  if (image->height > 1) {
    // Source and target overlap, so this must be memmove. With three rows, rows 0 and 1 move to 1
    // and 2 and the old row 2 is lost.
    std::memmove(image->row(1), image->row(0), row_bytes * (image->height - 1));
  }
  auto* row = reinterpret_cast<uint16_t*>(image->row(0));
  // A width of 256 takes bins 0 to 255; a width of 1024 writes the first 512 texels only.
  const uint32_t count = std::min<uint32_t>(image->width, kSpectrumBins);
  for (uint32_t i = 0; i < count; ++i) row[i] = float_to_half(bins[i]);
}

// Matches the class's 512 x 512 r16f texture, so uploads work before any rebuild.
texgenloopbackfx::texgenloopbackfx(const std::string& node_name) : TexGenNode(texgenloopback_class(), node_name) {
  image = imgCreate(512, 512, IMAGE_TYPE_R16F);
}

void texgenloopbackfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(LoopbackParam::Width) || cvar == param(LoopbackParam::Height) ||
      cvar == param(LoopbackParam::Type)) {
    rebuild();
  }
}

// The size is read once and used for both, as texgen_upload needs an image of the texture's size
// and type. The history shown so far is lost.
void texgenloopbackfx::rebuild() {
  const TexGenSize size = texgen_size_from_params(name, param(LoopbackParam::Width), param(LoopbackParam::Height));
  const int32_t type = texgen_loopback_image_type(param(LoopbackParam::Type)->value[0]);
  replace_output(size.width, size.height, type);
  image = imgCreate(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), type);
  // The texture starts black (it is cleared when made), as the zeroed image.
}

void texgenloopbackfx::Generate(const DeferredFrame*, Timestep) {
  if (!output || output->id == 0 || !image) return;
  // Asked for before the format check, so a node set to R8 starts the capture too.
  const AudioRing* ring = audio_capture_start();
  // Without a capture, or as R8, the image stays as cleared: black, like the texture.
  if (!ring || output->image_type != IMAGE_TYPE_R16F) return;
  std::array<float, kSpectrumBins> bins{};
  audio_spectrum_analyse(*ring, bins);
  spectrogram_scroll(image.get(), bins);
  texgen_upload(output, *image);
}
