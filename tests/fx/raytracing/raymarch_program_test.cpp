// The raymarcher's texts: the define format, the two define maps with the user's
// overrides and "#note rename" relabelling.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/cvar.h"
#include "fx/raytracing/raymarch_program.h"
#include "support/project_text.h"
#include "system/process_state.h"

namespace {

// A line's first token becomes the name and its second the value. Further tokens are dropped and a
// lone name gets "1", so "BAR 2 3" yields BAR = 2.
TEST(RaymarchDefines, TheTextFormatGivesNamesAndValuesLineByLine) {
  const struct {
    const char* label;
    std::string text;
    DefineMap expected;
  } cases[] = {
      {"one token, two or more tokens, an empty line, runs of spaces",
       "FOO\nBAR 2 3\n\n  BAZ   7",
       {{"FOO", "1"}, {"BAR", "2"}, {"BAZ", "7"}}},
      {"a carriage return stays part of the last token", "A 1\r\nB\r\n", {{"A", "1\r"}, {"B\r", "1"}}},
      {"a later line replaces an earlier one", "X 1\nX 2", {{"X", "2"}}},
      {"only spaces and newlines", "   \n\n ", {}},
      {"a tab is no separator", "T\t4", {{"T\t4", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh map for each case, so entries parsed for one case cannot reach the next comparison.
    DefineMap map;
    raymarch_defines_parse(ShaderText::shipped(c.text), &map);
    // Comparing whole maps makes a surplus define fail as surely as a missing or wrong one.
    EXPECT_EQ(map, c.expected);
  }
}

// Later sources win: the pass defines, then the user's lines, then the forced depth. A user's
// "RAYMARCH_OUTPUT_DEPTH 0" thus becomes 1 when output_depth is true and stays 0 when it is false.
// With output_depth false and no user line the name is absent, not 0.
TEST(RaymarchDefines, TheProgramMapsHoldThePassDefinesTheUsersAndTheForcedDepth) {
  const struct {
    const char* label;
    RaymarchProgramKind kind;
    const char* user;
    bool output_depth;
    DefineMap expected;
  } cases[] = {
      {"deferred, nothing added", RaymarchProgramKind::Deferred, "", false,
       {{"DEFERRED_PASS", "1"}, {"MATERIAL_PROPERTIES_BINDING", "1"}}},
      {"shadow map with depth", RaymarchProgramKind::Shadowmap, "", true,
       {{"SHADOWMAP_PASS", "1"}, {"MATERIAL_PROPERTIES_BINDING", "1"}, {"RAYMARCH_OUTPUT_DEPTH", "1"}}},
      {"the user may replace the pass define", RaymarchProgramKind::Deferred, "DEFERRED_PASS 0\nSTEPS 64", false,
       {{"DEFERRED_PASS", "0"}, {"MATERIAL_PROPERTIES_BINDING", "1"}, {"STEPS", "64"}}},
      {"output depth wins over the user's 0", RaymarchProgramKind::Deferred, "RAYMARCH_OUTPUT_DEPTH 0", true,
       {{"DEFERRED_PASS", "1"}, {"MATERIAL_PROPERTIES_BINDING", "1"}, {"RAYMARCH_OUTPUT_DEPTH", "1"}}},
      {"without output depth the user's value stays", RaymarchProgramKind::Shadowmap, "RAYMARCH_OUTPUT_DEPTH 0",
       false,
       {{"SHADOWMAP_PASS", "1"}, {"MATERIAL_PROPERTIES_BINDING", "1"}, {"RAYMARCH_OUTPUT_DEPTH", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(raymarch_program_defines(c.kind, c.user, c.output_depth), c.expected);
  }
}

// The user's lines are a project's text, names alone included, so the programs
// built with them are compiled apart; the node's own defines stay the program's.
TEST(RaymarchDefines, TheUsersDefinesAreAProjectsText) {
  // Output depth is on so that the map also holds a define forced in after the user's lines.
  const DefineMap map =
      raymarch_program_defines(RaymarchProgramKind::Deferred, testenv::project_text("STEPS 64\nFAST"), true);
  EXPECT_EQ(map.at("STEPS"), "64");
  EXPECT_TRUE(map.at("STEPS").from_project());
  // FAST has no value in the text, so its "1" is filled in by the parser, yet it must still count
  // as the project's.
  EXPECT_TRUE(map.at("FAST").from_project());
  EXPECT_FALSE(map.at("DEFERRED_PASS").from_project());
  EXPECT_FALSE(map.at("RAYMARCH_OUTPUT_DEPTH").from_project());
  // The map mixes both origins: project text in some entries is enough to mark the whole set.
  EXPECT_TRUE(shader_defines_from_project(map));
  EXPECT_FALSE(shader_defines_from_project(raymarch_program_defines(RaymarchProgramKind::Deferred, "", true)));
}

TEST(RaymarchRenameNotes, ANoteRelabelsTheNamedParameterRegardlessOfCase) {
  process_state_release();
  auto tree = std::make_unique<CvarTreeNode>("node");
  // The tree keeps pointers to these locals, which are destroyed before it because they are
  // declared after it.
  Cvar p1, p2, p3;
  CvarTreeRegisterFloat(&p1, "Param1", 0.0f, -100.0f, 100.0f, kCvarGiven, tree.get());
  CvarTreeRegisterFloat(&p2, "Param2", 0.0f, -100.0f, 100.0f, kCvarGiven, tree.get());
  CvarTreeRegisterFloat(&p3, "Param3", 0.0f, -100.0f, 100.0f, kCvarGiven, tree.get());
  // Set beforehand to show that a rename without a new label, and a note with another keyword,
  // leave an existing label alone.
  p3.label = "kept";
  raymarch_apply_rename_notes(tree.get(), {" rename param2 Radius", "rename Param1 Speed of  light",
                                           "rename Param3", "rename Nothing Here", "relabel Param3 No"});
  EXPECT_EQ(p2.label, "Radius");
  // The label is the rest of the note taken verbatim, so its double space survives.
  EXPECT_EQ(p1.label, "Speed of  light");
  EXPECT_EQ(p3.label, "kept");
  // Take the parameters off the tree before they go.
  tree->parameters.clear();
}

}  // namespace
