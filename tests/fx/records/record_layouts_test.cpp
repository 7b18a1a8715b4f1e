// Every record a node writes by member name against the block its shader
// declares: each node's layout table is compared, member by member (name,
// offset, size), with the reflection of the compiled stage, and the table must
// name every member of the block, so a GLSL edit that moves, renames or adds a
// member fails here instead of shifting the bytes a node writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/graph/node_record.h"
#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_compile.h"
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
      {"PostCustom", &kPostCustomLayout, kPostCustomRecordBytes, "", kPostCustomFragmentTemplate, frag,
       {{"INLINE_POSTPROCESS_BLOCK", "outColor.r += params.param1;"}}},
      {"PostCustomExternal", &kPostCustomExternalLayout, kPostCustomExternalRecordBytes,
       "shaders/custom/post/template.fsh", "", frag},
      {"TexProcessMerge", &kTexProcessMergeLayout, kMergeParamsBytes,
       "shaders/texture_processing/texproc_merge.comp", "", comp, {{"OUTPUT_FORMAT", "rgba8"}}},
      {"TexProcessCustom", &kTexProcessCustomLayout, kCustomProcessParamsBytes, "", kTexProcessCustomTemplate, comp,
       {{"OUTPUT_FORMAT", "rgba8"}}},
      {"TexGenCustom params", &kTexGenCustomLayout, 32, "", kTexGenCustomFragmentTemplate, frag},
      {"TexGenCustom transform", &kTexGenTransformLayout, 528, "", kTexGenCustomVertexTemplate,
       kShaderStageVertex},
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
      path = shader_generated_path(c.label);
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
    ASSERT_NE(found, blocks.end()) << "no block " << c.layout->block;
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

}  // namespace

}  // namespace record_layouts_test
