// Geometry instancing: the node's parameters, pins, counts and 80-byte record, and
// instances placed on the software device over a stand-in partition of known
// triangles and a stand-in source component, read back from the instance buffers
// and checked against the triangles on the CPU (random faces, all faces, the face
// size threshold, duplicate elimination, an instance modifier) and the defined
// empty set, warned once, without a source or a partition.
#include "fx/instancing/instancinggeometryfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "engine/api/gpu_hashmap.h"
#include "engine/graph/snippet_chain.h"
#include "fx/instancing/instancing_partition.h"
#include "instancing_test_env.h"
#include "support/real_partition.h"
#include "support/test_env.h"
#include "support/transformed_geometry_standin.h"

namespace instancinggeometryfx_test {

namespace {

// A component whose surfaces sit in the given partition slots.
class SourceStandIn : public EngineComponent {
 public:
  SourceStandIn() : EngineComponent(7, "Source") { out = EngineComponentAddPin(this, "entity", ResourceType::Entity); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  std::vector<int32_t> GetTransformedSurfaceIds() override { return slots; }
  // A request with nothing to draw, so that the source has a Geometry pass to follow.
  void Process(RenderPassRequestList* requests, Timestep) override {
    RenderPassRequest request;
    Matrix identity;
    matrix_identity(identity);
    render_pass_request_init(&request, [](Camera*, const Matrix*, Renderer::Pass, Timestep) {}, this, identity);
    render_pass_request_add(requests, request);
  }
  std::vector<int32_t> slots;
  OutputPin* out = nullptr;
};

class StatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    if (status == 2) errors[uuid].push_back(text);
  }
  std::map<uint64_t, std::vector<std::string>> errors;
};

InstancingPartition g_partition;
const InstancingPartition* stand_in_partition() { return &g_partition; }

struct V3 {
  float x, y, z;
};
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 add(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 mul(V3 a, float f) { return {a.x * f, a.y * f, a.z * f}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float len(V3 a) { return std::sqrt(dot(a, a)); }
V3 unit(V3 a) { return mul(a, 1.0f / len(a)); }

struct Tri {
  V3 p[3];
  V3 normal() const { return unit(cross(sub(p[1], p[0]), sub(p[2], p[0]))); }
  V3 centroid() const { return mul(add(add(p[0], p[1]), p[2]), 1.0f / 3.0f); }
  float area() const { return 0.5f * len(cross(sub(p[1], p[0]), sub(p[2], p[0]))); }
  // Whether q lies on the triangle (within tol of its plane and inside its edges).
  bool holds(V3 q, float tol) const {
    const V3 n = normal();
    if (std::fabs(dot(sub(q, p[0]), n)) > tol) return false;
    for (int k = 0; k < 3; ++k) {
      const V3 e = sub(p[(k + 1) % 3], p[k]);
      if (dot(cross(e, sub(q, p[k])), n) < -tol * len(e)) return false;
    }
    return true;
  }
};

// A surface of separate triangles (no shared vertices), with flat normals.
tgtest::Surface surface_of(const std::vector<Tri>& tris) {
  tgtest::Surface s;
  for (const Tri& t : tris) {
    const V3 n = t.normal();
    for (const V3& p : t.p) {
      s.positions.insert(s.positions.end(), {p.x, p.y, p.z});
      s.normals.insert(s.normals.end(), {n.x, n.y, n.z});
      s.indices.push_back(static_cast<uint32_t>(s.indices.size()));
    }
  }
  return s;
}

// One instance as read back.
struct Placed {
  uint32_t hash = 0;
  std::array<float, 12> rows{};
  std::array<float, 4> color{};
  V3 position() const { return {rows[3], rows[7], rows[11]}; }
  V3 axis(int c) const { return {rows[c], rows[4 + c], rows[8 + c]}; }
};

class GeometryInstancingTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/hashmap.glsl", asset("")));
    component_status_listener_add(&status_);
  }
  void TearDown() override {
    instancing_partition_forget();  // lets go of the stand-in partition before it goes
    gputest::wait_idle();
    standin_.release();
    g_partition = InstancingPartition{};
    InstancingTest::TearDown();
  }
  // The parameters of the "Duplicate Elimination" branch.
  static void put(instancinggeometryfx* n, Cvar& c, std::vector<float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) c.value[i] = values[i];
    CvarTreeNotifyOwner(n->GetCvarTree(), &c);
  }
  instancinggeometryfx* make(const std::string& name = "Geo") {
    return node<instancinggeometryfx>("InstancingGeometry", name);
  }
  // A source in `slots`, connected to the node's "fx_ent".
  SourceStandIn* connect_source(instancinggeometryfx* n, std::vector<int32_t> slots) {
    auto* s = new SourceStandIn;
    s->slots = std::move(slots);
    project_->components->push_back(s);
    input_connections_set(n->source_input, {s->out->id});
    n->OnInputChanged(n->source_input->id);
    return s;
  }
  // The surfaces packed in slots 0, 1, ... of a stand-in partition, made current.
  void install_partition(const std::vector<std::vector<Tri>>& surfaces) {
    std::vector<tgtest::Surface> packed;
    for (const auto& s : surfaces) packed.push_back(surface_of(s));
    ASSERT_TRUE(standin_.build(packed));
    g_partition.buffers = standin_.buffers;
    instancing_partition_source_set(stand_in_partition);
    gputest::wait_idle();
  }
  static uint32_t live(instancinggeometryfx* n) { return read_u32(n->set->params_buffer, 4)[3]; }
  // One generate step; the instances it emitted, sorted by hash.
  static std::vector<Placed> generate(instancinggeometryfx* n) {
    instancing_geometry_generate(n);
    gputest::wait_idle();
    const uint32_t count = std::min(live(n), n->set->capacity);
    std::vector<Placed> out(count);
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> colours = read_u32(n->set->colors, count * 2);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    for (uint32_t i = 0; i < count; ++i) {
      std::copy_n(rows.begin() + 12 * i, 12, out[i].rows.begin());
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = colours[2 * i + k / 2];
        out[i].color[k] = half_to_float(static_cast<uint16_t>(k % 2 == 0 ? word & 0xFFFF : word >> 16));
      }
      out[i].hash = hashes[i];
    }
    std::sort(out.begin(), out.end(), [](const Placed& a, const Placed& b) { return a.hash < b.hash; });
    return out;
  }
  // The instance sits on one of the triangles, `distance` along its normal, with its
  // z axis along that normal and its axes scaled by `scale`; returns that triangle's
  // index, or -1.
  static int on_which(const Placed& p, const std::vector<Tri>& tris, float distance, V3 scale) {
    for (std::size_t t = 0; t < tris.size(); ++t) {
      const V3 n = tris[t].normal();
      const V3 z = p.axis(2);
      if (len(sub(unit(z), n)) > 1e-3f) continue;
      if (!tris[t].holds(sub(p.position(), mul(n, distance)), 1e-3f)) continue;
      EXPECT_NEAR(len(p.axis(0)), scale.x, 1e-4f);
      EXPECT_NEAR(len(p.axis(1)), scale.y, 1e-4f);
      EXPECT_NEAR(len(z), scale.z, 1e-4f);
      EXPECT_NEAR(dot(unit(p.axis(0)), n), 0.0f, 1e-4f) << "x lies in the face";
      EXPECT_NEAR(dot(unit(p.axis(1)), unit(p.axis(0))), 0.0f, 1e-4f);
      EXPECT_GT(dot(cross(p.axis(0), p.axis(1)), z), 0.0f) << "right-handed";
      return static_cast<int>(t);
    }
    return -1;
  }

  tgtest::StandIn standin_;
  StatusLog status_;
};

