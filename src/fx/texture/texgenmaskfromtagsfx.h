// The G-buffer texture generator "TextureGeneratorMaskFromTags": a mask of the pixels whose material tags include one
// tag (r8 at the render size).
#pragma once

#include <string>

#include "fx/texture/gbuffer_generator.h"

// Declaration indexes of its parameters.
namespace MaskFromTagsParam {
enum : int32_t {
  Tags = 0,
  TagsTexture,
};
}

const GBufferClass& texgenmaskfromtags_class();

class texgenmaskfromtagsfx final : public GBufferGenerator {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorMaskFromTags";
  explicit texgenmaskfromtagsfx(const std::string& node_name)
      : GBufferGenerator(texgenmaskfromtags_class(), node_name) {}
};
