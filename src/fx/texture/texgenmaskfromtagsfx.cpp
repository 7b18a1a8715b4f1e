#include "fx/texture/texgenmaskfromtagsfx.h"

#include <array>

#include "engine/api/image/image_type.h"

namespace {

using P = ParamType;

const std::array kTextureGeneratorMaskFromTagsParams{
    NodeParam{.name = "Tags", .type = P::Text},
    // Stored and edited; the generate work does not read it.
    NodeParam{.name = "Tags Texture", .type = P::Resource, .resource_type = ResourceType::Texture},
};

// The members of MaskFromTagsParamsBuffer (shaders/post/mask_from_tags.comp).
constexpr RecordMember kMaskFromTagsMembers[] = {
    {"size", 0, 8},       {"size_inv", 8, 8},   {"tag_mask", 16, 4},
    {"reserved0", 20, 4}, {"reserved1", 24, 4}, {"reserved2", 28, 4},
};

}  // namespace

const GBufferClass& texgenmaskfromtags_class() {
  static const GBufferClass cls{
      .node = {.type_key = texgenmaskfromtagsfx::kTypeKey,
               .class_name = "texgenmaskfromtagsfx",
               .pin_name = "txt color",
               .params = kTextureGeneratorMaskFromTagsParams,
               .image_type = IMAGE_TYPE_R8},
      .shader = "shaders/post/mask_from_tags.comp",
      .layout = {"MaskFromTagsParamsBuffer", kMaskFromTagsMembers},
      .block_bytes = 32,
      // The tag mask at 16 comes from the tag table, not from a parameter.
      .source = GBufferSource::FrameTags,
      .source_param = MaskFromTagsParam::Tags,
      .restore_barrier = false,
  };
  return cls;
}
