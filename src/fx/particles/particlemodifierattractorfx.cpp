/*
 * Feeds the attractor shader a 20-byte record made from two sources. Radius and velocity are
 * copied from their parameters by the packing table, while PackExtra writes the position from the
 * request's matrix. The snippet calls the modifier for live particles only.
 */
#include "fx/particles/particlemodifierattractorfx.h"

#include <array>

namespace {

using P = ParamType;

const std::array kParticleModifierAttractorParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Float, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Velocity", .type = P::Float, .def = {1.0f}, .min = -500.0f, .max = 500.0f, .keyable = true},
};

// Position has no entry: copying the parameter would lose movement that the matrix takes from the
// scene hierarchy.
const std::array kParticleModifierAttractorRecord{
    RecordField{.param = AttractorParam::Radius, .member = "radius"},
    RecordField{.param = AttractorParam::Velocity, .member = "velocity"},
};

}  // namespace

// The members of ParticleModifierAttractor_Params, as PackExtra writes them.
constexpr RecordMember kAttractorMembers[] = {
    {"position", 0, 12},
    {"radius", 12, 4},
    {"velocity", 16, 4},
};
// The 12-byte position and the 4-byte radius fill the first 16 bytes, which puts velocity at
// offset 16.
constexpr RecordLayout kAttractorLayout{"ParticleModifierAttractor_Params", kAttractorMembers};

const SnippetClass& particlemodifierattractor_class() {
  static const SnippetClass cls{
      .type_key = particlemodifierattractorfx::kTypeKey,
      .class_name = "particlemodifierattractorfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierAttractorParams,
      .record = kParticleModifierAttractorRecord,
      .record_bytes = kAttractorRecordBytes,
      .layout = kAttractorLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_attractor({Name}_params, "
          "modifier_factor, lifecycle_params, p, id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/attractor_inl.comp>\n\nlayout (std140, row_major) "
          "buffer {Name}\n{\n\tParticleModifierAttractor_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = AttractorParam::Position},
  };
  return cls;
}

void particlemodifierattractorfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  // Without a matrix, the position in the record is left as it was.
  if (!model) return;
  // The matrix is row-major, so its translation is the fourth element of each row.
  const float position[3] = {model->m[3], model->m[7], model->m[11]};
  record_put_floats(rec, "position", position, 3);
}
