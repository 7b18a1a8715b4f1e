/*
 * Describes a modifier whose whole shader side is written in its own templates. The record table
 * packs the five parameters, and the node's PackExtra adds the step's delta as the sixth member.
 * The member offsets and the struct in the parameter template describe the same 48 bytes, so they
 * have to be edited together.
 */
#include "fx/particles/particlemodifiervelocityfx.h"

#include <array>

namespace {

using P = ParamType;
namespace V = VelocityParam;

const char* const kParticleModifierVelocityFalloffItems[] = {"Linear", "Quadratic", "Smoothstep", nullptr};

const std::array kParticleModifierVelocityParams{
    NodeParam{.name = "Position", .type = P::Vec3},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Falloff", .type = P::Enum, .items = kParticleModifierVelocityFalloffItems},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Velocity", .type = P::Vec3},
};

// "time_step" is absent because it is no parameter; it takes the word at 44, behind the velocity
// vector.
const std::array kParticleModifierVelocityRecord{
    RecordField{.width = 12, .param = V::Position, .member = "position"},
    RecordField{.param = V::Falloff, .pack = FieldPack::EnumInt, .member = "falloff_mode"},
    RecordField{.width = 12, .param = V::Radius, .member = "radius"},
    RecordField{.param = V::InverseFalloff, .pack = FieldPack::BoolInt, .member = "falloff_inverse"},
    RecordField{.width = 12, .param = V::Velocity, .member = "velocity"},
};

}  // namespace

// The members of "{Name}Params", as PackExtra writes them.
constexpr RecordMember kVelocityMembers[] = {
    {"position", 0, 12},        {"falloff_mode", 12, 4}, {"radius", 16, 12},
    {"falloff_inverse", 28, 4}, {"velocity", 32, 12},    {"time_step", 44, 4},
};

const SnippetClass& particlemodifiervelocity_class() {
  // The struct name carries the {Name} placeholder, in the layout as in the template, so each node
  // gets a struct of its own. In the call, a velocity of (0, 2, 0) with a time step of 0.5 and a
  // factor of 0.25 moves a particle by 0.25 along y.
  static const SnippetClass cls{
      .type_key = particlemodifiervelocityfx::kTypeKey,
      .class_name = "particlemodifiervelocityfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierVelocityParams,
      .record = kParticleModifierVelocityRecord,
      .record_bytes = kVelocityRecordBytes,
      .layout = {"{Name}Params", kVelocityMembers},
      .call_template =
          "\n\n{\n\tvec3 modifier_position = {Name}_params.position;\n\tp.pos += {Name}_params.velocity * "
          "lifecycle_params.time_step * modifier_factor.factor;\n}\n\n",
      .params_template =
          "\n\nstruct {Name}Params\n{\n\tvec3 position;\n\tint falloff_mode;\n\tvec3 radius;\n\tint "
          "falloff_inverse;\n\tvec3 velocity;\n\tfloat time_step;\n};\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\t{Name}Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = V::Position, .scale = V::Radius},
  };
  return cls;
}
