/*
 * Tests graph components and their pins: how ids are given out, how connection lists grow and are
 * ordered, which pins a component has and how a pin leads back to its owner. Nodes are built with
 * fixed table rows, one group of engine functions is called on them, and the results are read from
 * the pin lists, the recorded events and the log. The id counters, the current project and the
 * project's component list are shared state, so tests restart or peek a counter before they act,
 * and take stack-held parameters and deleted nodes out of the lists themselves.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "fake_nodes.h"
#include "support/project_test_util.h"

namespace {

using fake::FakeNode;

class ComponentTest : public fake::GraphFixture {};

// A component with its own pins made in its constructor: two inputs, one output.
class TwoInOneOut : public EngineComponent {
 public:
  // Ids are drawn as construction proceeds: the base constructor takes the first, then each pin
  // call in the body takes the next. The order of these three calls therefore fixes the pin ids
  // that the first test expects.
  explicit TwoInOneOut(const std::string& n) : EngineComponent(fake::kPostRow, n), root(n) {
    component_add_input(this, "a", {ResourceType::Value}, 0);
    component_add_input(this, "b", {ResourceType::Value}, 1);
    EngineComponentAddPin(this, "out", ResourceType::Value);
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  CvarTreeNode root;
};

TEST_F(ComponentTest, IdsComeFromOneCounterInConstructionOrder) {
  // Restarting both counters makes the exact numbers below independent of what ran before. The
  // first argument is the next id, the second the next uuid.
  identity_counters_restart(1, 5000);
  TwoInOneOut c("c");
  EXPECT_EQ(c.id, 1);
  ASSERT_EQ(c.inputs.size(), 2u);
  ASSERT_EQ(c.outputs.size(), 1u);
  EXPECT_EQ(c.inputs[0]->id, 2);
  EXPECT_EQ(c.inputs[1]->id, 3);
  EXPECT_EQ(c.outputs[0]->id, 4);
  EXPECT_EQ(c.uuid, 5000u);
  // Four ids are used up, one for the component and three for its pins, so the next is 5.
  EXPECT_EQ(id_counter_peek(), 5);
  EXPECT_EQ(c.type_index, fake::kPostRow);
  EXPECT_EQ(c.frame_stamp, 0);
  EXPECT_EQ(c.load_state, kComponentNew);
  EXPECT_EQ(c.parent_id, 0);
  EXPECT_EQ(c.GetTypeName(), "PostTonemap");
}

TEST_F(ComponentTest, UniqueIdsAreSeededWithStartupSecondsTimes1024AndNeverShared) {
  uint64_t seed = uuid_counter_startup_seed();
  // The seed is the startup second times 1024, so its low ten bits are zero and a shift right by
  // ten gives the second back.
  EXPECT_EQ(seed % 1024, 0u);
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(seed >> 10, now);
  EXPECT_GE(seed >> 10, now - 3600);  // the test binary started within the hour

  FakeNode* a = make(fake::kValueRow, "a");
  FakeNode* b = make(fake::kValueRow, "b");
  EXPECT_NE(a->uuid, b->uuid);
  EXPECT_EQ(b->uuid, a->uuid + 1);
}

TEST_F(ComponentTest, ConnectInputIsIdempotentAndKeepsEveryDistinctId) {
  FakeNode* c = make(fake::kPostRow, "c");
  InputPin* in = c->FindInputPin("in");
  ASSERT_NE(in, nullptr);
  in->multi = 0;  // even a single input keeps a second, different id
  EXPECT_TRUE(c->ConnectInput("in", 77));
  EXPECT_TRUE(c->ConnectInput("in", 77));
  EXPECT_EQ(in->connections, (std::vector<int32_t>{77}));
  EXPECT_TRUE(c->ConnectInput("in", 78));
  EXPECT_EQ(in->connections, (std::vector<int32_t>{77, 78}));
  EXPECT_EQ(fake::count_events("connected:c"), 0u);  // the loader does not notify

  EXPECT_FALSE(c->ConnectInput("In", 79));  // names are case-sensitive
  EXPECT_EQ(in->connections.size(), 2u);
  EXPECT_NE(log_text().find("No pin In found in component c"), std::string::npos);
}

TEST_F(ComponentTest, EditorConnectReplacesSingleInputsAndAppendsToLists) {
  FakeNode* c = make(fake::kPostRow, "c");
  InputPin* in = c->FindInputPin("in");
  in->multi = 0;
  component_connect_from_editor(c, in, 5);
  component_connect_from_editor(c, in, 6);
  EXPECT_EQ(in->connections, (std::vector<int32_t>{6}));
  in->multi = 1;
  component_connect_from_editor(c, in, 7);
  component_connect_from_editor(c, in, 7);
  EXPECT_EQ(in->connections, (std::vector<int32_t>{6, 7}));
  // Notices count editor calls, not changes to the list: the second connect of 7 adds nothing but
  // is still reported, which makes 4.
  EXPECT_EQ(fake::count_events("connected:c"), 4u);
  EXPECT_TRUE(component_disconnect_from_editor(c, in, 6));
  EXPECT_FALSE(component_disconnect_from_editor(c, in, 6));
  EXPECT_EQ(in->connections, (std::vector<int32_t>{7}));
  // The one notice belongs to the removal of 6. Replacing 5 by 6 sent none, nor did the second
  // attempt to remove 6.
  EXPECT_EQ(fake::count_events("disconnected:c"), 1u);
}

TEST_F(ComponentTest, ListInputsAreOrderedByTheSourcesEditorY) {
  FakeNode* low = make(fake::kValueRow, "low");
  FakeNode* top = make(fake::kValueRow, "top");
  FakeNode* mid = make(fake::kValueRow, "mid");
  // The positions disagree with the order in which the nodes were made, so a sort by id or by
  // creation would give another result than top, mid, low.
  low->editor_y = 300;
  top->editor_y = 100;
  mid->editor_y = 200;
  FakeNode* consumer = make(fake::kPostRow, "consumer");
  InputPin* in = consumer->FindInputPin("in");
  input_connections_set(in, {low->out->id, top->out->id, mid->out->id});
  EXPECT_TRUE(input_connections_sort(consumer));
  EXPECT_EQ(in->connections, (std::vector<int32_t>{top->out->id, mid->out->id, low->out->id}));
  // The return value tells whether the order changed, so sorting a sorted list gives false.
  EXPECT_FALSE(input_connections_sort(consumer));

  // An id whose owner is unknown keeps its place; the others order around it.
  input_connections_set(in, {low->out->id, 999999, top->out->id});
  EXPECT_TRUE(input_connections_sort(consumer));
  EXPECT_EQ(in->connections, (std::vector<int32_t>{top->out->id, 999999, low->out->id}));

  // Moving a node re-orders its consumers on the next sort.
  low->editor_y = 0;
  EXPECT_TRUE(input_connections_sort(consumer));
  EXPECT_EQ(in->connections.front(), low->out->id);
}

TEST_F(ComponentTest, TransformComponentsGetChildAndEntityPinsLast) {
  struct Case {
    int32_t row;
    bool transform;
  };
  for (const Case& tc : {Case{fake::kNullRow, true}, Case{fake::kValueRow, false}}) {
    SCOPED_TRACE(tc.row);
    FakeNode* c = make(tc.row, "c");
    Cvar exposed_cvar;
    // The tree keeps a pointer to this stack variable, which is why the end of the loop body has
    // to detach it.
    CvarTreeRegisterFloat(&exposed_cvar, "exposed", 0, 0, 1, kCvarGiven, &c->root);
    InputPin* dyn = component_add_exposed_input(c, &exposed_cvar);
    if (tc.transform) {
      ASSERT_NE(c->child_input, nullptr);
      ASSERT_NE(c->entity_output, nullptr);
      // The exposed pin was added to a finished component and still lands before the child pin.
      // The order is static, exposed, child.
      EXPECT_EQ(c->inputs, (std::vector<InputPin*>{c->static_inputs[0], dyn, c->child_input}));
      EXPECT_EQ(c->outputs, (std::vector<OutputPin*>{c->out, c->entity_output}));
      EXPECT_EQ(c->child_input->name, "child");
      EXPECT_EQ(c->child_input->accepted_types, (std::vector<int32_t>{ResourceType::Entity}));
      EXPECT_NE(c->child_input->multi, 0);
      auto* entity = dynamic_cast<EntityResource*>(c->entity_output->record);
      ASSERT_NE(entity, nullptr);
      EXPECT_EQ(entity->name, "<ECResource>");
      EXPECT_EQ(entity->type, ResourceType::Entity);
      EXPECT_EQ(entity->component, c);
    } else {
      EXPECT_EQ(c->child_input, nullptr);
      EXPECT_EQ(c->entity_output, nullptr);
      EXPECT_EQ(c->inputs, (std::vector<InputPin*>{c->static_inputs[0], dyn}));
      EXPECT_EQ(c->outputs, (std::vector<OutputPin*>{c->out}));
    }
    c->root.parameters.pop_back();  // exposed_cvar goes out of scope
    // The pin is taken off the dynamic list before it is deleted, and the rebuild then makes the
    // combined list without it. Without these steps the component would keep a pointer to a freed
    // pin.
    c->dynamic_inputs.clear();
    delete dyn;
    component_lists_rebuild(c);
  }
}

TEST_F(ComponentTest, ExposingAParameterMakesAnInputAndClearingRemovesIt) {
  FakeNode* c = make(fake::kValueRow, "c");
  struct Case {
    Cvar* cvar;
    std::vector<int32_t> accepted;
    int32_t multi;
  };
  for (const Case& tc : {Case{&c->amount, {ResourceType::Value}, 1}, Case{&c->source, {ResourceType::Texture}, 0}}) {
    SCOPED_TRACE(tc.cvar->name);
    ASSERT_EQ(tc.cvar->uuid, 0u);
    // A parameter has uuid 0 until it is exposed. Peeking the counter beforehand tells which value
    // the exposure must hand out.
    uint64_t next = uuid_counter_peek();
    // The caller sets the flag first, and the handler then makes or removes the pin according to
    // it.
    tc.cvar->graph_exposed = true;
    c->OnCvarExposureChanged(tc.cvar);
    EXPECT_EQ(tc.cvar->uuid, next);
    ASSERT_EQ(c->dynamic_inputs.size(), 1u);
    InputPin* pin = c->dynamic_inputs[0];
    EXPECT_EQ(pin->name, tc.cvar->name);
    EXPECT_EQ(pin->exposed, tc.cvar);
    EXPECT_EQ(pin->accepted_types, tc.accepted);
    EXPECT_EQ(pin->multi, tc.multi);
    EXPECT_EQ(c->inputs.back(), pin);

    tc.cvar->graph_exposed = false;
    c->OnCvarExposureChanged(tc.cvar);
    EXPECT_TRUE(c->dynamic_inputs.empty());
    EXPECT_EQ(c->inputs.size(), 1u);
    c->OnCvarExposureChanged(tc.cvar);  // nothing to remove: nothing happens
    EXPECT_EQ(c->inputs.size(), 1u);
  }
  // A null parameter still yields a pin, with a placeholder name and the Value type.
  InputPin* dummy = component_add_exposed_input(c, nullptr);
  EXPECT_EQ(dummy->name, "<dummy>");
  EXPECT_EQ(dummy->accepted_types, (std::vector<int32_t>{ResourceType::Value}));
}

TEST_F(ComponentTest, FindByPinFindsOwnersOfInputsAndOutputsInTheCurrentProjectOnly) {
  FakeNode* a = make(fake::kValueRow, "a");
  FakeNode* b = make(fake::kPostRow, "b");
  EXPECT_EQ(component_find_by_pin(a->out->id), a);
  EXPECT_EQ(component_find_by_pin(b->FindInputPin("in")->id), b);
  EXPECT_EQ(component_find_by_pin(a->id), nullptr);  // a component id is not a pin
  EXPECT_EQ(component_find_by_pin(123456789), nullptr);

  // A pin added later is found; a deleted component is not.
  OutputPin* extra = EngineComponentAddPin(a, "extra", ResourceType::Value);
  EXPECT_EQ(component_find_by_pin(extra->id), a);
  // The pin id is copied because b cannot be read after the delete. b was made last, so pop_back
  // takes exactly it off the list, and the lookup does not walk over a freed node.
  int32_t b_out = b->out->id;
  components().pop_back();
  delete b;
  EXPECT_EQ(component_find_by_pin(b_out), nullptr);

  Project* other = project_create("other");
  project_set_current(other);
  EXPECT_EQ(component_find_by_pin(a->out->id), nullptr);
  // The fixture's project becomes current again before the other is destroyed, so the current
  // project does not point at a dead one.
  project_set_current(project_);
  EXPECT_EQ(component_find_by_pin(a->out->id), a);
  graphtest::delete_components(other);
  project_destroy(other);
}

}  // namespace
