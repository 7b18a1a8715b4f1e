/*
 * Tests how parameter trees are turned into JSON text and back, in memory and through files under
 * the asset base path. Most tests build or load a small branch, write or read it, and compare
 * exact text, the values held in the tree and the log. Loading is held to strict rules: a
 * malformed document leaves the tree untouched, an entry nobody declared becomes a placeholder,
 * and a later declaration takes its value over. Saving must reproduce what the tree holds, stay
 * within a size limit and leave the old file alone when it fails. The global tree and the log are
 * shared, so tests clear the tree before reloading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "fake_nodes.h"
#include "system/data.h"
#include "system/event_log.h"

namespace {

class CvarJsonTest : public fake::GraphFixture {};

TEST_F(CvarJsonTest, TheBranchExampleIsWrittenByteForByte) {
  CvarTreeNode branch("settings");
  const float color[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  std::copy(color, color + 4, branch.color);
  Cvar speed;
  // With kCvarGiven the branch passed last is the one that receives the parameter. Calls with
  // kCvarGlobalRoot, further down, pass no branch and work from the global tree.
  CvarTreeRegisterFloat(&speed, "speed", 2.5f, 0, 10, kCvarGiven, &branch);
  // Colour channels are cut to a byte, not rounded: 0.5 * 255 is 127.5, which becomes 127, or 7f.
  // The range 0 to 10 given at registration does not appear in the text.
  EXPECT_EQ(CvarTreeToJsonString(&branch),
            "{\"branch_name\":\"settings\",\"color\":\"#ff7f00ff\",\"open\":true,\"variables\":[\n"
            " {\"name\":\"speed\",\"type\":0,\"value\":{\"v\":2.5}}]}");
  // speed is declared after branch and so is destroyed first. Clearing the list leaves no pointer
  // to it in the branch.
  branch.parameters.clear();
}

TEST_F(CvarJsonTest, EveryTypeIsWrittenInItsForm) {
  CvarTreeNode branch("b");
  Cvar f, i, btn, col, v3, en, cur, mat, bl, res, tex, v2, txt, shown;
  CvarTreeRegisterFloat(&f, "f", 0.1f, 0, 1, kCvarGiven, &branch);
  // The largest 64-bit number shows that the uuid is written as an unsigned integer. On its way
  // through a double it would be rounded to 18446744073709551616.
  f.uuid = 18446744073709551615ull;
  f.graph_exposed = true;
  CvarTreeRegisterInt(&i, "i", 3, kCvarGiven, &branch);
  CvarTreeRegisterButton(&btn, "btn", kCvarGiven, &branch);
  const float rgba[4] = {0.25f, 0.5f, 0.75f, 1};
  CvarTreeRegisterColor(&col, "col", rgba, kCvarGiven, &branch);
  const float xyz[3] = {1, 2, 3};
  CvarTreeRegisterVec3(&v3, "v3", xyz, kCvarGiven, &branch);
  CvarTreeRegisterEnum(&en, "en", nullptr, 2, kCvarGiven, &branch);
  CvarCurve curve;
  curve.keys = {{0, 0.5f}, {1, 2}};
  curve.interpolation = 2;
  CvarTreeRegisterCurve(&cur, "cur", &curve, kCvarGiven, &branch);
  CvarTreeRegisterMaterial(&mat, "mat", nullptr, kCvarGiven, &branch);
  mat.material_name = "Chrome";
  CvarTreeRegisterBool(&bl, "bl", 1, kCvarGiven, &branch);
  CvarTreeRegisterResource(&res, "res", "Object/a", 5, kCvarGiven, &branch);
  // Resource type 15 is what brings the extra texture object into the output. The resource of type
  // 5 above is written without one.
  CvarTreeRegisterResource(&tex, "tex", "noise", 15, kCvarGiven, &branch);
  tex.clip_01 = 1;
  tex.remap_to = 2;
  const float xy[2] = {4, 5};
  CvarTreeRegisterVec2(&v2, "v2", xy, kCvarGiven, &branch);
  CvarTreeRegisterText(&txt, "txt", "void main(){}", kCvarGiven, &branch);
  CvarTreeRegisterText(&shown, "shown", "display", kCvarGiven, &branch);
  shown.display_only = true;
  CvarTreeNode* hidden = CvarTreePushBranch("hidden", kCvarGiven, &branch);
  hidden->saved = false;
  CvarTreeSetCurrent(nullptr);

  nlohmann::json j = nlohmann::json::parse(CvarTreeToJsonString(&branch));
  // The one child branch has saved set to false, and with no other child the whole key is left
  // out, not written as an empty list.
  EXPECT_FALSE(j.contains("children"));
  const auto& vars = j["variables"];
  // Fourteen parameters are registered and thirteen written, because the display-only text is
  // skipped.
  ASSERT_EQ(vars.size(), 13u);
  // The JSON library sorts object keys when it parses, so these strings are in alphabetical order
  // and do not prove the order in the text. The value appears as 0.1, not with the longer digits
  // that 0.1f has when widened to a double.
  EXPECT_EQ(vars[0].dump(), R"({"graph_exposed":true,"name":"f","type":0,"uuid":18446744073709551615,"value":{"v":0.1}})");
  // Int, enum and bool values are kept in the same float array as the others, so they are written
  // with a decimal point: 3.0, 2.0 and 1.0.
  EXPECT_EQ(vars[1].dump(), R"({"name":"i","type":1,"value":{"v":3.0}})");
  EXPECT_EQ(vars[2].dump(), R"({"name":"btn","type":2})");
  EXPECT_EQ(vars[3].dump(), R"({"name":"col","type":4,"value":{"a":1.0,"b":0.75,"g":0.5,"r":0.25}})");
  EXPECT_EQ(vars[4].dump(), R"({"name":"v3","type":5,"value":{"x":1.0,"y":2.0,"z":3.0}})");
  EXPECT_EQ(vars[5].dump(), R"({"name":"en","type":6,"value":{"v":2.0}})");
  EXPECT_EQ(vars[6].dump(), R"({"name":"cur","type":7,"value":{"interpolation":2,"keys":[{"x":0.0,"y":0.5},{"x":1.0,"y":2.0}]}})");
  EXPECT_EQ(vars[7].dump(), R"({"name":"mat","type":8,"value":{"material_name":"Chrome"}})");
  EXPECT_EQ(vars[8].dump(), R"({"name":"bl","type":9,"value":{"v":1.0}})");
  EXPECT_EQ(vars[9].dump(), R"({"name":"res","type":10,"value":{"resource_name":"Object/a","resource_type":5}})");
  EXPECT_EQ(vars[10].dump(), R"({"name":"tex","type":10,"value":{"resource_name":"noise","resource_type":15,"texture":{"clip_01":1,"remap_from":0.0,"remap_to":2.0}}})");
  EXPECT_EQ(vars[11].dump(), R"({"name":"v2","type":11,"value":{"x":4.0,"y":5.0}})");
  EXPECT_EQ(vars[12].dump(), R"({"name":"txt","type":12,"value":{"text":"void main(){}"}})");

  // Everything written loads back to the same values in a fresh tree; the
  // button has no value and nobody declared it, so loading drops it.
  CvarTreeNode copy("b");
  ASSERT_NE(CvarTreeFromJson(CvarTreeToJsonString(&branch), kCvarGiven, &copy), nullptr);
  // Index 2 is the button. The erase moves the later entries up by one and vars refers into the
  // same document, so it has to come after the indexed checks above.
  j["variables"].erase(2);
  EXPECT_EQ(nlohmann::json::parse(CvarTreeToJsonString(&copy)), j);
  branch.parameters.clear();
}

TEST_F(CvarJsonTest, ColourText) {
  struct Case {
    float rgba[4];
    const char* text;
  };
  // Channels are clamped to 0 to 1 before the conversion, which matters for 1e30, since a float
  // beyond the integer range has no defined conversion. Within the range they are cut: 0.999 * 255
  // is 254.7 and gives fe, 0.004 * 255 is 1.02 and gives 01.
  const Case cases[] = {
      {{1.5f, -0.2f, 0.5f, 1.0f}, "#ff007fff"},
      {{0.0f, 0.0f, 0.0f, 0.0f}, "#00000000"},
      {{1e30f, -1e30f, 0.999f, 0.004f}, "#ff00fe01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvar_color_to_text(c.rgba), c.text);
  }
  float back[4];
  cvar_color_from_text("#ff7f00", back);  // alpha missing: 0
  EXPECT_FLOAT_EQ(back[0], 1.0f);
  EXPECT_FLOAT_EQ(back[1], 127.0f / 255.0f);
  EXPECT_FLOAT_EQ(back[3], 0.0f);
  // back[0] still holds 1.0 from the call before, so the 0 below shows that unreadable digits
  // overwrite the channel and do not leave it as it was.
  cvar_color_from_text("#zz", back);
  EXPECT_FLOAT_EQ(back[0], 0.0f);
}

TEST_F(CvarJsonTest, LoadingAppliesByTheLoadedTypeAndKeepsPlaceholders) {
  fake::FakeNode* node = make(fake::kValueRow, "node");
  // "Offset" matches the declared vec3 "offset" but for case; a float applies to all three.
  const char* text = R"({"branch_name": "node", "color": "#ff000080", "variables": [
      {"name": "Offset", "type": 0, "value": {"v": 3}},
      {"name": "amount", "type": 0, "uuid": 99, "graph_exposed": true, "value": {"v": 4.5}},
      {"name": "later", "type": 0, "value": {"v": 8}},
      {"name": "pressed", "type": 2},
      {"name": "weird", "type": 77, "value": {}},
      {"name": "flat", "type": 7, "value": {"interpolation": 0}}
    ],
    "children": [{"branch_name": "advanced", "open": true, "variables": [
      {"name": "tint", "type": 4, "value": {"r": 0.5, "g": 0.25, "b": 0, "a": 1}}]}]})";
  // The document's branch_name equals the name of the given root, so the load goes into that root
  // itself and returns it. A different name leads to a child, as the next test shows.
  ASSERT_EQ(CvarTreeFromJson(text, kCvarGiven, &node->root), &node->root);
  EXPECT_FLOAT_EQ(node->offset.value[0], 3);
  EXPECT_FLOAT_EQ(node->offset.value[1], 3);
  EXPECT_FLOAT_EQ(node->offset.value[2], 3);
  EXPECT_NE(log_text().find("Mismatch loaded variable type 0 vs existing 5 for variable Offset"), std::string::npos);
  EXPECT_FLOAT_EQ(node->amount.value[0], 4.5f);
  EXPECT_EQ(node->amount.uuid, 99u);
  EXPECT_TRUE(node->amount.graph_exposed);
  EXPECT_FALSE(node->root.open);  // no "open": collapsed
  // Reading divides the byte by 255, so hex 80, which is 128, does not come back as exactly 0.5.
  EXPECT_FLOAT_EQ(node->root.color[3], 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(node->tint.value[1], 0.25f);
  // Neither entry leaves a placeholder: the button carries no value to keep for a later
  // declaration, and 77 is not a type the loader takes. They are dropped without failing the rest
  // of the document.
  EXPECT_EQ(CvarTreeNodeFindCvar("pressed", &node->root), nullptr);
  EXPECT_EQ(CvarTreeNodeFindCvar("weird", &node->root), nullptr);

  Cvar* later = CvarTreeNodeFindCvar("later", &node->root);
  ASSERT_NE(later, nullptr);
  // Nobody has declared this name yet, so the load makes the parameter itself. The two flags tell
  // it apart from one that a node registered.
  EXPECT_TRUE(later->undeclared);
  EXPECT_TRUE(later->loader_owned);
  Cvar* flat = CvarTreeNodeFindCvar("flat", &node->root);
  ASSERT_NE(flat, nullptr);
  ASSERT_NE(flat->curve, nullptr);
  // The entry gives interpolation 0 and no keys, and the result is still a full curve: two keys,
  // the second at (1, 0), and interpolation 1.
  EXPECT_EQ(flat->curve->keys.size(), 2u);
  EXPECT_FLOAT_EQ(flat->curve->keys[1].x, 1.0f);
  EXPECT_FLOAT_EQ(flat->curve->keys[1].y, 0.0f);
  EXPECT_EQ(flat->curve->interpolation, 1);

  // A later declaration keeps the loaded value; pruning drops what nobody declared.
  Cvar declared_later;
  // Registering finds the placeholder by name, takes over its 8 in place of the default 1, and
  // puts declared_later into the branch in its stead. From here on the pointer later no longer
  // stands for the tree's entry.
  CvarTreeRegisterFloat(&declared_later, "later", 1, 0, 10, kCvarGiven, &node->root);
  EXPECT_FLOAT_EQ(declared_later.value[0], 8);
  CvarTreePruneUndeclared(&node->root);
  EXPECT_EQ(CvarTreeNodeFindCvar("flat", &node->root), nullptr);
  EXPECT_EQ(CvarTreeNodeFindCvar("later", &node->root), &declared_later);
  // declared_later lives on this stack frame while the node outlives the call, so its entry, the
  // last in the list, is taken out here.
  node->root.parameters.pop_back();

  // An element without "uuid" or "graph_exposed" clears them.
  CvarTreeFromJson(R"({"branch_name": "node", "variables": [{"name": "amount", "type": 0, "value": {"v": 1}}]})",
                   kCvarGiven, &node->root);
  EXPECT_EQ(node->amount.uuid, 0u);
  EXPECT_FALSE(node->amount.graph_exposed);
}

TEST_F(CvarJsonTest, ARootOfAnotherNameLoadsIntoAChildAndTheCurrentBranchIsRestored) {
  CvarTreeNode target("target");
  // Remembered before the load, because reading a document enters branches and must leave the
  // caller's current branch as it found it.
  CvarTreeNode* before = CvarTreeCurrent();
  CvarTreeFromJson(R"({"branch_name": "other", "open": true, "variables": [{"name": "x", "type": 1, "value": {"v": 2.9}}]})",
                   kCvarGiven, &target);
  EXPECT_EQ(CvarTreeCurrent(), before);
  CvarTreeNode* other = CvarTreeFindBranch("other", kCvarGiven, &target);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->open);
  Cvar* x = CvarTreeNodeFindCvar("x", other);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->type, CvarType::Int);
  // A fraction is cut off, not rounded, when the load makes an int: 2.9 becomes 2.
  EXPECT_FLOAT_EQ(x->value[0], 2.0f);
}

TEST_F(CvarJsonTest, BadDocumentsAreRefusedWithoutChangingTheTree) {
  // The last text matters most: a valid parameter stands before a broken one, and the tree must
  // still end up empty, so a load may not leave behind what it read before the error. A float
  // without a value is refused here, while a button without one was accepted above.
  const char* cases[] = {
      "",
      "{",
      "[1, 2]",
      R"({"open": true})",
      R"({"branch_name": "b", "open": 1})",
      R"({"branch_name": "b", "variables": [{"name": "x", "type": 0, "graph_exposed": "yes", "value": {"v": 1}}]})",
      R"({"branch_name": "b", "variables": [{"name": "x", "type": 0}]})",
      R"({"branch_name": "b", "variables": [{"name": "x", "type": 0, "value": {"v": "1"}}]})",
      R"({"branch_name": "b", "variables": [{"name": "x", "type": 12, "value": {"text": 3}}]})",
      R"({"branch_name": "b", "variables": [{"name": "x", "type": 0, "uuid": -4, "value": {"v": 1}}]})",
      R"({"branch_name": "b", "children": [{"open": true}]})",
      R"({"branch_name": "b", "variables": [{"name": "ok", "type": 0, "value": {"v": 5}}, {"name": 3, "type": 0}]})",
  };
  for (const char* text : cases) {
    // A fresh branch for each text keeps anything left by one case from showing up in the next.
    CvarTreeNode b("b");
    EXPECT_EQ(CvarTreeFromJson(text, kCvarGiven, &b), nullptr) << text;
    EXPECT_TRUE(b.parameters.empty()) << text;
    EXPECT_TRUE(b.children.empty()) << text;
  }
  // Two of the texts put another type where a boolean belongs, open as 1 and graph_exposed as
  // "yes". The log has to give that reason, not just report a failure.
  EXPECT_NE(log_text().find("type must be boolean"), std::string::npos);
}

TEST_F(CvarJsonTest, LoadAndSaveFilesUnderTheAssetBasePath) {
  CvarTreeNode* globals = CvarTreePushBranch("globals", kCvarGlobalRoot);
  CvarTreeSetCurrent(nullptr);
  // The parameter stays in the global tree after this pointer is gone, so it is made on the heap
  // and marked as the loader marks its own.
  auto* speed = new Cvar;
  speed->loader_owned = true;
  CvarTreeRegisterFloat(speed, "speed", 0.5f, 0, 1, kCvarGiven, globals);

  ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), "projects/p/variables.json"));
  std::string saved = testenv::read_text_file(asset("projects/p/variables.json"));
  EXPECT_EQ(saved, CvarTreeToJsonString(CvarTreeGlobalRoot()));
  EXPECT_NE(log_text().find("Saving cvar tree node <> to <" + asset("projects/p/variables.json").string() + ">"),
            std::string::npos);

  // An absolute path is used as it is.
  std::string absolute = (dir_.path() / "elsewhere.json").string();
  ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), absolute));
  EXPECT_EQ(testenv::read_text_file(absolute), saved);

  CvarTreeClear();  // the load starts from an empty parameter tree
  // The saved document starts at the global root, so loading it returns that same root, now filled
  // again.
  ASSERT_EQ(CvarTreeLoad("projects/p/variables.json"), CvarTreeGlobalRoot());
  CvarTreeNode* loaded = CvarTreeFindBranch("globals", kCvarGlobalRoot);
  ASSERT_NE(loaded, nullptr);
  Cvar* loaded_speed = CvarTreeNodeFindCvar("speed", loaded);
  ASSERT_NE(loaded_speed, nullptr);
  EXPECT_FLOAT_EQ(loaded_speed->value[0], 0.5f);
  EXPECT_NE(log_text().find("Loading cvar tree from <" + asset("projects/p/variables.json").string() + ">"),
            std::string::npos);

  EXPECT_EQ(CvarTreeLoad("projects/none/variables.json"), nullptr);
  // This message carries the path as it was passed in, while the loading message above carries the
  // full path under the asset base.
  EXPECT_NE(log_text().find("Failed to load cvar file <projects/none/variables.json>"), std::string::npos);

  // A branch that is not saved is written as an empty file.
  CvarTreeNode unsaved("u");
  unsaved.saved = false;
  ASSERT_TRUE(CvarTreeSave(&unsaved, "u.json"));
  EXPECT_EQ(testenv::read_text_file(asset("u.json")), "");
}

// A parameter file of 100,000 parameters (floats, vectors and colours, each
// with values of its own) is written within the size limit its reader allows
// and read back whole. A text that would pass the limit is not written: the
// file saved before stays, and the failure is said in the log and the Event log.
TEST_F(CvarJsonTest, AHundredThousandParametersSaveAndReadBackWholeAndATextPastTheLimitIsNotWritten) {
  constexpr int kParameters = 100'000;
  // Thirds and hundredths mostly have no short decimal form, so the numbers need many digits. That
  // makes the file large and makes an exact comparison after reading a real test of the written
  // precision.
  const auto value_of = [](int i, int channel) { return static_cast<float>(i) / 3.0f - 0.01f * channel; };
  const auto type_of = [](int i) -> int32_t {
    return i % 3 == 0 ? CvarType::Float : i % 3 == 1 ? CvarType::Vec3 : CvarType::Color;
  };
  // Tells how many floats of the value array a type uses, so that both the filling and the
  // comparison touch just those.
  const auto channels_of = [](int32_t type) { return type == CvarType::Float ? 1 : type == CvarType::Vec3 ? 3 : 4; };
  CvarTreeNode* globals = CvarTreePushBranch("globals", kCvarGlobalRoot);
  CvarTreeSetCurrent(nullptr);
  // Put into the branch as registering them would, without the registration's
  // look for a parameter of the same name (a walk of the branch for each).
  for (int i = 0; i < kParameters; ++i) {
    auto* cvar = new Cvar;
    cvar->loader_owned = true;
    cvar->name = "parameter" + std::to_string(i);
    cvar->type = type_of(i);
    for (int k = 0; k < channels_of(cvar->type); ++k) cvar->value[k] = value_of(i, k);
    CvarTreeNodeAddCvar(cvar, kCvarGiven, globals);
  }
  const std::string relative = "projects/p/variables.json";
  ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), relative));
  const std::string saved = testenv::read_text_file(asset(relative));
  EXPECT_LE(saved.size(), kProjectFileMaxBytes);

  CvarTreeClear();
  ASSERT_EQ(CvarTreeLoad(relative), CvarTreeGlobalRoot());
  CvarTreeNode* loaded = CvarTreeFindBranch("globals", kCvarGlobalRoot);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->parameters.size(), static_cast<std::size_t>(kParameters));
  int wrong = 0;
  // Stops after five mismatches, so that a general failure does not print a hundred thousand
  // messages.
  for (int i = 0; i < kParameters && wrong < 5; ++i) {
    // Looking up by index, not by name, also checks that the entries keep their order through the
    // save and the load.
    const Cvar* c = loaded->parameters[static_cast<std::size_t>(i)];
    bool same = c->name == "parameter" + std::to_string(i) && c->type == type_of(i);
    // Compared with == and no tolerance: the text has to carry enough digits to give back the same
    // float.
    for (int k = 0; k < channels_of(type_of(i)); ++k) same = same && c->value[k] == value_of(i, k);
    if (!same) {
      ADD_FAILURE() << "parameter " << i << " read back as <" << c->name << "> " << c->value[0];
      ++wrong;
    }
  }

  auto* text = new Cvar;
  text->loader_owned = true;
  // This text alone is as long as the limit, so with its quotes, its name and the other entries
  // the document is certain to pass it.
  CvarTreeRegisterText(text, "notes", std::string(kProjectFileMaxBytes, 'x'), kCvarGiven, loaded);
  EXPECT_FALSE(CvarTreeSave(CvarTreeGlobalRoot(), relative));
  // The old content must be intact to the last byte, so a refused save may not have emptied or
  // partly overwritten the file.
  EXPECT_EQ(testenv::read_text_file(asset(relative)), saved);
  const std::string said = "Not saved <" + asset(relative).string() + ">: its text is ";
  EXPECT_NE(log_text().find(said), std::string::npos);
  EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
}

// What a load cannot keep as a parameter file writes it is said once per load
// with its count and the first (its branches and name), and then saved as the
// tree holds it, so that a save, a load and a save give the same file, which its
// next load says nothing of: a parameter repeated in its branch (the later value
// replaces the earlier, and the save writes the name once), and an int or enum
// number the parameter cannot hold as written (past the int range, past what a
// float holds exactly, not whole where the load makes the parameter), held as
// the nearest it can and written exactly (2147483647 used to be written
// 2147483500.0 at the first save without a word). The same in a graph's nodes.
TEST_F(CvarJsonTest, WhatAParameterFileCannotKeepIsSaidOnceAndSavedAsHeld) {
  using nlohmann::json;
  const std::string file = "projects/p/variables.json";
  const std::string graph = "projects/test/graph.json";
  // These two pieces are common to every line of their kind and are used to count such lines. The
  // cases hold the full wording with count, path and first name.
  const std::string repeats = "name a parameter an earlier entry of their branch named";
  const std::string inexact = "hold a number the parameter cannot hold as written";
  struct Case {
    const char* what;
    bool graph;             // the variables of a graph's node, not a parameter file
    const char* variables;  // the branch's entries
    // Names match without regard to case. For the entries a, A, b, a this counts 2 repeats and
    // names A as the first, while the save writes one entry a with the last value, 4.
    std::string repeated;   // what the line of repeated entries says; "" when there is none
    std::string held;       // what the line of numbers held otherwise says; "" when there is none
    std::vector<std::pair<const char*, double>> saved;  // each parameter's number in the first save
  };
  // The numbers follow from 32-bit floats. Just below 2147483648 they are 128 apart, so 2147483647
  // is held as 2147483520. 16777217 is 2^24 + 1 and falls to 16777216. -1e10 stops at -2147483648,
  // which a float holds exactly, and 2.5 is cut to 2. In the mixed case low, odd, mode and half
  // make 4, and fine is not counted because it fits. A float parameter has no int range, so 3e9
  // stays.
  const std::vector<Case> cases = {
      {"a parameter repeated in its branch",
       false,
       R"([{"name": "zz_dup", "type": 0, "value": {"v": 1.0}}, {"name": "zz_dup", "type": 0, "value": {"v": 2.0}}])",
       "1 parameter entry of <" + asset(file).string() + "> " + repeats + " (the first: <globals/zz_dup>)",
       "",
       {{"zz_dup", 2.0}}},
      {"a name repeated three times, once in another case",
       false,
       R"([{"name": "a", "type": 0, "value": {"v": 1}}, {"name": "A", "type": 0, "value": {"v": 2}},
           {"name": "b", "type": 0, "value": {"v": 3}}, {"name": "a", "type": 0, "value": {"v": 4}}])",
       "2 parameter entries of <" + asset(file).string() + "> " + repeats + " (the first: <globals/A>)",
       "",
       {{"a", 4.0}, {"b", 3.0}}},
      {"an int past the int range",
       false,
       R"([{"name": "count", "type": 1, "value": {"v": 2147483647}}])",
       "",
       "1 int or enum parameter of <" + asset(file).string() + "> " + inexact +
           " (the first: <globals/count> 2147483647, held as 2147483520.0)",
       {{"count", 2147483520.0}}},
      {"ints and an enum past the int range, below it and past what a float holds",
       false,
       R"([{"name": "low", "type": 1, "value": {"v": -1e10}}, {"name": "odd", "type": 1, "value": {"v": 16777217}},
           {"name": "mode", "type": 6, "value": {"v": 3e9}}, {"name": "fine", "type": 1, "value": {"v": 2147483520}},
           {"name": "half", "type": 1, "value": {"v": 2.5}}])",
       "",
       "4 int or enum parameters of <" + asset(file).string() + "> " + inexact +
           " (the first: <globals/low> -10000000000.0, held as -2147483648.0)",
       {{"low", -2147483648.0}, {"odd", 16777216.0}, {"mode", 2147483520.0}, {"fine", 2147483520.0}, {"half", 2.0}}},
      {"a whole int within reach and a float past the int range",
       false,
       R"([{"name": "n", "type": 1, "value": {"v": 16777216}}, {"name": "f", "type": 0, "value": {"v": 3e9}}])",
       "",
       "",
       {{"n", 16777216.0}, {"f", 3e9}}},
      {"a node's repeated parameter and its int past the int range",
       true,
       R"([{"name": "seed", "type": 1, "value": {"v": 2147483647}}, {"name": "amount", "type": 0, "value": {"v": 0.5}},
           {"name": "amount", "type": 0, "value": {"v": 0.25}}])",
       "1 parameter entry of <" + asset(graph).string() + "> " + repeats + " (the first: <node/amount>)",
       "1 int or enum parameter of <" + asset(graph).string() + "> " + inexact +
           " (the first: <node/seed> 2147483647, held as 2147483520.0)",
       {{"seed", 2147483520.0}, {"amount", 0.25}}},
  };
  // The branch's entries as the file holds them.
  const auto entries = [&](const std::string& text, bool in_graph) {
    const json document = json::parse(text);
    // In a graph the node's variables member is itself a branch object with its own variables
    // list, hence the name twice. In a parameter file the entries sit in the root's first child.
    return in_graph ? document["components"][0]["variables"]["variables"] : document["children"][0]["variables"];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run by hand so that each case gets a fresh fixture. The first TearDown closes the SetUp done
    // by the test framework, and the framework's own TearDown closes the last SetUp.
    TearDown();
    SetUp();
    const std::string path = asset(c.graph ? graph : file).string();
    if (c.graph) {
      // A real node is turned into text to get a complete graph document, and then its variables
      // are swapped for those of the case. The node itself is deleted, so that the load below
      // builds its own.
      make(fake::kValueRow, "node");
      json document = json::parse(graph_to_text());
      graphtest::delete_components(project_);
      CvarTreeClear();
      document["components"][0]["variables"] = json{{"branch_name", "node"}, {"variables", json::parse(c.variables)}};
      testenv::write_text_file(path, document.dump());
    } else {
      testenv::write_text_file(path, std::string(R"({"branch_name": "", "children": [{"branch_name": "globals",
          "variables": )") + c.variables +
                                         "}]}");
    }
    const auto load = [&] { return c.graph ? Load(graph) : CvarTreeLoad(file) == CvarTreeGlobalRoot(); };
    // graph_save is given the full path, while the other three calls take the path relative to the
    // asset base.
    const auto save = [&] { return c.graph ? graph_save(path) : CvarTreeSave(CvarTreeGlobalRoot(), file); };
    const auto reset = [&] {
      graphtest::delete_components(project_);
      CvarTreeClear();
    };
    // The log keeps growing over the test, so its length is noted and just the part written by
    // this load is examined.
    const std::size_t start = log_text().size();
    ASSERT_TRUE(load()) << log_text();
    const std::string first_load = log_text().substr(start);
    for (const auto& [line, said] : {std::pair{&repeats, &c.repeated}, std::pair{&inexact, &c.held}}) {
      // One line is expected however many entries are concerned: the case with four numbers still
      // counts 1 here, and the 4 stands inside the line.
      EXPECT_EQ(testenv::count_of(first_load, *line), said->empty() ? 0u : 1u) << first_load;
      if (!said->empty()) {
        EXPECT_NE(first_load.find(*said), std::string::npos) << first_load;
      }
    }

    ASSERT_TRUE(save()) << log_text();
    const std::string first_save = testenv::read_text_file(path);
    const json saved = entries(first_save, c.graph);
    for (const auto& [name, number] : c.saved) {
      std::size_t found = 0;
      for (const json& entry : saved) {
        if (entry["name"] != name) continue;
        ++found;
        // Read as a double on purpose. As a float, 2147483500 would round to 2147483520, and a
        // number written with too few digits would pass.
        EXPECT_EQ(entry["value"]["v"].get<double>(), number) << name;
      }
      EXPECT_EQ(found, 1u) << name << " in " << first_save;
    }
    // A node also writes the parameters it declares itself, so the number of entries can be
    // checked for parameter files alone.
    if (!c.graph) {
      EXPECT_EQ(saved.size(), c.saved.size()) << first_save;
    }

    // The second load starts from an empty tree, so what it finds comes from the saved file and
    // not from values still held.
    reset();
    const std::size_t from = log_text().size();
    ASSERT_TRUE(load()) << log_text();
    const std::string second_load = log_text().substr(from);
    EXPECT_EQ(second_load.find(repeats), std::string::npos) << second_load;
    EXPECT_EQ(second_load.find(inexact), std::string::npos) << second_load;
    ASSERT_TRUE(save());
    // A graph's load gives its nodes new ids: its parameters are the same.
    EXPECT_EQ(entries(testenv::read_text_file(path), c.graph), saved);
    if (!c.graph) {
      EXPECT_EQ(testenv::read_text_file(path), first_save);
    }
    reset();
  }
}

TEST_F(CvarJsonTest, AMalformedParameterFileIsRefusedAndKeptWhenSavedOver) {
  // The text ends after its first entry, with the list and the outer object left open. The entry
  // for x is complete, yet it must not reach the tree.
  const std::string broken = R"({"branch_name": "", "variables": [{"name": "x", "type": 0, "value": {"v": 1}})";
  testenv::write_text_file(asset("projects/p/variables.json"), broken);
  EXPECT_EQ(CvarTreeLoad("projects/p/variables.json"), nullptr);
  EXPECT_TRUE(CvarTreeGlobalRoot()->parameters.empty());
  EXPECT_NE(log_text().find("Failed to parse parameter file <" + asset("projects/p/variables.json").string()),
            std::string::npos);
  EXPECT_EQ(testenv::read_text_file(asset("projects/p/variables.json")), broken);

  // The load leaves the refused file where it is. It is this save that keeps the old text, under
  // the same name with .refused added, before new content takes its place.
  ASSERT_TRUE(CvarTreeSave(CvarTreeGlobalRoot(), "projects/p/variables.json"));
  EXPECT_EQ(testenv::read_text_file(asset("projects/p/variables.json.refused")), broken);
  EXPECT_EQ(testenv::read_text_file(asset("projects/p/variables.json")), CvarTreeToJsonString(CvarTreeGlobalRoot()));

  // A write that cannot happen keeps the old file and reports failure.
  std::filesystem::create_directories(asset("projects/p/locked.json"));
  // A directory stands where the file should go, so it cannot be opened for writing, whatever
  // rights the test runs with.
  EXPECT_FALSE(CvarTreeSave(CvarTreeGlobalRoot(), "projects/p/locked.json"));
  EXPECT_NE(log_text().find("Failed to open file. Aborting"), std::string::npos);
}

}  // namespace
