// The custom post effects on the software driver: the stored template with the
// user's block (the default block's picture, the rebuild countdown, a broken
// block that keeps the last picture), the effect from a shader file (paths that
// leave the asset folder, missing files, path changes, its record and its
// G-buffer images), and their parameter records byte by byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/texture_transfer.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/shaders/program.h"
#include "fx/texture/postcustomexternalfx.h"
#include "fx/texture/postcustomfx.h"
#include "post_test_env.h"
#include "support/node_name_rows.h"
#include "support/source_assets.h"
#include "support/status_log.h"
#include "support/test_env.h"
#include "system/event_log.h"

namespace {

using posttest::Picture;
using posttest::PostTest;

constexpr float kHalfTol = 2.5e-3f;

// Every pixel different, and no symmetry that would hide a flipped or mirrored pass.
Picture gradient(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.set(x, y, static_cast<float>(x) / static_cast<float>(w), static_cast<float>(y) / static_cast<float>(h),
            0.25f + 0.5f * static_cast<float>((x * 7 + y * 3) % 5) / 5.0f, 1.0f);
    }
  }
  return p;
}

// `got` is `want` with its channels scaled per channel (alpha too when a fourth
// factor is given, else unchanged).
void expect_scaled(const Picture& got, const Picture& want, const float scale[3], const char* what,
                   float alpha_scale = 1.0f) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.rgba.size(), want.rgba.size());
  for (int y = 0; y < want.h; ++y) {
    for (int x = 0; x < want.w; ++x) {
      for (int c = 0; c < 4; ++c) {
        const float expected = want.at(x, y)[c] * (c < 3 ? scale[c] : alpha_scale);
        ASSERT_NEAR(got.at(x, y)[c], expected, kHalfTol) << x << "," << y << " channel " << c;
      }
    }
  }
}

void expect_uniform(const Picture& got, const float rgba[4], const char* what) {
  SCOPED_TRACE(what);
  for (int y = 0; y < got.h; ++y) {
    for (int x = 0; x < got.w; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_NEAR(got.at(x, y)[c], rgba[c], kHalfTol) << x << "," << y << " " << c;
    }
  }
}

int32_t int_at(const uint8_t* bytes, uint32_t offset) {
  int32_t v;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}
float float_at(const uint8_t* bytes, uint32_t offset) {
  float v;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}

const char* const kInvertBlock = "\n{\n    outColor = vec4(1.0 - outColor.rgb, outColor.a);\n}\n";
const char* const kBrokenBlock = "\n{\n    outColor = vec4(1.0, 0.0;\n}\n";
// All three user images multiplied: white when none is set.
const char* const kImagesBlock =
    "\n{\n    outColor = texture(sImage1, vTexcoord1) * texture(sImage2, vTexcoord2) * texture(sImage3, vTexcoord3);\n}\n";

}  // namespace

class PostCustomTest : public PostTest {
 protected:
  void SetUp() override {
    PostTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/custom", asset("")));
    component_status_listener_add(&status_);
  }
  void edit(PostNode* node, const char* name, const std::string& text) {
    Cvar* c = node->param(name);
    ASSERT_NE(c, nullptr) << name;
    c->text = text;
    CvarTreeNotifyOwner(node->GetCvarTree(), c);
  }
  // The last status the node reported.
  const StatusLog::Entry* last_status(const PostNode* node) const {
    for (auto it = status_.seen.rbegin(); it != status_.seen.rend(); ++it) {
      if (it->uuid == node->uuid) return &*it;
    }
    return nullptr;
  }
  StatusLog status_;
};

// ----- PostCustom

TEST_F(PostCustomTest, TheDefaultBlockGivesTheSourceTimesParam1) {
  auto* node = make<postcustomfx>("PostCustom", "custom");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->param("program")->text, kPostCustomDefaultBlock);
  EXPECT_EQ(node->param("Template")->text, kPostCustomFragmentTemplate);
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  for (float param1 : {1.0f, 0.5f, 2.0f}) {
    node->param(PostCustomParam::Param1)->value[0] = param1;
    const Picture out = apply(node, p);
    const float scale[3] = {param1, param1, param1};
    // The block scales the whole colour, alpha included.
    expect_scaled(out, input, scale, ("Param1 " + std::to_string(param1)).c_str(), param1);
  }
  EXPECT_EQ(node->build_count, 1);
}

