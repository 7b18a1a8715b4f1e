/*
 * Describes an emitter node to the snippet system: its parameters, how they are packed into the
 * record, and the shader text run for each particle. The tables feed one shared SnippetClass,
 * which the node's constructor passes to its base. The packing table holds just the members copied
 * straight from a parameter; model, half_size, emission_count and pending have no entry in it.
 */
#include "fx/particles/particleemitterprimitivefx.h"

#include <array>

namespace {

using P = ParamType;

// The position in the list is the value GizmoBounds tests, Sphere 0 and Cube 1, so the order
// matters; nullptr ends the list.
const char* const kParticleEmitterPrimitivePrimitiveItems[] = {"Sphere", "Cube", nullptr};

// Entries must keep the order of EmitterPrimitiveParam, since the record table, the gizmo and the
// constructor name parameters by those indexes.
const std::array kParticleEmitterPrimitiveParams{
    NodeParam{.name = "radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "position", .type = P::Vec3, .keyable = true},
    NodeParam{
        .name = "emission rate", .type = P::Float, .def = {500.0f}, .min = 0.0f, .max = 10000.0f, .keyable = true},
    NodeParam{.name = "size", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "primitive", .type = P::Enum, .items = kParticleEmitterPrimitivePrimitiveItems},
    NodeParam{.name = "lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "lifetime randomness", .type = P::Float, .def = {0.2f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "seed", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "perimeter only", .type = P::Bool},
};

const std::array kParticleEmitterPrimitiveRecord{
    RecordField{.width = 16, .param = EmitterPrimitiveParam::Color, .member = "color"},
    RecordField{.param = EmitterPrimitiveParam::PerimeterOnly, .pack = FieldPack::BoolInt, .member = "perimeter_only"},
    RecordField{.param = EmitterPrimitiveParam::Primitive, .pack = FieldPack::EnumInt, .member = "primitive"},
    RecordField{.param = EmitterPrimitiveParam::Lifetime, .member = "lifetime"},
    RecordField{.param = EmitterPrimitiveParam::LifetimeRandomness, .member = "lifetime_randomness"},
    RecordField{.param = EmitterPrimitiveParam::Seed, .member = "seed"},
};

}  // namespace


const SnippetClass& particleemitterprimitive_class() {
  // atomicAdd returns the value before the subtraction. With pending at 2, the first two dead
  // particles read 2 and 1 and emit, and the third reads 0 and does not. The block is a buffer,
  // not a uniform, because the shader writes to it.
  static const SnippetClass cls{
      .type_key = particleemitterprimitivefx::kTypeKey,
      .class_name = "particleemitterprimitivefx",
      .kind = kSnippetKindParticle,
      .params = kParticleEmitterPrimitiveParams,
      .record = kParticleEmitterPrimitiveRecord,
      .record_bytes = kEmitterRecordBytes,
      .layout = kEmitterPrimitiveLayout,
      .call_template =
          "\n\n{\n\tif (!prt_is_alive(p.state))\n\t{\n\t\tint pending = atomicAdd({Name}_params.pending, "
          "-1);\n\t\tif (pending > 0)\n\t\t{\n\t\t\tparticle_emitter_primitive_emit({Name}_params, "
          "lifecycle_params, p, id);\n\t\t}\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/emitters/primitive_emitter_inl.comp>\n\nlayout (std140, row_major) "
          "buffer {Name}\n{\n\tParticleEmitterPrimitive_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = EmitterPrimitiveParam::Position,
                .rotation = EmitterPrimitiveParam::Rotation,
                .scale = EmitterPrimitiveParam::Radius},
  };
  return cls;
}

int32_t particleemitterprimitivefx::GizmoBounds(float bounds[6]) const {
  const Cvar* primitive = param(EmitterPrimitiveParam::Primitive);
  if (primitive && record_enum(*primitive) >= 1) {
    // The first three floats are the minimum corner, the last three the maximum.
    for (int i = 0; i < 3; ++i) {
      bounds[i] = -0.5f;
      bounds[3 + i] = 0.5f;
    }
    return 0;
  }
  return ParticleEmitterNode::GizmoBounds(bounds);
}
