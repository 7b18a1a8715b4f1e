// The material defines of a drawing program, chosen from a draw's material
// record: each is "1" when the record asks for that evaluation, else "0". The
// material shaders leave out the texture look-ups whose define is "0", so a
// program must be rebuilt when its record gains a texture.
//
// Main thread only.
#pragma once

struct Program;
struct DrawMaterialRecord;

// Sets "MATERIAL_EVALUATE_FLAT", "MATERIAL_EVALUATE_NORMAL_TEXTURE",
// "MATERIAL_EVALUATE_ALBEDO_TEXTURE", "MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE"
// and "MATERIAL_EVALUATE_EMISSIVE_TEXTURE" in the program's defines, in that order,
// from the record's flat flag and its normal, albedo, metallic-roughness and
// emissive textures. Callers rebuild the program afterwards. Nothing for a null
// program.
void material_evaluate_defines(Program* program, const DrawMaterialRecord& record);

// True when the program's defines are not those material_evaluate_defines would
// set for the record (a texture appeared or went behind the drawing node's back,
// or the defines were never set): the caller starts a rebuild. False for a null
// program.
bool material_evaluate_defines_stale(const Program* program, const DrawMaterialRecord& record);
