// The aberration effect ("PostAberration"): a radial chromatic aberration of the
// pixels of one material tag, about the camera's optical centre; one pass of
// "shaders/blur/radial.fsh", left out when it would keep every pixel.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace AberrationParam {
enum : int32_t { Strength = 0, Spread, IncludedTags };
}

// "PostAberrationParamsBuffer".
inline constexpr uint32_t kAberrationRecordBytes = 48;
// The members of PostAberrationParamsBuffer (shaders/blur/radial.fsh).
inline constexpr RecordMember kAberrationMembers[] = {
    {"size", 0, 8},      {"inv_size", 8, 8}, {"frustum_shift", 16, 8}, {"pad0", 24, 8},
    {"strength", 32, 4}, {"spread", 36, 4},  {"tag_bit", 40, 4},       {"pad1", 44, 4},
};
inline constexpr RecordLayout kAberrationLayout{"PostAberrationParamsBuffer", kAberrationMembers};

const PostClass& postaberration_class();

class postaberrationfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostAberration";
  explicit postaberrationfx(const std::string& node_name);
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* program = nullptr;
  // The last Apply drew nothing because no pixel of the frame can carry the
  // included tag or the strength is 0 (the pass would have copied its source).
  bool skipped = false;
};

// The record for the chain's camera and a destination size.
std::array<uint8_t, kAberrationRecordBytes> postaberration_record(const postaberrationfx& node, const Camera& camera,
                                                                  PostSize size);
