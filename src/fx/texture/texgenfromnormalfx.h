// The G-buffer texture generator "TextureGeneratorFromNormal": converts packed normals (a named r32ui texture, else the
// G-buffer's) into colours (rgba8 at the render size).
#pragma once

#include <string>

#include "fx/texture/gbuffer_generator.h"

// Declaration indexes of its parameters.
namespace FromNormalParam {
enum : int32_t {
  PackedNormals = 0,
  WorldspaceNormal,
};
}

const GBufferClass& texgenfromnormal_class();

class texgenfromnormalfx final : public GBufferGenerator {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorFromNormal";
  explicit texgenfromnormalfx(const std::string& node_name) : GBufferGenerator(texgenfromnormal_class(), node_name) {}
};
