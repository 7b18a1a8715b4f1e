/*
 * Turns a component's surfaces into a particle emission budget and publishes the GLSL snippet that
 * spends it. Process fetches the source's surface ids, works out how many particles this frame
 * owes, packs that into the params buffer and then republishes the record. The record carries two
 * text templates plus the bindings and inline code of the connected modifier factors. On the GPU,
 * dead slots race for the budget through an atomic counter in that same buffer, so the CPU has to
 * write the counter afresh before a step. The budget and surface range must be settled before
 * packing, because PackExtra reads them from the node.
 */
#include "fx/particles/particleemittergeometryfx.h"

#include <fmt/format.h>

#include <array>

#include "engine/api/grd_buffer.h"
#include "engine/graph/graph_manager.h"
#include "engine/renderer/ui_requests.h"

namespace {

using P = ParamType;

// The item's index is what the record stores, through FieldPack::EnumInt, so reordering the items
// changes what saved values and the shader mean by a number. The null ends the list.
const char* const kParticleEmitterGeometryFalloffItems[] = {"Linear", "Quadratic", "Smoothstep", nullptr};

// The entries stand in the order of the EmitterGeometryParam enum, which the record table and the
// param() calls use as the index. Inserting an entry here without the matching enumerator shifts
// every later parameter by one.
const std::array kParticleEmitterGeometryParams{
    NodeParam{.name = "Area Constrained", .type = P::Bool},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff", .type = P::Enum, .items = kParticleEmitterGeometryFalloffItems},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "emission rate", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "lifetime", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "lifetime randomness", .type = P::Float, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "seed", .type = P::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "surface distance", .type = P::Float, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "transfer alpha to modifier factor", .type = P::Bool},
};

// Members copied straight from a parameter. The emission rate is absent because the shader gets
// the budget derived from it; that budget and the surface range are written by PackExtra.
const std::array kParticleEmitterGeometryRecord{
    RecordField{
        .param = EmitterGeometryParam::AreaConstrained, .pack = FieldPack::BoolInt, .member = "area_constrained"},
    RecordField{.width = 12, .param = EmitterGeometryParam::Position, .member = "position"},
    RecordField{.param = EmitterGeometryParam::Falloff, .pack = FieldPack::EnumInt, .member = "falloff"},
    RecordField{.width = 12, .param = EmitterGeometryParam::Radius, .member = "radius"},
    RecordField{.param = EmitterGeometryParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 16, .param = EmitterGeometryParam::Color, .member = "color"},
    RecordField{.param = EmitterGeometryParam::Lifetime, .member = "lifetime"},
    RecordField{.param = EmitterGeometryParam::LifetimeRandomness, .member = "lifetime_randomness"},
    RecordField{.param = EmitterGeometryParam::Seed, .member = "seed"},
    RecordField{.param = EmitterGeometryParam::SurfaceDistance, .member = "surface_distance"},
    RecordField{.param = EmitterGeometryParam::TransferAlphaToModifierFactor,
                .pack = FieldPack::BoolInt,
                .member = "transfer_alpha_to_modifier_factor"},
};

// A dead slot takes a ticket by decrementing `pending`, and atomicAdd returns the value before the
// decrement. With a budget of 3, three dead slots read 3, 2 and 1 and emit, while the fourth reads
// 0 and stays dead. The counter goes on below zero after that, which is harmless to the test and
// is overwritten by the next upload. The ticket is also passed to the emit function.
constexpr const char* kParticleEmitterGeometryCallTemplate =
    "\n\n{\n\tif (!prt_is_alive(p.state))\n\t{\n\t\tint pending = atomicAdd({Name}_params.pending, -1);\n"
    "\t\tif (pending > 0)\n\t\t{\n\t\t\t// Need a version for each emitter:(\n"
    "\t\t\tparticle_emitter_geometry_emit_{Name}({Name}_params, modifier_factor, p, id, pending);\n"
    "\t\t}\n\t}\n}\n\n";

// The two name macros are defined ahead of the include and undefined at the end, so a second
// emitter in the same program can define its own and get its own pair of functions from the
// repeated include. The factor code is inlined into the evaluate function, where it changes the
// local `modifier_factor` that is returned. The block is a storage buffer because the call
// template decrements `pending` in it.
constexpr const char* kParticleEmitterGeometryParamsTemplate =
    "\n\n#include <shaders/geometry_partitioning/raytrace_buffers.glsl>\n"
    "#include <shaders/geometry_partitioning/raytrace_commons.glsl>\n"
    "// Need to do these kinds of gymnastics because substitution has to happen before the inlining\n"
    "#define PARTICLE_EMITTER_GEOMETRY_EMIT_NAME particle_emitter_geometry_emit_{Name}\n"
    "#define PARTICLE_EMITTER_GEOMETRY_EMIT_EVALUATE_MODIFIER_NAME "
    "particle_emitter_geometry_emit_evaluate_modifier_{Name}\n"
    "\n// Need to include it here instead of the _inl file because of the substitution\n"
    "#ifdef INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_{Name}\n"
    "#inline <INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_{Name}>\n#endif\n\n"
    "// Need to include it here instead of the _inl file because of the substitution\n"
    "ModifierFactor PARTICLE_EMITTER_GEOMETRY_EMIT_EVALUATE_MODIFIER_NAME(ModifierFactor modifier_factor)\n"
    "{\n\tCoordinateSystemTrasforms cs_transforms;\n"
    "\tcs_transforms.mat_local_to_model     = mat_identity();\n"
    "\tcs_transforms.mat_local_to_instance  = mat_identity();\n"
    "\tcs_transforms.mat_local_to_model_inv = mat_identity();\n\n"
    "#ifdef INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_{Name}\n"
    "#inline <INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_{Name}>\n#endif\n"
    "\treturn modifier_factor;\n}\n\n// HACK!\n"
    "#include_multiple <shaders/emitters/geometry_emitter_inl.comp>\n\n"
    "layout (std140, row_major) buffer {Name}\n{\n\tParticleEmitterGeometry_Params {Name}_params;\n};\n\n"
    "#undef PARTICLE_EMITTER_GEOMETRY_EMIT_NAME\n"
    "#undef PARTICLE_EMITTER_GEOMETRY_EMIT_EVALUATE_MODIFIER_NAME\n\n";

// The factor record published on an output pin id of the current project: kind 22
// with a params buffer, else null.
const ModifierResource* factor_record(int32_t pin_id) {
  // Connections are kept as pin ids, so the owner is looked up on each call, and an id without an
  // owner ends here before its pin is read.
  if (!component_find_by_pin(pin_id)) return nullptr;
  const OutputPin* pin = output_pin_find(pin_id);
  if (!pin || !pin->record || pin->record->type != ResourceType::ModifierFactor) return nullptr;
  // The cast relies on the type test above; a record of another type must not get this far.
  const auto* record = static_cast<const ModifierResource*>(pin->record);
  return record->params_buffer ? record : nullptr;
}

// Templates, the params buffer as the extra binding "{Name}", and the factor chain
// with its bindings and two inline blocks; the record's own params buffer null.
void publish_emitter(particleemittergeometryfx* node) {
  // Rebuilds the record from empty maps, so a factor that has left "mf" leaves neither a binding
  // nor shader text behind.
  ParticleModifierResource& record = node->record;
  record.params_buffer = nullptr;
  record.call_template = kParticleEmitterGeometryCallTemplate;
  record.params_template = kParticleEmitterGeometryParamsTemplate;
  record.extra_bindings.clear();
  record.extra_inline_blocks.clear();
  record.extra_texture_bindings.clear();
  // Without a created GPU buffer the "{Name}" binding is simply left out, as happens if the record
  // is published before the first upload.
  if (node->params_buffer && node->params_buffer->id != 0) {
    record.extra_bindings["{Name}"] = buffer_binding_whole(node->params_buffer);
  }
  ShaderText params_block;
  ShaderText transform_block;
  if (node->mf_input) {
    const std::vector<int32_t>& entries = node->mf_input->connections;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ModifierResource* factor = factor_record(entries[i]);
      if (!factor) continue;
      // The doubled braces come out as literal ones, so entry 2 gives "{Name}_2", and the
      // remaining "{Name}" is replaced later with the emitter's own name. The index counts skipped
      // entries too: if entry 1 has no usable factor, the names are _0 and _2.
      const std::string name = fmt::format("{{Name}}_{0}", i);
      // Declared as storage blocks: the software driver's compiler has failed on
      // stages whose branches read the fourth and later uniform block.
      params_block += snippet_replace_name(snippet_params_as_storage(factor->params_template), name);
      // The call text, the params text and the binding key must share one name, or the factor's
      // code would refer to a block that nothing is bound to.
      transform_block += snippet_replace_name(factor->call_template, name);
      record.extra_bindings[name] = buffer_binding_whole(factor->params_buffer);
    }
  }
  // Both blocks are set even when no factor is connected; they are then empty and the evaluate
  // function returns its argument unchanged.
  record.extra_inline_blocks[kGeometryEmitterParamsBlock] = std::move(params_block);
  record.extra_inline_blocks[kGeometryEmitterTransformBlock] = std::move(transform_block);
}

}  // namespace