// Two tilted triangles for slot 0, a vertical one for slot 1 and one far away for
// slot 2 (never part of the source).
const std::vector<Tri> kSlot0 = {{{{0, 0, 5}, {2, 0, 5}, {0, 2, 6}}}, {{{-3, -1, 4}, {-3, 1, 4}, {-1, 0, 7}}}};
const std::vector<Tri> kSlot1 = {{{{4, 0, 3}, {4, 0, 5}, {4, 2, 4}}}};
const std::vector<Tri> kSlot2 = {{{{50, 50, 50}, {51, 50, 50}, {50, 51, 50}}}};

TEST_F(GeometryInstancingTest, ANewNodeHasItsParametersPinsAndPrograms) {
  instancinggeometryfx* n = make("G1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 39);
  std::vector<std::string> own;
  for (const Cvar* c : n->GetCvarTree()->parameters) own.push_back(c->name);
  EXPECT_EQ(own, (std::vector<std::string>{"mode", "replicas", "Scale", "surface distance", "min face size", "seed",
                                           "alpha to modifier factor", "Debug"}));
  ASSERT_EQ(n->GetCvarTree()->children.size(), 1u);
  const CvarTreeNode* dup = n->GetCvarTree()->children[0];
  EXPECT_EQ(dup->name, "Duplicate Elimination");
  std::vector<std::string> dup_names;
  for (const Cvar* c : dup->parameters) dup_names.push_back(c->name);
  EXPECT_EQ(dup_names,
            (std::vector<std::string>{"Position Based", "Position Decimation", "Normal Based", "Normal Decimation"}));
  for (const Cvar* c : CvarTreeCollectCvars(n->GetCvarTree())) {
    const bool keyed = c == n->param(InstancingGeometryParam::SurfaceDistance) ||
                       c == n->param(InstancingGeometryParam::MinFaceSize) ||
                       c == n->param(InstancingGeometryParam::Seed);
    EXPECT_EQ(c->keyable, keyed) << c->name;
  }
  EXPECT_TRUE(n->param(InstancingGeometryParam::Debug)->display_only);
  ASSERT_EQ(n->static_inputs.size(), 3u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->static_inputs[1]->name, "im");
  EXPECT_EQ(n->static_inputs[2]->name, "fx_ent");
  EXPECT_EQ(n->source_input, n->static_inputs[2]);
  const std::vector<int32_t>& accepted = n->source_input->accepted_types;
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), 4), accepted.end());
  EXPECT_EQ(n->inst_output->name, "inst");
  EXPECT_EQ(n->record.name, "G1/internal");
  EXPECT_EQ(n->set->count, 1000u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);
  ASSERT_NE(n->static_program, nullptr);
  EXPECT_FALSE(n->static_program->invalid);

  // The request runs after the source's Geometry pass.
  RenderPassRequestList list;
  n->Process(&list, Timestep{});
  ASSERT_EQ(list.functions.size(), 1u);
  EXPECT_TRUE(list.functions[0].dependencies.empty());
  SourceStandIn* s = connect_source(n, {0});
  list = RenderPassRequestList{};
  n->Process(&list, Timestep{});
  ASSERT_EQ(list.functions[0].dependencies.size(), 1u);
  EXPECT_EQ(list.functions[0].dependencies[0].component, s);
  EXPECT_EQ(list.functions[0].dependencies[0].pass, Renderer::Geometry);
}

