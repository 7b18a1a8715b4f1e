// The shared frame of the instancing generators: who arms the rebuild countdown and
// how often it fires, the chain taken from the connected snippet nodes in connection
// order, the status errors reported every step, a refused program that keeps the
// previous one running until a later change, and a replicator grid moved by an
// instance modifier on "im", checked by pixels.
#include "fx/instancing/instancing_generator.h"

#include <gtest/gtest.h>

#include "engine/graph/build_failure.h"
#include "fx/instancing/instancingpathfx.h"
#include "fx/instancing/replicatorfx.h"
#include "instancing_test_env.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

// Publishes one snippet record of the given kind on its output.
using insttest::SnippetStandIn;

class StatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    seen.push_back({uuid, status, text});
  }
  struct Entry {
    uint64_t uuid;
    int32_t status;
    std::string text;
  };
  std::vector<Entry> seen;
};

class GeneratorFrameTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    component_status_listener_add(&status_);
  }
  // A snippet that moves every instance up by `amount`.
  SnippetStandIn* lift(const std::string& name, float amount) {
    return instance_modifier(name, "instance.m1.w += {Name}_params.k.x;\n", amount);
  }
  static void connect(InstancingGenerator* g, std::vector<SnippetStandIn*> snippets) { connect_im(g, snippets); }
  StatusLog status_;
};

TEST_F(GeneratorFrameTest, TheCountdownIsArmedByItsOwnersAndFiresOnce) {
  instancingpathfx* p = node<instancingpathfx>("InstancingPath", "Path");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rebuild_countdown, 1) << "the factory";
  Matrix identity;
  matrix_identity(identity);
  instancing_path_generate(p, &camera_, &identity, Renderer::Geometry);
  EXPECT_EQ(p->rebuild_countdown, 0);
  p->RefreshInputs();
  EXPECT_EQ(p->rebuild_countdown, 1) << "armed when nothing was pending";
  p->rebuild_countdown = 3;
  p->RefreshInputs();
  EXPECT_EQ(p->rebuild_countdown, 3) << "a pending rebuild is left alone";
  p->ConfigurationLoaded();
  EXPECT_EQ(p->rebuild_countdown, 1);
  instancing_path_generate(p, &camera_, &identity, Renderer::Deferred);
  EXPECT_EQ(p->rebuild_countdown, 1) << "the path acts in the Geometry pass only";

  // Two connection changes before the next step: one rebuild.
  SnippetStandIn* a = lift("A", 1.0f);
  p->rebuild_countdown = 0;
  connect(p, {a});
  connect(p, {a});
  EXPECT_EQ(p->rebuild_countdown, 1);
  EventLog::Clear();  // only what the steps below log
  instancing_path_generate(p, &camera_, &identity, Renderer::Geometry);
  instancing_path_generate(p, &camera_, &identity, Renderer::Geometry);
  std::string log = event_log_text();
  std::size_t rebuilds = 0;
  for (std::size_t at = log.find("Rebuild program initiated"); at != std::string::npos;
       at = log.find("Rebuild program initiated", at + 1)) {
    ++rebuilds;
  }
  EXPECT_EQ(rebuilds, 1u);
  EXPECT_EQ(p->chain.post_spawn_block, "instance.m1.w += VM0_params.k.x;\n");
  // The extra "child" input arms nothing.
  ASSERT_NE(p->child_input, nullptr);
  p->OnInputChanged(p->child_input->id);
  EXPECT_EQ(p->rebuild_countdown, 0);
}

// A chain error is kept on the node and told once, at the rebuild that met it,
// not at every step; the next rebuild without it takes it away.
TEST_F(GeneratorFrameTest, AChainErrorIsKeptOnTheNodeAndToldOnce) {
  replicatorfx* r = node<replicatorfx>("Replicator", "Rep");
  ASSERT_NE(r, nullptr);
  auto* twist = new SnippetStandIn("Twist", ResourceType::VertexModifier, "x;", "", nullptr);
  project_->components->push_back(twist);
  input_connections_set(r->im_input, {twist->output->id});
  r->OnInputChanged(r->im_input->id);
  replicator_generate(r);
  replicator_generate(r);
  std::vector<std::string> errors;
  for (const StatusLog::Entry& e : status_.seen) {
    if (e.uuid == r->uuid && e.status == 2) errors.push_back(e.text);
  }
  const std::string error = "Resource <Twist> in not an InstanceModifier or ModifierFactor resource";
  EXPECT_EQ(errors, (std::vector<std::string>{error}));
  EXPECT_EQ(component_build_failure(r), error) << "kept on the node for the editor";
  // A connection whose producer is gone contributes nothing and the error clears.
  input_connections_set(r->im_input, {twist->output->id + 5000});
  r->OnInputChanged(r->im_input->id);
  status_.seen.clear();
  replicator_generate(r);
  replicator_generate(r);
  EXPECT_EQ(r->chain.build_error, 0);
  EXPECT_TRUE(component_build_failure(r).empty());
  ASSERT_EQ(status_.seen.size(), 1u) << "told once that it went";
  EXPECT_EQ(status_.seen[0].status, 0);
  EXPECT_TRUE(status_.seen[0].text.empty());
}

