// The output buffer: which layer is visible, the post-effect chain over pool textures
// (order, targets, the source never written), "Apply Postprocess" off, skipped
// connections, the own stand-in textures and the layer re-registered after a rename.
#include "fx/scene/outputbufferfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/layer.h"
#include "fx/scene/post_effect.h"
#include "scene_node_test_env.h"
#include "system/render_size.h"

namespace {

// Publishes a layer on "img" whose colour and depth are its own textures.
class LayerSource : public EngineComponent {
 public:
  // The layer borrows both textures and this node owns them. They take the current render size and
  // the same formats the chain's targets are checked for later, so a source texture and a pool
  // texture can only be told apart by pointer.
  explicit LayerSource(const std::string& n) : EngineComponent(9, n), layer(n + "/layer", nullptr) {
    const RenderSize size = render_size();
    colour = txtCreate(n + "/colour", kTextureKind2D, size.width, size.height, IMAGE_TYPE_RGBA16F);
    depth = txtCreate(n + "/depth", kTextureKind2D, size.width, size.height, IMAGE_TYPE_DEPTH32F_TARGET);
    layer.color_target = colour;
    layer.depth_target = depth;
    out = EngineComponentAddPin(this, "img", ResourceType::Layer);
    // The pin points into this object, so the record is valid only while the node lives;
    // connections refer to the pin by its id.
    out->record = &layer;
  }
  // Releases through the node's own pointers and not through the layer, because a test may null
  // the layer's colour target while the texture still exists.
  ~LayerSource() override {
    txtRelease(colour);
    txtRelease(depth);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  LayerResource layer;
  Texture* colour = nullptr;
  Texture* depth = nullptr;
  OutputPin* out = nullptr;
};

// One call a fake effect saw: "update E1" or "apply E1" with the framebuffers'
// colour and depth textures at the time of the call.
struct Call {
  // An update entry fills only this field; the texture pointers stay null and the pass keeps its
  // default.
  std::string what;
  Texture* src_colour = nullptr;
  Texture* src_depth = nullptr;
  Texture* dst_colour = nullptr;
  Texture* dst_depth = nullptr;
  Renderer::Pass pass = Renderer::Function;
};

// A post effect that writes down its calls in a shared log and tells the chain
// whether it wrote (`writes`).
class FakeEffect : public EngineComponent {
 public:
  // Both callbacks capture this node and the log by pointer, so the node must stay at its address
  // and the log must outlive every frame that runs the effect.
  FakeEffect(const std::string& n, std::vector<Call>* log) : EngineComponent(52, n) {
    effect.update = [this, log](Camera*, Timestep) { log->push_back({"update " + name}); };
    effect.apply = [this, log](Camera*, GFXAPI::Framebuffer* src, GFXAPI::Framebuffer* dst, Renderer::Pass pass,
                               Timestep) {
      // Copies the texture pointers out of the slots instead of keeping the framebuffer pointers,
      // so an entry still tells what this call saw if the slots are refilled for the next effect.
      log->push_back({"apply " + name, src->slots[kFramebufferSlotColour0].texture,
                      src->slots[kFramebufferSlotDepth].texture, dst->slots[kFramebufferSlotColour0].texture,
                      dst->slots[kFramebufferSlotDepth].texture, pass});
      // Read when the effect is applied, not when it is built, so a test can change the answer up
      // to the moment it runs the frame.
      return writes;
    };
    out = EngineComponentAddPin(this, "post", ResourceType::PostEffect);
    out->record = &effect;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  PostEffectCallbacks effect;
  OutputPin* out = nullptr;
  bool writes = true;
};

}  // namespace

// Each test builds nodes, connects them by pin id, runs a frame and then reads the log and the
// node's layer. The fixture is set up once per test, not per case, so a test that loops over cases
// deletes the components itself and, where effects are logged, clears the log too.
class OutputBufferTest : public SceneNodeGpuTest {
 protected:
  // Gives null both when no node was created and when the node is of another class, so one null
  // check in the test covers both.
  outputbufferfx* output(const std::string& name) {
    return dynamic_cast<outputbufferfx*>(create("OutputBuffer", name));
  }
  // The node's frame: Process, then the queued function passes.
  void run(const std::vector<EngineComponent*>& nodes) {
    // Hands the pool textures back before the frame, so the chain does not find those of an
    // earlier run still taken.
    cached_texture_release_all();
    // A fresh list keeps the function passes of an earlier run from being called again.
    list_ = RenderPassRequestList{};
    // All nodes are processed before the first queued pass runs. The effects are therefore logged
    // only in the second loop, and they get a null camera, which the fake effects ignore.
    for (EngineComponent* n : nodes) n->Process(&list_, Timestep{});
    for (FunctionPassRequest& f : list_.functions) f.callback(nullptr, Timestep{});
  }
  // Grows over all runs of a test; only an explicit clear empties it.
  std::vector<Call> calls_;
};

TEST_F(OutputBufferTest, AFreshNodeHasItsParametersPinsAndARegisteredVisibleLayer) {
  outputbufferfx* node = output("out");
  ASSERT_NE(node, nullptr);
  // Row and parameter order: scene_node_table_test.
  EXPECT_FALSE(node->SkipFrameUpdate());
  EXPECT_EQ(node->param(OutputBufferRow::Display)->value[0], 1.0f);
  EXPECT_EQ(node->param(OutputBufferRow::ApplyPostprocess)->value[0], 1.0f);
  ASSERT_NE(node->image_input, nullptr);
  EXPECT_EQ(node->image_input->name, "img");
  // Zero means the pin takes a single connection. The effect pin below is non-zero, which lets
  // several effects be appended to it in order.
  EXPECT_EQ(node->image_input->multi, 0);
  EXPECT_EQ(node->post_input->name, "post");
  EXPECT_NE(node->post_input->multi, 0);
  EXPECT_EQ(node->image_output->type, ResourceType::Layer);
  EXPECT_EQ(node->image_output->record, node->layer.get());
  // The registry key is built as project name, node name, then the output's name; the test project
  // is called "p".
  EXPECT_EQ(registry_find(project_->registry, "p/out/MainOutput"), node->layer.get());
  EXPECT_EQ(node->layer->hidden, 0);
}

TEST_F(OutputBufferTest, VisibilityFollowsDisplayOnlyWithSeveralOutputBuffers) {
  struct Case {
    std::vector<float> display;  // one entry per output buffer
    std::vector<int> hidden;     // expected hidden flags
  };
  // With several output buffers a value must be above 0.5 to show: in the last case 0.5 hides the
  // first node while 0.6 and 1.0 show theirs. The second case has 0.0 too, but stays visible
  // because it is alone.
  const std::vector<Case> cases = {
      {{1.0f}, {0}},
      {{0.0f}, {0}},  // a single output buffer always shows
      {{1.0f, 1.0f}, {0, 0}},
      {{0.0f, 1.0f}, {1, 0}},
      {{0.0f, 0.0f}, {1, 1}},
      {{0.5f, 0.6f, 1.0f}, {1, 0, 0}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<EngineComponent*> nodes;
    for (std::size_t i = 0; i < cases[c].display.size(); ++i) {
      // Case and index both go into the name, so no two nodes of this test share one.
      outputbufferfx* node = output("out" + std::to_string(c) + "_" + std::to_string(i));
      ASSERT_NE(node, nullptr);
      set(node, "Display", {cases[c].display[i]});
      nodes.push_back(node);
    }
    // Runs only once all nodes of the case exist and have their values, since the outcome depends
    // on how many output buffers there are.
    run(nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(static_cast<outputbufferfx*>(nodes[i])->layer->hidden, cases[c].hidden[i])
          << "case " << c << " node " << i;
    }
    // Without this the nodes of earlier cases would still count, and the single-buffer case would
    // no longer be single.
    graphtest::delete_components(project_);
  }
}

TEST_F(OutputBufferTest, EffectsPingPongBetweenTwoPoolPairsAndNeverWriteTheSource) {
  auto* source = add(new LayerSource("src"));
  outputbufferfx* node = output("out");
  ASSERT_NE(node, nullptr);
  std::vector<FakeEffect*> effects;
  for (const char* n : {"E1", "E2", "E3"}) {
    effects.push_back(add(new FakeEffect(n, &calls_)));
    // The order of appending is the order of the chain, which the log is checked against below.
    input_connection_append(node->post_input, effects.back()->out->id);
  }
  ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
  run({node});

  // Three effects with one update and one apply each give six entries, so the apply of effect e
  // sits at index 2e + 1. This must hold before the log is indexed.
  ASSERT_EQ(calls_.size(), 6u);
  const std::vector<std::string> order = {"update E1", "apply E1", "update E2", "apply E2", "update E3", "apply E3"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(calls_[i].what, order[i]) << i;
  const Call& e1 = calls_[1];
  const Call& e2 = calls_[3];
  const Call& e3 = calls_[5];
  // Which textures the pool hands out is not known beforehand, so A and B are defined as the
  // targets of the first two effects and the third is checked against them.
  Texture* a = e1.dst_colour;
  Texture* b = e2.dst_colour;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // If they were equal, the second effect would read and write the same texture.
  EXPECT_NE(a, b);
  struct Expect {
    const Call* call;
    Texture* src;
    Texture* dst;
    const char* what;
  };
  for (const Expect& x : {Expect{&e1, source->colour, a, "E1: source -> A"}, Expect{&e2, a, b, "E2: A -> B"},
                          Expect{&e3, b, a, "E3: B -> A"}}) {
    EXPECT_EQ(x.call->src_colour, x.src) << x.what;
    EXPECT_EQ(x.call->dst_colour, x.dst) << x.what;
    EXPECT_EQ(x.call->pass, Renderer::Deferred) << x.what;
    EXPECT_NE(x.call->dst_colour, source->colour) << x.what;
    EXPECT_NE(x.call->dst_depth, source->depth) << x.what;
    ASSERT_NE(x.call->dst_depth, nullptr) << x.what;
    EXPECT_EQ(x.call->dst_depth->image_type, IMAGE_TYPE_DEPTH32F_TARGET) << x.what;
    EXPECT_EQ(x.call->dst_colour->image_type, IMAGE_TYPE_RGBA16F) << x.what;
  }
  // Only the first effect's source depth is checked, as it is the one that reads the source layer
  // directly.
  EXPECT_EQ(e1.src_depth, source->depth);
  EXPECT_EQ(node->layer->color_target, a) << "the layer shows A";
  EXPECT_EQ(node->layer->depth_target, nullptr) << "the published layer never carries depth";
  // The source's own record must come through unchanged as well, not just its textures.
  EXPECT_EQ(source->layer.color_target, source->colour);
}

// An effect that wrote nothing is passed over: the next one reads what the last
// writer wrote (the source when none did) into the same destination, and the
// layer shows the last written picture; the source is never a destination.
TEST_F(OutputBufferTest, AnEffectThatWroteNothingPassesItsInputOn) {
  // One chain: what each effect answers, which textures it must be given, and the picture left at
  // the end.
  struct Case {
    std::vector<bool> writes;
    // Per effect "<src><dst>": S the source colour, A and B the pool colours in
    // the order they first appear; then what the layer shows.
    std::vector<std::string> src_dst;
    char shown;
  };
  // In the last case E0 goes S to A and E1 goes A to B. E2 reads B and aims at A but writes
  // nothing, so E3 gets the same B and A, writes, and A is shown. When no effect writes, the
  // source itself is shown.
  const std::vector<Case> cases = {
      {{false, true}, {"SA", "SA"}, 'A'},
      {{true, false}, {"SA", "AB"}, 'A'},
      {{true, false, true}, {"SA", "AB", "AB"}, 'B'},
      {{false, true, true}, {"SA", "SA", "AB"}, 'B'},
      {{false, false}, {"SA", "SA"}, 'S'},
      {{true, true, false, true}, {"SA", "AB", "BA", "BA"}, 'A'},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    // The entries are indexed from zero in each case, so those of the case before must go.
    calls_.clear();
    auto* source = add(new LayerSource("src" + std::to_string(c)));
    outputbufferfx* node = output("out" + std::to_string(c));
    ASSERT_NE(node, nullptr);
    for (std::size_t e = 0; e < cases[c].writes.size(); ++e) {
      auto* fx = add(new FakeEffect("E" + std::to_string(e), &calls_));
      fx->writes = cases[c].writes[e];
      input_connection_append(node->post_input, fx->out->id);
    }
    ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
    run({node});
    std::vector<Texture*> pool;
    // Names a texture by when it is first seen: the source is S, the first other texture A, the
    // next B. A texture that no effect was given would get a fresh letter and so fail the
    // comparison with the expected one.
    auto letter = [&](Texture* t) {
      if (t == source->colour) return 'S';
      auto it = std::find(pool.begin(), pool.end(), t);
      if (it == pool.end()) it = pool.insert(pool.end(), t);
      return static_cast<char>('A' + (it - pool.begin()));
    };
    // An effect that writes nothing is still updated and applied, so the count does not depend on
    // the answers.
    ASSERT_EQ(calls_.size(), 2 * cases[c].writes.size());
    for (std::size_t e = 0; e < cases[c].writes.size(); ++e) {
      const Call& call = calls_[2 * e + 1];
      // The braces evaluate from left to right, so the source texture gets its letter before the
      // destination; the lettering relies on that order.
      const std::string got{letter(call.src_colour), letter(call.dst_colour)};
      EXPECT_EQ(got, cases[c].src_dst[e]) << "effect " << e;
    }
    EXPECT_EQ(letter(node->layer->color_target), cases[c].shown);
    graphtest::delete_components(project_);
  }
}

TEST_F(OutputBufferTest, ApplyPostprocessOffOrNoEffectLeavesTheSourceColour) {
  struct Case {
    float apply;
    int effects;
    std::size_t calls;
    bool shows_source;
  };
  // A value of 0.5 still counts as off. Off means the effects are not even updated, hence zero
  // calls with two effects connected; switched on, one effect gives two calls, its update and its
  // apply.
  const std::vector<Case> cases = {{0.0f, 2, 0, true}, {0.5f, 1, 0, true}, {1.0f, 0, 0, true}, {1.0f, 1, 2, false}};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    calls_.clear();
    auto* source = add(new LayerSource("src" + std::to_string(c)));
    outputbufferfx* node = output("out" + std::to_string(c));
    ASSERT_NE(node, nullptr);
    set(node, "Apply Postprocess", {cases[c].apply});
    for (int e = 0; e < cases[c].effects; ++e) {
      auto* fx = add(new FakeEffect("E" + std::to_string(e), &calls_));
      input_connection_append(node->post_input, fx->out->id);
    }
    ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
    run({node});
    EXPECT_EQ(calls_.size(), cases[c].calls) << "case " << c;
    EXPECT_EQ(node->layer->color_target == source->colour, cases[c].shows_source) << "case " << c;
    // Rules out a null target, which would also pass as "not the source" in the last case.
    EXPECT_NE(node->layer->color_target, nullptr) << "case " << c;
    graphtest::delete_components(project_);
  }
}

TEST_F(OutputBufferTest, MissingOrEmptyEffectConnectionsAreSkipped) {
  auto* source = add(new LayerSource("src"));
  outputbufferfx* node = output("out");
  auto* silent = add(new FakeEffect("Silent", &calls_));
  // The pin stays connected but publishes no record, which is a different case from an id that
  // belongs to no pin.
  silent->out->record = nullptr;
  auto* e1 = add(new FakeEffect("E1", &calls_));
  auto* e2 = add(new FakeEffect("E2", &calls_));
  // Sets the list directly, so that an id without a pin can stand in front of the working effects.
  input_connections_set(node->post_input, {987654, silent->out->id, e1->out->id, e2->out->id});
  ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
  run({node});
  // Two entries for each of the two working effects; the skipped connections leave no trace.
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[0].what, "update E1");
  EXPECT_EQ(calls_[1].src_colour, source->colour) << "the first effect that runs reads the source";
  // The skipped connections must not break the link between the effects that do run.
  EXPECT_EQ(calls_[3].src_colour, calls_[1].dst_colour);
  EXPECT_EQ(node->layer->color_target, calls_[3].dst_colour);
}

TEST_F(OutputBufferTest, WithoutASourceLayerTheOwnTexturesStandIn) {
  outputbufferfx* node = output("out");
  ASSERT_NE(node, nullptr);
  // Nothing connected: the own textures are made at the first frame, the colour
  // target keeps its (empty) value.
  run({node});
  // The own textures exist after this frame even though the layer's colour target is still null at
  // the end of it.
  ASSERT_NE(node->own_color, nullptr);
  ASSERT_NE(node->own_depth, nullptr);
  EXPECT_EQ(node->own_color->name, "out/temp/internal/color");
  EXPECT_EQ(node->own_depth->name, "out/temp/internal/depth");
  EXPECT_EQ(node->own_color->width, render_size().width);
  EXPECT_EQ(node->own_color->image_type, IMAGE_TYPE_RGBA16F);
  EXPECT_EQ(node->own_depth->image_type, IMAGE_TYPE_DEPTH32F_TARGET);
  EXPECT_EQ(node->layer->color_target, nullptr);

  // A source that publishes a layer without colour: the own colour is shown and the
  // effects run on it.
  auto* source = add(new LayerSource("src"));
  // Clears only the published field; the source still holds the texture and publishes it again
  // further down.
  source->layer.color_target = nullptr;
  auto* fx = add(new FakeEffect("E1", &calls_));
  input_connection_append(node->post_input, fx->out->id);
  ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
  run({node});
  // The first frame added nothing to the log, because the effect was connected after it.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].src_colour, node->own_color);
  // The source still publishes a depth texture here, yet the effect gets the own one: own colour
  // and own depth are used as a pair.
  EXPECT_EQ(calls_[1].src_depth, node->own_depth);

  // A source with colour: the own textures go.
  source->layer.color_target = source->colour;
  // The source's record was changed by hand, which raises no connection event, so the node is told
  // directly. The own textures go in this call, without another frame.
  node->OnInputChanged(node->image_input->id);
  EXPECT_EQ(node->own_color, nullptr);
  EXPECT_EQ(node->own_depth, nullptr);
}

TEST_F(OutputBufferTest, RenameRegistersTheLayerAgainUnderTheNewNames) {
  auto* source = add(new LayerSource("src"));
  outputbufferfx* node = output("out");
  ASSERT_TRUE(component_connect_from_editor(node, node->image_input, source->out->id));
  // Kept to show that publishing again makes a new record instead of renaming this one.
  LayerResource* first = node->layer.get();
  struct Step {
    std::string project;
    std::string node;
    std::string registered;
  };
  // Changes the project name first and the node name second, since either one alone changes the
  // key.
  for (const Step& s : {Step{"q", "out", "q/out/MainOutput"}, Step{"q", "final", "q/final/MainOutput"}}) {
    // Taken before the names change, because the layer's name is the key it is registered under.
    const std::string before = node->layer->name;
    project_->name = s.project;
    node->name = s.node;
    node->RepublishOutputs();
    // The old key must be gone, or a lookup by the former name would still find the replaced
    // record.
    EXPECT_EQ(registry_find(project_->registry, before), nullptr) << s.registered;
    Resource* now = registry_find(project_->registry, s.registered);
    ASSERT_NE(now, nullptr) << s.registered;
    EXPECT_EQ(now, node->layer.get()) << s.registered;
    EXPECT_NE(now, first) << s.registered;
    EXPECT_EQ(node->image_output->record, now) << "the output follows the registered record";
    // A frame after each step shows that the input connection survived and that the new record,
    // not the old one, receives the colour.
    run({node});
    EXPECT_EQ(node->layer->color_target, source->colour) << s.registered;
  }
  // Reads the first record after two republishes, so whoever still holds the old pointer finds a
  // live record with its old name.
  EXPECT_EQ(first->name, "p/out/MainOutput") << "the first record stays alive";
}