TEST_F(GeometryInstancingTest, TheRecordHoldsEveryFieldAtItsOffset) {
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "seed", {42.9f});
  set(n, "surface distance", {0.75f});
  set(n, "Scale", {1, 2, 3});
  set(n, "alpha to modifier factor", {1});
  put(n, *n->param(InstancingGeometryParam::PositionBased), {0.6f});
  put(n, *n->param(InstancingGeometryParam::PositionDecimation), {0.5f, 0, 4});
  put(n, *n->param(InstancingGeometryParam::NormalBased), {0.4f});
  put(n, *n->param(InstancingGeometryParam::NormalDecimation), {16});
  set(n, "min face size", {2.5f});
  const auto r = instancing_geometry_record(n, 3, 2);
  struct Field {
    uint32_t offset;
    bool is_int;
    double value;
  };
  const double inf = INFINITY;
  for (const Field& f : std::vector<Field>{{0, true, 42},   {4, true, 3},      {8, true, 2},      {12, false, 0.75},
                                           {16, false, 1},  {20, false, 2},    {24, false, 3},    {28, true, 1},
                                           {32, false, 0.5}, {36, false, 0},   {40, false, 4},    {44, true, 1},
                                           {48, false, 2},  {52, false, inf},  {56, false, 0.25}, {60, false, 16},
                                           {64, false, 0.0625}, {68, true, 0}, {72, false, 2.5},  {76, true, 0}}) {
    if (f.is_int) {
      int32_t v;
      std::memcpy(&v, r.data() + f.offset, 4);
      EXPECT_EQ(v, static_cast<int32_t>(f.value)) << "offset " << f.offset;
    } else {
      float v;
      std::memcpy(&v, r.data() + f.offset, 4);
      EXPECT_EQ(v, static_cast<float>(f.value)) << "offset " << f.offset;
    }
  }
  // Without a source the surface fields are 0.
  const auto none = instancing_geometry_record(n, 0, 0);
  EXPECT_EQ(std::memcmp(none.data() + 4, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST_F(GeometryInstancingTest, ReplicasAreClampedAndNoneMeansNoDispatch) {
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  struct Case {
    float replicas;
    uint32_t count;
  };
  std::size_t warnings = 0;
  {
    testenv::LogCapture log;
    for (const Case& c : std::vector<Case>{{2000000, 1048576}, {2000000, 1048576}, {1048576, 1048576},
                                           {3.9f, 3}, {0.5f, 0}, {0, 0}, {-7, 0}, {NAN, 0}}) {
      n->param(InstancingGeometryParam::Replicas)->value[0] = c.replicas;
      EXPECT_EQ(instancing_geometry_count(n), c.count) << c.replicas;
    }
    warnings = log.count("clamped");
  }
  EXPECT_EQ(warnings, 1u) << "warned once per node";

  // A negative count over a real source: an empty set and no work.
  install_partition({kSlot0});
  connect_source(n, {0});
  set(n, "replicas", {5});
  EXPECT_EQ(generate(n).size(), 5u);
  EXPECT_EQ(n->skipped, "");
  set(n, "replicas", {-3});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_EQ(n->set->count, 0u);
  EXPECT_EQ(n->skipped, "no replicas");
  EXPECT_EQ(read_u32(n->set->params_buffer, 4)[0], 0u) << "buffer_capacity";
  // Two million: a set of the maximum (no source, so nothing runs over it).
  input_connections_set(n->source_input, {});
  set(n, "replicas", {2000000});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_EQ(n->set->count, 1048576u);
  EXPECT_GE(n->set->capacity, 1048576u);
}

TEST_F(GeometryInstancingTest, RandomFaceInstancesLieOnTheSourceFaces) {
  install_partition({kSlot0, kSlot1, kSlot2});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0, 1});
  set(n, "replicas", {300});
  set(n, "surface distance", {0.25f});
  set(n, "Scale", {0.5f, 1, 2});
  std::vector<Tri> source = kSlot0;
  source.insert(source.end(), kSlot1.begin(), kSlot1.end());
  const std::vector<Placed> got = generate(n);
  ASSERT_EQ(got.size(), 300u);
  std::set<int> hit;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    EXPECT_EQ(got[i].hash, i);
    const int t = on_which(got[i], source, 0.25f, V3{0.5f, 1, 2});
    EXPECT_GE(t, 0) << got[i].position().x << " " << got[i].position().y << " " << got[i].position().z;
    hit.insert(t);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[i].color[k], 1.0f) << "white vertices";
  }
  EXPECT_EQ(hit, (std::set<int>{0, 1, 2})) << "every face of both surfaces, none of slot 2";
  EXPECT_EQ(n->skipped, "");

  // The same seed places the same instances; another seed other ones.
  const std::vector<Placed> again = generate(n);
  ASSERT_EQ(again.size(), got.size());
  EXPECT_EQ(again[17].rows, got[17].rows);
  set(n, "seed", {7});
  const std::vector<Placed> other = generate(n);
  ASSERT_EQ(other.size(), got.size());
  int moved = 0;
  for (std::size_t i = 0; i < got.size(); ++i) moved += other[i].rows != got[i].rows ? 1 : 0;
  EXPECT_GT(moved, 250);
  // The count reaches "Debug" through the read-back once the frame slot of its step
  // comes round again.
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "");
  gputest::advance_frames(kFrameSlotCount);
  generate(n);
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "Instances:300");
}

