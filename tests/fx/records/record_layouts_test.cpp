// Every record a node writes by member name against the block its shader
// declares: each node's layout table is compared, member by member (name,
// offset, size), with the reflection of the compiled stage, and the table must
// name every member of the block, so a GLSL edit that moves, renames or adds a
// member fails here instead of shifting the bytes a node writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/node_record.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_compile.h"
#include "fx/instancing/instancinggeometryfx.h"
#include "fx/instancing/instancingimagefx.h"
#include "fx/instancing/instancinglightfx.h"
#include "fx/instancing/instancingparticlesfx.h"
#include "fx/instancing/instancingribbonfx.h"
#include "fx/instancing/instancingtracebouncesfx.h"
#include "fx/instancing/instancingvolumefx.h"
#include "fx/instancing/instancingvoxelizerfx.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/modifiers/snippet_record.h"
#include "fx/node_families.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/texture/gbuffer_generator.h"
#include "fx/texture/postaberrationfx.h"
#include "fx/texture/postcustomexternalfx.h"
#include "fx/texture/postcustomfx.h"
#include "fx/texture/postdepthoffieldfx.h"
#include "fx/texture/postdisplacefx.h"
#include "fx/texture/postglowfx.h"
#include "fx/texture/postscreenshotfx.h"
#include "fx/texture/postsimpleimage2dfx.h"
#include "fx/texture/posttonemapfx.h"
#include "fx/texture/texgencustomfx.h"
#include "fx/texture/texgenfromdepthfx.h"
#include "fx/texture/texgenfromnormalfx.h"
#include "fx/texture/texgenmaskfromdepthfx.h"
#include "fx/texture/texgenmaskfromtagsfx.h"
#include "fx/texture/texprocesscustomfx.h"
#include "fx/texture/texprocessmergefx.h"
#include "support/shader_test_env.h"
#include "support/source_assets.h"

