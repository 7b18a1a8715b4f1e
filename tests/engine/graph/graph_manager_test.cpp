#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/cvar_json.h"
#include "engine/graph/downstream_walk.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resource_registry.h"
#include "fake_nodes.h"
#include "support/project_test_util.h"
#include "support/test_env.h"
#include "support/thread_time.h"

namespace {

using fake::FakeNode;
using testenv::count_of;

class GraphManagerTest : public fake::GraphFixture {
 protected:
  void connect(FakeNode* from, FakeNode* to, const char* pin = "in") {
    ASSERT_TRUE(to->ConnectInput(pin, from->out->id));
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

// The owner of a linked parameter is told when a copy changed it, and only then:
// a value that stays put from frame to frame costs its owner nothing, a NaN made
// finite is the same value every frame.
TEST_F(GraphManagerTest, ValueInputsCopyByMaskAndNotify) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> value;
    int32_t mask;
    std::vector<float> expected;  // x, y, z after the copy (from 9, 9, 9)
    bool notified;
  };
  const Case cases[] = {
      {{1, 2}, 5, {1, 9, 9}, true},         // two floats, mask x|z: only x exists
      {{1, 2, 3}, 7, {1, 2, 3}, true},      // all three
      {{1, 2, 3}, 2, {9, 2, 9}, true},      // y alone
      {{1, 2, 3, 4}, 7, {9, 9, 9}, false},  // four floats: nothing copied, nobody told
      {{}, 7, {9, 9, 9}, false},            // none: the same
      {{9, 9, 9}, 7, {9, 9, 9}, false},     // copied, the same value: nobody told
      {{9, 4, 9}, 5, {9, 9, 9}, false},     // the changed component is masked out
      {{nan, 2, 9}, 7, {0, 2, 9}, true},    // made finite (the default) where it is stored
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.value) + " mask " + std::to_string(tc.mask));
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
    // The next frame copies the same value again: nobody is told.
    fake::events().clear();
    graph_update_pass(nullptr, {});
    EXPECT_EQ(fake::count_events("changed:dst:offset"), 0u) << "a copy that changed nothing";
    EXPECT_EQ(consumer->process_count, 2);
    graphtest::delete_components(project_);
  }
}

// A node whose parameter callback reshapes its own inputs, as nodes with dynamic
// pins do: when the trigger parameter is first notified it removes the inputs of
// the listed names and adds `added` unbound inputs (enough to make the input list
// grow its storage). Removed pins are kept alive until the node goes, so a copy
// that still reaches one shows up as a wrong value, not as a crash.
class ReshapingNode : public FakeNode {
 public:
  explicit ReshapingNode(const std::string& node_name) : FakeNode(fake::kPostRow, node_name, false, true) {}
  ~ReshapingNode() override {
    for (InputPin* pin : removed) delete pin;
  }
  void OnCvarChanged(Cvar* cvar) override {
    FakeNode::OnCvarChanged(cvar);
    if (cvar != trigger || reshaped) return;
    reshaped = true;
    for (const std::string& gone : remove) {
      for (std::vector<InputPin*>* list : {&static_inputs, &dynamic_inputs}) {
        auto it = std::find_if(list->begin(), list->end(), [&](InputPin* pin) { return pin->name == gone; });
        if (it == list->end()) continue;
        removed.push_back(*it);
        list->erase(it);
      }
    }
    for (int i = 0; i < added; ++i) dynamic_inputs.push_back(new InputPin("extra", {ResourceType::Value}, 1));
    component_lists_rebuild(this);
  }

  Cvar* trigger = nullptr;
  std::vector<std::string> remove;
  int added = 0;
  bool reshaped = false;
  std::vector<InputPin*> removed;
};