TEST_F(GeometryInstancingTest, AllFacesGivesOneInstancePerFaceOfTheFirstSurface) {
  // A 3 x 2 grid of quads (12 triangles) in the plane z = 4, facing -z, then slot 1.
  std::vector<Tri> grid;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const V3 a{float(x), float(y), 4}, b{float(x + 1), float(y), 4}, c{float(x + 1), float(y + 1), 4},
          d{float(x), float(y + 1), 4};
      grid.push_back({{a, c, b}});
      grid.push_back({{a, d, c}});
    }
  }
  install_partition({kSlot1, grid});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {1, 0});  // the first id is the surface placed over
  set(n, "mode", {1});
  set(n, "replicas", {100});
  set(n, "surface distance", {0.5f});
  const std::vector<Placed> got = generate(n);
  ASSERT_EQ(got.size(), grid.size());
  for (std::size_t f = 0; f < grid.size(); ++f) {
    SCOPED_TRACE("face " + std::to_string(f));
    EXPECT_EQ(got[f].hash, f);
    const V3 want = add(grid[f].centroid(), mul(grid[f].normal(), 0.5f));
    EXPECT_NEAR(got[f].position().x, want.x, 1e-4f);
    EXPECT_NEAR(got[f].position().y, want.y, 1e-4f);
    EXPECT_NEAR(got[f].position().z, want.z, 1e-4f);
    EXPECT_EQ(on_which(got[f], {grid[f]}, 0.5f, V3{1, 1, 1}), 0);
    EXPECT_NEAR(got[f].axis(2).z, -1.0f, 1e-5f) << "facing -z";
  }
  // Fewer replicas than faces: the set's capacity bounds what is placed.
  set(n, "replicas", {5});
  EXPECT_EQ(generate(n).size(), 5u);
  // Changing the mode needs no rebuild.
  EXPECT_EQ(n->rebuild_countdown, 0);
  set(n, "mode", {0});
  EXPECT_EQ(n->rebuild_countdown, 0);
  // An unknown mode places nothing.
  set(n, "mode", {2});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_EQ(n->skipped, "unknown mode");
}

