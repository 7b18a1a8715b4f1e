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
// The members of TonemapParamsBuffer (shaders/post/tonemap.fsh).
inline constexpr RecordMember kTonemapMembers[] = {
    {"size", 0, 8},      {"inv_size", 8, 8}, {"lift", 16, 12}, {"zero0", 28, 4},     {"gamma", 32, 12},
    {"one", 44, 4},      {"gain", 48, 12},   {"zero1", 60, 4}, {"contrast", 64, 16}, {"saturation", 80, 4},
    {"exposure", 84, 4}, {"blend", 88, 4},   {"type", 92, 4},
};
inline constexpr RecordLayout kTonemapLayout{"TonemapParamsBuffer", kTonemapMembers};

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