TEST_F(PostCustomTest, AnEditRebuildsOnTheCountdownsLastUpdateNotBefore) {
  auto* node = make<postcustomfx>("PostCustom", "custom");
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  apply(node, p);
  ASSERT_EQ(node->build_count, 1);
  edit(node, "program", kInvertBlock);
  EXPECT_EQ(node->rebuild_countdown, kPostCustomRebuildUpdates);
  const float same[3] = {1.0f, 1.0f, 1.0f};
  for (int call = 1; call < kPostCustomRebuildUpdates; ++call) {
    EXPECT_EQ(node->rebuild_countdown, kPostCustomRebuildUpdates + 1 - call) << "update " << call;
    node->effect.update(&camera_, Timestep{});
    ASSERT_EQ(node->build_count, 1) << "update " << call;
  }
  // Before the last update the old program still draws.
  Picture out = apply(node, p);  // its update is the 50th
  EXPECT_EQ(node->build_count, 2);
  EXPECT_EQ(node->rebuild_countdown, 0);
  Picture inverted = input;
  for (std::size_t i = 0; i < inverted.rgba.size(); ++i) {
    if (i % 4 != 3) inverted.rgba[i] = 1.0f - inverted.rgba[i];
  }
  expect_scaled(out, inverted, same, "after the rebuild");
  // Idle: no more rebuilds.
  for (int call = 0; call < 60; ++call) node->effect.update(&camera_, Timestep{});
  EXPECT_EQ(node->build_count, 2);
}

TEST_F(PostCustomTest, ABrokenBlockKeepsThePreviousPictureAndReportsTheError) {
  auto* node = make<postcustomfx>("PostCustom", "custom");
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  node->param(PostCustomParam::Param1)->value[0] = 0.5f;
  apply(node, p);
  Program* good = node->program;
  ASSERT_TRUE(post_program_ok(good));

  edit(node, "program", kBrokenBlock);
  const std::size_t log_before = event_log_buffer().text.size();
  testenv::LogCapture log;
  for (int call = 0; call < kPostCustomRebuildUpdates; ++call) node->effect.update(&camera_, Timestep{});
  EXPECT_EQ(node->build_count, 2);
  EXPECT_EQ(node->program, good);
  // Nothing says it compiled: the block was said "Compiled shader from:" after
  // every build, and its stage "compiled in the compiler process", failed or not.
  EXPECT_FALSE(log.contains("Compiled shader")) << log.text();
  EXPECT_FALSE(log.contains("> compiled")) << log.text();
  EXPECT_TRUE(log.contains("<custom> failed to compile in the compiler process in ")) << log.text();
  const StatusLog::Entry* status = last_status(node);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 2);
  EXPECT_NE(status->text.find("did not compile"), std::string::npos) << status->text;
  EXPECT_NE(status->text.find("postcustomfx:custom"), std::string::npos) << status->text;
  // The error names the block's own third line, not a line of the stitched
  // shader, and the block's parameter carries it for the shader editor.
  EXPECT_NE(status->text.find("[text]<INLINE_POSTPROCESS_BLOCK>:3: error"), std::string::npos) << status->text;
  const std::vector<CvarTextMessage>& messages = node->param(PostCustomParam::Program)->text_messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().line, 3);
  EXPECT_EQ(messages.front().text.rfind("error", 0), 0u) << messages.front().text;
  const std::string log_tail = event_log_buffer().text.substr(log_before);
  EXPECT_NE(log_tail.find("did not compile"), std::string::npos) << log_tail;

  // The previous picture on a cleared destination, and no retry of the same text.
  texture_clear_color_now(p.destination_colour, VkClearColorValue{});
  const Picture out = apply(node, p);
  const float half[3] = {0.5f, 0.5f, 0.5f};
  expect_scaled(out, input, half, "kept program", 0.5f);
  for (int call = 0; call < 5; ++call) node->effect.update(&camera_, Timestep{});
  EXPECT_EQ(node->build_count, 2);
  // The node still shows why in the updates after the build (the editor draws
  // its kept failure: title and tooltip).
  EXPECT_EQ(component_build_failure(node), status->text);

  // A fixed block takes over after its countdown and clears the status.
  edit(node, "program", kPostCustomDefaultBlock);
  for (int call = 0; call < kPostCustomRebuildUpdates; ++call) node->effect.update(&camera_, Timestep{});
  EXPECT_EQ(node->build_count, 3);
  EXPECT_NE(node->program, good);
  EXPECT_EQ(last_status(node)->status, 0);
  EXPECT_EQ(component_build_failure(node), "");
  EXPECT_TRUE(log.contains("Compiled shader for <custom> from:<")) << log.text();
  EXPECT_TRUE(node->param(PostCustomParam::Program)->text_messages.empty()) << "a clean compile clears them";

  // A node whose first block is broken draws nothing and tries once.
  auto* fresh = make<postcustomfx>("PostCustom", "fresh");
  edit(fresh, "program", kBrokenBlock);
  texture_clear_color_now(p.destination_colour, VkClearColorValue{});
  Picture untouched = apply(fresh, p);
  for (int call = 0; call < 3; ++call) fresh->effect.update(&camera_, Timestep{});
  EXPECT_EQ(fresh->build_count, 1);
  EXPECT_EQ(fresh->program, nullptr);
  const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  expect_uniform(untouched, zero, "nothing drawn");
}