TEST_F(GeometryInstancingTest, AllFacesOfACubeSubmittedToTheRealPartition) {
  // A cube drawn and submitted into the process-wide partition as a renderer does,
  // in a frame that has a raytracer; no stand-in is installed.
  realpart::bind_frame_tables(storage("MaterialPropertiesData", 49152), storage("LightProperties", 16384));
  RaytracerPartition* partition = raytracer_partition_ensure();
  ASSERT_NE(partition, nullptr);
  ASSERT_TRUE(partition_programs_load());
  SourceStandIn raytracer;
  frame_raytracer_set(&raytracer);
  GeometryInformation* cube = realpart::make_cube();
  ASSERT_NE(cube, nullptr);
  Object* object = object_create(cube);
  const float centre[3] = {2.0f, -1.0f, 3.0f};
  ASSERT_EQ(realpart::submit(partition, object, centre), std::vector<int32_t>{0});
  gputest::wait_idle();

  std::vector<Tri> faces;
  for (const auto& q : realpart::cube_quads()) {
    V3 c[4];
    for (int k = 0; k < 4; ++k) {
      const auto p = realpart::cube_corner(q[k], centre);
      c[k] = {p[0], p[1], p[2]};
    }
    faces.push_back({{c[0], c[1], c[2]}});
    faces.push_back({{c[0], c[2], c[3]}});
  }
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0});
  set(n, "mode", {1});
  set(n, "replicas", {100});
  set(n, "surface distance", {0.25f});
  const std::vector<Placed> got = generate(n);
  ASSERT_EQ(got.size(), faces.size());
  for (std::size_t f = 0; f < faces.size(); ++f) {
    SCOPED_TRACE("face " + std::to_string(f));
    const V3 want = add(faces[f].centroid(), mul(faces[f].normal(), 0.25f));
    EXPECT_NEAR(got[f].position().x, want.x, 1e-4f);
    EXPECT_NEAR(got[f].position().y, want.y, 1e-4f);
    EXPECT_NEAR(got[f].position().z, want.z, 1e-4f);
    EXPECT_EQ(on_which(got[f], {faces[f]}, 0.25f, V3{1, 1, 1}), 0);
  }
  frame_raytracer_set(nullptr);
  object_destroy_after_frame(object, cube);
}

