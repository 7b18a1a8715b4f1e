/*
 * Keeps a material's parameters as an array of cvars indexed by MaterialSlot, lists them in a cvar
 * tree branch and flattens them into the surface record used for drawing. The branch holds raw
 * pointers into the array, so a move, a change of branch and a destruction must each correct or
 * remove those pointers. A block may name a material record; that link is resolved by name when
 * the shader or the upload needs it, and the record's switches decide which groups of values
 * replace the block's own.
 */
#include "engine/scene/material_block.h"

#include <algorithm>

#include "engine/graph/resource_registry.h"
#include "system/log.h"

namespace {

// Each override sits inside #if 0, so the text as it stands defines no macro and no function;
// turning a 0 into 1 enables one of them. material_block_shader_name compares whole texts with
// this one, so after an edit here a block still holding the former wording counts as having a
// shader of its own.
constexpr std::string_view kTemplate =
    "\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_ALBEDO\n"
    "vec4 getMaterialAlbedo(vec4 albedo, MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
    "vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn albedo;\n"
    "}\n"
    "#endif\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_EMISSIVE\n"
    "vec3 getMaterialEmissive(vec3 emissive, MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
    "vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn emissive;\n"
    "}\n"
    "#endif\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_ROUGHNESS\n"
    "float getMaterialRoughness(float roughness, MaterialPropertiesGPU material, vec3 worldCoords, "
    "vec3 localCoords, vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn roughness;\n"
    "}\n"
    "#endif\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_METALNESS\n"
    "float getMaterialMetalness(MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
    "vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn 1.0;\n"
    "}\n"
    "#endif\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_NORMAL\n"
    "vec3 getMaterialNormal(vec3 normal, MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
    "vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn normal;\n"
    "}\n"
    "#endif\n"
    "\n"
    "#if 0\n"
    "#define MATERIAL_OVERRIDE_DISCARD\n"
    "bool getMaterialDiscard(MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
    "vec3 worldNormal, vec3 localNormal)\n"
    "{\n"
    "\treturn false;\n"
    "}\n"
    "#endif\n"
    "\n"
    "\n";

// The position is the stored value: 0 is Planar, 1 is TriPlanar. Reordering the names would change
// what existing values mean.
const char* const kTextureMappingModes[] = {"Planar", "TriPlanar", nullptr};

// Takes the block's parameters out of its branch.
void detach(MaterialBlock* block) {
  if (!block->branch) {
    return;
  }
  // Membership is decided by address: entries that point into this block's array are removed,
  // while other parameters listed in the same branch stay.
  const Cvar* first = &block->parameters[0];
  const Cvar* last = first + kMaterialBlockParameterCount;
  CvarTreeNodeDetachIf(block->branch, [&](const Cvar* c) { return c >= first && c < last; });
  block->branch = nullptr;
}

// After the parameters moved from `from` into `to`: the branch entries and the
// visibility references into the old block follow them.
void repoint(MaterialBlock* to, const MaterialBlock* from) {
  // The old array serves only as an address range here; its contents have already been moved away.
  const Cvar* old_first = &from->parameters[0];
  const Cvar* old_last = old_first + kMaterialBlockParameterCount;
  if (to->branch) {
    for (Cvar*& entry : to->branch->parameters) {
      if (entry >= old_first && entry < old_last) {
        // The offset in the old array is the slot, so an entry at old_first + 5 becomes
        // &to->parameters[5]. The entry is replaced in place, which keeps the branch's order.
        entry = &to->parameters[entry - old_first];
        entry->branch = to->branch;
      }
    }
  }
  // A visibility condition can refer to a sibling cvar, as the triplanar scale does to the texture
  // mapping mode. The moved condition still points into the old block until it is corrected here;
  // references to cvars outside that block are left alone.
  for (Cvar& cvar : to->parameters) {
    const Cvar* other = cvar.visibility.other;
    if (other >= old_first && other < old_last) {
      cvar.visibility.other = &to->parameters[other - old_first];
    }
  }
}

void set_hidden(Cvar* cvar) {
  // The whole condition is replaced first, so nothing of an earlier comparison, such as its
  // pointer to another cvar, remains.
  cvar->visibility = CvarVisibilityCondition{};
  cvar->visibility.present = true;
  cvar->visibility.form = CvarVisibilityCondition::Form::Fixed;
  cvar->visibility.fixed_output = CvarVisibilityCondition::VisibilityConditionOutput::Hidden;
}

// Switches are stored as floats: 1.0 is on, 0.0 is off, and exactly 0.5 still counts as off.
bool on(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

}  // namespace

// material_block_declare_cvars registers the slots in this same order but does not read the table,
// so a change to one needs the same change in the other.
const int32_t kMaterialBlockDeclarationOrder[kMaterialBlockParameterCount] = {
    MaterialSlot::MaterialOverride,
    MaterialSlot::TextureMappingMode,
    MaterialSlot::Diffuse,
    MaterialSlot::Emissive,
    MaterialSlot::Transparency,
    MaterialSlot::Roughness,
    MaterialSlot::Metalness,
    MaterialSlot::NormalFactor,
    MaterialSlot::EmissiveFactor,
    MaterialSlot::TemporalAccumulation,
    MaterialSlot::TriplanarScale,
    MaterialSlot::ShadowmapBias,
    MaterialSlot::Flat,
    MaterialSlot::Doublesided,
    MaterialSlot::Reflective,
    MaterialSlot::Ssr,
    MaterialSlot::TerminateRaytracing,
    MaterialSlot::SpecularVxLighting,
    MaterialSlot::DiffuseVxLighting,
    MaterialSlot::ReprojectLighting,
    MaterialSlot::Visible,
    MaterialSlot::MaterialVariant,
    MaterialSlot::AlbedoTexture,
    MaterialSlot::EmissiveTexture,
    MaterialSlot::MetalicRoughnessTexture,
    MaterialSlot::NormalTexture,
    MaterialSlot::Shader,
};

std::string_view material_override_template() { return kTemplate; }

MaterialBlock::MaterialBlock(MaterialBlock&& other) noexcept
    : material(other.material), branch(other.branch) {
  for (int32_t i = 0; i < kMaterialBlockParameterCount; ++i) {
    parameters[i] = std::move(other.parameters[i]);
  }
  // Has to follow the loop: the visibility references it corrects arrive with the moved cvars.
  repoint(this, &other);
  for (Cvar& left : other.parameters) left.branch = nullptr;
  // With a null branch, a later detach of the source returns at once and leaves alone the entries
  // that now belong to this block.
  other.branch = nullptr;
  other.material = nullptr;
}

MaterialBlock& MaterialBlock::operator=(MaterialBlock&& other) noexcept {
  // Without this test a self-assignment would detach the block from its branch and end with a null
  // branch and material.
  if (this == &other) {
    return *this;
  }
  // Done while `branch` still names the old branch. If both blocks share a branch, repoint turns
  // the source's entries into this block's, so keeping the old ones would list each slot twice.
  detach(this);
  for (int32_t i = 0; i < kMaterialBlockParameterCount; ++i) {
    parameters[i] = std::move(other.parameters[i]);
  }
  material = other.material;
  branch = other.branch;
  repoint(this, &other);
  for (Cvar& left : other.parameters) left.branch = nullptr;
  other.branch = nullptr;
  other.material = nullptr;
  return *this;
}

void material_block_declare_cvars(MaterialBlock* block, int32_t selector, CvarTreeNode* branch) {
  if (!block) {
    LOG_ERROR("No material block to declare");
    return;
  }
  CvarTreeNode* target = CvarTreeSelect(selector, branch);
  if (!target) {
    LOG_ERROR("No branch to declare the material block into");
    return;
  }
  // Moving to another branch removes the old entries first, or the former branch would go on
  // pointing at these cvars. Declaring again into the same branch skips this.
  if (block->branch && block->branch != target) {
    detach(block);
  }
  block->branch = target;
  Cvar* p = block->parameters;
  using namespace MaterialSlot;
  // The slot's present value is passed as the value to register, and keyable is set after the call
  // so that it holds whatever the registration writes.
  auto reg_float = [&](int32_t slot, const char* name, float min, float max, bool keyable) {
    CvarTreeRegisterFloat(&p[slot], name, p[slot].value[0], min, max, kCvarGiven, target);
    p[slot].keyable = keyable;
  };
  auto reg_bool = [&](int32_t slot, const char* name, const char* label, bool keyable) {
    CvarTreeRegisterBool(&p[slot], name, p[slot].value[0], kCvarGiven, target);
    p[slot].label = label;
    p[slot].keyable = keyable;
  };
  auto reg_texture = [&](int32_t slot, const char* name) {
    // Copied because the call also receives the cvar that owns this text; a reference could change
    // while the registration is writing.
    const std::string current = p[slot].text;
    CvarTreeRegisterResource(&p[slot], name, current, ResourceType::Texture, kCvarGiven, target);
  };

  {
    const std::string current = p[MaterialOverride].text;
    CvarTreeRegisterResource(&p[MaterialOverride], "Material Override", current, ResourceType::Material, kCvarGiven,
                             target);
  }
  CvarTreeRegisterEnum(&p[TextureMappingMode], "texture mapping mode", kTextureMappingModes,
                       static_cast<int32_t>(p[TextureMappingMode].value[0]), kCvarGiven, target);
  {
    // Local copies for the same reason as the names: the source values live in the cvar being
    // registered.
    const float diffuse[4] = {p[Diffuse].value[0], p[Diffuse].value[1], p[Diffuse].value[2], p[Diffuse].value[3]};
    CvarTreeRegisterColor(&p[Diffuse], "diffuse", diffuse, kCvarGiven, target);
    p[Diffuse].keyable = true;
    const float emissive[4] = {p[Emissive].value[0], p[Emissive].value[1], p[Emissive].value[2],
                               p[Emissive].value[3]};
    CvarTreeRegisterColor(&p[Emissive], "emmisive", emissive, kCvarGiven, target);
    p[Emissive].keyable = true;
  }
  reg_float(Transparency, "transparency", 0.0f, 1.0f, true);
  reg_float(Roughness, "roughness", 0.0f, 1.0f, true);
  reg_float(Metalness, "metalness", 0.0f, 1.0f, true);
  reg_float(NormalFactor, "normal factor", 0.0f, 1.0f, true);
  reg_float(EmissiveFactor, "emissive factor", 0.0f, 100.0f, true);
  reg_float(TemporalAccumulation, "temporal accumulation factor", 0.0f, 1.0f, false);
  {
    const float scale[3] = {p[TriplanarScale].value[0], p[TriplanarScale].value[1], p[TriplanarScale].value[2]};
    CvarTreeRegisterVec3(&p[TriplanarScale], "triplanar mapping scale", scale, kCvarGiven, target);
    p[TriplanarScale].fine_steps = true;
    // The condition compares the texture mapping mode with 0, which is Planar in
    // kTextureMappingModes. Its pointer to a sibling slot is the reference that repoint must
    // correct when the block moves.
    CvarVisibilityCondition& v = p[TriplanarScale].visibility;
    v = CvarVisibilityCondition{};
    v.present = true;
    v.form = CvarVisibilityCondition::Form::Comparison;
    v.other = &p[TextureMappingMode];
    v.value = 0;
    v.mode = 0;
    v.output = static_cast<int32_t>(CvarVisibilityCondition::VisibilityConditionOutput::Disabled);
  }
  reg_float(ShadowmapBias, "shadowmap bias", -0.01f, 0.01f, false);
  reg_bool(Flat, "flat", "Flat", false);
  reg_bool(Doublesided, "doublesided", "Doublesided", false);
  reg_bool(Reflective, "reflective", "Reflective", true);
  reg_bool(Ssr, "ssr", "", false);
  reg_bool(TerminateRaytracing, "terminate raytracing", "Terminate Raytracing", false);
  reg_bool(SpecularVxLighting, "Specular VX Lighting", "", false);
  reg_bool(DiffuseVxLighting, "Diffuse VX Lighting", "", false);
  reg_bool(ReprojectLighting, "Reproject Lighting", "", false);
  reg_bool(Visible, "visible", "Visible", true);
  // The value comes from the block's material pointer, not from the cvar, so `material` has to be
  // set before the block is declared.
  CvarTreeRegisterMaterial(&p[MaterialVariant], "material", block->material, kCvarGiven, target);
  reg_texture(AlbedoTexture, "albedo texture");
  reg_texture(EmissiveTexture, "emissive texture");
  reg_texture(MetalicRoughnessTexture, "metalic roughness texture");
  reg_texture(NormalTexture, "normal texture");
  // Unlike the other slots, this one is handed the template rather than its present text.
  CvarTreeRegisterText(&p[Shader], "shader", kTemplate, kCvarGiven, target);
  p[Shader].opens_in_editor = true;
}

void material_block_reset(MaterialBlock* block, int32_t raytracing_switch) {
  if (!block) {
    LOG_ERROR("No material block to reset");
    return;
  }
  // Values are written straight into the cvars and nothing is registered. The material override,
  // the material variant, the texture names and the shader text keep what they hold.
  Cvar* p = block->parameters;
  using namespace MaterialSlot;
  auto set_x = [&](int32_t slot, float x) { p[slot].value[0] = x; };
  set_x(TextureMappingMode, 0.0f);
  // Only three components are set, so the fourth keeps its value; the emissive loop below clears
  // the whole array.
  p[Diffuse].value[0] = p[Diffuse].value[1] = p[Diffuse].value[2] = 1.0f;
  for (float& c : p[Emissive].value) {
    c = 0.0f;
  }
  set_x(Transparency, 0.0f);
  set_x(Roughness, 0.5f);
  set_x(Metalness, 0.0f);
  set_x(NormalFactor, 1.0f);
  set_x(EmissiveFactor, 1.0f);
  set_x(TemporalAccumulation, 1.0f);
  p[TriplanarScale].value[0] = p[TriplanarScale].value[1] = p[TriplanarScale].value[2] = 1.0f;
  set_x(ShadowmapBias, 0.0f);
  set_x(Flat, 0.0f);
  set_x(Doublesided, 0.0f);
  set_x(Reflective, 0.0f);
  set_x(Ssr, 0.0f);
  set_x(TerminateRaytracing, 0.0f);
  set_x(SpecularVxLighting, 1.0f);
  set_x(DiffuseVxLighting, 1.0f);
  set_x(ReprojectLighting, 1.0f);
  set_x(Visible, 1.0f);
  // Hiding affects the visibility condition only: the value stays in the slot and is still
  // uploaded.
  set_hidden(&p[Ssr]);
  // A non-zero switch leaves the condition as it is; it does not show a slot that an earlier reset
  // has hidden.
  if (raytracing_switch == 0) {
    set_hidden(&p[TerminateRaytracing]);
  }
}

void material_block_destroy(MaterialBlock* block) {
  if (!block) {
    return;
  }
  // Comes first, while the branch pointer is still there to find the entries; the assignments
  // below replace the cvars themselves.
  detach(block);
  for (Cvar& cvar : block->parameters) {
    cvar = Cvar();
  }
  // The pointer is dropped, the material is not freed. The block is then empty and can be declared
  // again.
  block->material = nullptr;
}

void material_block_vector_resize(std::vector<MaterialBlock>& blocks, size_t count) {
  // Surplus blocks go one by one from the back, each leaving its branch before its storage is
  // given up: from 5 to 3, block 4 goes first, then block 3.
  while (blocks.size() > count) {
    material_block_destroy(&blocks.back());
    blocks.pop_back();
  }
  // Only growth is left to do here. A reallocation moves the blocks, and the move constructor
  // points the branch entries at the new addresses; pointers to blocks that callers kept do not
  // survive it.
  blocks.resize(count);
}

const MaterialResource* material_block_linked_record(const MaterialBlock& block) {
  const std::string& name = block.parameters[MaterialSlot::MaterialOverride].text;
  if (name.empty()) {
    return nullptr;
  }
  // Looked up on each call, with nothing cached. The cast yields null both when no record is found
  // and when the record is of another class, so callers need a single null test.
  return dynamic_cast<const MaterialResource*>(get_by_name_type(name, ResourceType::Material));
}

ShaderText material_block_shader_name(const MaterialBlock& block) {
  const MaterialResource* linked = material_block_linked_record(block);
  // The linked text wins only if the record has a block and its shader switch is set. The link is
  // followed one step: a material override named inside the linked block is not looked at.
  const Cvar& shader = linked && linked->block && linked->override_shader
                           ? linked->block->parameters[MaterialSlot::Shader]
                           : block.parameters[MaterialSlot::Shader];
  // Only bytes are compared: a text equal to the template is the template, a
  // constant of this source (a literal, so it ends with a NUL).
  if (shader.text == kTemplate) return ShaderText(kTemplate.data());
  // An edited text takes this path, whether it came from the linked block or from this one.
  return cvar_shader_text(shader);
}

void material_block_upload(uint64_t component_uuid, const MaterialBlock& block, SurfaceMaterialProperties* record) {
  if (!record) {
    LOG_ERROR("No surface record to upload the material block into");
    return;
  }
  const MaterialResource* linked = material_block_linked_record(block);
  const MaterialBlock* linked_block = linked ? linked->block : nullptr;
  // Both arrays use the same slot indices, so a whole group can be switched by choosing a base
  // pointer. With only override_color set, diffuse and emissive come from the linked block while
  // roughness stays this block's.
  auto source = [&](uint8_t group_switch) -> const Cvar* {
    return (linked_block && group_switch) ? linked_block->parameters : block.parameters;
  };
  // No linked record counts as a switch of 0, which selects the block's own values.
  const Cvar* colors = source(linked ? linked->override_color : 0);
  const Cvar* surface = source(linked ? linked->override_properties : 0);
  const Cvar* mapping = source(linked ? linked->override_texture_mapping : 0);
  const Cvar* textures = source(linked ? linked->override_textures : 0);
  // Values read through `own` have no switch and stay with the block whatever it is linked to.
  const Cvar* own = block.parameters;
  using namespace MaterialSlot;

  record->component_uuid = component_uuid;
  for (int i = 0; i < 3; ++i) {
    record->diffuse[i] = colors[Diffuse].value[i];
  }
  for (int i = 0; i < 3; ++i) {
    record->emissive[i] = colors[Emissive].value[i];
  }
  record->transparency = surface[Transparency].value[0];
  record->roughness = surface[Roughness].value[0];
  record->metalness = surface[Metalness].value[0];
  // Travels with the texture mapping group, not with roughness and metalness.
  record->normal_factor = mapping[NormalFactor].value[0];
  record->shadowmap_bias = own[ShadowmapBias].value[0];
  // Belongs to the surface group although the emissive colour is in the colour group, so a link
  // can replace one without the other.
  record->emissive_factor = surface[EmissiveFactor].value[0];
  record->temporal_accumulation = own[TemporalAccumulation].value[0];
  for (int i = 0; i < 3; ++i) {
    record->triplanar_scale[i] = mapping[TriplanarScale].value[i];
  }

  record->albedo_texture = nullptr;
  record->emissive_texture = nullptr;
  record->metallic_roughness_texture = nullptr;
  record->normal_texture = nullptr;
  // An empty name, an unknown name and a record of another class all give null. The record
  // receives the pointer found now, so a texture replaced later needs another upload.
  auto texture_of = [](const Cvar& cvar) -> Texture* {
    if (cvar.text.empty()) {
      return nullptr;
    }
    const auto* found = dynamic_cast<const TextureResource*>(get_by_name_type(cvar.text, ResourceType::Texture));
    return found ? found->texture : nullptr;
  };
  record->albedo_texture = texture_of(textures[AlbedoTexture]);
  record->emissive_texture = texture_of(textures[EmissiveTexture]);
  record->metallic_roughness_texture = texture_of(textures[MetalicRoughnessTexture]);
  record->normal_texture = texture_of(textures[NormalTexture]);

  // The cast drops any fraction: 1.0 gives 1, TriPlanar.
  record->texture_mapping_mode = static_cast<int32_t>(mapping[TextureMappingMode].value[0]);
  record->visible = on(own[Visible]);
  record->reflective = on(surface[Reflective]);
  record->ssr = on(surface[Ssr]);
  record->doublesided = on(surface[Doublesided]);
  record->flat = on(surface[Flat]);
  // From here on the flags are the block's own again, unlike the four surface flags above.
  record->terminate_raytracing = on(own[TerminateRaytracing]);
  record->specular_vx_lighting = on(own[SpecularVxLighting]);
  record->diffuse_vx_lighting = on(own[DiffuseVxLighting]);
  record->reproject_lighting = on(own[ReprojectLighting]);
}
