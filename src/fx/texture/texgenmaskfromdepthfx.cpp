/*
 * Declares the compute generator that makes a mask from a layer's depth, as data for
 * GBufferGenerator. Parameter values go by index from the parameter table to a named block member,
 * and from there by offset into the shader's uniform block. A new option therefore needs an entry
 * in all three tables as well as in the MaskFromDepthParam enum and the shader.
 */
#include "fx/texture/texgenmaskfromdepthfx.h"

#include <array>

#include "engine/api/image/image_type.h"

namespace {

using P = ParamType;

// Entries are addressed by position, so the order must stay that of MaskFromDepthParam. The
// spelling of a name plays no part in the mapping to the block.
const std::array kTextureGeneratorMaskFromDepthParams{
    NodeParam{.name = "Depth Image", .type = P::Resource, .resource_type = ResourceType::Layer},
    NodeParam{.name = "Base Depth", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Depth Range", .type = P::Float, .def = {0.1f}, .min = 0.01f, .max = 1000.0f},
    NodeParam{.name = "Depth Range Repeat", .type = P::Bool},
    // The stored name keeps its spelling: project files carry it.
    NodeParam{.name = "Depth Range Repeat Intereval", .type = P::Float, .def = {0.2f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Depth Min", .type = P::Float, .def = {0.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Depth Max", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Worldspace Depth", .type = P::Bool},
    NodeParam{.name = "Invert", .type = P::Bool},
    NodeParam{.name = "Include Background", .type = P::Bool},
};

// "Depth Image" is missing here because it is the source, named by source_param below, and not a
// value in the block. The four bools need the EnumInt packing, as their members hold integers; the
// float parameters use the default packing. The member strings have to match kMaskFromDepthMembers
// exactly, while the order of the entries follows the parameters.
const std::array kTextureGeneratorMaskFromDepthBlock{
    RecordField{.param = MaskFromDepthParam::BaseDepth, .member = "base_depth"},
    RecordField{.param = MaskFromDepthParam::DepthRange, .member = "depth_range"},
    // Bools reach the block truncated toward zero.
    RecordField{
        .param = MaskFromDepthParam::DepthRangeRepeat, .pack = FieldPack::EnumInt, .member = "depth_range_repeat"},
    RecordField{.param = MaskFromDepthParam::DepthRangeRepeatInterval, .member = "depth_range_repeat_interval"},
    RecordField{.param = MaskFromDepthParam::DepthMin, .member = "depth_min"},
    RecordField{.param = MaskFromDepthParam::DepthMax, .member = "depth_max"},
    RecordField{.param = MaskFromDepthParam::WorldspaceDepth, .pack = FieldPack::EnumInt, .member = "worldspace_depth"},
    RecordField{.param = MaskFromDepthParam::Invert, .pack = FieldPack::EnumInt, .member = "invert"},
    RecordField{
        .param = MaskFromDepthParam::IncludeBackground, .pack = FieldPack::EnumInt, .member = "include_background"},
};

// The members of MaskFromDepthParamsBuffer (shaders/post/mask_from_depth.comp).
constexpr RecordMember kMaskFromDepthMembers[] = {
    {"size", 0, 8},
    {"size_inv", 8, 8},
    {"base_depth", 16, 4},
    {"depth_range", 20, 4},
    {"depth_range_repeat", 24, 4},
    {"depth_range_repeat_interval", 28, 4},
    {"depth_min", 32, 4},
    {"depth_max", 36, 4},
    {"worldspace_depth", 40, 4},
    {"invert", 44, 4},
    {"include_background", 48, 4},
    {"reserved0", 52, 4},
    {"reserved1", 56, 4},
    {"reserved2", 60, 4},
};

}  // namespace

// block_bytes covers the reserved members as well: the last starts at 60 and takes 4 bytes, giving
// 64. Width and height are left at 0, so the single-channel mask is made at the render size.
const GBufferClass& texgenmaskfromdepth_class() {
  static const GBufferClass cls{
      .node = {.type_key = texgenmaskfromdepthfx::kTypeKey,
               .class_name = "texgenmaskfromdepthfx",
               .pin_name = "txt color",
               .params = kTextureGeneratorMaskFromDepthParams,
               .image_type = IMAGE_TYPE_R8},
      .shader = "shaders/post/mask_from_depth.comp",
      .layout = {"MaskFromDepthParamsBuffer", kMaskFromDepthMembers},
      .block_bytes = 64,
      .block = kTextureGeneratorMaskFromDepthBlock,
      .source = GBufferSource::LayerDepth,
      .source_param = MaskFromDepthParam::DepthImage,
      .restore_barrier = true,
  };
  return cls;
}
