// The texture processors: the merge of two constant textures and of a 256 x 1
// ramp against CPU references (every texel, the last partial groups included),
// the output fed back as the second source, the rebuild conditions step by step,
// publishing and renaming with "Export"; the custom processor's default program,
// a broken program that keeps the last good one running, programs indexing their
// arrays out of range that run bounded to them, the rename notes and a
// disconnection that tears the output down at once.
#include "texgen_test_env.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "engine/api/image/cpu_image.h"
#include "engine/graph/build_failure.h"
#include "engine/shaders/program.h"
#include "fx/texture/texprocesscustomfx.h"
#include "fx/texture/texprocessmergefx.h"
#include "fx/values/values_nodes.h"
#include "support/node_name_rows.h"
#include "support/test_env.h"
#include "system/event_log.h"

namespace {

// A node that publishes a texture of the test's on "txt".
class TextureSource : public EngineComponent {
 public:
  explicit TextureSource(const std::string& source_name) : EngineComponent(0, source_name) {
    record.name = source_name + "/Color";
    pin = EngineComponentAddPin(this, "txt", ResourceType::Texture);
    pin->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  TextureResource record;
  OutputPin* pin = nullptr;
};

// Counts the news its one texture input hears.
class NewsCounter : public EngineComponent {
 public:
  NewsCounter() : EngineComponent(0, "Counter") { component_add_input(this, "in", {ResourceType::Texture}, 0); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int) override { ++heard; }
  int heard = 0;
};

using Rgba = std::array<float, 4>;

}  // namespace

class TexProcessTest : public TexGenTest {
 protected:
  void SetUp() override {
    TexGenTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/texture_processing", asset("")));
  }

  // An rgba32f texture of the given texels, published by a new source node.
  TextureSource* source(const std::string& source_name, int w, int h, const std::function<Rgba(int, int)>& texel) {
    Texture* t = texture(source_name + ":Texture", w, h, IMAGE_TYPE_RGBA32F);
    fill(t, texel);
    auto* s = new TextureSource(source_name);
    s->record.texture = t;
    project_->components->push_back(s);
    graph_structure_changed();
    return s;
  }
  void fill(Texture* t, const std::function<Rgba(int, int)>& texel) {
    std::vector<float> values;
    for (int y = 0; y < t->height; ++y) {
      for (int x = 0; x < t->width; ++x) {
        const Rgba v = texel(x, y);
        values.insert(values.end(), v.begin(), v.end());
      }
    }
    upload_rgba32f(t, values);
    gputest::wait_idle();
  }
  NewsCounter* counter_on(EngineComponent* node) {
    auto* counter = new NewsCounter;
    project_->components->push_back(counter);
    graph_structure_changed();
    EXPECT_TRUE(component_connect_from_editor(counter, counter->inputs[0], node->outputs[0]->id));
    return counter;
  }
  static void connect(EngineComponent* node, const char* input, TextureSource* s) {
    ASSERT_TRUE(component_connect_from_editor(node, node->FindInputPin(input), s->pin->id));
  }
  // The rgba32f output's texels.
  static std::vector<Rgba> texels(const Texture* t) {
    const std::vector<uint8_t> bytes = read_level(t);
    std::vector<Rgba> out(bytes.size() / 16);
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (int c = 0; c < 4; ++c) out[i][c] = rtest::read_float(bytes, i * 4 + c);
    }
    return out;
  }
  bool listed(const std::string& record_name) {
    return registry_find(project_->registry, record_name) != nullptr;
  }
};

