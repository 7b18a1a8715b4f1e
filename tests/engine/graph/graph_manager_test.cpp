#include <gtest/gtest.h>

#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "fake_nodes.h"

namespace {

using fake::FakeNode;

class GraphManagerTest : public fake::GraphFixture {
 protected:
  void connect(FakeNode* from, FakeNode* to, const char* pin = "in") {
    ASSERT_TRUE(to->ConnectInput(pin, from->out->id));
  }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }
  std::vector<std::string> processed() {
    std::vector<std::string> out;
    for (const auto& e : fake::events()) {
      if (e.rfind("process:", 0) == 0) out.push_back(e.substr(8));
    }
    return out;
  }
};

TEST_F(GraphManagerTest, UpstreamFirstAndOncePerStamp) {
  FakeNode* source = make(fake::kValueRow, "source");  // skips per-frame updates itself
  FakeNode* left = make(fake::kPostRow, "left");
  FakeNode* right = make(fake::kPostRow, "right");
  FakeNode* idle = make(fake::kValueRow, "idle");  // skips and nobody needs it
  connect(source, left);
  connect(source, right);
  Timestep ts{1.5f, 0.25f, false};
  graph_update_pass(nullptr, ts);
  EXPECT_EQ(processed(), (std::vector<std::string>{"source", "left", "right"}));
  EXPECT_EQ(source->frame_stamp, 1);
  EXPECT_EQ(idle->frame_stamp, 0);
  EXPECT_FLOAT_EQ(left->last_timestep.time, 1.5f);

  // The same stamp again processes nothing.
  process_engine_component(nullptr, left, ts, 1);
  EXPECT_EQ(source->process_count, 1);
  graph_update_pass(nullptr, ts);
  EXPECT_EQ(source->process_count, 2);
  EXPECT_EQ(left->process_count, 2);
  EXPECT_EQ(frame_stamp_current(), 2);
}

TEST_F(GraphManagerTest, LongChainsAreWalkedWithoutRecursion) {
  std::vector<FakeNode*> chain;
  for (int i = 0; i < 20000; ++i) {
    chain.push_back(make(fake::kValueRow, "n" + std::to_string(i)));
    if (i > 0) connect(chain[i - 1], chain[i]);
  }
  FakeNode* sink = make(fake::kPostRow, "sink");
  connect(chain.back(), sink);
  fake::events().clear();
  graph_update_pass(nullptr, {});
  ASSERT_EQ(processed().size(), 20001u);
  EXPECT_EQ(processed().front(), "n0");
  EXPECT_EQ(processed().back(), "sink");
}

TEST_F(GraphManagerTest, CyclesAreReportedOnceAndTheFrameStillRuns) {
  FakeNode* a = make(fake::kPostRow, "a");
  FakeNode* b = make(fake::kValueRow, "b");
  FakeNode* self = make(fake::kPostRow, "self");
  connect(a, b);
  connect(b, a);
  connect(self, self);
  for (int frame = 0; frame < 3; ++frame) {
    graph_update_pass(nullptr, {});
  }
  EXPECT_EQ(a->process_count, 3);
  EXPECT_EQ(b->process_count, 3);
  EXPECT_EQ(self->process_count, 3);
  std::string log = log_text();
  size_t first = log.find("Cycle in graph: component " + std::to_string(a->id) + " <a>");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Cycle in graph: component " + std::to_string(a->id) + " <a>", first + 1), std::string::npos);
  EXPECT_NE(log.find("<self> is upstream of itself"), std::string::npos);
  EXPECT_EQ(count_of(log, "Cycle in graph"), 2u) << "one line per cycle over three frames:\n" << log;
}

TEST_F(GraphManagerTest, ValueInputsCopyByMaskAndNotify) {
  struct Case {
    std::vector<float> value;
    int32_t mask;
    std::vector<float> expected;  // x, y, z after the copy (from 9, 9, 9)
    bool notified;
  };
  const Case cases[] = {
      {{1, 2}, 5, {1, 9, 9}, true},        // two floats, mask x|z: only x exists
      {{1, 2, 3}, 7, {1, 2, 3}, true},
      {{1, 2, 3}, 2, {9, 2, 9}, true},
      {{1, 2, 3, 4}, 7, {9, 9, 9}, true},  // four floats: nothing copied, still notified
      {{}, 7, {9, 9, 9}, true},
  };
  for (const Case& tc : cases) {
    fake::events().clear();
    FakeNode* source = make(fake::kValueRow, "src");
    FakeNode* consumer = make(fake::kPostRow, "dst");
    consumer->offset.graph_exposed = true;
    consumer->OnCvarExposureChanged(&consumer->offset);
    ASSERT_TRUE(consumer->ConnectInput("offset", source->out->id));
    source->value.value = tc.value;
    source->value.mask = tc.mask;
    consumer->offset.value[0] = consumer->offset.value[1] = consumer->offset.value[2] = 9;
    graph_update_pass(nullptr, {});
    EXPECT_EQ((std::vector<float>{consumer->offset.value[0], consumer->offset.value[1], consumer->offset.value[2]}),
              tc.expected);
    EXPECT_EQ(fake::count_events("changed:dst:offset"), tc.notified ? 1u : 0u);
    fake::delete_components(project_);
  }
}

