/*
 * Describes the look-at node through static tables, with no packing code of its own. It differs
 * from direct-update nodes in that Process only refreshes the request's record and queues the
 * request; the parameters are packed when the callback runs.
 */
#include "fx/instancing/instancemodifierlookatfx.h"

#include <array>

namespace {

using P = ParamType;

const char* const kAxisItems[] = {"X", "Y", "Z", nullptr};

// Entry order must match LookAtParam, which both the record table and the gizmo description use.
const std::array kInstanceModifierLookAtParams{
    NodeParam{.name = "Axis", .type = P::Enum, .keyable = true, .items = kAxisItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Look Away", .type = P::Bool},
};

// The order here differs from the parameter list: Axis is parameter 0 but the last member, at byte
// 16. Fields are tied to the layout by member name.
const std::array kInstanceModifierLookAtRecord{
    RecordField{.width = 12, .param = LookAtParam::Position, .member = "position"},
    RecordField{.param = LookAtParam::LookAway, .pack = FieldPack::BoolInt, .member = "look_away"},
    RecordField{.param = LookAtParam::Axis, .pack = FieldPack::EnumInt, .member = "axis"},
};

}  // namespace

// The members of InstanceModifierLookAt_Params, which the record table names.
constexpr RecordMember kLookAtMembers[] = {{"position", 0, 12}, {"look_away", 12, 4}, {"axis", 16, 4}};
constexpr RecordLayout kLookAtLayout{"InstanceModifierLookAt_Params", kLookAtMembers};

// The gizmo's position index is 1, so has_gizmo is true and the request carries GizmoMatrix
// instead of the identity.
const SnippetClass& instancemodifierlookat_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierlookatfx::kTypeKey,
      .class_name = "instancemodifierlookatfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierLookAtParams,
      .record = kInstanceModifierLookAtRecord,
      .record_bytes = kLookAtRecordBytes,
      .layout = kLookAtLayout,
      .call_template =
          "\n\n{\n\tinstance_modifier_look_at({Name}_params, modifier_factor, instance, "
          "uint(modifier_instance_index));\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/look_at_inl.comp>\n\nlayout (std140, row_major) uniform "
          "{Name}\n{\n\tInstanceModifierLookAt_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = LookAtParam::Position},
  };
  return cls;
}