TEST(TexProcessType, OutputFormatsAreStorable) {
  struct Case {
    float type;
    int32_t source;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0f, IMAGE_TYPE_RGBA16F, IMAGE_TYPE_RGBA16F},
      {0.9f, IMAGE_TYPE_R32UI, IMAGE_TYPE_R32UI},
      {0.0f, IMAGE_TYPE_RGB8, IMAGE_TYPE_RGBA8},  // no "rgb8" format qualifier
      {0.0f, IMAGE_TYPE_RGB16F, IMAGE_TYPE_RGBA16F},
      {0.0f, IMAGE_TYPE_RGB32F, IMAGE_TYPE_RGBA32F},
      {0.0f, IMAGE_TYPE_DEPTH32F_TARGET, IMAGE_TYPE_R32F},
      {0.0f, 99, IMAGE_TYPE_RGBA8},
      {1.0f, IMAGE_TYPE_R8, IMAGE_TYPE_RGBA8},
      {2.0f, IMAGE_TYPE_R8, IMAGE_TYPE_RGBA16F},
      {3.5f, IMAGE_TYPE_RGBA8, IMAGE_TYPE_R8},
      {4.0f, IMAGE_TYPE_RGBA8, IMAGE_TYPE_R16F},
      {5.0f, IMAGE_TYPE_RGBA8, IMAGE_TYPE_R32F},
      {6.0f, IMAGE_TYPE_R8, IMAGE_TYPE_RGBA8},
      {-1.0f, IMAGE_TYPE_R8, IMAGE_TYPE_RGBA8},
      {std::numeric_limits<float>::quiet_NaN(), IMAGE_TYPE_R8, IMAGE_TYPE_RGBA8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texprocess_image_type(c.type, c.source), c.expected) << c.type << " over " << c.source;
  }
}

TEST_F(TexProcessTest, MergeOfTwoConstantsMatchesTheCpu) {
  const Rgba a{0.25f, 0.5f, 0.75f, 1.0f};
  const Rgba b{0.5f, 0.25f, 2.0f, 0.5f};
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [&](int, int) { return a; });
  TextureSource* s2 = source("B", texgentest::kWidth, texgentest::kHeight, [&](int, int) { return b; });
  auto* node = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  connect(node, "txt color 1", s1);
  connect(node, "txt color 2", s2);
  set(node, "Source1 Factor", {2.0f});
  set(node, "Source1 Base", {-0.25f});
  set(node, "Source2 Factor", {0.5f});
  set(node, "Source2 Base", {0.1f});
  ASSERT_NE(node->output, nullptr);
  EXPECT_EQ(node->output->image_type, IMAGE_TYPE_RGBA32F);  // "Inherit"
  struct Case {
    float operation;
    std::function<float(float, float)> combine;
  };
  const Case cases[] = {
      {0.0f, [](float x, float) { return x; }},
      {1.0f, [](float x, float y) { return x + y; }},
      {2.0f, [](float x, float y) { return x * y; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    set(node, "Operation", {c.operation});
    generate(node);
    const std::vector<Rgba> out = texels(node->output);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(texgentest::kWidth * texgentest::kHeight));
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (int ch = 0; ch < 4; ++ch) {
        const float expected = c.combine(a[ch] * 2.0f - 0.25f, b[ch] * 0.5f + 0.1f);
        ASSERT_NEAR(out[i][ch], expected, 1e-5f) << "texel " << i << " channel " << ch;
      }
    }
  }
  // 21 x 13 takes 3 x 2 groups: the last column and row are written too.
  EXPECT_EQ(node->last_groups[0], 3u);
  EXPECT_EQ(node->last_groups[1], 2u);
  EXPECT_EQ(node->rebuild_count, 1);
}

TEST_F(TexProcessTest, MergeOfA256x1RampMatchesTheCpu) {
  auto ramp = [](int x) { return Rgba{x / 255.0f, 1.0f - x / 255.0f, x / 1024.0f, 1.0f}; };
  TextureSource* s1 = source("Ramp", 256, 1, [&](int x, int) { return ramp(x); });
  TextureSource* s2 = source("Gain", 256, 1, [](int, int) { return Rgba{0.75f, 0.75f, 0.75f, 0.75f}; });
  auto* node = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  set(node, "Type", {5.0f});  // "Override as R32F"
  set(node, "Operation", {2.0f});
  set(node, "Source2 Base", {0.5f});
  connect(node, "txt color 1", s1);
  connect(node, "txt color 2", s2);
  ASSERT_NE(node->output, nullptr);
  EXPECT_EQ(node->output->image_type, IMAGE_TYPE_R32F);
  generate(node);
  EXPECT_EQ(node->last_groups[0], 32u);
  EXPECT_EQ(node->last_groups[1], 1u);  // one row still takes a group
  const std::vector<uint8_t> bytes = read_level(node->output);
  ASSERT_EQ(bytes.size(), 256u * 4u);
  for (int x = 0; x < 256; ++x) {
    ASSERT_NEAR(rtest::read_float(bytes, x), ramp(x)[0] * 1.25f, 1e-6f) << x;
  }
}

