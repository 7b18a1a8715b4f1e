/*
 * Checks the way from GLSL text to a built stage: include expansion, defines and version line,
 * compilation to SPIR-V, binding assignment, reflection tables, error reports and in-memory reuse.
 * Tests write shaders into the asset folder or pass them as strings, build them, and compare the
 * returned stage with expected values. Several also read bindings back out of the SPIR-V, so that
 * the tables and the module are checked against each other. Counters and logs are often compared
 * with absolute values or whole texts, so a build added or moved inside a test changes what its
 * later lines must expect.
 */
#include <gtest/gtest.h>

#include <spirv-tools/libspirv.hpp>
#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/shaders/shader_compile.h"
#include "support/shader_test_env.h"

namespace compile_test {

namespace {

// Set and binding of a named resource, read back from SPIR-V.
struct Decorated {
  // Stands for "not in the module". Zero could not serve here, because set 0 is a real result for
  // vertex and compute stages.
  uint32_t set = ~0u;
  uint32_t binding = ~0u;
};

// Lists the resources declared in the module without limiting them to those main() uses, so a
// not-found result means the declaration itself is gone from the SPIR-V. Only the four kinds
// listed in the loop are searched.
Decorated decoration_of(const std::vector<uint32_t>& spirv, const std::string& name) {
  spirv_cross::Compiler compiler(spirv);
  spirv_cross::ShaderResources r = compiler.get_shader_resources();
  for (const auto* list : {&r.storage_buffers, &r.uniform_buffers, &r.storage_images, &r.sampled_images}) {
    for (const spirv_cross::Resource& res : *list) {
      // Buffers and uniform blocks are matched by block name, such as "FragmentParams", not by the
      // instance name "params".
      if (res.name == name) {
        return {compiler.get_decoration(res.id, spv::DecorationDescriptorSet),
                compiler.get_decoration(res.id, spv::DecorationBinding)};
      }
    }
  }
  // The defaults of Decorated, ~0u for both numbers, report that no resource has this name.
  return {};
}

// Built to contradict the binding rule: MaterialBuffer asks for binding 7 and must not get it, and
// UnusedBlock is declared but never read, so it must vanish. The other resources carry no binding
// at all.
const char* kFragment = R"(#version 460
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(std430, binding = 7) readonly buffer MaterialBuffer { vec4 tint[]; } materials;
uniform FragmentParams { vec4 scale; } params;
uniform UnusedBlock { vec4 nothing; } unused_block;
uniform sampler2D layers[4];
void main() {
  color = materials.tint[0] * params.scale;
  for (int i = 0; i < 4; ++i) { color += texture(layers[i], uv); }
}
)";

// Holds two resources of each bindable kind that main() uses, plus one unused uniform block and
// one unused storage block. The params instance comes from the include, so tests that build this
// text must also write shaders/lib/params.glsl.
const char* kCompute = R"(#version 460
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
#include "lib/params.glsl"
layout(std430) readonly buffer InputBuffer { float values[]; } inputs;
layout(std430) writeonly buffer OutputBuffer { float results[]; } outputs;
layout(binding = 0) uniform ZeroBoundBlock { float bias; } zero_bound;
layout(rgba16f) uniform writeonly image2D target;
layout(r32f) uniform readonly image2D heights;
uniform sampler2D noise[2];
uniform UnusedComputeBlock { vec4 nothing; } unused_compute;
layout(std430) buffer UnusedStorage { float spare[]; } unused_storage;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  float v = inputs.values[p.x] * params.gain + zero_bound.bias + imageLoad(heights, p).x;
  v += textureLod(noise[0], vec2(0.5), 0.0).x + textureLod(noise[1], vec2(0.5), 0.0).y;
  outputs.results[p.x] = v;
  imageStore(target, p, vec4(v));
}
)";

// Adds nothing to the shared fixture; it only gives these tests their own suite name.
class CompileTest : public ShaderTest {};

