// The scene hierarchy (parents through "entity" -> "child", look-at targets through
// "target obj") and the tag indexes, over stand-in components of a current project.
#include "engine/renderer/scene_hierarchy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"
#include "renderer_fakes.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

using rendertest::FakeComponent;
using rendertest::translation;

class SceneHierarchyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    project_ = project_create("p");
    project_list().push_back(project_);  // freed at the release of the process state
    project_set_current(project_);
  }
  void TearDown() override {
    for (EngineComponent* c : *project_->components) delete c;
    project_->components->clear();
    process_state_release();
  }
  FakeComponent* add(const std::string& name, int32_t type = 9) {
    auto* c = new FakeComponent(name, type);
    c->id = next_id_++;
    component_add_child_input(c);
    component_add_entity_output(c);
    project_->components->push_back(c);
    return c;
  }
  static void parent(FakeComponent* child, FakeComponent* parent) {
    input_connection_append(parent->child_input, child->entity_output->id);
  }
  static void target(FakeComponent* c, FakeComponent* t) {
    InputPin* pin = component_add_input(c, "target obj", {21}, 0);
    input_connection_append(pin, t->entity_output->id);
  }
  void queue(FakeComponent* c, const Matrix& m) {
    RenderPassRequest r;
    r.owner = c;
    r.transform = m;
    render_pass_request_add(&list_, r);
  }
  const Matrix& final_of(std::size_t request) const { return list_.requests[request].transform; }

  Project* project_ = nullptr;
  RenderPassRequestList list_;
  int32_t next_id_ = 1;
  testenv::LogCapture log_;
};

TEST_F(SceneHierarchyTest, AParentChainComposesFromTheRootWhateverTheQueueOrder) {
  // A -> B -> C (C the root); queued leaf first, then in two other orders.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    FakeComponent* a = add("A");
    FakeComponent* b = add("B");
    FakeComponent* c = add("C");
    parent(a, b);
    parent(b, c);
    const Matrix local[3] = {translation(1, 0, 0), translation(0, 2, 0), translation(0, 0, 4)};
    FakeComponent* owners[3] = {a, b, c};
    list_.requests.clear();
    for (int k : order) queue(owners[k], local[k]);
    scene_hierarchy_build(&list_);
    const SceneHierarchyNode* node = scene_hierarchy_find(a);
    ASSERT_NE(node, nullptr);
    EXPECT_FLOAT_EQ(node->world.m[3], 1.0f);
    EXPECT_FLOAT_EQ(node->world.m[7], 2.0f);
    EXPECT_FLOAT_EQ(node->world.m[11], 4.0f);
    EXPECT_EQ(node->request_transform->m[11], 4.0f) << "the request's matrix is the world matrix";
    scene_hierarchy_clear();
    TearDown();
    SetUp();
  }
}

TEST_F(SceneHierarchyTest, ACameraLooksAtItsTargetAndKeepsItsPosition) {
  FakeComponent* camera = add("cam", 8);  // the camera row
  FakeComponent* thing = add("thing");
  FakeComponent* other = add("other");
  target(camera, thing);
  target(other, thing);
  queue(camera, translation(0, 0, -10));
  queue(thing, translation(0, 0, 5));
  queue(other, translation(3, 0, 0));
  scene_hierarchy_build(&list_);
  const Matrix& m = final_of(0);
  EXPECT_FLOAT_EQ(m.m[3], 0.0f);
  EXPECT_FLOAT_EQ(m.m[11], -10.0f) << "the position stays";
  // The view looks along +z towards the target: the third column of the camera's
  // world rotation is the unit direction (0, 0, 1).
  EXPECT_NEAR(m.m[2], 0.0f, 1e-5f);
  EXPECT_NEAR(m.m[6], 0.0f, 1e-5f);
  EXPECT_NEAR(m.m[10], 1.0f, 1e-5f);
  // A non-camera keeps its translation and is turned by the inverse look-at.
  const Matrix& o = final_of(2);
  EXPECT_FLOAT_EQ(o.m[3], 3.0f);
  const float length = std::sqrt(o.m[0] * o.m[0] + o.m[4] * o.m[4] + o.m[8] * o.m[8]);
  EXPECT_NEAR(length, 1.0f, 1e-5f) << "a rotation";
  EXPECT_FALSE(o.m[0] == 1.0f && o.m[5] == 1.0f && o.m[10] == 1.0f) << "it was turned";
  EXPECT_FLOAT_EQ(scene_hierarchy_find(camera)->world.m[11], -10.0f) << "the world is not changed by the look-at";
}

