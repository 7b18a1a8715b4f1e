/*
 * Checks the block of 27 parameters behind a surface material: how it is reset, declared into a
 * cvar tree, moved, and uploaded as plain properties. The block holds the parameters and a tree
 * branch only points at them, so a list of blocks has to be resized through a function that mends
 * those pointers. Declaring takes the current values as defaults, which makes the order of reset
 * and declaration visible. In the upload tests a block names a registered material record, and
 * that record's switches decide which values come from its linked block. The fixtures give each
 * test a fresh project and process state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/material_block.h"
#include "system/process_state.h"

namespace {

using Output = CvarVisibilityCondition::VisibilityConditionOutput;

// Surrounds each test with a process state release on both sides, so registry entries or a current
// project from one test do not reach the next.
class MaterialBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the project is created, so that the release cannot undo the setup.
    process_state_release();
    project_ = project_create("materials");
    project_set_current(project_);
  }
  void TearDown() override {
    // No tree may remain current while the project is being destroyed.
    CvarTreeSetCurrent(nullptr);
    project_destroy(project_);  // never listed, so the process reset leaves it
    project_ = nullptr;
    process_state_release();
  }
  std::vector<std::string> names(const CvarTreeNode& branch) {
    std::vector<std::string> out;
    for (const Cvar* c : branch.parameters) out.push_back(c->name);
    return out;
  }
  Project* project_ = nullptr;
};

// One expected row. The row's position in the table is the place in the branch, while slot is the
// index into the block's own array; the two orders differ.
struct DeclaredParameter {
  int32_t slot;
  const char* name;
  int32_t type;
  // Resource, Color, Vec3, Material and Text rows carry 0 and 0 here; Float, Bool and Enum rows
  // have a real range.
  float min, max;
  // Compared in full, four components for every type. Float, Bool and Enum rows use the first one
  // and expect 0 in the rest.
  float initial[4];
  const char* label;
  bool keyable;
};

// The block's parameters in declaration order, with their slots, types, ranges,
// initial values (after the reset), labels and keyable flags.
const DeclaredParameter kDeclared[] = {
    {0, "Material Override", CvarType::Resource, 0, 0, {0, 0, 0, 0}, "", false},
    {18, "texture mapping mode", CvarType::Enum, 0, 1, {0, 0, 0, 0}, "", false},
    {1, "diffuse", CvarType::Color, 0, 0, {1, 1, 1, 0}, "", true},
    {2, "emmisive", CvarType::Color, 0, 0, {0, 0, 0, 0}, "", true},
    {3, "transparency", CvarType::Float, 0, 1, {0, 0, 0, 0}, "", true},
    {4, "roughness", CvarType::Float, 0, 1, {0.5f, 0, 0, 0}, "", true},
    {5, "metalness", CvarType::Float, 0, 1, {0, 0, 0, 0}, "", true},
    {6, "normal factor", CvarType::Float, 0, 1, {1, 0, 0, 0}, "", true},
    {7, "emissive factor", CvarType::Float, 0, 100, {1, 0, 0, 0}, "", true},
    {21, "temporal accumulation factor", CvarType::Float, 0, 1, {1, 0, 0, 0}, "", false},
    {19, "triplanar mapping scale", CvarType::Vec3, 0, 0, {1, 1, 1, 0}, "", false},
    {22, "shadowmap bias", CvarType::Float, -0.01f, 0.01f, {0, 0, 0, 0}, "", false},
    {8, "flat", CvarType::Bool, 0, 1, {0, 0, 0, 0}, "Flat", false},
    {11, "doublesided", CvarType::Bool, 0, 1, {0, 0, 0, 0}, "Doublesided", false},
    {9, "reflective", CvarType::Bool, 0, 1, {0, 0, 0, 0}, "Reflective", true},
    {10, "ssr", CvarType::Bool, 0, 1, {0, 0, 0, 0}, "", false},
    {23, "terminate raytracing", CvarType::Bool, 0, 1, {0, 0, 0, 0}, "Terminate Raytracing", false},
    {24, "Specular VX Lighting", CvarType::Bool, 0, 1, {1, 0, 0, 0}, "", false},
    {25, "Diffuse VX Lighting", CvarType::Bool, 0, 1, {1, 0, 0, 0}, "", false},
    {26, "Reproject Lighting", CvarType::Bool, 0, 1, {1, 0, 0, 0}, "", false},
    {20, "visible", CvarType::Bool, 0, 1, {1, 0, 0, 0}, "Visible", true},
    {13, "material", CvarType::Material, 0, 0, {0, 0, 0, 0}, "", false},
    {14, "albedo texture", CvarType::Resource, 0, 0, {0, 0, 0, 0}, "", false},
    {15, "emissive texture", CvarType::Resource, 0, 0, {0, 0, 0, 0}, "", false},
    {17, "metalic roughness texture", CvarType::Resource, 0, 0, {0, 0, 0, 0}, "", false},
    {16, "normal texture", CvarType::Resource, 0, 0, {0, 0, 0, 0}, "", false},
    {12, "shader", CvarType::Text, 0, 0, {0, 0, 0, 0}, "", false},
};

TEST_F(MaterialBlockTest, DeclarationOrderSlotsAndAttributes) {
  MaterialBlock block;  // declared before the branch, which is destroyed first
  CvarTreeNode branch("Material 0");
  // The reset comes first so that the declared parameters already hold the initial values listed
  // in the table.
  material_block_reset(&block, 1);
  material_block_declare_cvars(&block, kCvarGiven, &branch);
  // Fatal on failure, because the loop indexes the branch 27 times.
  ASSERT_EQ(branch.parameters.size(), 27u);
  for (size_t i = 0; i < 27; ++i) {
    const DeclaredParameter& d = kDeclared[i];
    SCOPED_TRACE(d.name);
    // The order array maps a position to a slot: position 1, for example, holds slot 18, the
    // texture mapping mode.
    EXPECT_EQ(kMaterialBlockDeclarationOrder[i], d.slot);
    // Compares addresses: the branch refers to the parameters inside the block and holds no
    // copies.
    EXPECT_EQ(branch.parameters[i], &block.parameters[d.slot]);
    const Cvar& c = block[d.slot];
    EXPECT_EQ(c.name, d.name);
    EXPECT_EQ(c.type, d.type);
    EXPECT_FLOAT_EQ(c.min, d.min);
    EXPECT_FLOAT_EQ(c.max, d.max);
    for (int k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(c.value[k], d.initial[k]) << k;
    }
    EXPECT_EQ(c.label, d.label);
    EXPECT_EQ(c.keyable, d.keyable);
  }
  // The override and the textures share the cvar type Resource; resource_type is what separates a
  // material from a texture.
  EXPECT_EQ(block[MaterialSlot::MaterialOverride].resource_type, ResourceType::Material);
  for (int32_t slot : {MaterialSlot::AlbedoTexture, MaterialSlot::EmissiveTexture, MaterialSlot::NormalTexture,
                       MaterialSlot::MetalicRoughnessTexture}) {
    EXPECT_EQ(block[slot].resource_type, ResourceType::Texture);
    EXPECT_TRUE(block[slot].text.empty());
  }
  const char* const* items = block[MaterialSlot::TextureMappingMode].enum_items;
  ASSERT_NE(items, nullptr);
  EXPECT_STREQ(items[0], "Planar");
  EXPECT_STREQ(items[1], "TriPlanar");
  // The item list ends with a null pointer, so a reader finds its length without a separate count.
  EXPECT_EQ(items[2], nullptr);
  EXPECT_TRUE(block[MaterialSlot::TriplanarScale].fine_steps);
  EXPECT_TRUE(block[MaterialSlot::Shader].opens_in_editor);
  // A new block starts with the template as its shader text, which the upload tests further down
  // treat differently from text written for a project.
  EXPECT_EQ(block[MaterialSlot::Shader].text, material_override_template());
}

// The two blocks differ only in the second argument of the reset. With 1 the raytracing switch is
// shown and with 0 it is hidden, whereas ssr is hidden either way.
TEST_F(MaterialBlockTest, VisibilityOfTheHiddenAndConditionalParameters) {
  MaterialBlock a, b;
  CvarTreeNode with_raytracing("a");
  CvarTreeNode without_raytracing("b");
  material_block_reset(&a, 1);
  material_block_declare_cvars(&a, kCvarGiven, &with_raytracing);
  material_block_reset(&b, 0);
  material_block_declare_cvars(&b, kCvarGiven, &without_raytracing);
  EXPECT_EQ(CvarVisibilityEvaluate(a[MaterialSlot::Ssr]), Output::Hidden);
  EXPECT_EQ(CvarVisibilityEvaluate(b[MaterialSlot::Ssr]), Output::Hidden);
  EXPECT_EQ(CvarVisibilityEvaluate(a[MaterialSlot::TerminateRaytracing]), Output::Shown);
  EXPECT_EQ(CvarVisibilityEvaluate(b[MaterialSlot::TerminateRaytracing]), Output::Hidden);
  // The triplanar scale is greyed out while the mapping is "Planar".
  EXPECT_EQ(CvarVisibilityEvaluate(a[MaterialSlot::TriplanarScale]), Output::Disabled);
  // The condition reads the other parameter's value when it is evaluated, so going from 0 (Planar)
  // to 1 (TriPlanar) takes effect without declaring again.
  a[MaterialSlot::TextureMappingMode].value[0] = 1;
  EXPECT_EQ(CvarVisibilityEvaluate(a[MaterialSlot::TriplanarScale]), Output::Shown);
}

// Declaring copies the value of that moment into default_value, and the reset writes value alone.
// Declared first, roughness has default 0 and value 0.5; reset first, both are 0.5.
TEST_F(MaterialBlockTest, DefaultsFollowTheOrderOfResetAndDeclaration) {
  MaterialBlock block;
  CvarTreeNode declared_first("d");
  material_block_declare_cvars(&block, kCvarGiven, &declared_first);
  material_block_reset(&block, 1);
  EXPECT_FLOAT_EQ(block[MaterialSlot::Roughness].default_value[0], 0.0f);
  EXPECT_FLOAT_EQ(block[MaterialSlot::Roughness].value[0], 0.5f);
  EXPECT_FLOAT_EQ(block[MaterialSlot::Visible].default_value[0], 0.0f);

  MaterialBlock other;
  CvarTreeNode reset_first("r");
  material_block_reset(&other, 1);
  material_block_declare_cvars(&other, kCvarGiven, &reset_first);
  EXPECT_FLOAT_EQ(other[MaterialSlot::Roughness].default_value[0], 0.5f);
  EXPECT_FLOAT_EQ(other[MaterialSlot::Visible].default_value[0], 1.0f);

  // Re-declaring keeps the value and makes it the default.
  other[MaterialSlot::EmissiveFactor].value[0] = 40.0f;
  // Text that is already there survives a second declaration; the template does not replace it.
  other[MaterialSlot::Shader].text = "custom";
  other[MaterialSlot::AlbedoTexture].text = "bricks";
  material_block_declare_cvars(&other, kCvarGiven, &reset_first);
  // The second declaration into the same branch must not append duplicates.
  EXPECT_EQ(reset_first.parameters.size(), 27u);
  EXPECT_FLOAT_EQ(other[MaterialSlot::EmissiveFactor].value[0], 40.0f);
  EXPECT_FLOAT_EQ(other[MaterialSlot::EmissiveFactor].default_value[0], 40.0f);
  EXPECT_EQ(other[MaterialSlot::Shader].text, "custom");
  EXPECT_EQ(other[MaterialSlot::AlbedoTexture].text, "bricks");
}

// The reset skips names, texts and the fourth component of diffuse, but does clear the fourth
// component of emissive: 0.25 stays and 0.75 becomes 0.
TEST_F(MaterialBlockTest, ResetLeavesNamesTextsAndDiffuseAlphaAlone) {
  MaterialBlock block;
  block[MaterialSlot::MaterialOverride].text = "Material Nodes/m";
  block[MaterialSlot::NormalTexture].text = "n";
  block[MaterialSlot::Shader].text = "s";
  block[MaterialSlot::Diffuse].value[3] = 0.25f;
  block[MaterialSlot::Emissive].value[3] = 0.75f;
  material_block_reset(&block, 1);
  EXPECT_EQ(block[MaterialSlot::MaterialOverride].text, "Material Nodes/m");
  EXPECT_EQ(block[MaterialSlot::NormalTexture].text, "n");
  EXPECT_EQ(block[MaterialSlot::Shader].text, "s");
  EXPECT_FLOAT_EQ(block[MaterialSlot::Diffuse].value[3], 0.25f);
  EXPECT_FLOAT_EQ(block[MaterialSlot::Emissive].value[3], 0.0f);
}

TEST_F(MaterialBlockTest, OverrideTemplateText) {
  const std::string_view t = material_override_template();
  // Length and content are pinned because an untouched shader text is recognised by comparing it
  // with this template byte for byte. After a change to the template, a block still holding the
  // former text would count as having its own.
  EXPECT_EQ(t.size(), 1246u);
  EXPECT_EQ(t.substr(0, 8), "\n\n#if 0\n");
  EXPECT_EQ(t.substr(t.size() - 9), "#endif\n\n\n");
  const std::string expected_albedo =
      "#if 0\n"
      "#define MATERIAL_OVERRIDE_ALBEDO\n"
      "vec4 getMaterialAlbedo(vec4 albedo, MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, "
      "vec3 worldNormal, vec3 localNormal)\n"
      "{\n"
      "\treturn albedo;\n"
      "}\n"
      "#endif\n";
  // Skips the two line breaks at the start of the template.
  EXPECT_EQ(t.substr(2, expected_albedo.size()), expected_albedo);
  // The parts in which the hooks differ. The signature stops where the argument list common to all
  // of them begins; metalness and discard take no incoming value, so theirs ends at the bracket.
  struct Hook {
    const char* macro;
    const char* signature;
    const char* body;
  };
  const Hook hooks[] = {
      {"MATERIAL_OVERRIDE_ALBEDO", "vec4 getMaterialAlbedo(vec4 albedo, ", "\treturn albedo;\n"},
      {"MATERIAL_OVERRIDE_EMISSIVE", "vec3 getMaterialEmissive(vec3 emissive, ", "\treturn emissive;\n"},
      {"MATERIAL_OVERRIDE_ROUGHNESS", "float getMaterialRoughness(float roughness, ", "\treturn roughness;\n"},
      {"MATERIAL_OVERRIDE_METALNESS", "float getMaterialMetalness(", "\treturn 1.0;\n"},
      {"MATERIAL_OVERRIDE_NORMAL", "vec3 getMaterialNormal(vec3 normal, ", "\treturn normal;\n"},
      {"MATERIAL_OVERRIDE_DISCARD", "bool getMaterialDiscard(", "\treturn false;\n"},
  };
  // Six blocks, in this order, separated by one empty line.
  size_t from = 0;
  // Rebuilds each block's full text and searches from the end of the one before, so a missing or
  // misplaced hook fails.
  for (const Hook& h : hooks) {
    const std::string head = std::string("#if 0\n#define ") + h.macro + "\n" + h.signature +
                             "MaterialPropertiesGPU material, vec3 worldCoords, vec3 localCoords, vec3 worldNormal, "
                             "vec3 localNormal)\n{\n" + h.body + "}\n#endif\n";
    const size_t at = t.find(head, from);
    ASSERT_NE(at, std::string_view::npos) << h.macro;
    // The first block starts at offset 2. Each later one starts one character after the previous
    // end, which is the single empty line.
    EXPECT_EQ(at, from == 0 ? 2u : from + 1) << h.macro;
    from = at + head.size();
  }
  // Two more line breaks follow the last block and nothing else.
  EXPECT_EQ(from + 2, t.size());
}

TEST_F(MaterialBlockTest, GrowingAndShrinkingAListKeepsTheTreeValid) {
  // Declared before the tree, so the branches that point into the blocks are destroyed first.
  std::vector<MaterialBlock> blocks;
  CvarTreeNode root("renderer");
  // Resets and declares every block into a branch named after its index. The reset also discards
  // changed values, so a test has to read them before calling this again.
  auto declare_all = [&] {
    for (size_t i = 0; i < blocks.size(); ++i) {
      CvarTreeNode* branch = CvarTreePushBranch("Material " + std::to_string(i), kCvarGiven, &root);
      material_block_reset(&blocks[i], 1);
      material_block_declare_cvars(&blocks[i], kCvarGiven, branch);
    }
  };
  material_block_vector_resize(blocks, 1);
  declare_all();
  // A value unlike the reset's 0.5, to prove that the contents travel with a moved block.
  blocks[0][MaterialSlot::Roughness].value[0] = 0.125f;
  material_block_vector_resize(blocks, 40);  // reallocates: every block moves
  CvarTreeNode* first = CvarTreeFindBranch("Material 0", kCvarGiven, &root);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->parameters.size(), 27u);
  for (size_t i = 0; i < 27; ++i) {
    // The branch has to point at the block's new address, in the same declaration order as before
    // the move.
    EXPECT_EQ(first->parameters[i], &blocks[0].parameters[kMaterialBlockDeclarationOrder[i]]);
  }
  // Visibility conditions point at another parameter of the same block, so they need to be
  // redirected as well; otherwise the condition would read from the old storage.
  EXPECT_EQ(blocks[0][MaterialSlot::TriplanarScale].visibility.other, &blocks[0][MaterialSlot::TextureMappingMode]);
  // Has to come before the second declare_all, whose reset puts roughness back to 0.5.
  EXPECT_FLOAT_EQ(CvarTreeNodeFindCvar("roughness", first)->value[0], 0.125f);
  declare_all();
  CvarTreeNode* last = CvarTreeFindBranch("Material 39", kCvarGiven, &root);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->parameters.size(), 27u);
  material_block_vector_resize(blocks, 2);
  // The branch of a removed block stays in the tree but is emptied, so it holds no pointer to a
  // destroyed parameter and last can still be read here.
  EXPECT_TRUE(last->parameters.empty());
  EXPECT_EQ(first->parameters.size(), 27u);
  // Position 5 in declaration order is roughness, which lives in slot 4.
  EXPECT_EQ(first->parameters[5], &blocks[0][MaterialSlot::Roughness]);
}

// Sets up an own block and a linked one with different values, so each uploaded number tells which
// block it came from: roughness 0.3 is the own, 0.7 the linked. The link goes by name: the own
// block's override text finds the record in the registry, and the record points to its block.
class MaterialUploadTest : public MaterialBlockTest {
 protected:
  void SetUp() override {
    // Runs first because it releases the process state; the registry entries are added after that.
    MaterialBlockTest::SetUp();
    // The resets have to precede the assignments below, which they would overwrite.
    material_block_reset(&own, 1);
    material_block_reset(&linked_block, 1);
    own[MaterialSlot::Diffuse].value[0] = 0.1f;
    own[MaterialSlot::Emissive].value[1] = 0.2f;
    own[MaterialSlot::Roughness].value[0] = 0.3f;
    own[MaterialSlot::NormalFactor].value[0] = 0.4f;
    own[MaterialSlot::ShadowmapBias].value[0] = 0.005f;
    own[MaterialSlot::Reflective].value[0] = 1.0f;
    own[MaterialSlot::AlbedoTexture].text = "own albedo";
    own[MaterialSlot::Shader].text = "own shader";
    linked_block[MaterialSlot::Diffuse].value[0] = 0.9f;
    linked_block[MaterialSlot::Emissive].value[1] = 0.8f;
    linked_block[MaterialSlot::Roughness].value[0] = 0.7f;
    linked_block[MaterialSlot::NormalFactor].value[0] = 0.6f;
    linked_block[MaterialSlot::TextureMappingMode].value[0] = 1.0f;
    linked_block[MaterialSlot::ShadowmapBias].value[0] = -0.005f;
    // The opposite of the own block's 1, so that an upload wrongly taking visible from the link is
    // caught.
    linked_block[MaterialSlot::Visible].value[0] = 0.0f;
    linked_block[MaterialSlot::AlbedoTexture].text = "linked albedo";
    linked_block[MaterialSlot::Shader].text = "linked shader";
    record.name = "Material Nodes/m";
    // The record refers to the block itself, so changes a test makes to linked_block later on are
    // seen through the link.
    record.block = &linked_block;
    registry_insert(record.name, &record);
    own_texture.name = "own albedo";
    // The tests only compare this pointer and never use it as a texture.
    own_texture.texture = reinterpret_cast<Texture*>(&own_texture);  // any non-null address
    registry_insert(own_texture.name, &own_texture);
    linked_texture.name = "linked albedo";
    linked_texture.texture = reinterpret_cast<Texture*>(&linked_texture);
    registry_insert(linked_texture.name, &linked_texture);
    own[MaterialSlot::MaterialOverride].text = record.name;
  }
  // The registry is given the addresses of these members. They outlive TearDown, as a fixture's
  // members are destroyed after it has run.
  MaterialBlock own, linked_block;
  MaterialResource record;
  TextureResource own_texture, linked_texture;
};

// One switch covers both diffuse and emissive. The remaining groups stay with the own block, for
// example mapping mode 0 although the linked block has 1.
TEST_F(MaterialUploadTest, OnlyOverrideColorTakesTheColours) {
  record.override_color = 1;
  SurfaceMaterialProperties out;
  material_block_upload(77, own, &out);
  EXPECT_EQ(out.component_uuid, 77u);
  EXPECT_FLOAT_EQ(out.diffuse[0], 0.9f);
  EXPECT_FLOAT_EQ(out.emissive[1], 0.8f);
  EXPECT_FLOAT_EQ(out.roughness, 0.3f);
  EXPECT_FLOAT_EQ(out.normal_factor, 0.4f);
  EXPECT_EQ(out.texture_mapping_mode, 0);
  EXPECT_EQ(out.reflective, 1);
  EXPECT_EQ(out.albedo_texture, own_texture.texture);
  EXPECT_EQ(out.visible, 1);
  EXPECT_FLOAT_EQ(out.shadowmap_bias, 0.005f);
  EXPECT_EQ(material_block_shader_name(own), "own shader");
}

TEST_F(MaterialUploadTest, EverySwitchOnStillKeepsTheOwnValues) {
  record.override_color = record.override_properties = record.override_texture_mapping = 1;
  record.override_textures = record.override_shader = 1;
  SurfaceMaterialProperties out;
  material_block_upload(1, own, &out);
  EXPECT_FLOAT_EQ(out.diffuse[0], 0.9f);
  EXPECT_FLOAT_EQ(out.roughness, 0.7f);
  // The linked block's 0 replaces the own 1: an override copies the value and does not merge
  // flags.
  EXPECT_EQ(out.reflective, 0);
  EXPECT_FLOAT_EQ(out.normal_factor, 0.6f);
  EXPECT_EQ(out.texture_mapping_mode, 1);
  EXPECT_EQ(out.albedo_texture, linked_texture.texture);
  // Neither block names an emissive texture, so the result is null even with texture overriding
  // on.
  EXPECT_EQ(out.emissive_texture, nullptr);
  // Never taken over: visible, shadowmap bias and the other own values.
  EXPECT_EQ(out.visible, 1);
  EXPECT_FLOAT_EQ(out.shadowmap_bias, 0.005f);
  EXPECT_EQ(out.specular_vx_lighting, 1);
  EXPECT_EQ(material_block_shader_name(own), "linked shader");
}

// The shader text that applies is the project's unless it is the template
// every block starts with, byte for byte: that one runs the program's own code
// alone (each hook in "#if 0") and is handed on as the program's text, whether
// the block's own or the linked block's; a text changed in any way, by one
// byte, is the project's.
TEST_F(MaterialUploadTest, TheUntouchedTemplateIsTheProgramsTextAndAnyOtherTheProjects) {
  const std::string tmpl(material_override_template());
  // In rows three and five the template sits in the block that does not apply, which shows that
  // only the chosen block's text decides from_project. The last row turns the first "#if 0" into
  // "#if 1" and drops the two line breaks before it.
  struct Case {
    const char* what;
    uint8_t override_shader;
    std::string own_text;
    std::string linked_text;
    std::string applies;
    bool from_project;
  };
  const std::vector<Case> cases = {
      {"the block's own template", 0, tmpl, "linked shader", tmpl, false},
      {"the block's own template with a byte more", 0, tmpl + " ", "linked shader", tmpl + " ", true},
      {"the block's own text", 0, "own shader", tmpl, "own shader", true},
      {"the linked block's template", 1, "own shader", tmpl, tmpl, false},
      {"the linked block's template with a hook switched on", 1, tmpl, "#if 1" + tmpl.substr(tmpl.find("#if 0") + 5),
       "#if 1" + tmpl.substr(tmpl.find("#if 0") + 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The switch is set anew for every row, so no row depends on the one before.
    record.override_shader = c.override_shader;
    own[MaterialSlot::Shader].text = c.own_text;
    linked_block[MaterialSlot::Shader].text = c.linked_text;
    const ShaderText applies = material_block_shader_name(own);
    EXPECT_EQ(applies, c.applies);
    EXPECT_EQ(applies.from_project(), c.from_project);
  }
}

TEST_F(MaterialUploadTest, MissingRecordsAndTexturesFallBackToTheOwnBlock) {
  record.override_color = 1;
  // The registry has no such record, so the colour stays the own 0.1 although the colour switch is
  // on.
  own[MaterialSlot::MaterialOverride].text = "Material Nodes/none";
  own[MaterialSlot::EmissiveTexture].text = "no such texture";
  SurfaceMaterialProperties out;
  // Starts out non-null so that the check below proves the upload writes null for an unknown
  // texture and does not just skip the field.
  out.emissive_texture = reinterpret_cast<Texture*>(&out);
  material_block_upload(1, own, &out);
  EXPECT_FLOAT_EQ(out.diffuse[0], 0.1f);
  EXPECT_EQ(out.emissive_texture, nullptr);
  // A record without a block links nothing.
  own[MaterialSlot::MaterialOverride].text = record.name;
  // The record is still found by name, but without a block there is nothing to copy from, and both
  // the colours and the shader text fall back to the own block.
  record.block = nullptr;
  material_block_upload(1, own, &out);
  EXPECT_FLOAT_EQ(out.diffuse[0], 0.1f);
  record.override_shader = 1;
  EXPECT_EQ(material_block_shader_name(own), "own shader");
}

}  // namespace