// Typing into a block whose first build failed waits for the countdown like any
// edit (no build per keystroke), and the countdown builds only a text other than
// the one built last: an edit undone, or a change notice with the same text,
// builds nothing.
TEST_F(PostCustomTest, EditsAfterAFailedFirstBuildWaitAndAnUnchangedTextIsNotRebuilt) {
  auto* node = make<postcustomfx>("PostCustom", "custom");
  ASSERT_NE(node, nullptr);
  std::string typed = kBrokenBlock;
  edit(node, "program", typed);
  node->effect.update(&camera_, Timestep{});
  ASSERT_EQ(node->build_count, 1);
  ASSERT_EQ(node->program, nullptr);

  // Keystrokes a few updates apart: nothing builds until the countdown ends.
  for (const char* key : {" ", "/", "/", " ", "x"}) {
    typed += key;
    edit(node, "program", typed);
    for (int call = 0; call < 3; ++call) node->effect.update(&camera_, Timestep{});
    ASSERT_EQ(node->build_count, 1) << "after typing \"" << key << "\"";
  }
  edit(node, "program", kPostCustomDefaultBlock);
  for (int call = 1; call <= kPostCustomRebuildUpdates; ++call) {
    node->effect.update(&camera_, Timestep{});
    ASSERT_EQ(node->build_count, call < kPostCustomRebuildUpdates ? 1 : 2) << "update " << call;
  }
  ASSERT_TRUE(post_program_ok(node->program));

  struct Case {
    const char* what;
    std::vector<std::string> edits;  // in order, each a change notice
    int builds;                      // builds when the countdown ends
  };
  const Case cases[] = {
      {"an edit undone", {kInvertBlock, kPostCustomDefaultBlock}, 0},
      {"a notice without change", {kPostCustomDefaultBlock}, 0},
      {"a broken text undone", {kBrokenBlock, kPostCustomDefaultBlock}, 0},
      {"a real change", {kInvertBlock}, 1},
      {"the broken text", {kBrokenBlock}, 1},
      {"the broken text again", {kInvertBlock, kBrokenBlock}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t before = node->build_count;
    for (const std::string& text : c.edits) edit(node, "program", text);
    for (int call = 0; call < kPostCustomRebuildUpdates + 5; ++call) node->effect.update(&camera_, Timestep{});
    EXPECT_EQ(node->build_count, before + c.builds);
  }
}

// A failed build or a refused path says what the effect does meanwhile: the last
// good program keeps running only when there is one.
TEST_F(PostCustomTest, AFailureSaysWhetherALastGoodProgramKeepsRunning) {
  const std::string kept = "the last good program keeps running";
  const std::string passes = "no program has built yet, so the effect passes its input on";
  const Pair p = pair(gradient(32, 24));
  struct Case {
    const char* what;
    bool built_before;  // a good program first
    bool external;
    const char* text;  // the broken block or the bad path
  };
  const Case cases[] = {
      {"a first block that fails", false, false, kBrokenBlock},
      {"a later block that fails", true, false, kBrokenBlock},
      {"a missing file first", false, true, "shaders/custom/post/missing.fsh"},
      {"a path outside the assets first", false, true, "../outside.fsh"},
      {"a missing file later", true, true, "shaders/custom/post/missing.fsh"},
      {"a path outside the assets later", true, true, "../outside.fsh"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "node" + std::to_string(n++);
    PostNode* node = nullptr;
    if (c.external) {
      auto* external = make<postcustomexternalfx>("PostCustomExternal", name);
      if (c.built_before) external->ConfigurationLoaded();
      edit(external, "path", c.text);
      node = external;
    } else {
      auto* custom = make<postcustomfx>("PostCustom", name);
      if (c.built_before) {
        apply(custom, p);
        edit(custom, "program", c.text);
        for (int call = 0; call < kPostCustomRebuildUpdates; ++call) custom->effect.update(&camera_, Timestep{});
      } else {
        edit(custom, "program", c.text);
        apply(custom, p);
      }
      node = custom;
    }
    const StatusLog::Entry* status = last_status(node);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, 2);
    EXPECT_EQ(status->text.find(c.built_before ? passes : kept), std::string::npos) << status->text;
    EXPECT_NE(status->text.find(c.built_before ? kept : passes), std::string::npos) << status->text;
  }
}

// The block builds and draws alike under any name a user can type; a broken
// block's message gives the same line of the block, and the status names the
// node. A quote in the name used to stop every block building.
TEST_F(PostCustomTest, TheBlockBuildsAndDrawsAlikeUnderAnyNodeName) {
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  std::string plain_messages;
  for (const testenv::NodeNameRow& row : testenv::node_name_rows()) {
    SCOPED_TRACE(row.label);
    auto* node = make<postcustomfx>("PostCustom", row.name);
    ASSERT_EQ(node->name, row.name);
    edit(node, "program", kInvertBlock);
    texture_clear_color_now(p.destination_colour, VkClearColorValue{});
    const Picture out = apply(node, p);
    ASSERT_TRUE(post_program_ok(node->program)) << (last_status(node) ? last_status(node)->text : std::string());
    Picture inverted = input;
    for (std::size_t i = 0; i < inverted.rgba.size(); ++i) {
      if (i % 4 != 3) inverted.rgba[i] = 1.0f - inverted.rgba[i];
    }
    const float same[3] = {1.0f, 1.0f, 1.0f};
    expect_scaled(out, inverted, same, "inverted");

    edit(node, "program", kBrokenBlock);
    for (int call = 0; call < kPostCustomRebuildUpdates; ++call) node->effect.update(&camera_, Timestep{});
    ASSERT_EQ(node->build_count, 2);
    const std::vector<CvarTextMessage>& messages = node->param(PostCustomParam::Program)->text_messages;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().line, 3);
    const StatusLog::Entry* status = last_status(node);
    ASSERT_NE(status, nullptr);
    const std::string headline = node->label() + ": the program block did not compile; ";
    ASSERT_EQ(status->text.rfind(headline, 0), 0u) << status->text;
    const std::size_t second_line = status->text.find('\n', headline.size());
    ASSERT_NE(second_line, std::string::npos) << status->text;
    if (plain_messages.empty()) {
      plain_messages = status->text.substr(second_line);
    } else {
      EXPECT_EQ(status->text.substr(second_line), plain_messages);
    }
  }
}