TEST_F(TexProcessTest, OutputAsSecondSourceUsesTheFallbackAndAccumulates) {
  const Rgba a{0.125f, 0.25f, 0.5f, 1.0f};
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [&](int, int) { return a; });
  auto* node = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  connect(node, "txt color 1", s1);
  generate(node);
  EXPECT_EQ(node->dispatch_count, 0u);  // no second source and no feedback: skipped
  set(node, "Use Output As Source2", {1.0f});
  set(node, "Operation", {1.0f});
  generate(node);
  generate(node);
  EXPECT_EQ(node->dispatch_count, 2u);
  EXPECT_TRUE(node->last_used_fallback);
  for (const Rgba& t : texels(node->output)) {
    for (int ch = 0; ch < 4; ++ch) ASSERT_NEAR(t[ch], 2.0f * a[ch], 1e-6f);
  }
  // The block as the shader reads it.
  const auto block = node->params_block(s1->record.texture, nullptr);
  auto i32 = [&](uint32_t at) {
    int32_t v;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  };
  auto f32 = [&](uint32_t at) {
    float v;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  };
  EXPECT_EQ(i32(0), texgentest::kWidth);
  EXPECT_EQ(i32(4), texgentest::kHeight);
  EXPECT_FLOAT_EQ(f32(8), 1.0f / texgentest::kWidth);
  EXPECT_EQ(i32(16), 1);
  EXPECT_EQ(i32(20), 1);
  EXPECT_EQ(f32(24), 1.0f);
  EXPECT_EQ(f32(48), 1.0f);
  EXPECT_EQ(f32(60), 1.0f);
  for (uint32_t at : {40u, 44u, 64u, 68u, 72u, 80u, 84u, 88u}) EXPECT_EQ(i32(at), 0) << at;
  EXPECT_EQ(f32(76), 1.0f);
  EXPECT_EQ(f32(92), 1.0f);
}

TEST_F(TexProcessTest, RebuildConditions) {
  TextureSource* small = source("Small", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{}; });
  TextureSource* wide = source("Wide", 256, 1, [](int, int) { return Rgba{}; });
  auto* node = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  NewsCounter* counter = counter_on(node);
  const std::string record_name = "texprocessmergefx/M/Color";
  struct Step {
    const char* what;
    std::function<void()> act;
    int rebuilds;  // outputs made so far
    int width;
    int32_t type;  // IMAGE_TYPE_NONE: no output
    bool exported;
  };
  const Step steps[] = {
      {"first source", [&] { connect(node, "txt color 1", small); }, 1, texgentest::kWidth, IMAGE_TYPE_RGBA32F, false},
      {"another parameter", [&] { set(node, "Operation", {1.0f}); }, 1, texgentest::kWidth, IMAGE_TYPE_RGBA32F, false},
      {"export on", [&] { set(node, "Export", {1.0f}); }, 2, texgentest::kWidth, IMAGE_TYPE_RGBA32F, true},
      {"source of another size", [&] { connect(node, "txt color 1", wide); }, 3, 256, IMAGE_TYPE_RGBA32F, true},
      {"reloaded", [&] { node->ConfigurationLoaded(); }, 3, 256, IMAGE_TYPE_RGBA32F, true},
      {"type r8", [&] { set(node, "Type", {3.0f}); }, 4, 256, IMAGE_TYPE_R8, true},
      {"type r8 again", [&] { set(node, "Type", {3.0f}); }, 4, 256, IMAGE_TYPE_R8, true},
      {"type out of range", [&] { set(node, "Type", {17.0f}); }, 5, 256, IMAGE_TYPE_RGBA8, true},
      {"export off", [&] { set(node, "Export", {0.0f}); }, 6, 256, IMAGE_TYPE_RGBA8, false},
      {"source gone",
       [&] { component_disconnect_from_editor(node, node->FindInputPin("txt color 1"), wide->pin->id); },
       6, 0, IMAGE_TYPE_NONE, false},
  };
  int news = counter->heard;
  int32_t compiled_type = IMAGE_TYPE_NONE;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const bool had_output = node->output != nullptr;
    const int rebuilds_before = node->rebuild_count;
    s.act();
    EXPECT_EQ(node->rebuild_count, s.rebuilds);
    if (s.type == IMAGE_TYPE_NONE) {
      EXPECT_EQ(node->output, nullptr);
    } else {
      ASSERT_NE(node->output, nullptr);
      EXPECT_EQ(node->output->width, s.width);
      EXPECT_EQ(node->output->image_type, s.type);
      EXPECT_NE(node->output->id, 0);
    }
    EXPECT_EQ(node->exported(), s.exported);
    EXPECT_EQ(listed(record_name), s.exported);
    EXPECT_EQ(node->outputs[0]->record != nullptr, s.exported);
    EXPECT_EQ(node->SkipFrameUpdate(), !(node->param(TexProcessParam::Export)->value[0] > 0.5f));
    if (s.exported) {
      EXPECT_EQ(node->publication.record->texture, node->output);
    }
    // The consumers hear of every change of the output, and only then.
    const bool changed = node->rebuild_count != rebuilds_before || had_output != (node->output != nullptr);
    EXPECT_EQ(counter->heard - news, changed ? 1 : 0);
    news = counter->heard;
    // The program is built for the output's format, and again only when that changes.
    if (s.type != IMAGE_TYPE_NONE) {
      const int compiles = node->compile_count;
      generate(node);
      ASSERT_NE(node->program, nullptr);
      EXPECT_EQ(node->program->defines.at("OUTPUT_FORMAT"), image_type_shader_format_name(s.type));
      EXPECT_EQ(node->program->invalid, 0);
      EXPECT_EQ(node->compile_count - compiles, s.type != compiled_type ? 1 : 0);
      compiled_type = s.type;
    }
  }
}