TEST_F(GeometryInstancingTest, FacesBelowTheMinimumSizePlaceNothing) {
  // Areas 0.5, 2, 0.125 and 4.5.
  const std::vector<Tri> tris = {{{{0, 0, 4}, {1, 0, 4}, {0, 1, 4}}},
                                 {{{3, 0, 4}, {5, 0, 4}, {3, 2, 4}}},
                                 {{{-2, 0, 4}, {-1.5f, 0, 4}, {-2, 0.5f, 4}}},
                                 {{{0, 3, 4}, {3, 3, 4}, {0, 6, 4}}}};
  install_partition({tris});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0});
  set(n, "mode", {1});
  set(n, "min face size", {1.0f});
  std::vector<Placed> got = generate(n);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hash, 1u);
  EXPECT_EQ(got[1].hash, 3u);
  set(n, "min face size", {0.25f});
  EXPECT_EQ(generate(n).size(), 3u);
  // Random faces: only the large ones hold instances.
  set(n, "mode", {0});
  set(n, "replicas", {200});
  set(n, "min face size", {1.0f});
  got = generate(n);
  EXPECT_GT(got.size(), 50u);
  EXPECT_LT(got.size(), 200u) << "threads drawing a small face place nothing";
  for (const Placed& p : got) {
    const int t = on_which(p, tris, 0.0f, V3{1, 1, 1});
    EXPECT_TRUE(t == 1 || t == 3) << t;
  }
}

TEST_F(GeometryInstancingTest, AlphaBecomesTheModifierFactorWhenAsked) {
  // Face 0 transparent red, face 1 half-transparent blue.
  const std::vector<Tri> tris = {{{{0, 0, 4}, {1, 0, 4}, {0, 1, 4}}}, {{{2, 0, 4}, {3, 0, 4}, {2, 1, 4}}}};
  tgtest::Surface s = surface_of(tris);
  s.colors = {0x000000FFu, 0x000000FFu, 0x000000FFu, 0x80FF0000u, 0x80FF0000u, 0x80FF0000u};
  ASSERT_TRUE(standin_.build({s}));
  g_partition.buffers = standin_.buffers;
  instancing_partition_source_set(stand_in_partition);
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0});
  set(n, "mode", {1});
  std::vector<Placed> got = generate(n);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].color, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_NEAR(got[1].color[2], 1.0f, 1e-3f);
  EXPECT_NEAR(got[1].color[3], 128.0f / 255.0f, 1e-3f);
  EXPECT_NEAR(len(got[1].axis(0)), 1.0f, 1e-5f);
  set(n, "alpha to modifier factor", {1});
  got = generate(n);
  ASSERT_EQ(got.size(), 1u) << "a factor of 0 places nothing";
  EXPECT_EQ(got[0].hash, 1u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(len(got[0].axis(c)), 128.0f / 255.0f, 1e-4f) << "scaled by the factor";
}

