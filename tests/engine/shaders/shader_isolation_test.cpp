// Shader text from a project is compiled in a compiler process with limits: the
// hostile texts (an expression nesting past the compiler's stack, a chain of
// doubling calls that a driver would inline into millions of instructions,
// macro and struct bombs, also where they hide behind 32-bit #if arithmetic or
// struct scopes, #if expressions nesting hundreds of thousands deep, storage of
// a quarter of a gigabyte per invocation in each form a text can declare it)
// are each refused within seconds with their reason, in the stage, the log and
// the event log, judged in the compiler process, while this process's memory
// stays flat; a
// program whose rebuild meets one keeps its last good stages; a text that
// compiles gives what the in-process compile gives; the compiler process's own
// limits (time, memory) end it with their reason. Before a project's stage is
// handed out, the compiler process's driver builds it on the program's device:
// large storage that every bound let through is refused there, harmless stages
// of every kind a project supplies pass, one process with one device serves
// many compiles and a failure starts another, and SPIR-V from the disk cache
// (which a project folder can hold) is built there too. Every index of a
// project's stage is bounded there to the variable it indexes, and a stage
// whose accesses cannot be bounded is refused.
#include "engine/shaders/shader_isolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/shaders/preprocess.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_cache.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/spirv_robust.h"
#include "engine/shaders/spirv_work.h"
#include "support/first_draw_texts.h"
#include "support/nesting_texts.h"
#include "support/node_name_rows.h"
#include "support/peak_memory.h"
#include "support/project_text.h"
#include "support/shader_test_env.h"
#include "system/subprocess.h"

namespace shader_isolation_test {

namespace {

const std::string kComputeHead = "#version 460\nlayout(local_size_x = 1) in;\n";
const std::string kOutput = "layout(std430) buffer Result { float value; } result;\n";

// One sum of 2^levels terms, built by doubling macros: a few hundred bytes.
std::string deep_sum(int levels) {
  std::string text = kComputeHead + kOutput + "#define T0 result.value\n";
  for (int i = 1; i <= levels; ++i) text += fmt::format("#define T{0} T{1} + T{1}\n", i, i - 1);
  return text + fmt::format("void main() {{ result.value = T{0}; }}\n", levels);
}

// f0 .. f<levels>, each calling the one before twice.
std::string doubling_calls(int levels) {
  std::string text = kComputeHead + kOutput + "float f0(float x) { return x * 1.5 + 0.25; }\n";
  for (int i = 1; i <= levels; ++i) {
    text += fmt::format("float f{0}(float x) {{ return f{1}(x) + f{1}(x + 1.0); }}\n", i, i - 1);
  }
  return text + fmt::format("void main() {{ result.value = f{0}(result.value); }}\n", levels);
}

std::string doubling_defines(int levels, const std::string& leaf) {
  std::string text = fmt::format("#define A0 {0}\n", leaf);
  for (int i = 1; i <= levels; ++i) text += fmt::format("#define A{0} A{1} A{1}\n", i, i - 1);
  return text;
}

std::string doubling_structs(int from, int to) {
  std::string text = from == 0 ? "struct S0 { float a; float b; };\n" : "";
  for (int i = std::max(from, 1); i <= to; ++i) text += fmt::format("struct S{0} {{ S{1} a; S{1} b; }};\n", i, i - 1);
  return text;
}

// A macro bomb in the branch a condition takes only in 32-bit arithmetic.
std::string hidden_macro_bomb(const std::string& condition) {
  return kComputeHead + kOutput + "#if " + condition + "\n" + doubling_defines(22, "result.value += 1.0;") +
         "#else\n#define A22 result.value += 1.0;\n#endif\nvoid main() { A22 }\n";
}

// `declarations` then a main that writes and reads `element` ("a[@]" where
// "@" stands for the index) in a loop whose count is read from the buffer, so
// that nothing can be folded away: the text of a generator whose storage is
// large.
std::string large_storage(const std::string& declarations, const std::string& main_head, const std::string& element) {
  const auto at = [&](const std::string& index) {
    std::string e = element;
    for (std::size_t k = e.find('@'); k != std::string::npos; k = e.find('@', k + index.size())) e.replace(k, 1, index);
    return e;
  };
  return kComputeHead + kOutput + declarations + "void main() { " + main_head +
         " for (int i = 0; i < int(result.value); i++) " + at("i") +
         " = float(i); result.value = " + at("int(result.value) / 2") + "; }\n";
}

// A function holding an array a quarter of the bound on storage indexed at run
// time, called from 64 places: each copy alone would pass.
std::string storage_called_from_many_places() {
  std::string text = kComputeHead + kOutput +
                     fmt::format(
                         "float f(int k) {{ float a[{0}]; for (int i = 0; i < int(result.value); i++) "
                         "a[i] = float(i * k); return a[k]; }}\nvoid main() {{ float s = 0.0;",
                         kShaderMaxIndexedStorageBytes / 16);
  for (int k = 0; k < 64; ++k) text += fmt::format(" s += f({0});", k);
  return text + " result.value = s; }\n";
}

struct HostileText {
  const char* label;
  std::string text;
  const char* reason;
};

std::vector<HostileText> hostile_texts() {
  std::vector<HostileText> texts = {
      // A sanitizer build reports the overflow itself and exits with a status.
      {"one sum of 16384 terms", deep_sum(14),
       process_memory_limit_available() ? "crashed (SIGSEGV)" : "the compiler process exited with status"},
      {"25 levels of doubling calls", doubling_calls(25), "once every call is inlined"},
      // One level past the bound: a pipeline build of 9 s and 400 MB on the software driver.
      {"14 levels of doubling calls", doubling_calls(14), "once every call is inlined"},
      {"a macro bomb behind #if 0x80000000 < 0", hidden_macro_bomb("0x80000000 < 0"), "macros expand past"},
      {"a macro bomb behind #if (1 << 32) == 1", hidden_macro_bomb("(1 << 32) == 1"), "macros expand past"},
      {"doubling structs past a local struct of a global name",
       kComputeHead + kOutput + doubling_structs(0, 12) + "void hide() { struct S12 { float x; }; }\n" +
           doubling_structs(13, 22) + "void main() { S22 v; result.value = 1.0; }\n",
       "struct <S13> holds more than"},
      {"doubling defines",
       kComputeHead + kOutput + doubling_defines(22, "result.value += 1.0;") + "void main() { A22 }\n",
       "macros expand past"},
      {"doubling nested structs",
       kComputeHead + kOutput + doubling_structs(0, 14) + "void main() { S14 v; result.value = 1.0; }\n",
       "struct <S13> holds more than"},
      // A quarter of a gigabyte per invocation, in every form a text can declare it.
      {"a local array of 67108864 floats", large_storage("", "float a[67108864];", "a[@]"),
       "indexes 268435456 bytes of storage per invocation"},
      {"a local array in a function called from 64 places", storage_called_from_many_places(),
       "indexes 65536 bytes of storage per invocation"},
      {"a private array of 67108864 floats", large_storage("float a[67108864];\n", "", "a[@]"),
       "bytes of storage per invocation"},
      {"a workgroup array of 67108864 floats", large_storage("shared float a[67108864];\n", "", "a[@]"),
       "bytes of workgroup storage"},
      {"an array of 67108864 floats in a struct",
       large_storage("struct S { vec4 v; float a[67108864]; };\n", "S s;", "s.a[@]"),
       "bytes of storage per invocation"},
      {"nested arrays of 8192 x 8192 floats", large_storage("", "float a[8192][8192];", "a[@][@]"),
       "bytes of storage per invocation"},
  };
  // Nesting past the stack of whatever evaluates the #if: refused by the bound
  // on its depth, not a crash of the compiler process.
  for (const testenv::NestingText& n :
       testenv::nesting_texts(kComputeHead + kOutput, "void main() { result.value = 1.0; }\n")) {
    texts.push_back({n.label, n.text, testenv::kNestingReason});
  }
  return texts;
}

// The module with every index bounded, as the compiler process bounds a
// project's stage; empty when the bounding refused it.
std::vector<uint32_t> clamped(const std::vector<uint32_t>& spirv) {
  std::vector<uint32_t> out;
  std::string failure;
  EXPECT_TRUE(spirv_clamp_access(spirv, &out, &failure)) << failure;
  return out;
}

// Sets the default of every specialization constant of the module to `value`
// (the test modules have one); false when there is none.
bool spec_constant_default_set(std::vector<uint32_t>* spirv, uint32_t value) {
  constexpr uint32_t kOpSpecConstant = 50;
  bool found = false;
  for (std::size_t at = 5; at < spirv->size();) {
    const uint32_t count = (*spirv)[at] >> 16;
    if (count == 0) break;
    if (((*spirv)[at] & 0xffffu) == kOpSpecConstant && count == 4) {
      (*spirv)[at + 3] = value;
      found = true;
    }
    at += count;
  }
  return found;
}

ShaderIsolationLimits limits(double seconds, uint64_t memory_mib, uint64_t work, std::filesystem::path worker) {
  ShaderIsolationLimits l;
  l.wall_seconds = seconds;
  l.memory_bytes = memory_mib << 20;
  l.max_inlined_work = work;
  l.worker = std::move(worker);
  return l;
}

// Storage a driver gives every invocation, held in each form a text can hold it,
// with a loop whose trip count comes from a parameter (so nothing folds it
// away). `elements` floats.
std::string storage_text(const std::string& form, uint64_t elements) {
  const std::string n = std::to_string(elements);
  const std::string head = kComputeHead + kOutput + "layout(std140) uniform Params { int count; } params;\n";
  const std::string loop = "for (int i = 0; i < params.count; ++i) a[i] = float(i) * result.value;\n";
  if (form == "local") {
    return head + "void main() {\n float a[" + n + "];\n" + loop + " result.value = a[params.count / 2];\n}\n";
  }
  if (form == "private") {
    return head + "float a[" + n + "];\nvoid main() {\n" + loop + " result.value = a[params.count / 2];\n}\n";
  }
  if (form == "struct") {
    return head + "struct Big { float x; float a[" + n + "]; };\nvoid main() {\n Big s;\n" +
           "for (int i = 0; i < params.count; ++i) s.a[i] = float(i) * result.value;\n" +
           " result.value = s.a[params.count / 2] + s.x;\n}\n";
  }
  if (form == "fragment") {
    return "#version 460\nlayout(location = 0) in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n"
           "layout(std140) uniform Params { int count; } params;\nvoid main() {\n float a[" +
           n + "];\nfor (int i = 0; i < params.count; ++i) a[i] = float(i) * vTexcoord0.x;\n" +
           " outColor = vec4(a[params.count / 2]);\n}\n";
  }
  // In a function the stage calls.
  return head + "float fill(int k) {\n float a[" + n + "];\n" + loop + " return a[k];\n}\n" +
         "void main() { result.value = fill(params.count / 2); }\n";
}

// Limits under which only the driver's build stands between a text and the
// program: the bounds on the SPIR-V lifted, the text's share of memory small
// enough that the driver's first large allocation for the storage fails at once.
ShaderIsolationLimits trial_only_limits() {
  ShaderIsolationLimits l;
  l.wall_seconds = process_memory_limit_available() ? 30.0 : 8.0;
  l.memory_bytes = uint64_t{256} << 20;
  l.measure_spirv = false;
  return l;
}

class ShaderIsolationTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    // Generous for a busy machine with two cores; every case here ends well before.
    shader_isolation_limits().wall_seconds = 30.0;
  }
};

}  // namespace