namespace record_layouts_test {

namespace {

// Where a record's block is declared: a shader file under assets/, or a text the
// node builds its program from.
struct LayoutCase {
  std::string label;
  const RecordLayout* layout = nullptr;
  uint32_t record_bytes = 0;  // the bytes the node binds
  std::string path;           // empty: `text`
  std::string text;
  int32_t stage = kShaderStageFragment;
  DefineMap defines{};
};

std::vector<LayoutCase> layout_cases() {
  const int32_t frag = kShaderStageFragment;
  const int32_t comp = kShaderStageCompute;
  std::vector<LayoutCase> cases = {
      {"PostTonemap", &kTonemapLayout, kTonemapRecordBytes, "shaders/post/tonemap.fsh", "", frag},
      {"PostGlow blur", &kGlowLayout, kGlowRecordAlloc, "shaders/post/glow.fsh", "", frag, {{"PASS_BLUR", "1"}}},
      {"PostGlow merge", &kGlowLayout, kGlowRecordAlloc, "shaders/post/glow.fsh", "", frag, {{"PASS_MERGE", "1"}}},
      {"PostDepthOfField coc", &kDepthOfFieldLayout, kDepthOfFieldRecordBytes,
       "shaders/post/single_pass_depth_of_field_coc.fsh", "", frag},
      {"PostDepthOfField main", &kDepthOfFieldLayout, kDepthOfFieldRecordBytes,
       "shaders/post/single_pass_depth_of_field_main.fsh", "", frag},
      {"PostDepthOfField autofocus", &kDepthOfFieldLayout, kDepthOfFieldRecordBytes,
       "shaders/post/single_pass_depth_of_field_autofocus.comp", "", comp},
      {"PostAberration", &kAberrationLayout, kAberrationRecordBytes, "shaders/blur/radial.fsh", "", frag},
      {"PostDisplace", &kDisplaceLayout, kDisplaceRecordBytes, "shaders/post/displace.fsh", "", frag},
      {"PostSimpleImage2D", &kSimpleImage2DLayout, kSimpleImage2DRecordBytes, "shaders/post/simple_image_2d.fsh", "",
       frag},
      {"PostScreenshot", &kPostScreenshotLayout, kPostScreenshotRecordBytes, kPostScreenshotShader, "", comp},
      {"PostCustom",
       &kPostCustomLayout,
       kPostCustomRecordBytes,
       "",
       kPostCustomFragmentTemplate,
       frag,
       {{"INLINE_POSTPROCESS_BLOCK", "outColor.r += params.param1;"}}},
      {"PostCustomExternal", &kPostCustomExternalLayout, kPostCustomExternalRecordBytes,
       "shaders/custom/post/template.fsh", "", frag},
      {"TexProcessMerge",
       &kTexProcessMergeLayout,
       kMergeParamsBytes,
       "shaders/texture_processing/texproc_merge.comp",
       "",
       comp,
       {{"OUTPUT_FORMAT", "rgba8"}}},
      {"TexProcessCustom",
       &kTexProcessCustomLayout,
       kCustomProcessParamsBytes,
       "",
       kTexProcessCustomTemplate,
       comp,
       {{"OUTPUT_FORMAT", "rgba8"}}},
      {"TexGenCustom params", &kTexGenCustomLayout, 32, "", kTexGenCustomFragmentTemplate, frag},
      {"TexGenCustom transform", &kTexGenTransformLayout, 528, "", kTexGenCustomVertexTemplate, kShaderStageVertex},
      {"InstancingTraceBounces", &kTraceBouncesLayout, kTraceBouncesRecordBytes, kTraceBouncesShaderPath, "", comp},
      {"InstancingParticles", &kParticlesInstancingLayout, kParticlesInstancingRecordBytes,
       kParticlesInstancingShaderPath, "", comp},
      {"InstancingGeometry random faces",
       &kGeometryInstancingLayout,
       kGeometryInstancingRecordBytes,
       kGeometryInstancingShaderPath,
       "",
       comp,
       {{kGeometryRandomFaceEntry, "main"}}},
      {"InstancingGeometry all faces",
       &kGeometryInstancingLayout,
       kGeometryInstancingRecordBytes,
       kGeometryInstancingShaderPath,
       "",
       comp,
       {{kGeometryStaticFaceEntry, "main"}}},
      {"InstancingImage", &kImageInstancingLayout, kImageInstancingRecordBytes, kImageInstancingShaderPath, "", comp},
      {"InstancingLight", &kLightInstancingLayout, kLightInstancingRecordBytes, kLightInstancingShaderPath, "", comp},
      {"InstancingRibbon", &kRibbonInstancingLayout, kRibbonInstancingRecordBytes, kRibbonInstancingShaderPath, "",
       comp},
      {"InstancingVolume", &kVolumeInstancingLayout, kVolumeInstancingRecordBytes, kVolumeInstancingShaderPath, "",
       comp},
      {"InstancingVoxelizer", &kVoxelizerInstancingLayout, kVoxelizerInstancingRecordBytes,
       kVoxelizerInstancingShaderPath, "", comp},
      {"Voxelizer debug transform", &kVoxelDebugTransformLayout, 528, "shaders/materials/raytrace_simple.vsh", "",
       kShaderStageVertex},
      {"Voxelizer debug material",
       &kVoxelDebugMaterialLayout,
       36,
       "shaders/materials/0texture.fsh",
       "",
       frag,
       {{"VISUALIZE_VOXELIZATION_GRID", "1"}, {"MATERIAL_PROPERTIES_BINDING", "2"}, {"DEFERRED_PASS", "1"}}},
      {"ScenePlayer set-up: composite", &kCompositeSetupLayout, sizeof(DeferredCompositeSetup),
       "shaders/deferred/composite.fsh", "", comp},
      {"ScenePlayer set-up: tiled ambient", &kCompositeSetupLayout, sizeof(DeferredCompositeSetup),
       "shaders/deferred/lighting/ambient_tiled.comp", "", comp},
      {"ScenePlayer set-up: image-based light", &kCompositeSetupLayout, sizeof(DeferredCompositeSetup),
       "shaders/deferred/lighting/evaluate_ibl.fsh", "", frag},
  };
  for (const GBufferClass* cls : {&texgenfromdepth_class(), &texgenfromnormal_class(), &texgenmaskfromdepth_class(),
                                  &texgenmaskfromtags_class()}) {
    cases.push_back({cls->node.type_key, &cls->layout, cls->block_bytes, cls->shader, "", comp});
  }
  return cases;
}

class RecordLayoutTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders", dir_.path() / "assets"));
  }

