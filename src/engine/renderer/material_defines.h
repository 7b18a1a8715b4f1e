// The four material defines of a drawing program, chosen from a draw's material
// record: each is "1" when the record asks for that evaluation, else "0".
//
// Main thread only.
#pragma once

struct Program;
struct DrawMaterialRecord;

// Sets "MATERIAL_EVALUATE_FLAT", "MATERIAL_EVALUATE_NORMAL_TEXTURE",
// "MATERIAL_EVALUATE_ALBEDO_TEXTURE" and "MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE"
// in the program's defines, in that order, from the record's flat flag and its
// normal, albedo and metallic-roughness textures. Callers rebuild the program
// afterwards. Nothing for a null program.
void material_evaluate_defines(Program* program, const DrawMaterialRecord& record);