// Each hostile text, given as a project's, fails its stage with its reason in
// seconds; this process's peak memory does not move and the compiler process
// stays within its limit.
TEST_F(ShaderIsolationTest, HostileProjectTextsAreRefusedWithTheirReason) {
  ASSERT_TRUE(testenv::PeakMemory::available());
  for (const HostileText& c : hostile_texts()) {
    SCOPED_TRACE(c.label);
    EXPECT_LT(c.text.size(), 2000u) << "a short text";
    const testenv::PeakMemory memory;
    const uint64_t isolated_before = shader_compile_stats().isolated_compiles;
    const auto start = std::chrono::steady_clock::now();
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), kShaderStageCompute, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(shader_compile_stats().isolated_compiles, isolated_before + 1) << "judged in the compiler process";
    EXPECT_EQ(stage->error, 1);
    EXPECT_TRUE(stage->output.spirv.empty());
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.back();
    EXPECT_NE(message.find(std::string("Shader <") + c.label + "> refused"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(event_log_text().find(message), std::string::npos);
    EXPECT_NE(log_text().find(message), std::string::npos);
    EXPECT_TRUE(testenv::cost_within(seconds, 20.0, std::string(c.label) + ": the refusal"));
    EXPECT_LT(memory.rise_mb(), 100u);
    EXPECT_LT(shader_compile_stats().isolated_peak_memory_kb, shader_isolation_limits().memory_bytes / 1024);
  }
}

// This process reads a project's text as bytes only: on a thread whose stack
// is far too small for any evaluator of that nesting, each text is handed to
// the compiler process, which refuses it for its depth; the same text as one of
// the program's own is refused here by the same bound.
TEST_F(ShaderIsolationTest, DeeplyNestedTextsNeverRunTheCallersStackOut) {
  // The compiler process ends with the thread that started it: start it here,
  // on the test's main thread, as the program's compiles start it on its main
  // thread, not on the short-lived threads below.
  Shader* warm = shaderBuildGenericFromString(
      "warm", testenv::project_text(kComputeHead + kOutput + "void main() { result.value = 3.0; }\n"),
      kShaderStageCompute, {});
  ASSERT_NE(warm, nullptr);
  ASSERT_EQ(warm->error, 0);
  for (const testenv::NestingText& n :
       testenv::nesting_texts(kComputeHead + kOutput, "void main() { result.value = 1.0; }\n")) {
    SCOPED_TRACE(n.label);
    for (const bool project : {true, false}) {
      const uint64_t isolated_before = shader_compile_stats().isolated_compiles;
      Shader* stage = nullptr;
      ASSERT_TRUE(run_with_stack(testenv::nesting_stack_bytes(), [&] {
        stage = shaderBuildGenericFromString(
            n.label, project ? ShaderText(testenv::project_text(n.text)) : ShaderText::shipped(n.text),
            kShaderStageCompute, {});
      }));
      ASSERT_NE(stage, nullptr);
      EXPECT_EQ(stage->error, 1);
      EXPECT_EQ(shader_compile_stats().isolated_compiles, isolated_before + (project ? 1 : 0));
      ASSERT_FALSE(stage->output.messages.empty());
      const std::string& message = stage->output.messages.back();
      EXPECT_NE(
          message.find(std::string("Shader <") + n.label + "> refused without compiling: " + testenv::kNestingReason),
          std::string::npos)
          << message;
      EXPECT_NE(event_log_text().find(message), std::string::npos);
      EXPECT_NE(log_text().find(message), std::string::npos);
    }
  }
}

// What the shader cache hands back for a project's text is measured like a
// fresh compile: a text first compiled as one of the program's own (so cached
// without a bound) is refused when a project's text is the same, with its reason
// and without compiling it again.
TEST_F(ShaderIsolationTest, ACachedProgramIsMeasuredBeforeAProjectUsesIt) {
  const struct {
    const char* label;
    std::string text;
    const char* reason;
  } cases[] = {
      {"a local array", large_storage("", "float a[67108864];", "a[@]"),
       "indexes 268435456 bytes of storage per invocation"},
      {"a workgroup array", large_storage("shared float a[67108864];\n", "", "a[@]"),
       "declares 268435456 bytes of workgroup storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Shader* shipped = shaderBuildGenericFromString(c.label, ShaderText::shipped(c.text), kShaderStageCompute, {});
    ASSERT_NE(shipped, nullptr);
    ASSERT_EQ(shipped->error, 0);
    restart();  // a later run of the program, with the cache on disk
    Shader* project = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), kShaderStageCompute, {});
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(shader_compile_stats().isolated_compiles, 0u) << "served from the cache";
    EXPECT_EQ(project->error, 1);
    EXPECT_TRUE(project->output.spirv.empty());
    ASSERT_FALSE(project->output.messages.empty());
    const std::string& message = project->output.messages.back();
    EXPECT_NE(message.find(std::string("Shader <") + c.label + "> refused"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(event_log_text().find(message), std::string::npos);
  }
}

// The same texts from the program's own shaders are not isolated, and a
// project's text is: the text's type decides, and a harmless project
// text compiles in the compiler process to what this process would make of it.
TEST_F(ShaderIsolationTest, AProjectTextCompilesApartToWhatTheProgramWouldMake) {
  const std::string text = kComputeHead + kOutput +
                           "layout(rgba16f) uniform image2D picture;\nuniform sampler2D source;\n"
                           "void main() { result.value = texture(source, vec2(0.5)).x;\n"
                           "  imageStore(picture, ivec2(0), vec4(result.value)); }\n";
  Shader* shipped_stage = shaderBuildGenericFromString("shipped", ShaderText::shipped(text), kShaderStageCompute, {});
  ASSERT_NE(shipped_stage, nullptr);
  ASSERT_EQ(shipped_stage->error, 0);
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 0u);
  const SpirvCompilationOutput shipped_output = shipped_stage->output;  // the restart frees the stage
  const SpirvCompilationOutput* shipped = &shipped_output;

  restart();
  std::filesystem::remove_all(asset("shaders_cache"));
  Shader* project = shaderBuildGenericFromString("project", testenv::project_text(text), kShaderStageCompute, {});
  ASSERT_NE(project, nullptr);
  ASSERT_EQ(project->error, 0) << (project->output.messages.empty() ? "" : project->output.messages.back());
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 1u);
  EXPECT_EQ(project->output.spirv, clamped(shipped->spirv)) << "the program's stage with its indices bounded";
  EXPECT_EQ(project->output.buffer_resources, shipped->buffer_resources);
  EXPECT_EQ(project->output.image_resources, shipped->image_resources);
  EXPECT_EQ(project->output.sampled_resources, shipped->sampled_resources);
  EXPECT_EQ(project->local_size_x, 1u);

  // An ordinary compile error comes back as the compiler wrote it.
  Shader* broken = shaderBuildGenericFromString(
      "broken", testenv::project_text(kComputeHead + "void main() { undeclared = 1.0; }\n"), kShaderStageCompute, {});
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->error, 1);
  ASSERT_FALSE(broken->output.messages.empty());
  EXPECT_NE(broken->output.messages.back().find("undeclared"), std::string::npos) << broken->output.messages.back();
  EXPECT_NE(event_log_text().find("undeclared"), std::string::npos);
}

