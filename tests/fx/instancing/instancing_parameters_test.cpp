// The instancing generators' declarations, one row per class: the row of the
// node-type table, the root's parameters in saved order with their defaults,
// which are keyable, and whether the node has a transform (the "child" input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instancing_test_env.h"

namespace instancing_parameters_test {

namespace {

// Adds nothing of its own: the inherited SetUp registers the instancing node classes before the
// test body runs, and node() then looks them up by type key.
class InstancingParametersTest : public insttest::InstancingTest {};

// One expected parameter. Its place in ClassCase::parameters is also checked, because the test
// pairs rows with declared parameters by index.
struct Row {
  const char* name;
  // The empty default lets a row give a name alone, as {"Debug"} does. Components past the end of
  // the list are not compared: {8, 8} checks value[0] and value[1] and says nothing about
  // value[2].
  std::vector<float> def = {};  // the first components checked; empty: not checked
};

// The table fills this struct by position, so reordering the members means reordering every entry
// in classes().
struct ClassCase {
  const char* key;
  int32_t type_index;
  std::vector<Row> parameters;
  // Must follow declaration order, since the test compares it as a whole list.
  std::vector<std::string> keyable;
  // Entries that stop after the keyable list, such as Replicator, get false here; InstancingPath
  // ends with an explicit true.
  bool transform = false;
};

// Built once, on the first call, and returned by reference, so the references the test takes to
// cases and rows stay valid while it loops.
const std::vector<ClassCase>& classes() {
  static const std::vector<ClassCase> cases = {
      {"Replicator",
       38,
       {{"type", {0}},
        {"instance position", {0, 0, 0}},
        {"instance scale", {1, 1, 1}},
        {"instance rotation", {0, 0, 0}},
        {"replicas", {1, 1, 1}},
        {"exterior only", {0}},
        {"radius", {0}}},
       {}},
      {"InstancingGeometry",
       39,
       {{"mode", {0}},
        {"replicas", {1000}},
        {"Scale", {1, 1, 1}},
        {"surface distance", {0}},
        {"min face size", {0}},
        {"seed", {50}},
        {"alpha to modifier factor", {0}},
        {"Debug"}},
       {"surface distance", "min face size", "seed"}},
      {"InstancingLight",
       40,
       {{"replicas", {1000}},
        {"surface distance", {0}},
        {"seed", {50}},
        {"near plane scale", {0}},
        {"far plane scale", {1}},
        {"modulate size by mask", {1}},
        {"only on mask edge", {0}}},
       {}},
      {"InstancingImage",
       41,
       {{"Plane", {2}},
        {"Scale Image"},
        {"Scale Sampling", {0}},
        {"Rotation Image"},
        {"Rotation Sampling", {0}},
        {"Align Rotation To Image", {1}},
        {"Color Image"},
        {"Color Sampling", {0}},
        {"Color Factor", {1}},
        {"Displacement Image"},
        {"Displacement Sampling", {0}},
        {"Mask Image"},
        {"Grid Pattern", {0}},
        {"Dimmensions", {10, 10}},
        {"Base Scale", {0, 0, 0}},
        {"Scale Factor", {1, 1, 1}},
        {"Base Rotation", {0, 0, 0}},
        {"Rotation Factor", {1, 1, 1}},
        {"Displacement Factor", {1, 1, 1}},
        {"Replicas", {8, 8}}},
       {"Color Factor", "Base Scale", "Scale Factor", "Base Rotation", "Rotation Factor", "Displacement Factor"}},
      {"InstancingVoxelizer",
       42,
       {{"Sample Color", {1}},
        {"Boundary From Voxelizer", {1}},
        {"Boundary Position", {0, 0, 0}},
        {"Boundary Dimensions", {1000, 1000, 1000}},
        {"Color Sampling LOD", {1}},
        {"Occupancy Sampling LOD", {1}},
        {"Occupancy Threshold", {0}},
        {"Base Scale", {0.1f, 0.1f, 0.1f}},
        {"Scale Factor", {1, 1, 1}},
        {"Resolution", {64, 64, 64}},
        {"Max Instances", {100000}},
        {"Debug"}},
       {"Occupancy Threshold"},
       true},
      {"InstancingParticles",
       43,
       {{"Instances", {1000}},
        {"First Particle", {0}},
        {"Skip Particle", {1}},
        {"Fade InOut Lifetime", {1}},
        {"seed", {50}},
        {"Debug"}},
       {}},
      {"InstancingTraceBounces",
       44,
       {{"Position", {0, 0, 0}}, {"Source Instances"}, {"Bounces", {4}}, {"Max Distance", {500}}},
       {"Bounces", "Max Distance"},
       true},
      {"InstancingPath",
       45,
       {{"Position", {0, 0, 0}},
        {"Rotation", {0, 0, 0}},
        {"Scale", {1, 1, 1}},
        {"Replicas", {10}},
        {"Time Base", {0}},
        {"Time Step", {0.1f}}},
       {"Position", "Rotation", "Scale", "Replicas", "Time Base", "Time Step"},
       true},
      {"InstancingManual", 46, {{"Instances", {1}}, {"Add"}}, {}, true},
      {"InstancingRibbon",
       47,
       {{"Instances", {1000}}, {"First Ribbons", {0}}, {"Skip Ribbons", {1}}, {"Skip Segments", {1}}, {"Debug"}},
       {}},
      {"InstancingVolume",
       48,
       {{"Boundary Position", {0, 0, 0}},
        {"Boundary Dimensions", {1000, 1000, 1000}},
        {"Base Scale", {0.1f, 0.1f, 0.1f}},
        {"Scale Factor", {1, 1, 1}},
        {"Function Scale", {1}},
        {"Function Threshold", {0}},
        {"Orientation Blend", {0}},
        {"Resolution", {64, 64, 64}},
        {"Max Instances", {100000}},
        {"Debug"}},
       {"Boundary Position", "Boundary Dimensions", "Base Scale", "Scale Factor", "Function Scale",
        "Function Threshold", "Orientation Blend"},
       true},
  };
  return cases;
}

// Creates a fresh node per class and compares it before any parameter is edited, so the values
// read are the declared defaults. An ASSERT that fails ends the whole test and leaves the later
// classes unchecked, while an EXPECT lets the loop go on.
TEST_F(InstancingParametersTest, EveryGeneratorDeclaresItsTable) {
  for (const ClassCase& c : classes()) {
    SCOPED_TRACE(c.key);
    // Null when the created node does not derive from InstancingGenerator. The helper also calls
    // component_add_child_input, which the last check of the loop depends on.
    auto* n = node<InstancingGenerator>(c.key, std::string("N") + c.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type_index, c.type_index);
    ASSERT_NE(n->GetCvarTree(), nullptr);
    // Edits are announced through the tree alone, without the node, so the tree has to point back
    // to the node it belongs to.
    EXPECT_EQ(n->GetCvarTree()->owner, n);
    const std::vector<Cvar*>& declared = n->GetCvarTree()->parameters;
    // Has to stop the test on a mismatch: the loop below runs over the declared parameters and
    // indexes the expected rows with the same i, so a surplus declaration would read past their
    // end.
    ASSERT_EQ(declared.size(), c.parameters.size());
    std::vector<std::string> keyable;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      const Row& row = c.parameters[i];
      EXPECT_EQ(declared[i]->name, row.name) << i;
      for (std::size_t k = 0; k < row.def.size(); ++k) {
        // Exact comparison works because defaults are stored, not computed: 0.1f in the table has
        // to be the very same float.
        EXPECT_EQ(declared[i]->value[k], row.def[k]) << row.name << " [" << k << "]";
      }
      // Collected in declaration order; InstancingGeometry gives "surface distance", "min face
      // size", "seed".
      if (declared[i]->keyable) keyable.push_back(declared[i]->name);
    }
    // One comparison catches a missing, an extra and a misplaced keyable parameter.
    EXPECT_EQ(keyable, c.keyable);
    EXPECT_EQ(n->child_input != nullptr, c.transform) << "a transform gives the child input";
  }
}

}  // namespace

}  // namespace instancing_parameters_test
