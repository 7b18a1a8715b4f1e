// The custom generator: the default program's constant image, size and format
// parameters, the 50-frame rebuild countdown, rename notes, and a broken program
// that keeps the last good one drawing and reports on the status and event log.
#include "texgen_test_env.h"

#include <cstdint>
#include <filesystem>

#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/build_failure.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "fx/texture/texgencustomfx.h"
#include "support/node_name_rows.h"
#include "support/status_log.h"
#include "support/test_env.h"
#include "system/event_log.h"

namespace {

const char* const kGreenProgram =
    "#include <shaders/materials/commons.glsl>\n"
    "#note rename param1 Glow Amount\n"
    "#note   rename   WIDTH   Image  width\n"
    "#note renamed param2 nothing\n"
    "layout(location = 0) out vec4 outColor;\n"
    "void main() { outColor = vec4(0.0, 1.0, 0.0, 1.0); }\n";

const char* const kBrokenProgram =
    "layout(location = 0) out vec4 outColor;\n"
    "void main() { outColor = vec4(0.0, 1.0, 0.0; }\n";

// Draws its texture coordinates, so that every pixel tells a wrong draw; the
// include is quoted, read from the folder of the text.
const char* const kGradientProgram =
    "#include \"shaders/materials/commons.glsl\"\n"
    "in vec2 vTexcoord0;\n"
    "layout(location = 0) out vec4 outColor;\n"
    "void main() { outColor = vec4(vTexcoord0.x, vTexcoord0.y, 0.25, 1.0); }\n";

// An error on the third line, after an include: the line is numbered again
// after the included file's lines.
const char* const kBrokenAfterInclude =
    "#include <shaders/materials/commons.glsl>\n"
    "layout(location = 0) out vec4 outColor;\n"
    "void main() { outColor = vec4(0.0, 1.0, 0.0; }\n";

}  // namespace

class CustomGeneratorTest : public TexGenTest {
 protected:
  void SetUp() override {
    TexGenTest::SetUp();
    component_status_listener_add(&status_);
  }
  texgencustomfx* make(int width, int height) {
    auto* node = static_cast<texgencustomfx*>(create("TextureGeneratorCustom", "C"));
    cvar(node, "Width")->value[0] = static_cast<float>(width);
    cvar(node, "Height")->value[0] = static_cast<float>(height);
    node->ConfigurationLoaded();
    return node;
  }
  static void edit_program(texgencustomfx* node, const char* text) {
    Cvar* program = cvar(node, "Program");
    program->text = text;
    CvarTreeNotifyOwner(node->GetCvarTree(), program);
  }
  // Every texel of an rgba8 image is the colour (within one step).
  void expect_uniform(const Texture* t, std::array<int, 4> rgba) {
    const std::vector<uint8_t> px = read_level(t);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(t->width) * t->height * 4);
    for (std::size_t i = 0; i < px.size(); ++i) ASSERT_NEAR(px[i], rgba[i % 4], 1) << "byte " << i;
  }
  StatusLog status_;
};

TEST_F(CustomGeneratorTest, TheDefaultProgramFillsTheWholeImageWithItsConstant) {
  texgencustomfx* node = make(19, 11);
  EXPECT_EQ(node->output->width, 19);
  EXPECT_EQ(node->output->height, 11);
  EXPECT_EQ(cvar(node, "Program")->text, kTexGenCustomFragmentTemplate);
  generate(node);
  EXPECT_EQ(node->compile_count, 1);
  ASSERT_NE(node->program, nullptr);
  expect_uniform(node->output, {255, 0, 128, 255});
  EXPECT_TRUE(cvar(node, "Param1")->keyable);
  EXPECT_FALSE(cvar(node, "Width")->keyable);
}

TEST_F(CustomGeneratorTest, SizeAndTypeParametersRecreateTheTexture) {
  texgencustomfx* node = make(8, 8);
  struct Case {
    float type;
    int32_t image_type;
  };
  for (const Case& c :
       {Case{0, IMAGE_TYPE_RGBA8}, Case{1, IMAGE_TYPE_RGBA16F}, Case{2, IMAGE_TYPE_R8}, Case{3, IMAGE_TYPE_R16F},
        Case{4, IMAGE_TYPE_R32F}, Case{9, IMAGE_TYPE_RGBA8}, Case{-2, IMAGE_TYPE_RGBA8}}) {
    cvar(node, "Type")->value[0] = c.type;
    node->OnCvarChanged(cvar(node, "Type"));
    EXPECT_EQ(node->output->image_type, c.image_type) << c.type;
    EXPECT_EQ(node->publication.record->texture, node->output);
  }
  cvar(node, "Width")->value[0] = 0.0f;
  node->OnCvarChanged(cvar(node, "Width"));
  EXPECT_EQ(cvar(node, "Width")->value[0], 1.0f);
  EXPECT_EQ(node->output->width, 1);
  cvar(node, "Type")->value[0] = 0.0f;
  node->OnCvarChanged(cvar(node, "Type"));
  generate(node);  // the new texture is the one drawn into
  expect_uniform(node->output, {255, 0, 128, 255});
}

