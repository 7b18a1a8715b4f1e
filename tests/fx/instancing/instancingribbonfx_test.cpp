// Ribbon instancing: the node's parameters, pins, record and counts, the status
// message without a ribbon renderer, and instances placed on the software device
// along a history the ribbon renderer recorded from particles on known straight
// lines, read back from the instance buffers and compared with a CPU evaluation
// (which ribbons and samples, positions, the turn along the trail, hashes).
#include "fx/instancing/instancingribbonfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/particles/particles_nodes.h"
#include "instancing_test_env.h"

namespace {

class RibbonStatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    seen[uuid].push_back({status, text});
  }
  std::map<uint64_t, std::vector<std::pair<int32_t, std::string>>> seen;
};

// Three particles on straight lines: particle i at snapshot s is at start_i + s * step_i;
// particle 2 is dead.
struct Line {
  vec3 start;
  vec3 step;
  bool alive;
};
const Line kLines[3] = {{{0.0f, 0.0f, 10.0f}, {1.0f, 0.0f, 0.0f}, true},
                        {{0.0f, 2.0f, 10.0f}, {0.5f, 0.25f, -1.0f}, true},
                        {{5.0f, 5.0f, 5.0f}, {0.0f, 0.0f, 1.0f}, false}};
constexpr int kSnapshots = 5;
constexpr int kSegments = 4;

vec3 add(vec3 a, vec3 b) { return vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 times(vec3 a, float f) { return vec3{a.x * f, a.y * f, a.z * f}; }
vec3 cross3(vec3 a, vec3 b) { return vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
vec3 unit(vec3 a) { return times(a, 1.0f / std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z)); }

class RibbonInstancingTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/particles", asset("")));
    register_particles_nodes();
    component_status_listener_add(&status_);
  }

  instancingribbonfx* make(const std::string& name = "Ribbons") {
    return node<instancingribbonfx>("InstancingRibbon", name);
  }
  static void connect(instancingribbonfx* n, OutputPin* out) {
    input_connections_set(n->source_input, {out->id});
    n->OnInputChanged(n->source_input->id);
  }
  // A container of the three lines and a ribbon renderer of four segments over it,
  // which took one forced snapshot per position of the lines.
  particlerendererribbonfx* recorded_history(int snapshots = kSnapshots) {
    auto* c = node<particlecontainerfx>("ParticleContainer", "Container");
    auto* r = node<particlerendererribbonfx>("ParticleRendererRibbon", "Trails");
    if (!c || !r) return nullptr;
    c->param(ContainerParam::MaxParticles)->value[0] = 3.0f;
    CvarTreeNotifyOwner(c->GetCvarTree(), c->param(ContainerParam::MaxParticles));
    EXPECT_TRUE(component_connect_from_editor(r, r->particles_input, c->particles_output->id));
    r->param(RibbonRendererParam::Segments)->value[0] = static_cast<float>(kSegments);
    CvarTreeNotifyOwner(r->GetCvarTree(), r->param(RibbonRendererParam::Segments));
    EXPECT_EQ(r->capacity, 3);
    EXPECT_EQ(r->slot_count, kSegments);
    for (int s = 0; s < snapshots; ++s) {
      std::vector<float> xyz;
      std::vector<uint32_t> states;
      for (const Line& l : kLines) {
        const vec3 p = add(l.start, times(l.step, float(s)));
        xyz.insert(xyz.end(), {p.x, p.y, p.z});
        states.insert(states.end(), {0u, (l.alive ? 1u : 0u) << 16, 0u, 0xFFFFFFFFu});
      }
      gpu_buffer_write(c->buffers.positions, 0, xyz.size() * 4, xyz.data());
      gpu_buffer_write(c->buffers.states, 0, states.size() * 4, states.data());
      c->rebuild_countdown = 0;
      c->updated_this_frame = true;  // the lines are the container's state: no step
      r->TakeSnapshot(Timestep{0.1f * float(s + 1), 0.1f, false}, true);
      gputest::wait_idle();
    }
    EXPECT_EQ(r->clock.counter, snapshots);
    return r;
  }
  struct Got {
    uint32_t hash;
    std::vector<float> rows;
  };
  std::vector<Got> generate(instancingribbonfx* n) {
    instancing_ribbon_generate(n);
    gputest::wait_idle();
    const uint32_t count = std::min(read_u32(n->set->params_buffer, 4)[3], n->set->capacity);
    std::vector<Got> out;
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back({hashes[i], std::vector<float>(rows.begin() + 12 * i, rows.begin() + 12 * i + 12)});
    }
    std::sort(out.begin(), out.end(), [](const Got& a, const Got& b) { return a.hash < b.hash; });
    return out;
  }
  RibbonStatusLog status_;
};