// The members of ParticleEmitterGeometry_Params, as PackExtra writes them.
constexpr RecordMember kEmitterGeometryMembers[] = {
    {"area_constrained", 0, 4},
    {"pad0", 4, 4},
    {"pad1", 8, 4},
    {"pad2", 12, 4},
    {"position", 16, 12},
    {"falloff", 28, 4},
    {"radius", 32, 12},
    {"inverse_falloff", 44, 4},
    {"color", 48, 16},
    {"lifetime", 64, 4},
    {"lifetime_randomness", 68, 4},
    {"emission_count", 72, 4},
    {"seed", 76, 4},
    {"surface_distance", 80, 4},
    {"pending", 84, 4},
    {"first_surface", 88, 4},
    {"surface_count", 92, 4},
    {"transfer_alpha_to_modifier_factor", 96, 4},
};
// The offsets follow std140: a vec3 starts on a multiple of 16 and a scalar may fill the 4 bytes
// behind it, as `falloff` at 28 does after `position` at 16. The last member ends at 96 + 4 = 100,
// which must stay equal to kGeometryEmitterRecordBytes.
constexpr RecordLayout kEmitterGeometryLayout{"ParticleEmitterGeometry_Params", kEmitterGeometryMembers};

const SnippetClass& particleemittergeometry_class() {
  // Built on the first call and shared by the emitters of this type, which receive it by reference
  // in their constructor.
  static const SnippetClass cls{
      .type_key = particleemittergeometryfx::kTypeKey,
      .class_name = "particleemittergeometryfx",
      .kind = kSnippetKindParticle,
      .params = kParticleEmitterGeometryParams,
      .record = kParticleEmitterGeometryRecord,
      .record_bytes = kGeometryEmitterRecordBytes,
      .layout = kEmitterGeometryLayout,
      .call_template = kParticleEmitterGeometryCallTemplate,
      .params_template = kParticleEmitterGeometryParamsTemplate,
      .update = SnippetUpdate::Direct,
      .gizmo = {.position = EmitterGeometryParam::Position, .scale = EmitterGeometryParam::Radius},
  };
  return cls;
}