// A program built from a project's text keeps its last good stages when its
// rebuild meets a hostile text, and says why.
TEST_F(ShaderIsolationTest, AProgramKeepsItsLastGoodStagesWhenARebuildIsRefused) {
  const std::string good = kComputeHead + kOutput + "void main() { result.value = 2.0; }\n";
  Shader* first = shaderBuildGenericFromString("custom", testenv::project_text(good), kShaderStageCompute, {});
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->error, 0);
  Program* program = program_create_compute(first);
  ASSERT_NE(program, nullptr);
  ASSERT_EQ(program->invalid, 0);

  // The project's text is edited into the hostile one.
  first->generated_text = testenv::project_text(doubling_calls(25));
  EXPECT_FALSE(shaderReloadProgram(*program));
  EXPECT_EQ(program->compute, first) << "the last good stage keeps running";
  EXPECT_EQ(program->invalid, 0);
  EXPECT_NE(program->reload_error, 0);
  EXPECT_NE(event_log_text().find("once every call is inlined"), std::string::npos);
  program_destroy(program);
}

// The compiler process's own limits: a text that passes every bound but takes
// longer than the wall time is stopped; one that needs more memory than allowed
// ends with that reason (an ordinary text compiles within the same limits); a
// missing compiler program is a failed compile too.
TEST_F(ShaderIsolationTest, TheCompilerProcessEndsAtItsLimitsWithTheirReason) {
  const struct {
    const char* label;
    std::string text;
    ShaderIsolationLimits limits;
    const char* reason;
  } cases[] = {
      // The reflection of 22 levels of doubling calls takes seconds once the
      // work bound is lifted.
      {"slow reflection", doubling_calls(22), limits(1.0, 1024, uint64_t{1} << 60, {}), "time limit of 1 s"},
      {"too little memory",
       kComputeHead + kOutput + doubling_defines(17, "result.value += 1.0;") + "void main() { A17 }\n",
       limits(30.0, 128, 0, {}), "memory limit of 128 MiB"},
      {"no compiler program", kComputeHead + kOutput + "void main() { result.value = 1.0; }\n",
       limits(30.0, 1024, 0, dir_.path() / "no_such_worker"), "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.limits.memory_bytes < (uint64_t{1} << 30) && !process_memory_limit_available()) {
      continue;  // a sanitizer build: its address space cannot be limited
    }
    shader_isolation_limits() = c.limits;
    const auto start = std::chrono::steady_clock::now();
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), kShaderStageCompute, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->error, 1);
    ASSERT_FALSE(stage->output.messages.empty());
    EXPECT_NE(stage->output.messages.back().find(c.reason), std::string::npos) << stage->output.messages.back();
    EXPECT_TRUE(testenv::cost_within(seconds, 25.0, std::string(c.label) + ": the refusal"));
  }
  // Those limits leave room for an ordinary text: what ran out was the text's.
  shader_isolation_limits() = limits(30.0, 128, 0, {});
  Shader* ordinary = shaderBuildGenericFromString(
      "ordinary", testenv::project_text(kComputeHead + kOutput + "void main() { result.value = 1.0; }\n"),
      kShaderStageCompute, {});
  ASSERT_NE(ordinary, nullptr);
  EXPECT_EQ(ordinary->error, 0) << (ordinary->output.messages.empty() ? "" : ordinary->output.messages.back());
}

