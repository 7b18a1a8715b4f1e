/*
 * Defines the hash factor purely as data: four parameters, the table that copies them into the
 * params block, and the shader text that declares and reads the block. The class overrides no
 * packing method, so a new setting means a matching change to the enum, parameters, record table,
 * layout and shader struct.
 */
#include "fx/modifiers/modifierfactorhashfx.h"

#include <array>

namespace {

using P = ParamType;

// Range may be negative, which makes the values run downwards from Base. Base 2 with Range 3 gives
// values from 2 up to but not including 5; Range -3 gives values from 2 down towards -1.
const std::array kModifierFactorHashParams{
    NodeParam{.name = "Modifier Function", .type = P::Enum, .items = kModifierFunctionItems},
    NodeParam{.name = "Multiplier", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Range", .type = P::Float, .def = {1.0f}, .min = -10.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Base", .type = P::Float, .min = -10.0f, .max = 10.0f, .keyable = true},
};

const std::array kModifierFactorHashRecord{
    RecordField{.param = HashParam::ModifierFunction, .pack = FieldPack::EnumInt, .member = "modifier_function"},
    RecordField{.param = HashParam::Multiplier, .member = "multiplier"},
    RecordField{.param = HashParam::Range, .member = "range"},
    RecordField{.param = HashParam::Base, .member = "base"},
};

}  // namespace

// The members of ModifierFactorHash_Params, which the record table names.
constexpr RecordMember kHashFactorMembers[] = {
    {"modifier_function", 0, 4}, {"multiplier", 4, 4}, {"range", 8, 4}, {"base", 12, 4}};
// Four 4-byte scalars fill the 16-byte record exactly, so one more member would need a larger
// kHashFactorRecordBytes.
constexpr RecordLayout kHashFactorLayout{"ModifierFactorHash_Params", kHashFactorMembers};

const SnippetClass& modifierfactorhash_class() {
  static const SnippetClass cls{
      .type_key = modifierfactorhashfx::kTypeKey,
      .class_name = "modifierfactorhashfx",
      .kind = kSnippetKindModifierFactor,
      .params = kModifierFactorHashParams,
      .record = kModifierFactorHashRecord,
      .record_bytes = kHashFactorRecordBytes,
      .layout = kHashFactorLayout,
      .call_template = "\n\n{\n\tmodifier_factor_hash({Name}_params, modifier_factor);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/modifier_factor/hash_factor_inl.comp>\n\n"
          "layout (std140, row_major) buffer {Name}\n{\n\tModifierFactorHash_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
  };
  return cls;
}