TEST_F(RibbonInstancingTest, ANewNodeHasItsParametersPinsRecordAndCounts) {
  instancingribbonfx* n = make("R1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 47);
  std::vector<std::string> names;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    EXPECT_FALSE(c->keyable) << c->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Instances", "First Ribbons", "Skip Ribbons", "Skip Segments", "Debug"}));
  EXPECT_TRUE(n->param(InstancingRibbonParam::Debug)->display_only);
  ASSERT_EQ(n->static_inputs.size(), 3u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->static_inputs[1]->name, "im");
  EXPECT_EQ(n->static_inputs[2]->name, "fx_ent");
  EXPECT_EQ(n->record.name, "R1/internal");
  EXPECT_EQ(n->set->count, 1000u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);

  // Skip Segments below 2 is 1; slots per thread = segments / skip, at least 1.
  struct Case {
    float instances, skip_segments;
    int32_t segments;
    uint32_t count, per_thread;
  };
  for (const Case& k : std::vector<Case>{{1000, 1, 16, 1000, 16},
                                          {1000, 0, 16, 1000, 16},
                                          {1000, -3, 16, 1000, 16},
                                          {1000, 4, 16, 1000, 4},
                                          {1000, 20, 16, 1000, 1},
                                          {1000, 1, 0, 1000, 1},
                                          {0.5f, 1, 16, 0, 16},
                                          {-7, 1, 16, 0, 16},
                                          {3e9f, 1, 16, 1048576, 16}}) {
    SCOPED_TRACE(std::to_string(k.instances) + " / " + std::to_string(k.skip_segments));
    set(n, "Instances", {k.instances});
    set(n, "Skip Segments", {k.skip_segments});
    EXPECT_EQ(instancing_ribbon_count(n), k.count);
    EXPECT_EQ(instancing_ribbon_per_thread(n, k.segments), k.per_thread);
    EXPECT_EQ(instancing_ribbon_skip_segments(n), std::max<int32_t>(1, int32_t(k.skip_segments)));
  }

  set(n, "First Ribbons", {2.7f});
  set(n, "Skip Ribbons", {-3});
  set(n, "Skip Segments", {5});
  RibbonInstancingSource source;
  source.ribbon_count = 9;
  source.current_segment = 3;
  source.segment_count = 16;
  const auto bytes = instancing_ribbon_record(n, source);
  int32_t words[6];
  std::memcpy(words, bytes.data(), sizeof(words));
  EXPECT_EQ(std::vector<int32_t>(words, words + 6), (std::vector<int32_t>{2, -3, 5, 9, 3, 16}));
}

TEST_F(RibbonInstancingTest, WithoutARibbonRendererWithParticlesTheNodeReportsAndPlacesNothing) {
  instancingribbonfx* n = make();
  ASSERT_NE(n, nullptr);
  auto* mesh = node<meshrendererfx>("Meshrenderer", "Mesh");
  ASSERT_NE(mesh, nullptr);
  ASSERT_NE(mesh->entity_output, nullptr);
  auto* empty = node<particlerendererribbonfx>("ParticleRendererRibbon", "NoContainer");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(empty->entity_output, nullptr);
  struct Case {
    const char* label;
    OutputPin* out;
  };
  for (const Case& k : std::vector<Case>{{"nothing", nullptr}, {"a mesh renderer", mesh->entity_output},
                                          {"a ribbon renderer without container", empty->entity_output}}) {
    SCOPED_TRACE(k.label);
    if (k.out) {
      connect(n, k.out);
    } else {
      input_connections_set(n->source_input, {});
    }
    status_.seen.clear();
    set(n, "Instances", {40});
    EXPECT_TRUE(generate(n).empty());
    EXPECT_EQ(n->set->count, 40u) << "the count follows Instances";
    ASSERT_FALSE(status_.seen[n->uuid].empty());
    EXPECT_EQ(status_.seen[n->uuid].front(), (std::pair<int32_t, std::string>{1, kNoRibbonRenderer}));
    EXPECT_EQ(n->param(InstancingRibbonParam::Debug)->text, "");
  }
}

TEST_F(RibbonInstancingTest, InstancesFollowTheRecordedTrailsAsTheCpuEvaluates) {
  instancingribbonfx* n = make();
  ASSERT_NE(n, nullptr);
  particlerendererribbonfx* r = recorded_history();
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->entity_output, nullptr);
  connect(n, r->entity_output);
  const RibbonInstancingSource source = instancing_ribbon_source(n);
  EXPECT_EQ(source.renderer, r);
  EXPECT_EQ(source.ribbon_count, 3);
  EXPECT_EQ(source.segment_count, kSegments);
  EXPECT_EQ(source.current_segment, kSnapshots % kSegments);

  struct Case {
    float instances, first, skip_ribbons, skip_segments;
    std::vector<std::pair<int, int>> placed;  // (ribbon, age)
  };
  const std::vector<Case> cases = {
      // 12 slots at 4 per thread: ribbons 0, 1, 2 (dead); four samples each.
      {12, 0, 1, 1, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      // Every second sample: 2 per thread, 6 threads, ribbons past the history give none.
      {12, 0, 1, 2, {{0, 0}, {0, 2}, {1, 0}, {1, 2}}},
      // From ribbon 1 on.
      {8, 1, 1, 1, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      // Every second ribbon from 0: ribbon 2 is dead.
      {8, 0, 2, 1, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
      // More skip than segments: one sample per thread.
      {3, 0, 1, 9, {{0, 0}, {1, 0}}},
      // Fewer slots than a thread needs: no thread at all.
      {3, 0, 1, 1, {}},
  };
  int previous = -1;  // nothing read back yet
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.instances) + " from " + std::to_string(k.first) + " skip " +
                 std::to_string(k.skip_ribbons) + "/" + std::to_string(k.skip_segments));
    set(n, "Instances", {k.instances});
    set(n, "First Ribbons", {k.first});
    set(n, "Skip Ribbons", {k.skip_ribbons});
    set(n, "Skip Segments", {k.skip_segments});
    const std::vector<Got> got = generate(n);
    ASSERT_EQ(got.size(), k.placed.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto [ribbon, age] = k.placed[i];
      SCOPED_TRACE("ribbon " + std::to_string(ribbon) + " age " + std::to_string(age));
      const Line& l = kLines[ribbon];
      EXPECT_EQ(got[i].hash, uint32_t(ribbon * kSegments + age));
      const vec3 p = add(l.start, times(l.step, float(kSnapshots - 1 - age)));
      const float* m = got[i].rows.data();
      EXPECT_NEAR(m[3], p.x, 1e-4f);
      EXPECT_NEAR(m[7], p.y, 1e-4f);
      EXPECT_NEAR(m[11], p.z, 1e-4f);
      // z along the trail, x level, y = z x x: the columns of the turn.
      const vec3 z = unit(l.step);
      const vec3 x = unit(cross3(vec3{0.0f, 1.0f, 0.0f}, z));
      const vec3 y = cross3(z, x);
      const vec3 cols[3] = {x, y, z};
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(m[c], cols[c].x, 1e-4f) << c;
        EXPECT_NEAR(m[4 + c], cols[c].y, 1e-4f) << c;
        EXPECT_NEAR(m[8 + c], cols[c].z, 1e-4f) << c;
      }
    }
    // The count is read back only from a frame slot whose fence has passed: within the
    // frame "Debug" still shows the step before, and the step in the same slot
    // kFrameSlotCount frames later shows this one.
    EXPECT_EQ(n->param(InstancingRibbonParam::Debug)->text,
              previous < 0 ? "" : "Instances:" + std::to_string(previous));
    gputest::advance_frames(kFrameSlotCount);
    EXPECT_EQ(generate(n).size(), k.placed.size());
    EXPECT_EQ(n->param(InstancingRibbonParam::Debug)->text, "Instances:" + std::to_string(k.placed.size()));
    previous = static_cast<int>(k.placed.size());
  }
  gputest::advance_frames(kFrameSlotCount);
  generate(n);
  EXPECT_EQ(n->param(InstancingRibbonParam::Debug)->text, "Instances:0");
  EXPECT_TRUE(status_.seen[n->uuid].empty());
}