TEST_F(PostCustomTest, EmptyImageNamesReadWhiteAndTheTemplateIsNeverSaved) {
  auto* node = make<postcustomfx>("PostCustom", "custom");
  edit(node, "program", kImagesBlock);
  const Pair p = pair(gradient(32, 24));
  const Picture out = apply(node, p);  // a new node builds on its first update
  const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  expect_uniform(out, white, "white fallbacks");

  const nlohmann::json saved = nlohmann::json::parse(CvarTreeToJsonString(node->GetCvarTree()));
  bool has_program = false;
  for (const nlohmann::json& var : saved["variables"]) {
    EXPECT_NE(var["name"], "Template");
    if (var["name"] == "program") has_program = true;
  }
  EXPECT_TRUE(has_program) << saved.dump();
  EXPECT_TRUE(node->param("Template")->display_only);
  EXPECT_TRUE(node->param("program")->opens_in_editor);
}

TEST_F(PostCustomTest, RecordsHoldSizesFlagsParametersAndTheFrustumShift) {
  Texture* top_first = texture("top", 4, 4, IMAGE_TYPE_RGBA8);
  top_first->rows_top_first = true;
  Texture* bottom_first = texture("bottom", 4, 4, IMAGE_TYPE_RGBA8);
  camera_.projection.m[2] = 0.125f;
  camera_.projection.m[6] = -0.25f;

  auto* custom = make<postcustomfx>("PostCustom", "custom");
  custom->param(PostCustomParam::Param1)->value[0] = 3.0f;
  custom->param(PostCustomParam::Param2)->value[0] = 0.75f;
  const Texture* images[3] = {top_first, nullptr, bottom_first};
  const auto record = postcustom_record(*custom, PostSize{40, 20}, &camera_, images);
  const float want[] = {40.0f, 20.0f, 1.0f / 40.0f, 1.0f / 20.0f, 0.125f, -0.25f, 0.0f, 0.0f, 3.0f, 0.75f};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(float_at(record.data(), 4 * i), want[i]) << "offset " << 4 * i;
  EXPECT_EQ(float_at(record.data(), 40), 0.0f);
  EXPECT_EQ(float_at(record.data(), 44), 0.0f);
  EXPECT_EQ(int_at(record.data(), 48), 1);
  EXPECT_EQ(int_at(record.data(), 52), 0);
  EXPECT_EQ(int_at(record.data(), 56), 0);
  EXPECT_EQ(int_at(record.data(), 60), 0);

  auto* external = make<postcustomexternalfx>("PostCustomExternal", "external");
  namespace E = PostCustomExternalParam;
  for (int32_t i = 0; i < 4; ++i) external->param(E::Param1 + i)->value[0] = 0.5f * static_cast<float>(i + 1);
  const float c1[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const float c2[4] = {0.5f, 0.6f, 0.7f, 0.8f};
  std::memcpy(external->param(E::Color1)->value, c1, sizeof(c1));
  std::memcpy(external->param(E::Color2)->value, c2, sizeof(c2));
  const Texture* ext_images[3] = {nullptr, top_first, nullptr};
  const auto ext = postcustomexternal_record(*external, ext_images);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(float_at(ext.data(), 4 * i), 0.5f * static_cast<float>(i + 1));
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(float_at(ext.data(), 16 + 4 * i), c1[i]);
    EXPECT_EQ(float_at(ext.data(), 32 + 4 * i), c2[i]);
  }
  EXPECT_EQ(int_at(ext.data(), 48), 0);
  EXPECT_EQ(int_at(ext.data(), 52), 1);
  EXPECT_EQ(int_at(ext.data(), 56), 0);
  EXPECT_EQ(int_at(ext.data(), 60), 0);
}