TEST_F(TexProcessTest, RenameMovesTheRecordOnlyWithExportOn) {
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{}; });
  auto* node = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  connect(node, "txt color 1", s1);
  set(node, "Export", {1.0f});
  ASSERT_TRUE(listed("texprocessmergefx/M/Color"));
  node->name = "M2";
  node->RepublishOutputs();
  EXPECT_FALSE(listed("texprocessmergefx/M/Color"));
  EXPECT_TRUE(listed("texprocessmergefx/M2/Color"));
  EXPECT_EQ(node->outputs[0]->record->name, "texprocessmergefx/M2/Color");
  set(node, "Export", {0.0f});
  node->name = "M3";
  node->RepublishOutputs();
  EXPECT_FALSE(listed("texprocessmergefx/M2/Color"));
  EXPECT_FALSE(listed("texprocessmergefx/M3/Color"));
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  set(node, "Export", {1.0f});
  EXPECT_TRUE(listed("texprocessmergefx/M3/Color"));
}

TEST_F(TexProcessTest, CustomDefaultProgramCopiesRedIntoEveryChannel) {
  auto red = [](int x, int y) { return Rgba{static_cast<float>(x + 100 * y), -1.0f, -2.0f, -3.0f}; };
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, red);
  auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C"));
  EXPECT_EQ(node->param(CustomProcessParam::Program)->text, kTexProcessCustomTemplate);
  connect(node, "txt color", s1);
  generate(node);
  ASSERT_NE(node->program, nullptr);
  EXPECT_EQ(node->program->invalid, 0);
  EXPECT_EQ(node->compile_count, 1);
  EXPECT_EQ(node->dispatch_count, 1u);
  const std::vector<Rgba> out = texels(node->output);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(texgentest::kWidth * texgentest::kHeight));
  for (int y = 0; y < texgentest::kHeight; ++y) {
    for (int x = 0; x < texgentest::kWidth; ++x) {
      for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(out[y * texgentest::kWidth + x][ch], red(x, y)[0]) << x << "," << y;
    }
  }
  // Another format: made again and compiled for it before the next dispatch.
  set(node, "Type", {5.0f});
  ASSERT_EQ(node->output->image_type, IMAGE_TYPE_R32F);
  generate(node);
  EXPECT_EQ(node->compile_count, 2);
  EXPECT_EQ(node->program->defines.at("OUTPUT_FORMAT"), "r32f");
  const std::vector<uint8_t> bytes = read_level(node->output);
  for (int i = 0; i < texgentest::kWidth * texgentest::kHeight; ++i) {
    ASSERT_EQ(rtest::read_float(bytes, i), red(i % texgentest::kWidth, i / texgentest::kWidth)[0]) << i;
  }
}