// Every way the compiler process can fail a request is named in the stage's
// message: a status (0, which the process gives at the end of its input, among
// them), a signal sent to it with its number and name, a request it stopped
// taking part way, a request larger than it reads (refused here before it is
// sent, and by the process itself when one comes). Stand-in compiler programs
// (scripts) end each way; the real one is given the oversized request directly.
TEST_F(ShaderIsolationTest, EveryFailureOfTheCompilerProcessNamesItsCause) {
  const std::string text = kComputeHead + kOutput + "void main() { result.value = 1.0; }\n";
  const auto script = [this](const std::string& name, const std::string& body) {
    const std::filesystem::path path = dir_.path() / name;
    testenv::write_text_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  // Larger than a socket holds, so that a process that stops reading leaves
  // most of it unsent.
  const std::string padding(std::size_t{8} << 20, ' ');
  const struct {
    const char* label;
    std::filesystem::path worker;  // empty: the real compiler process
    std::string text;
    std::vector<const char*> says;
  } cases[] = {
      {"an exit with a status", script("exits_7", "exit 7"), text, {"exited with status 7 before it replied"}},
      {"an exit with status 0", script("exits_0", "exit 0"), text, {"ended (status 0) before it replied"}},
      {"a signal from outside", script("killed", "kill -KILL $$"), text, {"was killed by signal 9 (SIGKILL)"}},
      {"its processor time limit", script("cpu", "ulimit -c 0; ulimit -S -t 1; while :; do :; done"), text,
       {"ran past its processor time limit (signal 24, SIGXCPU)"}},
      {"a request it stops taking", script("stops_reading", "head -c 64 > /dev/null; exec 0<&-; sleep 1; exit 0"), text + padding,
       {"ended (status 0) before it replied", "it stopped taking its input after"}},
      {"the process's own refusal of a large request",
       script("refuses", "echo 'compiler process: a request of 99 bytes' >&2; exit 4"), text,
       {"refused a request larger than the 64 MiB it reads (status 4)", "a request of 99 bytes"}},
      {"a request larger than the process reads", {}, text + std::string(std::size_t{65} << 20, ' '),
       {"more than the 64 MiB the process reads; it was not sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ShaderIsolationLimits l;
    l.wall_seconds = 30.0;
    l.worker = c.worker;
    shader_isolation_limits() = l;
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->error, 1);
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.back();
    for (const char* part : c.says) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_EQ(message.find("failed with status"), std::string::npos) << message;
  }

  // The compiler process itself, given a request whose length passes what it
  // reads, ends with a status of its own and says why, instead of ending as
  // at the end of its input.
  const std::filesystem::path folder = executable_folder();
  std::filesystem::path worker = folder / kShaderWorkerName;
  if (!std::filesystem::exists(worker)) worker = folder.parent_path() / kShaderWorkerName;
  ASSERT_TRUE(std::filesystem::exists(worker)) << worker;
  const uint64_t claimed = uint64_t{100} << 20;
  std::string request(reinterpret_cast<const char*>(&claimed), sizeof claimed);
  request += "KSWQ";
  const SubprocessResult r = subprocess_run({worker.string(), "--memory-bytes", std::to_string(uint64_t{512} << 20),
                                             "--device-bytes", std::to_string(uint64_t{1} << 30), "--stack-bytes",
                                             std::to_string(uint64_t{8} << 20), "--cpu-seconds", "0"},
                                            request, 30);
  EXPECT_EQ(r.end, SubprocessEnd::Exited) << r.failure;
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.errors.find("a request of 104857600 bytes, more than the 64 MiB it reads"), std::string::npos)
      << r.errors;
}

// A shader file a project names, and a file a project's text includes (read in
// the compiler process), are bounded alike: past kShaderFileMaxBytes each is
// refused on its opened file, with its size and the limit, and never read; the
// stage fails with that reason in its messages, the log and the event log.
TEST_F(ShaderIsolationTest, ShaderFilesAndTheirIncludesAreRefusedPastTheirLimitUnread) {
  const uint64_t sparse_bytes = uint64_t{256} << 20;
  std::filesystem::create_directories(asset("shaders/lib"));
  std::filesystem::create_directories(asset("projects/p"));
  testenv::write_text_file(asset("shaders/lib/big.glsl"), "");
  std::filesystem::resize_file(asset("shaders/lib/big.glsl"), sparse_bytes);  // sparse: no disk taken
  testenv::write_text_file(asset("projects/p/big.fsh"), "");
  std::filesystem::resize_file(asset("projects/p/big.fsh"), sparse_bytes);
  const std::string reason =
      fmt::format("{0} bytes, more than the {1} a file of its kind may hold", sparse_bytes, kShaderFileMaxBytes);

  const testenv::PeakMemory peak;
  Shader* file_stage = shader_load_project_stage(ProjectShaderFile{"projects/p/big.fsh"}, kShaderStageCompute, {});
  ASSERT_NE(file_stage, nullptr);
  EXPECT_EQ(file_stage->error, 1);
  const std::string refusal = "Shader file <projects/p/big.fsh> refused: " + reason;
  ASSERT_FALSE(file_stage->output.messages.empty());
  EXPECT_EQ(file_stage->output.messages.back(), refusal);
  EXPECT_NE(event_log_text().find(refusal), std::string::npos) << event_log_text();
  EXPECT_NE(log_text().find(refusal), std::string::npos);
  if (testenv::PeakMemory::available()) {
    EXPECT_LT(peak.rise_mb(), 64u) << "the file was read";
  }
  EXPECT_EQ(shader_isolation_stats().preprocesses, 0u) << "nothing was sent to the compiler process";

  Shader* including = shaderBuildGenericFromString(
      "including",
      testenv::project_text(kComputeHead + kOutput + "#include \"shaders/lib/big.glsl\"\nvoid main() {}\n"),
      kShaderStageCompute, {});
  ASSERT_NE(including, nullptr);
  EXPECT_EQ(including->error, 1);
  const std::string include_refusal = "Failed to load include file <shaders/lib/big.glsl>";
  const std::size_t at = event_log_text().find(include_refusal);
  ASSERT_NE(at, std::string::npos) << event_log_text();
  EXPECT_NE(event_log_text().find("refused: " + reason, at), std::string::npos) << event_log_text();
  // The stage's messages give the refusal too, for whoever reports them.
  ASSERT_EQ(including->output.messages.size(), 1u);
  EXPECT_EQ(including->output.messages.front().rfind(include_refusal, 0), 0u) << including->output.messages.front();
  EXPECT_NE(including->output.messages.front().find("refused: " + reason), std::string::npos);
}

// Large storage in every form a text can hold it (in a compute stage, and in a
// fragment stage as a custom generator holds it), let through by every bound on
// the SPIR-V, is refused by the driver's build in the compiler process within
// seconds, with its reason in the stage, the log and the event log; this
// process's peak memory does not move.
TEST_F(ShaderIsolationTest, LargeStorageIsRefusedByTheDriversBuildInTheCompilerProcess) {
  ASSERT_TRUE(testenv::PeakMemory::available());
  shader_isolation_limits() = trial_only_limits();
  for (const char* form : {"local", "private", "struct", "called", "fragment"}) {
    SCOPED_TRACE(form);
    const std::string label = std::string("storage ") + form;
    const std::string text = storage_text(form, uint64_t{1} << 26);  // 256 MiB per invocation
    EXPECT_LT(text.size(), 400u) << "a short text";
    const int32_t kind = std::string(form) == "fragment" ? kShaderStageFragment : kShaderStageCompute;
    const testenv::PeakMemory memory;
    const auto start = std::chrono::steady_clock::now();
    Shader* stage = shaderBuildGenericFromString(label, testenv::project_text(text), kind, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->error, 1) << "the stage never reaches the program's driver";
    EXPECT_TRUE(stage->output.spirv.empty());
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.back();
    EXPECT_NE(message.find("Shader <" + label + "> refused"), std::string::npos) << message;
    EXPECT_NE(message.find("the driver's build of the stage"), std::string::npos) << message;
    EXPECT_NE(event_log_text().find(message), std::string::npos);
    EXPECT_NE(log_text().find(message), std::string::npos);
    EXPECT_TRUE(testenv::cost_within(seconds, 25.0, label + ": the refusal"));
    EXPECT_LT(memory.rise_mb(), 100u);
  }
}

// Harmless stages of every kind a project supplies pass their trial (built and
// run once on stand-ins) and come out as without one: compute stages with
// every kind of binding (buffers, push constants, sampled images of every
// dimension, arrays of them, integer, shadow and multisampled ones, texel
// buffers, storage images of several formats and dimensions) and a workgroup
// sized by a specialization constant, fragment stages reading interpolated,
// flat and array inputs, writing several outputs of each kind, or reading and
// writing bindings, vertex stages with and without bindings; each was built
// once, and no validation error came from the trials.
TEST_F(ShaderIsolationTest, HarmlessStagesOfEveryKindPassTheirTrial) {
  const std::string fragment_head =
      "#version 460\nlayout(location = 0) in vec2 vTexcoord0;\nlayout(location = 1) flat in int vIndex;\n"
      "layout(location = 2) in vec3 vArray[2];\nlayout(location = 4) noperspective in float vDepth;\n"
      "layout(location = 0) out vec4 outColor;\nlayout(location = 2) out uvec2 outId;\n"
      "layout(location = 3) out int outSigned;\nuniform sampler2D source;\n"
      "layout(std140) uniform Material { vec4 tint; } material;\n";
  const struct {
    const char* label;
    int32_t stage;
    std::string text;
  } cases[] = {
      {"compute with every resource", kShaderStageCompute,
       kComputeHead + kOutput +
           "layout(rgba16f) uniform image2D picture;\nuniform sampler2D source;\n"
           "layout(std140) uniform Params { vec4 scale; } params;\n"
           "void main() { result.value = texture(source, vec2(0.5)).x * params.scale.x;\n"
           "  imageStore(picture, ivec2(gl_GlobalInvocationID.xy), vec4(result.value)); }\n"},
      {"compute with a binding of every kind", kShaderStageCompute,
       "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
       "layout(std430) buffer Result { float value; float rest[]; } result;\n"
       "layout(std140) uniform Params { vec4 scale; int count; } params;\n"
       "layout(push_constant) uniform Push { vec4 offset; uint index; } push;\n"
       "uniform sampler2D layers[3];\nuniform isampler2D signed_texels;\nuniform usampler3D volume;\n"
       "uniform samplerCube sky;\nuniform sampler2DArray slices;\nuniform sampler2DShadow shadow;\n"
       "uniform sampler1D line;\nuniform sampler2DMS multi;\n"
       "layout(rgba16f) uniform image2D picture;\nlayout(r32ui) uniform uimage2D counts;\n"
       "layout(r32f) uniform image3D grid;\nlayout(rgba8) uniform image2DArray pages;\n"
       "layout(r32ui) uniform uimageBuffer cells;\n"
       "void main() {\n  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
       "  float v = texture(layers[2], vec2(0.5)).y + float(texelFetch(signed_texels, p, 0).x) +\n"
       "    float(texture(volume, vec3(0.5)).x) + texture(sky, vec3(1.0, 0.0, 0.0)).x +\n"
       "    texture(slices, vec3(0.5, 0.5, 0.0)).x + texture(shadow, vec3(0.5, 0.5, 0.5)) +\n"
       "    texture(line, 0.5).x + texelFetch(multi, p, 1).x;\n"
       "  for (int i = 0; i < params.count; ++i) v += result.rest[i + int(push.index)];\n"
       "  imageStore(picture, p, vec4(v * params.scale.x + push.offset.x));\n"
       "  imageAtomicAdd(counts, p, 1u);\n  imageStore(grid, ivec3(p, 0), vec4(v));\n"
       "  imageStore(pages, ivec3(p, 0), vec4(v));\n  imageStore(cells, p.x, uvec4(1u));\n"
       "  result.value = v;\n}\n"},

      {"fragment", kShaderStageFragment,
       fragment_head + "void main() { outColor = texture(source, vTexcoord0) * material.tint + "
                       "vec4(vArray[1], vDepth);\n  outId = uvec2(vIndex); outSigned = vIndex; }\n"},
      {"fragment without inputs", kShaderStageFragment,
       "#version 460\nlayout(location = 0) out vec4 outColor;\nvoid main() { outColor = vec4(1.0); }\n"},
      {"fragment with bindings", kShaderStageFragment,
       "#version 460\nlayout(location = 0) in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n"
       "uniform sampler2D sources[2];\nlayout(std430) buffer Counts { uint hits[]; } counts;\n"
       "layout(push_constant) uniform Push { float gain; } push;\n"
       "layout(rgba8) uniform image2D marks;\n"
       "void main() { outColor = texture(sources[1], vTexcoord0) * push.gain;\n"
       "  atomicAdd(counts.hits[0], 1u); imageStore(marks, ivec2(gl_FragCoord.xy), outColor); }\n"},
      {"vertex with bindings", kShaderStageVertex,
       "#version 460\nlayout(std140) uniform Camera { mat4 view; } camera;\nuniform sampler2D heights;\n"
       "layout(push_constant) uniform Push { vec4 offset; } push;\n"
       "void main() { gl_Position = camera.view * vec4(textureLod(heights, vec2(0.5), 0.0).x) + push.offset; }\n"},
      {"vertex", kShaderStageVertex,
       "#version 460\nlayout(std430) readonly buffer Positions { vec4 p[]; } positions;\n"
       "layout(location = 0) out vec2 vTexcoord0;\nlayout(location = 1) flat out int vIndex;\n"
       "void main() { gl_Position = positions.p[gl_VertexIndex]; vTexcoord0 = gl_Position.xy;\n"
       "  vIndex = gl_VertexIndex; }\n"},
  };
  uint64_t trials = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), c.stage, {});
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());
    EXPECT_FALSE(stage->output.spirv.empty());
    EXPECT_EQ(shader_isolation_stats().trials, ++trials) << "built on trial once";
    // The program's own build of the same text gives the same stage, but for
    // its indices, which the compiler process bounded.
    const std::vector<uint32_t> isolated = stage->output.spirv;
    Shader* shipped =
        shaderBuildGenericFromString(std::string(c.label) + " shipped", ShaderText::shipped(c.text), c.stage, {});
    ASSERT_NE(shipped, nullptr);
    EXPECT_EQ(clamped(shipped->output.spirv), isolated);
  }

  // SPIR-V that only the disk cache can hand over (the program's compile
  // refuses separate samplers and images, and cannot compile a workgroup sized
  // by a specialization constant) is stood in for as well.
  const struct {
    const char* label;
    std::string text;
  } cached[] = {
      {"separate samplers, images and texel buffers",
       "#version 460\nlayout(local_size_x = 8) in;\n"
       "layout(set = 0, binding = 1) uniform sampler plain;\nlayout(set = 0, binding = 2) uniform texture2D "
       "colours[2];\n"
       "layout(set = 0, binding = 4) uniform samplerBuffer texels;\n"
       "layout(set = 0, binding = 5, std430) buffer Result { float value; } result;\n"
       "void main() { result.value = texture(sampler2D(colours[1], plain), vec2(0.5)).x + texelFetch(texels, 2).x; "
       "}\n"},
      {"a workgroup sized by a specialization constant",
       "#version 460\nlayout(local_size_x_id = 0, local_size_y = 8) in;\nlayout(constant_id = 0) const uint kWide = "
       "16;\n"
       "layout(set = 0, binding = 1, std430) buffer Result { float value; } result;\n"
       "void main() { result.value = float(gl_WorkGroupSize.x); }\n"},
  };
  for (const auto& c : cached) {
    SCOPED_TRACE(c.label);
    std::string messages;
    SpirvCompilationOutput output;
    output.spirv = spirv_compile_single(c.label, c.text, kShaderStageCompute, &messages);
    ASSERT_FALSE(output.spirv.empty()) << messages;
    const std::vector<uint32_t> compiled = output.spirv;
    std::string failure;
    EXPECT_TRUE(shader_trial_isolated(c.label, &output, kShaderStageCompute, &failure)) << failure;
    EXPECT_EQ(output.spirv, clamped(compiled)) << "handed back with its indices bounded";
    EXPECT_EQ(shader_isolation_stats().trials, ++trials);
    EXPECT_NE(log_text().find(std::string("<") + c.label + "> built in the compiler process in "), std::string::npos)
        << log_text();
  }
  EXPECT_EQ(log_text().find("validation errors"), std::string::npos) << "the trials' own objects are valid";
}