// ----- PostCustomExternal

TEST_F(PostCustomTest, TheDefaultFileDrawsTheSourceScaledAndTintedOnceLoaded) {
  auto* node = make<postcustomexternalfx>("PostCustomExternal", "external");
  namespace E = PostCustomExternalParam;
  EXPECT_EQ(node->param(E::Path)->text, kPostCustomExternalDefaultPath);
  EXPECT_FALSE(node->param(E::Path)->opens_in_editor);
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  // Made in the editor: nothing until the graph is loaded or the path is set.
  Picture out = apply(node, p);
  const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  expect_uniform(out, zero, "no program yet");

  node->ConfigurationLoaded();
  ASSERT_TRUE(post_program_ok(node->program));
  node->param(E::Param1)->value[0] = 0.5f;
  const float tint[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  std::memcpy(node->param(E::Color1)->value, tint, sizeof(tint));
  out = apply(node, p);
  const float scale[3] = {0.5f, 0.25f, 0.125f};
  expect_scaled(out, input, scale, "template.fsh");
}

TEST_F(PostCustomTest, APathOutsideTheAssetFolderIsRefusedAndLogged) {
  auto* node = make<postcustomexternalfx>("PostCustomExternal", "external");
  node->ConfigurationLoaded();
  Program* good = node->program;
  ASSERT_TRUE(post_program_ok(good));
  // A real shader just outside the asset folder, reached three ways.
  const std::filesystem::path outside = asset("").parent_path().parent_path() / "outside.fsh";
  testenv::write_text_file(outside, testenv::read_text_file(asset(kPostCustomExternalDefaultPath)));
  for (const std::string& path : {std::string("../outside.fsh"), std::string("shaders/../../outside.fsh"),
                                  std::filesystem::absolute(outside).string(), std::string("")}) {
    SCOPED_TRACE(path);
    const std::size_t log_before = event_log_buffer().text.size();
    const int32_t builds = node->build_count;
    edit(node, "path", path);
    EXPECT_EQ(node->build_count, builds + 1);
    EXPECT_EQ(node->program, good);
    EXPECT_EQ(node->pending, nullptr);
    const StatusLog::Entry* status = last_status(node);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, 2);
    EXPECT_NE(status->text.find("not a file inside the asset folder"), std::string::npos) << status->text;
    EXPECT_NE(event_log_buffer().text.substr(log_before).find("refused"), std::string::npos);
  }
  std::filesystem::remove(outside);
}

