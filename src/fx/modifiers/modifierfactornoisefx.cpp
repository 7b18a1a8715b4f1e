/*
 * Runs the noise factor: it picks the shader call for the chosen noise type and packs a matrix
 * that takes the chain's positions into the gizmo's frame. Process queues a request and publishes
 * buffer and templates to the record; later the request's callback queues the gizmo, packs and
 * uploads. GizmoWorld is shared by the gizmo drawing and by PackExtra, so the noise stays where
 * the gizmo is shown. Both depend on the first renderer found downstream.
 */
#include "fx/modifiers/modifierfactornoisefx.h"

#include <algorithm>
#include <array>

#include "engine/api/grd_buffer.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"

namespace {

using P = ParamType;

// The order is tied to the cases of modifier_factor_noise_call_template: index 1 is Simplex2, 2 is
// Voronoi, and 0 falls to the default call. The null entry ends the list.
const char* const kModifierFactorNoiseTypeItems[] = {"Simplex", "Simplex2", "Voronoi", nullptr};

// The order must follow NoiseFactorParam, which the record table, the gizmo binding and the code
// below use as indexes.
const std::array kModifierFactorNoiseParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Influence Scope", .type = P::Enum, .items = kInfluenceScopeItems},
    NodeParam{.name = "Type", .type = P::Enum, .items = kModifierFactorNoiseTypeItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Noise Domain Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Noise Domain Offset", .type = P::Vec3, .keyable = true},
    NodeParam{
        .name = "Noise Value Scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{
        .name = "Noise Value Offset", .type = P::Float, .def = {0.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
};

// "transform" is packed by the node.
const std::array kModifierFactorNoiseRecord{
    RecordField{.width = 12, .param = NoiseFactorParam::DomainScale, .member = "domain_scale"},
    RecordField{.param = NoiseFactorParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
    RecordField{.width = 12, .param = NoiseFactorParam::DomainOffset, .member = "domain_offset"},
    RecordField{.param = NoiseFactorParam::ValueScale, .member = "value_scale"},
    RecordField{.param = NoiseFactorParam::ValueOffset, .member = "value_offset"},
    RecordField{.param = NoiseFactorParam::InfluenceScope, .pack = FieldPack::EnumInt, .member = "influence_scope"},
};

constexpr const char* kCallDefault =
    "\n\n{\n\tmodifier_factor_noise_default({Name}_params, modifier_factor, cs_transforms);\n}\n\n";
constexpr const char* kCallSimplex2 =
    "\n\n{\n\tmodifier_factor_noise_simplex2({Name}_params, modifier_factor, cs_transforms);\n}\n\n";
constexpr const char* kCallVoronoi =
    "\n\n{\n\tmodifier_factor_noise_voronoi({Name}_params, modifier_factor, cs_transforms);\n}\n\n";

// The gizmo: a circle of radius 1 in the frame's XY plane.
constexpr float kModifierFactorNoiseGizmoBounds[6] = {-1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 0.0f};
constexpr int32_t kGizmoMode = 1;

// "Type" is absent from the params block and reaches the shader through the choice of call
// template alone. This runs on load and in Process, so a new "Type" enters the record at the next
// Process at the latest.
void modifier_factor_noise_publish(modifierfactornoisefx* node) {
  node->record.params_buffer = node->params_buffer;
  node->record.call_template = modifier_factor_noise_call_template(record_enum(*node->param(NoiseFactorParam::Type)));
  node->record.params_template = node->cls.params_template;
}

}  // namespace

// The members of ModifierFactorNoise_Params, as PackExtra writes them.
constexpr RecordMember kNoiseFactorMembers[] = {
    {"transform", 0, 64},   {"domain_scale", 64, 12}, {"modifier_function", 76, 4}, {"domain_offset", 80, 12},
    {"value_scale", 92, 4}, {"value_offset", 96, 4},  {"influence_scope", 100, 4},
};
// Under std140 a vec3 starts at a multiple of 16 and leaves 4 bytes free, so a scalar follows each
// one: 64 + 12 = 76 for "modifier_function", 80 + 12 = 92 for "value_scale". The members end at
// 104, rounded up to 112.
constexpr RecordLayout kNoiseFactorLayout{"ModifierFactorNoise_Params", kNoiseFactorMembers};

const SnippetClass& modifierfactornoise_class() {
  static const SnippetClass cls{
      .type_key = modifierfactornoisefx::kTypeKey,
      .class_name = "modifierfactornoisefx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorNoiseParams,
      .record = kModifierFactorNoiseRecord,
      .record_bytes = kNoiseFactorRecordBytes,
      .layout = kNoiseFactorLayout,
      .call_template = kCallDefault,
      .params_template =
          "\n\n#include <shaders/modifier_factor/noise_factor_inl.comp>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tModifierFactorNoise_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = NoiseFactorParam::Position, .rotation = NoiseFactorParam::Rotation},
  };
  return cls;
}

const char* modifier_factor_noise_call_template(int32_t type) {
  switch (type) {
    case 1:
      return kCallSimplex2;
    case 2:
      return kCallVoronoi;
    default:
      return kCallDefault;
  }
}

void modifierfactornoisefx::ConfigurationLoaded() { modifier_factor_noise_publish(this); }

// The callback captures this, so the node must still exist when the request runs.
void modifierfactornoisefx::Process(RenderPassRequestList* requests, Timestep) {
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera*, const Matrix* model, Renderer::Pass pass, Timestep) {
        modifier_factor_noise_pack(this, model, pass);
      },
      this, GizmoMatrix());
  render_pass_request_add(requests, request);
  modifier_factor_noise_publish(this);
}

// A different "Type" changes shader text, not just a packed value, so the consumers of the output
// are told. Other parameters need no notice, as the next pack carries them.
void modifierfactornoisefx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(NoiseFactorParam::Type) && output) notify_output_consumers(output->id);
}