particleemittergeometryfx::particleemittergeometryfx(const std::string& node_name)
    : ParticleSnippetNode(particleemittergeometry_class(), node_name) {
  mf_input = component_add_input(this, "mf", {ResourceType::ModifierFactor}, 1);
  source_input = component_add_input(this, "fx_ent", {ResourceType::Component}, 0);
  // Comes after the inputs are added because publishing walks `mf_input`; it gives the record its
  // templates before the first Process.
  publish_emitter(this);
}

// The pointers are filled in whatever the result, so the caller has to go by the return value.
// Rotation is null because the region has no such parameter.
bool particleemittergeometryfx::GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) {
  *position = param(EmitterGeometryParam::Position);
  *rotation = nullptr;
  *scale = param(EmitterGeometryParam::Radius);
  return cvar_on(param(EmitterGeometryParam::AreaConstrained));
}

Matrix particleemittergeometryfx::GizmoMatrix() const {
  // Stands in for a parameter that cannot be found, so the matrix is built without dereferencing
  // null.
  static const Cvar zero;
  const Cvar* position = param(EmitterGeometryParam::Position);
  const Cvar* radius = param(EmitterGeometryParam::Radius);
  return position_scale_matrix(position ? *position : zero, radius ? *radius : zero);
}

// Publishes again with the connections present after loading, without waiting for the next
// Process.
void particleemittergeometryfx::ConfigurationLoaded() { publish_emitter(this); }