// The lines quote a node's name cut with its length, as every message does: a
// name as long as a line can hold made a line of 32 KB at every report.
constexpr const char* kLongNameNote = "... (100,000 characters)";

std::string long_name(char letter) { return std::string(100000, letter); }

TEST_F(SceneHierarchyTest, AParentWithoutRequestIsReportedFirstThenEveryFiftieth) {
  FakeComponent* child = add("child");
  FakeComponent* lonely = add(long_name('l'));
  parent(child, lonely);
  for (int frame = 0; frame < 101; ++frame) {
    list_.requests.clear();
    scene_hierarchy_clear();
    queue(child, translation(1, 1, 1));
    scene_hierarchy_build(&list_);
    EXPECT_FLOAT_EQ(final_of(0).m[3], 1.0f) << "its matrix stays as queued";
  }
  EXPECT_EQ(log_.count("Problematic Parent ID : " + std::to_string(lonely->id)), 3u) << "frames 1, 51 and 101";
  EXPECT_EQ(log_.count(kLongNameNote), 3u);
  EXPECT_LT(log_.text().size(), std::size_t{4096});
}

TEST_F(SceneHierarchyTest, AParentCycleIsCutAndReported) {
  FakeComponent* a = add(long_name('a'));
  FakeComponent* b = add(long_name('b'));
  parent(a, b);
  parent(b, a);
  queue(a, translation(1, 0, 0));
  queue(b, translation(0, 1, 0));
  scene_hierarchy_build(&list_);
  EXPECT_EQ(log_.count("Scene hierarchy cycle"), 1u) << log_.text().substr(0, 2000);
  EXPECT_EQ(log_.count(kLongNameNote), 2u) << "both names, cut";
  EXPECT_LT(log_.text().size(), std::size_t{2048});
  // One of the two was composed with the other, the link closing the cycle was cut.
  const float ax = final_of(0).m[3], ay = final_of(0).m[7], bx = final_of(1).m[3], by = final_of(1).m[7];
  EXPECT_TRUE((ax == 1 && ay == 1 && bx == 0 && by == 1) || (ax == 1 && ay == 0 && bx == 1 && by == 1));
}

// Every node of a large scene finds its parent (and its look-at target) in one
// map of the frame's connections, not by a search of every component: a group
// listed after its 100,000 children, each looking at the last one, places them
// all within a generous bound (the searches took tens of seconds).
TEST_F(SceneHierarchyTest, ALargeSceneFindsEachParentAndTargetOnce) {
  constexpr int kChildren = 100000;
  std::vector<FakeComponent*> children;
  for (int k = 0; k < kChildren; ++k) {
    auto* c = new FakeComponent("c" + std::to_string(k));  // ids of their own, as loaded
    component_add_child_input(c);
    component_add_entity_output(c);
    project_->components->push_back(c);
    queue(c, translation(static_cast<float>(k), 0, 0));
    children.push_back(c);
  }
  FakeComponent* group = add("group");
  queue(group, translation(0, 0, 7));
  for (int k = 0; k < kChildren; ++k) {
    parent(children[k], group);
    if (k + 1 < kChildren) target(children[k], children.back());
  }
  const double start = testenv::thread_cpu_seconds();
  scene_hierarchy_build(&list_);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0, "the build"));
  for (size_t k : {size_t{0}, size_t{1}, children.size() - 1}) {
    const SceneHierarchyNode* node = scene_hierarchy_find(children[k]);
    ASSERT_NE(node, nullptr);
    EXPECT_FLOAT_EQ(node->world.m[3], static_cast<float>(k)) << k;
    EXPECT_FLOAT_EQ(node->world.m[11], 7.0f) << k << ": composed with the group";
    const Matrix& m = final_of(k);
    const bool turned = !(m.m[0] == 1.0f && m.m[5] == 1.0f && m.m[10] == 1.0f);
    EXPECT_EQ(turned, k + 1 < children.size()) << k << ": turned towards the last child";
  }
  EXPECT_EQ(log_.count("Problematic"), 0u) << log_.text();
}

