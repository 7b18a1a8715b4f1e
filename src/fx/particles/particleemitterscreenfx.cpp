/*
 * Defines an emitter that reuses the primitive emitter's record layout and shader include but
 * calls its own emit function. It has fewer parameters, none of them keyable, and its class names
 * no gizmo parameters. The tables feed the SnippetClass that the node's constructor passes to its
 * base.
 */
#include "fx/particles/particleemitterscreenfx.h"

#include <array>

#include "fx/particles/particleemitterprimitivefx.h"

namespace {

using P = ParamType;

// The order follows EmitterScreenParam, which is not interchangeable with the primitive emitter's
// enum: index 0 is the emission rate here and the radius there.
const std::array kParticleEmitterScreenParams{
    NodeParam{.name = "emission rate", .type = P::Float, .def = {500.0f}, .min = 0.0f, .max = 10000.0f},
    NodeParam{.name = "size", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "lifetime", .type = P::Float, .def = {10.0f}, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "lifetime randomness", .type = P::Float, .def = {0.2f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "seed", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
};

// "perimeter_only" and "primitive" stay zero.
const std::array kParticleEmitterScreenRecord{
    RecordField{.width = 16, .param = EmitterScreenParam::Color, .member = "color"},
    RecordField{.param = EmitterScreenParam::Lifetime, .member = "lifetime"},
    RecordField{.param = EmitterScreenParam::LifetimeRandomness, .member = "lifetime_randomness"},
    RecordField{.param = EmitterScreenParam::Seed, .member = "seed"},
};

}  // namespace

// The snippet's budget works by counting down: with pending at 1, one dead particle reads 1 and
// emits, and those after it read 0 or less and do nothing.
const SnippetClass& particleemitterscreen_class() {
  static const SnippetClass cls{
      .type_key = particleemitterscreenfx::kTypeKey,
      .class_name = "particleemitterscreenfx",
      .kind = kSnippetKindParticle,
      .params = kParticleEmitterScreenParams,
      .record = kParticleEmitterScreenRecord,
      .record_bytes = kEmitterRecordBytes,
      .layout = kEmitterPrimitiveLayout,
      .call_template =
          "\n\n{\n\tif (!prt_is_alive(p.state))\n\t{\n\t\tint pending = atomicAdd({Name}_params.pending, "
          "-1);\n\t\tif (pending > 0)\n\t\t{\n\t\t\tparticle_emitter_screen_emit({Name}_params, "
          "lifecycle_params, p, id);\n\t\t}\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/emitters/primitive_emitter_inl.comp>\n\nlayout (std140, row_major) "
          "buffer {Name}\n{\n\tParticleEmitterPrimitive_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