TEST_F(TexProcessTest, CustomBrokenProgramKeepsTheLastGoodOne) {
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{0.5f, 0, 0, 0}; });
  auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C"));
  connect(node, "txt color", s1);
  // A good program with rename notes: runs of spaces, a lower-case name, and a
  // note too short to rename.
  set(node, "Program", {}, (std::string(kTexProcessCustomTemplate) +
                            "#note rename   param2   Two   Words\n#note rename Param3\n#note name Param4 x y\n")
                               .c_str());
  node->ConfigurationLoaded();  // compile at the next processing
  generate(node);
  ASSERT_NE(node->program, nullptr);
  ASSERT_EQ(node->program->invalid, 0);
  EXPECT_EQ(cvar(node, "Param2")->label, "Two   Words");
  EXPECT_EQ(cvar(node, "Param3")->label, "");
  EXPECT_EQ(cvar(node, "Param4")->label, "");
  Program* good = node->program;
  const int compiles = node->compile_count;

  set(node, "Program", {}, "#version 460\nlayout (local_size_x = 8, local_size_y = 8) in;\nvoid main() { broken }\n");
  for (int i = 1; i < kCustomProcessRecompileFrames; ++i) generate(node);
  EXPECT_EQ(node->compile_count, compiles);  // still counting down
  generate(node);                            // the 50th processing after the edit
  EXPECT_EQ(node->compile_count, compiles + 1);
  EXPECT_TRUE(node->last_compile_failed);
  EXPECT_EQ(node->program, good);
  ASSERT_FALSE(cvar(node, "Program")->text_messages.empty());
  EXPECT_EQ(cvar(node, "Program")->text_messages.front().line, 3) << "the program's own third line";
  EXPECT_EQ(cvar(node, "Param2")->label, "");
  // The last good program keeps processing the source.
  fill(s1->record.texture, [](int, int) { return Rgba{0.75f, 0, 0, 0}; });
  generate(node);
  EXPECT_EQ(node->compile_count, compiles + 1);  // not retried
  for (const Rgba& t : texels(node->output)) ASSERT_EQ(t[1], 0.75f);
  // The node still shows why in the frames after the compile (the editor draws
  // its kept failure: title and tooltip), until a text of it compiles.
  EXPECT_NE(component_build_failure(node).find("did not compile"), std::string_view::npos);
  set(node, "Program", {}, kTexProcessCustomTemplate);
  for (int i = 0; i < kCustomProcessRecompileFrames; ++i) generate(node);
  EXPECT_EQ(node->compile_count, compiles + 2);
  EXPECT_EQ(component_build_failure(node), "");
}

// The custom processor compiles and runs its program alike under any name a
// user can type; a broken program's message gives the same line of the text
// and says the same. A quote in the name used to stop every program compiling.
TEST_F(TexProcessTest, CustomProgramRunsAlikeUnderAnyNodeName) {
  auto ramp = [](int x, int y) {
    return Rgba{0.25f * static_cast<float>(x), 0.5f * static_cast<float>(y), 1.0f, 2.0f};
  };
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, ramp);
  std::vector<Rgba> plain_out;
  std::string plain_message;
  for (const testenv::NodeNameRow& row : testenv::node_name_rows()) {
    SCOPED_TRACE(row.label);
    auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", row.name));
    ASSERT_EQ(node->name, row.name);
    connect(node, "txt color", s1);
    generate(node);
    ASSERT_NE(node->program, nullptr);
    ASSERT_EQ(node->program->invalid, 0);
    const std::vector<Rgba> out = texels(node->output);
    ASSERT_FALSE(out.empty());
    if (plain_out.empty()) {
      plain_out = out;
    } else {
      EXPECT_EQ(out, plain_out);
    }
    set(node, "Program", {}, "#version 460\nlayout (local_size_x = 8, local_size_y = 8) in;\nvoid main() { broken }\n");
    for (int i = 0; i < kCustomProcessRecompileFrames; ++i) generate(node);
    EXPECT_TRUE(node->last_compile_failed);
    const std::vector<CvarTextMessage>& messages = cvar(node, "Program")->text_messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().line, 3);
    if (plain_message.empty()) {
      plain_message = messages.front().text;
    } else {
      EXPECT_EQ(messages.front().text, plain_message);
    }
    remove(node);
  }
}