// A chain of parents as long as a project can hold (each a small node) is placed
// with the walk's own stack: the recursive walk ended the program with SIGSEGV
// from a depth of about 50,000.
TEST_F(SceneHierarchyTest, ALongChainOfParentsIsPlacedWithoutRecursion) {
  constexpr int kDepth = 200000;
  std::vector<FakeComponent*> chain;
  for (int k = 0; k < kDepth; ++k) {
    auto* c = new FakeComponent("c" + std::to_string(k));
    component_add_child_input(c);
    component_add_entity_output(c);
    project_->components->push_back(c);
    queue(c, translation(1, 0, 0));
    if (!chain.empty()) parent(c, chain.back());
    chain.push_back(c);
  }
  scene_hierarchy_build(&list_);
  for (int k : {0, 1, kDepth / 2, kDepth - 1}) {
    const SceneHierarchyNode* node = scene_hierarchy_find(chain[static_cast<size_t>(k)]);
    ASSERT_NE(node, nullptr);
    EXPECT_FLOAT_EQ(node->world.m[3], static_cast<float>(k + 1)) << k;
  }
  EXPECT_EQ(log_.count("Problematic"), 0u);
}

TEST_F(SceneHierarchyTest, TagsGetIndicesAndMasksAndMoreThan32AreWarned) {
  FakeComponent* c = add("tagged");
  for (int count : {32, 33}) {
    SCOPED_TRACE(count);
    log_.clear();
    c->tags.clear();
    for (int i = 0; i < count; ++i) c->tags.push_back("t" + std::to_string(i));
    component_tags_set(gather_engine_component_tags());
    EXPECT_EQ(component_tags().size(), static_cast<std::size_t>(count));
    EXPECT_EQ(log_.count("More than 32 tags present"), count > 32 ? 1u : 0u);
    FakeComponent probe("probe");
    probe.tags = {"t5"};
    EXPECT_EQ(component_tag_mask(&probe), 1u << (component_tags().at("t5") & 31));
  }
  FakeComponent untagged("untagged");
  EXPECT_EQ(component_tag_mask(&untagged), 0u);
  untagged.tags = {"never seen"};
  EXPECT_EQ(component_tag_mask(&untagged), 1u) << "an unknown name takes bit 0";
  EXPECT_EQ(component_tags().at("never seen"), 0);
  EXPECT_EQ(component_tags_copy(&untagged), std::vector<std::string>{"never seen"});
}

// Indices follow the first appearance of each name (components in list order,
// each one's tags in order), so a project gives the same bits at every load
// whatever the names, and a tag added on a new component moves no other.
TEST_F(SceneHierarchyTest, TagIndicesFollowTheFirstAppearanceOfEachName) {
  FakeComponent* first = add("first");
  FakeComponent* second = add("second");
  for (int i = 0; i < 24; ++i) (i % 2 ? second : first)->tags.push_back("tag" + std::to_string(23 - i));
  second->tags.push_back("tag23");  // seen before on `first`
  std::vector<std::string> order;
  for (const FakeComponent* c : {first, second}) {
    for (const std::string& t : c->tags) {
      if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
    }
  }
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    component_tags_set(gather_engine_component_tags());
    ASSERT_EQ(component_tags().size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(component_tags().at(order[i]), static_cast<int32_t>(i));
  }
  FakeComponent* late = add("late");
  late->tags = {"new", "tag0"};
  component_tags_set(gather_engine_component_tags());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(component_tags().at(order[i]), static_cast<int32_t>(i));
  EXPECT_EQ(component_tags().at("new"), static_cast<int32_t>(order.size()));
  EXPECT_EQ(component_tag_mask(late), (1u << order.size()) | (1u << component_tags().at("tag0")));
}