// Components without a scene hierarchy node yield null and so supply no matrix. An unconnected
// node has no output and gives an empty list.
std::vector<Matrix> modifierfactornoisefx::DownstreamRenderers() const {
  if (!output) return {};
  return downstream_renderers_find(output->id, [](EngineComponent* c) -> const Matrix* {
    const SceneHierarchyNode* node = scene_hierarchy_find(c);
    return node ? &node->world : nullptr;
  });
}

bool modifierfactornoisefx::Parented() const { return component_scene_parent(this) != nullptr; }

// An unparented gizmo moves with the first renderer; a parented one already has its world matrix
// in model, and multiplying again would move it twice. With M at x 2 and the renderer at x 5, the
// gizmo lands at x 7 unparented and x 2 parented.
Matrix modifierfactornoisefx::GizmoWorld(const Matrix& model, const std::vector<Matrix>& renderers) const {
  if (renderers.empty() || Parented()) return model;
  Matrix world;
  matrix_multiply(model, world, renderers[0]);  // M first, then the renderer's world
  return world;
}

void modifierfactornoisefx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  Matrix m;
  if (model) {
    m = *model;
  } else {
    matrix_identity(m);
  }
  // Y takes the gizmo frame into the first renderer's object space; the params
  // hold its inverse, from the positions the chain sees into the gizmo frame.
  const std::vector<Matrix> renderers = DownstreamRenderers();
  // Unparented, the renderer's world cancels out and y is M again, up to rounding; parented, y is
  // M times the renderer's inverse. With M at x 2 and the renderer at x 5, y shifts by 2 or by -3,
  // so a vertex at object x 3 lands at 1 or at 6 in the gizmo frame. Without a renderer, y stays
  // M.
  Matrix y = m;
  if (!renderers.empty()) {
    Matrix renderer_inverse;
    matrix_inverse_affine(renderers[0], renderer_inverse);
    matrix_multiply(GizmoWorld(m, renderers), y, renderer_inverse);
  }
  Matrix y_inverse;
  matrix_inverse_affine(y, y_inverse);
  record_put_matrix(rec, "transform", y_inverse);
}

void modifier_factor_noise_pack(modifierfactornoisefx* node, const Matrix* model, Renderer::Pass pass) {
  Matrix m;
  if (model) {
    m = *model;
  } else {
    matrix_identity(m);
  }
  // The gizmo is limited to one kind of pass, while the packing below runs in whichever pass calls
  // back.
  if (pass == Renderer::Geometry) {
    uiPushActiveTransformationForComponentForSubcomponent(node, -1, nullptr, node->GizmoMatrix(),
                                                          node->GizmoWorld(m, node->DownstreamRenderers()),
                                                          kModifierFactorNoiseGizmoBounds, kGizmoMode);
  }
  const std::span<uint8_t> bytes = snippet_pack(node, &m);
  // Nothing is uploaded when the pack yields no bytes or the buffer's id is 0, and dirty then
  // keeps its value. After a write it is cleared, since the buffer now holds this record.
  if (!bytes.empty() && node->params_buffer->id != 0) {
    gpu_buffer_write(node->params_buffer, 0, bytes.size(), bytes.data());
    node->params_buffer->dirty = 0;
  }
}
