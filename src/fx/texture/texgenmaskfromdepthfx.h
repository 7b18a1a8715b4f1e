// The G-buffer texture generator "TextureGeneratorMaskFromDepth": a mask of the pixels of a layer whose depth lies in a
// band (r8 at the render size).
#pragma once

#include <string>

#include "fx/texture/gbuffer_generator.h"

// Declaration indexes of its parameters.
namespace MaskFromDepthParam {
enum : int32_t {
  DepthImage = 0,
  BaseDepth,
  DepthRange,
  DepthRangeRepeat,
  DepthRangeRepeatInterval,
  DepthMin,
  DepthMax,
  WorldspaceDepth,
  Invert,
  IncludeBackground,
};
}

const GBufferClass& texgenmaskfromdepth_class();

class texgenmaskfromdepthfx final : public GBufferGenerator {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorMaskFromDepth";
  explicit texgenmaskfromdepthfx(const std::string& node_name)
      : GBufferGenerator(texgenmaskfromdepth_class(), node_name) {}
};