// The custom processor says "compiled" only of a compile that gave a program: it
// used to log "Compiled shader from:" before it knew, a broken text included.
TEST_F(TexProcessTest, CustomOnlyACompileThatSucceededIsSaidToHaveCompiled) {
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{}; });
  struct Case {
    const char* name;
    std::string text;
    bool good;
  };
  const std::vector<Case> cases = {
      {"good", std::string(kTexProcessCustomTemplate) + "// edited\n", true},
      {"broken", "#version 460\nlayout (local_size_x = 8, local_size_y = 8) in;\nvoid main() { broken }\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", std::string("C") + c.name));
    connect(node, "txt color", s1);
    generate(node);  // the default program
    ASSERT_NE(node->program, nullptr);
    const int compiles = node->compile_count;
    set(node, "Program", {}, c.text.c_str());
    testenv::LogCapture log;
    const std::size_t events_before = event_log_buffer().text.size();
    for (int i = 0; i < kCustomProcessRecompileFrames; ++i) generate(node);
    ASSERT_EQ(node->compile_count, compiles + 1);
    ASSERT_EQ(node->last_compile_failed, !c.good);
    const std::string events = event_log_buffer().text.substr(events_before);
    const std::string name = std::string("C") + c.name;
    if (c.good) {
      EXPECT_TRUE(log.contains("<" + name + "> compiled and built in the compiler process in ")) << log.text();
      EXPECT_TRUE(log.contains("Compiled shader for <" + name + "> from:<")) << log.text();
    } else {
      EXPECT_TRUE(log.contains("did not compile")) << log.text();
      EXPECT_EQ(texgentest::compiled_lines(log.text()), std::vector<std::string>{}) << log.text();
      EXPECT_EQ(texgentest::compiled_lines(events), std::vector<std::string>{}) << events;
    }
  }
}

// A custom processor whose program indexes its workgroup array out of range, at
// a constant multiple of the invocation or by its first parameter, reading or
// writing, or a function's array past its end, runs on the device: its indices
// were bounded to the array in the compiler process, so every invocation of
// each 8 x 8 group reads or writes the last element for an index past the end
// and the first for a negative one. Before, the first program's writes of
// gigabytes past the array crashed its trial in the compiler process (refused),
// the write by a parameter passed that trial (where the parameter read as zero)
// and ended this process with SIGSEGV at its first dispatch, and the reads
// returned whatever lay beyond the array.
TEST_F(TexProcessTest, CustomProgramIndexingPastItsArraysRunsBoundedToThem) {
  constexpr int kSize = 16;  // two groups a side
  TextureSource* s1 = source("A", kSize, kSize, [](int, int) { return Rgba{}; });
  const auto program = [](const std::string& write, const std::string& read) {
    return "#version 460\nlayout (local_size_x = 8, local_size_y = 8) in;\n"
           "layout(std140) uniform TextureProcessParamsBuffer { int width; int height; float width_inv; "
           "float height_inv; float param1; } params;\n"
           "uniform sampler2D sSource;\nlayout(OUTPUT_FORMAT) uniform image2D imDest;\nshared float sh[64];\n"
           "void main() {\n  uint i = gl_LocalInvocationIndex;\n  int k = int(params.param1);\n"
           "  sh[i] = float(i);\n  barrier();\n  " +
           write + "\n  barrier();\n  imageStore(imDest, ivec2(gl_GlobalInvocationID.xy), vec4(" + read + "));\n}\n";
  };
  const struct {
    const char* label;
    std::string text;
    float param1;
    std::function<float(int)> expected;  // of the invocation's index in its group
  } cases[] = {
      {"a write at a multiple of the invocation", program("if (i != 0u) sh[i * 10000000u] = -1.0;", "sh[i]"), 0.0f,
       [](int i) { return i == 63 ? -1.0f : static_cast<float>(i); }},
      {"a read past the end by a parameter", program("", "sh[i + uint(k)]"), 10.0f,
       [](int i) { return static_cast<float>(std::min(i + 10, 63)); }},
      {"a read before the start by a parameter", program("", "sh[i + uint(k)]"), -1000.0f, [](int) { return 0.0f; }},
      {"a write past the end by a parameter", program("sh[i + uint(k)] = -1.0;", "sh[i]"), 1000000.0f,
       [](int i) { return i == 63 ? -1.0f : static_cast<float>(i); }},
      {"a function's array past its end by a parameter",
       program("float a[4] = float[](10.0, 20.0, 30.0, 40.0);", "a[i % 4u + uint(k)]"), 100.0f,
       [](int) { return 40.0f; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C" + std::to_string(++n)));
    connect(node, "txt color", s1);
    set(node, "Program", {}, c.text.c_str());
    set(node, "Param1", {c.param1});
    node->ConfigurationLoaded();  // compile at the next processing
    generate(node);
    ASSERT_NE(node->program, nullptr);
    ASSERT_EQ(node->program->invalid, 0) << event_log_buffer().text;
    ASSERT_EQ(node->dispatch_count, 1u);
    const std::vector<Rgba> out = texels(node->output);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kSize * kSize));
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        ASSERT_EQ(out[y * kSize + x][0], c.expected(x % 8 + 8 * (y % 8))) << x << "," << y;
      }
    }
  }
}

