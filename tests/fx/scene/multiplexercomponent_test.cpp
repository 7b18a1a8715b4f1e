// The multiplexer: which candidate "Selected" publishes, when the consumers are
// told and what they see then, "Selected Name", and candidates coming and going.
#include "fx/scene/multiplexercomponent.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/graph/graph_file.h"
#include "engine/scene/scene.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/sceneplayerfx.h"
#include "scene_node_test_env.h"

namespace {


// A candidate: publishes a texture record on "out", and has an "entity" output.
class Producer : public EngineComponent {
 public:
  explicit Producer(const std::string& n) : EngineComponent(9, n) {
    texture.name = n + "/tex";
    out = EngineComponentAddPin(this, "out", ResourceType::Texture);
    out->record = &texture;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = nullptr;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  TextureResource texture;
  OutputPin* out = nullptr;
  Cvar position, rotation;
};

// A consumer that writes down, for every change it is told of, what the
// multiplexer's output published at that moment.
class Consumer : public EngineComponent {
 public:
  explicit Consumer(OutputPin* watched) : EngineComponent(9, "consumer"), watched_(watched) {
    pin = component_add_input(this, "in", {0}, 0);
    input_connections_set(pin, {watched->id});
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int id) override {
    EXPECT_EQ(id, pin->id);
    seen.push_back(watched_->record);
  }
  InputPin* pin = nullptr;
  std::vector<Resource*> seen;

 private:
  OutputPin* watched_;
};

class MultiplexerTest : public SceneNodeTest {
 protected:
  void SetUp() override {
    SceneNodeTest::SetUp();
    mux_ = dynamic_cast<multiplexercomponent*>(create("Multiplexer", "Mux"));
    ASSERT_NE(mux_, nullptr);
    for (const char* n : {"A", "B", "C"}) {
      Producer* p = add(new Producer(n));
      producers_.push_back(p);
      input_connection_append(mux_->input, p->out->id);
    }
    consumer_ = add(new Consumer(mux_->output));
  }
  void process() { mux_->Process(&list_, Timestep{}); }