TEST_F(GraphManagerTest, ARecordOfAnotherTypeOnAValueInputChangesNothing) {
  FakeNode* source = make(fake::kValueRow, "src");
  FakeNode* consumer = make(fake::kPostRow, "dst");
  consumer->amount.graph_exposed = true;
  consumer->OnCvarExposureChanged(&consumer->amount);
  consumer->ConnectInput("amount", source->out->id);
  TextureResource texture;
  source->out->record = &texture;
  consumer->amount.value[0] = 4;
  graph_update_pass(nullptr, {});
  EXPECT_FLOAT_EQ(consumer->amount.value[0], 4);
  EXPECT_EQ(fake::count_events("changed:dst:amount"), 0u);
  source->out->record = nullptr;
  graph_update_pass(nullptr, {});
  EXPECT_EQ(consumer->process_count, 2);
}

TEST_F(GraphManagerTest, ReplacedResourcesAreReboundOnce) {
  FakeNode* source = make(fake::kMaterialRow, "mat");
  FakeNode* consumer = make(fake::kPostRow, "dst");
  TextureResource old_texture, new_texture;
  old_texture.name = "old";
  new_texture.name = "new";
  registry_insert("old", &old_texture);
  consumer->source.text = "old";
  consumer->source.graph_exposed = true;
  consumer->OnCvarExposureChanged(&consumer->source);
  ASSERT_EQ(consumer->inputs.back()->accepted_types, (std::vector<int32_t>{ResourceType::Texture}));
  consumer->ConnectInput("source", source->out->id);
  source->out->record = &new_texture;
  for (int i = 0; i < 3; ++i) graph_update_pass(nullptr, {});
  EXPECT_EQ(consumer->source.text, "new");
  EXPECT_EQ(fake::count_events("replaced:dst:source:old:new"), 1u);
  EXPECT_EQ(fake::count_events("changed:dst:source"), 1u);

  // An old name that is not registered gives a null old record.
  TextureResource third;
  third.name = "third";
  source->out->record = &third;
  graph_update_pass(nullptr, {});
  EXPECT_EQ(fake::count_events("replaced:dst:source:null:third"), 1u);
  EXPECT_NE(log_text().find("Resource <new> not found"), std::string::npos);
}

TEST_F(GraphManagerTest, ResolutionConfiguresUpstreamFirstAndSurvivesCycles) {
  FakeNode* a = make(fake::kValueRow, "a");
  FakeNode* b = make(fake::kValueRow, "b");
  FakeNode* c = make(fake::kValueRow, "c");
  connect(a, b);
  connect(b, a);
  c->ConnectInput("in", 987654);  // no such output
  ComponentVariablesMap none;
  for (EngineComponent* x : components()) resolve_for_component(x, none);
  EXPECT_EQ(fake::events(), (std::vector<std::string>{"refresh:b", "configured:b", "refresh:a", "configured:a",
                                                      "refresh:c", "configured:c"}));
  for (EngineComponent* x : components()) EXPECT_EQ(x->load_state, kComponentReady);
  std::string log = log_text();
  EXPECT_NE(log.find("    Missing dependency component"), std::string::npos);
  EXPECT_NE(log.find("Cycle in graph: component " + std::to_string(b->id) + " <b> needs " + std::to_string(a->id)),
            std::string::npos);
  EXPECT_NE(log.find("Resolving dependencies for " + std::to_string(a->id) + " : <a> done. Loading configuration"),
            std::string::npos);
}

