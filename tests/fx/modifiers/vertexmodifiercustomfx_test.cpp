// The custom vertex modifier: the delayed publication of its program, the
// default text, and user GLSL going through the shader pipeline (a syntax error
// or a refused include keeps the last good program drawing; a dump request
// writes only beside the material's shader in the asset folder).
#include "fx/modifiers/vertexmodifiercustomfx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/graph/graph_file.h"

#include "mesh_reference_env.h"

namespace {

using modtest::MeshReferenceTest;

// Moves every vertex along its normal by the first vector's x.
constexpr const char* kPush = "\n\tvtx_input.pos.xyz += vtx_input.normal * {Name}_params.param0.x;\n";

// Fixture that takes a program edit through to the picture: set_program starts the node's
// countdown, publish_and_draw runs that countdown and then the consumer's, and main_program gives
// access to the reload error of the program that was rebuilt.
class CustomTest : public MeshReferenceTest {
 protected:
  // The notification is what starts the countdown, or restarts it if one is already running.
  // Assigning the text alone would leave publish_and_draw with nothing to publish.
  static void set_program(SnippetNode* node, const std::string& text) {
    Cvar* c = node->param("program");
    ASSERT_NE(c, nullptr);
    c->text = text;
    CvarTreeNotifyOwner(node->GetCvarTree(), c);
  }
  // Updates the node until its program is published, then the consumer until
  // its rebuild ran, then draws twice (the programs rebuild at first use).
  void publish_and_draw(SnippetNode* custom, meshrendererfx* node) {
    RenderPassRequestList list;
    // Exactly the full delay, so set_program must have been called just before; the next check
    // fails if the edit was not published within it.
    for (int f = 0; f < kCustomProgramDelay; ++f) custom->Process(&list, Timestep{});
    EXPECT_GT(node->rebuild_countdown, 0) << "the consumer was told";
    // The consumer starts from 50, so 60 updates are enough, and the limit turns a stuck countdown
    // into a failed check instead of an endless loop.
    for (int f = 0; f < 60 && node->rebuild_countdown > 0; ++f) node->Process(&list, Timestep{});
    EXPECT_EQ(node->rebuild_countdown, 0);
    render(node);
    render(node);
  }
  // Looks at the first block only and checks no pointer, so the node must already have a block
  // with a material.
  Program* main_program(meshrendererfx* node) { return node->blocks[0].material->main_program; }
};

// The edits fall at updates 0, 10 and 20, and each puts the countdown back to its full length. Ten
// updates follow the last edit inside the loop, 39 more bring it to 49 with nothing published, and
// the next one publishes the third text only.
TEST_F(CustomTest, AnEditIsPublishedFiftyUpdatesAfterTheLastOne) {
  auto* custom = dynamic_cast<vertexmodifiercustomfx*>(snippet("VertexModifierCustom"));
  ASSERT_NE(custom, nullptr);
  meshrendererfx* node = chain_on_sphere({custom});
  ASSERT_NE(node, nullptr);
  // Pins the text in use before any edit, so that finding it again later proves the edits were
  // held back.
  EXPECT_EQ(custom->record.call_template, "\n\n") << "the default program";
  RenderPassRequestList list;
  // Three edits 10 updates apart: one publication, 50 updates after the last.
  const std::string texts[] = {"\n\t// one\n", "\n\t// two\n", "\n\t// three\n"};
  for (const std::string& text : texts) {
    set_program(custom, text);
    EXPECT_EQ(custom->rebuild_countdown, kCustomProgramDelay);
    for (int f = 0; f < 10; ++f) custom->Process(&list, Timestep{});
  }
  // Starts at 10 because the loop above already ran ten updates after the last edit, and stops one
  // short of the delay.
  for (int f = 10; f < kCustomProgramDelay - 1; ++f) custom->Process(&list, Timestep{});
  EXPECT_EQ(custom->record.call_template, "\n\n") << "not before the 50th update";
  EXPECT_EQ(node->rebuild_countdown, 0) << "no consumer told yet";
  custom->Process(&list, Timestep{});
  EXPECT_EQ(custom->record.call_template, texts[2]);
  // The consumer is not updated in this test, so its countdown still shows the value it was given.
  EXPECT_EQ(node->rebuild_countdown, 50) << "told once, in the 50th update";
  EXPECT_TRUE(list.requests.empty()) << "direct update, no request";
  // Other parameters publish nothing and tell nobody.
  node->rebuild_countdown = 0;
  set(custom, "Param 1", {1, 2, 3});
  // Longer than the delay, so a countdown wrongly started by the vector edit would have run out
  // and reached the consumer.
  for (int f = 0; f < 60; ++f) custom->Process(&list, Timestep{});
  EXPECT_EQ(node->rebuild_countdown, 0);
  // Process writes the vectors every update.
  float f[3];
  // Byte 16 is where the second vector, "Param 1", starts: the first one takes a 16-byte slot
  // although it has three floats. The 12 bytes copied are 1, 2 and 3.
  std::memcpy(f, custom->params_buffer->shadow + 16, 12);
  EXPECT_EQ(f[2], 3.0f);
  // A loaded node publishes at once.
  custom->param("program")->text = "\n\t// loaded\n";
  custom->ConfigurationLoaded();
  EXPECT_EQ(custom->record.call_template, "\n\t// loaded\n");
  // Publishing replaces the template text but must leave the record pointing at the node's own
  // buffer.
  EXPECT_EQ(custom->record.params_buffer, custom->params_buffer);
}

TEST_F(CustomTest, DefaultTextCompilesAndDeclaresItsBlock) {
  SnippetNode* custom = snippet("VertexModifierCustom");
  ASSERT_NE(custom, nullptr);
  meshrendererfx* node = chain_on_sphere({custom});
  ASSERT_NE(node, nullptr);
  // The {Name} placeholder becomes VM plus the link's position in the chain, so a single link
  // gives VM0.
  EXPECT_NE(node->vertex_chain.params_block.find("struct VM0Params"), std::string::npos);
  EXPECT_NE(node->vertex_chain.params_block.find("\tVM0Params VM0_params;"), std::string::npos);
  render(node);
  render(node);
  EXPECT_TRUE(modtest::chain_built(node));
  EXPECT_GT(expect_sphere(kSphereDistance, 1.0f, 0.01f), 50) << "adds nothing to the shape";
}

TEST_F(CustomTest, ABrokenProgramIsReportedAndTheLastGoodOneKeepsDrawing) {
  // The file really exists, so the refused cases fail because of where it lies and not because it
  // is absent. Had it been included, the sphere would come out doubled in size.
  write_asset("outside.glsl", "\tvtx_input.pos.xyz *= 2.0;\n");
  write_asset("shaders/vertex_modifiers/test_custom_push.glsl", "\tvtx_input.pos.xyz += vtx_input.normal * 0.2;\n");
  struct Case {
    const char* label;
    std::string program;
    const char* logged;  // a piece of the report
  };
  // The three include cases name the same file in different ways: through a parent step after
  // shaders/, by a quoted relative path, and by its full path.
  const std::vector<Case> cases = {
      {"a syntax error", "\n\tvtx_input.pos.xyz += ;\n", "syntax error"},
      {"an include outside shaders/", "\n#include <shaders/../outside.glsl>\n", "Refused include file"},
      {"a quoted include climbing out", "\n#include \"../../outside.glsl\"\n", "Refused include file"},
      {"an absolute include", "\n#include <" + asset("outside.glsl").string() + ">\n", "Refused include file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnippetNode* custom = snippet("VertexModifierCustom");
    ASSERT_NE(custom, nullptr);
    set(custom, "Param 0", {0.3f, 0, 0});
    meshrendererfx* node = chain_on_sphere({custom});
    ASSERT_NE(node, nullptr);
    set_program(custom, kPush);
    // With "Param 0" at 0.3 the push gives radius 1 + 0.3.
    publish_and_draw(custom, node);
    ASSERT_TRUE(modtest::chain_built(node));
    EXPECT_GT(expect_sphere(kSphereDistance, 1.3f, 0.01f), 50) << "the good program draws";

    // Remembering the length limits the search to new text; otherwise a report from an earlier
    // case could satisfy it.
    const std::size_t logged_before = log_text().size();
    set_program(custom, c.program);
    publish_and_draw(custom, node);
    EXPECT_NE(main_program(node)->reload_error, 0) << "the rebuild failed";
    EXPECT_NE(log_text().substr(logged_before).find(c.logged), std::string::npos) << "and was reported";
    // Still drawn by the last good program, which still reads the live params.
    set(custom, "Param 0", {0.5f, 0, 0});
    // Changing a vector publishes no program, so there is no countdown to run before this draw.
    render(node);
    EXPECT_GT(expect_sphere(kSphereDistance, 1.5f, 0.01f), 50) << "the last good program keeps drawing";

    // An include inside shaders/ is fine.
    set_program(custom, "\n#include <shaders/vertex_modifiers/test_custom_push.glsl>\n");
    publish_and_draw(custom, node);
    // A failed rebuild must not stick: the next valid program clears the error. Its radius of 1.2
    // comes from the constant in the included file, not from the 0.5 still held in "Param 0".
    EXPECT_EQ(main_program(node)->reload_error, 0);
    EXPECT_GT(expect_sphere(kSphereDistance, 1.2f, 0.01f), 50);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

TEST_F(CustomTest, ADumpRequestWritesOnlyBesideTheMaterialShader) {
  namespace fs = std::filesystem;
  // Searches the whole temporary directory and not just the assets, so a dump written in a wrong
  // place is found too. The result is sorted because directory iteration has no fixed order.
  auto pp_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().extension() == ".pp") out.push_back(fs::relative(e.path(), dir_.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(pp_files().empty());
  SnippetNode* custom = snippet("VertexModifierCustom");
  ASSERT_NE(custom, nullptr);
  meshrendererfx* node = chain_on_sphere({custom});
  ASSERT_NE(node, nullptr);
  // The push beside the define shows that asking for a dump does not keep the program from
  // compiling and drawing at radius 1.25.
  set_program(custom, "\n#define DUMP_PREPROCESSED 1\n\tvtx_input.pos.xyz += vtx_input.normal * 0.25;\n");
  publish_and_draw(custom, node);
  EXPECT_EQ(main_program(node)->reload_error, 0);
  EXPECT_GT(expect_sphere(kSphereDistance, 1.25f, 0.01f), 50);
  const std::vector<fs::path> written = pp_files();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(written.empty());
  for (const fs::path& p : written) {
    EXPECT_EQ(p.begin()->string(), "assets") << p;
    EXPECT_EQ(p.parent_path(), fs::path("assets/shaders/materials")) << p << ": beside the material's shader";
  }
  // The dump keeps the shader's full file name and adds .pp to it.
  EXPECT_TRUE(fs::exists(asset("shaders/materials/0texture.vsh.pp")));
}

// After a load the saved program is published at once, without the delay.
TEST_F(CustomTest, ASavedProgramIsPublishedWhenLoaded) {
  SnippetNode* custom = snippet("VertexModifierCustom", "Wobble");
  ASSERT_NE(custom, nullptr);
  const std::string program = "\n\tvtx_input.pos.xyz += vtx_input.normal * {Name}_params.param0.x;\n";
  // Assigned without a notification; the loaded node is later expected to hold this same text.
  custom->param("program")->text = program;
  set(custom, "Param 0", {0.4f, 0, 0});
  meshrendererfx* mesh = chain_on_sphere({custom});
  ASSERT_NE(mesh, nullptr);
  const std::string text = graph_to_text();
  // The originals must be gone first, or the search by type below could pick them up instead of
  // the loaded nodes.
  graphtest::delete_components(project_);
  ASSERT_TRUE(graph_load_text(text, "test"));
  vertexmodifiercustomfx* loaded = nullptr;
  meshrendererfx* consumer = nullptr;
  for (EngineComponent* c : *project_->components) {
    if (auto* s = dynamic_cast<vertexmodifiercustomfx*>(c)) loaded = s;
    if (auto* m = dynamic_cast<meshrendererfx*>(c)) consumer = m;
  }
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(loaded->param("program")->text, program);
  EXPECT_EQ(loaded->record.call_template, program);
  EXPECT_EQ(loaded->rebuild_countdown, 0);
  EXPECT_EQ(loaded->param("Param 0")->value[0], 0.4f);
  // Loading may leave the consumer with a rebuild pending; if not, the loop does nothing.
  for (int f = 0; f < 60 && consumer->rebuild_countdown > 0; ++f) {
    RenderPassRequestList list;
    consumer->Process(&list, Timestep{});
  }
  render(consumer);
  render(consumer);
  EXPECT_TRUE(modtest::chain_built(consumer));
  // Radius 1 + 0.4 needs both the program text and the saved "Param 0" to have survived.
  EXPECT_GT(expect_sphere(kSphereDistance, 1.4f, 0.01f), 50) << "the loaded program draws";
}

}  // namespace