// Bindings count up from 1, storage buffers first, then uniform blocks, then images, and unused
// resources take no number. Here that gives MaterialBuffer 1, FragmentParams 2 and layers 3.
TEST_F(CompileTest, FragmentBindingsFollowTheRuleWhateverTheSourceSays) {
  write_asset("shaders/f.glsl", kFragment);
  Shader* fs = shader_load_stage("shaders/f.glsl", kShaderStageFragment, empty_define_map);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->error, 0) << (fs->output.messages.empty() ? "" : fs->output.messages.front());
  const SpirvCompilationOutput& out = fs->output;
  // The second and third values follow the readonly and writeonly qualifiers, which is why they
  // are 1 and 0 for this readonly buffer.
  EXPECT_EQ(out.buffer_resources.at("MaterialBuffer"), (BufferResource{1, 1, 0, 1}));
  EXPECT_EQ(out.uniform_buffer_resources.at("FragmentParams"), (UniformBufferResource{2, 1}));
  // An array of four samplers takes a single binding, 3, and keeps its length as the second value.
  EXPECT_EQ(out.sampled_resources.at("layers"), (SampledResource{3, 4, 1}));
  EXPECT_EQ(out.uniform_buffer_resources.count("UnusedBlock"), 0u);
  // The total of 3 also rules out that an unused block is listed under some other name or in
  // another table.
  EXPECT_EQ(out.uniform_buffer_resources.size() + out.buffer_resources.size() + out.sampled_resources.size() +
                out.image_resources.size(),
            3u);
  // A fragment stage has no workgroup, so the size stays 0 rather than 1.
  EXPECT_EQ(out.local_size_x, 0u);
  // The SPIR-V itself carries the fragment set 1 and the same bindings.
  EXPECT_EQ(decoration_of(out.spirv, "MaterialBuffer").set, 1u);
  EXPECT_EQ(decoration_of(out.spirv, "MaterialBuffer").binding, 1u);
  EXPECT_EQ(decoration_of(out.spirv, "FragmentParams").binding, 2u);
  EXPECT_EQ(decoration_of(out.spirv, "layers").set, 1u);
  EXPECT_EQ(decoration_of(out.spirv, "layers").binding, 3u);
  // The unused block must be absent from the module too, not merely left out of the table.
  EXPECT_EQ(decoration_of(out.spirv, "UnusedBlock").binding, ~0u);
}