TEST_F(GraphManagerTest, InputsAddedOrRemovedByCallbacksDuringTheCopyAreHandledSafely) {
  struct Case {
    const char* what;
    const char* trigger;                 // amount, offset or tint
    std::vector<std::string> remove;     // inputs that go when the trigger is notified
    int added;
    float amount, offset, tint;          // x of each after the pass (9: not copied)
  };
  // amount <- 1, offset <- 2, tint <- 3 then 4 (two connections, the later wins).
  const Case cases[] = {
      {"a later input removed while the list grows", "amount", {"tint"}, 64, 1, 2, 9},
      {"an earlier input removed", "amount", {"in"}, 0, 1, 2, 4},
      {"the input just copied removed", "offset", {"offset"}, 0, 1, 2, 4},
      {"the input being copied removed after its first connection", "tint", {"tint"}, 0, 1, 2, 3},
      {"only inputs added", "amount", {}, 64, 1, 2, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    fake::events().clear();
    auto* node = new ReshapingNode("node");
    components().push_back(node);
    graph_structure_changed();
    Cvar* cvars[] = {&node->amount, &node->offset, &node->tint};
    const char* names[] = {"amount", "offset", "tint"};
    std::vector<FakeNode*> sources;
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) {
      sources.push_back(make(fake::kValueRow, "src" + std::to_string(static_cast<int>(v))));
      sources.back()->value.value = {v, v, v};
      sources.back()->value.mask = 7;
      sources.back()->editor_y = v;  // keeps the two tint connections in this order
    }
    for (int i = 0; i < 3; ++i) {
      cvars[i]->graph_exposed = true;
      node->OnCvarExposureChanged(cvars[i]);
      cvars[i]->value[0] = 9;
      if (std::string(tc.trigger) == names[i]) node->trigger = cvars[i];
    }
    node->remove = tc.remove;
    node->added = tc.added;
    ASSERT_TRUE(node->ConnectInput("amount", sources[0]->out->id));
    ASSERT_TRUE(node->ConnectInput("offset", sources[1]->out->id));
    ASSERT_TRUE(node->ConnectInput("tint", sources[2]->out->id));
    ASSERT_TRUE(node->ConnectInput("tint", sources[3]->out->id));
    const size_t inputs_before = node->inputs.size();

    graph_update_pass(nullptr, {});
    EXPECT_TRUE(node->reshaped);
    EXPECT_EQ(node->inputs.size(), inputs_before - tc.remove.size() + tc.added);
    EXPECT_FLOAT_EQ(node->amount.value[0], tc.amount);
    EXPECT_FLOAT_EQ(node->offset.value[0], tc.offset);
    EXPECT_FLOAT_EQ(node->tint.value[0], tc.tint);
    EXPECT_EQ(node->process_count, 1);

    // The next pass copies what is still connected and nothing else.
    for (Cvar* cvar : cvars) cvar->value[0] = 9;
    graph_update_pass(nullptr, {});
    auto kept = [&](const char* input) {
      return std::find(tc.remove.begin(), tc.remove.end(), input) == tc.remove.end();
    };
    EXPECT_FLOAT_EQ(node->amount.value[0], kept("amount") ? 1 : 9);
    EXPECT_FLOAT_EQ(node->offset.value[0], kept("offset") ? 2 : 9);
    EXPECT_FLOAT_EQ(node->tint.value[0], kept("tint") ? 4 : 9);
    EXPECT_EQ(node->process_count, 2);
    graphtest::delete_components(project_);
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

// A registry's change is told to the parameters that name the record when it
// comes, found through the index of the parameters by the name they hold (not a
// walk of every component's parameters). Each step changes what names the record
// in one of the ways a parameter's text, type, tree or component changes; the
// next event reaches exactly the parameters naming it then, in list order, and
// nothing of a component deleted or of another project.
TEST_F(GraphManagerTest, RegistryEventsReachWhatNamesTheRecordAfterEveryKindOfChange) {
  registry_add_modified_listener(current_registry(), &graph_manager());
  registry_add_replaced_listener(current_registry(), &graph_manager());
  TextureResource tex, replacement;
  tex.name = "tex";
  replacement.name = "new";
  registry_insert("tex", &tex);
  FakeNode* a = make(fake::kPostRow, "a");
  FakeNode* b = make(fake::kPostRow, "b");
  FakeNode* c = make(fake::kPostRow, "c");
  FakeNode* d = make(fake::kValueRow, "d");
  Project* other = project_create("other");
  project_list().push_back(other);
  auto* elsewhere = static_cast<FakeNode*>(node_type_create(fake::kPostRow, "elsewhere"));
  other->components->push_back(elsewhere);
  elsewhere->source.text = "tex";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> told;
    Resource* replaced_by = nullptr;  // the event: a replacement by it, else a modification
  };
  const Step steps[] = {
      {"names given in another order than the list's",
       [&] {
         c->source.text = "tex";
         b->source.text = "texture";
         a->source.text = "tex";
       },
       {"changed:a:source", "changed:c:source"}},
      {"a name taken away, one given",
       [&] {
         a->source.text.clear();
         b->source.text = "tex";
       },
       {"changed:b:source", "changed:c:source"}},
      {"a name typed where it lies",
       [&] {
         a->source.text.edit([](std::string& text) {
           text = "te";
           text += "x";
           return true;
         });
       },
       {"changed:a:source", "changed:b:source", "changed:c:source"}},
      {"names loaded from a component's parameters",
       [&] {
         ASSERT_NE(CvarTreeFromJson(
                       R"({"branch_name": "d", "variables": [{"name": "source", "type": 10,
                           "value": {"resource_name": "tex", "resource_type": 15}}]})",
                       kCvarGiven, &d->root),
                   nullptr);
         ASSERT_NE(CvarTreeFromJson(
                       R"({"branch_name": "b", "variables": [{"name": "source", "type": 10,
                           "value": {"resource_name": "other", "resource_type": 15}}]})",
                       kCvarGiven, &b->root),
                   nullptr);
       },
       {"changed:a:source", "changed:c:source", "changed:d:source"}},
      {"a parameter the load made that names the record, in a branch of its own",
       [&] {
         ASSERT_NE(CvarTreeFromJson(
                       R"({"branch_name": "b", "children": [{"branch_name": "loaded", "variables": [{"name": "made",
                           "type": 10, "value": {"resource_name": "tex", "resource_type": 15}}]}]})",
                       kCvarGiven, &b->root),
                   nullptr);
       },
       {"changed:a:source", "changed:b:made", "changed:c:source", "changed:d:source"}},
      {"a parameter declared again as another type",
       [&] { CvarTreeRegisterFloat(&a->source, "source", 0.0f, 0.0f, 1.0f, kCvarGiven, &a->root); },
       {"changed:b:made", "changed:c:source", "changed:d:source"}},
      {"the loaded parameter pruned with its branch, a parameter taken out of its tree",
       [&] {
         CvarTreePruneUndeclared(&b->root);
         CvarTreeNodeDetachIf(&c->root, [&](const Cvar* p) { return p == &c->source; });
       },
       {"changed:d:source"}},
      {"a component deleted",
       [&] {
         b->source.text = "tex";
         ComponentList& list = components();
         list.erase(std::find(list.begin(), list.end(), d));
         delete d;
         graph_structure_changed();
       },
       {"changed:b:source"}},
      {"the record renamed: what names it by the new name",
       [&] {
         resource_publish_name(&tex, "renamed");
         b->source.text = "renamed";
       },
       {"changed:b:source"}},
      {"the record replaced", [&] {}, {"replaced:b:source:renamed:new"}, &replacement},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    fake::events().clear();
    if (step.replaced_by) {
      registry_notify_replaced(current_registry(), &tex, step.replaced_by);
    } else {
      registry_notify_modified(current_registry(), &tex);
    }
    EXPECT_EQ(fake::events(), step.told);
    EXPECT_EQ(components_naming_resource(tex.name).size(), step.told.size());
  }
  // The other project's component is told once its project is current.
  project_set_current(other);
  elsewhere->source.text = "renamed";
  fake::events().clear();
  graph_manager().OnResourceModified(&tex);
  EXPECT_EQ(fake::events(), (std::vector<std::string>{"changed:elsewhere:source"}));
}