TEST_F(PostCustomTest, AMissingFileKeepsTheLastProgramAndPathChangesRebuild) {
  testenv::write_text_file(asset("shaders/custom/post/red.fsh"),
                           "#version 450\n"
                           "layout(location = 0) out vec4 outColor;\n"
                           "void main() { outColor = vec4(1.0, 0.0, 0.0, 1.0); }\n");
  auto* node = make<postcustomexternalfx>("PostCustomExternal", "external");
  node->ConfigurationLoaded();
  const Picture input = gradient(32, 24);
  const Pair p = pair(input);
  const float same[3] = {1.0f, 1.0f, 1.0f};
  const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  const int32_t builds = node->build_count;

  edit(node, "path", "shaders/custom/post/red.fsh");
  expect_uniform(apply(node, p), red, "red.fsh");
  edit(node, "path", kPostCustomExternalDefaultPath);
  expect_scaled(apply(node, p), input, same, "back to template.fsh");
  EXPECT_EQ(node->build_count, builds + 2);

  Program* good = node->program;
  edit(node, "path", "shaders/custom/post/missing.fsh");
  EXPECT_EQ(node->program, good);
  ASSERT_NE(node->pending, nullptr);
  EXPECT_NE(node->pending->invalid, 0);
  EXPECT_EQ(last_status(node)->status, 2);
  texture_clear_color_now(p.destination_colour, VkClearColorValue{});
  expect_scaled(apply(node, p), input, same, "last program after a missing file");
}

TEST_F(PostCustomTest, TheFileEffectReadsTheCurrentGBuffer) {
  DeferredContext* context = context_.get();
  ASSERT_NE(context, nullptr);
  Texture* albedo = deferred_colour(context);
  ASSERT_NE(albedo, nullptr);
  Picture colour(albedo->width, albedo->height);
  for (int y = 0; y < colour.h; ++y) {
    for (int x = 0; x < colour.w; ++x) colour.set(x, y, 0.25f, 0.5f, 0.75f, 1.0f);
  }
  posttest::upload_rgba16f(albedo, colour);
  testenv::write_text_file(asset("shaders/custom/post/albedo.fsh"),
                           "#version 450\n"
                           "in vec2 vTexcoord0;\n"
                           "uniform sampler2D sAlbedo;\n"
                           "uniform usampler2D sMetalnessRoughnessMaterialTags;\n"
                           "layout(location = 0) out vec4 outColor;\n"
                           "void main() {\n"
                           "  uint tags = texture(sMetalnessRoughnessMaterialTags, vTexcoord0).b;\n"
                           "  outColor = vec4(texture(sAlbedo, vTexcoord0).rgb, float(tags));\n"
                           "}\n");
  auto* node = make<postcustomexternalfx>("PostCustomExternal", "external");
  edit(node, "path", "shaders/custom/post/albedo.fsh");
  ASSERT_TRUE(post_program_ok(node->program));
  const Pair p = pair(gradient(32, 24));
  const float want[4] = {0.25f, 0.5f, 0.75f, 0.0f};
  expect_uniform(apply(node, p), want, "the context's albedo");

  // Without a deferred context the stand-ins keep the pass valid.
  handed_ = nullptr;
  const Picture out = apply(node, p);
  handed_ = &frame_;
  const float white[4] = {1.0f, 1.0f, 1.0f, 0.0f};
  expect_uniform(out, white, "stand-ins");
}