// A project's tag map is gathered when its components or their tags change, not
// at every frame, and a draw finds its component's mask by the component: a node
// carrying 2,500,000 tags once cost every frame a gathering of them all and every
// draw a look-up of each. Each component list keeps its own map, so two projects
// rendered in turn gather nothing again.
TEST_F(SceneHierarchyTest, TheTagMapIsGatheredWhenTagsChangeAndAMaskIsFoundByItsComponent) {
  constexpr int kTags = 2'500'000;
  FakeComponent* crowded = add("crowded");
  crowded->tags.reserve(kTags);
  for (int i = 0; i < kTags; ++i) crowded->tags.push_back("t" + std::to_string(i));
  FakeComponent* glass = add("glass");
  glass->tags = {"t5", "glass"};
  Project* other = project_create("other");
  project_list().push_back(other);
  project_set_current(other);
  auto* lone = new FakeComponent("lone");
  lone->tags = {"solo"};
  other->components->push_back(lone);
  project_set_current(project_);
  component_tags_refresh();  // the first gathering of each list
  project_set_current(other);
  component_tags_refresh();

  const double start = testenv::thread_cpu_seconds();
  uint32_t crowded_mask = 0, glass_mask = 0;
  for (int frame = 0; frame < 50; ++frame) {
    project_set_current(project_);
    component_tags_refresh();
    ASSERT_EQ(component_tags().size(), static_cast<std::size_t>(kTags + 1));
    for (int draw = 0; draw < 1000; ++draw) {
      crowded_mask |= component_tag_mask(crowded);
      glass_mask |= component_tag_mask(glass);
    }
    EXPECT_TRUE(component_has_tag(crowded, "t" + std::to_string(kTags - 1 - frame)));
    project_set_current(other);
    component_tags_refresh();
    ASSERT_EQ(component_tags().size(), 1u);
    EXPECT_EQ(component_tag_mask(lone), 1u);
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0,
                                   "50 frames of two projects, a thousand draws of each node"));
  project_set_current(project_);
  component_tags_refresh();
  EXPECT_EQ(crowded_mask, 0xffffffffu);
  EXPECT_EQ(glass_mask, (1u << 5) | (1u << (kTags & 31)));
  EXPECT_TRUE(component_has_tag(glass, "glass"));
  EXPECT_FALSE(component_has_tag(glass, "t6"));
  // A name that joined the map late shares index 0 with "t0", and is not taken for it.
  EXPECT_EQ(tag_name_mask("late"), 1u);
  EXPECT_FALSE(component_has_tag(crowded, "late"));
  EXPECT_TRUE(component_has_tag(crowded, "t0"));

  // An edit in place is seen once told, and so is a new component.
  glass->tags = {"clear"};
  component_tags_edited();
  EXPECT_TRUE(component_has_tag(glass, "clear")) << "told, before the next refresh";
  EXPECT_FALSE(component_has_tag(glass, "t5"));
  component_tags_refresh();
  EXPECT_EQ(component_tags().at("clear"), kTags);
  EXPECT_EQ(component_tags().count("glass"), 0u);
  EXPECT_TRUE(component_has_tag(glass, "clear"));
  EXPECT_EQ(component_tag_mask(glass), 1u << (kTags & 31));
  FakeComponent* late = add("late");
  late->tags = {"new"};
  component_tags_refresh();
  EXPECT_EQ(component_tags().at("new"), kTags + 1);
  EXPECT_EQ(component_tag_mask(late), 1u << ((kTags + 1) & 31));
  // A component deleted and another made before the next refresh, likely at the
  // deleted one's address: the new one is answered with its own tags.
  std::erase(*project_->components, glass);
  delete glass;
  FakeComponent* after = add("after");
  after->tags = {"t7"};
  EXPECT_EQ(component_tag_mask(after), 1u << 7);
  EXPECT_TRUE(component_has_tag(after, "t7"));
  EXPECT_FALSE(component_has_tag(after, "clear"));
  delete lone;
  other->components->clear();
}

}  // namespace