// A load of many nodes that each tell of their own record (a material node's
// record at its configuration and its first frame): each event costs the
// parameters naming that record, not a walk of every component's parameters
// (which made such a load cost the nodes squared).
TEST_F(GraphManagerTest, EachRecordsEventCostsTheParametersNamingItNotTheProject) {
  constexpr int kCount = 20000;
  registry_add_modified_listener(current_registry(), &graph_manager());
  std::vector<std::unique_ptr<TextureResource>> records;
  for (int k = 0; k < kCount; ++k) {
    FakeNode* node = make(fake::kPostRow, "n" + std::to_string(k));
    records.push_back(std::make_unique<TextureResource>());
    records.back()->name = "record " + std::to_string(k);
    // Every second node names its own record, the others none (an empty name, as
    // a texture slot left empty is: every one of them holds the same name).
    if (k % 2 == 0) node->source.text = records.back()->name;
  }
  fake::events().clear();
  const double start = testenv::thread_cpu_seconds();
  for (const auto& record : records) registry_notify_modified(current_registry(), record.get());
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 10.0, "20,000 records' events"));
  ASSERT_EQ(fake::events().size(), static_cast<size_t>(kCount / 2));
  EXPECT_EQ(fake::events().front(), "changed:n0:source");
  EXPECT_EQ(fake::events().back(), "changed:n" + std::to_string(kCount - 2) + ":source");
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

