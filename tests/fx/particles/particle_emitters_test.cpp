// The primitive and screen emitters on the software device: their records, the
// emission budget with the fraction carried between frames, and the particles
// they make, read back from the container's buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/ui_requests.h"
#include "fx/particles/particleemitterinstancesfx.h"
#include "fx/particles/particleemitterprimitivefx.h"
#include "fx/particles/particleemitterscreenfx.h"
#include "particle_snippet_test_env.h"

namespace {

using prttest::F;
using prttest::I;
using prttest::PackingCase;
using prttest::Word;

// Drives the primitive, screen and instances emitters through whole frames and compares what they
// pack and spawn with values worked out by hand. A typical test makes a container and an emitter
// node, sets parameters, connects the two, runs a number of fixed steps and reads the slots back;
// the packing tests stop at the parameter buffer. Two hand-made instance sources feed the
// instances emitter, one with fixed transforms and one that rebuilds its buffers in the middle of
// a frame. The UI request list and the instances seed counter are shared state, so the tests that
// check their contents reset them first.
class ParticleEmitterTest : public prttest::ParticleSnippetTest {};

// A generator stand-in: n instances at (i, 2i, -i) (identity rotation), or with a
// zero transform for the indexes in `degenerate`.
class InstanceSource : public EngineComponent {
 public:
  // The transforms are written and uploaded once, here, so a plain source needs no Process of its
  // own. If the set could not be created, the filling and the upload are skipped, but the pin and
  // its record are still made.
  InstanceSource(const std::string& node_name, uint32_t n, const std::vector<uint32_t>& degenerate = {})
      : EngineComponent(0, node_name), set(instance_buffers_create(n)), record(node_name + "/internal", set) {
    for (uint32_t i = 0; set && i < n; ++i) {
      float* rows = instance_transform_rows(set, i);
      const bool zero = std::find(degenerate.begin(), degenerate.end(), i) != degenerate.end();
      const float f = static_cast<float>(i);
      // Three rows of four floats, with the translation in the last column of each row. Instance 3
      // gets 3, 6 and -3 there, so x alone tells which instance a particle came from, and y and z
      // must then agree with it.
      const float values[12] = {1, 0, 0, f, 0, 1, 0, 2 * f, 0, 0, 1, -f};
      for (int k = 0; k < 12; ++k) rows[k] = zero ? 0.0f : values[k];
    }
    if (set) {
      instance_buffers_upload(set);
      instance_buffers_write_params(set, InstanceParams{static_cast<int32_t>(n), 3, 0, static_cast<int32_t>(n)});
    }
    output = EngineComponentAddPin(this, "inst", ResourceType::Instances);
    output->record = &record;
  }
  // The pin points at a member of this object, and members are destroyed before the base class, so
  // the pointer is cleared first. The set goes after that, when the pin no longer leads to it.
  ~InstanceSource() override {
    output->record = nullptr;
    instance_buffers_destroy(set);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  // Must stay declared before record: members are initialised in declaration order, and record is
  // built from this pointer.
  InstanceBufferSet* set = nullptr;
  InstancesResource record;
  OutputPin* output = nullptr;
};

// A generator stand-in that grows its set in its Geometry pass every frame, so the
// set's buffers are made anew after the emitter's Process, and places instance i
// at (100 + i, 2i, -i).
class GrowingSource : public InstanceSource {
 public:
  using InstanceSource::InstanceSource;
  // Only queues the work: the buffers change later, when the request's callback runs. The callback
  // captures this object, so the source has to outlive the request list.
  void Process(RenderPassRequestList* requests, Timestep) override {
    Matrix identity;
    matrix_identity(identity);
    RenderPassRequest request;
    render_pass_request_init(
        &request,
        [this](Camera*, const Matrix*, Renderer::Pass pass, Timestep) {
          // The callback can be called for other passes too, and the set may grow in this one
          // only.
          if (pass == Renderer::Geometry) grow();
        },
        this, identity);
    render_pass_request_add(requests, request);
  }
  // Asking for one more than the present capacity makes each call a real growth, while the loop
  // still covers just the instances in use. Row pointers are fetched after the resize and not kept
  // across it. The x offset of 100 separates these transforms from the ones the base constructor
  // uploaded, which have x from 0 to 9 for ten instances.
  void grow() {
    instance_buffers_resize(set, set->capacity + 1);
    for (uint32_t i = 0; i < set->count; ++i) {
      const float f = static_cast<float>(i);
      const float values[12] = {1, 0, 0, 100 + f, 0, 1, 0, 2 * f, 0, 0, 1, -f};
      std::copy(values, values + 12, instance_transform_rows(set, i));
    }
    instance_buffers_upload(set);
    const auto n = static_cast<int32_t>(set->count);
    instance_buffers_write_params(set, InstanceParams{n, 3, 0, n});
  }
};

// Scale, shear and translation all differ, and the matrix is not symmetric: element 1 is 0.5 while
// element 4 is 0. A record packed with rows and columns swapped would therefore not match.
Matrix placed_matrix() {
  Matrix m;
  matrix_identity(m);
  m.m[0] = 2.0f;
  m.m[1] = 0.5f;
  m.m[3] = 7.0f;
  m.m[5] = 3.0f;
  m.m[7] = -1.0f;
  m.m[10] = 4.0f;
  m.m[11] = 2.5f;
  return m;
}

// Element i is expected at byte 4 * i, so the matrix fills bytes 0 to 63 and the emitter's own
// parameters start at 64.
std::vector<Word> matrix_words(const Matrix& m) {
  std::vector<Word> w;
  for (uint32_t i = 0; i < 16; ++i) w.push_back(F(4 * i, m.m[i]));
  return w;
}

std::vector<Word> concat(std::initializer_list<std::vector<Word>> parts) {
  std::vector<Word> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ParticleEmitterTest, RecordsPackTheMatrixParametersAndThisFramesBudget) {
  // Packed after a Process with delta 0.5 s.
  const Matrix m = placed_matrix();
  // Sizes are packed as halves, so 2, 4, 6 becomes 1, 2, 3 at bytes 80 to 88. The budget appears
  // twice, as a float at 108 and as a whole number at 116: a rate of 3 over 0.5 s gives 1.5 and 1,
  // and the default case gives 250 in both. Switches arrive as floats: a primitive of 1.9 is cut
  // to 1, and the perimeter flag needs more than 0.5. A case may list only the words it cares
  // about, as the one at exactly 0.5 does.
  const std::vector<PackingCase> cases = {
      {"ParticleEmitterPrimitive", "defaults",
       {},
       m,
       concat({matrix_words(m),
               {F(64, 1), F(68, 1), F(72, 1), F(76, 1), F(80, 0.5f), F(84, 0.5f), F(88, 0.5f), I(92, 0), I(96, 0),
                F(100, 10), F(104, 0.2f), F(108, 250), F(112, 50), I(116, 250)}}),
       {{120, 128}},
       128},
      {"ParticleEmitterPrimitive", "edited: cube, perimeter, fractional rate",
       {{"size", {2, 4, 6}},
        {"perimeter only", {0.7f}},
        {"primitive", {1.9f}},
        {"emission rate", {3}},
        {"color", {0.25f, 0.5f, 0.75f, 0.125f}},
        {"lifetime", {3}},
        {"lifetime randomness", {0}},
        {"seed", {7}}},
       m,
       concat({matrix_words(m),
               {F(64, 0.25f), F(68, 0.5f), F(72, 0.75f), F(76, 0.125f), F(80, 1), F(84, 2), F(88, 3), I(92, 1),
                I(96, 1), F(100, 3), F(104, 0), F(108, 1.5f), F(112, 7), I(116, 1)}}),
       {{120, 128}},
       128},
      {"ParticleEmitterPrimitive", "perimeter at exactly 0.5 is off",
       {{"perimeter only", {0.5f}}},
       m,
       {I(92, 0)},
       {},
       128},
      {"ParticleEmitterScreen", "defaults; perimeter and primitive never written",
       {{"size", {2, 4, 6}}, {"emission rate", {10}}},
       m,
       concat({matrix_words(m),
               {F(64, 1), F(76, 1), F(80, 1), F(84, 2), F(88, 3), F(100, 10), F(104, 0.2f), F(108, 5), F(112, 50),
                I(116, 5)}}),
       {{92, 100}, {120, 128}},
       128},
  };
  for (const PackingCase& c : cases) check_packing(c);
}

TEST_F(ParticleEmitterTest, ThePrimitiveEmittersGizmoIsItsPlacedBoxOrSphereInGeometryOnly) {
  struct Case {
    const char* label;
    float primitive;
    float bounds[6];
    int32_t mode;
  };
  const Case cases[] = {
      {"sphere: empty bounds", 0, {0, 0, 0, 0, 0, 0}, 1},
      {"cube: the unit box", 1, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ui_requests().clear();  // only this case's requests
    // The running number gives each case's node a name of its own, since the nodes of earlier
    // cases are not removed here.
    auto* e = node<particleemitterprimitivefx>("ParticleEmitterPrimitive", "G" + std::to_string(++index));
    ASSERT_NE(e, nullptr);
    set(e, "primitive", {c.primitive});
    set(e, "position", {1, 2, 3});
    set(e, "rotation", {0, 90, 0});
    set(e, "radius", {2, 2, 2});
    RenderPassRequestList list;
    e->Process(&list, Timestep{0.1f, 0.1f, false});
    ASSERT_EQ(list.requests.size(), 1u);
    RenderPassRequest& r = list.requests[0];
    const Matrix expected = e->GizmoMatrix();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.transform.m[i], expected.m[i]) << "the node matrix is the request's";
    EXPECT_NEAR(expected.m[3], 1.0f, 1e-6f);
    // Element 2 is the sine of 90 degrees times the scale of 2. A matrix that lost the rotation
    // would have 0 here, and one that lost the scale would have 1.
    EXPECT_NEAR(expected.m[2], 2.0f, 1e-5f) << "rotated 90 degrees about y, scaled by 2";
    // The other passes are tried first, while the request list is still empty, so a gizmo drawn in
    // the wrong pass cannot be mistaken for the Geometry one.
    for (Renderer::Pass pass : {Renderer::Deferred, Renderer::Shadowmap}) r.callback(nullptr, &r.transform, pass, {});
    EXPECT_TRUE(ui_requests().empty()) << "no gizmo outside the Geometry pass";
    r.callback(nullptr, &r.transform, Renderer::Geometry, {});
    ASSERT_EQ(ui_requests().size(), 1u);
    const UiRequest& u = ui_requests().front();
    EXPECT_EQ(u.mode, c.mode);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u.bounds[i], c.bounds[i]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u.local_matrix.m[i], expected.m[i]);
  }
}

TEST_F(ParticleEmitterTest, TheBudgetCarriesFractionsAndRefusesNonsense) {
  struct Case {
    const char* label;
    float rate, delta;
    int frames;
    int total;
  };
  // At 30 per second each frame owes 0.5, so a particle is due every second frame, 30 in 60
  // frames. At 500 per second a frame owes 8.33, and dropping the fraction would give 480 instead
  // of 500. At 7 per second a frame owes about 0.117, so without the carry nothing would ever be
  // emitted.
  const Case cases[] = {
      {"30 per second at 60 fps", 30.0f, 1.0f / 60.0f, 60, 30},
      {"500 per second at 60 fps", 500.0f, 1.0f / 60.0f, 60, 500},
      {"7 per second over 10 s", 7.0f, 1.0f / 60.0f, 600, 70},
      {"paused", 500.0f, 0.0f, 10, 0},
      {"rate 0", 0.0f, 1.0f / 60.0f, 10, 0},
      {"negative rate", -30.0f, 1.0f / 60.0f, 10, 0},
      {"not a number", NAN, 1.0f / 60.0f, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The carry belongs to the caller and must be the same variable in each frame of a case; it
    // starts again at 0 for the next case.
    float carry = 0.0f;
    int total = 0;
    for (int k = 0; k < c.frames; ++k) {
      const EmissionBudget b = emission_budget_step(&carry, c.rate, c.delta);
      EXPECT_GE(b.pending, 0);
      EXPECT_GE(carry, 0.0f);
      EXPECT_LT(carry, 1.0f);
      total += b.pending;
    }
    // Float sums of 1/60 land within one particle of the exact product.
    EXPECT_NEAR(total, c.total, 1) << c.label;
  }
  float carry = 0.9f;
  EXPECT_EQ(emission_budget_step(&carry, 10000.0f, 0.0f).pending, 0);
  EXPECT_FLOAT_EQ(carry, 0.9f) << "a paused frame keeps what is owed";
  // The product is far beyond the range of an int, so the limit has to be applied before the value
  // becomes a whole count.
  EXPECT_EQ(emission_budget_step(&carry, 1e30f, 1.0f).pending, 1048576) << "clamped to the particle maximum";
}

TEST_F(ParticleEmitterTest, ThePrimitiveEmitterAt30PerSecondEmits30ParticlesIn60FramesInsideItsSphere) {
  particlecontainerfx* c = container("C", 128);
  ASSERT_NE(c, nullptr);
  auto* e = node<particleemitterprimitivefx>("ParticleEmitterPrimitive", "E");
  ASSERT_NE(e, nullptr);
  e->ConfigurationLoaded();
  set(e, "emission rate", {30});
  set(e, "position", {2, -1, 3});
  set(e, "radius", {0.5f, 0.5f, 0.5f});
  set(e, "color", {1.0f, 0.0f, 0.5f, 1.0f});
  connect(c, e);

  // Half a particle per frame makes 30 over the run, well under the 128 slots, so a full container
  // cannot hide a wrong count.
  run(c, {e}, 60, 1.0f / 60.0f);
  const std::vector<prttest::Slot> slots = read(c);
  EXPECT_EQ(alive_count(slots), 30);
  int seen = 0;
  for (const prttest::Slot& s : slots) {
    if (!s.alive) continue;
    ++seen;
    const float d = std::hypot(s.pos[0] - 2.0f, s.pos[1] + 1.0f, s.pos[2] - 3.0f);
    EXPECT_LE(d, 0.5f + 1e-4f) << "inside the placed sphere";
    // The tolerance is one step of an 8-bit channel: 0.5 lies between 127/255 and 128/255 and has
    // no exact value there.
    EXPECT_NEAR(s.color[0], 1.0f, 1.0f / 255.0f);
    EXPECT_NEAR(s.color[1], 0.0f, 1.0f / 255.0f);
    EXPECT_NEAR(s.color[2], 0.5f, 1.0f / 255.0f);
    for (float v : s.velocity) EXPECT_EQ(v, 0.0f);
    // The first frame owes only 0.5 and emits nothing, so even the oldest particle has lived less
    // than the full second.
    EXPECT_LT(s.age, 1.0f);
  }
  EXPECT_EQ(seen, 30);
  // One request per frame: the emitter queues its gizmo callback in each Process.
  EXPECT_EQ(requests_run, 60);
  EXPECT_NE(c->chain.transform_text.find("particle_emitter_primitive_emit(VM0_params, lifecycle_params, p, id)"),
            std::string::npos);
}

TEST_F(ParticleEmitterTest, PerimeterCubesPlaceOnTheFacesAndOwnLifetimesEndParticlesEarly) {
  particlecontainerfx* c = container("C", 256, 100.0f);
  ASSERT_NE(c, nullptr);
  auto* e = node<particleemitterprimitivefx>("ParticleEmitterPrimitive", "E");
  ASSERT_NE(e, nullptr);
  e->ConfigurationLoaded();
  set(e, "emission rate", {600});
  set(e, "primitive", {1});
  set(e, "perimeter only", {1});
  set(e, "radius", {2, 2, 2});
  set(e, "lifetime", {0.25f});
  set(e, "lifetime randomness", {0});
  connect(c, e);

  const float dt = 1.0f / 20.0f;
  // 600 per second over 0.05 s is 30 a frame, so three frames make 90, and none has reached its
  // 0.25 s yet.
  run(c, {e}, 3, dt);
  std::vector<prttest::Slot> slots = read(c);
  EXPECT_EQ(alive_count(slots), 90);
  for (const prttest::Slot& s : slots) {
    if (!s.alive) continue;
    // The largest absolute coordinate is the same all over the surface of a centred cube. The
    // default half size of 0.5 scaled by 2 puts it at 1, while a point inside the cube would give
    // less.
    const float m = std::max({std::fabs(s.pos[0]), std::fabs(s.pos[1]), std::fabs(s.pos[2])});
    EXPECT_NEAR(m, 1.0f, 1e-4f) << "on the face of the cube of side 2";
  }
  // With 0.25 s of life, a particle survives 5 more steps of 0.05 s after its
  // first (at most 6 batches of 30 alive), far below the container's 100 s.
  run(c, {e}, 12, dt);
  slots = read(c);
  // Five or six batches of 30 may be alive, because summed steps of 0.05 can fall on either side
  // of 0.25 by rounding. Without the emitter's own lifetime, the 15 frames would have offered 450
  // particles to 256 slots.
  EXPECT_LE(alive_count(slots), 180);
  EXPECT_GE(alive_count(slots), 150);
  for (const prttest::Slot& s : slots) {
    if (s.alive) {
      EXPECT_LE(s.age, 0.25f + 1e-3f);
    }
  }
}

TEST_F(ParticleEmitterTest, TheScreenEmitterFillsTheUnitCubeWithoutAGizmo) {
  particlecontainerfx* c = container("C", 128);
  ASSERT_NE(c, nullptr);
  auto* e = node<particleemitterscreenfx>("ParticleEmitterScreen", "S");
  ASSERT_NE(e, nullptr);
  e->ConfigurationLoaded();
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  // The screen emitter offers no position, rotation or scale to edit, so its particles stay around
  // the origin, within the default half size of 0.5 on each axis.
  EXPECT_FALSE(e->GetTransformCvars(&position, &rotation, &scale));
  set(e, "emission rate", {40});
  connect(c, e);
  run(c, {e}, 30, 1.0f / 60.0f);
  const std::vector<prttest::Slot> slots = read(c);
  EXPECT_EQ(alive_count(slots), 20);
  for (const prttest::Slot& s : slots) {
    if (!s.alive) continue;
    for (float v : s.pos) EXPECT_LE(std::fabs(v), 0.5f);
  }
}

TEST_F(ParticleEmitterTest, InstancesEmittersPackTheirSeedFromTheSharedCounter) {
  // The counter outlives a test, so it is set to a known value before the nodes exist. With the
  // default seed of 50 the two emitters pack 50 + 7 = 57 and 50 + 8 = 58, which leaves the counter
  // at 9. Emitters with equal settings thus still get different seeds.
  instances_emitter_seed_counter() = 7;
  auto* a = node<particleemitterinstancesfx>("ParticleEmitterInstances", "A");
  auto* b = node<particleemitterinstancesfx>("ParticleEmitterInstances", "B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  set(a, "size", {2, 4, 6});
  set(a, "position randomness", {0.5f, 0.25f, 0.125f});
  set(a, "random source instance", {0.4f});
  set(a, "emission rate", {100});
  RenderPassRequestList list;
  a->Process(&list, Timestep{1.0f, 0.5f, false});
  b->Process(&list, Timestep{1.0f, 0.5f, false});
  // Both emitters queue a function and no render pass request, so they have no gizmo callback.
  EXPECT_EQ(list.functions.size(), 2u);
  EXPECT_TRUE(list.requests.empty());
  const std::vector<Word> words = {F(0, 1),     F(12, 1),    F(16, 1),    F(20, 2),      F(24, 3),
                                   F(28, 10),   F(32, 0.5f), F(36, 0.25f), F(40, 0.125f), F(44, 0.2f),
                                   F(48, 50),   F(52, 57),   I(56, 0),    I(60, 0)};
  // The ints at 56 and 60: no source set, no budget.
  testrecord::expect_words(std::span<const uint8_t>(a->params_buffer->shadow, a->params_buffer->size), words, {});
  float seed_b;
  std::memcpy(&seed_b, b->params_buffer->shadow + 52, 4);
  EXPECT_EQ(seed_b, 58.0f);
  // The flag is an int whose low byte is read here. The first emitter's 0.4 packs as 0 in the same
  // place, and the untouched default packs as 1.
  EXPECT_EQ(b->params_buffer->shadow[60], 1) << "random by default";
  EXPECT_EQ(instances_emitter_seed_counter(), 9u);
  // Unconnected, the default set is bound under the chain-named blocks, read when
  // the chain is bound.
  ASSERT_TRUE(a->record.bind_at_use);
  // The map starts empty, so the entries counted below come from this one call. The keys still
  // hold the literal {Name} at this point.
  BindingMap bound;
  a->record.bind_at_use(&bound);
  EXPECT_EQ(bound.count("InstanceTransformBuffer{Name}"), 1u);
  EXPECT_EQ(bound.count("InstanceColorBuffer{Name}"), 1u);
  EXPECT_EQ(bound.count("InstanceParamsBuffer{Name}"), 1u);
}

TEST_F(ParticleEmitterTest, TheInstancesEmitterPlacesNewParticlesOnTheInstances) {
  struct Case {
    const char* label;
    bool random;
    std::vector<uint32_t> degenerate;
    int expected_alive;  // after two frames of 30
  };
  // Each connected frame offers 600 * 0.05 = 30 particles. By slot index only slots 0 to 9 have an
  // instance, so 10 live however many are offered. A count of -1 stands for the full 60: with half
  // the transforms zero, the random choice is expected to try again until it finds a usable one.
  const Case cases[] = {
      {"by slot index: one particle per instance", false, {}, 10},
      {"random instances", true, {}, 60},
      {"random instances skip zero transforms", true, {0, 2, 4, 6, 8}, -1},
      {"every transform zero: nothing", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string suffix = std::to_string(++index);
    particlecontainerfx* c = container("C" + suffix, 128);
    ASSERT_NE(c, nullptr);
    auto* source = new InstanceSource("I" + suffix, 10, k.degenerate);
    project_->components->push_back(source);
    // The source was put straight into the component list, so the graph is told of the change
    // before anything is connected to it.
    graph_structure_changed();
    auto* e = node<particleemitterinstancesfx>("ParticleEmitterInstances", "E" + suffix);
    ASSERT_NE(e, nullptr);
    set(e, "emission rate", {600});
    set(e, "random source instance", {k.random ? 1.0f : 0.0f});
    set(e, "color", {0, 1, 0, 1});
    connect(c, e);
    // Unconnected: the default set and no budget.
    run(c, {e}, 1, 0.05f);
    EXPECT_EQ(alive_count(read(c)), 0);
    ASSERT_TRUE(component_connect_from_editor(e, e->inst_input, source->output->id));
    // The source is not in the list of nodes to run, because its buffers were filled when it was
    // made.
    run(c, {e}, 2, 0.05f);
    const std::vector<prttest::Slot> slots = read(c);
    // Two frames of 30 (half the instances degenerate still leaves enough tries).
    EXPECT_EQ(alive_count(slots), k.expected_alive >= 0 ? k.expected_alive : 60);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const prttest::Slot& s = slots[i];
      if (!s.alive) continue;
      const float f = s.pos[0];
      const int instance = static_cast<int>(std::lround(f));
      EXPECT_NEAR(f, static_cast<float>(instance), 1e-5f);
      EXPECT_NEAR(s.pos[1], 2.0f * instance, 1e-5f) << "slot " << i;
      EXPECT_NEAR(s.pos[2], -1.0f * instance, 1e-5f) << "slot " << i;
      EXPECT_TRUE(instance >= 0 && instance < 10) << "slot " << i;
      if (!k.random) {
        EXPECT_EQ(instance, static_cast<int>(i)) << "the slot's own instance";
      }
      // A particle placed by a zero transform would sit at the origin and read as instance 0,
      // whichever instance was picked. Both lists of zeroed instances contain 0, so such a
      // particle is still caught here.
      EXPECT_EQ(std::find(k.degenerate.begin(), k.degenerate.end(), static_cast<uint32_t>(instance)),
                k.degenerate.end())
          << "never a zero transform";
      EXPECT_NEAR(s.color[1], 1.0f, 1e-6f);
    }
  }
}

// The emitter reads its source set's buffers when the container binds its chain:
// a source that makes new buffers in the Geometry pass (after the emitter's
// Process) is read from the new ones, never through the freed ones.
TEST_F(ParticleEmitterTest, TheInstancesEmitterReadsASetThatGrewInTheGeometryPass) {
  particlecontainerfx* c = container("C", 128);
  ASSERT_NE(c, nullptr);
  auto* source = new GrowingSource("I", 10);
  project_->components->push_back(source);
  graph_structure_changed();
  auto* e = node<particleemitterinstancesfx>("ParticleEmitterInstances", "E");
  ASSERT_NE(e, nullptr);
  set(e, "emission rate", {600});
  connect(c, e);
  ASSERT_TRUE(component_connect_from_editor(e, e->inst_input, source->output->id));
  // The source has to be run as well, since its Process queues the callback that grows the set.
  // That happens in each of the three frames, so the emitter meets new buffers every time.
  run(c, {source, e}, 3, 0.05f);
  const std::vector<prttest::Slot> slots = read(c);
  EXPECT_GT(alive_count(slots), 20);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const prttest::Slot& s = slots[i];
    if (!s.alive) continue;
    // Rebuilt transforms give 0 to 9 here, while the ones uploaded at construction would give -100
    // to -91. The whole-number check and the y and z checks then show that the three coordinates
    // belong to one instance.
    const float instance = s.pos[0] - 100.0f;
    EXPECT_GE(instance, -1e-3f) << "slot " << i << " was placed from the old buffers: x " << s.pos[0];
    EXPECT_NEAR(instance, std::round(instance), 1e-3f) << "slot " << i;
    EXPECT_NEAR(s.pos[1], 2.0f * instance, 1e-3f) << "slot " << i;
    EXPECT_NEAR(s.pos[2], -instance, 1e-3f) << "slot " << i;
  }
}

}  // namespace
