// A project's shader text is a type of its own: a plain string cannot reach the
// compile path as a text, an inline snippet or a define's value; text composed
// from a project's stays a project's; the stages built from it (from a generated
// text, a define's value or a file a project names) are compiled in the compiler
// process, also when rebuilt or copied; and a file outside shaders/ is never read
// as one of the program's own.
#include "engine/shaders/shader_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/shader_isolation.h"
#include "support/project_text.h"
#include "support/shader_test_env.h"

namespace shader_text_test {

namespace {

// What the compile path's text entries accept.
template <class T>
concept GenericStageText = requires(const T& text) {
  shaderBuildGenericFromString(std::string(), text, kShaderStageCompute, DefineMap{});
};
template <class T>
concept ProgramText = requires(const T& text) {
  program_build_from_strings(std::string(), text, text, DefineMap{});
};
template <class T>
concept DefineValue = requires(DefineMap defines, const T& value) {
  defines["INLINE_SLOT"] = value;
};
template <class T>
concept DefineEntry = requires(const T& value) {
  DefineMap{{"NAME", value}};
};

// A string read from a project file (a node's parameter, a file's text) does not
// reach the compiler unless it is a ProjectShaderText: the compiler refuses it.
static_assert(!GenericStageText<std::string>);
static_assert(!ProgramText<std::string>);
static_assert(!DefineValue<std::string>);
static_assert(!DefineEntry<std::string>);
static_assert(!GenericStageText<std::string_view>);
static_assert(!DefineValue<std::string_view>);
static_assert(!std::is_convertible_v<std::string, ShaderText>);
static_assert(!std::is_constructible_v<ShaderText, std::string>);
// A project's text goes everywhere a text goes, and never out as a plain string.
static_assert(GenericStageText<ProjectShaderText>);
static_assert(ProgramText<ProjectShaderText>);
static_assert(DefineValue<ProjectShaderText>);
static_assert(DefineEntry<ProjectShaderText>);
static_assert(!std::is_convertible_v<ProjectShaderText, std::string>);
static_assert(!std::is_convertible_v<ProjectShaderText, std::string_view>);
// Only the readers of project files make one.
static_assert(!std::is_constructible_v<ProjectShaderText, std::string>);
static_assert(!std::is_constructible_v<ProjectShaderText, const char*>);
static_assert(!std::is_default_constructible_v<ProjectShaderText>);
static_assert(!std::is_constructible_v<ProjectShaderText, ShaderText>);
// A file a project names is not a path of the program's own shaders.
static_assert(!std::is_convertible_v<ProjectShaderFile, std::string>);

using testenv::project_text;

const char* kComputeHead = "#version 460\nlayout(local_size_x = 1) in;\n";
const char* kOutput = "layout(std430) buffer Result { float value; } result;\n";

std::string compute_text(const std::string& body) {
  return std::string(kComputeHead) + kOutput + "void main() { " + body + " }\n";
}

class ShaderTextTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    shader_isolation_limits().wall_seconds = 30.0;
  }
  uint64_t isolated() const { return shader_compile_stats().isolated_compiles; }
};

}  // namespace

// Appending, replacing and cutting keep a project's origin, whatever the other
// part is; the origin tells two texts of the same characters apart.
TEST(ShaderTextOrigin, TextMadeFromAProjectsTextStaysAProjects) {
  const ShaderText project = project_text("float f() { return 1.0; }\n");
  const ShaderText shipped = "void main() {}\n";
  EXPECT_TRUE(project.from_project());
  EXPECT_FALSE(shipped.from_project());
  EXPECT_FALSE(ShaderText::shipped("1").from_project());

  const struct {
    const char* label;
    ShaderText text;
    bool from_project;
  } cases[] = {
      {"shipped + shipped", shipped + shipped, false},
      {"shipped + project", shipped + project, true},
      {"project + shipped", project + shipped, true},
      {"derived from a project's", project.derived("x"), true},
      {"derived from the program's", shipped.derived("x"), false},
      {"empty + project", ShaderText() + project, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.from_project(), c.from_project) << c.label;
  }

  ShaderText appended = shipped;
  appended += project;
  EXPECT_TRUE(appended.from_project());
  EXPECT_EQ(appended, shipped.text() + project.text());  // the characters
  appended.clear();
  EXPECT_FALSE(appended.from_project()) << "an emptied text is nobody's";

  EXPECT_NE(ShaderText(project_text("1")), ShaderText("1"));
  EXPECT_EQ(ShaderText(project_text("1")), "1");
  DefineMap from_project{{"VALUE", project_text("1")}};
  const DefineMap copy = from_project;
  EXPECT_TRUE(shader_defines_from_project(copy));
  EXPECT_NE(copy, (DefineMap{{"VALUE", "1"}}));
}