TEST_F(TexProcessTest, CustomDisconnectTearsTheOutputDownAtOnce) {
  TextureSource* s1 = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{}; });
  auto* node = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C"));
  connect(node, "txt color", s1);
  set(node, "Export", {1.0f});
  EXPECT_TRUE(listed("texprocesscustomfx/C/Color"));
  EXPECT_FALSE(node->SkipFrameUpdate());
  NewsCounter* counter = counter_on(node);
  ASSERT_TRUE(component_disconnect_from_editor(node, node->FindInputPin("txt color"), s1->pin->id));
  EXPECT_EQ(node->output, nullptr);
  EXPECT_FALSE(listed("texprocesscustomfx/C/Color"));
  EXPECT_EQ(node->outputs[0]->record, nullptr);
  EXPECT_EQ(node->publication.record->texture, nullptr);
  EXPECT_EQ(counter->heard, 1);
  generate(node);  // nothing to do, nothing breaks
  EXPECT_EQ(node->dispatch_count, 0u);
}

// A frame as the player runs one: the update pass over the project (value nodes
// keying the merge's factor, the resource node pulled by the custom processor),
// then the queued function work in order.
TEST_F(TexProcessTest, ValueNodesAnimateAMergeThatFeedsACustomProcessorByName) {
  register_values_nodes();
  TextureSource* a = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{0.5f, 0.5f, 0.5f, 0.5f}; });
  TextureSource* b = source("B", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{0.25f, 0.25f, 0.25f, 0.25f}; });
  auto* merge = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  connect(merge, "txt color 1", a);
  connect(merge, "txt color 2", b);
  set(merge, "Operation", {1.0f});
  set(merge, "Export", {1.0f});
  EngineComponent* linear = create("ValueLinear", "Time");
  set(linear, "OutputY", {0.0f});
  Cvar* factor = cvar(merge, "Source1 Factor");
  factor->graph_exposed = true;
  InputPin* driven = component_add_exposed_input(merge, factor);
  ASSERT_TRUE(component_connect_from_editor(merge, driven, linear->outputs[0]->id));

  EngineComponent* by_name = create("ResourceTexture", "R");
  set(by_name, "Texture", {}, "texprocessmergefx/M/Color");
  auto* custom = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C"));
  ASSERT_TRUE(component_connect_from_editor(custom, custom->FindInputPin("txt color"), by_name->outputs[0]->id));
  set(custom, "Export", {1.0f});
  ASSERT_NE(custom->output, nullptr);

  for (float t : {0.5f, 1.5f}) {
    SCOPED_TRACE(t);
    RenderPassRequestList list;
    graph_update_pass(&list, Timestep{t, 1.0f / 60.0f, false});
    for (FunctionPassRequest& f : list.functions) f.callback(nullptr, Timestep{t, 1.0f / 60.0f, false});
    render_context_submit_pending();
    gputest::wait_idle();
    EXPECT_EQ(factor->value[0], t);
    const float expected = 0.5f * t + 0.25f;
    for (const Rgba& texel : texels(merge->output)) ASSERT_NEAR(texel[0], expected, 1e-6f);
    for (const Rgba& texel : texels(custom->output)) ASSERT_NEAR(texel[3], expected, 1e-6f);
  }
  EXPECT_EQ(merge->dispatch_count, 2u);
  EXPECT_EQ(custom->dispatch_count, 2u);
}

