// The tonemap effect ("PostTonemap"): exposure, one of five tone curves, lift /
// gamma / gain grading, contrast and saturation in one full-screen pass of
// "shaders/post/tonemap.fsh". The grading terms are worked out on the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

// Registration indexes of its parameters.
namespace TonemapParam {
enum : int32_t { Type = 0, Lift, Gamma, Gain, Contrast, Exposure, Blend, Saturation };
}

// "TonemapParamsBuffer".
inline constexpr uint32_t kTonemapRecordBytes = 96;

// Per-channel lift, gamma and gain terms from the three colour parameters: each
// channel less the mean of the three, plus the alpha (and 1 for gain, 0.5 for the
// gamma point); gamma = 1 / (ln((0.5 - lift) / (gain - lift)) / ln(gamma point)).
// Neutral parameters give lift 0, gamma 1, gain 1. Unguarded: degenerate values
// give infinities or NaNs, which the shader receives as they are.
struct TonemapGrading {
  float lift[3] = {};
  float gamma[3] = {};
  float gain[3] = {};
};
TonemapGrading tonemap_grading(const Cvar& lift, const Cvar& gamma, const Cvar& gain);

const PostClass& posttonemap_class();

class posttonemapfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostTonemap";
  explicit posttonemapfx(const std::string& node_name);
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* program = nullptr;
};

// The record for a destination of that size.
std::array<uint8_t, kTonemapRecordBytes> posttonemap_record(const posttonemapfx& node, PostSize size);