  // The block layouts of the case's stage, compiled once without the binding
  // pass, so that every declared block keeps its source names.
  std::unordered_map<std::string, BlockLayout> reflect(const LayoutCase& c) {
    std::vector<std::string> includes;
    std::vector<std::string> notes;
    std::string source;
    std::string path = c.path;
    if (!c.path.empty()) {
      source = shaderLoadPreprocessInclude(c.path, c.defines, includes, notes).value_or("");
    } else {
      path = kShaderGeneratedTextPath;
      source = shaderPreprocessInclude(c.text, path, c.defines, includes, notes).text;
    }
    EXPECT_FALSE(source.empty()) << "preprocessing failed";
    std::string messages;
    const std::vector<uint32_t> spirv =
        spirv_compile_single(c.label, shader_compile_text(source, path, c.defines), c.stage, &messages);
    EXPECT_FALSE(spirv.empty()) << messages;
    return spirv_block_layouts(spirv);
  }
};

TEST_F(RecordLayoutTest, EveryTableMatchesItsReflectedBlock) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.label);
    const auto blocks = reflect(c);
    const auto found = blocks.find(c.layout->block);
    if (found == blocks.end()) {
      ADD_FAILURE() << "no block " << c.layout->block;
      continue;
    }
    const BlockLayout& block = found->second;
    for (const RecordMember& m : c.layout->members) {
      const BlockMember* reflected = block.find(m.name);
      if (!reflected) {
        ADD_FAILURE() << c.layout->block << " has no member <" << m.name << ">";
        continue;
      }
      EXPECT_EQ(m.offset, reflected->offset) << m.name;
      EXPECT_EQ(m.size, reflected->size) << m.name;
    }
    for (const BlockMember& reflected : block.members) {
      EXPECT_NE(c.layout->find(reflected.name), nullptr) << "the table lacks <" << reflected.name << ">";
    }
    EXPECT_LE(block.size, c.record_bytes) << "the bound bytes do not cover the block";
  }
}

// The snippet classes whose nodes write members by name: the params template
// (with "{Name}" as "T") declares the block "T" holding the struct "T_params", so
// the struct's members are reflected as "T_params.<member>".
// The snippet classes that have a record, as the program registers them: every
// class of every node family made through its registered factory (as the graph
// loader makes a node); the snippet nodes among them name their class. A new
// class is checked as soon as its family lists it.
std::vector<const SnippetClass*> snippet_classes() {
  std::vector<const SnippetClass*> classes;
  for (const NodeFamily& family : node_families()) {
    for (const NodeClassEntry& entry : family.classes()) {
      const std::unique_ptr<EngineComponent> node(entry.factory("record layout probe"));
      const auto* snippet = dynamic_cast<const SnippetNode*>(node.get());
      if (snippet && (snippet->cls.record_bytes > 0 || !snippet->cls.record.empty())) {
        classes.push_back(&snippet->cls);
      }
    }
  }
  return classes;
}

// The walk reaches every kind of snippet (an empty or partial walk would pass
// the checks below without checking anything).
TEST_F(RecordLayoutTest, TheSnippetWalkReachesEveryKind) {
  std::set<int32_t> kinds;
  for (const SnippetClass* cls : snippet_classes()) kinds.insert(cls->kind);
  for (const int32_t kind : {kSnippetKindVertexModifier, kSnippetKindModifierFactor, kSnippetKindInstanceModifier,
                             kSnippetKindParticle}) {
    EXPECT_TRUE(kinds.count(kind)) << "no snippet class of kind " << kind;
  }
}

