/*
 * Checks how parameters are registered into a tree of branches, and how that tree is searched,
 * walked, pruned and asked for visibility or owners. The registration tests plant an entry as a
 * loaded file would leave it, register a declared Cvar of the same name over it, and compare what
 * was kept with what was declared. The branches hold raw pointers to Cvars that mostly live on the
 * test's stack. A node looks at its parameters when it is destroyed, so tests whose Cvars die
 * before their branch empty the lists first.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/graph/cvar.h"
#include "fake_nodes.h"

namespace {

class CvarTest : public fake::GraphFixture {
 protected:
  // A loader-made placeholder, as loading a file leaves it.
  Cvar* placeholder(CvarTreeNode* branch, const std::string& name, int32_t type, float x) {
    // The branch list holds a raw pointer, and loader_owned is what tells this heap object apart
    // from the stack Cvars that the tests register next to it.
    auto* p = new Cvar;
    p->loader_owned = true;
    p->undeclared = true;
    p->name = name;
    p->type = type;
    p->value[0] = x;
    branch->parameters.push_back(p);
    return p;
  }
};

TEST_F(CvarTest, RegistrationTakesOverTheLoadedValueAndReplacesThePlaceholder) {
  CvarTreeNode branch("b");
  Cvar first;
  CvarTreeRegisterFloat(&first, "first", 0, 0, 1, kCvarGiven, &branch);
  // The upper-case name is deliberate: parameter names match without regard to case, and the
  // declared spelling "speed" is the one that remains.
  placeholder(&branch, "SPEED", CvarType::Float, 7.0f);
  Cvar speed;
  CvarTreeRegisterFloat(&speed, "speed", 2.0f, 0.0f, 10.0f, kCvarGiven, &branch);
  // Two entries, not three: the placeholder left the list when speed came in, and speed stands at
  // the end.
  ASSERT_EQ(branch.parameters.size(), 2u);
  EXPECT_EQ(branch.parameters.back(), &speed);
  EXPECT_EQ(speed.name, "speed");
  // The loaded 7 wins over the declared 2 as the current value, while default, min and max come
  // from the declaration.
  EXPECT_FLOAT_EQ(speed.value[0], 7.0f);
  EXPECT_FLOAT_EQ(speed.default_value[0], 2.0f);
  EXPECT_FLOAT_EQ(speed.min, 0.0f);
  EXPECT_FLOAT_EQ(speed.max, 10.0f);
  EXPECT_FALSE(speed.undeclared);
  EXPECT_FALSE(speed.loader_owned);
  // first and speed were declared after branch, so they are destroyed before it; without this the
  // node would look at dead pointers when it goes.
  branch.parameters.clear();
}

// What each registration keeps of an existing parameter (value x 3.8, text "kept").
TEST_F(CvarTest, RegistrationRulesPerType) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; items
    // is static, so they can use it without a capture.
    void (*reg)(Cvar*, CvarTreeNode*);
    int32_t type;
    float expected_x;
    float min, max;
  };
  static const char* const items[] = {"a", "b", nullptr};
  // The loaded entry is always a float of 3.8, whatever type is then declared. Int truncates it to
  // 3, a button drops it to 0, and bool and enum keep 3.8 although their max is 1, so registration
  // does not clamp. The enum's max of 1 is the last index of its two labels, with the closing
  // nullptr not counted.
  const Case cases[] = {
      {"float", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterFloat(c, "p", 1, -1, 5, kCvarGiven, b); }, 0, 3.8f, -1, 5},
      {"int", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterInt(c, "p", 1, kCvarGiven, b); }, 1, 3.0f, 0, 0},
      {"button", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterButton(c, "p", kCvarGiven, b); }, 2, 0.0f, 0, 1},
      {"bool", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterBool(c, "p", 0, kCvarGiven, b); }, 9, 3.8f, 0, 1},
      {"enum", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterEnum(c, "p", items, 1, kCvarGiven, b); }, 6, 3.8f, 0, 1},
      {"text", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterText(c, "p", "given", kCvarGiven, b); }, 12, 0.0f, 0, 0},
      {"resource", [](Cvar* c, CvarTreeNode* b) { CvarTreeRegisterResource(c, "p", "given", 15, kCvarGiven, b); }, 10, 0.0f, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    CvarTreeNode branch("b");
    Cvar* loaded = placeholder(&branch, "P", 0, 3.8f);
    loaded->text = "kept";
    Cvar c;
    tc.reg(&c, &branch);
    EXPECT_EQ(c.type, tc.type);
    EXPECT_FLOAT_EQ(c.value[0], tc.expected_x);
    EXPECT_FLOAT_EQ(c.min, tc.min);
    EXPECT_FLOAT_EQ(c.max, tc.max);
    // Only the resource (10) and text (12) types carry the loaded text over; for the other types
    // it must not leak into the new parameter.
    if (tc.type == 10 || tc.type == 12) {
      EXPECT_EQ(c.text, "kept");
    } else {
      EXPECT_EQ(c.text, "");
    }
    ASSERT_EQ(branch.parameters.size(), 1u);
    branch.parameters.clear();

    // Without an existing parameter the declared value is used.
    Cvar fresh;
    CvarTreeNode empty("e");
    tc.reg(&fresh, &empty);
    if (tc.type == 10 || tc.type == 12) {
      EXPECT_EQ(fresh.text, "given");
    }
    empty.parameters.clear();
  }
}

// Covers values with several components, ownership of a loaded curve, and the place in the list
// after registering the same object again.
TEST_F(CvarTest, VectorColourCurveAndReRegistration) {
  CvarTreeNode branch("b");
  Cvar* loaded = placeholder(&branch, "col", 4, 0.25f);
  loaded->value[1] = 0.5f;
  loaded->value[2] = 0.75f;
  loaded->value[3] = 1.0f;
  Cvar col;
  const float def[4] = {1, 1, 1, 1};
  CvarTreeRegisterColor(&col, "col", def, kCvarGiven, &branch);
  // Component 2 is checked because loaded and declared values differ there: 0.75 is kept as the
  // value, 1.0 becomes the default.
  EXPECT_FLOAT_EQ(col.value[2], 0.75f);
  EXPECT_FLOAT_EQ(col.default_value[2], 1.0f);

  Cvar v2;
  const float xy[2] = {4, 5};
  CvarTreeRegisterVec2(&v2, "v2", xy, kCvarGiven, &branch);
  EXPECT_FLOAT_EQ(v2.value[1], 5.0f);

  // A loaded curve replaces the node's own.
  Cvar* loaded_curve = placeholder(&branch, "curve", 7, 0);
  // loaded_curve owns the object and curve is only a raw view of it, so both have to be set
  // together, as they must agree again after registration.
  loaded_curve->loaded_curve = std::make_unique<CvarCurve>();
  loaded_curve->loaded_curve->keys = {{0, 1}};
  loaded_curve->curve = loaded_curve->loaded_curve.get();
  CvarCurve own;
  Cvar curve;
  CvarTreeRegisterCurve(&curve, "curve", &own, kCvarGiven, &branch);
  ASSERT_NE(curve.curve, &own);
  EXPECT_EQ(curve.curve->keys.size(), 1u);
  // Ownership has to move along with the pointer: the placeholder leaves the list, and a curve
  // still owned by it could not outlive it.
  EXPECT_EQ(curve.loaded_curve.get(), curve.curve);

  // Two registrations of the same object leave one entry, at the end.
  CvarTreeRegisterVec2(&v2, "v2", xy, kCvarGiven, &branch);
  // Before these calls the order is col, v2, curve. Registering v2 again takes it out of the
  // middle and appends it, giving col, curve, v2.
  CvarTreeRegisterVec2(&v2, "v2", xy, kCvarGiven, &branch);
  EXPECT_EQ(std::count(branch.parameters.begin(), branch.parameters.end(), &v2), 1);
  EXPECT_EQ(branch.parameters.back(), &v2);
  branch.parameters.clear();
}

// A button's value is a momentary press, so registering again clears the 1 to 0, while the bool
// keeps its 1 even though 0 is declared.
TEST_F(CvarTest, ButtonOverButtonIsZeroBoolKeepsItsValue) {
  CvarTreeNode branch("b");
  Cvar button, flag;
  CvarTreeRegisterButton(&button, "go", kCvarGiven, &branch);
  button.value[0] = 1;
  CvarTreeRegisterButton(&button, "go", kCvarGiven, &branch);
  EXPECT_FLOAT_EQ(button.value[0], 0.0f);
  CvarTreeRegisterBool(&flag, "flag", 0, kCvarGiven, &branch);
  flag.value[0] = 1;
  CvarTreeRegisterBool(&flag, "flag", 0, kCvarGiven, &branch);
  EXPECT_FLOAT_EQ(flag.value[0], 1.0f);
  branch.parameters.clear();
}

// Material pointers here are made-up addresses. The hooks only compare them or test them for null,
// so no real Material is needed as long as nothing dereferences them.
TEST_F(CvarTest, MaterialRegistrationLooksTheLoadedNameUpThroughTheHooks) {
  struct Hooks {
    static std::string name(const Material* m) { return m ? "root" : ""; }
    static Material* find(const std::string& root, const std::string& n) {
      return (root == "root" && n == "variant") ? reinterpret_cast<Material*>(0x20) : nullptr;
    }
  };
  cvar_material_hooks() = {Hooks::name, Hooks::find};
  auto* root = reinterpret_cast<Material*>(0x10);
  // "variant" is found under "root" and gives 0x20. For "missing" the hook returns null, so
  // registration falls back to the root material and logs it.
  for (const char* loaded_name : {"variant", "missing"}) {
    CvarTreeNode branch("b");
    Cvar* loaded = placeholder(&branch, "mat", 8, 0);
    loaded->material_name = loaded_name;
    Cvar mat;
    CvarTreeRegisterMaterial(&mat, "mat", root, kCvarGiven, &branch);
    EXPECT_EQ(mat.root_material, root);
    EXPECT_EQ(mat.material, std::string(loaded_name) == "variant" ? reinterpret_cast<Material*>(0x20) : root);
    branch.parameters.clear();
  }
  EXPECT_NE(log_text().find("Loaded material <missing> for root_material <root> does not exist, ignoring"),
            std::string::npos);

  // Registered again (a renderer re-registers its blocks when its surfaces change):
  // a fresh parameter stays on its root without a look-up, a chosen variant stays chosen.
  CvarTreeNode branch("b");
  Cvar fresh;
  CvarTreeRegisterMaterial(&fresh, "fresh", root, kCvarGiven, &branch);
  CvarTreeRegisterMaterial(&fresh, "fresh", root, kCvarGiven, &branch);
  EXPECT_EQ(fresh.material, root);
  Cvar chosen;
  CvarTreeRegisterMaterial(&chosen, "chosen", root, kCvarGiven, &branch);
  // Stands for a variant chosen while running, set directly on the Cvar and not through a loaded
  // name.
  chosen.material = reinterpret_cast<Material*>(0x20);
  // The first pair of hooks calls every non-null material "root", which would hide the chosen
  // variant. These give 0x20 its own name, so looking that name up leads back to the same pointer.
  struct VariantHooks {
    static std::string name(const Material* m) { return m == reinterpret_cast<Material*>(0x20) ? "variant" : "root"; }
    static Material* find(const std::string& root, const std::string& n) {
      return (root == "root" && n == "variant") ? reinterpret_cast<Material*>(0x20) : nullptr;
    }
  };
  cvar_material_hooks() = {VariantHooks::name, VariantHooks::find};
  // The "missing" case above has already logged "does not exist", so the search below starts where
  // the log ended before this registration.
  const size_t log_before = log_text().size();
  CvarTreeRegisterMaterial(&chosen, "chosen", root, kCvarGiven, &branch);
  EXPECT_EQ(chosen.material, reinterpret_cast<Material*>(0x20));
  EXPECT_EQ(log_text().find("does not exist", log_before), std::string::npos);
  branch.parameters.clear();
}

// Follows the current branch through pushes and pops; each expected pop depends on the calls
// before it, so the order of the lines matters.
TEST_F(CvarTest, PushPopAndTheCurrentBranch) {
  CvarTreeNode* root = CvarTreeGlobalRoot();
  EXPECT_EQ(CvarTreeCurrent(), root);
  CvarTreeNode component("comp");
  CvarTreeSetCurrent(&component);
  CvarTreeNode* sub = CvarTreePushBranch("sub");
  EXPECT_EQ(sub->parent, &component);
  // Finding an existing branch also makes it current, which is why the next pop leads to
  // component.
  EXPECT_EQ(CvarTreePushBranch("sub", kCvarGiven, &component), sub);  // found, not made again
  EXPECT_EQ(component.children.size(), 1u);
  EXPECT_EQ(CvarTreePopBranch(), &component);
  EXPECT_EQ(CvarTreePopBranch(), root);  // a component root pops to the global root
  // At the global root there is nowhere further to go: the pop stays there, and by then the log
  // holds the warning.
  EXPECT_EQ(CvarTreePopBranch(), root);
  EXPECT_NE(log_text().find("Reached tree root node. Can not go to parent"), std::string::npos);
  EXPECT_EQ(CvarTreeFindBranch("sub", kCvarGiven, &component), sub);
  // Branch names are matched with case, unlike parameter names.
  EXPECT_EQ(CvarTreeFindBranch("SUB", kCvarGiven, &component), nullptr);
}

TEST_F(CvarTest, PathsRoundTripAndBadPathsWarn) {
  CvarTreeNode root("R");
  CvarTreeNode* a = CvarTreePushBranch("A", kCvarGiven, &root);
  CvarTreeNode* b = CvarTreePushBranch("B", kCvarGiven, a);
  // The pushes left the current branch inside a tree on this test's stack, so it is reset before
  // that tree goes away.
  CvarTreeSetCurrent(nullptr);
  // A path from CvarTreeGetPath leaves out the root's own name, but CvarTreeFindByPath expects it
  // as the first part. That is why "R/" is put in front for the round trip below.
  EXPECT_EQ(CvarTreeGetPath(b), "A/B");
  EXPECT_EQ(CvarTreeGetPath(&root), "");
  EXPECT_EQ(CvarTreeFindByPath("R/" + CvarTreeGetPath(b), &root), b);
  EXPECT_EQ(CvarTreeFindByPath("R", &root), &root);

  struct Case {
    std::string path;
    const char* warning;
  };
  // One "R" and 199 times "A" make 200 parts, more than the 128 that a path is split into.
  std::string deep = "R";
  for (int i = 0; i < 199; ++i) deep += "/A";
  // The failures differ: nothing to resolve, a first part that is not the root's name, an unknown
  // last part, too many parts, and a length of 2048, one over the limit. In the second text the
  // doubled backslash means that the log holds a backslash and an n, not a line break.
  const Case cases[] = {
      {"", "Empty path encountered"},
      {"A/B", "Root node <R> for path <A/B> not matching\\n"},
      {"R/A/C", "Path <R/A/C> could not be resolved to tree node"},
      {deep, "could not be resolved to tree node"},
      {std::string(2048, 'x'), "longer than 2047"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CvarTreeFindByPath(c.path, &root), nullptr) << c.path.substr(0, 20);
    EXPECT_NE(log_text().find(c.warning), std::string::npos) << c.warning;
  }
  // The 128th part keeps the rest with its slashes: a branch bearing that very name resolves.
  CvarTreeNode chain("R");
  CvarTreeNode* at = &chain;
  // "R" is part 1 and these 126 branches are parts 2 to 127. Of the 199 "A"s, 73 are left for part
  // 128, which is the "A" plus 72 times "/A" built below.
  for (int i = 0; i < 126; ++i) at = CvarTreePushBranch("A", kCvarGiven, at);
  std::string rest = "A";
  for (int i = 0; i < 72; ++i) rest += "/A";
  CvarTreeNode* tail = CvarTreePushBranch(rest, kCvarGiven, at);
  CvarTreeSetCurrent(nullptr);
  EXPECT_EQ(CvarTreeFindByPath(deep, &chain), tail);
}

TEST_F(CvarTest, PruningRemovesUndeclaredParametersAndEmptyBranches) {
  CvarTreeNode root("R");
  Cvar kept;
  CvarTreeRegisterFloat(&kept, "kept", 0, 0, 1, kCvarGiven, &root);
  placeholder(&root, "gone", 0, 1);
  // This branch holds nothing but a placeholder, so pruning empties it and then removes it; the
  // pointer is not used after that.
  CvarTreeNode* only_loaded = CvarTreePushBranch("loaded", kCvarGiven, &root);
  placeholder(only_loaded, "x", 0, 1);
  CvarTreeNode* mixed = CvarTreePushBranch("mixed", kCvarGiven, &root);
  Cvar declared;
  CvarTreeRegisterFloat(&declared, "d", 0, 0, 1, kCvarGiven, mixed);
  placeholder(mixed, "y", 0, 1);
  CvarTreeSetCurrent(nullptr);

  CvarTreePruneUndeclared(&root);
  EXPECT_EQ(root.parameters, (std::vector<Cvar*>{&kept}));
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0], mixed);
  // The mixed branch survives because one declared parameter is left in it; only its placeholder
  // goes.
  EXPECT_EQ(mixed->parameters, (std::vector<Cvar*>{&declared}));
  root.parameters.clear();
  mixed->parameters.clear();
}

TEST_F(CvarTest, WalksGoDepthFirstAndVisitStopsAtTheFirstTrue) {
  CvarTreeNode root("R");
  Cvar a, b, c, d;
  CvarTreeRegisterFloat(&a, "a", 0, 0, 1, kCvarGiven, &root);
  CvarTreeNode* x = CvarTreePushBranch("x", kCvarGiven, &root);
  CvarTreeRegisterText(&b, "b", "", kCvarGiven, x);
  CvarTreeNode* y = CvarTreePushBranch("y", kCvarGiven, x);
  CvarTreeRegisterFloat(&c, "c", 0, 0, 1, kCvarGiven, y);
  CvarTreeRegisterFloat(&d, "d", 0, 0, 1, kCvarGiven, &root);
  CvarTreeSetCurrent(nullptr);
  d.uuid = 42;

  // A branch gives all its own parameters before its children are entered, so d comes before b and
  // c although it was registered last.
  EXPECT_EQ(CvarTreeCollectCvars(&root), (std::vector<Cvar*>{&a, &d, &b, &c}));
  EXPECT_EQ(CvarTreeCollectCvars(&root, CvarType::Text), (std::vector<Cvar*>{&b}));
  EXPECT_EQ(CvarTreeFindByUuid(42, &root), &d);
  EXPECT_EQ(CvarTreeFindByUuid(43, &root), nullptr);
  int seen = 0;
  // The comma counts the call before the comparison. The visitor sees a, d and b, returns true at
  // b, and c is never reached, hence 3.
  EXPECT_TRUE(CvarTreeVisit(&root, [&](Cvar* cvar) { return ++seen, cvar == &b; }));
  EXPECT_EQ(seen, 3);
  CvarTreeNode* branch_of_c = nullptr;
  // A visitor taking two arguments also receives the branch that holds the parameter; returning
  // false keeps the walk going to the end.
  CvarTreeVisit(&root, [&](Cvar* cvar, CvarTreeNode* branch) {
    if (cvar == &c) branch_of_c = branch;
    return false;
  });
  EXPECT_EQ(branch_of_c, y);
  CvarTreeNode empty("e");
  // The result tells whether a visitor returned true, so a tree without parameters gives false
  // even for one that would.
  EXPECT_FALSE(CvarTreeVisit(&empty, [](Cvar*) { return true; }));
  EXPECT_EQ(CvarTreeNodeFindCvar("A", &root), &a);
  EXPECT_EQ(CvarTreeNodeFindCvar("a", nullptr), nullptr);
  root.parameters.clear();
  x->parameters.clear();
  y->parameters.clear();
}

// Runs one Cvar through the forms of condition in turn, changing only the fields that the next
// form needs.
TEST_F(CvarTest, VisibilityConditions) {
  using Out = CvarVisibilityCondition::VisibilityConditionOutput;
  Cvar other, shown;
  // Without a condition a parameter is shown.
  EXPECT_EQ(CvarVisibilityEvaluate(shown), Out::Shown);
  shown.visibility.present = true;
  shown.visibility.form = CvarVisibilityCondition::Form::Comparison;
  shown.visibility.other = &other;
  shown.visibility.value = 0;
  shown.visibility.mode = 0;
  shown.visibility.output = 1;
  struct Case {
    float other_x;
    uint8_t mode;
    Out expected;
  };
  // The compared value is 0, and 0.4 counts as equal to it while 1.0 does not. Mode 0 applies the
  // output on a match and mode 1 on a mismatch. Mode 7 is neither, and the parameter stays shown
  // even though 0.0 matches.
  for (const Case& c : {Case{0.4f, 0, Out::Disabled}, Case{1.0f, 0, Out::Shown}, Case{0.4f, 1, Out::Shown},
                        Case{1.0f, 1, Out::Disabled}, Case{0.0f, 7, Out::Shown}}) {
    other.value[0] = c.other_x;
    shown.visibility.mode = c.mode;
    EXPECT_EQ(CvarVisibilityEvaluate(shown), c.expected) << c.other_x << " mode " << int(c.mode);
  }
  // other still holds 0 and the mode is still 7, which gave Shown as a comparison, so Hidden can
  // only come from the fixed output.
  shown.visibility.form = CvarVisibilityCondition::Form::Fixed;
  shown.visibility.fixed_output = Out::Hidden;
  EXPECT_EQ(CvarVisibilityEvaluate(shown), Out::Hidden);
  shown.visibility.form = CvarVisibilityCondition::Form::Callable;
  shown.visibility.callable = [] { return Out::Disabled; };
  EXPECT_EQ(CvarVisibilityEvaluate(shown), Out::Disabled);
  // Moving a Cvar has to take its condition along, including the stored callable.
  Cvar moved(std::move(shown));
  EXPECT_EQ(CvarVisibilityEvaluate(moved), Out::Disabled);
}

TEST_F(CvarTest, OwnerNotificationWalksUpToTheNearestOwner) {
  fake::FakeNode* node = make(fake::kValueRow, "n");
  CvarTreeNode* advanced = CvarTreeFindBranch("advanced", kCvarGiven, &node->root);
  ASSERT_NE(advanced, nullptr);
  // The "advanced" branch has no owner of its own; the search climbs to the node's root, where the
  // constructor of FakeNode set one.
  EXPECT_EQ(CvarTreeFindOwner(advanced), node);
  CvarTreeNotifyOwner(advanced, &node->tint);
  EXPECT_EQ(fake::count_events("changed:n:tint"), 1u);
  CvarTreeNode lonely("lonely");
  EXPECT_EQ(CvarTreeFindOwner(&lonely), nullptr);
  // With no owner anywhere above, the notification is dropped, so the count stays at 1.
  CvarTreeNotifyOwner(&lonely, &node->tint);
  EXPECT_EQ(fake::count_events("changed:n:tint"), 1u);
}

}  // namespace