// Traces the numbering through four kinds: buffers take 1 and 2, uniform blocks 3 and 4, storage
// images 5 and 6, and the sampler array 7.
TEST_F(CompileTest, ComputeReflectionLocalSizeAndExplicitBindingZero) {
  write_assets({{"shaders/c.comp", kCompute}, {"shaders/lib/params.glsl", "uniform ComputeParams { float gain; } params;\n"}});
  Shader* cs = shader_load_stage("shaders/c.comp", kShaderStageCompute, empty_define_map);
  ASSERT_EQ(cs->error, 0) << (cs->output.messages.empty() ? "" : cs->output.messages.front());
  const SpirvCompilationOutput& out = cs->output;
  // Storage buffers, then uniform blocks, then storage images, then sampled images.
  EXPECT_EQ(out.buffer_resources.at("InputBuffer"), (BufferResource{1, 1, 0, 1}));
  EXPECT_EQ(out.buffer_resources.at("OutputBuffer"), (BufferResource{2, 0, 1, 1}));
  // Declared at binding 0 and used: still a used resource with a real binding.
  std::vector<int32_t> uniform_bindings = {out.uniform_buffer_resources.at("ComputeParams").binding,
                                           out.uniform_buffer_resources.at("ZeroBoundBlock").binding};
  // The order of the two blocks within their kind is left open, so the pair is sorted and only the
  // numbers 3 and 4 are required. The image bindings below are treated the same way.
  std::sort(uniform_bindings.begin(), uniform_bindings.end());
  EXPECT_EQ(uniform_bindings, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(out.uniform_buffer_resources.at("ZeroBoundBlock").referenced, 1);
  std::vector<int32_t> image_bindings = {out.image_resources.at("target").binding,
                                         out.image_resources.at("heights").binding};
  std::sort(image_bindings.begin(), image_bindings.end());
  EXPECT_EQ(image_bindings, (std::vector<int32_t>{5, 6}));
  const ImageResource& target = out.image_resources.at("target");
  EXPECT_EQ(target.image_type, 9);  // rgba16f
  EXPECT_EQ(target.write_only, 1);
  EXPECT_EQ(target.read_only, 0);
  EXPECT_EQ(target.array_size, 1);
  const ImageResource& heights = out.image_resources.at("heights");
  EXPECT_EQ(heights.image_type, 12);  // r32f
  EXPECT_EQ(heights.read_only, 1);
  // Six resources come before it, so noise gets 7, and its two elements share that one binding.
  EXPECT_EQ(out.sampled_resources.at("noise"), (SampledResource{7, 2, 1}));
  EXPECT_EQ(out.uniform_buffer_resources.count("UnusedComputeBlock"), 0u);
  EXPECT_EQ(out.buffer_resources.count("UnusedStorage"), 0u);
  // "noise" is a GLSL built-in name: the generated GLSL renames it, but the
  // table keeps the name the source uses, which is the name passes bind by.
  EXPECT_EQ(decoration_of(out.spirv, "_noise").set, 0u);
  EXPECT_EQ(decoration_of(out.spirv, "_noise").binding, 7u);
  EXPECT_EQ(out.sampled_resources.count("_noise"), 0u);

  EXPECT_EQ(out.local_size_x, 8u);
  EXPECT_EQ(out.local_size_y, 8u);
  EXPECT_EQ(out.local_size_z, 1u);
  // The workgroup size is held on the stage itself as well as in its output, and both must agree.
  EXPECT_EQ(cs->local_size_x, 8u);
  EXPECT_EQ(cs->local_size_y, 8u);
  EXPECT_EQ(cs->local_size_z, 1u);
  // The directive says "lib/params.glsl", found relative to the folder of the including file; the
  // recorded path is relative to the asset folder.
  EXPECT_EQ(cs->includes, (std::vector<std::string>{"shaders/lib/params.glsl"}));
  EXPECT_EQ(cs->path, "shaders/c.comp");
  EXPECT_EQ(cs->name, "shaders/c.comp");
}

// Numbering starts again at 1 in each stage: CameraBlock and FragmentParams both get binding 2,
// and only the sets, 0 for vertex and 1 for fragment, keep them apart.
TEST_F(CompileTest, GraphicsStagesUseTheirOwnSets) {
  // CameraBlock is declared before the storage buffer yet must end up after it, which shows that
  // the kind decides the order between them, not the position in the source.
  const char* vs = R"(
layout(location = 0) in vec3 position;
layout(location = 0) out vec2 uv;
uniform CameraBlock { mat4 view_projection; } camera;
layout(std430) readonly buffer InstanceTransformBuffer { mat4 transforms[]; } instances;
void main() {
  uv = position.xy;
  gl_Position = camera.view_projection * instances.transforms[gl_InstanceIndex] * vec4(position, 1.0);
}
)";
  write_assets({{"shaders/g.vert", vs}, {"shaders/g.frag", kFragment}});
  Program* program = program_build_vs_fs("shaders/g.vert", "shaders/g.frag", empty_define_map);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->invalid, 0);
  ASSERT_NE(program->vertex, nullptr);
  ASSERT_NE(program->fragment, nullptr);
  EXPECT_EQ(program->vertex->output.buffer_resources.at("InstanceTransformBuffer").binding, 1);
  EXPECT_EQ(program->vertex->output.uniform_buffer_resources.at("CameraBlock").binding, 2);
  EXPECT_EQ(decoration_of(program->vertex->output.spirv, "CameraBlock").set, 0u);
  EXPECT_EQ(decoration_of(program->fragment->output.spirv, "FragmentParams").set, 1u);
  // Every stage table of the stage rule.
  struct StageCase {
    int32_t stage;
    uint32_t set;
    const char* tag;
  } table[] = {{kShaderStageFragment, 1, "FRAG"}, {kShaderStageVertex, 0, "VERT"},
               {kShaderStageGeometry, 2, "GEOM"}, {kShaderStageTessEvaluation, 4, "TEVL"},
               {kShaderStageTessControl, 3, "TCTL"}, {kShaderStageCompute, 0, "COMP"}};
  for (const StageCase& c : table) {
    // Compute shares set 0 with the vertex stage; the other stages in the table have a set to
    // themselves.
    EXPECT_EQ(shader_stage_descriptor_set(c.stage), c.set);
    EXPECT_STREQ(shader_stage_tag(c.stage), c.tag);
  }
  // A number outside the table still yields a printable tag rather than a null pointer.
  EXPECT_STREQ(shader_stage_tag(6), "UNKNOWN");
}