// Every index of a project's stage is bounded to the variable it indexes in
// the compiler process, whatever its storage, before the stage is built on
// trial: a workgroup array indexed at a constant multiple of the invocation (on
// the software driver such a stage wrote gigabytes past the array and ended the
// program with SIGSEGV at its first dispatch) or by a parameter, arrays of
// arrays, private and function arrays and a buffer's runtime array (an image's
// coordinates are the device's robust image access's). The stage handed out is the program's own compile of
// the text with the robust access pass applied, and it passed its trial without
// a validation error. The disk cache keeps what the compiler made of the text,
// unbounded as the program's own entries (and those of runs before the
// bounding) are, and a later run gets the same bounded stage from it. A stage
// whose accesses cannot be bounded (buffer references) is refused with the
// reason.
TEST_F(ShaderIsolationTest, IndicesPastTheirVariableAreBoundedInTheCompilerProcess) {
  const std::string head =
      "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
      "layout(std430) buffer Result { float value[64]; float rest[]; } result;\n"
      "layout(std140) uniform Params { int k; } params;\n";
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"a workgroup array at a multiple of the invocation",
       head + "shared float sh[64];\nvoid main() { uint i = gl_LocalInvocationIndex;\n"
              "  sh[i * 10000000u] = float(i); barrier(); result.value[i] = sh[i]; }\n"},
      {"a workgroup array at an index from a parameter",
       head + "shared float sh[64];\nvoid main() { uint i = gl_LocalInvocationIndex;\n"
              "  sh[i + uint(params.k)] = 1.0; barrier(); result.value[i] = sh[i - uint(params.k)]; }\n"},
      {"a workgroup array of arrays",
       head + "shared vec4 tiles[4][16];\nvoid main() { uint i = gl_LocalInvocationIndex;\n"
              "  tiles[params.k][i] = vec4(1.0); barrier(); result.value[i] = tiles[i][params.k].x; }\n"},
      {"a private array", head + "float table[8];\nvoid main() { uint i = gl_LocalInvocationIndex;\n"
                                 "  table[params.k] = 2.0; result.value[i] = table[int(i) + params.k]; }\n"},
      {"a function's array",
       head + "float pick(int k) { float a[4] = float[](1.0, 2.0, 3.0, 4.0); a[k] = 0.0; return a[k * 3]; }\n"
              "void main() { result.value[gl_LocalInvocationIndex] = pick(params.k); }\n"},
      {"a buffer's runtime array", head + "void main() { uint i = gl_LocalInvocationIndex;\n"
                                          "  result.rest[i * 1000000u + uint(params.k)] = 1.0; }\n"},
  };
  uint64_t trials = 0;
  std::vector<std::vector<uint32_t>> bounded;
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());
    EXPECT_EQ(shader_isolation_stats().trials, ++trials) << "built and run on trial";
    Shader* shipped = shaderBuildGenericFromString(std::string(c.label) + " shipped", ShaderText::shipped(c.text),
                                                   kShaderStageCompute, {});
    ASSERT_NE(shipped, nullptr);
    ASSERT_EQ(shipped->error, 0);
    EXPECT_NE(stage->output.spirv, shipped->output.spirv) << "its accesses were bounded";
    EXPECT_EQ(stage->output.spirv, clamped(shipped->output.spirv));
    EXPECT_EQ(stage->output.buffer_resources, shipped->output.buffer_resources);
    EXPECT_EQ(stage->output.image_resources, shipped->output.image_resources);
    bounded.push_back(stage->output.spirv);
    keys.push_back(
        shader_cache_key(shader_compile_text(stage->source, kShaderGeneratedTextPath, {}), kShaderStageCompute));
  }
  EXPECT_EQ(log_text().find("validation errors"), std::string::npos) << "the bounded stages are valid";

  restart();  // a later run: the bounded stages come from the disk cache
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    SpirvCompilationOutput entry;
    ASSERT_TRUE(shader_cache_lookup(keys[i], entry));
    EXPECT_EQ(clamped(entry.spirv), bounded[i]) << "the compiler's words";
    Shader* stage =
        shaderBuildGenericFromString(cases[i].label, testenv::project_text(cases[i].text), kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->error, 0);
    EXPECT_EQ(stage->output.spirv, bounded[i]);
  }
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 0u);
  EXPECT_EQ(shader_compile_stats().disk_cache_hits, std::size(cases));

  // A buffer reference reaches any address its value names: no bound holds it.
  const std::string reference =
      "#version 460\nlayout(local_size_x = 1) in;\nlayout(buffer_reference) buffer Cell { float v; };\n"
      "layout(push_constant) uniform Push { Cell cell; } push;\nvoid main() { push.cell.v = 1.0; }\n";
  const uint64_t trials_before = shader_isolation_stats().trials;
  Shader* refused =
      shaderBuildGenericFromString("a buffer reference", testenv::project_text(reference), kShaderStageCompute, {});
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error, 1);
  EXPECT_TRUE(refused->output.spirv.empty());
  ASSERT_FALSE(refused->output.messages.empty());
  const std::string& message = refused->output.messages.back();
  EXPECT_NE(message.find("Shader <a buffer reference> refused: it addresses memory through buffer references"),
            std::string::npos)
      << message;
  EXPECT_NE(event_log_text().find(message), std::string::npos);
  EXPECT_NE(log_text().find(message), std::string::npos);
  EXPECT_EQ(shader_isolation_stats().trials, trials_before) << "never built";
}