// A node that relays what it is told, as a multiplexer or a value node does: told
// on its input, it tells its own consumers. It notes which outputs each telling
// named.
class RelayNode : public FakeNode {
 public:
  explicit RelayNode(const std::string& node_name) : FakeNode(fake::kPostRow, node_name, false, false) {}
  void OnInputChanged(int pin) override {
    FakeNode::OnInputChanged(pin);
    const std::span<const int32_t> outputs = notified_outputs(this, pin);
    heard.emplace_back(outputs.begin(), outputs.end());
    if (when_told) when_told();
    notify_output_consumers(out->id);
  }
  std::vector<std::vector<int32_t>> heard;
  std::function<void()> when_told;
};

// A change reaches each consumer at most once, however many paths lead to it, and
// a consumer is told only after every relay upstream of it in this change has
// done its work, whatever the list's order. Where relays fork and join (each
// layer's two relays list both of the layer before), a change told once per path
// doubled with every layer: 2^30 calls at 30 layers.
TEST_F(GraphManagerTest, AChangeReachesEachConsumerOnceAfterEveryRelayUpstreamOfIt) {
  // What the first node told does to "v", which waits to be told of the same change.
  enum class Act { kNothing, kDeletes, kUnlinks };
  struct Case {
    const char* what;
    std::vector<std::string> nodes;                          // in list order; the first is the source
    std::vector<std::pair<std::string, std::string>> links;  // from, to (to's "in")
    std::vector<std::string> told;                           // the tellings, in order
    Act act = Act::kNothing;
  };
  std::vector<Case> cases = {
      {"a short and a long path meet; the sink comes first in the list",
       {"src", "sink", "r1", "r2", "r3"},
       {{"src", "sink"}, {"src", "r1"}, {"r1", "r2"}, {"r2", "r3"}, {"r3", "sink"}},
       {"r1", "r2", "r3", "sink"}},
      {"two relays of one output, one feeding the other",
       {"src", "b", "a"},
       {{"src", "b"}, {"src", "a"}, {"a", "b"}},
       {"a", "b"}},
      {"a loop of relays is told round once",
       {"src", "a", "b", "c"},
       {{"src", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}},
       {"a", "b", "c"}},
      {"a relay listing its own output", {"src", "self"}, {{"src", "self"}, {"self", "self"}}, {"self"}},
      {"a waiting consumer deleted by the one told before it",
       {"src", "a", "v", "w"},
       {{"src", "a"}, {"src", "v"}, {"v", "w"}},
       {"a"},
       Act::kDeletes},
      {"a waiting consumer unlinked by the one told before it",
       {"src", "a", "v", "w"},
       {{"src", "a"}, {"src", "v"}, {"v", "w"}},
       {"a"},
       Act::kUnlinks},
  };
  // The diamond of relays, 30 layers deep, and a sink listing both of the last.
  Case diamond{"30 layers of two relays each listing both of the layer before", {"src"}, {}, {}};
  constexpr int kLayers = 30;
  for (int layer = 0; layer < kLayers; ++layer) {
    for (const char* side : {"a", "b"}) {
      const std::string name = side + std::to_string(layer);
      diamond.nodes.push_back(name);
      diamond.told.push_back(name);
      if (layer == 0) {
        diamond.links.emplace_back("src", name);
      } else {
        for (const char* before : {"a", "b"}) diamond.links.emplace_back(before + std::to_string(layer - 1), name);
      }
    }
  }
  diamond.nodes.push_back("sink");
  diamond.told.push_back("sink");
  for (const char* before : {"a", "b"}) diamond.links.emplace_back(before + std::to_string(kLayers - 1), "sink");
  cases.push_back(diamond);
  // Relays of one source whose outputs one input lists (a multiplexer's
  // candidates, a group's children, the scene player's lights): the sink, first
  // in the list, is told once, after all of them, and hears each output once.
  Case fan_in{"2000 relays of one source into one input", {"src", "sink"}, {}, {}};
  constexpr int kRelays = 2000;
  for (int k = 0; k < kRelays; ++k) {
    const std::string name = "r" + std::to_string(k);
    fan_in.nodes.push_back(name);
    fan_in.told.push_back(name);
    fan_in.links.emplace_back("src", name);
    fan_in.links.emplace_back(name, "sink");
  }
  fan_in.told.push_back("sink");
  cases.push_back(fan_in);

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::map<std::string, RelayNode*> made;
    for (const std::string& name : tc.nodes) {
      auto* node = new RelayNode(name);
      components().push_back(node);
      made[name] = node;
    }
    graph_structure_changed();
    for (const auto& [from, to] : tc.links) ASSERT_TRUE(made[to]->ConnectInput("in", made[from]->out->id));
    if (tc.act != Act::kNothing) {
      RelayNode* victim = made["v"];
      const int32_t source = made[tc.nodes.front()]->out->id;
      made[tc.told.front()]->when_told = [this, &made, victim, source, act = tc.act] {
        if (act == Act::kUnlinks) {
          input_connection_remove(victim->FindInputPin("in"), source);
          return;
        }
        ComponentList& list = components();
        list.erase(std::find(list.begin(), list.end(), victim));
        made.erase("v");
        delete victim;
        graph_structure_changed();
      };
    }
    fake::events().clear();
    notify_output_consumers(made[tc.nodes.front()]->out->id);
    std::vector<std::string> expected;
    for (const std::string& name : tc.told) expected.push_back("input:" + name);
    EXPECT_EQ(fake::events(), expected);
    // Each telling names the outputs the input lists that changed before it was
    // told: the source's and those of the relays told before it.
    for (size_t k = 0; k < tc.told.size(); ++k) {
      const std::string& name = tc.told[k];
      RelayNode* node = made[name];
      ASSERT_EQ(node->heard.size(), 1u) << name;
      std::vector<int32_t> listed;
      for (const auto& [from, to] : tc.links) {
        const auto told_before = tc.told.begin() + static_cast<std::ptrdiff_t>(k);
        if (to == name && (from == tc.nodes.front() || std::find(tc.told.begin(), told_before, from) != told_before)) {
          listed.push_back(made[from]->out->id);
        }
      }
      std::vector<int32_t> heard = node->heard.front();
      std::sort(heard.begin(), heard.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(heard, listed) << name;
    }
    // Outside a change, nothing is named.
    EXPECT_TRUE(notified_outputs(made[tc.told.front()], made[tc.told.front()]->inputs.front()->id).empty());
    graphtest::delete_components(project_);
  }
}