TEST_F(CustomGeneratorTest, TwoEditsTenFramesApartCompileOnceFiftyFramesAfterTheSecond) {
  texgencustomfx* node = make(4, 4);
  generate(node);
  ASSERT_EQ(node->compile_count, 1);
  edit_program(node, kGreenProgram);
  for (int f = 0; f < 10; ++f) generate(node);
  edit_program(node, kGreenProgram);
  for (int f = 1; f <= 50; ++f) {
    generate(node);
    ASSERT_EQ(node->compile_count, f < 50 ? 1 : 2) << "frame " << f << " after the second edit";
  }
  for (int f = 0; f < 5; ++f) generate(node);
  EXPECT_EQ(node->compile_count, 2);
  expect_uniform(node->output, {0, 255, 0, 255});
  // The notes relabelled what they name (case ignored); "renamed" is not a rename.
  EXPECT_EQ(cvar(node, "Param1")->label, "Glow Amount");
  EXPECT_EQ(cvar(node, "Width")->label, "Image  width");
  EXPECT_EQ(cvar(node, "Param2")->label, "");
}

TEST_F(CustomGeneratorTest, ABrokenProgramKeepsTheLastGoodOneAndReports) {
  texgencustomfx* node = make(6, 5);
  edit_program(node, kGreenProgram);  // before the first frame: the pending first compile stays
  generate(node);
  ASSERT_EQ(node->compile_count, 1);
  Program* good = node->program;
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(cvar(node, "Param1")->label, "Glow Amount");

  edit_program(node, kBrokenProgram);
  const std::size_t log_before = event_log_buffer().text.size();
  for (int f = 0; f < 50; ++f) generate(node);
  EXPECT_EQ(node->compile_count, 2);
  EXPECT_EQ(node->program, good);
  EXPECT_EQ(cvar(node, "Param1")->label, "");
  ASSERT_FALSE(status_.seen.empty());
  EXPECT_EQ(status_.seen.back().uuid, node->uuid);
  EXPECT_EQ(status_.seen.back().status, 2);
  EXPECT_NE(status_.seen.back().text.find("did not compile"), std::string::npos);
  // The program's second line, as the parameter numbers it.
  const std::vector<CvarTextMessage>& messages = cvar(node, "Program")->text_messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().line, 2);
  const std::string log_tail = event_log_buffer().text.substr(log_before);
  EXPECT_NE(log_tail.find("did not compile"), std::string::npos) << log_tail;
  EXPECT_EQ(log_tail.find("Compiled shader for: C"), std::string::npos) << log_tail;

  // The good program still draws: a cleared image is filled again, and the
  // broken text is not compiled again every frame.
  texture_clear_color_now(node->output, VkClearColorValue{});
  for (int f = 0; f < 3; ++f) generate(node);
  EXPECT_EQ(node->compile_count, 2);
  expect_uniform(node->output, {0, 255, 0, 255});
  // The node still shows why in the frames after the compile (the editor draws
  // its kept failure: title and tooltip), until a text of it compiles.
  EXPECT_EQ(component_build_failure(node), status_.seen.back().text);
  edit_program(node, kGreenProgram);
  for (int f = 0; f < 50; ++f) generate(node);
  EXPECT_EQ(node->compile_count, 3);
  EXPECT_EQ(component_build_failure(node), "");

  // A node whose first program is broken draws nothing and tries once.
  auto* fresh = static_cast<texgencustomfx*>(create("TextureGeneratorCustom", "Fresh"));
  edit_program(fresh, kBrokenProgram);
  for (int f = 0; f < 3; ++f) generate(fresh);
  EXPECT_EQ(fresh->compile_count, 1);
  EXPECT_EQ(fresh->program, nullptr);
}

