/*
 * Selects one of two curl noise calls and fills the record they share. CallTemplate reads "Fast"
 * to choose the shader text, and OnCvarChanged stores the new choice in the node's record before
 * telling the consumers. The other parameters leave the call text as it is. PackExtra takes the
 * position from the request's matrix, while the radius still comes from its parameter.
 */
#include "fx/particles/particlemodifiercurlfx.h"

#include <array>

#include "engine/graph/graph_manager.h"

namespace {

using P = ParamType;

const char* const kParticleModifierCurlFalloffItems[] = {"Linear", "Quadratic", "Smoothstep", nullptr};

const std::array kParticleModifierCurlParams{
    NodeParam{.name = "Position", .type = P::Vec3},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Falloff", .type = P::Enum, .items = kParticleModifierCurlFalloffItems},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "noise scale", .type = P::Vec3, .def = {0.001f, 0.001f, 0.001f}},
    NodeParam{.name = "noise speed", .type = P::Float, .def = {0.01f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "strength", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Fast", .type = P::Bool},
};

// Position is left to PackExtra, and Fast has no entry because it selects shader text and is not a
// record value.
const std::array kParticleModifierCurlRecord{
    RecordField{.param = CurlParam::Falloff, .pack = FieldPack::EnumInt, .member = "falloff"},
    RecordField{.width = 12, .param = CurlParam::Radius, .member = "radius"},
    RecordField{.param = CurlParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 12, .param = CurlParam::Strength, .member = "strength"},
    RecordField{.param = CurlParam::NoiseSpeed, .member = "noise_speed"},
    RecordField{.width = 12, .param = CurlParam::NoiseScale, .member = "noise_scale"},
};

constexpr const char* kCallNormal =
    "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_curl({Name}_params, lifecycle_params, "
    "modifier_factor, p, id);\n\t}\n}\n\n";
// Takes the same arguments as the normal call, so both work with the one params block.
constexpr const char* kCallFast =
    "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_curl_fast({Name}_params, lifecycle_params, "
    "modifier_factor, p, id);\n\t}\n}\n\n";

}  // namespace

// The members of ParticleModifierCurl_Params, as PackExtra writes them.
constexpr RecordMember kCurlMembers[] = {
    {"position", 0, 12},  {"falloff", 12, 4},     {"radius", 16, 12},      {"inverse_falloff", 28, 4},
    {"strength", 32, 12}, {"noise_speed", 44, 4}, {"noise_scale", 48, 12},
};
// Each 12-byte vector starts on a multiple of 16, and a scalar fills the gap behind the first
// three; noise_scale ends the record at byte 60.
constexpr RecordLayout kCurlLayout{"ParticleModifierCurl_Params", kCurlMembers};

const SnippetClass& particlemodifiercurl_class() {
  static const SnippetClass cls{
      .type_key = particlemodifiercurlfx::kTypeKey,
      .class_name = "particlemodifiercurlfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierCurlParams,
      .record = kParticleModifierCurlRecord,
      .record_bytes = kCurlRecordBytes,
      .layout = kCurlLayout,
      .call_template = kCallNormal,
      .params_template =
          "\n\n#include <shaders/particles/modifiers/curl_inl.comp>\n\nlayout (scalar, row_major) "
          "uniform {Name}\n{\n\tParticleModifierCurl_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = CurlParam::Position, .scale = CurlParam::Radius},
  };
  return cls;
}

// A missing parameter counts as off. Both results are string literals, so the pointer stays valid
// for the whole run.
const char* particlemodifiercurlfx::CallTemplate() const {
  const Cvar* fast = param(CurlParam::Fast);
  return fast && record_bool(*fast) ? kCallFast : kCallNormal;
}

void particlemodifiercurlfx::OnCvarChanged(Cvar* cvar) {
  // Parameters are compared by address. The null test comes first, or a null cvar would match a
  // missing parameter.
  if (!cvar || cvar != param(CurlParam::Fast)) return;
  // This must precede the notification, or a consumer could rebuild with the former text.
  record.call_template = CallTemplate();
  if (output) notify_output_consumers(output->id);
}

void particlemodifiercurlfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  // Without a matrix, the position already in the record stays.
  if (!model) return;
  const float position[3] = {model->m[3], model->m[7], model->m[11]};
  record_put_floats(rec, "position", position, 3);
}