// One compiler process with one device serves every compile; a stage the
// driver cannot build ends it, and the next compile starts another, which
// builds again. A stage that passed is not built again for the same device.
TEST_F(ShaderIsolationTest, OneCompilerProcessServesManyCompilesAndAFailureStartsAnother) {
  const auto harmless = [](int i) {
    return kComputeHead + kOutput + "void main() { result.value = " + std::to_string(i) + ".0; }\n";
  };
  shader_isolation_limits() = trial_only_limits();
  for (int i = 0; i < 4; ++i) {
    Shader* stage = shaderBuildGenericFromString("harmless " + std::to_string(i), testenv::project_text(harmless(i)),
                                                 kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());
  }
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 4u);
  EXPECT_EQ(shader_isolation_stats().worker_starts, 1u) << "one process for every compile";
  EXPECT_EQ(shader_isolation_stats().worker_devices, 1u) << "one device for every trial";
  EXPECT_EQ(shader_isolation_stats().trials, 4u);

  Shader* refused = shaderBuildGenericFromString(
      "storage", testenv::project_text(storage_text("local", uint64_t{1} << 26)), kShaderStageCompute, {});
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error, 1);
  Shader* after = shaderBuildGenericFromString("after", testenv::project_text(harmless(9)), kShaderStageCompute, {});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->error, 0) << (after->output.messages.empty() ? "" : after->output.messages.back());
  EXPECT_EQ(shader_isolation_stats().worker_starts, 2u) << "the failure ended the first process";
  EXPECT_EQ(shader_isolation_stats().worker_devices, 1u);

  // The same text again in a new run state, served by the disk cache: its
  // SPIR-V is built on trial once more, then the stage is remembered.
  restart();
  shader_isolation_limits() = trial_only_limits();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Shader* again =
        shaderBuildGenericFromString("harmless 0", testenv::project_text(harmless(0)), kShaderStageCompute, {});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->error, 0);
  }
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 0u) << "served by the disk cache";
  EXPECT_EQ(shader_compile_stats().disk_cache_hits, 1u);
  EXPECT_EQ(shader_isolation_stats().trials, 1u);
}