// Every way a project's text reaches a stage sends the compile to the compiler
// process; the program's own text with the same defines does not go there.
TEST_F(ShaderTextTest, EveryRouteOfAProjectsTextCompilesApart) {
  write_asset("shaders/own.comp", compute_text("result.value = VALUE;"));
  write_asset("projects/demo/program.comp", compute_text("result.value = 3.0;"));

  Program* own = program_build_compute("shaders/own.comp", {{"VALUE", "1.0"}});
  ASSERT_EQ(own->invalid, 0);
  EXPECT_FALSE(own->compute->from_project);
  EXPECT_EQ(isolated(), 0u);

  const struct {
    const char* label;
    std::function<Program*()> build;
  } routes[] = {
      {"a generated text",
       [] {
         Shader* stage = shaderBuildGenericFromString("generated", project_text(compute_text("result.value = 2.0;")),
                                                      kShaderStageCompute, {});
         return program_create_compute(stage);
       }},
      {"an inline slot",
       [] {
         Shader* stage = shaderBuildGenericFromString(
             "slot", ShaderText(kComputeHead) + kOutput + "void main() {\n#inline <INLINE_BODY>\n}\n",
             kShaderStageCompute, {{"INLINE_BODY", project_text("result.value = 4.0;")}});
         return program_create_compute(stage);
       }},
      {"a define's value of one of the program's files",
       [] {
         return program_build_compute("shaders/own.comp", {{"VALUE", project_text("5.0")}});
       }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.label);
    const uint64_t before = isolated();
    Program* program = route.build();
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->invalid, 0) << (program->compute->output.messages.empty()
                                           ? ""
                                           : program->compute->output.messages.back());
    EXPECT_TRUE(program->compute->from_project);
    EXPECT_EQ(isolated(), before + 1);
  }
}

// A file a project names is read as a project's, on its first build and when an
// edit of it rebuilds the program; a copy of a project's program rebuilds apart.
TEST_F(ShaderTextTest, AProjectsFileStaysAProjectsThroughRebuildsAndCopies) {
  write_asset("shaders/post.vert", "#version 460\nvoid main() { gl_Position = vec4(0.0); }\n");
  write_asset("projects/demo/post.frag",
              "#version 460\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
  Program* program = program_build_vs_fs("shaders/post.vert", ProjectShaderFile{"projects/demo/post.frag"}, {});
  ASSERT_EQ(program->invalid, 0);
  EXPECT_TRUE(program->fragment->from_project);
  EXPECT_TRUE(program->fragment->project_file);
  EXPECT_FALSE(program->vertex->from_project) << "the program's own vertex file with the program's defines";
  EXPECT_EQ(isolated(), 1u);

  edit_asset("projects/demo/post.frag",
             "#version 460\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(0.5); }\n");
  ASSERT_TRUE(shaderReloadProgram(*program));
  EXPECT_TRUE(program->fragment->from_project);
  EXPECT_EQ(isolated(), 2u);

  // A copy (a material variant's programs are copies) rebuilds with a project's
  // define added to what it was built from.
  Program* copy = program_clone(*program);
  copy->defines["TINT"] = project_text("0.25");
  ASSERT_TRUE(shaderReloadProgram(*copy));
  EXPECT_TRUE(copy->vertex->from_project);
  EXPECT_TRUE(copy->fragment->from_project);
  EXPECT_EQ(isolated(), 4u);
  program_destroy(copy);
  program_destroy(program);
}

// A path handed over as a plain string is one of the program's own shaders: a
// file outside shaders/ is not read, let alone compiled as trusted text.
TEST_F(ShaderTextTest, APlainPathOutsideShadersIsNotReadAsTheProgramsOwn) {
  write_asset("projects/demo/program.comp", compute_text("result.value = 3.0;"));
  const uint64_t calls = shader_compile_stats().compiler_calls;
  for (const char* path : {"projects/demo/program.comp", "shaders/../projects/demo/program.comp"}) {
    SCOPED_TRACE(path);
    Program* program = program_build_compute(path, {});
    ASSERT_NE(program, nullptr);
    EXPECT_NE(program->invalid, 0);
    EXPECT_EQ(shader_compile_stats().compiler_calls, calls) << "compiled as the program's own text";
    EXPECT_NE(log_text().find(std::string("Shader file <") + path + "> is not one of the program's shaders"),
              std::string::npos);
    program_destroy(program);
  }
  EXPECT_EQ(isolated(), 0u);
}

}  // namespace shader_text_test
