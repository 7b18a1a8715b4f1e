/*
 * Declares the noise kill modifier through tables: parameters, record fields, member offsets and
 * shader templates, gathered into one SnippetClass. The class also names the parameters that place
 * the gizmo, and the node adds no packing code of its own. Parameter order and record order differ
 * here, so the two are linked by index and member name rather than by position in the table.
 */
#include "fx/particles/particlemodifiernoisekillfx.h"

#include <array>

namespace {

using P = ParamType;
namespace N = NoiseKillParam;

// The order fixes the integer each choice stands for; the closing nullptr ends the list.
const char* const kParticleModifierNoiseKillFalloffItems[] = {"Linear", "Quadratic", "Smoothstep", nullptr};

const std::array kParticleModifierNoiseKillParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff", .type = P::Enum, .items = kParticleModifierNoiseKillFalloffItems},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "noise scale", .type = P::Vec3, .def = {0.001f, 0.001f, 0.001f}},
    NodeParam{.name = "noise kill range", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 1.0f},
};

// Each 12-byte vector is followed by a 4-byte scalar because std140 aligns a vec3 to 16 bytes and
// lets a scalar use the word left over. Falloff therefore comes before Radius, at byte 12,
// although Radius is the earlier parameter.
const std::array kParticleModifierNoiseKillRecord{
    RecordField{.width = 12, .param = N::Position, .member = "position"},
    RecordField{.param = N::Falloff, .pack = FieldPack::EnumInt, .member = "falloff"},
    RecordField{.width = 12, .param = N::Radius, .member = "radius"},
    RecordField{.param = N::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 12, .param = N::NoiseScale, .member = "noise_scale"},
    RecordField{.param = N::NoiseKillRange, .member = "noise_kill_range"},
};

}  // namespace

// The members of ParticleModifierNoiseKill_Params, which the record table names.
constexpr RecordMember kNoiseKillMembers[] = {{"position", 0, 12},     {"falloff", 12, 4},
                                              {"radius", 16, 12},      {"inverse_falloff", 28, 4},
                                              {"noise_scale", 32, 12}, {"noise_kill_range", 44, 4}};
// Three groups of 12 + 4 bytes make the 48 of kNoiseKillRecordBytes, with no padding members
// needed.
constexpr RecordLayout kNoiseKillLayout{"ParticleModifierNoiseKill_Params", kNoiseKillMembers};

const SnippetClass& particlemodifiernoisekill_class() {
  // Built on the first call and shared from then on, so the returned reference stays valid for
  // nodes that hold it.
  static const SnippetClass cls{
      .type_key = particlemodifiernoisekillfx::kTypeKey,
      .class_name = "particlemodifiernoisekillfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierNoiseKillParams,
      .record = kParticleModifierNoiseKillRecord,
      .record_bytes = kNoiseKillRecordBytes,
      .layout = kNoiseKillLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_noise_kill({Name}_params, p, "
          "id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/noise_kill_inl.comp>\n\nlayout (std140, "
          "row_major) buffer {Name}\n{\n\tParticleModifierNoiseKill_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
      .gizmo = {.position = N::Position, .scale = N::Radius},
  };
  return cls;
}