// The disk cache lives in the asset folder, which a project can ship: SPIR-V it
// hands back for a project's text is built by the compiler process's driver
// before it is handed out, so an entry swapped for large storage is refused.
TEST_F(ShaderIsolationTest, SpirvFromTheDiskCacheIsBuiltOnTrialToo) {
  namespace fs = std::filesystem;
  const std::string harmless = kComputeHead + kOutput + "void main() { result.value = 1.0; }\n";
  const auto entries = [this] {
    std::vector<fs::path> list;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(asset(kShaderCacheEntryFolderName), error)) list.push_back(e.path());
    std::sort(list.begin(), list.end());
    return list;
  };
  Shader* first = shaderBuildGenericFromString("cached", testenv::project_text(harmless), kShaderStageCompute, {});
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->error, 0);
  const std::vector<fs::path> harmless_entry = entries();
  ASSERT_EQ(harmless_entry.size(), 2u) << "its SPIR-V and its metadata";
  // The hostile text compiled as the program's own (no trial, nothing built
  // here), then its entry put in the place of the harmless one.
  Shader* hostile = shaderBuildGenericFromString(
      "hostile", ShaderText::shipped(storage_text("local", uint64_t{1} << 26)), kShaderStageCompute, {});
  ASSERT_NE(hostile, nullptr);
  ASSERT_EQ(hostile->error, 0);
  std::vector<fs::path> hostile_entry;
  for (const fs::path& p : entries()) {
    if (std::find(harmless_entry.begin(), harmless_entry.end(), p) == harmless_entry.end()) hostile_entry.push_back(p);
  }
  ASSERT_EQ(hostile_entry.size(), 2u);
  // Each entry is its SPIR-V and its metadata: the metadata's name says "META".
  const auto is_meta = [](const fs::path& p) { return p.filename().string().find("META") != std::string::npos; };
  for (const fs::path& from : hostile_entry) {
    for (const fs::path& to : harmless_entry) {
      if (is_meta(from) == is_meta(to)) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
  }

  restart();
  shader_isolation_limits() = trial_only_limits();
  Shader* swapped = shaderBuildGenericFromString("cached", testenv::project_text(harmless), kShaderStageCompute, {});
  ASSERT_NE(swapped, nullptr);
  EXPECT_EQ(shader_compile_stats().disk_cache_hits, 1u);
  EXPECT_EQ(swapped->error, 1) << "the swapped entry never reaches the program's driver";
  ASSERT_FALSE(swapped->output.messages.empty());
  EXPECT_NE(swapped->output.messages.back().find("Shader <cached> refused"), std::string::npos);
  EXPECT_NE(swapped->output.messages.back().find("the driver's build of the stage"), std::string::npos)
      << swapped->output.messages.back();
}

// A generated stage's name never reaches the text it compiles: one project text
// under every name a user can type compiles to one stage (its preprocessed
// text, SPIR-V and messages alike), the later names served by the first one's
// compile and, in a new run, by the disk cache entry the first one made. The
// stages are still known by their names. A broken text says the same under
// each name, its line given as the text's own.
TEST_F(ShaderIsolationTest, AStagesNameNeverReachesTheTextItCompiles) {
  write_asset("shaders/lib/value.glsl", "float value() { return 2.0; }\n");
  const std::string head = kComputeHead + kOutput + "#include \"shaders/lib/value.glsl\"\n";
  const std::string good = head + "void main() { result.value = value(); }\n";
  const std::string broken = head + "void main() {\n  result.value = missing;\n}\n";
  const std::vector<testenv::NodeNameRow> rows = testenv::node_name_rows();
  for (const bool new_run : {false, true}) {
    SCOPED_TRACE(new_run ? "a new run, from the disk cache" : "compiled");
    if (new_run) restart();
    const Shader* first = nullptr;
    for (const testenv::NodeNameRow& row : rows) {
      SCOPED_TRACE(row.label);
      const Shader* stage =
          shaderBuildGenericFromString(row.name, testenv::project_text(good), kShaderStageCompute, {});
      ASSERT_NE(stage, nullptr);
      ASSERT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());
      EXPECT_EQ(stage->name, row.name);
      EXPECT_EQ(stage->path, shader_generated_path(row.name));
      if (!first) {
        first = stage;
        continue;
      }
      EXPECT_EQ(stage->source, first->source);
      EXPECT_EQ(stage->output.spirv, first->output.spirv);
      EXPECT_EQ(stage->id, first->id) << "compiled again";
    }
    EXPECT_EQ(shader_compile_stats().cache_misses, 1u);
    EXPECT_EQ(shader_compile_stats().isolated_compiles, new_run ? 0u : 1u);
    EXPECT_EQ(shader_compile_stats().disk_cache_hits, new_run ? 1u : 0u);
  }

  std::vector<std::string> first_messages;
  for (const testenv::NodeNameRow& row : rows) {
    SCOPED_TRACE(row.label);
    const Shader* stage =
        shaderBuildGenericFromString(row.name, testenv::project_text(broken), kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->error, 1);
    ASSERT_FALSE(stage->output.messages.empty());
    if (first_messages.empty()) {
      first_messages = stage->output.messages;
      EXPECT_NE(first_messages.front().find(std::string(kShaderGeneratedTextPath) + ":6: error: 'missing'"),
                std::string::npos)
          << first_messages.front();
    } else {
      EXPECT_EQ(stage->output.messages, first_messages);
    }
    // The event log's legend names the stage.
    EXPECT_NE(event_log_text().find("0:<" + row.name + "><" + shader_generated_path(row.name) + ">\n"),
              std::string::npos);
  }
}

// A shader file a project names, or an include's, is named in the compile
// text's "#line" as shader_line_name spells it: a quote, a line break or a path
// longer than the compiler takes no longer stops the text compiling, and the
// messages name a path that reads like the file's.
TEST_F(ShaderIsolationTest, AFilesPathNeverStopsItsTextCompiling) {
  const std::string text = kComputeHead + kOutput + "void main() {\n  result.value = missing;\n}\n";
  std::string long_folder;
  for (int i = 0; i < 6; ++i) long_folder += std::string(200, static_cast<char>('a' + i)) + "/";
  struct Case {
    const char* label;
    std::string path;
  };
  for (const Case& c : {Case{"a plain path", "projects/p/plain.comp"}, Case{"a quote", "projects/p/say \"x\".comp"},
                        Case{"a line break", "projects/p/two\nlines.comp"},
                        Case{"longer than the compiler takes", "projects/p/" + long_folder + "deep.comp"}}) {
    SCOPED_TRACE(c.label);
    write_asset(c.path, text);
    const Shader* stage = shader_load_project_stage(ProjectShaderFile{c.path}, kShaderStageCompute, {});
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->error, 1);
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.front();
    EXPECT_NE(message.find(shader_line_name(c.path) + ":5: error: 'missing'"), std::string::npos) << message;
    EXPECT_EQ(message.find("#line"), std::string::npos) << message;
    EXPECT_EQ(message.find("End of line in string"), std::string::npos) << message;
  }
}

