// The G-buffer texture generator "TextureGeneratorFromDepth": remaps the depth of a layer into 0..1 (r16f at the render
// size).
#pragma once

#include <string>

#include "fx/texture/gbuffer_generator.h"

// Declaration indexes of its parameters.
namespace FromDepthParam {
enum : int32_t {
  DepthImage = 0,
  DepthMin,
  DepthMax,
};
}

const GBufferClass& texgenfromdepth_class();

class texgenfromdepthfx final : public GBufferGenerator {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorFromDepth";
  explicit texgenfromdepthfx(const std::string& node_name) : GBufferGenerator(texgenfromdepth_class(), node_name) {}
};
