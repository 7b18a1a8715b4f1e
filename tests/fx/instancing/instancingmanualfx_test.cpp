// Manual instancing: the 128 parameter groups and their visibility, "Add" and
// "Remove", the clamped instance count, the per-instance gizmos and two groups drawn
// through a mesh renderer on the software device.
#include "fx/instancing/instancingmanualfx.h"

#include <gtest/gtest.h>

#include "engine/renderer/ui_requests.h"
#include "instancing_test_env.h"

namespace {

// Exercises manual instancing from parameter edits through to pixels: button presses and loads
// change the count and the shown groups, placement turns the groups into instance rows, and the
// last tests draw them through mesh renderers. The count is a float parameter. Where a test writes
// it directly, the node acts on it only at the next notification, load or placement call, so the
// write has to come first. Most tests build their nodes with make, while mark gives the groups
// distinct values so that a shifted or reset group can be told from an untouched one.
class ManualTest : public insttest::InstancingTest {
 protected:
  instancingmanualfx* make(const std::string& name = "Manual") {
    return node<instancingmanualfx>("InstancingManual", name);
  }
  static std::vector<bool> shown(const instancingmanualfx* m, int n) {
    std::vector<bool> v;
    for (int k = 0; k < n; ++k) v.push_back(m->groups[static_cast<std::size_t>(k)].branch->visible);
    return v;
  }
  // Group k at x = k (so moves show), scale and colour marking it too.
  static void mark(instancingmanualfx* m) {
    for (int k = 0; k < kManualGroupCount; ++k) {
      ManualInstanceGroup& g = m->groups[static_cast<std::size_t>(k)];
      g.position.value[0] = static_cast<float>(k);
      g.scale.value[1] = 2.0f;
      g.color.value[0] = 0.5f;
    }
  }
};

TEST_F(ManualTest, ANewNodeHasItsGroupsButtonsPinsAndRecord) {
  instancingmanualfx* m = make("Manual1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type_index, 46);
  CvarTreeNode* tree = m->GetCvarTree();
  ASSERT_EQ(tree->children.size(), 128u);
  EXPECT_EQ(tree->children[0]->name, "Instance 0");
  EXPECT_EQ(tree->children[127]->name, "Instance 127");
  std::vector<std::string> group;
  for (const Cvar* c : tree->children[5]->parameters) group.push_back(c->name);
  EXPECT_EQ(group, (std::vector<std::string>{"Position", "Rotation", "Scale", "Color", "Remove"}));
  std::vector<std::string> own;
  for (const Cvar* c : tree->parameters) own.push_back(c->name);
  EXPECT_EQ(own, (std::vector<std::string>{"Instances", "Add"}));
  // A fresh node starts with a single instance, so only group 0 is shown.
  EXPECT_EQ(shown(m, 3), (std::vector<bool>{true, false, false}));
  EXPECT_NE(m->child_input, nullptr);
  EXPECT_NE(m->entity_output, nullptr);
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  // The call succeeds yet leaves all three pointers null, because the node has no transform of its
  // own; transforms belong to the instances and are fetched by index below.
  EXPECT_TRUE(m->GetTransformCvars(&p, &r, &s));
  EXPECT_TRUE(p == nullptr && r == nullptr && s == nullptr);
  ASSERT_TRUE(m->GetInstanceTransformCvars(7, &p, &r, &s));
  EXPECT_EQ(p, &m->groups[7].position);
  EXPECT_EQ(s, &m->groups[7].scale);
  // Valid indices run from 0 to 127, so 128 is the first one refused.
  EXPECT_FALSE(m->GetInstanceTransformCvars(128, &p, &r, &s));
  ASSERT_NE(m->set, nullptr);
  // The starting capacity is below the 127 instances the node can place, so placement has to cope
  // with counts beyond it.
  EXPECT_EQ(m->set->capacity, 64u);
  EXPECT_EQ(m->record.name, "Manual1/internal");
}

TEST_F(ManualTest, AddAndRemoveKeepTheGroupsInStep) {
  struct Case {
    const char* label;
    float instances;
    const char* press;  // "Add" or "Remove" of group `group`
    int group;
    float after;
    int reset_group;  // whose transform went back to the defaults (-1: none)
    std::vector<float> x_of_first_four;
  };
  // Add resets the last group it shows, index after - 1: from 3 the count becomes 4 and group 3
  // drops from x = 3 to 0. From -5 the result is held at 0, so no group is reset. At 127 the count
  // stays put, but group 126 is still reset. Remove moves the later groups down one: taking out
  // group 1 turns x = 0, 1, 2, 3 into 0, 2, 3, 4.
  const std::vector<Case> cases = {
      {"add to three", 3, "Add", 0, 4, 3, {0, 1, 2, 0}},
      {"add at -5", -5, "Add", 0, 0, -1, {0, 1, 2, 3}},
      {"add at 127", 127, "Add", 0, 127, 126, {0, 1, 2, 3}},
      {"remove group 1 of 3", 3, "Remove", 1, 2, -1, {0, 2, 3, 4}},
      {"remove group 0 of 1", 1, "Remove", 0, 0, -1, {1, 2, 3, 4}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own node, so shifts and resets from one case cannot leak into the next.
    instancingmanualfx* m = make("M" + std::to_string(k++));
    ASSERT_NE(m, nullptr);
    mark(m);
    // Stored without notifying the owner, so an out-of-range count such as -5 is still there when
    // the button is handled.
    m->param(InstancingManualParam::Instances)->value[0] = c.instances;
    Cvar* pressed = std::string(c.press) == "Add" ? m->param(InstancingManualParam::Add)
                                                  : &m->groups[static_cast<std::size_t>(c.group)].remove;
    CvarTreeNotifyOwner(m->GetCvarTree(), pressed);
    EXPECT_EQ(m->param(InstancingManualParam::Instances)->value[0], c.after);
    const int n = static_cast<int>(c.after);
    // All 128 groups are checked, not just those near the change; the fatal assertion stops at the
    // first wrong one.
    for (int g = 0; g < kManualGroupCount; ++g) {
      ASSERT_EQ(m->groups[static_cast<std::size_t>(g)].branch->visible, g < n) << g;
    }
    for (int g = 0; g < 4; ++g)
      EXPECT_EQ(m->groups[static_cast<std::size_t>(g)].position.value[0], c.x_of_first_four[g]) << g;
    // Add restores position and scale but keeps the red of 0.5 from mark, whereas a removal also
    // resets the colour of the last group.
    if (c.reset_group >= 0) {
      const ManualInstanceGroup& r = m->groups[static_cast<std::size_t>(c.reset_group)];
      EXPECT_EQ(r.position.value[0], 0.0f);
      EXPECT_EQ(r.scale.value[1], 1.0f);
      EXPECT_EQ(r.color.value[0], 0.5f) << "the colour stays";
    }
  }
  // Loading shows exactly the loaded number of groups and arms the rebuild.
  instancingmanualfx* loaded = make("Loaded");
  loaded->param(InstancingManualParam::Instances)->value[0] = 3.0f;
  // Cleared first, so that the 1 expected afterwards can only come from the load.
  loaded->rebuild_countdown = 0;
  loaded->ConfigurationLoaded();
  EXPECT_EQ(shown(loaded, 5), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(loaded->rebuild_countdown, 1);
  // Typing a count in the panel shows its groups too.
  set(loaded, "Instances", {1});
  EXPECT_EQ(shown(loaded, 3), (std::vector<bool>{true, false, false}));

  // After a removal the last group holds the defaults.
  instancingmanualfx* m = make("Last");
  mark(m);
  // Each group takes the values of the next one, so group 126 ends up with x = 127. Group 127 has
  // no successor and falls back to position 0, scale 1 and white.
  instancing_manual_remove(m, 0);
  EXPECT_EQ(m->groups[126].position.value[0], 127.0f);
  EXPECT_EQ(m->groups[127].position.value[0], 0.0f);
  EXPECT_EQ(m->groups[127].scale.value[1], 1.0f);
  EXPECT_EQ(m->groups[127].color.value[0], 1.0f);
}

TEST_F(ManualTest, TheClampedCountIsWrittenWithGizmosPerInstance) {
  instancingmanualfx* m = make("Manual1");
  ASSERT_NE(m, nullptr);
  mark(m);
  struct Case {
    float instances;
    uint32_t written;
  };
  // 200 is held at 127, one less than the number of groups, and 6.9 is cut to 6. The 6.9 case must
  // stay last, because the checks after the loop read instance 5 and expect six gizmos.
  for (const Case& c : std::vector<Case>{{0, 0}, {200, 127}, {6.9f, 6}}) {
    SCOPED_TRACE(c.instances);
    m->param(InstancingManualParam::Instances)->value[0] = c.instances;
    EXPECT_EQ(instancing_manual_place(m), c.written);
    EXPECT_EQ(m->set->count, c.written);
    EXPECT_EQ(m->set->params.instance_count, static_cast<int32_t>(c.written));
  }
  // Instance 5 of the last case: x 5, y scaled by 2, colour halves, hash 5.
  const std::vector<float> r = rows(m, 5);
  // The twelve floats are three rows of four with the translation in the last column, so x = 5
  // sits at index 3 and the y scale of 2 at index 5.
  EXPECT_EQ(r, (std::vector<float>{1, 0, 0, 5, 0, 2, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(instance_color_halves(m->set, 5)[0], float_to_half(0.5f));
  // 0x3C00 is 1.0 as a half float: mark changes only red, so green keeps its default.
  EXPECT_EQ(instance_color_halves(m->set, 5)[1], 0x3C00);
  EXPECT_EQ(*instance_hash_word(m->set, 5), 5u);

  ui_requests().clear();  // only what the pass below requests
  Matrix identity;
  matrix_identity(identity);
  instancing_manual_generate(m, &camera_, &identity, Renderer::Deferred);
  EXPECT_TRUE(ui_requests().empty()) << "only the Geometry pass acts";
  instancing_manual_generate(m, &camera_, &identity, Renderer::Geometry);
  // One request per placed instance, six here, each carrying its instance index in both the label
  // and the subcomponent.
  ASSERT_EQ(ui_requests().size(), 6u);
  EXPECT_EQ(ui_requests()[5].label, "Manual1 : 5");
  EXPECT_EQ(ui_requests()[5].subcomponent, 5);
}

TEST_F(ManualTest, TwoGroupsDrawWhereTheyAreEntered) {
  make_cube();
  instancingmanualfx* m = make();
  ASSERT_NE(m, nullptr);
  CvarTreeNotifyOwner(m->GetCvarTree(), m->param(InstancingManualParam::Add));
  ASSERT_EQ(m->param(InstancingManualParam::Instances)->value[0], 2.0f);

  m->groups[0].position.value[0] = -3.0f;
  m->groups[1].position.value[0] = 3.0f;
  m->groups[1].position.value[1] = 1.0f;
  for (int k = 0; k < 3; ++k) m->groups[1].scale.value[k] = 0.5f;
  // Group positions are relative to the renderer at z = 14, so the groups land at (-3, 0, 14) and
  // (3, 1, 14), as the boxes below expect.
  ASSERT_NE(cube_renderer(m, vec3{0, 0, 14}), nullptr);
  render(2);
  const std::vector<uint8_t> got = drawn();
  const std::vector<insttest::Box> boxes = {{vec3{-3, 0, 14}, vec3{1, 1, 1}}, {vec3{3, 1, 14}, vec3{0.5f, 0.5f, 0.5f}}};
  const std::vector<uint8_t> want = covered(boxes, false);
  // Makes sure the expected picture is not nearly empty, as the comparisons below would then prove
  // little.
  ASSERT_GT(count(want), 40);
  EXPECT_GT(count(got), count(want) * 8 / 10);
  EXPECT_LE(best_mismatch(got, boxes), 3) << "a big cube on the left, a small one up on the right";
  EXPECT_EQ(m->chain.program_error, 0) << m->chain.program_error_text;
}

// Each instance's "Color" multiplies the material's diffuse colour (and its alpha
// the material's opacity) in the G-buffer; a renderer without instances draws the
// plain material colour, as the shared one-instance set is white.
TEST_F(ManualTest, EachInstanceTintsTheAlbedoWithItsColour) {
  make_cube();
  instancingmanualfx* m = make();
  ASSERT_NE(m, nullptr);
  set(m, "Instances", {3});
  struct Placed {
    float x;
    float colour[4];
  };
  const std::vector<Placed> placed = {{-4.0f, {1.0f, 0.5f, 0.25f, 1.0f}},
                                      {0.0f, {0.25f, 1.0f, 0.5f, 0.5f}},
                                      {4.0f, {0.5f, 0.25f, 0.0f, 1.0f}}};
  for (std::size_t i = 0; i < placed.size(); ++i) {
    m->groups[i].position.value[0] = placed[i].x;
    std::memcpy(m->groups[i].color.value, placed[i].colour, sizeof(placed[i].colour));
  }
  // The three channels differ so that a swap would show. Instance 0 should give 0.75 * 1, 0.5 *
  // 0.5 and 1 * 0.25, that is 0.75, 0.25, 0.25.
  const float diffuse[3] = {0.75f, 0.5f, 1.0f};
  meshrendererfx* instanced = cube_renderer(m, vec3{0, 0, 14}, "Instanced");
  meshrendererfx* plain = cube_renderer(nullptr, vec3{8, 0, 14}, "Plain");
  ASSERT_NE(instanced, nullptr);
  ASSERT_NE(plain, nullptr);
  // Both renderers get the same diffuse colour, which leaves the instance colour as the only
  // expected difference.
  for (meshrendererfx* r : {instanced, plain}) {
    for (int k = 0; k < 3; ++k) r->blocks[0][MaterialSlot::Diffuse].value[k] = diffuse[k];
  }
  render(2);
  EXPECT_EQ(m->chain.program_error, 0) << m->chain.program_error_text;
  const std::vector<float> got = albedo();
  // Both middle rows lie on every cube (centres on y = 0), whichever way up rows are stored.
  for (int row : {kHeight / 2 - 1, kHeight / 2}) {
    SCOPED_TRACE(::testing::Message() << "row " << row);
    // Runs one step past the instances on purpose: the extra index stands for the plain cube at x
    // = 8, which is expected to be tinted by white.
    for (std::size_t i = 0; i <= placed.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << (i < placed.size() ? "instance " : "uninstanced cube ") << i);
      const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
      const float* colour = i < placed.size() ? placed[i].colour : white;
      // The cubes are centred on z = 14 and reach 1 unit each way, so their front faces lie at
      // depth 13, and the column is worked out there.
      const int column = column_of(i < placed.size() ? placed[i].x : 8.0f, 13.0f);
      const float* texel = got.data() + static_cast<std::size_t>(row * kWidth + column) * 4;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(texel[k], colour[k] * diffuse[k], 1e-3f) << "channel " << k;
      EXPECT_NEAR(texel[3], colour[3], 1e-3f) << "alpha";
    }
  }
}

}  // namespace