TEST_F(TexProcessTest, ATextureTakenByNameIsLetGoOfWhenTheProcessorWithdrawsIt) {
  registry_add_replaced_listener(project_->registry, &graph_manager());
  TextureSource* a = source("A", texgentest::kWidth, texgentest::kHeight, [](int, int) { return Rgba{}; });
  auto* merge = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  connect(merge, "txt color 1", a);
  set(merge, "Export", {1.0f});
  EngineComponent* by_name = create("ResourceTexture", "R");
  set(by_name, "Texture", {}, "texprocessmergefx/M/Color");
  ASSERT_EQ(by_name->outputs[0]->record, merge->publication.record);
  // Export off: the name is gone from the registry, and the holder lets go at once.
  set(merge, "Export", {0.0f});
  EXPECT_EQ(by_name->outputs[0]->record, nullptr);
  // Back on: taken up again at the holder's next update.
  set(merge, "Export", {1.0f});
  RenderPassRequestList list;
  by_name->Process(&list, Timestep{});
  EXPECT_EQ(by_name->outputs[0]->record, merge->publication.record);
  // The source goes: unpublished, and let go of again.
  ASSERT_TRUE(component_disconnect_from_editor(merge, merge->FindInputPin("txt color 1"), a->pin->id));
  EXPECT_EQ(by_name->outputs[0]->record, nullptr);
}

// A custom generator's new size reaches the processors it feeds, connected and by
// name, and their next dispatches cover the new size.
TEST_F(TexProcessTest, AGeneratorsNewSizeReachesTheProcessorsItFeeds) {
  registry_add_modified_listener(project_->registry, &graph_manager());
  EngineComponent* generator = create("TextureGeneratorCustom", "G");
  set(generator, "Width", {64.0f});
  set(generator, "Height", {48.0f});
  auto* merge = static_cast<texprocessmergefx*>(create("TexProcessMerge", "M"));
  ASSERT_TRUE(component_connect_from_editor(merge, merge->FindInputPin("txt color 1"), generator->outputs[0]->id));
  set(merge, "Use Output As Source2", {1.0f});
  EngineComponent* by_name = create("ResourceTexture", "R");
  set(by_name, "Texture", {}, "texgencustomfx/G/Color");
  auto* custom = static_cast<texprocesscustomfx*>(create("TexProcessCustom", "C"));
  ASSERT_TRUE(component_connect_from_editor(custom, custom->FindInputPin("txt color"), by_name->outputs[0]->id));
  ASSERT_NE(merge->output, nullptr);
  ASSERT_NE(custom->output, nullptr);
  EXPECT_EQ(merge->output->width, 64);
  EXPECT_EQ(custom->output->width, 64);

  struct Case {
    const char* parameter;
    float value;
    int32_t width, height;
  };
  for (const Case& c : {Case{"Width", 128.0f, 128, 48}, Case{"Height", 20.0f, 128, 20}}) {
    SCOPED_TRACE(c.parameter);
    set(generator, c.parameter, {c.value});
    for (const TexProcessNode* processor :
         {static_cast<TexProcessNode*>(merge), static_cast<TexProcessNode*>(custom)}) {
      SCOPED_TRACE(processor->name);
      ASSERT_NE(processor->output, nullptr);
      EXPECT_EQ(processor->output->width, c.width);
      EXPECT_EQ(processor->output->height, c.height);
      EXPECT_EQ(processor->output->image_type, IMAGE_TYPE_RGBA8);
    }
    for (EngineComponent* node :
         {generator, static_cast<EngineComponent*>(merge), by_name, static_cast<EngineComponent*>(custom)}) {
      generate(node);
    }
    // The generator's default program fills (1, 0, 0.5, 1); the merge copies it,
    // the custom processor's default program spreads red over every channel.
    const std::vector<uint8_t> merged = read_level(merge->output);
    const std::vector<uint8_t> copied = read_level(custom->output);
    ASSERT_EQ(merged.size(), static_cast<std::size_t>(c.width * c.height * 4));
    ASSERT_EQ(copied.size(), merged.size());
    const int expected_merge[4] = {255, 0, 128, 255};
    for (std::size_t i = 0; i < merged.size(); ++i) {
      ASSERT_NEAR(merged[i], expected_merge[i % 4], 1) << "merge byte " << i;
      ASSERT_EQ(copied[i], 255) << "custom byte " << i;
    }
  }
}
