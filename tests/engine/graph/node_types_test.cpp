#include <gtest/gtest.h>

#include <set>

#include "engine/graph/node_types.h"
#include "fake_nodes.h"

namespace {

class NodeTypesTest : public fake::GraphFixture {};

TEST_F(NodeTypesTest, TableHas122RowsWithUniqueKeysAndFixedPositions) {
  // Inserting into the set fails for a key seen before, which catches duplicates. Looking each key
  // up again must lead back to the same index.
  std::set<std::string> keys;
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    const NodeTypeEntry* entry = node_type_entry(i);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(keys.insert(entry->type_key).second) << entry->type_key;
    EXPECT_GE(entry->category, 0);
    EXPECT_LE(entry->category, 9);
    EXPECT_EQ(node_type_find(entry->type_key), i);
  }
  EXPECT_EQ(node_type_entry(-1), nullptr);
  EXPECT_EQ(node_type_entry(122), nullptr);

  struct Row {
    int32_t index;
    const char* key;
    int32_t category;
    const char* display;
  };
  // Literal positions catch a row that was moved or inserted, which the loop above would accept.
  // Key and display name are separate strings and may differ, as for TextObject, shown as Object:
  // Test.
  const Row rows[] = {
      {0, "Sceneplayer", 4, "Sceneplayer"},
      {6, "Light", 7, "Light"},
      {8, "Camera", 8, "Camera"},
      {12, "ParticleContainer", 2, "Particle Container"},
      {32, "ValueWave", 0, "Value: Wave"},
      {49, "TextObject", 1, "Object: Test"},
      {92, "GeometryCopyDeform", 1, "Geometry: Copy/Deform"},
      {98, "ResourcImageBuffer", 6, "Resource: ImageBuffer"},
      {119, "ModifierFactorFrustumCull", 9, "Modifier Factor: Frustum Cull"},
      {120, "Invalid", 4, "Invalid"},
      {121, "Any", 4, "Any"},
  };
  for (const Row& row : rows) {
    const NodeTypeEntry* entry = node_type_entry(row.index);
    EXPECT_EQ(entry->type_key, row.key);
    EXPECT_EQ(entry->category, row.category);
    EXPECT_EQ(entry->display_name, row.display);
  }
}

TEST_F(NodeTypesTest, KeyLookupIsExactAndCaseSensitive) {
  struct Case {
    const char* key;
    int32_t row;
  };
  // Nothing is trimmed or corrected: a trailing space fails, and so does ResourceImageBuffer,
  // because the table spells that key without the first e.
  const Case cases[] = {
      {"Sceneplayer", 0},       {"sceneplayer", -1},       {"ResourcImageBuffer", 98},
      {"ResourceImageBuffer", -1}, {"Sceneplayer ", -1},   {"", -1},
      {"Any", 121},             {"Invalid", 120},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_type_find(c.key), c.row) << c.key;
  }
}

TEST_F(NodeTypesTest, EightRowsHaveNoNodeClass) {
  std::set<std::string> without_class;
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    const NodeTypeEntry* entry = node_type_entry(i);
    if (!entry->node_class) {
      without_class.insert(entry->type_key);
    }
  }
  // Comparing whole sets fails both when a listed row gains a class and when another row loses its
  // own.
  EXPECT_EQ(without_class, (std::set<std::string>{"Object", "DestroyModifier", "GlobalParticles",
                                                  "ParticleRendererTrails", "TextObject", "TextureGeneratorKinect",
                                                  "Invalid", "Any"}));
}

TEST_F(NodeTypesTest, CreatingATypeWithoutFactoryLogsNotAvailableOnceOrNothingForRowsWithoutClass) {
  node_types_test_clear();  // without the fixture's stand-in classes
  EXPECT_EQ(node_type_create(node_type_find("Camera"), "cam"), nullptr);
  // The second attempt also returns null but must add no line to the log; the search from first +
  // 1 below checks that.
  EXPECT_EQ(node_type_create(node_type_find("Camera"), "cam2"), nullptr);
  EXPECT_EQ(node_type_create(node_type_find("TextObject"), "t"), nullptr);
  std::string log = log_text();
  size_t first = log.find("Node type <Camera> (camerafx) is not available in this build");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Node type <Camera>", first + 1), std::string::npos);
  EXPECT_EQ(log.find("TextObject"), std::string::npos);
}

