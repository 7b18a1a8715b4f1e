#include "fx/particles/particlemodifierkillfx.h"

#include <array>

namespace {

using P = ParamType;
namespace K = KillParam;

const std::array kParticleModifierKillParams{
    NodeParam{.name = "Factor Base", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Factor Range", .type = P::Float, .def = {0.01f}, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Min Lifetime", .type = P::Float, .def = {0.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Max Lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 100.0f},
};

const std::array kParticleModifierKillRecord{
    RecordField{0, 4, K::FactorBase, FieldPack::Floats},
    RecordField{4, 4, K::FactorRange, FieldPack::Floats},
    RecordField{8, 4, K::MinLifetime, FieldPack::Floats},
    RecordField{12, 4, K::MaxLifetime, FieldPack::Floats},
};

}  // namespace

const SnippetClass& particlemodifierkill_class() {
  static const SnippetClass cls{
      .type_key = particlemodifierkillfx::kTypeKey,
      .class_name = "particlemodifierkillfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierKillParams,
      .record = kParticleModifierKillRecord,
      .record_bytes = kKillRecordBytes,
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
