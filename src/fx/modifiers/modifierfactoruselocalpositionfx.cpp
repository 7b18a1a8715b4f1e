/*
 * Describes a parameterless factor whose snippet replaces the chain's position with the
 * untransformed one: an interpolated input in the fragment stage, the vertex input itself in the
 * vertex stage, and no change in other stages.
 */
#include "fx/modifiers/modifierfactoruselocalpositionfx.h"

const SnippetClass& modifierfactoruselocalposition_class() {
  static const SnippetClass cls{
      .type_key = modifierfactoruselocalpositionfx::kTypeKey,
      .class_name = "modifierfactoruselocalpositionfx",
      .kind = kSnippetKindModifierFactor,
      .call_template =
          "\n\n{\n#ifdef SHADER_TYPE_FRAGMENT\n\tmodifier_factor.position = vtx_input.vLocalPos.xyz;\n"
          "#endif\n\n#ifdef SHADER_TYPE_VERTEX\n\tmodifier_factor.position =  vtx_input.pos.xyz;\n#endif\n}\n"
          "\n",
      .params_template = "\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
