/*
 * Describes a vertex modifier that displaces vertices by a texture value, and feeds its shader
 * block. Static tables list the parameters, map them to record members and give the byte layout;
 * the class descriptor ties these to two shader templates. On an update, Process turns the chosen
 * texture into a slot of the frame's material table and leaves the slot number and an orientation
 * flag in two fields of the node. PackExtra writes those two fields into the record, beside the
 * members the tables cover.
 */
#include "fx/modifiers/vertexmodifiertexturedisplacefx.h"

#include <array>

#include "engine/api/texture.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_lighting.h"

namespace {

using P = ParamType;

// The position in the list is the number stored in the parameter and packed by EnumInt: "Along
// Normal" is 0 and "Radial" is 1. Reordering the entries would change the meaning of stored
// values.
const char* const kVertexModifierTextureDisplaceDisplacementModeItems[] = {"Along Normal", "Radial", nullptr};
const char* const kClampModeItems[] = {"Clamp UV", "Wrap UV", nullptr};
const char* const kMappingPlaneItems[] = {"Plane YZ", "Plane XZ", "Plane XY", nullptr};

constexpr int32_t kTextureResourceType = 15;

// Entries are found by index through TextureDisplaceParam, so their order has to follow that enum:
// "Texture" is entry 14 in both. Moving one here alone would make the record and the gizmo read
// the wrong parameter. The default 2 of "UV Mapping Plane" selects the third item, "Plane XY".
const std::array kVertexModifierTextureDisplaceParams{
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Scale", .type = P::Vec2, .def = {1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Radius", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{
        .name = "Displacement Mode", .type = P::Enum, .items = kVertexModifierTextureDisplaceDisplacementModeItems},
    NodeParam{.name = "Texture Clamp Mode", .type = P::Enum, .items = kClampModeItems},
    NodeParam{.name = "UV Mapping Plane", .type = P::Enum, .def = {2.0f}, .items = kMappingPlaneItems},
    NodeParam{.name = "Falloff Curve", .type = P::Curve},
    NodeParam{.name = "Inverse Falloff", .type = P::Bool},
    NodeParam{.name = "Strength", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Noise Base", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 2.0f},
    NodeParam{.name = "Absolute Value", .type = P::Bool},
    NodeParam{.name = "Radial Mapping", .type = P::Bool},
    NodeParam{.name = "Smooth Displacement", .type = P::Bool},
    NodeParam{.name = "Texture", .type = P::Resource, .resource_type = kTextureResourceType},
};

// The draw index and the orientation flag are written by the node.
const std::array kVertexModifierTextureDisplaceRecord{
    RecordField{.width = 12, .param = TextureDisplaceParam::Strength, .member = "strength"},
    RecordField{.param = TextureDisplaceParam::NoiseBase, .member = "base"},
    // "Scale" x and y, then its third stored component (0 for a vec2).
    RecordField{.width = 12, .param = TextureDisplaceParam::Scale, .member = "scale"},
    RecordField{.param = TextureDisplaceParam::InverseFalloff, .pack = FieldPack::BoolInt, .member = "inverse_falloff"},
    RecordField{.width = 12, .param = TextureDisplaceParam::Position, .member = "position"},
    RecordField{
        .param = TextureDisplaceParam::DisplacementMode, .pack = FieldPack::EnumInt, .member = "displacement_mode"},
    RecordField{.width = 12, .param = TextureDisplaceParam::Radius, .member = "radius"},
    RecordField{.param = TextureDisplaceParam::AbsoluteValue, .pack = FieldPack::BoolInt, .member = "absolute_value"},
    RecordField{.param = TextureDisplaceParam::FalloffCurve, .pack = FieldPack::CurveRow, .member = "falloff_curve"},
    RecordField{.param = TextureDisplaceParam::RadialMapping, .pack = FieldPack::BoolInt, .member = "radial_mapping"},
    RecordField{
        .param = TextureDisplaceParam::SmoothDisplacement, .pack = FieldPack::BoolInt, .member = "smooth_displacement"},
    RecordField{.param = TextureDisplaceParam::UvMappingPlane, .pack = FieldPack::EnumInt, .member = "mapping_plane"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved3"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved4"},
    RecordField{.pack = FieldPack::ConstFloat, .constant = 1.0f, .member = "reserved_one"},
};

}  // namespace

// The members of VertexModifierTextureDisplaceParams, as PackExtra writes them.
constexpr RecordMember kTextureDisplaceMembers[] = {
    {"transforms.model_inverse", 0, 64},
    {"transforms.model", 64, 64},
    {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64},
    {"transforms.region", 256, 64},
    {"transforms.region_inverse", 320, 64},
    {"strength", 384, 12},
    {"base", 396, 4},
    {"scale", 400, 12},
    {"inverse_falloff", 412, 4},
    {"position", 416, 12},
    {"displacement_mode", 428, 4},
    {"radius", 432, 12},
    {"absolute_value", 444, 4},
    {"falloff_curve", 448, 4},
    {"texture_draw_index", 452, 4},
    {"radial_mapping", 456, 4},
    {"smooth_displacement", 460, 4},
    {"mapping_plane", 464, 4},
    {"reserved0", 468, 4},
    {"reserved1", 472, 4},
    {"reserved2", 476, 4},
    {"texture_orientation", 480, 4},
    {"reserved3", 484, 4},
    {"reserved4", 488, 4},
    {"reserved_one", 492, 4},
};
// Six matrices of 64 bytes fill bytes 0 to 383, so "strength" starts at 384. Each 12-byte vector
// is followed by a 4-byte scalar that completes its 16-byte row, as std140 allows: 384 + 12 puts
// "base" at 396. The last member ends at 492 + 4 = 496, which is kTextureDisplaceRecordBytes.
constexpr RecordLayout kTextureDisplaceLayout{"VertexModifierTextureDisplaceParams", kTextureDisplaceMembers};

// Builds the descriptor on the first call and returns the same object afterwards. Both templates
// depend on the same {Name}: the uniform block declares {Name}_params and the call passes it on,
// so a change of that suffix has to touch both.
const SnippetClass& vertexmodifiertexturedisplace_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiertexturedisplacefx::kTypeKey,
      .class_name = "vertexmodifiertexturedisplacefx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierTextureDisplaceParams,
      .record = kVertexModifierTextureDisplaceRecord,
      .record_bytes = kTextureDisplaceRecordBytes,
      .layout = kTextureDisplaceLayout,
      .call_template = "\n\n{\n\tvertex_modifier_texture_displace_apply({Name}_params, vtx_input);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/texture_displace_modifier.glsl>\n\nlayout (std140, "
          "row_major) uniform {Name}\n{\n\tVertexModifierTextureDisplaceParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .transform_block = true,
      .gizmo = {.position = TextureDisplaceParam::Position,
                .rotation = TextureDisplaceParam::Rotation,
                .radius = TextureDisplaceParam::Radius},
  };
  return cls;
}

