// The size of a module after inlining and unrolling: calls multiply by their
// counts along the call graph, so a chain of doubling calls one level past the
// bound is refused; constant loops multiply by their trip counts (read from the
// compiler's own output) only where a driver would unroll them (short loops,
// small unrolled code), other loops and loops of unknown count count once; a
// module that does not parse is not measured; the storage a stage declares
// (local variables once per call site, private and workgroup globals, arrays in
// structs and arrays of arrays, of every scalar width) is counted in bytes and
// refused past its bound with the stage and the figure; and every shader the
// program ships, and every program text of the bundled projects, stays far
// below the bounds.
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

// Which storage figure a case grows.
enum class Figure { Declared, Indexed, Workgroup };

// A stage declaring storage whose size grows with `n`: `text` holds "{0}" where
// `n` goes, and `bytes_per_n` is what each unit of `n` adds to `figure`.
struct StorageCase {
  const char* label;
  const char* text;
  uint64_t bytes_per_n;
  Figure figure;
  int32_t stage = kShaderStageCompute;
};

const std::string kFragmentHead =
    "#version 460\nlayout(location = 0) out vec4 colour;\nlayout(std430) buffer Result { "
    "float value; int count; } result;\n";

// The indexed forms write and read through an index the compiler cannot know;
// the declared forms only through constant indices, which a driver splits into
// registers but still declares.
const StorageCase kStorageCases[] = {
    {"a local array in main",
     "void main() {{ float a[{0}]; for (int i = 0; i < result.count; i++) a[i] = float(i); "
     "result.value = a[result.count]; }}\n",
     4, Figure::Indexed},
    {"a local array in a function called from four places",
     "float f(int k) {{ float a[{0}]; for (int i = 0; i < result.count; i++) a[i] = float(i * k); return a[k]; }}\n"
     "void main() {{ result.value = f(1) + f(2) + f(3) + f(result.count); }}\n",
     16, Figure::Indexed},
    {"a local array in a function called from two places, each called from two",
     "float f(int k) {{ float a[{0}]; for (int i = 0; i < result.count; i++) a[i] = float(i * k); return a[k]; }}\n"
     "float g(int k) {{ return f(k) + f(k + 1); }}\n"
     "void main() {{ result.value = g(1) + g(result.count); }}\n",
     16, Figure::Indexed},
    // Inlined, the call's variables sit once at the top of main, whatever the trips.
    {"a local array in a function called from one place in a loop of four trips",
     "float f(int k) {{ float a[{0}]; for (int i = 0; i < result.count; i++) a[i] = float(i * k); return a[k]; }}\n"
     "void main() {{ for (int j = 0; j < 4; j++) result.value += f(j); }}\n",
     4, Figure::Indexed},
    // The call hands the function a copy, which it indexes.
    {"a local array handed to a function that indexes it",
     "float g(float a[{0}], int k) {{ return a[k]; }}\n"
     "void main() {{ float a[{0}]; a[0] = 2.0; result.value = g(a, result.count) + g(a, 0); }}\n",
     8, Figure::Indexed},
    {"a private global array",
     "float a[{0}];\nvoid main() {{ for (int i = 0; i < result.count; i++) a[i] = float(i); "
     "result.value = a[result.count]; }}\n",
     4, Figure::Indexed},
    {"a private global array indexed in a function",
     "float a[{0}];\nfloat f(int k) {{ return a[k]; }}\nvoid main() {{ a[0] = 1.0; result.value = f(result.count); "
     "}}\n",
     4, Figure::Indexed},
    {"an array inside a local struct",
     "struct S {{ vec2 p; float a[{0}]; }};\n"
     "void main() {{ S s; for (int i = 0; i < result.count; i++) s.a[i] = float(i); "
     "result.value = s.a[result.count] + s.p.x; }}\n",
     4, Figure::Indexed},
    {"an array of structs of arrays",
     "struct S {{ float a[{0}]; }};\n"
     "void main() {{ S s[3]; for (int i = 0; i < result.count; i++) s[i % 3].a[i] = float(i); "
     "result.value = s[1].a[result.count]; }}\n",
     12, Figure::Indexed},
    {"nested arrays",
     "void main() {{ float a[{0}][5][2]; for (int i = 0; i < result.count; i++) a[i][i % 5][1] = float(i); "
     "result.value = a[result.count][2][1]; }}\n",
     40, Figure::Indexed},
    {"an array of matrices",
     "void main() {{ mat3x4 a[{0}]; for (int i = 0; i < result.count; i++) a[i][1] = vec4(i); "
     "result.value = a[result.count][1].y; }}\n",
     48, Figure::Indexed},
    {"an array of double vectors",
     "void main() {{ dvec3 a[{0}]; for (int i = 0; i < result.count; i++) a[i] = dvec3(i); "
     "result.value = float(a[result.count].y); }}\n",
     24, Figure::Indexed},
    {"an array of booleans",
     "void main() {{ bool a[{0}]; for (int i = 0; i < result.count; i++) a[i] = i > 2; "
     "result.value = a[result.count] ? 1.0 : 0.0; }}\n",
     4, Figure::Indexed},
    {"an array of 64-bit integers",
     "#extension GL_ARB_gpu_shader_int64 : require\n"
     "void main() {{ int64_t a[{0}]; for (int i = 0; i < result.count; i++) a[i] = int64_t(i); "
     "result.value = float(a[result.count]); }}\n",
     8, Figure::Indexed},
    {"an array sized by a specialisation constant",
     "layout(constant_id = 0) const int kLength = {0};\n"
     "void main() {{ float a[kLength]; for (int i = 0; i < result.count; i++) a[i] = float(i); "
     "result.value = a[result.count]; }}\n",
     4, Figure::Indexed},
    {"a local array in a fragment stage",
     "void main() {{ vec4 a[{0}]; for (int i = 0; i < result.count; i++) a[i] = vec4(i); "
     "colour = a[result.count]; }}\n",
     16, Figure::Indexed, kShaderStageFragment},
    {"a local array read at constant indices",
     "void main() {{ float a[{0}]; a[0] = result.value; a[0] = a[0] * 2.0; result.value = a[0]; }}\n", 4,
     Figure::Declared},
    {"a local array read at constant indices in a function called from four places",
     "float f(float x) {{ vec2 a[{0}]; a[0] = vec2(x); return a[0].y; }}\n"
     "void main() {{ result.value = f(1.0) + f(2.0) + f(3.0) + f(result.value); }}\n",
     32, Figure::Declared},
    {"a private global struct of arrays read at constant indices",
     "struct S {{ float a[{0}]; ivec4 b[{0}]; }};\nS s;\n"
     "void main() {{ s.a[0] = result.value; s.b[0] = ivec4(s.a[0]); result.value = float(s.b[0].w); }}\n",
     20, Figure::Declared},
    {"a workgroup array",
     "shared float a[{0}];\nvoid main() {{ a[result.count] = 1.0; barrier(); result.value = a[result.count + 1]; }}\n",
     4, Figure::Workgroup},
    {"a workgroup array of structs of vectors",
     "struct P {{ vec3 p; uint k; }};\nshared P a[{0}];\n"
     "void main() {{ a[result.count].k = 1u; barrier(); result.value = a[result.count + 1].p.x; }}\n",
     16, Figure::Workgroup},
};

