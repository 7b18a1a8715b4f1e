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
