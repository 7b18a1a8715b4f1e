// The bounds on what a shader text may cost the compiler: hostile texts (doubling
// macros in their several spellings, doubling nested structs) are refused before
// the compiler sees them, with a message in the stage, the log and the event log;
// the macro language is followed closely enough that ordinary uses pass; every
// shipped shader stays within the bounds.
#include "engine/shaders/shader_bounds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/shader_compile.h"
#include "support/bundled_programs.h"
#include "support/nesting_texts.h"
#include "support/shader_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/subprocess.h"

namespace shader_bounds_test {

namespace {

// Ends in a newline, so a "#define" or "#if" appended to it starts a line of its own, as a
// directive must. It is a std::string, so the cases can join pieces to it with "+".
const std::string kComputeHead = "#version 460\nlayout(local_size_x = 1) in;\n";
// One leaf doubled 22 times gives 2^22 = 4,194,304 copies, while the defines that do it take 23
// short lines. Raising it lengthens every text built from it, and the hostile ones must stay under
// 1400 characters.
constexpr int kDoublings = 22;  // 4 million tokens: past the macro budget

// "#define A0 <leaf>" and each further level twice the one before.
std::string doubling_defines(int levels, const std::string& leaf) {
  // The defines alone cost little, since a macro's body is expanded where the macro is used and
  // not where it is defined. A caller has to name A<levels> afterwards to set off the growth: with
  // 3 levels, A3 becomes 8 leaves. With 0 levels there is only A0, a single leaf.
  std::string text = fmt::format("#define A0 {0}\n", leaf);
  for (int i = 1; i <= levels; ++i) text += fmt::format("#define A{0} A{1} A{1}\n", i, i - 1);
  return text;
}

// `call` nested `levels` deep around `leaf`.
std::string nested_calls(const std::string& call, int levels, const std::string& leaf) {
  // Three levels of "D" around "x" give "D(D(D(x)))". With "#define D(v) v v" that expands to 8
  // copies of x, so each doubling costs three characters of text where doubling_defines needs a
  // whole line.
  std::string text;
  for (int i = 0; i < levels; ++i) text += call + "(";
  text += leaf;
  for (int i = 0; i < levels; ++i) text += ")";
  return text;
}

// Structs S0 .. S<levels>, each holding two of the one before.
std::string doubling_structs(int levels) {
  // S0 has two floats, so S<n> has 2^(n+1): 8192 in S12 and 16384 in S13. The cases rely on the
  // bound falling between these two: S12 passes on its own, and S13 is the first struct refused.
  std::string text = "struct S0 { float a; float b; };\n";
  for (int i = 1; i <= levels; ++i) text += fmt::format("struct S{0} {{ S{1} a; S{1} b; }};\n", i, i - 1);
  return text;
}

// One text that must be refused, with the reason it must be refused for. The reason matters
// because a text turned away on other grounds would not show that its own trick was caught.
struct HostileCase {
  // Also passed to the build as the shader's name, so it comes back in the refusal message. Keep
  // it different in each case: the logs are searched for the whole message, and the name keeps an
  // earlier case's entry from matching.
  const char* label;
  std::string text;
  // A fragment searched for in the checker's reason and in the stage's message. It stops before
  // the limit's number, so the limit can be adjusted without touching the cases.
  const char* reason;
};

std::vector<HostileCase> hostile_cases() {
  // Leaves main's brace open; each case using it appends the costly call and then " }". In the
  // pieces that go through fmt::format the brace is written "}}".
  const std::string body = "void main() { float x = 0.0; ";
  // In the branch cases the cheap definition of A22 sits where a wrong evaluator would look.
  // 0x80000000 is negative in 32 bits, so "< 0" holds and the doubling defines count; in 64 bits
  // the "#else" would win and the text would pass. The "#elif defined(A0)" is true by itself but
  // skipped, because "#if 1" was taken already. The pasting case never writes A22 at its use:
  // CAT(A, 22) makes it. Big is refused although none of its four S12 members is past the bound
  // alone.
  return {
      {"doubling object-like defines",
       kComputeHead + doubling_defines(kDoublings, "x += 1.0;") + body + fmt::format("A{0} }}\n", kDoublings),
       "macros expand past"},
      {"a doubling function-like macro called nested",
       kComputeHead + std::string("#define D(v) v v\n") + body + nested_calls("D", kDoublings, "x += 1.0;") + " }\n",
       "macros expand past"},
      {"the doubling macro called through an alias, rescanned with what follows",
       kComputeHead + std::string("#define D(v) v v\n#define E D\n") + body +
           nested_calls("E", kDoublings, "x += 1.0;") + " }\n",
       "macros expand past"},
      {"the last level named by pasting",
       kComputeHead + doubling_defines(kDoublings, "x += 1.0;") + "#define CAT(a, b) a##b\n" + body +
           fmt::format("CAT(A, {0}) }}\n", kDoublings),
       "macros expand past"},
      {"a cheap redefinition in a branch the compiler skips",
       kComputeHead + std::string("#if 1\n") + doubling_defines(kDoublings, "x += 1.0;") +
           fmt::format("#elif defined(A0)\n#define A{0} x\n#endif\n#ifndef A0\n#undef A{0}\n#endif\n", kDoublings) +
           body + fmt::format("A{0} }}\n", kDoublings),
       "macros expand past"},
      {"doubling nested structs",
       kComputeHead + doubling_structs(14) + "void main() { S14 v; v.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a = 1.0; }\n",
       "struct <S13> holds more than"},
      {"doubling structs inside a function", kComputeHead + "void main() {\n" + doubling_structs(14) + "}\n",
       "struct <S13> holds more than"},
      {"doubling structs made by a macro",
       kComputeHead + std::string("#define LEVEL(n, m) struct n { m a, b; };\nstruct L0 { float a; };\n") +
           [] {
             std::string levels;
             // The calls contain no "struct" keyword, so these structs exist only once LEVEL is
             // expanded and must be counted after that. L0 holds one float, so L13 has 2^13 =
             // 8192, as many as S12, which passes elsewhere. The number of floats alone therefore
             // does not predict where the bound falls.
             for (int i = 1; i <= 15; ++i) levels += fmt::format("LEVEL(L{0}, L{1})\n", i, i - 1);
             return levels;
           }() +
           "void main() {}\n",
       "struct <L13> holds more than"},
      {"doubling defines in a branch taken only in 32-bit arithmetic",
       kComputeHead + "#if 0x80000000 < 0\n" + doubling_defines(kDoublings, "x += 1.0;") +
           fmt::format("#else\n#define A{0} x += 1.0;\n#endif\n", kDoublings) + body +
           fmt::format("A{0} }}\n", kDoublings),
       "macros expand past"},
      {"doubling defines behind a shift that wraps at 32 bits",
       kComputeHead + "#if (1 << 32) == 1\n" + doubling_defines(kDoublings, "x += 1.0;") +
           fmt::format("#else\n#define A{0} x += 1.0;\n#endif\n", kDoublings) + body +
           fmt::format("A{0} }}\n", kDoublings),
       "macros expand past"},
      {"a local struct reusing a global struct's name",
       kComputeHead + doubling_structs(12) + "void hide() { struct S12 { float x; }; }\n" +
           [] {
             std::string levels;
             // S13 is declared after hide() has ended, so its S12 is the global one with 8192
             // floats, not the local one with a single float. A checker that let the local struct
             // replace the global would find S13 small and miss the growth.
             for (int i = 13; i <= 22; ++i) levels += fmt::format("struct S{0} {{ S{1} a; S{1} b; }};\n", i, i - 1);
             return levels;
           }() +
           "void main() { S22 v; }\n",
       "struct <S13> holds more than"},
      {"a block of doubling structs",
       kComputeHead + doubling_structs(12) +
           "layout(std430) buffer Big { S12 a; S12 b; S12 c; S12 d; } big;\nvoid main() {}\n",
       "block <Big> holds more than"},
  };
}

class ShaderBoundsTest : public ShaderTest {};

}  // namespace

// Refused before the compiler runs: no compiler call, a stage with its error flag
// and a message naming the text and the bound, in the log and the event log.
TEST_F(ShaderBoundsTest, HostileTextsAreRefusedBeforeTheCompilerRuns) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.label);
    // Shows that the cost comes from expansion and not from length, so a plain limit on the text's
    // size would not catch these.
    ASSERT_LT(c.text.size(), 1400u) << "a short text";
    std::string reason;
    EXPECT_FALSE(shader_text_within_bounds(c.text, &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;

    // The counter runs on across cases, so each one compares with the value taken just before its
    // own build.
    const uint64_t calls = shader_compile_stats().compiler_calls;
    // The text is wrapped as shipped and still refused, so the bounds hold for that kind of text
    // too. A refusal returns a stage with its error flag set, not null.
    Shader* stage = shaderBuildGenericFromString(c.label, ShaderText::shipped(c.text), kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(shader_compile_stats().compiler_calls, calls) << "the compiler never saw the text";
    EXPECT_EQ(stage->error, 1);
    EXPECT_TRUE(stage->output.spirv.empty());
    // Must stop the test here if it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.back();
    EXPECT_NE(message.find(std::string("Shader <") + c.label + "> refused without compiling"), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(event_log_text().find(message), std::string::npos);
    EXPECT_NE(log_text().find(message), std::string::npos);
  }
}

// The macro language as the compiler runs it: what looks like growth but is not
// passes, and the bound follows the branch the compiler takes.
TEST_F(ShaderBoundsTest, TheMacroLanguageIsFollowedAsTheCompilerRunsIt) {
  // Cases come in near pairs, so neither refusing everything nor passing everything satisfies
  // them. With LEVEL 3, (3 << 2) + 1 == 13 holds and picks the cheap A22, while 3 * 2 > 7 fails
  // and leaves the expensive one. "X X X" gives six tokens, as X is not expanded inside its own
  // expansion. 2147483647 + 1 wraps to a negative number, so that branch is taken and refused. An
  // array of 100000 S12 passes, so the length of an array does not multiply the count.
  const struct {
    const char* label;
    std::string text;
    bool within;
  } cases[] = {
      {"a macro naming itself is not expanded again", "#define X X X\nX X X\n", true},
      {"a macro whose expansion ends in its own call", "#define f(v) v f\nf(1)(2)(3)(4)(5)(6)(7)(8)\n", true},
      {"undefined before its use", doubling_defines(kDoublings, "x") + fmt::format("#undef A{0}\nA{0}\n", kDoublings),
       true},
      {"the expensive definition in a skipped branch",
       fmt::format("#ifdef NOT_DEFINED\n{0}#else\n#define A{1} x\n#endif\nA{1}\n", doubling_defines(kDoublings, "x"),
                   kDoublings),
       true},
      {"#if arithmetic picks the cheap branch",
       fmt::format("#define LEVEL 3\n#if (LEVEL << 2) + 1 == 13 && !defined(NOT_DEFINED)\n#define A{1} "
                   "x\n#else\n{0}#endif\nA{1}\n",
                   doubling_defines(kDoublings, "x"), kDoublings),
       true},
      {"#if arithmetic picks the expensive branch",
       fmt::format(
           "#define LEVEL 3\n#if LEVEL * 2 > 7 || defined NOT_DEFINED\n#define A{1} x\n#else\n{0}#endif\nA{1}\n",
           doubling_defines(kDoublings, "x"), kDoublings),
       false},
      {"a comment hides the use", doubling_defines(kDoublings, "x") + fmt::format("/* A{0} */ // A{0}\n", kDoublings),
       true},
      {"a continued line carries the use",
       doubling_defines(kDoublings, "x") + fmt::format("y = \\\nA{0}\n", kDoublings), false},
      {"structs below the bound and arrays of them", doubling_structs(12) + "S12 many[100000];\n", true},
      {"a local struct hides a global one only inside its function",
       doubling_structs(12) + "void f() { struct S12 { float x; }; S12 local; }\nstruct Wide { S12 a; };\n", true},
      {"a local struct of the same name counts its own members",
       "struct S0 { float a; };\nvoid f() {\n" + doubling_structs(13) + "}\n", false},
      {"#if in 32 bits: a literal past INT_MAX is negative",
       fmt::format("#if 0x80000000 > 0\n{0}#endif\nA{1}\n", doubling_defines(kDoublings, "x"), kDoublings), true},
      {"#if in 32 bits: sums wrap",
       fmt::format("#if 2147483647 + 1 < 0\n{0}#endif\nA{1}\n", doubling_defines(kDoublings, "x"), kDoublings), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    EXPECT_EQ(shader_text_within_bounds(c.text, &reason), c.within) << reason;
  }
}

// A "#if" expression nests at most so deep: parentheses, unary operators and
// "?:" in numbers a few hundred bytes of defines make refuse the text with
// that reason, on a stack of 256 KiB, instead of running the evaluator's
// recursion past the stack; nesting within the limit is evaluated as before.
TEST_F(ShaderBoundsTest, ConditionsNestingPastTheLimitAreRefusedOnASmallStack) {
  // The 200 and 300 parentheses bracket the limit from both sides, so moving
  // kShaderMaxConditionDepth outside that range means changing these cases as well.
  const struct {
    const char* label;
    std::string text;
    bool within;
  } cases[] = {
      {"100000 nested parentheses", testenv::deep_condition("(", 1, "1"), false},
      {"800000 negations", testenv::deep_condition("!", 8, "1"), false},
      {"300000 conditionals", testenv::deep_condition("1?", 3, "1"), false},
      {"300000 conditionals in the second operand", testenv::deep_condition("1?0:", 3, "1"), false},
      {"300 parentheses", "#if " + std::string(300, '(') + "1" + std::string(300, ')') + "\n#endif\n", false},
      {"200 parentheses", "#if " + std::string(200, '(') + "1" + std::string(200, ')') + "\n#endif\n", true},
      {"200 negations", "#if " + std::string(200, '!') + "1\n#endif\n", true},
      {"100 conditionals",
       [] {
         std::string c = "#if ";
         // Each "0?0:" puts the next conditional in the third operand of the one before, so 100 of
         // them nest 100 deep in about 400 characters.
         for (int i = 0; i < 100; ++i) c += "0?0:";
         return c + "1\n#endif\n";
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_LT(c.text.size(), 700u) << "a short text";
    // Starts as true, so a refusal has to come from the checker's own answer. Both variables live
    // outside the lambda, which writes to them by reference while it runs on the small stack.
    bool within = true;
    std::string reason;
    ASSERT_TRUE(run_with_stack(testenv::nesting_stack_bytes(), [&] { within = shader_text_within_bounds(c.text, &reason); }));
    EXPECT_EQ(within, c.within) << reason;
    if (!c.within) {
      // The number is taken from the constant, and the wording tells this refusal from one for
      // macro growth, which these texts of defines could also bring about.
      EXPECT_NE(reason.find(fmt::format("nests more than {0} levels", kShaderMaxConditionDepth)), std::string::npos)
          << reason;
    }
  }
}

// Ordinary texts with macros and structs compile; every shipped shader, as the
// preprocessor hands it to the compiler, and every program text of the bundled
// projects stays within the bounds.
TEST_F(ShaderBoundsTest, OrdinaryAndShippedShadersStayWithinTheBounds) {
  const std::string ordinary = std::string(kComputeHead) +
                               "#define SQUARE(v) ((v) * (v))\n#define TWICE(v) (2.0 * (v))\n"
                               "struct Inner { vec4 a; vec4 b; };\nstruct Outer { Inner first; Inner second[4]; };\n"
                               "layout(std430) buffer Results { Outer outer; float value; } results;\n"
                               "void main() { results.value = TWICE(SQUARE(results.outer.first.a.x)); }\n";
  Shader* stage = shaderBuildGenericFromString("ordinary", ShaderText::shipped(ordinary), kShaderStageCompute, {});
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());

  // Has to succeed before the walk below, because the directory iterator throws when the folder
  // does not exist.
  ASSERT_TRUE(testenv::copy_source_asset("shaders", asset("")));
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(asset("shaders"))) {
    const std::string ext = entry.path().extension().string();
    // Only files that are a stage by themselves are judged. Files with other extensions count
    // through the stages that include them.
    if (!entry.is_regular_file() || (ext != ".comp" && ext != ".fsh" && ext != ".vsh" && ext != ".gsh")) continue;
    const std::string relative = std::filesystem::relative(entry.path(), asset("")).generic_string();
    std::vector<std::string> includes, notes;
    const std::optional<std::string> text = shaderLoadPreprocessInclude(relative, {}, includes, notes);
    // A file that does not load is passed over without failing the test; the count after the loop
    // keeps this from hiding a general failure to load.
    if (!text) continue;
    std::string reason;
    EXPECT_TRUE(shader_text_within_bounds(shader_compile_text(*text, relative, {}), &reason))
        << relative << ": " << reason;
    ++checked;
  }
  // Without this the test would pass when no shader was found or loaded, having checked nothing.
  EXPECT_GT(checked, 100);

  const std::vector<std::string> programs = testenv::bundled_program_texts();
  EXPECT_FALSE(programs.empty());
  for (const std::string& program : programs) {
    std::string reason;
    // These texts have no file, so a label stands where the path goes. They are only held against
    // the bounds here, not compiled.
    EXPECT_TRUE(shader_text_within_bounds(shader_compile_text(program, "[text:project]", {}), &reason)) << reason;
  }
}

}  // namespace shader_bounds_test
