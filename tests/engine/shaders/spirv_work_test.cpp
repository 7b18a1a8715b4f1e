// The size of a module after inlining and unrolling: calls multiply by their
// counts along the call graph, so a chain of doubling calls one level past the
// bound is refused; constant loops multiply by their trip counts (read from the
// compiler's own output) only where a driver would unroll them (short loops,
// small unrolled code), other loops and loops of unknown count count once; a
// module that does not parse is not measured; and every shader the program
// ships, and every program text of the bundled projects, stays far below the
// bound.
#include "engine/shaders/spirv_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_compile.h"
#include "support/bundled_programs.h"
#include "support/shader_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"

namespace spirv_work_test {

namespace {

const std::string kHead =
    "#version 460\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Result { float value; int count; } result;\n";

std::vector<uint32_t> compile(const std::string& body) {
  std::string messages;
  std::vector<uint32_t> words = spirv_compile_single("work", kHead + body, kShaderStageCompute, &messages);
  EXPECT_FALSE(words.empty()) << messages;
  return words;
}

uint64_t work_of(const std::string& body) {
  const SpirvWork work = spirv_inlined_work(compile(body));
  EXPECT_TRUE(work.readable) << work.error;
  return work.instructions;
}

std::string doubling_calls(int levels) {
  std::string text = "float f0(float x) { return x * 1.5 + 0.25; }\n";
  for (int i = 1; i <= levels; ++i) {
    text += fmt::format("float f{0}(float x) {{ return f{1}(x) + f{1}(x + 1.0); }}\n", i, i - 1);
  }
  return text + fmt::format("void main() {{ result.value = f{0}(result.value); }}\n", levels);
}

// `body` around a call of a function of some size: "CALL" in it stands for the
// call ("for (int i = 0; i < 100; i++) { CALL }").
std::string loop_around_call(const std::string& body) {
  std::string f = "float g(float x) {";
  for (int i = 0; i < 60; ++i) f += fmt::format(" x = sin(x) * {0}.5;", i);
  std::string main = body;
  main.replace(main.find("CALL"), 4, "result.value += g(result.value);");
  return f + " return x; }\nvoid main() { " + main + " }\n";
}

class SpirvWorkTest : public ShaderTest {};

}  // namespace

TEST_F(SpirvWorkTest, CallsMultiplyAlongTheCallGraph) {
  const uint64_t ten = work_of(doubling_calls(10));
  const uint64_t eleven = work_of(doubling_calls(11));
  const uint64_t sixteen = work_of(doubling_calls(16));
  EXPECT_GT(ten, 1024u * 3);
  EXPECT_NEAR(static_cast<double>(eleven) / static_cast<double>(ten), 2.0, 0.05);
  EXPECT_NEAR(static_cast<double>(sixteen) / static_cast<double>(ten), 64.0, 1.0);

  // Fourteen levels, the first chain past the bound, and twenty-five are a few
  // kilobytes of SPIR-V; thirteen pass.
  for (int levels : {14, 25}) {
    SCOPED_TRACE(levels);
    const std::vector<uint32_t> words = compile(doubling_calls(levels));
    EXPECT_LT(words.size(), 4096u);
    std::string reason;
    EXPECT_FALSE(spirv_work_within_bound(words, kShaderMaxInlinedWork, &reason));
    EXPECT_NE(reason.find("once every call is inlined"), std::string::npos) << reason;
  }
  std::string reason;
  EXPECT_TRUE(spirv_work_within_bound(compile(doubling_calls(13)), kShaderMaxInlinedWork, &reason)) << reason;
}

// A loop around a call of a function of a few hundred instructions counts its
// trip count only up to kShaderLoopFullUnrollTrips; past it, the driver keeps
// the loop and the body counts once.
TEST_F(SpirvWorkTest, ConstantLoopsMultiplyWhereADriverUnrollsThem) {
  static_assert(kShaderLoopFullUnrollTrips == 32);
  const double once = static_cast<double>(work_of(loop_around_call("CALL")));
  const struct {
    const char* body;
    double copies;
  } cases[] = {
      {"for (int i = 0; i < 32; i++) { CALL }", 32},
      {"for (int i = 0; i <= 31; i++) { CALL }", 32},
      {"for (int i = 0; i < 100; i += 4) { CALL }", 25},
      {"for (int i = 20; i > 0; i--) { CALL }", 20},
      {"for (uint i = 0u; i < 16u; ++i) { CALL }", 16},
      {"for (int i = 0; i < 10; i++) { for (int j = 0; j < 10; j++) { CALL } }", 100},
      {"int i = 0; while (i < 30) { CALL i++; }", 30},
      {"for (int i = 0; i < 20; i++) { if (result.count > i) { CALL } }", 20},
      // Longer loops around a body this large stay loops.
      {"for (int i = 0; i < 33; i++) { CALL }", 1},
      {"for (int i = 0; i < 100; i++) { CALL }", 1},
      {"for (int i = 0; i <= 100; i++) { CALL }", 1},
      {"for (int i = 100000; i > 0; i--) { CALL }", 1},
      {"for (int i = 0; i < 10; i++) { for (int j = 0; j < 100; j++) { CALL } }", 10},
      {"for (int i = 0; i < 100; i++) { for (int j = 0; j < 10; j++) { CALL } }", 10},
      // Counts that are not constants count once.
      {"for (int i = 0; i < result.count; i++) { CALL }", 1},
      {"for (int i = 0; i < 20; i++) { CALL i += result.count; }", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const double looped = static_cast<double>(work_of(loop_around_call(c.body)));
    EXPECT_NEAR(looped / once, c.copies, c.copies * 0.1 + 0.5);
  }

  // A small body is unrolled while the unrolled code stays small, whatever the
  // trip count: 200 trips of a few instructions count 200 times, 2,000 once.
  const auto small_loop = [](int trips) {
    return work_of(fmt::format("void main() {{ for (int i = 0; i < {0}; i++) {{ result.count += i; }} }}\n", trips));
  };
  const uint64_t one = small_loop(1);
  EXPECT_GT(small_loop(200), one + 199 * 4);
  EXPECT_LE(small_loop(200), kShaderLoopFullUnrollSize + one);
  EXPECT_EQ(small_loop(2000), one);
}

TEST_F(SpirvWorkTest, WordsThatAreNoModuleAreNotMeasured) {
  std::vector<uint32_t> words = compile("void main() { result.value = 1.0; }\n");
  const struct {
    const char* label;
    std::vector<uint32_t> words;
  } cases[] = {
      {"empty", {}},
      {"no magic number", std::vector<uint32_t>(words.begin() + 1, words.end())},
      {"an instruction longer than the module",
       [&] {
         std::vector<uint32_t> cut = words;
         cut.back() = (7u << 16) | (cut.back() & 0xffffu);
         return cut;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    EXPECT_FALSE(spirv_inlined_work(c.words).readable);
    EXPECT_FALSE(spirv_work_within_bound(c.words, kShaderMaxInlinedWork, &reason));
    EXPECT_NE(reason.find("could not be measured"), std::string::npos) << reason;
  }
}

// The bound leaves a wide margin over everything the program ships: every
// shipped shader stage and every program text of the bundled projects comes to
// less than a quarter of it. The largest figure is printed.
TEST_F(SpirvWorkTest, ShippedAndBundledShadersStayFarBelowTheBound) {
  ASSERT_TRUE(testenv::copy_source_asset("shaders", asset("")));
  uint64_t largest = 0;
  std::string largest_name;
  int measured = 0;
  const auto measure = [&](const std::string& name, const std::string& text, int32_t stage) {
    std::string messages;
    const std::vector<uint32_t> words = spirv_compile_single(name, text, stage, &messages);
    if (words.empty()) return;  // a file meant to be included, or one needing a consumer's defines
    const SpirvWork work = spirv_inlined_work(words);
    EXPECT_TRUE(work.readable) << name << ": " << work.error;
    EXPECT_LT(work.instructions, kShaderMaxInlinedWork / 4) << name;
    if (work.instructions > largest) {
      largest = work.instructions;
      largest_name = name;
    }
    ++measured;
  };
  const std::pair<const char*, int32_t> kinds[] = {{".comp", kShaderStageCompute},
                                                   {".fsh", kShaderStageFragment},
                                                   {".vsh", kShaderStageVertex},
                                                   {".gsh", kShaderStageGeometry}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(asset("shaders"))) {
    const std::string ext = entry.path().extension().string();
    const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return ext == k.first; });
    if (!entry.is_regular_file() || kind == std::end(kinds)) continue;
    const std::string relative = std::filesystem::relative(entry.path(), asset("")).generic_string();
    std::vector<std::string> includes, notes;
    const std::optional<std::string> text = shaderLoadPreprocessInclude(relative, {}, includes, notes);
    if (text) measure(relative, shader_compile_text(*text, relative, {}), kind->second);
  }
  EXPECT_GT(measured, 60);

  const std::vector<std::string> programs = testenv::bundled_program_texts();
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (int32_t stage : {kShaderStageCompute, kShaderStageFragment}) {
      std::vector<std::string> includes, notes;
      const PreprocessResult pre = shaderPreprocessInclude(programs[i], "[text:project]", {}, includes, notes);
      if (pre.success)
        measure(fmt::format("project program {0}", i), shader_compile_text(pre.text, "[text]", {}), stage);
    }
  }
  std::printf("largest figure: %llu instructions (%s), bound %llu\n", static_cast<unsigned long long>(largest),
              largest_name.c_str(), static_cast<unsigned long long>(kShaderMaxInlinedWork));
}

}  // namespace spirv_work_test