// The prologue has a fixed order: version line, extensions, defines, then a #line directive that
// restarts numbering at 1 so that messages match the source. GLSL requires #version ahead of other
// directives, so a version line found in the source is copied to the front.
TEST_F(CompileTest, CompileTextPrologue) {
  // LIGHTS keeps its value 4, while INLINE_BLOCK, whose value is a piece of code, is defined as 1.
  // The defines come out as INLINE_BLOCK then LIGHTS, not in the order written here.
  DefineMap defines = {{"LIGHTS", "4"}, {"INLINE_BLOCK", "float x;"}};
  struct Case {
    const char* label;
    std::string source;
    // A moved version line is not deleted from its old place: its first two characters are
    // overwritten with "//", turning "#version 450" into "//ersion 450". The line count stays the
    // same, so the numbering after #line holds. A version line without a line end gains one only
    // in the copy at the front.
    std::string expected;
  } table[] = {
      {"no version line", "void main() {}\n",
       "#version 460\n#extension GL_GOOGLE_cpp_style_line_directive : require\n"
       "#extension GL_EXT_scalar_block_layout : enable\n#extension GL_EXT_buffer_reference : enable\n"
       "#define INLINE_BLOCK 1\n#define LIGHTS 4\n#line 1 \"shaders/s.glsl\"\nvoid main() {}\n"},
      {"own version line moves in front", "// header\n#version 450 core\nvoid main() {}\n",
       "#version 450 core\n#extension GL_GOOGLE_cpp_style_line_directive : require\n"
       "#extension GL_EXT_scalar_block_layout : enable\n#extension GL_EXT_buffer_reference : enable\n"
       "#define INLINE_BLOCK 1\n#define LIGHTS 4\n#line 1 \"shaders/s.glsl\"\n// header\n//ersion 450 core\n"
       "void main() {}\n"},
      {"version line without line end", "#version 450",
       "#version 450\n#extension GL_GOOGLE_cpp_style_line_directive : require\n"
       "#extension GL_EXT_scalar_block_layout : enable\n#extension GL_EXT_buffer_reference : enable\n"
       "#define INLINE_BLOCK 1\n#define LIGHTS 4\n#line 1 \"shaders/s.glsl\"\n//ersion 450"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    // Compares the whole text, so a change to the spacing, order or extensions of the prologue
    // must be repeated in all three cases.
    EXPECT_EQ(shader_compile_text(c.source, "shaders/s.glsl", defines), c.expected);
  }
}

// Each stage sees only its own main(). Were the stage macro missing, the text would have no entry
// point; were LIGHTS or the SPIRV macros undefined, it would use undeclared names. An error of 0
// therefore proves that they arrived.
TEST_F(CompileTest, StageMacrosAndDefinesReachTheCompiler) {
  const char* text = R"(
#ifdef SHADER_TYPE_VERTEX
void main() { gl_Position = vec4(LIGHTS); }
#endif
#ifdef SHADER_TYPE_FRAGMENT
layout(location = 0) out vec4 c;
void main() { c = vec4(SPIRV_VULKAN + SPIRV_ENABLED); }
#endif
)";
  DefineMap defines = {{"LIGHTS", "4.0"}};
  Shader* vs = shaderBuildGenericFromString("both", text, kShaderStageVertex, defines);
  Shader* fs = shaderBuildGenericFromString("both", text, kShaderStageFragment, defines);
  // The streamed text is evaluated only when the check fails, so front() is not reached after a
  // successful build.
  ASSERT_EQ(vs->error, 0) << vs->output.messages.front();
  ASSERT_EQ(fs->error, 0) << fs->output.messages.front();
  // A text without a file gets a made-up path that contains the caller's name.
  EXPECT_EQ(vs->path, "[text:both]");
  // One text, two stages: two different compiled stages.
  EXPECT_NE(vs->id, fs->id);
  EXPECT_NE(vs->output.spirv, fs->output.spirv);
}

TEST_F(CompileTest, InMemoryCacheServesRepeatedBuilds) {
  write_assets({{"shaders/c.comp", kCompute}, {"shaders/lib/params.glsl", "uniform ComputeParams { float gain; } params;\n"}});
  Shader* first = shader_load_stage("shaders/c.comp", kShaderStageCompute, empty_define_map);
  uint64_t calls = shader_compile_stats().compiler_calls;
  // A successful build costs two compiler calls, and the counters start from zero in this test.
  EXPECT_EQ(calls, 2u);
  Shader* second = shader_load_stage("shaders/c.comp", kShaderStageCompute, empty_define_map);
  // A cache hit still hands out a new Shader object. Equality of stages shows in the id and the
  // SPIR-V, not in the pointer.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(second->output.spirv, first->output.spirv);
  EXPECT_EQ(second->local_size_x, 8u);
  EXPECT_EQ(shader_compile_stats().cache_hits, 1u);
  EXPECT_EQ(shader_compile_stats().cache_misses, 1u);
  EXPECT_EQ(shader_compile_stats().compiler_calls, calls);
  // Other defines: another stage.
  Shader* third = shader_load_stage("shaders/c.comp", kShaderStageCompute, {{"EXTRA", "1"}});
  EXPECT_NE(third->id, first->id);
  // The defines are part of what identifies a stage, so the same file with EXTRA set misses the
  // cache although its text has not changed.
  EXPECT_EQ(shader_compile_stats().cache_misses, 2u);
}

