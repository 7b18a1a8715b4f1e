/*
 * Turns a material record into "0"/"1" shader defines through one table of names and predicates.
 * The setter and the stale check both walk that table and use the same flag text, so an entry
 * added there is written and compared without further changes.
 */
#include "engine/renderer/material_defines.h"

#include <string>

#include "engine/renderer/deferred_lighting.h"
#include "engine/shaders/program.h"

namespace {

struct EvaluateDefine {
  const char* name;
  bool (*on)(const DrawMaterialRecord&);
};

// In the order material_evaluate_defines promises.
constexpr EvaluateDefine kEvaluateDefines[] = {
    {"MATERIAL_EVALUATE_FLAT", [](const DrawMaterialRecord& r) { return r.flat != 0; }},
    {"MATERIAL_EVALUATE_NORMAL_TEXTURE", [](const DrawMaterialRecord& r) { return r.normal_texture != nullptr; }},
    {"MATERIAL_EVALUATE_ALBEDO_TEXTURE", [](const DrawMaterialRecord& r) { return r.albedo_texture != nullptr; }},
    {"MATERIAL_EVALUATE_METALIC_ROUGHNESS_TEXTURE",
     [](const DrawMaterialRecord& r) { return r.metallic_roughness_texture != nullptr; }},
    {"MATERIAL_EVALUATE_EMISSIVE_TEXTURE", [](const DrawMaterialRecord& r) { return r.emissive_texture != nullptr; }},
};

ShaderText flag(bool on) { return ShaderText(on ? "1" : "0"); }

}  // namespace

void material_evaluate_defines(Program* program, const DrawMaterialRecord& record) {
  if (!program) {
    return;
  }
  // An evaluation that is off is written as "0" rather than erased, since the stale check counts
  // an absent name as stale.
  for (const EvaluateDefine& d : kEvaluateDefines) program->defines[d.name] = flag(d.on(record));
}

bool material_evaluate_defines_stale(const Program* program, const DrawMaterialRecord& record) {
  if (!program) {
    return false;
  }
  for (const EvaluateDefine& d : kEvaluateDefines) {
    const auto it = program->defines.find(d.name);
    // For example, a program whose normal texture define is "0" turns stale once normal_texture is
    // set, as flag then gives "1".
    if (it == program->defines.end() || it->second != flag(d.on(record))) return true;
  }
  return false;
}