// A compute stage whose workgroup passes the device's limits, in invocations or
// in one dimension, literal or from a specialization constant's default, is
// refused before the driver sees it, with the figure and the limit in the
// message; the compiler process stays up. A literal size comes from a compile
// and then from the disk cache; the specialization constants (which the
// program's own compile cannot take) from SPIR-V as the disk cache could hold it.
TEST_F(ShaderIsolationTest, AWorkgroupPastTheDevicesLimitsIsRefusedNamingItsFigure) {
  const struct {
    const char* label;
    std::string layout;
    const char* figure;
    const char* limit;
    bool compiles;  // else its specialization constant's default is set to the figure's first
  } cases[] = {
      {"1024 x 1024 literal", "layout(local_size_x = 1024, local_size_y = 1024) in;\n",
       "its compute stage's workgroup of 1024 x 1024 x 1 = 1048576 invocations passes the device's limit of",
       "(maxComputeWorkGroupInvocations)", true},
      {"4096 wide by a specialization constant", "layout(local_size_x_id = 0) in;\n",
       "its compute stage's workgroup of 4096 x 1 x 1 passes the device's limit of", " in x (maxComputeWorkGroupSize)",
       false},
      {"64 x 64 by a specialization constant", "layout(local_size_x_id = 3, local_size_y = 64) in;\n",
       "its compute stage's workgroup of 64 x 64 x 1 = 4096 invocations passes the device's limit of",
       "(maxComputeWorkGroupInvocations)", false},
  };
  uint64_t harmless = 0;
  const auto harmless_follows = [&] {
    // The refusal left the compiler process up: a harmless stage follows in it.
    Shader* after = shaderBuildGenericFromString(
        fmt::format("harmless {0}", harmless),
        testenv::project_text(kComputeHead + kOutput +
                              fmt::format("void main() {{ result.value = {0}.0; }}\n", ++harmless)),
        kShaderStageCompute, {});
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->error, 0);
    EXPECT_EQ(shader_isolation_stats().worker_starts, 1u);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = "#version 460\n" + c.layout +
                             "layout(set = 0, binding = 1, std430) buffer Result { float value; } result;\n"
                             "void main() { result.value = 1.0; }\n";
    if (!c.compiles) {
      std::string messages;
      SpirvCompilationOutput output;
      output.spirv = spirv_compile_single(c.label, text, kShaderStageCompute, &messages);
      ASSERT_FALSE(output.spirv.empty()) << messages;
      // The compiler gives a workgroup's constant the default 1 whatever the
      // text says; a module can give it any.
      ASSERT_TRUE(spec_constant_default_set(&output.spirv, std::strtoul(c.label, nullptr, 10)));
      std::string failure;
      EXPECT_FALSE(shader_trial_isolated(c.label, &output, kShaderStageCompute, &failure));
      EXPECT_NE(failure.find(c.figure), std::string::npos) << failure;
      EXPECT_NE(failure.find(c.limit), std::string::npos) << failure;
      // A refused build is not said to have been built.
      EXPECT_EQ(log_text().find(std::string("<") + c.label + "> built"), std::string::npos) << log_text();
      EXPECT_NE(log_text().find(std::string("<") + c.label + "> failed its build in the compiler process in "),
                std::string::npos)
          << log_text();
      harmless_follows();
      continue;
    }
    for (int run = 0; run < 2; ++run) {  // compiled, then from the disk cache in a new run
      SCOPED_TRACE(run == 0 ? "compiled" : "cached");
      if (run == 1) {
        // A refusal is not cached: the program's own compile of the text puts it there.
        Shader* shipped = shaderBuildGenericFromString(c.label, ShaderText::shipped(text), kShaderStageCompute, {});
        ASSERT_NE(shipped, nullptr);
        ASSERT_EQ(shipped->error, 0);
        restart();
      }
      Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(text), kShaderStageCompute, {});
      ASSERT_NE(stage, nullptr);
      EXPECT_EQ(stage->error, 1);
      EXPECT_TRUE(stage->output.spirv.empty());
      ASSERT_FALSE(stage->output.messages.empty());
      const std::string& message = stage->output.messages.back();
      EXPECT_NE(message.find(std::string("Shader <") + c.label + "> refused: " + c.figure), std::string::npos)
          << message;
      EXPECT_NE(message.find(c.limit), std::string::npos) << message;
      EXPECT_NE(event_log_text().find(message), std::string::npos);
      EXPECT_NE(log_text().find(message), std::string::npos);
      EXPECT_EQ(shader_compile_stats().disk_cache_hits, run == 0 ? 0u : 1u);
      harmless_follows();
    }
  }
  EXPECT_EQ(log_text().find("validation errors"), std::string::npos) << "the driver never saw the workgroups";
}

// Texts the compiler passes in seconds but that the software driver, which
// compiles a stage at its first draw or dispatch, takes minutes and gigabytes
// over: 10,000 dependent sines in a fragment stage (as a custom generator holds
// it), 3,000 pairs of barriers in a compute stage (as a custom processor holds
// it). The trial's run pays that cost in the compiler process, which ends at
// its limits (the wall time narrowed to 20 s here), and the stage is refused
// there; this process's memory does not move. Before the trial ran the stage,
// both passed their trial within seconds.
TEST_F(ShaderIsolationTest, TextsWhoseCostComesAtTheFirstDrawAreRefusedByTheTrialsRun) {
  ASSERT_TRUE(testenv::PeakMemory::available());
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // the driver's own cache would spare it the cost
  const std::string sines = testenv::chained_sines(
      "#version 460\nlayout(location = 0) in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n", 10);
  const std::string barriers = testenv::barrier_pairs(
      "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\nlayout(rgba8) uniform image2D imDest;\n", 30);
  const struct {
    const char* label;
    std::string text;
    int32_t stage;
  } cases[] = {
      {"10000 dependent sines", sines, kShaderStageFragment},
      {"3000 barrier pairs", barriers, kShaderStageCompute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_LT(c.text.size(), 700u) << "a short text";
    shader_isolation_limits().wall_seconds = 20.0;
    const testenv::PeakMemory memory;
    const auto start = std::chrono::steady_clock::now();
    Shader* stage = shaderBuildGenericFromString(c.label, testenv::project_text(c.text), c.stage, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->error, 1) << "the stage never reaches the program's driver";
    ASSERT_FALSE(stage->output.messages.empty());
    const std::string& message = stage->output.messages.back();
    EXPECT_NE(message.find(std::string("Shader <") + c.label + "> refused: the driver's build of the stage"),
              std::string::npos)
        << message;
    EXPECT_NE(event_log_text().find(message), std::string::npos);
    // The 20 s limit runs out (about 20.5 s in all on a loaded machine), then
    // the compiler process is killed and reaped, which a loaded machine
    // stretches: the bound leaves that room and is still far below the minutes
    // an unbounded build takes.
    EXPECT_TRUE(testenv::ends_within_limit(seconds, 20.0, 40.0, std::string(c.label) + ": the refusal"));
    EXPECT_LT(memory.rise_mb(), 100u);
  }
  ::unsetenv("MESA_SHADER_CACHE_DISABLE");
}

}  // namespace shader_isolation_test
