/*
 * Describes the factor-to-flipbook node: a scale copied by the record table and a card count that
 * PackExtra clamps before writing. Both end up in one eight-byte record, packed during Process
 * because the class updates directly.
 */
#include "fx/instancing/instancemodifierfactortoflipbookfx.h"

#include <algorithm>
#include <array>

namespace {

using P = ParamType;

// Entry order must match FactorToFlipbookParam. Flipbook Cards has no minimum here, so zero and
// negative values have to be handled when packing.
const std::array kInstanceModifierFactorToFlipbookParams{
    NodeParam{.name = "Scale", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Flipbook Cards", .type = P::Int, .def = {8.0f}, .keyable = true},
};

// "flipbook_cards" (the card count, at least one) is packed by the node.
const std::array kInstanceModifierFactorToFlipbookRecord{
    RecordField{.param = FactorToFlipbookParam::Scale, .member = "scale"},
};

}  // namespace

// The members of InstanceModifierFactorToFlipbook_Params, as PackExtra writes them.
constexpr RecordMember kFactorToFlipbookMembers[] = {
    {"scale", 0, 4},
    {"flipbook_cards", 4, 4},
};
// Two four-byte members at 0 and 4 give the 8 bytes of kFactorToFlipbookRecordBytes; a new member
// must change both.
constexpr RecordLayout kFactorToFlipbookLayout{"InstanceModifierFactorToFlipbook_Params", kFactorToFlipbookMembers};

const SnippetClass& instancemodifierfactortoflipbook_class() {
  static const SnippetClass cls{
      .type_key = instancemodifierfactortoflipbookfx::kTypeKey,
      .class_name = "instancemodifierfactortoflipbookfx",
      .kind = kSnippetKindInstanceModifier,
      .params = kInstanceModifierFactorToFlipbookParams,
      .record = kInstanceModifierFactorToFlipbookRecord,
      .record_bytes = kFactorToFlipbookRecordBytes,
      .layout = kFactorToFlipbookLayout,
      .call_template =
          "\n\n{\n\tinstance_modifier_factor_to_flipbook({Name}_params, modifier_factor, instance);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/instance_modifiers/factor_to_flipbook_inl.comp>\n\nlayout (std140, row_major) buffer "
          "{Name}\n{\n\tInstanceModifierFactorToFlipbook_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}

void instancemodifierfactortoflipbookfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  const Cvar* cards = param(FactorToFlipbookParam::FlipbookCards);
  // A count of 0 or -3 is written as 1, 8 stays 8, and a missing parameter also gives 1, so the
  // shader does not receive a count below one.
  record_put_int(rec, "flipbook_cards", cards ? std::max(record_enum(*cards), 1) : 1);
}
