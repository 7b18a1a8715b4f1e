// Texts that each stay within the compiler process's time limit still add up: a
// span of work (a project's load, an editor frame) binds a budget, every request
// counts its wall time against it and may run no longer than what is left, and
// once it is spent the texts after are refused with a message naming the total,
// without starting the compiler process; a new budget compiles them again. The
// limits are narrowed to seconds here, so that the case runs in about ten.
#include "engine/shaders/shader_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "engine/shaders/shader_compile.h"
#include "engine/shaders/shader_isolation.h"
#include "support/project_text.h"
#include "support/shader_test_env.h"
#include "support/thread_time.h"

namespace shader_budget_test {

namespace {

const std::string kHead =
    "#version 460\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Result { float value; } result;\n";

std::string harmless(int i) { return kHead + fmt::format("void main() {{ result.value = {0}.0; }}\n", i); }

// Functions f0 .. f26 each calling the one before twice: with the work bound
// lifted, the compiler process's reflection walks every call path and runs for
// minutes, whatever the limit in force.
std::string slow(int i) {
  std::string text = kHead + fmt::format("float f0(float x) {{ return x * 1.5 + {0}.25; }}\n", i);
  for (int level = 1; level <= 26; ++level) {
    text += fmt::format("float f{0}(float x) {{ return f{1}(x) + f{1}(x + 1.0); }}\n", level, level - 1);
  }
  return text + "void main() { result.value = f26(result.value); }\n";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Shader* compile(const std::string& label, const std::string& text) {
  return shaderBuildGenericFromString(label, testenv::project_text(text), kShaderStageCompute, {});
}

std::string last_message(const Shader* stage) {
  return stage && !stage->output.messages.empty() ? stage->output.messages.back() : std::string();
}

class ShaderBudgetTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    ShaderIsolationLimits& limits = shader_isolation_limits();
    limits.wall_seconds = 30.0;  // until the process and its device are up
    limits.memory_bytes = uint64_t{1} << 30;
    limits.max_inlined_work = uint64_t{1} << 60;
  }
};

}  // namespace

TEST_F(ShaderBudgetTest, TextsPastTheTotalAreRefusedWithoutTheCompilerProcess) {
  // The compiler process and its device are started outside the budget.
  ASSERT_EQ(compile("warm", harmless(0))->error, 0);

  constexpr double kPerText = 2.0;
  constexpr double kTotal = 5.0;
  shader_isolation_limits().wall_seconds = kPerText;
  ShaderTimeBudget budget;
  shader_time_budget_open(&budget, "project <slow>", kTotal);
  const std::string spent = "the compile time total of 5 s for project <slow> is spent";
  const struct {
    const char* label;
    std::string text;
    const char* reason;  // null: it compiles
    bool started;        // a request went to the compiler process
  } cases[] = {
      {"harmless 1", harmless(1), nullptr, true},
      {"harmless 2", harmless(2), nullptr, true},
      {"slow 1", slow(1), "ran past its time limit of 2 s", true},
      {"slow 2", slow(2), "ran past its time limit of 2 s", true},
      // About a second of the total is left: the request gets that, not its own limit.
      {"slow 3", slow(3), "was stopped: the compile time total of 5 s for project <slow> was spent", true},
      {"harmless 3", harmless(3), spent.c_str(), false},
      {"slow 4", slow(4), spent.c_str(), false},
  };
  const auto start = std::chrono::steady_clock::now();
  {
    const ShaderTimeBudgetScope bound(&budget);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const uint64_t starts_before = shader_isolation_stats().worker_starts;
      const uint64_t compiles_before = shader_compile_stats().isolated_compiles;
      const double spent_before = budget.spent_seconds;
      const auto text_start = std::chrono::steady_clock::now();
      Shader* stage = compile(c.label, c.text);
      const double seconds = seconds_since(text_start);
      ASSERT_NE(stage, nullptr);
      const std::string message = last_message(stage);
      if (!c.reason) {
        EXPECT_EQ(stage->error, 0) << message;
      } else {
        EXPECT_EQ(stage->error, 1);
        EXPECT_NE(message.find(fmt::format("Shader <{0}> refused: ", c.label)), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(log_text().find(message), std::string::npos);
        EXPECT_NE(event_log_text().find(message), std::string::npos);
      }
      EXPECT_EQ(shader_compile_stats().isolated_compiles, compiles_before + 1);
      if (!c.started) {
        EXPECT_EQ(shader_isolation_stats().worker_starts, starts_before) << "no compiler process was started";
        EXPECT_EQ(budget.spent_seconds, spent_before);
        EXPECT_TRUE(testenv::cost_within(seconds, 0.5, std::string(c.label) + ": the refusal"));
      }
      // The slow texts run for minutes unstopped; past the limit come only the
      // kill of the compiler process and the reaping of its memory, which a
      // loaded machine can stretch to seconds.
      EXPECT_TRUE(testenv::ends_within_limit(seconds, kPerText, 4.0, std::string(c.label) + ": the compile"))
          << "no text runs past its own limit";
    }
  }
  EXPECT_EQ(shader_time_budget_bound(), nullptr) << "the scope bound the budget for its lifetime only";
  EXPECT_EQ(budget.texts_refused, 2u);
  EXPECT_GE(budget.spent_seconds, kTotal);
  EXPECT_TRUE(testenv::ends_within_limit(budget.spent_seconds, kTotal, 0.5, "the time the budget counted"))
      << "the last request ran no longer than what was left of the total";
  // What the budget counted is the time the requests ran; the wall time adds
  // the three kills and restarts of the compiler process.
  EXPECT_TRUE(testenv::ends_within_limit(seconds_since(start), kTotal, 12.0, "the texts together"))
      << "the texts together waited about the total, not minutes";

  // A new load opens a new budget: what was refused is tried again (refusals are
  // not kept), and a slow text gets its own limit again. Its total is larger
  // than the first, since the first request restarts the compiler process and
  // its device within it, which takes seconds on a loaded machine.
  shader_isolation_limits().wall_seconds = 30.0;
  shader_time_budget_open(&budget, "project <slow>", 60.0);
  const ShaderTimeBudgetScope bound(&budget);
  Shader* again = compile("harmless 3", harmless(3));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->error, 0) << last_message(again);
  shader_isolation_limits().wall_seconds = kPerText;
  Shader* slow_again = compile("slow 4", slow(4));
  ASSERT_NE(slow_again, nullptr);
  EXPECT_NE(last_message(slow_again).find("ran past its time limit of 2 s"), std::string::npos)
      << last_message(slow_again);
}

// A budget never opened limits nothing; one opened names its total and owner.
TEST(ShaderTimeBudget, OpensWithItsTotalAndSaysWhenSpent) {
  ShaderTimeBudget budget;
  EXPECT_GT(shader_time_budget_left(budget), 1e9);
  shader_time_budget_open(&budget, "the editor frame", 12.5);
  EXPECT_EQ(shader_time_budget_left(budget), 12.5);
  budget.spent_seconds = 13.0;
  EXPECT_EQ(shader_time_budget_left(budget), 0.0);
  EXPECT_EQ(shader_time_budget_spent_message(budget),
            "the compile time total of 12.5 s for the editor frame is spent; the text was not compiled");
  shader_time_budget_open(&budget, "project <a>", 3.0);
  EXPECT_EQ(budget.spent_seconds, 0.0);
  EXPECT_EQ(budget.texts_refused, 0u);
}

}  // namespace shader_budget_test