// Two kinds of failure differ here: an empty text gives a stage with error 1 and id -1, whereas an
// invalid stage number gives no object at all, so callers must check for null before reading
// error.
TEST_F(CompileTest, EmptyAndInvalidInputs) {
  Shader* empty = compile_shader("e", "e", "", kShaderStageCompute, {}, {}, empty_define_map);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->error, 1);
  EXPECT_EQ(empty->id, -1);
  EXPECT_EQ(shader_compile_stats().compiler_calls, 0u);
  // The empty text counts as a cache miss even though the compiler is never called.
  EXPECT_EQ(shader_compile_stats().cache_misses, 1u);

  EXPECT_EQ(compile_shader("x", "x", "void main(){}", 6, {}, {}, empty_define_map), nullptr);
  EXPECT_EQ(compile_shader("x", "x", "void main(){}", -1, {}, {}, empty_define_map), nullptr);
  // The rejected stage number is logged in hexadecimal.
  EXPECT_NE(log_text().find("Incorrect shader type:0x6"), std::string::npos);

  // A missing file compiles an empty text.
  Shader* missing = shader_load_stage("shaders/none.comp", kShaderStageCompute, empty_define_map);
  EXPECT_EQ(missing->error, 1);
  // The count is still 0 after the whole test: neither the rejected stage numbers nor the missing
  // file reached the compiler.
  EXPECT_EQ(shader_compile_stats().compiler_calls, 0u);
}

TEST_F(CompileTest, CompileErrorsNameTheOriginalFileAndLine) {
  write_assets({{"shaders/m.comp",
                 "layout(local_size_x = 1) in;\n#include \"lib/bad.glsl\"\n\nvoid main() {\n  undefined_in_main();\n}\n"},
                {"shaders/lib/bad.glsl", "// helpers\n\nfloat helper() { return missing_symbol; }\n"}});
  Shader* cs = shader_load_stage("shaders/m.comp", kShaderStageCompute, empty_define_map);
  EXPECT_EQ(cs->error, 1);
  // Both files hold an undeclared name, yet the stage carries one message, and it must name the
  // one in the include.
  ASSERT_EQ(cs->output.messages.size(), 1u);
  const std::string& message = cs->output.messages[0];
  EXPECT_NE(message.find("lib/bad.glsl:3: error: 'missing_symbol'"), std::string::npos) << message;
  EXPECT_EQ(cs->output.spirv.size(), 0u);
  // The event log gets the legend and the compiler's text.
  std::string events = event_log_text();
  // Searching backwards from position 0 can match only at the start, so this is a "begins with"
  // test.
  EXPECT_EQ(events.rfind("0:<shaders/m.comp><shaders/m.comp>\n0:shaders/lib/bad.glsl\n", 0), 0u) << events;
  EXPECT_NE(events.find("missing_symbol"), std::string::npos);
  EXPECT_NE(log_text().find("Failed to compile <shaders/m.comp>"), std::string::npos);

  // An error in the main file after the include, and one before any include.
  write_asset("shaders/lib/bad.glsl", "float helper() { return 1.0; }\n");
  restart();  // the compiler forgets the failed file: a new run
  Shader* again = shader_load_stage("shaders/m.comp", kShaderStageCompute, empty_define_map);
  ASSERT_EQ(again->output.messages.size(), 1u);
  EXPECT_NE(again->output.messages[0].find("shaders/m.comp:5: error: 'undefined_in_main'"), std::string::npos)
      << again->output.messages[0];
  write_asset("shaders/early.comp", "layout(local_size_x = 1) in;\nvoid main() {\n  early_error();\n}\n");
  Shader* early = shader_load_stage("shaders/early.comp", kShaderStageCompute, empty_define_map);
  ASSERT_EQ(early->output.messages.size(), 1u);
  EXPECT_NE(early->output.messages[0].find("shaders/early.comp:3: error: 'early_error'"), std::string::npos)
      << early->output.messages[0];
  // Failures are not kept in memory: the next build compiles again.
  uint64_t calls = shader_compile_stats().compiler_calls;
  shader_load_stage("shaders/early.comp", kShaderStageCompute, empty_define_map);
  // Only one call is added, against two for a success: the first compile fails and the second is
  // not attempted.
  EXPECT_EQ(shader_compile_stats().compiler_calls, calls + 1);
}

