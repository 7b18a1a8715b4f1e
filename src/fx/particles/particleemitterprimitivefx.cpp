#include "fx/particles/particleemitterprimitivefx.h"

#include <array>

namespace {

using P = ParamType;
namespace E = EmitterPrimitiveParam;

const char* const kPrimitiveItems[] = {"Sphere", "Cube", nullptr};

const std::array kParams{
    NodeParam{.name = "radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "position", .type = P::Vec3, .keyable = true},
    NodeParam{
        .name = "emission rate", .type = P::Float, .def = {500.0f}, .min = 0.0f, .max = 10000.0f, .keyable = true},
    NodeParam{.name = "size", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "primitive", .type = P::Enum, .items = kPrimitiveItems},
    NodeParam{.name = "lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "lifetime randomness", .type = P::Float, .def = {0.2f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "seed", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "perimeter only", .type = P::Bool},
};

const std::array kRecord{
    RecordField{64, 16, E::Color, FieldPack::Floats},
    RecordField{92, 4, E::PerimeterOnly, FieldPack::BoolInt},
    RecordField{96, 4, E::Primitive, FieldPack::EnumInt},
    RecordField{100, 4, E::Lifetime, FieldPack::Floats},
    RecordField{104, 4, E::LifetimeRandomness, FieldPack::Floats},
    RecordField{112, 4, E::Seed, FieldPack::Floats},
};

}  // namespace

const SnippetClass& particleemitterprimitive_class() {
  static const SnippetClass cls{
      .type_key = particleemitterprimitivefx::kTypeKey,
      .class_name = "particleemitterprimitivefx",
      .kind = kSnippetKindParticle,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kEmitterRecordBytes,
      .call_template =
          "\n\n{\n\tif (!prt_is_alive(p.state))\n\t{\n\t\tint pending = atomicAdd({Name}_params.pending, "
          "-1);\n\t\tif (pending > 0)\n\t\t{\n\t\t\tparticle_emitter_primitive_emit({Name}_params, "
          "lifecycle_params, p, id);\n\t\t}\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/emitters/primitive_emitter_inl.comp>\n\nlayout (std140, row_major) "
          "buffer {Name}\n{\n\tParticleEmitterPrimitive_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = E::Position, .rotation = E::Rotation, .scale = E::Radius},
  };
  return cls;
}

int32_t particleemitterprimitivefx::GizmoBounds(float bounds[6]) const {
  const Cvar* primitive = param(EmitterPrimitiveParam::Primitive);
  if (primitive && record_enum(*primitive) >= 1) {
    for (int i = 0; i < 3; ++i) {
      bounds[i] = -0.5f;
      bounds[3 + i] = 0.5f;
    }
    return 0;
  }
  return ParticleEmitterNode::GizmoBounds(bounds);
}
