/*
 * Describes a depth-remapping compute generator purely as data. The parameter table, the
 * parameter-to-member mapping and the member offsets are gathered in one GBufferClass, which the
 * node's constructor passes to GBufferGenerator. The tables refer to each other by index and name,
 * so they have to change together.
 */
#include "fx/texture/texgenfromdepthfx.h"

#include <array>

#include "engine/api/image/image_type.h"

namespace {

using P = ParamType;

const std::array kTextureGeneratorFromDepthParams{
    NodeParam{.name = "Depth Image", .type = P::Resource, .resource_type = ResourceType::Layer},
    NodeParam{.name = "Depth Min", .type = P::Float, .def = {0.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Depth Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1000.0f},
};

// Only the two depth limits come from parameters; size, size_inv and reserved have no entry here.
const std::array kTextureGeneratorFromDepthBlock{
    RecordField{.param = FromDepthParam::DepthMin, .member = "depth_min"},
    RecordField{.param = FromDepthParam::DepthMax, .member = "depth_max"},
};

// The members of FromDepthParamsBuffer (shaders/post/from_depth.comp).
constexpr RecordMember kFromDepthMembers[] = {
    {"size", 0, 8}, {"size_inv", 8, 8}, {"depth_min", 16, 4}, {"depth_max", 20, 4}, {"reserved", 24, 4},
};

}  // namespace

// block_bytes is the end of the last member, 24 + 4 = 28. Width and height stay 0, which selects
// the render size.
const GBufferClass& texgenfromdepth_class() {
  static const GBufferClass cls{
      .node = {.type_key = texgenfromdepthfx::kTypeKey,
               .class_name = "texgenfromdepthfx",
               .pin_name = "txt color",
               .params = kTextureGeneratorFromDepthParams,
               .image_type = IMAGE_TYPE_R16F},
      .shader = "shaders/post/from_depth.comp",
      .layout = {"FromDepthParamsBuffer", kFromDepthMembers},
      .block_bytes = 28,
      .block = kTextureGeneratorFromDepthBlock,
      .source = GBufferSource::LayerDepth,
      .source_param = FromDepthParam::DepthImage,
      .restore_barrier = true,
  };
  return cls;
}