// A player's log does not echo to the console, yet a broken shader must show
// there: the stage's name, then the compiler's error text. Successful builds and
// builds served from the in-memory cache print nothing.
TEST_F(CompileTest, FailedFirstCompileIsPrintedOnStandardOutput) {
  // With the echo on, log lines would mix into the captured output and the exact comparison below
  // could not hold.
  ASSERT_FALSE(log_console_echo());
  write_assets({{"shaders/broken.comp", "layout(local_size_x = 1) in;\nvoid main() {\n  not_declared();\n}\n"},
                {"shaders/fine.comp", "layout(local_size_x = 1) in;\nvoid main() {}\n"}});

  testing::internal::CaptureStdout();
  Shader* broken = shader_load_stage("shaders/broken.comp", kShaderStageCompute, empty_define_map);
  // Ends the capture. It must come before the next CaptureStdout, since captures cannot be nested,
  // and before the checks, so that their own failure texts reach the console.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(broken->error, 1);
  ASSERT_EQ(broken->output.messages.size(), 1u);
  EXPECT_EQ(printed, "name:<shaders/broken.comp>\n" + broken->output.messages[0] + "\n");
  EXPECT_NE(printed.find("shaders/broken.comp:3: error: 'not_declared'"), std::string::npos) << printed;

  // A generated text is named by the caller's name.
  testing::internal::CaptureStdout();
  Shader* generated = shaderBuildGenericFromString("inline_bad", "layout(local_size_x = 1) in;\nvoid main() { x = 1; }\n",
                                                   kShaderStageCompute, empty_define_map);
  const std::string printed_generated = testing::internal::GetCapturedStdout();
  EXPECT_EQ(generated->error, 1);
  EXPECT_EQ(printed_generated.rfind("name:<inline_bad>\n", 0), 0u) << printed_generated;
  EXPECT_NE(printed_generated.find("'x'"), std::string::npos) << printed_generated;

  testing::internal::CaptureStdout();
  Shader* fine = shader_load_stage("shaders/fine.comp", kShaderStageCompute, empty_define_map);
  // The second load of the same file covers the cached case; both loads run within one capture,
  // which must stay empty.
  shader_load_stage("shaders/fine.comp", kShaderStageCompute, empty_define_map);
  EXPECT_EQ(fine->error, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// These texts are legal Vulkan GLSL, but each declares a resource that the binding tables cannot
// describe. The resource has to be used in main(), because unused ones are dropped and would not
// cause the failure.
TEST_F(CompileTest, UnbindableResourcesFailTheStage) {
  struct Case {
    const char* label;
    const char* text;
    const char* message;
  } table[] = {
      {"separate sampler", R"(layout(local_size_x = 1) in;
uniform texture2D tex; uniform sampler smp;
layout(std430) buffer Out { vec4 v; } o;
void main() { o.v = textureLod(sampler2D(tex, smp), vec2(0), 0.0); })",
       "separate images and samplers"},
      {"two-dimensional array", R"(layout(local_size_x = 1) in;
uniform sampler2D grid[2][2];
layout(std430) buffer Out { vec4 v; } o;
void main() { o.v = textureLod(grid[1][1], vec2(0), 0.0); })",
       "one-dimensional arrays"},
      {"unsupported image format", R"(layout(local_size_x = 1) in;
layout(rgb10_a2) uniform writeonly image2D img;
void main() { imageStore(img, ivec2(0), vec4(1)); })",
       "Unsupported storage image format"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Shader* s = shaderBuildGenericFromString(c.label, c.text, kShaderStageCompute, empty_define_map);
    EXPECT_EQ(s->error, 1);
    ASSERT_FALSE(s->output.messages.empty());
    EXPECT_NE(s->output.messages[0].find(c.message), std::string::npos) << s->output.messages[0];
  }
}

// GLSL allows an image without a format qualifier when it is writeonly. The stage must build and
// report type -1, unlike a format that is named but unsupported, which fails the stage.
TEST_F(CompileTest, FormatlessStorageImageHasNoType) {
  Shader* s = shaderBuildGenericFromString("nofmt", R"(layout(local_size_x = 4, local_size_y = 2, local_size_z = 3) in;
uniform writeonly image2D img;
void main() { imageStore(img, ivec2(0), vec4(1)); })",
                                           kShaderStageCompute, empty_define_map);
  ASSERT_EQ(s->error, 0) << s->output.messages.front();
  EXPECT_EQ(s->output.image_resources.at("img").image_type, -1);
  // Three different sizes, 4, 2 and 3, would expose swapped axes.
  EXPECT_EQ(s->local_size_x, 4u);
  EXPECT_EQ(s->local_size_y, 2u);
  EXPECT_EQ(s->local_size_z, 3u);
}