TEST_F(RecordLayoutTest, EverySnippetTableMatchesItsParamsStruct) {
  for (const SnippetClass* cls : snippet_classes()) {
    SCOPED_TRACE(cls->type_key);
    EXPECT_FALSE(cls->layout.members.empty());
    const std::string params = snippet_replace_name(cls->params_template, "T");
    EXPECT_NE(params.find(snippet_replace_name(cls->layout.block, "T") + " T_params;"), std::string::npos)
        << "the layout names the struct of the params block";
    LayoutCase c;
    c.label = cls->type_key;
    // Each kind's snippets read the types of the program they are inlined into:
    // the particle lifecycle program takes them in its slot; the factor and
    // vertex chains declare their types before them.
    if (cls->kind == kSnippetKindParticle) {
      c.path = kParticleLifecycleShaderPath;
      c.defines = {{"INLINE_PARTICLE_MODIFIERS_PARAMS_BLOCK", ShaderText::shipped(params)},
                   {"INLINE_PARTICLE_MODIFIERS_TRANSFORM_BLOCK", ""}};
    } else {
      // A geometry chain declares what both kinds read (the factor's element
      // indices too, which "From Color", "Hash" and "Instance ID" use).
      const bool chain = cls->kind == kSnippetKindVertexModifier || cls->kind == kSnippetKindModifierFactor;
      const char* context = chain ? "#include <shaders/geometry/geometry_chain_context.glsl>\n" : "";
      c.text = std::string("#version 460\nlayout(local_size_x = 1) in;\n") + context + params + "void main() {}\n";
    }
    c.stage = kShaderStageCompute;
    const auto blocks = reflect(c);
    const auto found = blocks.find("T");
    if (found == blocks.end()) {
      ADD_FAILURE() << "no block T";
      continue;
    }
    const std::string prefix = "T_params.";
    for (const RecordMember& m : cls->layout.members) {
      const BlockMember* reflected = found->second.find(prefix + m.name);
      if (!reflected) {
        ADD_FAILURE() << "the struct has no member <" << m.name << ">";
        continue;
      }
      EXPECT_EQ(m.offset, reflected->offset) << m.name;
      EXPECT_EQ(m.size, reflected->size) << m.name;
    }
    for (const BlockMember& reflected : found->second.members) {
      // Members of the block beside the struct (a buffer's own arrays) are not the record's.
      if (reflected.name.rfind(prefix, 0) != 0) continue;
      const std::string name = reflected.name.substr(prefix.size());
      EXPECT_NE(cls->layout.find(name), nullptr) << "the table lacks <" << name << ">";
    }
    EXPECT_LE(found->second.size, snippet_record_alloc_size(cls->record_bytes)) << "the params buffer is too small";
  }
}

// The record tables, every field of which names its member: packed with stand-in
// parameters through the class's layout, every field is written (a misspelt
// member, or a field wider than its member, would be skipped and the member left
// zero, which a default of zero would hide from the byte tests).
TEST_F(RecordLayoutTest, EveryRecordTablePacksEveryFieldThroughItsLayout) {
  struct TableCase {
    const char* label;
    std::span<const RecordField> fields;
    const RecordLayout* layout;
    uint32_t record_bytes;
    std::size_t params;
  };
  std::vector<TableCase> tables;
  for (const SnippetClass* cls : snippet_classes()) {
    tables.push_back({cls->type_key, cls->record, &cls->layout, cls->record_bytes, cls->params.size()});
  }
  for (const GBufferClass* cls : {&texgenfromdepth_class(), &texgenfromnormal_class(), &texgenmaskfromdepth_class(),
                                  &texgenmaskfromtags_class()}) {
    tables.push_back({cls->node.type_key, cls->block, &cls->layout, cls->block_bytes, cls->node.params.size()});
  }
  for (const TableCase& t : tables) {
    SCOPED_TRACE(t.label);
    std::vector<Cvar> values(t.params);
    std::vector<Cvar*> params;
    for (Cvar& v : values) params.push_back(&v);
    std::vector<uint8_t> bytes(t.record_bytes, 0);
    EXPECT_TRUE(record_pack(t.label, t.fields, params, bytes, nullptr, *t.layout));
    for (const RecordField& f : t.fields) {
      EXPECT_TRUE(f.member.name && t.layout->find(f.member.name)) << (f.member.name ? f.member.name : "(none)");
    }
  }
}

}  // namespace

}  // namespace record_layouts_test
