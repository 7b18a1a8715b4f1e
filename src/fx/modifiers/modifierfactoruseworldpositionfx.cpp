/*
 * Describes a parameterless factor whose snippet replaces the chain's position with a world-space
 * one, computed differently in the fragment and vertex stages.
 */
#include "fx/modifiers/modifierfactoruseworldpositionfx.h"

const SnippetClass& modifierfactoruseworldposition_class() {
  // The fragment input is relative to the camera, so the camera position is added back. The vertex
  // branch needs cs_transforms in scope; its inner braces keep the local matrix from clashing with
  // other snippets.
  static const SnippetClass cls{
      .type_key = modifierfactoruseworldpositionfx::kTypeKey,
      .class_name = "modifierfactoruseworldpositionfx",
      .kind = kSnippetKindModifierFactor,
      .call_template =
          "\n\n{\n#ifdef SHADER_TYPE_FRAGMENT\n"
          "\tmodifier_factor.position = vtx_input.vCameraRelativeWorldPos.xyz + "
          "transform_params.vCameraPosition;\n#endif\n\n#ifdef SHADER_TYPE_VERTEX\n\t{\n"
          "\t\t//mat4 mat_local_to_instance = mat_mul_affine(cs_transforms.mat_local_to_model, "
          "cs_transforms.mat_local_to_instance);\n"
          "\t\tmat4 mat_local_to_instance = mat_mul_affine(cs_transforms.mat_local_to_instance, "
          "cs_transforms.mat_local_to_model);\n"
          "\t\tmodifier_factor.position =  vector_transform_by_mat43(vtx_input.pos, "
          "mat_local_to_instance).xyz;\n\t}\n#endif\n}\n\n",
      .params_template = "\n",
      .update = SnippetUpdate::Direct,
  };
  return cls;
}
