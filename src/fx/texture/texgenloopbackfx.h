// The audio loopback generator ("TextureGeneratorLoopback"): a scrolling
// spectrogram of what the computer plays. Every frame the newest 512-bin
// spectrum of the process-wide capture (system/audio_capture.h, started by the
// first update of any such node) becomes row 0 of a half-float image and the
// older rows move down by one; the whole image is uploaded.
//
// Texel i of row 0 holds bin i; a row narrower than 512 texels takes only the
// bins it has, a wider one keeps zeros past bin 511. With "Type" "R8", or
// without a capture (no sound server: one warning), the image stays black.
#pragma once

#include <array>
#include <string>

#include "engine/api/image/cpu_image.h"
#include "fx/texture/texgen_node.h"
#include "system/audio_spectrum.h"

namespace LoopbackParam {
enum : int32_t {
  Type = 0,
  Width,
  Height,
};
}

const TexGenClass& texgenloopback_class();

// The ImageType of a "Type" value: R8, R16 (half); anything else R8.
int32_t texgen_loopback_image_type(float type);

// One frame of the spectrogram in an r16f image: rows move down by one and row 0
// takes the bins (as halves) that fit its width.
void spectrogram_scroll(CpuImage* image, std::span<const float, kSpectrumBins> bins);

class texgenloopbackfx final : public TexGenNode {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorLoopback";
  explicit texgenloopbackfx(const std::string& node_name);

  void ConfigurationLoaded() override { rebuild(); }
  void OnCvarChanged(Cvar* cvar) override;
  void Generate(const DeferredFrame* frame, Timestep timestep) override;

  void rebuild();

  CpuImagePtr image;  // the spectrogram between frames, as the texture holds it
};