TEST_F(CompileTest, BenchmarkShadersCompileWithTheExpectedReflection) {
  // The recursive copy creates the "shaders" folder but not its parents, so the asset folder has
  // to exist first.
  std::filesystem::create_directories(asset(""));
  std::filesystem::copy(testenv::source_dir() / "tests/engine/shaders/fixtures/shaders",
                        asset("shaders"), std::filesystem::copy_options::recursive);
  Program* particles = program_build_compute("shaders/bench/particles.comp", empty_define_map);
  ASSERT_EQ(particles->invalid, 0) << event_log_text();
  const SpirvCompilationOutput& c = particles->compute->output;
  EXPECT_EQ(particles->compute->local_size_x, 64u);
  EXPECT_EQ(c.buffer_resources.size(), 3u);
  EXPECT_EQ(c.buffer_resources.at("EmitterBuffer").read_only, 1);
  // Follows from the three storage buffers counted above: they take 1 to 3, so the uniform block
  // is next.
  EXPECT_EQ(c.uniform_buffer_resources.at("SimulationParams").binding, 4);
  EXPECT_EQ(c.image_resources.at("density_grid").image_type, 19);  // r32ui
  EXPECT_EQ(c.sampled_resources.at("color_ramps").array_size, 2);
  EXPECT_EQ(particles->compute->includes, (std::vector<std::string>{"shaders/bench/lib/noise.glsl"}));

  Program* mesh = program_build_vs_fs("shaders/bench/mesh.vert", "shaders/bench/mesh.frag", empty_define_map);
  ASSERT_EQ(mesh->invalid, 0) << event_log_text();
  EXPECT_EQ(mesh->vertex->output.buffer_resources.at("InstanceTransformBuffer").binding, 1);
  const SpirvCompilationOutput& f = mesh->fragment->output;
  EXPECT_EQ(f.buffer_resources.at("LightPropertiesBuffer").read_only, 1);
  EXPECT_EQ(f.buffer_resources.at("MaterialPropertiesDataBuffer").read_only, 1);
  // Two storage buffers take 1 and 2, which puts FrameParams at 3 and the four-element texture
  // array after it at 4.
  EXPECT_EQ(f.uniform_buffer_resources.at("FrameParams").binding, 3);
  EXPECT_EQ(f.sampled_resources.at("material_textures"), (SampledResource{4, 4, 1}));
}

// The folders above the asset folder (and with it the shader cache, whose kept
// GLSL the second compile names) and a stage's name may hold any bytes: names
// past ASCII given to the compiler reached the SPIR-V's debug strings garbled,
// for some lengths with a wrong length (a module the driver refuses).
TEST_F(CompileTest, StagesAreValidSpirvWhateverTheirFoldersAndNamesHold) {
  const char* text =
      "layout(local_size_x = 1) in;\nlayout(std430) buffer Out { float v; } o;\nvoid main() { o.v = 1.0; }\n";
  // Validates against the rules of Vulkan 1.3, which are stricter than those of plain SPIR-V.
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
  std::string problems;
  // The consumer appends to problems by reference, so the text piles up across calls until it is
  // cleared.
  tools.SetMessageConsumer([&problems](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
    problems += std::string(message) + "\n";
  });
  // Which lengths the compiler miscounts depends on where the bytes fall in a
  // word: names of four lengths.
  for (const std::string tail : {"", "a", "aa", "aaa"}) {
    // The fixed part is 11 bytes long, so the four tails give lengths 11 to 14, one for each
    // remainder within a 4-byte word. The tail is joined at run time because an "a" written
    // directly after \xA6 would be read as part of the escape.
    const std::string name = "gl\xC3\xBChen \xE2\x9C\xA6" + tail;
    SCOPED_TRACE(tail.size());
    // The file has the same path and text in every round, so a new run is started before the base
    // path moves to the next folder.
    restart();
    const std::filesystem::path assets = dir_.path() / name / "assets";
    dataSetBasePath(assets.string() + "/");
    testenv::write_text_file(assets / "shaders/v.comp", text);
    struct Case {
      const char* label;
      const Shader* stage;
    };
    // Both stages are built while the list is being formed, before the loop body first runs.
    for (const Case& c :
         {Case{"a file", shader_load_stage("shaders/v.comp", kShaderStageCompute, {})},
          Case{"a generated text", shaderBuildGenericFromString(name, text, kShaderStageCompute, {})}}) {
      SCOPED_TRACE(c.label);
      ASSERT_NE(c.stage, nullptr);
      ASSERT_EQ(c.stage->error, 0) << c.stage->output.messages.front();
      problems.clear();
      EXPECT_TRUE(tools.Validate(c.stage->output.spirv)) << problems;
      // Its debug strings hold no byte past ASCII (the texts here are ASCII).
      std::string words;
      // The disassembly spells out the module's debug strings, so a stray byte from a folder or
      // stage name would show up in it.
      ASSERT_TRUE(tools.Disassemble(c.stage->output.spirv, &words)) << problems;
      // Tests the top bit with a mask because char may be signed, and a comparison with 127 would
      // then never find such a byte.
      EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](char b) { return (b & 0x80) == 0; })) << words;
    }
  }
}