TEST_F(GeometryInstancingTest, DuplicateEliminationDropsRepeatedFaces) {
  // Four distinct triangles, then copies of the first three (the third copy with
  // its vertices in another order of the same winding).
  const std::vector<Tri> unique = {{{{0, 0, 4}, {1, 0, 4}, {0, 1, 4}}},
                                   {{{2, 0, 4}, {3, 0, 4}, {2, 1, 4}}},
                                   {{{0, 2, 4}, {0, 2, 5}, {0, 3, 4}}},
                                   {{{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}}};
  std::vector<Tri> tris = unique;
  tris.push_back(unique[0]);
  tris.push_back(unique[1]);
  tris.push_back({{unique[2].p[1], unique[2].p[2], unique[2].p[0]}});
  install_partition({tris});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0});
  set(n, "mode", {1});
  EXPECT_EQ(generate(n).size(), 7u) << "both options off";

  put(n, *n->param(InstancingGeometryParam::PositionBased), {1});
  put(n, *n->param(InstancingGeometryParam::PositionDecimation), {0.01f, 0.01f, 0.01f});
  for (int step = 0; step < 2; ++step) {  // the map is cleared every step
    const std::vector<Placed> got = generate(n);
    ASSERT_EQ(got.size(), 4u);
    std::vector<int> faces;
    for (const Placed& p : got) faces.push_back(on_which(p, unique, 0.0f, V3{1, 1, 1}));
    std::sort(faces.begin(), faces.end());
    EXPECT_EQ(faces, (std::vector<int>{0, 1, 2, 3}));
  }
  // Coarse cells: the centroids of the first two triangles share one.
  put(n, *n->param(InstancingGeometryParam::PositionDecimation), {4, 2, 4});
  EXPECT_EQ(generate(n).size(), 3u);

  // By normal only: three directions (+z for faces 0, 1 and 3, -x for face 2).
  put(n, *n->param(InstancingGeometryParam::PositionBased), {0});
  put(n, *n->param(InstancingGeometryParam::NormalBased), {1});
  EXPECT_EQ(generate(n).size(), 2u);
  // Both: a duplicate must match in position and normal.
  put(n, *n->param(InstancingGeometryParam::PositionBased), {1});
  put(n, *n->param(InstancingGeometryParam::PositionDecimation), {0.01f, 0.01f, 0.01f});
  EXPECT_EQ(generate(n).size(), 4u);
}

TEST_F(GeometryInstancingTest, AnInstanceModifierRunsOverThePlacedInstances) {
  install_partition({kSlot0});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  connect_source(n, {0});
  set(n, "mode", {1});
  const std::vector<Placed> before = generate(n);
  ASSERT_EQ(before.size(), 2u);

  connect_im(n, {instance_modifier("Lift", "instance.m1.w += {Name}_params.k.x;\n", 2.5f)});
  EXPECT_EQ(n->rebuild_countdown, 1);
  // Both programs take the chain: all faces, then random faces.
  std::vector<Placed> got = generate(n);
  EXPECT_FALSE(n->rebuild_failed);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].rows[7], before[i].rows[7] + 2.5f, 1e-5f);
    EXPECT_NEAR(got[i].rows[3], before[i].rows[3], 1e-5f);
  }
  set(n, "mode", {0});
  set(n, "replicas", {50});
  got = generate(n);
  ASSERT_EQ(got.size(), 50u);
  for (const Placed& p : got) {
    Placed lowered = p;
    lowered.rows[7] -= 2.5f;
    EXPECT_GE(on_which(lowered, kSlot0, 0.0f, V3{1, 1, 1}), 0);
  }
}