// A trail shorter than the ring (the particles were seen twice) gives only the
// samples of their life: nothing is placed on slots the ring has not filled.
TEST_F(RibbonInstancingTest, AShortTrailGivesOnlyTheSamplesItHolds) {
  instancingribbonfx* n = make();
  ASSERT_NE(n, nullptr);
  particlerendererribbonfx* r = recorded_history(2);
  ASSERT_NE(r, nullptr);
  connect(n, r->entity_output);
  EXPECT_EQ(instancing_ribbon_source(n).current_segment, 2);
  set(n, "Instances", {12});
  const std::vector<Got> got = generate(n);
  ASSERT_EQ(got.size(), 4u);
  const std::pair<int, int> placed[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto [ribbon, age] = placed[i];
    SCOPED_TRACE("ribbon " + std::to_string(ribbon) + " age " + std::to_string(age));
    EXPECT_EQ(got[i].hash, uint32_t(ribbon * kSegments + age));
    const Line& l = kLines[ribbon];
    EXPECT_NEAR(got[i].rows[3], l.start.x + l.step.x * float(1 - age), 1e-4f);
    EXPECT_NEAR(got[i].rows[7], l.start.y + l.step.y * float(1 - age), 1e-4f);
    EXPECT_NEAR(got[i].rows[11], l.start.z + l.step.z * float(1 - age), 1e-4f);
  }
}