// A relay told on two inputs in one change tells its output twice: an input that
// lists it, and waits already with other outputs of the change, is told once and
// hears it once, whether it was the first output gathered there, one of a few or
// one of many.
TEST_F(GraphManagerTest, AnOutputToldTwiceInOneChangeIsHeardOnceByEachInputListingIt) {
  auto* source = new RelayNode("src");
  auto* sink = new RelayNode("sink");
  components().push_back(source);
  components().push_back(sink);
  constexpr int kRelays = 12;
  const std::vector<int> twice = {0, 4, kRelays - 1};  // the sink then holds 0, 4 and 11 other outputs
  std::vector<RelayNode*> relays;
  for (int k = 0; k < kRelays; ++k) {
    relays.push_back(new RelayNode("r" + std::to_string(k)));
    components().push_back(relays.back());
  }
  graph_structure_changed();
  std::vector<std::string> expected;
  std::vector<int32_t> listed;
  for (int k = 0; k < kRelays; ++k) {
    RelayNode* relay = relays[static_cast<size_t>(k)];
    ASSERT_TRUE(relay->ConnectInput("in", source->out->id));
    ASSERT_TRUE(sink->ConnectInput("in", relay->out->id));
    expected.push_back("input:" + relay->name);
    if (std::find(twice.begin(), twice.end(), k) != twice.end()) {
      component_add_input(relay, "second", {ResourceType::Value}, 1);
      ASSERT_TRUE(relay->ConnectInput("second", source->out->id));
      expected.push_back("input:" + relay->name);
    }
    listed.push_back(relay->out->id);
  }
  expected.push_back("input:sink");
  graph_structure_changed();
  fake::events().clear();
  notify_output_consumers(source->out->id);
  EXPECT_EQ(fake::events(), expected);
  ASSERT_EQ(sink->heard.size(), 1u);
  std::vector<int32_t> heard = sink->heard.front();
  std::sort(heard.begin(), heard.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(heard, listed);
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

TEST_F(GraphManagerTest, DownstreamWalksReportEachCycleOnceAndNotTwoPathsMeeting) {
  const std::string kCycle = "is downstream of itself";
  // Two paths meeting (a -> b -> d, a -> c -> d) are no cycle.
  FakeNode* a = make(fake::kNullRow, "a");
  FakeNode* b = make(fake::kNullRow, "b");
  FakeNode* c = make(fake::kNullRow, "c");
  FakeNode* d = make(fake::kNullRow, "d");
  connect(a, b);
  connect(a, c);
  connect(b, d);
  connect(c, d);
  EXPECT_EQ(component_downstream(a), (std::vector<EngineComponent*>{b, c, d}));
  EXPECT_EQ(testenv::count_of(log_text(), kCycle), 0u);

  // A cycle behind the start (d -> e -> f -> d): found, the walk ends, one report
  // however often the graph is walked and from wherever.
  FakeNode* e = make(fake::kNullRow, "e");
  FakeNode* f = make(fake::kNullRow, "f");
  connect(d, e);
  connect(e, f);
  connect(f, d);
  EXPECT_EQ(component_downstream(a), (std::vector<EngineComponent*>{b, c, d, e, f}));
  EXPECT_EQ(component_downstream(a), (std::vector<EngineComponent*>{b, c, d, e, f}));
  EXPECT_EQ(component_downstream(b), (std::vector<EngineComponent*>{d, e, f}));
  EXPECT_EQ(testenv::count_of(log_text(), kCycle), 1u) << log_text();
  EXPECT_NE(log_text().find("component " + std::to_string(d->id) + " <d> " + kCycle), std::string::npos)
      << log_text();
}

// A frame (or a load) in which every node of a large graph tells its consumers
// (a keyed or linked transform on every node) and walks downstream: each look-up
// finds its consumers in the graph's consumer index, not by a walk of the list.
// A connection made or undone through any of the connection calls is seen by the
// next look-up, in list order, and a deleted consumer is told nothing.
TEST_F(GraphManagerTest, AFrameOfNotificationsCostsTheGraphNotItsSquare) {
  constexpr int kCount = 20000;
  FakeNode* hub = make(fake::kPostRow, "hub");  // lists every source
  std::vector<FakeNode*> sources;
  std::vector<FakeNode*> consumers;
  for (int k = 0; k < kCount; ++k) {
    sources.push_back(make(fake::kValueRow, "s" + std::to_string(k)));
    FakeNode* consumer = make(fake::kPostRow, "c" + std::to_string(k));
    consumers.push_back(consumer);
    // Appended: the editor's call would sort the hub's list at each of them.
    input_connection_append(consumer->FindInputPin("in"), sources.back()->out->id);
    input_connection_append(hub->FindInputPin("in"), sources.back()->out->id);
  }
  fake::events().clear();
  size_t walked = 0;
  const double start = testenv::thread_cpu_seconds();
  for (FakeNode* source : sources) {
    notify_output_consumers(source->out->id);
    walked += components_consuming_output(kNodeTypeAny, source->out->id).size();
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0, "20,000 notifications"));
  EXPECT_EQ(fake::count_events("input:hub"), static_cast<size_t>(kCount));
  EXPECT_EQ(fake::count_events("input:c0"), 1u);
  EXPECT_EQ(fake::count_events("input:c" + std::to_string(kCount - 1)), 1u);
  EXPECT_EQ(fake::events().size(), static_cast<size_t>(2 * kCount));
  EXPECT_EQ(walked, static_cast<size_t>(2 * kCount));

  FakeNode* late = make(fake::kPostRow, "late");
  FakeNode* later = make(fake::kPostRow, "later");
  const int32_t first = sources[0]->out->id;
  notify_output_consumers(first);
  ASSERT_TRUE(component_connect_from_editor(late, late->FindInputPin("in"), first));
  fake::events().clear();
  notify_output_consumers(first);
  EXPECT_EQ(fake::count_events("input:late"), 1u) << "made through the editor's call";
  EXPECT_EQ(components_consuming_output(fake::kPostRow, first),
            (std::vector<EngineComponent*>{hub, consumers[0], late}));
  // Made before `late` in the list's order, appended after it in time: told in list order.
  input_connection_append(later->FindInputPin("in"), first);
  input_connections_set(consumers[0]->FindInputPin("in"), {});
  fake::events().clear();
  notify_output_consumers(first);
  EXPECT_EQ(fake::events(), (std::vector<std::string>{"input:hub", "input:late", "input:later"}));
  // A consumer deleted is told nothing; the index does not keep its pin.
  ComponentList& list = components();
  list.erase(std::find(list.begin(), list.end(), late));
  delete late;
  graph_structure_changed();
  fake::events().clear();
  notify_output_consumers(first);
  EXPECT_EQ(fake::events(), (std::vector<std::string>{"input:hub", "input:later"}));
  EXPECT_EQ(output_listings(first).size(), 2u);
}

// Nodes ask every frame whether they hang in the scene (a primitive, a raymarched
// shape, a modifier's gizmo): each finds its scene parent in the consumer index
// (the first component in list order whose "child" input lists its entity
// output), at the cost of its own consumers.
TEST_F(GraphManagerTest, EachNodeFindsItsSceneParentInTheConsumerIndex) {
  constexpr int kCount = 50000;
  std::vector<FakeNode*> nodes;
  for (int k = 0; k < kCount; ++k) nodes.push_back(make(fake::kNullRow, "n" + std::to_string(k)));
  FakeNode* group = make(fake::kNullRow, "group");  // listed after its children
  FakeNode* second = make(fake::kNullRow, "second");
  for (FakeNode* node : nodes) input_connection_append(group->child_input, node->entity_output->id);
  input_connection_append(second->child_input, nodes.front()->entity_output->id);
  FakeNode* alone = make(fake::kNullRow, "alone");
  size_t parented = 0;
  const double start = testenv::thread_cpu_seconds();
  for (FakeNode* node : nodes) parented += component_scene_parent(node) == group ? 1 : 0;
  EXPECT_EQ(component_scene_parent(alone), nullptr);
  EXPECT_EQ(component_scene_parent(group), nullptr);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 2.0, "50,000 look-ups of a parent"));
  EXPECT_EQ(parented, static_cast<size_t>(kCount));
  EXPECT_EQ(component_scene_parent(nodes.front()), group) << "the first in list order";
  EXPECT_EQ(component_scene_parent(alone), nullptr);
  EXPECT_EQ(component_type_list(fake::kNullRow).size(), static_cast<size_t>(kCount + 3));
  EXPECT_EQ(component_type_list(fake::kNullRow).back(), alone);
  EXPECT_TRUE(component_type_list(fake::kPostRow).empty());
}

}  // namespace