TEST_F(GeometryInstancingTest, WithoutASourceOrAPartitionTheSetIsEmptyWithOneWarning) {
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  // Instances from an earlier step do not outlive the source.
  install_partition({kSlot0});
  SourceStandIn* s = connect_source(n, {0});
  set(n, "replicas", {10});
  ASSERT_EQ(generate(n).size(), 10u);

  for (float mode : {0.0f, 1.0f}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    set(n, "mode", {mode});
    n->warned_no_source = false;
    instancing_partition_forget();  // each mode starts without a partition
    instancing_partition_source_set(stand_in_partition);
    // Nothing connected, then a source without surfaces in the partition.
    std::size_t warnings = 0;
    {
      testenv::LogCapture log;
      input_connections_set(n->source_input, {});
      for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(generate(n).empty());
        EXPECT_EQ(n->skipped, "no source");
        EXPECT_EQ(live(n), 0u);
      }
      input_connections_set(n->source_input, {s->out->id});
      s->slots.clear();
      EXPECT_TRUE(generate(n).empty());
      EXPECT_EQ(n->skipped, "no source");
      warnings = log.count("no source");
    }
    EXPECT_EQ(warnings, 1u);
    // A source but no partition.
    s->slots = {0};
    instancing_partition_source_set(nullptr);
    {
      testenv::LogCapture log;
      for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(generate(n).empty());
        EXPECT_EQ(n->skipped, "no raytracer partition");
        EXPECT_EQ(live(n), 0u);
      }
      warnings = log.count("no raytracer partition");
    }
    EXPECT_EQ(warnings, 1u);
  }
  // The whole node in a rendered frame, with nothing connected and no partition.
  input_connections_set(n->source_input, {});
  player_->nodes.push_back(n);
  n->skipped = "untouched";
  render(2);
  EXPECT_EQ(n->skipped, "no source") << "the step ran in the frame";
  EXPECT_EQ(live(n), 0u);
}

TEST_F(GeometryInstancingTest, WithoutItsProgramsTheNodeReportsAndPlacesNothing) {
  std::filesystem::remove(asset(kGeometryInstancingShaderPath));
  install_partition({kSlot0});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->program == nullptr || n->program->invalid);
  EXPECT_TRUE(n->static_program == nullptr || n->static_program->invalid);
  connect_source(n, {0});
  for (float mode : {0.0f, 1.0f}) {
    set(n, "mode", {mode});
    EXPECT_TRUE(generate(n).empty());
  }
  ASSERT_EQ(status_.errors[n->uuid].size(), 2u) << "reported every step";
  EXPECT_EQ(status_.errors[n->uuid][0], kModifierProgramError);
}

TEST_F(GeometryInstancingTest, InRenderedFramesTheStepRunsInTheFunctionPass) {
  install_partition({kSlot0, kSlot1});
  instancinggeometryfx* n = make();
  ASSERT_NE(n, nullptr);
  SourceStandIn* source = connect_source(n, {1});
  set(n, "mode", {1});
  player_->nodes.push_back(source);
  player_->nodes.push_back(n);
  // Frames as the main loop runs them: render, then move to the next frame slot.
  auto frame = [&] {
    render(1);
    gputest::advance_frames(1);
  };
  n->skipped = "untouched";
  frame();
  EXPECT_EQ(n->skipped, "");
  EXPECT_EQ(live(n), 1u) << "the one face of slot 1";
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "");
  // The count shows once the first frame's slot comes round again.
  for (uint32_t f = 1; f < kFrameSlotCount; ++f) frame();
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "");
  frame();
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "Instances:1");
  set(n, "mode", {0});
  set(n, "replicas", {64});
  frame();
  EXPECT_EQ(live(n), 64u);
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "Instances:1");
  for (uint32_t f = 0; f < kFrameSlotCount; ++f) frame();
  EXPECT_EQ(n->param(InstancingGeometryParam::Debug)->text, "Instances:64");
}

}  // namespace

}  // namespace instancinggeometryfx_test
