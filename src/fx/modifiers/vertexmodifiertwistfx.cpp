/*
 * Describes the twist modifier to the snippet system and packs the values that need converting.
 * Tables give the parameters, the record fields and the byte layout, and the class descriptor
 * joins them with the shader templates. Members that follow a parameter directly go through the
 * record table; PackExtra adds the angle in radians and the blend mode as 0 or 1. GizmoMatrix
 * builds the region's frame from position and rotation.
 */
#include "fx/modifiers/vertexmodifiertwistfx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kBlendModeItems[] = {"Blend Angle", "Blend Transformed Position", nullptr};

// Listed in the order of TwistParam, whose values index this table; "Angle" is entry 7 in both.
const std::array kVertexModifierTwistParams{
    NodeParam{.name = "Position", .type = P::Vec3},
    NodeParam{.name = "Rotation", .type = P::Vec3},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Blend Mode", .type = P::Enum, .items = kBlendModeItems},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Twist Axis", .type = P::Vec3, .def = {0.0f, 0.0f, 1.0f}},
    NodeParam{.name = "Angle", .type = P::Float, .min = -10.0f, .max = 10.0f},
};

// The angle and the blend mode are written by the node.
const std::array kVertexModifierTwistRecord{
    RecordField{.width = 12, .param = TwistParam::TwistAxis, .member = "twist_axis"},
    RecordField{.width = 12, .param = TwistParam::Position, .member = "position"},
    RecordField{.width = 12, .param = TwistParam::Radius, .member = "radius"},
    RecordField{.param = TwistParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve"},
    RecordField{.param = TwistParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
};

}  // namespace

// The members of VertexModifierTwistParams, as PackExtra writes them.
constexpr RecordMember kTwistMembers[] = {
    {"transforms.model_inverse", 0, 64},
    {"transforms.model", 64, 64},
    {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64},
    {"transforms.region", 256, 64},
    {"transforms.region_inverse", 320, 64},
    {"twist_axis", 384, 12},
    {"angle", 396, 4},
    {"position", 400, 12},
    {"blend_mode", 412, 4},
    {"radius", 416, 12},
    {"falloff_curve", 428, 4},
    {"inverse_falloff", 432, 4},
};
// The six matrices take 384 bytes; "inverse_falloff" at 432 comes last and ends at 436, the value
// of kTwistRecordBytes.
constexpr RecordLayout kTwistLayout{"VertexModifierTwistParams", kTwistMembers};

const SnippetClass& vertexmodifiertwist_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiertwistfx::kTypeKey,
      .class_name = "vertexmodifiertwistfx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierTwistParams,
      .record = kVertexModifierTwistRecord,
      .record_bytes = kTwistRecordBytes,
      .layout = kTwistLayout,
      .call_template = "\n\n{\n\tvertex_modifier_twist_apply({Name}_params, vtx_input);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/twist_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierTwistParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .transform_block = true,
      // The gizmo moves the region and scales it through "Radius"; it edits no rotation.
      .gizmo = {.position = TwistParam::Position,
                .rotation = -1,
                .scale = TwistParam::Radius,
                .radius = TwistParam::Radius},
  };
  return cls;
}

// 90 degrees give 0.5 and then about 1.5708; the parameter's upper limit of 10 gives about 0.1745.
// The order and precision of the steps decide the last bits of the result, so folding them into
// one factor could change the packed value.
float twist_angle_radians(float degrees) {
  const float half_turns = degrees / 180.0f;
  return static_cast<float>(static_cast<double>(half_turns) * 3.141592653589793);
}

void vertexmodifiertwistfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  record_put_float(rec, "angle", twist_angle_radians(param(TwistParam::Angle)->value[0]));
  // The enum is stored as a float; anything from 1 up packs as 1 and anything below as 0, so the
  // shader sees just two values.
  record_put_int(rec, "blend_mode", param(TwistParam::BlendMode)->value[0] >= 1.0f ? 1 : 0);
}

Matrix vertexmodifiertwistfx::GizmoMatrix() const {
  // Passes "Rotation" explicitly, because the descriptor's gizmo holds -1 in that place.
  return snippet_gizmo_matrix(*param(TwistParam::Position), *param(TwistParam::Rotation));
}
