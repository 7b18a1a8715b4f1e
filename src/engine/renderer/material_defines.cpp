#include "engine/renderer/material_defines.h"

#include "engine/renderer/deferred_lighting.h"
#include "engine/shaders/program.h"

void material_evaluate_defines(Program* program, const DrawMaterialRecord& record) {
  if (!program) {
    return;
  }
  auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  program->defines["MATERIAL_EVALUATE_FLAT"] = flag(record.flat != 0);
  program->defines["MATERIAL_EVALUATE_NORMAL_TEXTURE"] = flag(record.normal_texture != nullptr);
  program->defines["MATERIAL_EVALUATE_ALBEDO_TEXTURE"] = flag(record.albedo_texture != nullptr);
  program->defines["MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE"] = flag(record.metallic_roughness_texture != nullptr);
}