std::vector<uint32_t> compile_storage(const StorageCase& c, uint64_t n) {
  const std::string head = c.stage == kShaderStageFragment ? kFragmentHead : kHead;
  std::string messages;
  std::vector<uint32_t> words =
      spirv_compile_single("storage", head + fmt::format(fmt::runtime(c.text), n), c.stage, &messages);
  EXPECT_FALSE(words.empty()) << messages;
  return words;
}

uint64_t storage_of(const StorageCase& c, uint64_t n) {
  const SpirvWork work = spirv_inlined_work(compile_storage(c, n));
  EXPECT_TRUE(work.readable) << work.error;
  switch (c.figure) {
    case Figure::Declared:
      return work.invocation_storage_bytes;
    case Figure::Indexed:
      EXPECT_GE(work.invocation_storage_bytes, work.indexed_storage_bytes) << "indexed storage is declared storage";
      return work.indexed_storage_bytes;
    case Figure::Workgroup:
      return work.workgroup_storage_bytes;
  }
  return 0;
}

class SpirvWorkTest : public ShaderTest {};

}  // namespace

// Each form counts the bytes it declares; one element past its bound is
// refused with the stage and the figure, and a text just under passes.
TEST_F(SpirvWorkTest, StorageIsCountedInBytesAndRefusedPastItsBound) {
  for (const StorageCase& c : kStorageCases) {
    SCOPED_TRACE(c.label);
    const uint64_t base = storage_of(c, 1) - c.bytes_per_n;
    EXPECT_LT(base, 64u) << "the counters and temporaries of the text";
    EXPECT_EQ(storage_of(c, 101), base + 101 * c.bytes_per_n);

    const uint64_t limit = c.figure == Figure::Declared  ? kShaderMaxInvocationStorageBytes
                           : c.figure == Figure::Indexed ? kShaderMaxIndexedStorageBytes
                                                         : kShaderMaxWorkgroupStorageBytes;
    const uint64_t over = limit / c.bytes_per_n + 1;
    const uint64_t under = (limit - 64) / c.bytes_per_n;
    std::string reason;
    const std::vector<uint32_t> refused = compile_storage(c, over);
    EXPECT_FALSE(spirv_work_within_bound(refused, kShaderMaxInlinedWork, &reason));
    const std::string stage = c.stage == kShaderStageFragment ? "its fragment stage" : "its compute stage";
    EXPECT_NE(reason.find(stage), std::string::npos) << reason;
    const char* kinds[] = {"declares {0} bytes of storage per invocation once every call is inlined",
                           "indexes {0} bytes of storage per invocation by values known only when it runs",
                           "declares {0} bytes of workgroup storage"};
    EXPECT_NE(reason.find(fmt::format(fmt::runtime(kinds[static_cast<int>(c.figure)]), base + over * c.bytes_per_n)),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find(fmt::format("past the limit of {0}", limit)), std::string::npos) << reason;

    reason.clear();
    EXPECT_TRUE(spirv_work_within_bound(compile_storage(c, under), kShaderMaxInlinedWork, &reason)) << reason;
  }
}