// A compile is said to have "compiled" in the log and the event log only when it
// gave a program: a program missing a ";" used to be followed by "<C> compiled in
// the compiler process" and "Compiled shader for <C>", as if it had.
TEST_F(CustomGeneratorTest, OnlyACompileThatSucceededIsSaidToHaveCompiled) {
  struct Case {
    const char* name;
    const char* text;
    bool good;
  };
  for (const Case& c : {Case{"good", kGreenProgram, true}, Case{"missing a ;", kBrokenProgram, false}}) {
    SCOPED_TRACE(c.name);
    texgencustomfx* node = make(4, 4);
    generate(node);  // the default program
    ASSERT_NE(node->program, nullptr);
    edit_program(node, c.text);
    testenv::LogCapture log;
    const std::size_t events_before = event_log_buffer().text.size();
    for (int f = 0; f < 50; ++f) generate(node);
    ASSERT_EQ(node->compile_count, 2);
    const std::string events = event_log_buffer().text.substr(events_before);
    const std::vector<std::string> said = texgentest::compiled_lines(log.text());
    if (c.good) {
      EXPECT_TRUE(log.contains("<C> compiled and built in the compiler process in ")) << log.text();
      EXPECT_TRUE(log.contains("Compiled shader for <C> from:<")) << log.text();
      EXPECT_NE(events.find("Compiled shader for: C"), std::string::npos) << events;
    } else {
      EXPECT_TRUE(log.contains("did not compile")) << log.text();
      EXPECT_TRUE(log.contains("<C> failed to compile in the compiler process in ")) << log.text();
      EXPECT_EQ(said, std::vector<std::string>{}) << log.text();
      EXPECT_EQ(texgentest::compiled_lines(events), std::vector<std::string>{}) << events;
    }
    remove(node);
  }
}