void vertexmodifiertexturedisplacefx::Process(RenderPassRequestList* requests, Timestep timestep) {
  SnippetNode::Process(requests, timestep);
  // Cleared before the early returns, so an empty name, an unknown resource, a resource without a
  // texture or a full table leaves 0 here and not the slot of an earlier frame.
  texture_draw_index = 0;
  const Cvar* name = param(TextureDisplaceParam::Texture);
  if (!name || name->text.empty()) return;
  auto* resource = dynamic_cast<TextureResource*>(get_by_name_type(name->text, kTextureResourceType));
  // Checked before an index is taken, so a node without a texture uses up no slot of the table.
  if (!resource || !resource->texture) return;
  // A full table gives no index; the shader then reads draw 0 (no texture of ours).
  const int32_t index = deferred_draw_index_take();
  if (index < 0) return;
  DrawMaterialRecord draw;  // defaults: visible, shadows, voxel and reprojected lighting
  draw.albedo_texture = resource->texture;
  draw_material_records()[static_cast<std::size_t>(index)] = draw;
  // This draw carries a texture and places no geometry, so its slot in the parallel matrix table
  // gets the identity.
  matrix_identity(draw_matrices()[static_cast<std::size_t>(index)]);
  texture_draw_index = index;
  texture_orientation = resource->texture->rows_top_first;
}

// These two have no RecordField, since they come from what Process found and not straight from a
// parameter. They are written by member name, which kTextureDisplaceMembers places at offsets 452
// and 480.
void vertexmodifiertexturedisplacefx::PackExtra(const RecordWriter& rec, const Matrix*) {
  record_put_int(rec, "texture_draw_index", texture_draw_index);
  record_put_int(rec, "texture_orientation", texture_orientation);
}