// An instance modifier on "im" runs over every instance the trail places; the
// rebuild takes place at the next step.
TEST_F(RibbonInstancingTest, InstanceModifiersRunOverTheInstancesOfTheTrail) {
  instancingribbonfx* n = make();
  ASSERT_NE(n, nullptr);
  particlerendererribbonfx* r = recorded_history();
  ASSERT_NE(r, nullptr);
  connect(n, r->entity_output);
  set(n, "Instances", {8});
  connect_im(n, {instance_modifier("Lift", "instance.m1.w += {Name}_params.k.x;\n", 2.5f)});
  EXPECT_EQ(n->rebuild_countdown, 1);
  const std::vector<Got> got = generate(n);
  EXPECT_FALSE(n->rebuild_failed);
  ASSERT_EQ(got.size(), 8u);  // ribbons 0 and 1, four samples each
  for (const Got& g : got) {
    const int ribbon = int(g.hash) / kSegments, age = int(g.hash) % kSegments;
    SCOPED_TRACE("ribbon " + std::to_string(ribbon) + " age " + std::to_string(age));
    const Line& l = kLines[ribbon];
    EXPECT_NEAR(g.rows[7], l.start.y + l.step.y * float(kSnapshots - 1 - age) + 2.5f, 1e-4f);
  }
}

}  // namespace