void particleemittergeometryfx::OnInputChanged(int) {
  if (output) notify_output_consumers(output->id);
}

EngineComponent* particle_emitter_geometry_source(const particleemittergeometryfx* node) {
  if (!node->source_input || node->source_input->connections.empty()) return nullptr;
  return component_find_by_pin(node->source_input->connections.front());
}

void particleemittergeometryfx::Process(RenderPassRequestList* requests, Timestep timestep) {
  step_delta = timestep.delta;
  std::vector<int32_t> surfaces;
  if (EngineComponent* source = particle_emitter_geometry_source(this)) {
    surfaces = source->GetTransformedSurfaceIds();
  }
  const Cvar* rate = param(EmitterGeometryParam::EmissionRate);
  // A backwards step counts as zero time, so rewinding adds nothing to the budget.
  const float delta = timestep.backwards ? 0.0f : timestep.delta;
  budget = EmissionBudget{};
  if (!surfaces.empty()) {
    // The shader receives just a first id and a count, so the ids have to be consecutive: 12, 13,
    // 14 become first 12 and count 3.
    first_surface = surfaces.front();
    surface_count = static_cast<int32_t>(surfaces.size());
    // At a rate of 50 and a delta of 0.01 a frame is worth half a particle; `carry` keeps such
    // fractions between frames so that low rates still emit.
    budget = emission_budget_step(&carry, rate ? rate->value[0] : 0.0f, delta);
  } else {
    // Nothing to emit from: no budget is owed for these frames.
    carry = 0.0f;
    // The nominal count is still reported, for example 50 * 0.02 = 1, but `pending` stays 0 from
    // the reset above and that is what the snippet tests.
    budget.count = rate ? rate->value[0] * delta : 0.0f;
  }
  // Packing needs the budget and range set above, and publishing comes second so that it binds the
  // buffer the node holds after the upload.
  snippet_pack_and_upload(this, nullptr);
  publish_emitter(this);

  // What follows only draws the region gizmo, so emission does not depend on a request list being
  // passed.
  if (!requests || !cvar_on(param(EmitterGeometryParam::AreaConstrained))) return;
  RenderPassRequest request;
  // The callback runs later and captures the node, which must therefore still exist then. It asks
  // for the gizmo matrix again at that time instead of keeping a copy.
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
        if (pass != Renderer::Geometry) return;
        const float bounds[6] = {0, 0, 0, 0, 0, 0};
        Matrix identity;
        matrix_identity(identity);
        uiPushActiveTransformationForComponentForSubcomponent(this, -1, camera, GizmoMatrix(),
                                                              model ? *model : identity, bounds, 1);
      },
      this, GizmoMatrix());
  render_pass_request_add(requests, request);
}

// Writes the members that have no parameter of their own. Setting `pending` here also undoes the
// decrements the shader made in the previous step.
void particleemittergeometryfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  record_put_float(rec, "emission_count", budget.count);
  record_put_int(rec, "pending", budget.pending);
  record_put_int(rec, "first_surface", first_surface);
  record_put_int(rec, "surface_count", surface_count);
}