EngineComponent* make_camera(const std::string& name) { return new fake::FakeNode(node_type_find("Camera"), name, false, false); }
// Behaves like make_camera but has another address. Registration compares factory pointers, so
// this counts as a different factory.
EngineComponent* make_other_camera(const std::string& name) { return make_camera(name); }

TEST_F(NodeTypesTest, RegistrationFillsRowsOfMatchingClassesAndRefusesTheRest) {
  node_types_test_clear();  // without the fixture's stand-in classes
  struct Case {
    const char* what;
    NodeClassEntry entry;
    int32_t registered;
    const char* logged;
  };
  // The order matters, because registrations stay from one case to the next. The first fills the
  // Camera row, the second repeats it and still counts as 1, and the third is refused because the
  // row is taken.
  const Case cases[] = {
      {"a class of the table", {"Camera", "camerafx", make_camera}, 1, nullptr},
      {"the same again", {"Camera", "camerafx", make_camera}, 1, nullptr},
      {"another factory for a filled row", {"Camera", "camerafx", make_other_camera}, 0, "already has a factory"},
      {"unknown key", {"NoSuchNode", "nosuchnodefx", make_camera}, 0, "is not a node type of the table"},
      {"no factory", {"Light", "lightcomponent", nullptr}, 0, "is not a node type of the table or has no factory"},
      {"class of another row", {"Light", "camerafx", make_camera}, 0, "is class lightcomponent in the table, not camerafx"},
      {"row without class", {"TextObject", "textobjectfx", make_camera}, 0, "is class (none) in the table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(node_types_register(std::span<const NodeClassEntry>(&c.entry, 1)), c.registered);
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
  }
  // The refused factory has not replaced the first one, and Light is still empty after two bad
  // entries.
  EXPECT_EQ(node_type_factory(node_type_find("Camera")), make_camera);
  EXPECT_EQ(node_type_factory(node_type_find("Light")), nullptr);
  EngineComponent* camera = node_type_create(node_type_find("Camera"), "cam");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetTypeName(), "Camera");
  delete camera;
  node_types_test_clear();  // the registrations go
  EXPECT_EQ(node_type_factory(node_type_find("Camera")), nullptr);
}

TEST_F(NodeTypesTest, FakeFactoryReportsItsRowAndTypeName) {
  EngineComponent* c = node_type_create(fake::kNullRow, "n");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type_index, fake::kNullRow);
  EXPECT_EQ(c->GetTypeName(), "Null");
  EXPECT_EQ(c->name, "n");
  delete c;
}

// Hue is the category divided by 9.75, at saturation 0.4, so the lowest channel is 0.6 of the
// brightness passed in.
TEST_F(NodeTypesTest, CategoryColoursFollowHueCategoryOver975) {
  auto c0 = node_type_category_color(0, 1.0f);  // hue 0: red with saturation 0.4
  EXPECT_FLOAT_EQ(c0[0], 1.0f);
  EXPECT_FLOAT_EQ(c0[1], 0.6f);
  EXPECT_FLOAT_EQ(c0[2], 0.6f);
  EXPECT_FLOAT_EQ(c0[3], 1.0f);
  // Hue 9 / 9.75 = 0.923 lies between magenta and red: red is the full 0.65, green the lowest at
  // 0.39, and blue about 0.51 between them.
  auto c9 = node_type_category_color(9, 0.65f);  // hue 0.923: magenta-red side
  EXPECT_FLOAT_EQ(c9[0], 0.65f);
  EXPECT_NEAR(c9[1], 0.65f * 0.6f, 1e-6);
  EXPECT_GT(c9[2], c9[1]);
  EXPECT_LT(c9[2], c9[0]);
}

}  // namespace
