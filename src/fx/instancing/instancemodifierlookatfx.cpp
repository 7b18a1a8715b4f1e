#include "fx/instancing/instancemodifierlookatfx.h"

#include <array>

namespace {

using P = ParamType;
namespace Idx = LookAtParam;

const char* const kAxisItems[] = {"X", "Y", "Z", nullptr};

const std::array kParams{
    NodeParam{.name = "Axis", .type = P::Enum, .keyable = true, .items = kAxisItems},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Look Away", .type = P::Bool},
};

const std::array kRecord{
    RecordField{0, 12, Idx::Position, FieldPack::Floats},
    RecordField{12, 4, Idx::LookAway, FieldPack::BoolInt},
    RecordField{16, 4, Idx::Axis, FieldPack::EnumInt},
};

}  // namespace

const SnippetClass& instancemodifierlookat_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierlookatfx::kTypeKey,
      .class_name = "instancemodifierlookatfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kParams,
      .record = kRecord,
      .record_bytes = kLookAtRecordBytes,
      .call_template = "\n\n{\n\tinstance_modifier_look_at({Name}_params, modifier_factor, instance, id);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/look_at_inl.comp>\n\nlayout (std140, row_major) uniform "
          "{Name}\n{\n\tInstanceModifierLookAt_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = Idx::Position},
  };
  return cls;
}