TEST_F(GeneratorFrameTest, ARefusedProgramKeepsThePreviousOneUntilALaterChange) {
  replicatorfx* r = node<replicatorfx>("Replicator", "Rep");
  ASSERT_NE(r, nullptr);
  set(r, "replicas", {2, 1, 1});
  SnippetStandIn* first = lift("First", 1.0f);
  connect(r, {first});
  replicator_generate(r);
  ASSERT_FALSE(r->rebuild_failed);
  const std::string running = r->chain.post_spawn_block.text();

  std::vector<SnippetStandIn*> many;
  // Snippet params are storage blocks: one more than a stage may hold.
  const uint32_t limit = GFXAPI::GetDeviceContext().device->properties.limits.maxPerStageDescriptorStorageBuffers;
  for (uint32_t i = 0; i <= limit; ++i) many.push_back(lift("S" + std::to_string(i), 1.0f));
  connect(r, many);
  status_.seen.clear();
  replicator_generate(r);
  replicator_generate(r);
  EXPECT_TRUE(r->rebuild_failed);
  EXPECT_EQ(r->chain.post_spawn_block, running) << "the previous chain keeps running";
  ASSERT_EQ(status_.seen.size(), 2u) << "reported every step";
  EXPECT_EQ(status_.seen[0].status, 2);
  EXPECT_NE(status_.seen[0].text.find("Rep"), std::string::npos) << status_.seen[0].text;
  EXPECT_NE(status_.seen[0].text.find("\"im\""), std::string::npos) << status_.seen[0].text;
  // The instances still got the previous chain's lift.
  gputest::wait_idle();
  EXPECT_EQ(read_f32(r->set->transforms, 24)[7], 1.0f);
  // A parameter change retries; with fewer snippets the rebuild takes.
  input_connections_set(r->im_input, {r->im_input->connections[0], r->im_input->connections[1]});
  set(r, "radius", {1.0f});
  EXPECT_EQ(r->rebuild_countdown, 1);
  replicator_generate(r);
  EXPECT_FALSE(r->rebuild_failed);
  EXPECT_TRUE(r->refusal_text.empty());
  gputest::wait_idle();
  EXPECT_EQ(read_f32(r->set->transforms, 24)[7], 2.0f) << "two lifts of one";
}

TEST_F(GeneratorFrameTest, AnInstanceModifierOnImMovesTheDrawnInstances) {
  make_cube();
  replicatorfx* r = node<replicatorfx>("Replicator", "Grid");
  ASSERT_NE(r, nullptr);
  set(r, "replicas", {3, 1, 1});
  set(r, "instance position", {3.5f, 0, 0});
  connect(r, {lift("Up", 1.5f), lift("More", 1.0f)});
  ASSERT_NE(cube_renderer(r, vec3{0, 0, 14}), nullptr);
  render(4);
  const std::vector<uint8_t> got = drawn();
  std::vector<insttest::Box> lifted, placed;
  for (int k = -1; k <= 1; ++k) {
    lifted.push_back({vec3{3.5f * k, 2.5f, 14}, vec3{1, 1, 1}});
    placed.push_back({vec3{3.5f * k, 0.0f, 14}, vec3{1, 1, 1}});
  }
  ASSERT_GT(count(covered(lifted, false)), 100);
  EXPECT_EQ(r->chain.bindings.size(), 2u);
  // Lifted once per frame from the placed instances, never piling up.
  EXPECT_LE(std::min(mismatches(got, covered(lifted, false)), mismatches(got, covered(lifted, true))), 4);
  EXPECT_GT(best_mismatch(got, placed), 50) << "not where the replicator placed them";
}

}  // namespace
