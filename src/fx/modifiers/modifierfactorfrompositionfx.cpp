/*
 * Defines the from-position factor and packs its matrix. The record table covers just the enum,
 * while PackExtra turns the three vector parameters into one matrix on the CPU, so the shader
 * receives a finished transform. Both write into the same record, at the offsets the layout lists.
 */
#include "fx/modifiers/modifierfactorfrompositionfx.h"

#include <array>

#include "fx/scene/node_transform.h"

namespace {

using P = ParamType;

// The order must follow FromPositionParam, because PackExtra and the record table find parameters
// by index.
const std::array kModifierFactorFromPositionParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
};

// "transform" (not inverted) is written by PackExtra.
const std::array kModifierFactorFromPositionRecord{
    RecordField{
        .param = FromPositionParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
};

}  // namespace

// The members of ModifierFactorPosition_Params, as PackExtra writes them.
constexpr RecordMember kFromPositionMembers[] = {
    {"transform", 0, 64},
    {"modifier_function", 64, 4},
};
// The matrix takes bytes 0 to 63 and the enum 64 to 67; std140 rounds the 68 bytes up to the 80 of
// the record.
constexpr RecordLayout kFromPositionLayout{"ModifierFactorPosition_Params", kFromPositionMembers};

const SnippetClass& modifierfactorfromposition_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorfrompositionfx::kTypeKey,
      .class_name = "modifierfactorfrompositionfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorFromPositionParams,
      .record = kModifierFactorFromPositionRecord,
      .record_bytes = kFromPositionFactorRecordBytes,
      .layout = kFromPositionLayout,
      .call_template = "\n\n{\n\tmodifier_factor_from_position({Name}_params, modifier_factor, cs_transforms);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/from_position_factor_inl.comp>\n\n"
          "layout (std140, row_major) uniform {Name}\n{\n\tModifierFactorPosition_Params {Name}_params;\n};\n"
          "\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}

// The request matrix is ignored, so the gradient depends on the node's own three vectors and not
// on a scene placement. As the matrix is not inverted, Position is an offset to the value: with
// Position x 0.5, no rotation and scale 1, a point at x 0.25 gives 0.75. Scale 2 with Position 0
// gives 0.5 for the same point.
void modifierfactorfrompositionfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  const Cvar& p = *param(FromPositionParam::Position);
  const Cvar& r = *param(FromPositionParam::Rotation);
  const Cvar& s = *param(FromPositionParam::Scale);
  record_put_matrix(rec, "transform",
                    transform_matrix({p.value[0], p.value[1], p.value[2]}, {r.value[0], r.value[1], r.value[2]},
                                     {s.value[0], s.value[1], s.value[2]}));
}
