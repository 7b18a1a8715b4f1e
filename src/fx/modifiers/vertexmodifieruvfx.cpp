/*
 * Packs a 4x4 texture-coordinate transform and two override settings for the UV shader.
 * vertex_modifier_uv_matrix composes scale, rotation and shift, PackExtra stores the result, and
 * the record table adds the override flag and mode. "Position" enters neither the matrix nor the
 * record; it places the gizmo, whose frame GizmoMatrix builds from the same rotation and scale.
 * "Stage" is not packed either: a change of it is passed on to the consumers of the output.
 */
#include "fx/modifiers/vertexmodifieruvfx.h"

#include <array>

#include "engine/graph/graph_manager.h"

namespace {

using P = ParamType;

const char* const kStageItems[] = {"Local Space", "World Space", nullptr};
const char* const kVertexModifierUVOverrideModeItems[] = {"X-Y Plane", "Y-Z Plane", "X-Z Plane", "Radial", nullptr};

const std::array kVertexModifierUVParams{
    NodeParam{.name = "Position", .type = P::Vec3},
    NodeParam{.name = "Stage", .type = P::Enum, .def = {1.0f}, .items = kStageItems},
    NodeParam{.name = "Shift", .type = P::Vec2},
    NodeParam{.name = "Scale", .type = P::Vec2, .def = {1.0f, 1.0f}},
    NodeParam{.name = "Rotation", .type = P::Vec3},
    NodeParam{.name = "Override Original", .type = P::Bool},
    NodeParam{.name = "Override Mode", .type = P::Enum, .items = kVertexModifierUVOverrideModeItems},
};

// "uv_transform" is packed by the node.
const std::array kVertexModifierUVRecord{
    RecordField{.param = UvParam::OverrideOriginal, .pack = FieldPack::BoolInt, .member = "override_original"},
    RecordField{.param = UvParam::OverrideMode, .pack = FieldPack::EnumInt, .member = "override_mode"},
};

}  // namespace

// The members of VertexModifierUVParams, as PackExtra writes them.
constexpr RecordMember kUvMembers[] = {
    {"uv_transform", 0, 64},
    {"override_original", 64, 4},
    {"override_mode", 68, 4},
};
// 64 bytes of matrix and two 4-byte integers give 72, the value of kUvRecordBytes. No transform
// matrices lead this block, and the descriptor sets no transform_block.
constexpr RecordLayout kUvLayout{"VertexModifierUVParams", kUvMembers};

const SnippetClass& vertexmodifieruv_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifieruvfx::kTypeKey,
      .class_name = "vertexmodifieruvfx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierUVParams,
      .record = kVertexModifierUVRecord,
      .record_bytes = kUvRecordBytes,
      .layout = kUvLayout,
      .call_template = "\n\n{\n\tvertex_modifier_uv_apply({Name}_params, vtx_input);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/uv_modifier.glsl>\n\nlayout (std140, row_major) "
          "uniform {Name}\n{\n\tVertexModifierUVParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      // The gizmo shows the unscaled unit cube in mode 0.
      .gizmo = {.position = UvParam::Position, .rotation = UvParam::Rotation, .scale = UvParam::Scale, .mode = 0},
  };
  return cls;
}

Matrix vertex_modifier_uv_matrix(const Cvar& shift, const Cvar& scale, const Cvar& rotation) {
  Matrix s;
  matrix_identity(s);
  s.m[0] = scale.value[0];
  s.m[5] = scale.value[1];
  Matrix r = matrix_from_euler(rotation.value[0], rotation.value[1], rotation.value[2]);
  // Row-major storage puts the translation in elements 3, 7 and 11. With no rotation, scale (2, 1)
  // and shift (0.5, 0), the coordinate (1, 0) becomes (2, 0) and then (2.5, 0): the shift itself
  // is not scaled.
  r.m[3] = shift.value[0];
  r.m[7] = shift.value[1];
  r.m[11] = 0.0f;
  r.m[15] = 1.0f;
  Matrix u;
  matrix_multiply(s, u, r);  // S first, then R'
  return u;
}

void vertexmodifieruvfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  record_put_matrix(
      rec, "uv_transform",
      vertex_modifier_uv_matrix(*param(UvParam::Shift), *param(UvParam::Scale), *param(UvParam::Rotation)));
}

Matrix vertexmodifieruvfx::GizmoMatrix() const {
  const Cvar& rotation = *param(UvParam::Rotation);
  const Cvar& scale = *param(UvParam::Scale);
  const Cvar& position = *param(UvParam::Position);
  Matrix g = matrix_from_euler(rotation.value[0], rotation.value[1], rotation.value[2]);
  // Column 0 is scaled by x and column 1 by y, then element 3 of the row takes the position. The
  // loop stops after row 2, so the bottom row stays as matrix_from_euler made it.
  for (int row = 0; row < 3; ++row) {
    g.m[row * 4 + 0] *= scale.value[0];
    g.m[row * 4 + 1] *= scale.value[1];
    g.m[row * 4 + 3] = position.value[row];
  }
  return g;
}

void vertexmodifieruvfx::OnCvarChanged(Cvar* cvar) {
  // Without an output there are no consumers to notify, hence the null check.
  if (cvar == param(UvParam::Stage) && output) notify_output_consumers(output->id);
}