  multiplexercomponent* mux_ = nullptr;
  std::vector<Producer*> producers_;
  Consumer* consumer_ = nullptr;
};

TEST_F(MultiplexerTest, TheFactoryDeclaresSelectionAndPins) {
  // Row, parameter order and keyable flags: scene_node_table_test.
  EXPECT_EQ(param(mux_, "Selected")->type, CvarType::Int);
  EXPECT_TRUE(param(mux_, "Selected Name")->display_only);
  EXPECT_EQ(param(mux_, "Selected Name")->type, CvarType::Text);
  ASSERT_EQ(mux_->static_inputs.size(), 1u);
  EXPECT_EQ(mux_->static_inputs[0]->name, "ec");
  EXPECT_EQ(mux_->static_inputs[0]->multi, 1);
  EXPECT_EQ(mux_->static_inputs[0]->accepted_types, std::vector<int32_t>{0});
  ASSERT_EQ(mux_->static_outputs.size(), 1u);
  EXPECT_EQ(mux_->static_outputs[0]->name, "ec");
  EXPECT_EQ(mux_->static_outputs[0]->type, 0);
  EXPECT_EQ(mux_->static_outputs[0]->record, nullptr);
  EXPECT_TRUE(mux_->SkipFrameUpdate());
  // "Selected Name" is shown, not saved.
  EXPECT_EQ(graph_to_text().find("Selected Name"), std::string::npos);
}

TEST_F(MultiplexerTest, TheTruncatedSelectionPicksTheCandidate) {
  struct Case {
    float selected;
    int expected;  // index of the candidate published afterwards; -1: none yet
  };
  // Applied in order: out-of-range values keep what was published before.
  const Case cases[] = {{3, -1}, {1.7f, 1}, {-0.5f, 0}, {3, 0}, {-1, 0}, {2.99f, 2}, {1e9f, 2}, {1e20f, 2}, {-1e20f, 2}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    param(mux_, "Selected")->value[0] = c.selected;
    process();
    Resource* want = c.expected < 0 ? nullptr : &producers_[static_cast<size_t>(c.expected)]->texture;
    EXPECT_EQ(mux_->output->record, want);
  }
  EXPECT_TRUE(list_.requests.empty()) << "no request is queued";
  EXPECT_TRUE(param(mux_, "Selected Name")->text.empty()) << "texture records name no component";
}

TEST_F(MultiplexerTest, AKeyedSwitchIsToldAtOnceAndAgainWhenPublished) {
  process();
  ASSERT_EQ(mux_->output->record, &producers_[0]->texture);
  // The first record published is news to the consumers too.
  EXPECT_EQ(consumer_->seen, std::vector<Resource*>{&producers_[0]->texture});
  consumer_->seen.clear();
  set(mux_, "Selected", {2});
  // Told at once, while the output still holds the previous record.
  EXPECT_EQ(consumer_->seen, std::vector<Resource*>{&producers_[0]->texture});
  EXPECT_EQ(mux_->output->record, &producers_[0]->texture);
  process();
  EXPECT_EQ(mux_->output->record, &producers_[2]->texture);
  // Told again once the new record is out: a consumer that reads its inputs only
  // when told sees the switch in the same frame.
  const std::vector<Resource*> told = {&producers_[0]->texture, &producers_[2]->texture};
  EXPECT_EQ(consumer_->seen, told);
  // The same selection again, or one out of range, tells nobody, nor does a
  // Process that publishes the record already out.
  set(mux_, "Selected", {2.5f});
  set(mux_, "Selected", {7});
  process();
  EXPECT_EQ(consumer_->seen, told);
  // "Selected Name" is no parameter that switches anything.
  set(mux_, "Selected Name", {});
  EXPECT_EQ(consumer_->seen, told);
}

TEST_F(MultiplexerTest, AnEntityRecordNamesItsComponent) {
  Producer* cube = add(new Producer("Cube"));
  component_add_entity_output(cube);
  input_connection_append(mux_->input, cube->entity_output->id);
  param(mux_, "Selected")->value[0] = 3;
  process();
  EXPECT_EQ(mux_->output->record, cube->entity_output->record);
  EXPECT_EQ(param(mux_, "Selected Name")->text, "Cube");
  param(mux_, "Selected")->value[0] = 1;
  process();
  EXPECT_EQ(mux_->output->record, &producers_[1]->texture);
  EXPECT_EQ(param(mux_, "Selected Name")->text, "Cube") << "a texture record leaves the name";
}

TEST_F(MultiplexerTest, CandidatesComingAndGoingTellTheConsumers) {
  process();
  consumer_->seen.clear();  // the first publication
  Producer* d = add(new Producer("D"));
  ASSERT_TRUE(component_connect_from_editor(mux_, mux_->input, d->out->id));
  EXPECT_EQ(consumer_->seen.size(), 1u) << "connected, selection unchanged";
  ASSERT_TRUE(component_disconnect_from_editor(mux_, mux_->input, d->out->id));
  EXPECT_EQ(consumer_->seen.size(), 2u) << "disconnected";

  // A connection whose pin is gone publishes nothing.
  std::vector<int32_t> listed = mux_->input->connections.ids();
  listed[1] = 999999;
  input_connections_set(mux_->input, listed);
  param(mux_, "Selected")->value[0] = 1;
  process();
  EXPECT_EQ(mux_->output->record, nullptr);
}

// A light reached through the multiplexer: when its node makes a new light (a
// change of kind), the scene player behind the multiplexer must drop the old one,
// which goes at the end of the frame.
class MultiplexedLightTest : public SceneNodeGpuTest {};

TEST_F(MultiplexedLightTest, ALightRemadeByItsNodeReachesTheScenePlayerThroughTheMultiplexer) {
  auto* lamp = dynamic_cast<lightcomponent*>(create("Light", "Lamp"));
  auto* mux = dynamic_cast<multiplexercomponent*>(create("Multiplexer", "Mux"));
  auto* sp = dynamic_cast<sceneplayerfx*>(create("Sceneplayer", "sp"));
  ASSERT_NE(lamp, nullptr);
  ASSERT_NE(mux, nullptr);
  ASSERT_NE(sp, nullptr);
  lamp->ConfigurationLoaded();
  ASSERT_TRUE(component_connect_from_editor(mux, mux->input, lamp->output->id));
  ASSERT_TRUE(component_connect_from_editor(sp, sp->fx_input, mux->output->id));
  RenderPassRequestList list;
  mux->Process(&list, Timestep{});
  ASSERT_EQ(sp->scene->lights, std::vector<Light*>{lamp->light()});

  for (float type : {2.0f, 1.0f}) {
    SCOPED_TRACE(type);
    Light* before = lamp->light();
    set(lamp, "type", {type});
    ASSERT_NE(lamp->light(), before);
    EXPECT_EQ(sp->scene->lights, std::vector<Light*>{lamp->light()}) << "the scene holds the node's new light";
    mux->Process(&list, Timestep{});
    EXPECT_EQ(sp->scene->lights, std::vector<Light*>{lamp->light()});
    gputest::advance_frames(1);  // the old light goes
  }
}

}  // namespace