// Typing into a program whose first compile failed waits for the countdown like
// any edit (no compile per keystroke), and the countdown compiles only a text
// other than the one compiled last: an edit undone, or a change notice with the
// same text, compiles nothing.
TEST_F(CustomGeneratorTest, EditsAfterAFailedFirstCompileWaitAndAnUnchangedTextIsNotCompiled) {
  texgencustomfx* node = make(4, 4);
  std::string typed = kBrokenProgram;
  edit_program(node, typed.c_str());
  generate(node);
  ASSERT_EQ(node->compile_count, 1);
  ASSERT_EQ(node->program, nullptr);

  for (const char* key : {" ", "/", "/", " ", "x"}) {
    typed += key;
    edit_program(node, typed.c_str());
    for (int f = 0; f < 3; ++f) generate(node);
    ASSERT_EQ(node->compile_count, 1) << "after typing \"" << key << "\"";
  }
  edit_program(node, kGreenProgram);
  for (int f = 1; f <= 50; ++f) {
    generate(node);
    ASSERT_EQ(node->compile_count, f < 50 ? 1 : 2) << "frame " << f << " after the last edit";
  }
  ASSERT_NE(node->program, nullptr);
  expect_uniform(node->output, {0, 255, 0, 255});

  struct Case {
    const char* what;
    std::vector<const char*> edits;  // in order, each a change notice
    int compiles;                    // compiles when the countdown ends
    bool failure_shown;              // the node shows a failure then
  };
  const Case cases[] = {
      {"an edit undone", {kTexGenCustomFragmentTemplate, kGreenProgram}, 0, false},
      {"a notice without change", {kGreenProgram}, 0, false},
      {"a broken text undone", {kBrokenProgram, kGreenProgram}, 0, false},
      {"a real change", {kTexGenCustomFragmentTemplate}, 1, false},
      {"the broken text", {kBrokenProgram}, 1, true},
      {"the broken text again", {kGreenProgram, kBrokenProgram}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t before = node->compile_count;
    for (const char* text : c.edits) edit_program(node, text);
    generate(node);
    EXPECT_EQ(component_build_failure(node), "") << "an edited text is not the one that failed";
    for (int f = 0; f < 55; ++f) generate(node);
    EXPECT_EQ(node->compile_count, before + c.compiles);
    EXPECT_EQ(!component_build_failure(node).empty(), c.failure_shown);
  }
}

// The generator's framebuffer goes with it, also while it is current or saved:
// nothing is left pointing at it, and it is not leaked.
TEST_F(CustomGeneratorTest, ADeletedGeneratorLeavesNoFramebufferBehind) {
  texgencustomfx* node = make(4, 4);
  generate(node);
  GFXAPI::Framebuffer* own = node->framebuffer;
  ASSERT_NE(own, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(own);
  fbMakeCurrent(own);
  fbPush();
  fbMakeCurrent(own);
  remove(node);
  const bool current_let_go = reinterpret_cast<std::uintptr_t>(fbGetCurrent()) != address;
  EXPECT_TRUE(current_let_go) << "the current framebuffer";
  if (current_let_go) {
    fbPop();
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(fbGetCurrent()), address) << "the saved framebuffer";
  }
  fb_stack_test_clear();
}

// A program whose macros double level by level (a few hundred bytes that would
// cost the compiler minutes and gigabytes) is refused before the compiler runs
// and reported like a failed compile; the last good program keeps drawing.
TEST_F(CustomGeneratorTest, AProgramPastTheCompileBoundsIsRefusedAndTheLastGoodOneDraws) {
  texgencustomfx* node = make(6, 5);
  edit_program(node, kGreenProgram);
  generate(node);
  Program* good = node->program;
  ASSERT_NE(good, nullptr);

  std::string hostile = "layout(location = 0) out vec4 outColor;\n#define A0 outColor.r += 0.001;\n";
  for (int i = 1; i <= 22; ++i)
    hostile += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  hostile += "void main() { outColor = vec4(0.0); A22 }\n";
  edit_program(node, hostile.c_str());
  const std::size_t log_before = event_log_buffer().text.size();
  const uint64_t calls = shader_compile_stats().compiler_calls;
  for (int f = 0; f < 50; ++f) generate(node);
  EXPECT_EQ(node->compile_count, 2);
  EXPECT_EQ(shader_compile_stats().compiler_calls, calls)
      << "the compiler never saw the text (the vertex stage is cached)";
  EXPECT_EQ(node->program, good);
  ASSERT_FALSE(status_.seen.empty());
  EXPECT_EQ(status_.seen.back().uuid, node->uuid);
  EXPECT_EQ(status_.seen.back().status, 2);
  const std::string& status = status_.seen.back().text;
  EXPECT_NE(status.find("did not compile; the last good program keeps drawing"), std::string::npos) << status;
  EXPECT_NE(status.find("refused without compiling: its macros expand past"), std::string::npos) << status;
  EXPECT_NE(event_log_buffer().text.substr(log_before).find("refused without compiling"), std::string::npos);

  texture_clear_color_now(node->output, VkClearColorValue{});
  generate(node);
  expect_uniform(node->output, {0, 255, 0, 255});
}

// A node's name never changes how its program compiles. Whatever the name holds
// (quotes, backslashes, a line break, "*/", a "/", thousands of characters,
// non-ASCII), the program compiles and draws what it draws under a plain name,
// served by the plain name's compile (nothing is compiled again); a broken
// program's message gives the same line of the text and says the same, and the
// status that carries it names the node. A name with a quote used to stop every
// program compiling ("'#line' : unexpected tokens following directive"), a long
// one too, and a "/" sent quoted includes into a folder of that name.
TEST_F(CustomGeneratorTest, ANodesNameNeverChangesHowItsProgramCompiles) {
  std::vector<uint8_t> plain_pixels;
  std::string plain_status_messages;
  CvarTextMessage plain_message;
  for (const testenv::NodeNameRow& row : testenv::node_name_rows()) {
    SCOPED_TRACE(row.label);
    const bool plain = plain_pixels.empty();
    auto* node = static_cast<texgencustomfx*>(create("TextureGeneratorCustom", row.name));
    ASSERT_EQ(node->name, row.name);
    cvar(node, "Width")->value[0] = 7.0f;
    cvar(node, "Height")->value[0] = 5.0f;
    node->ConfigurationLoaded();
    edit_program(node, kGradientProgram);
    const uint64_t calls_before = shader_compile_stats().compiler_calls;
    generate(node);
    ASSERT_EQ(node->compile_count, 1);
    ASSERT_NE(node->program, nullptr) << (status_.seen.empty() ? std::string() : status_.seen.back().text);
    EXPECT_TRUE(cvar(node, "Program")->text_messages.empty());
    const std::vector<uint8_t> pixels = read_level(node->output);
    if (plain) {
      plain_pixels = pixels;
    } else {
      EXPECT_EQ(pixels, plain_pixels);
      EXPECT_EQ(shader_compile_stats().compiler_calls, calls_before) << "compiled again for another name";
    }

    edit_program(node, kBrokenAfterInclude);
    const std::size_t events_before = event_log_buffer().text.size();
    for (int f = 0; f < 50; ++f) generate(node);
    ASSERT_EQ(node->compile_count, 2);
    const std::vector<CvarTextMessage>& messages = cvar(node, "Program")->text_messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().line, 3);
    ASSERT_FALSE(status_.seen.empty());
    EXPECT_EQ(status_.seen.back().uuid, node->uuid);
    const std::string headline = row.name + ": the program did not compile; the last good program keeps drawing\n";
    const std::string& status = status_.seen.back().text;
    ASSERT_EQ(status.rfind(headline, 0), 0u) << status;
    const std::string status_messages = status.substr(headline.size());
    if (plain) {
      plain_message = messages.front();
      plain_status_messages = status_messages;
      EXPECT_NE(status_messages.find("error"), std::string::npos) << status;
    } else {
      EXPECT_EQ(messages.front().text, plain_message.text);
      EXPECT_EQ(status_messages, plain_status_messages);
    }
    EXPECT_NE(event_log_buffer().text.find(headline, events_before), std::string::npos);
    // The last good program still draws.
    texture_clear_color_now(node->output, VkClearColorValue{});
    generate(node);
    EXPECT_EQ(read_level(node->output), plain_pixels);
    remove(node);
  }
}

