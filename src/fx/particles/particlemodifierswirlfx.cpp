/*
 * Combines table-driven packing with values that have to be computed. The record table covers the
 * members that come from a single parameter, while PackExtra fills in position, angular velocity,
 * time step and axis. Both address members by name through kSwirlLayout, which is what ties them
 * to the shader's struct.
 */
#include "fx/particles/particlemodifierswirlfx.h"

#include <array>

namespace {

using P = ParamType;
namespace S = SwirlParam;

const std::array kParticleModifierSwirlParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Angle", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Angle Randomness", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Velocity", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{
        .name = "Velocity Randomness", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f, .keyable = true},
};

// Holds six of the layout's twelve members. Four more are written by PackExtra and the last two
// are padding, so a new member needs a writer in one of the two places.
const std::array kParticleModifierSwirlRecord{
    RecordField{.param = S::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve_row"},
    RecordField{.width = 12, .param = S::Radius, .member = "radius"},
    RecordField{.param = S::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.param = S::VelocityRandomness, .member = "velocity_randomness"},
    RecordField{.param = S::AngleRandomness, .member = "angle_randomness"},
    RecordField{.width = 12, .param = S::Scale, .member = "scale"},
};

}  // namespace

// The members of ParticleModifierSwirl_Params, as PackExtra writes them.
constexpr RecordMember kSwirlMembers[] = {
    {"position", 0, 12},
    {"falloff_curve_row", 12, 4},
    {"radius", 16, 12},
    {"inverse_falloff", 28, 4},
    {"angular_velocity", 32, 4},
    {"velocity_randomness", 36, 4},
    {"time_step", 40, 4},
    {"angle_randomness", 44, 4},
    {"axis", 48, 12},
    {"pad0", 60, 4},
    {"scale", 64, 12},
    {"pad1", 76, 4},
};
// pad0 fills the word after "axis" so that "scale" starts at 64, a multiple of 16 as std140 asks
// of a vec3; pad1 completes the 80 bytes of kSwirlRecordBytes.
constexpr RecordLayout kSwirlLayout{"ParticleModifierSwirl_Params", kSwirlMembers};

const SnippetClass& particlemodifierswirl_class() {
  static const SnippetClass cls{
      .type_key = particlemodifierswirlfx::kTypeKey,
      .class_name = "particlemodifierswirlfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierSwirlParams,
      .record = kParticleModifierSwirlRecord,
      .record_bytes = kSwirlRecordBytes,
      .layout = kSwirlLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_swirl({Name}_params, "
          "lifecycle_params, modifier_factor, p, id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/swirl_inl.comp>\n\nlayout (std140, row_major) "
          "buffer {Name}\n{\n\tParticleModifierSwirl_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = S::Position, .scale = S::Radius},
  };
  return cls;
}

// Each value is written only when its source exists: with a null matrix this method leaves
// "position" untouched.
void particlemodifierswirlfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  if (model) {
    // The matrix is row-major with the translation in its fourth column, hence the elements 3, 7
    // and 11.
    const float position[3] = {model->m[3], model->m[7], model->m[11]};
    record_put_floats(rec, "position", position, 3);
  }
  if (const Cvar* velocity = param(S::Velocity)) {
    // The parameter is in degrees: 90 becomes about 1.5708. The product is formed in double and
    // narrowed once at the end.
    const double radians = static_cast<double>(velocity->value[0]) * 3.141592653589793 / 180.0;
    record_put_float(rec, "angular_velocity", static_cast<float>(radians));
  }
  record_put_float(rec, "time_step", step_delta);
  if (const Cvar* angle = param(S::Angle)) {
    const Matrix r = matrix_from_euler(angle->value[0], angle->value[1], angle->value[2]);
    // The third column of a rotation is where it sends +z, already at unit length. With all angles
    // zero the axis is (0, 0, 1).
    const float axis[3] = {r.m[2], r.m[6], r.m[10]};
    record_put_floats(rec, "axis", axis, 3);
  }
}
