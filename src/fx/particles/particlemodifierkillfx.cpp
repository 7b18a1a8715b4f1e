/*
 * Describes a kill modifier as static data, with no per-node code. One table declares the four
 * float parameters, a second maps each onto a named record member, a third gives the members' byte
 * offsets, and two templates hold the shader text. particlemodifierkill_class() joins them into
 * the one SnippetClass that every node of this type passes to its base. The tables meet only
 * through parameter indices and member names, so a change to one must be carried into the others.
 */
#include "fx/particles/particlemodifierkillfx.h"

#include <array>

namespace {

using P = ParamType;
namespace K = KillParam;

// Kept in the order of the KillParam enum, since the record table picks parameters by those
// indices.
const std::array kParticleModifierKillParams{
    NodeParam{.name = "Factor Base", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Factor Range", .type = P::Float, .def = {0.01f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Min Lifetime", .type = P::Float, .def = {0.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Max Lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 100.0f},
};

const std::array kParticleModifierKillRecord{
    RecordField{.param = K::FactorBase, .member = "factor_base"},
    RecordField{.param = K::FactorRange, .member = "factor_range"},
    RecordField{.param = K::MinLifetime, .member = "min_lifetime"},
    RecordField{.param = K::MaxLifetime, .member = "max_lifetime"},
};

}  // namespace

// The members of ParticleModifierKill_Params, which the record table names.
constexpr RecordMember kKillMembers[] = {
    {"factor_base", 0, 4}, {"factor_range", 4, 4}, {"min_lifetime", 8, 4}, {"max_lifetime", 12, 4}};
// Four 4-byte floats at 0, 4, 8 and 12 fill the 16 bytes of kKillRecordBytes exactly; std140
// spaces scalar members the same way.
constexpr RecordLayout kKillLayout{"ParticleModifierKill_Params", kKillMembers};

const SnippetClass& particlemodifierkill_class() {
  static const SnippetClass cls{
      .type_key = particlemodifierkillfx::kTypeKey,
      .class_name = "particlemodifierkillfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierKillParams,
      .record = kParticleModifierKillRecord,
      .record_bytes = kKillRecordBytes,
      .layout = kKillLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_kill({Name}_params, "
          "modifier_factor, p, id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/kill_inl.comp>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tParticleModifierKill_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
