// The four-point ramp ("TextureGenerator4PointRamp"): a 256-texel ramp through
// four values computed on the CPU into a 256 x 1 rgba32f texture whose four
// channels all carry the ramp. Modes: 0 stepped (four bands of 64 texels), 1
// linear (85-texel segments V0-V1, V1-V2, V2-V3, texel 255 = V3), 2 cubic Bezier
// with the four values as control values. The mode is "Interpolation Type"
// clamped to 0..2 and truncated.
//
// The ramp is computed every frame and uploaded (through the frame's staging
// ring) only when it differs from the last upload.
#pragma once

#include <array>
#include <string>

#include "engine/api/image/cpu_image.h"
#include "fx/texture/texgen_node.h"

namespace RampParam {
enum : int32_t {
  InterpolationType = 0,
  V0,
  V1,
  V2,
  V3,
  BaseValue,
  Scale,
  ColorGradient,
};
}

inline constexpr int32_t kRampTexels = 256;

const TexGenClass& texgen4pointramp_class();

// The mode a stored "Interpolation Type" gives (NaN gives 0).
int32_t ramp_mode(float interpolation_type);
// The ramp of the four values in a mode (0..2).
std::array<float, kRampTexels> ramp_values(int32_t mode, const std::array<float, 4>& v);

class texgen4pointrampfx final : public TexGenNode {
 public:
  static constexpr const char* kTypeKey = "TextureGenerator4PointRamp";
  explicit texgen4pointrampfx(const std::string& node_name);
  void Generate(const DeferredFrame* frame, Timestep timestep) override;

  CpuImagePtr image;          // 256 x 1 rgba32f, what the texture holds
  bool uploaded = false;      // the image went up at least once
  uint64_t upload_count = 0;  // uploads so far
};
