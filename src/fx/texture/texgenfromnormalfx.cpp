/*
 * Declares the compute generator that turns packed normals into colours, as tables only.
 * GBufferGenerator receives them through one shared GBufferClass, whose spans point at the static
 * arrays below.
 */
#include "fx/texture/texgenfromnormalfx.h"

#include <array>

#include "engine/api/image/image_type.h"

namespace {

using P = ParamType;

const std::array kTextureGeneratorFromNormalParams{
    NodeParam{.name = "Packed Normals", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Worldspace Normal", .type = P::Bool},
};

// The bool is packed as an integer because its member is a 4-byte integer slot, not a float; the
// other members have no parameter behind them.
const std::array kTextureGeneratorFromNormalBlock{
    RecordField{.param = FromNormalParam::WorldspaceNormal, .pack = FieldPack::EnumInt, .member = "worldspace_normal"},
};

// The members of FromNormalParamsBuffer (shaders/post/from_normals.comp).
constexpr RecordMember kFromNormalMembers[] = {
    {"size", 0, 8},       {"size_inv", 8, 8},   {"worldspace_normal", 16, 4},
    {"reserved0", 20, 4}, {"reserved1", 24, 4}, {"reserved2", 28, 4},
};

}  // namespace

// The last member starts at 28 and takes 4 bytes, hence block_bytes 32. With no width or height
// given, the texture takes the render size.
const GBufferClass& texgenfromnormal_class() {
  static const GBufferClass cls{
      .node = {.type_key = texgenfromnormalfx::kTypeKey,
               .class_name = "texgenfromnormalfx",
               .pin_name = "txt normal",
               .params = kTextureGeneratorFromNormalParams,
               .image_type = IMAGE_TYPE_RGBA8},
      .shader = "shaders/post/from_normals.comp",
      .layout = {"FromNormalParamsBuffer", kFromNormalMembers},
      .block_bytes = 32,
      .block = kTextureGeneratorFromNormalBlock,
      .source = GBufferSource::PackedNormals,
      .source_param = FromNormalParam::PackedNormals,
      .restore_barrier = true,
  };
  return cls;
}