// A quarter of a gigabyte per invocation in a hundred bytes is refused with
// its figure, and so is an array whose byte count does not fit in 64 bits.
TEST_F(SpirvWorkTest, HugeStorageIsRefusedWithItsFigure) {
  const StorageCase& local = kStorageCases[0];
  const uint64_t base = storage_of(local, 1) - local.bytes_per_n;
  std::string reason;
  EXPECT_FALSE(spirv_work_within_bound(compile_storage(local, 67108864), kShaderMaxInlinedWork, &reason));
  EXPECT_NE(reason.find(fmt::format("indexes {0} bytes", base + 4 * uint64_t{67108864})), std::string::npos) << reason;

  reason.clear();
  EXPECT_FALSE(
      spirv_work_within_bound(compile("void main() { dvec4 a[2000000000][2000000000][2000000000]; "
                                      "a[result.count][1][2].x = 1.0; result.value = float(a[1][2][3].x); }\n"),
                              kShaderMaxInlinedWork, &reason));
  EXPECT_NE(reason.find("more than 4e18 bytes"), std::string::npos) << reason;
}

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
  uint64_t largest_storage = 0, largest_indexed = 0, largest_workgroup = 0;
  std::string largest_storage_name, largest_indexed_name, largest_workgroup_name;
  int measured = 0;
  const auto measure = [&](const std::string& name, const std::string& text, int32_t stage) {
    std::string messages;
    const std::vector<uint32_t> words = spirv_compile_single(name, text, stage, &messages);
    if (words.empty()) return;  // a file meant to be included, or one needing a consumer's defines
    const SpirvWork work = spirv_inlined_work(words);
    EXPECT_TRUE(work.readable) << name << ": " << work.error;
    EXPECT_LT(work.instructions, kShaderMaxInlinedWork / 4) << name;
    EXPECT_LT(work.invocation_storage_bytes, kShaderMaxInvocationStorageBytes / 4) << name;
    EXPECT_LT(work.indexed_storage_bytes, kShaderMaxIndexedStorageBytes / 4) << name;
    EXPECT_LT(work.workgroup_storage_bytes, kShaderMaxWorkgroupStorageBytes / 2) << name;
    if (work.instructions > largest) {
      largest = work.instructions;
      largest_name = name;
    }
    if (work.invocation_storage_bytes > largest_storage) {
      largest_storage = work.invocation_storage_bytes;
      largest_storage_name = name;
    }
    if (work.indexed_storage_bytes > largest_indexed) {
      largest_indexed = work.indexed_storage_bytes;
      largest_indexed_name = name;
    }
    if (work.workgroup_storage_bytes > largest_workgroup) {
      largest_workgroup = work.workgroup_storage_bytes;
      largest_workgroup_name = name;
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
  std::printf(
      "largest storage: %llu bytes per invocation (%s), bound %llu; %llu indexed at run time (%s), bound "
      "%llu; %llu bytes of workgroup storage (%s), bound %llu\n",
      static_cast<unsigned long long>(largest_storage), largest_storage_name.c_str(),
      static_cast<unsigned long long>(kShaderMaxInvocationStorageBytes),
      static_cast<unsigned long long>(largest_indexed), largest_indexed_name.c_str(),
      static_cast<unsigned long long>(kShaderMaxIndexedStorageBytes),
      static_cast<unsigned long long>(largest_workgroup), largest_workgroup_name.c_str(),
      static_cast<unsigned long long>(kShaderMaxWorkgroupStorageBytes));
}

}  // namespace spirv_work_test
