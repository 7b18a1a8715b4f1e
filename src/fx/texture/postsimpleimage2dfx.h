// The 2D image overlay ("PostSimpleImage2D"): a colour image and an alpha image
// (texture resources named by parameters), each placed by its own rotation, scale
// and translation (the alpha image may follow the colour image's), combined with
// the source by one of five operations in one pass of
// "shaders/post/simple_image_2d.fsh". Missing images are bound as white and
// flagged absent in the record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace SimpleImage2DParam {
enum : int32_t {
  Operation = 0,
  ColorTexture,
  AlphaTexture,
  ColorAsAlpha,
  ColorRepeat,
  AlphaRepeat,
  ColorScale,
  ColorBase,
  AlphaScale,
  AlphaBase,
  Saturation,
  // In the "Transform" sub-branch.
  ColorRotation,
  ColorScale2D,
  ColorTranslation,
  AlphaRotation,
  AlphaScale2D,
  AlphaTranslation,
  LinkAlphaToColorTransform,
};
}

// "PostprocessParamsBuffer" of this effect.
inline constexpr uint32_t kSimpleImage2DRecordBytes = 256;
// The members of PostprocessParamsBuffer (shaders/post/simple_image_2d.fsh).
inline constexpr RecordMember kSimpleImage2DMembers[] = {
    {"operation", 0, 4},
    {"color_as_alpha", 4, 4},
    {"color_scale", 8, 4},
    {"color_base", 12, 4},
    {"alpha_scale", 16, 4},
    {"alpha_base", 20, 4},
    {"color_repeat", 24, 4},
    {"alpha_repeat", 28, 4},
    {"color_rotation", 32, 4},
    {"alpha_rotation", 36, 4},
    {"has_color", 40, 4},
    {"has_alpha", 44, 4},
    {"color_aspect", 48, 4},
    {"alpha_aspect", 52, 4},
    {"color_flip", 56, 4},
    {"alpha_flip", 60, 4},
    {"color_translation", 64, 8},
    {"color_scale2", 72, 8},
    {"alpha_translation", 80, 8},
    {"alpha_scale2", 88, 8},
    {"color_rotation_matrix", 96, 64},
    {"alpha_rotation_matrix", 160, 64},
    {"size", 224, 8},
    {"inv_size", 232, 8},
    {"saturation", 240, 4},
};
inline constexpr RecordLayout kSimpleImage2DLayout{"PostprocessParamsBuffer", kSimpleImage2DMembers};

const PostClass& postsimpleimage2d_class();

class postsimpleimage2dfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostSimpleImage2D";
  explicit postsimpleimage2dfx(const std::string& node_name);
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* program = nullptr;
};

// The record for a destination size and the two images found (null: absent).
std::array<uint8_t, kSimpleImage2DRecordBytes> postsimpleimage2d_record(const postsimpleimage2dfx& node,
                                                                        PostSize size, const Texture* colour,
                                                                        const Texture* alpha);