// The failure comes before any compilation, yet the caller still gets a stage with error 1 and id
// -1. A text has no folder of its own, so the report shows "[text]" as the base file and an empty
// local base.
TEST_F(CompileTest, PreprocessFailureOfAGeneratedTextIsReported) {
  Shader* s = shaderBuildGenericFromString("gen", "#include \"shaders/none.glsl\"\nvoid main() {}\n",
                                           kShaderStageCompute, empty_define_map);
  EXPECT_EQ(s->error, 1);
  EXPECT_EQ(s->id, -1);
  EXPECT_EQ(event_log_text(),
            "Failed to preprocess: <gen>\n    Failed to load include file <shaders/none.glsl> Base file:<[text]> "
            "Local base file:<>\n");
  // The stage carries the reason, for whoever reports its messages.
  EXPECT_EQ(s->output.messages,
            std::vector<std::string>{
                "Failed to load include file <shaders/none.glsl> Base file:<[text]> Local base file:<>"});
}

// Block members by name, as records are written: std140 and std430 offsets,
// nested structs flattened with dots, arrays of structs per element, arrays of
// plain values as one member with their stride, a runtime array without size.
// Read from the final SPIR-V of a built stage, so the names are the source's.
TEST_F(CompileTest, BlockLayoutsNameEveryMemberWithItsOffset) {
  const char* source = R"(#version 460
layout(local_size_x = 1) in;
struct Band { vec3 tint; float gain; };
struct Inner { vec2 shift; int mode; };
layout(std140) uniform GlowParams {
  vec4 size;
  vec3 threshold;
  float pass;
  layout(row_major) mat4 rotation;
  Inner inner;
  int directions[3];
  Band bands[2];
} glow;
layout(std430) buffer Samples { uint count; vec3 origin; float values[]; } samples;
void main() {
  samples.values[0] = glow.size.x + glow.threshold.y + glow.pass + glow.rotation[0][0] + glow.inner.shift.x +
                      float(glow.inner.mode + glow.directions[1]) + glow.bands[1].gain + glow.bands[0].tint.z;
  samples.count = 1u;
  samples.origin = vec3(0.0);
}
)";
  Shader* s = shaderBuildGenericFromString("layouts", source, kShaderStageCompute, empty_define_map);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->error, 0);
  const auto layouts = spirv_block_layouts(s->output.spirv);
  ASSERT_EQ(layouts.size(), 2u);
  struct Case {
    const char* block;
    // After the name come the offset, the size in bytes and the array stride; the stride is 0 for
    // members that are not arrays.
    std::vector<BlockMember> members;
    // For a block that ends in a runtime array this covers only the fixed part: in Samples, origin
    // starts at 16 and ends at 28, where values begins.
    uint32_t size;
  };
  const Case cases[] = {
      {"GlowParams",
       {{"size", 0, 16, 0},
        {"threshold", 16, 12, 0},
        {"pass", 28, 4, 0},
        {"rotation", 32, 64, 0},
        {"inner.shift", 96, 8, 0},
        {"inner.mode", 104, 4, 0},
        {"directions", 112, 48, 16},
        {"bands[0].tint", 160, 12, 0},
        {"bands[0].gain", 172, 4, 0},
        {"bands[1].tint", 176, 12, 0},
        {"bands[1].gain", 188, 4, 0}},
       192},
      {"Samples", {{"count", 0, 4, 0}, {"origin", 16, 12, 0}, {"values", 28, 0, 4}}, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // Stops the test here if the block is missing, since at() on the next line would otherwise
    // throw.
    ASSERT_TRUE(layouts.count(c.block));
    const BlockLayout& layout = layouts.at(c.block);
    EXPECT_EQ(layout.members, c.members);
    EXPECT_EQ(layout.size, c.size);
  }
  EXPECT_EQ(layouts.at("GlowParams").find("inner.mode")->offset, 104u);
  // "passes" begins with the real member name "pass", so a lookup that accepted a partial match
  // would be caught.
  EXPECT_EQ(layouts.at("GlowParams").find("passes"), nullptr);
  // Words that are not SPIR-V give no table (and a logged error), not a crash.
  EXPECT_TRUE(spirv_block_layouts({1u, 2u, 3u}).empty());
}

}  // namespace

}  // namespace compile_test