// A renamed generator keeps its compiled program and draws on; compiling its
// text again under the new name is served by the compile made under the old
// one. Before, the text named the node: the rename compiled it again, and a
// name with a quote could not compile it at all.
TEST_F(CustomGeneratorTest, ARenamedGeneratorKeepsItsProgramAndItsCompile) {
  const std::vector<testenv::NodeNameRow> rows = testenv::node_name_rows();
  auto* node = static_cast<texgencustomfx*>(create("TextureGeneratorCustom", rows.front().name));
  node->ConfigurationLoaded();
  edit_program(node, kGradientProgram);
  generate(node);
  ASSERT_NE(node->program, nullptr);
  Program* compiled = node->program;
  const std::vector<uint8_t> pixels = read_level(node->output);
  const uint64_t calls = shader_compile_stats().compiler_calls;
  for (const testenv::NodeNameRow& row : rows) {
    SCOPED_TRACE(row.label);
    // As the editor renames a node.
    node->name = row.name;
    node->GetCvarTree()->name = row.name;
    node->RepublishOutputs();
    const int32_t compiles = node->compile_count;
    texture_clear_color_now(node->output, VkClearColorValue{});
    for (int f = 0; f < 3; ++f) generate(node);
    EXPECT_EQ(node->compile_count, compiles);
    EXPECT_EQ(node->program, compiled);
    EXPECT_EQ(read_level(node->output), pixels);
  }
  // Another text and back: the first compiles, the second is the compile made
  // under the first name.
  edit_program(node, kGreenProgram);
  for (int f = 0; f < 50; ++f) generate(node);
  ASSERT_NE(node->program, compiled) << (status_.seen.empty() ? std::string() : status_.seen.back().text);
  const uint64_t calls_green = shader_compile_stats().compiler_calls;
  EXPECT_GT(calls_green, calls);
  edit_program(node, kGradientProgram);
  for (int f = 0; f < 50; ++f) generate(node);
  ASSERT_NE(node->program, nullptr);
  EXPECT_EQ(shader_compile_stats().compiler_calls, calls_green);
  EXPECT_EQ(read_level(node->output), pixels);
}

// A program whose include is refused (a missing file, a file past its size
// limit, a path outside the shader folder) fails with the refusal as the
// status's second line, not an empty line.
TEST_F(CustomGeneratorTest, AnIncludesRefusalIsTheReasonTheStatusGives) {
  std::filesystem::create_directories(asset("shaders/lib"));
  testenv::write_text_file(asset("shaders/lib/big.glsl"), "");
  std::filesystem::resize_file(asset("shaders/lib/big.glsl"), uint64_t{64} << 20);  // sparse
  struct Case {
    const char* label;
    const char* include;
    const char* reason;  // in the status's second line
  };
  for (const Case& c :
       {Case{"a missing file", "shaders/lib/none.glsl", "Failed to load include file <shaders/lib/none.glsl>"},
        Case{"past its size limit", "shaders/lib/big.glsl", "more than the"},
        Case{"outside the shader folder", "../secret.glsl", "Refused include file <../secret.glsl>"}}) {
    SCOPED_TRACE(c.label);
    auto* node = static_cast<texgencustomfx*>(create("TextureGeneratorCustom", "Inc"));
    node->ConfigurationLoaded();
    edit_program(node, (std::string("#include <") + c.include + ">\n" + kGreenProgram).c_str());
    generate(node);
    ASSERT_EQ(node->program, nullptr);
    ASSERT_FALSE(status_.seen.empty());
    const std::string& status = status_.seen.back().text;
    const std::string headline = "Inc: the program did not compile\n";
    ASSERT_EQ(status.rfind(headline, 0), 0u) << status;
    const std::string reason = status.substr(headline.size());
    EXPECT_FALSE(reason.empty()) << status;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << status;
    EXPECT_EQ(status.find("\n\n"), std::string::npos) << status;
    EXPECT_NE(status.back(), '\n') << status;
    remove(node);
  }
}