TEST_F(GraphManagerTest, ResolutionReportsACycleOnceForTheRunAndConfiguresEveryComponentOnce) {
  // b needs a (through two pins), c needs b, a needs c: the walk from a comes back
  // to a twice. d hangs off the cycle.
  FakeNode* a = make(fake::kValueRow, "a");
  FakeNode* b = make(fake::kValueRow, "b");
  FakeNode* c = make(fake::kValueRow, "c");
  FakeNode* d = make(fake::kValueRow, "d");
  component_add_input(b, "second", {ResourceType::Value}, 1);
  connect(a, b);
  connect(a, b, "second");
  connect(b, c);
  connect(c, a);
  connect(a, d);
  ComponentVariablesMap none;
  // Three loads of the same graph (a reload resolves the components again).
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    fake::events().clear();
    for (EngineComponent* x : components()) x->load_state = kComponentNew;
    for (EngineComponent* x : components()) resolve_for_component(x, none);
    EXPECT_EQ(fake::events(), (std::vector<std::string>{"refresh:b", "configured:b", "refresh:c", "configured:c",
                                                        "refresh:a", "configured:a", "refresh:d", "configured:d"}));
    for (EngineComponent* x : components()) EXPECT_EQ(x->load_state, kComponentReady) << x->name;
  }
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "Cycle in graph"), 1u) << log;
  EXPECT_NE(log.find("Cycle in graph: component " + std::to_string(b->id) + " <b> needs " + std::to_string(a->id)),
            std::string::npos)
      << log;
}

TEST_F(GraphManagerTest, RegistryEventsReachTheComponentsNamingTheRecord) {
  FakeNode* user = make(fake::kPostRow, "user");
  FakeNode* other = make(fake::kPostRow, "other");
  user->source.text = "tex";
  other->source.text = "texture";
  TextureResource tex, replacement;
  tex.name = "tex";
  replacement.name = "tex2";
  registry_add_modified_listener(current_registry(), &graph_manager());
  registry_add_replaced_listener(current_registry(), &graph_manager());
  registry_notify_modified(current_registry(), &tex);
  registry_notify_replaced(current_registry(), &tex, &replacement);
  EXPECT_EQ(fake::events(), (std::vector<std::string>{"changed:user:source", "replaced:user:source:tex:tex2"}));
  EXPECT_EQ(user->source.text, "tex");
}

TEST_F(GraphManagerTest, NotifyOutputConsumersOncePerConsumingPin) {
  FakeNode* source = make(fake::kValueRow, "src");
  FakeNode* consumer = make(fake::kPostRow, "dst");
  component_add_input(consumer, "second", {ResourceType::Value}, 1);
  consumer->ConnectInput("in", source->out->id);
  consumer->ConnectInput("second", source->out->id);
  notify_output_consumers(source->out->id);
  EXPECT_EQ(fake::count_events("input:dst"), 2u);
  EXPECT_EQ(fake::count_events("input:src"), 0u);
}

TEST_F(GraphManagerTest, StatusReportsGoToEveryListenerInOrder) {
  struct Listener : ComponentStatusListener {
    std::vector<std::string>* log;
    std::string tag;
    void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
      log->push_back(tag + ":" + std::to_string(uuid) + ":" + std::to_string(status) + ":" + text);
    }
  };
  std::vector<std::string> got;
  Listener first, second;
  first.log = second.log = &got;
  first.tag = "1";
  second.tag = "2";
  component_status_listener_add(&first);
  component_status_listener_add(&second);
  FakeNode* c = make(fake::kValueRow, "c");
  component_status_notify(c, 2, "chain failed");
  std::string u = std::to_string(c->uuid);
  EXPECT_EQ(got, (std::vector<std::string>{"1:" + u + ":2:chain failed", "2:" + u + ":2:chain failed"}));
}

TEST_F(GraphManagerTest, ParentChainsAndDownstreamWalksStopAtLoops) {
  FakeNode* a = make(fake::kNullRow, "a");
  FakeNode* b = make(fake::kNullRow, "b");
  FakeNode* c = make(fake::kNullRow, "c");
  b->parent_id = a->id;
  c->parent_id = b->id;
  EXPECT_EQ(component_parent_chain(c), (std::vector<EngineComponent*>{b, a}));
  a->parent_id = c->id;
  EXPECT_EQ(component_parent_chain(c), (std::vector<EngineComponent*>{b, a}));
  EXPECT_NE(log_text().find("Parent cycle in graph"), std::string::npos);

  connect(a, b);
  connect(b, c);
  connect(c, a);
  EXPECT_EQ(component_downstream(a), (std::vector<EngineComponent*>{b, c}));
}

}  // namespace
