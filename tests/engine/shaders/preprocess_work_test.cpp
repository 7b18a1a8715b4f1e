// The work of one preprocessor build stays bounded by its text, not by how often
// the text repeats an include or an inline slot: an inserted file is skipped by
// its name before the file system is asked, resolutions and file contents are
// looked up once per build, and the bytes read across all expansions are capped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/shaders/preprocess.h"
#include "support/shader_test_env.h"

namespace {

class PreprocessWorkTest : public ShaderTest {};

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// A slot of repeated includes of an inserted file, inlined many times: every
// include line leaves one line end, and the file is listed and read once. How long
// it takes (each line once canonicalised two paths, which ran for minutes) is
// measured by shader_compile_bench's repeated-includes case.
TEST_F(PreprocessWorkTest, RepeatedIncludesOfAnInsertedFileCostNoFileSystemWork) {
  write_asset("shaders/common.glsl", "float common_value;\n");
  struct Case {
    int inlines;
    int includes_per_slot;
    bool success;
  };
  const Case cases[] = {
      {300, 300, true},     // 90,000 repeated includes: within the work cap
      {1000, 1000, false},  // 1,000,000: beyond it, refused with the cap named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inlines) + " x " + std::to_string(c.includes_per_slot));
    const DefineMap defines = {
        {"SLOT", ShaderText::shipped(repeated("#include \"common.glsl\"\n", c.includes_per_slot))}};
    const std::string text = "#include \"common.glsl\"\n" + repeated("#inline <SLOT>\n", c.inlines);
    std::vector<std::string> includes, notes;
    PreprocessResult result = shaderPreprocessInclude(text, "shaders/m.glsl", defines, includes, notes);
    ASSERT_EQ(result.success, c.success) << (result.errors.empty() ? "" : result.errors.front());
    EXPECT_EQ(includes, std::vector<std::string>{"shaders/common.glsl"});
    if (c.success) {
      EXPECT_EQ(testenv::count_of(result.text, "Inline define _SLOT_ follows"), static_cast<size_t>(c.inlines));
      EXPECT_EQ(testenv::count_of(result.text, "float common_value;"), 1u);
    } else {
      ASSERT_FALSE(result.errors.empty());
      EXPECT_NE(result.errors.front().find("Expansions read more than " + std::to_string(kShaderMaxExpansionWork)),
                std::string::npos)
          << result.errors.front();
    }
  }
}

// `#include_multiple` of one file many times reads the file once per build; the
// text is still inserted every time.
TEST_F(PreprocessWorkTest, AFileIncludedManyTimesIsReadOncePerBuild) {
  write_asset("shaders/piece.glsl", "piece();\n");
  const std::string text = repeated("#include_multiple \"piece.glsl\"\n", 2000);
  std::vector<std::string> includes, notes;
  PreprocessResult result = shaderPreprocessInclude(text, "shaders/m.glsl", {}, includes, notes);
  ASSERT_TRUE(result.success) << (result.errors.empty() ? "" : result.errors.front());
  EXPECT_EQ(testenv::count_of(result.text, "piece();"), 2000u);
  EXPECT_EQ(includes.size(), 2000u);
  // Every file read is listed in the asset-use list once per read.
  const std::string used = testenv::read_text_file(dir_.path() / "resources_used.txt");
  EXPECT_EQ(testenv::count_of(used, "shaders/piece.glsl"), 1u) << used;
  // Changing the file between builds is seen by the next build.
  write_asset("shaders/piece.glsl", "other();\n");
  includes.clear();
  result = shaderPreprocessInclude("#include \"piece.glsl\"\n", "shaders/m.glsl", {}, includes, notes);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(testenv::count_of(result.text, "other();"), 1u);
}

// Refused paths stay refused however often they are named, and the first refusal
// ends the build.
TEST_F(PreprocessWorkTest, RefusedIncludesEndTheBuildAtTheFirstOne) {
  const std::string text = repeated("#include \"../outside.glsl\"\n", 1000);
  std::vector<std::string> includes, notes;
  PreprocessResult result = shaderPreprocessInclude(text, "shaders/m.glsl", {}, includes, notes);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("Refused include file <../outside.glsl>"), std::string::npos) << result.errors[0];
  EXPECT_NE(result.errors[0].find("Line:1"), std::string::npos) << result.errors[0];
}

}  // namespace
