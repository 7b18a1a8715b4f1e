// The displace effect ("PostDisplace"): the pixels of one material tag read the
// source from a point moved radially and by an offset (driven by an optional
// displacement image and mask), with colour separation; one pass of
// "shaders/post/displace.fsh". Missing images are bound as white.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace DisplaceParam {
enum : int32_t { RadialStrength = 0, OffsetStrength, ColorSeparation, Mask, DisplacementImage, IncludedTags };
}

// "PostDisplaceParamsBuffer".
inline constexpr uint32_t kDisplaceRecordBytes = 48;
// The members of PostDisplaceParamsBuffer (shaders/post/displace.fsh).
inline constexpr RecordMember kDisplaceMembers[] = {
    {"size", 0, 8},
    {"inv_size", 8, 8},
    {"offset_strength", 16, 8},
    {"radial_strength", 24, 8},
    {"color_separation", 32, 4},
    {"tag_bit", 36, 4},
    {"mask_flip", 40, 4},
    {"displacement_flip", 44, 4},
};
inline constexpr RecordLayout kDisplaceLayout{"PostDisplaceParamsBuffer", kDisplaceMembers};

const PostClass& postdisplace_class();

class postdisplacefx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostDisplace";
  explicit postdisplacefx(const std::string& node_name);
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* program = nullptr;
};

// The record for a destination size and the images found (null: absent).
std::array<uint8_t, kDisplaceRecordBytes> postdisplace_record(const postdisplacefx& node, PostSize size,
                                                              const Texture* mask, const Texture* displacement);
