// Volume instancing: the node's parameters, pins and transform, its 72-byte record
// and counts, and grids sampled on the software device, read back from the instance
// buffers and compared with a CPU evaluation of the sphere function (threshold,
// scale, orientation, the instance cap), with and without a current scene player,
// and a grid too large to sample.
#include "fx/instancing/instancingvolumefx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "fx/scene/sceneplayerfx.h"
#include "instancing_test_env.h"

namespace instancingvolumefx_test {

namespace {

class VolumeStatusLog : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t uuid, int32_t status, const std::string& text) override {
    if (status == 2) errors[uuid].push_back(text);
  }
  std::map<uint64_t, std::vector<std::string>> errors;
};

struct Placed {
  std::array<float, 12> rows{};
  uint32_t hash = 0;
};

class VolumeTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
    component_status_listener_add(&status_);
  }
  instancingvolumefx* make(const std::string& name = "Volume") {
    return node<instancingvolumefx>("InstancingVolume", name);
  }
  void with_scene_player() {
    EngineComponent* sp = node_type_create(node_type_find("Sceneplayer"), "SP");
    ASSERT_NE(sp, nullptr);
    project_->components->push_back(sp);
    ASSERT_NE(current_scene_player(), nullptr);
  }
  static uint32_t live(instancingvolumefx* n) { return read_u32(n->set->params_buffer, 4)[3]; }
  // One generate step; the emitted instances sorted by hash.
  std::vector<Placed> generate(instancingvolumefx* n) {
    Matrix boundary = instancing_volume_boundary(n);
    instancing_volume_generate(n, &camera_, &boundary, Renderer::Geometry);
    gputest::wait_idle();
    const uint32_t count = std::min(live(n), n->set->capacity);
    std::vector<Placed> out(count);
    if (count == 0) return out;
    const std::vector<float> rows = read_f32(n->set->transforms, count * 12);
    const std::vector<uint32_t> hashes = read_u32(n->set->hash, count);
    for (uint32_t i = 0; i < count; ++i) {
      std::copy_n(rows.begin() + 12 * i, 12, out[i].rows.begin());
      out[i].hash = hashes[i];
    }
    std::sort(out.begin(), out.end(), [](const Placed& a, const Placed& b) { return a.hash < b.hash; });
    return out;
  }
  VolumeStatusLog status_;
};

// The CPU evaluation: cells of an r^3 grid over the box whose sphere value
// scale * (1 - |q|) is above the threshold, with their centre and value.
struct Cell {
  uint32_t hash;
  vec3 centre;
  vec3 q;
  float f;
};
std::vector<Cell> inside(int r, vec3 position, vec3 dims, float scale, float threshold) {
  std::vector<Cell> cells;
  for (int z = 0; z < r; ++z) {
    for (int y = 0; y < r; ++y) {
      for (int x = 0; x < r; ++x) {
        const float u[3] = {(x + 0.5f) / r, (y + 0.5f) / r, (z + 0.5f) / r};
        const vec3 q{u[0] * 2 - 1, u[1] * 2 - 1, u[2] * 2 - 1};
        const float f = scale * (1.0f - std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z));
        if (!(f > threshold)) continue;
        cells.push_back({static_cast<uint32_t>(x + r * (y + r * z)),
                         vec3{position.x - dims.x / 2 + u[0] * dims.x, position.y - dims.y / 2 + u[1] * dims.y,
                              position.z - dims.z / 2 + u[2] * dims.z},
                         q, f});
      }
    }
  }
  return cells;
}

TEST_F(VolumeTest, ANewNodeHasItsParametersPinsAndBoundaryTransform) {
  instancingvolumefx* n = make("Vol1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 48);
  std::vector<std::string> names, keyable;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    if (c->keyable) keyable.push_back(c->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Boundary Position", "Boundary Dimensions", "Base Scale", "Scale Factor",
                                             "Function Scale", "Function Threshold", "Orientation Blend", "Resolution",
                                             "Max Instances", "Debug"}));
  EXPECT_EQ(keyable, (std::vector<std::string>{"Boundary Position", "Boundary Dimensions", "Base Scale",
                                               "Scale Factor", "Function Scale", "Function Threshold",
                                               "Orientation Blend"}));
  EXPECT_TRUE(n->param(InstancingVolumeParam::Debug)->display_only);
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  EXPECT_TRUE(n->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, n->param(InstancingVolumeParam::BoundaryPosition));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, n->param(InstancingVolumeParam::BoundaryDimensions));
  EXPECT_NE(n->child_input, nullptr);
  ASSERT_EQ(n->static_inputs.size(), 2u);
  EXPECT_EQ(n->static_inputs[0]->name, "spawn_mf");
  EXPECT_EQ(n->static_inputs[1]->name, "im");
  EXPECT_EQ(n->record.name, "Vol1/internal");
  ASSERT_NE(n->set, nullptr);
  EXPECT_EQ(n->set->count, 32u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);

  set(n, "Boundary Position", {10, 0, 0});
  set(n, "Boundary Dimensions", {4, 2, 2});
  const Matrix m = instancing_volume_boundary(n);
  EXPECT_EQ(std::vector<float>(m.m, m.m + 16),
            (std::vector<float>{4, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}));
}

TEST_F(VolumeTest, TheRecordAndCountsFollowTheParameters) {
  instancingvolumefx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "Resolution", {0.5f, 3.9f, 70});
  set(n, "Boundary Position", {10, 0, -2});
  set(n, "Boundary Dimensions", {4, 2, 8});
  set(n, "Base Scale", {1, 2, 3});
  set(n, "Scale Factor", {4, 5, 6});
  set(n, "Function Scale", {7});
  set(n, "Function Threshold", {-8});
  set(n, "Orientation Blend", {0.25f});
  const auto record = instancing_volume_record(n);
  int32_t ints[3];
  std::memcpy(ints, record.data(), 12);
  EXPECT_EQ(std::vector<int32_t>(ints, ints + 3), (std::vector<int32_t>{1, 3, 70}));
  float floats[15];
  std::memcpy(floats, record.data() + 12, 60);
  EXPECT_EQ(std::vector<float>(floats, floats + 15),
            (std::vector<float>{8, -1, -6, 4, 2, 8, 1, 2, 3, 4, 5, 6, 7, -8, 0.25f}));

  struct Case {
    float max_instances;
    uint32_t count;
  };
  for (const Case& c : {Case{100000, 100000}, Case{0, 1}, Case{-5, 1}, Case{2.0e6f, 1048576}, Case{7.9f, 7}}) {
    n->param(InstancingVolumeParam::MaxInstances)->value[0] = c.max_instances;
    EXPECT_EQ(instancing_volume_count(n), c.count) << c.max_instances;
  }
}

TEST_F(VolumeTest, ASphereOverTheBoxPlacesInstancesOnlyInsideIt) {
  with_scene_player();
  instancingvolumefx* n = make();
  ASSERT_NE(n, nullptr);
  const vec3 position{1, 2, 3}, dims{6, 6, 12};
  set(n, "Boundary Position", {position.x, position.y, position.z});
  set(n, "Boundary Dimensions", {dims.x, dims.y, dims.z});
  set(n, "Resolution", {6, 6, 6});
  set(n, "Max Instances", {1000});
  set(n, "Base Scale", {0.1f, 0.2f, 0.3f});
  set(n, "Scale Factor", {1, 0, 2});

  struct Case {
    float scale, threshold;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 0.5f}, Case{1, -0.2f}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " threshold " << c.threshold);
    set(n, "Function Scale", {c.scale});
    set(n, "Function Threshold", {c.threshold});
    const std::vector<Cell> want = inside(6, position, dims, c.scale, c.threshold);
    ASSERT_GT(want.size(), 8u);
    ASSERT_LT(want.size(), 216u);
    const std::vector<Placed> got = generate(n);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].hash, want[i].hash);
      EXPECT_NEAR(got[i].rows[3], want[i].centre.x, 1e-4f);
      EXPECT_NEAR(got[i].rows[7], want[i].centre.y, 1e-4f);
      EXPECT_NEAR(got[i].rows[11], want[i].centre.z, 1e-4f);
      const float over = want[i].f - c.threshold;
      EXPECT_NEAR(got[i].rows[0], 0.1f + over, 1e-4f);
      EXPECT_NEAR(got[i].rows[5], 0.2f, 1e-4f);
      EXPECT_NEAR(got[i].rows[10], 0.3f + 2 * over, 1e-4f);
      for (int k : {1, 2, 4, 6, 8, 9}) EXPECT_NEAR(got[i].rows[k], 0.0f, 1e-5f) << "not turned";
    }
  }
  // The count reaches the CPU through the read-back copy once the frame slot of its
  // step comes round again.
  gputest::advance_frames(kFrameSlotCount);
  generate(n);
  EXPECT_EQ(n->param(InstancingVolumeParam::Debug)->text,
            "Instances:" + std::to_string(inside(6, position, dims, 1, -0.2f).size()));
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}

TEST_F(VolumeTest, OrientationCapScenePlayerAndGridBound) {
  instancingvolumefx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "Boundary Dimensions", {2, 2, 2});
  set(n, "Resolution", {4, 4, 4});
  set(n, "Max Instances", {100});
  // Without a current scene player nothing is sampled and nothing lives.
  EXPECT_TRUE(generate(n).empty());
  EXPECT_EQ(n->set->count, 32u) << "not resized";
  with_scene_player();

  // Fully blended, each instance's z axis points out of the sphere.
  set(n, "Orientation Blend", {1});
  set(n, "Base Scale", {1, 1, 1});
  set(n, "Scale Factor", {0, 0, 0});
  std::vector<Placed> got = generate(n);
  const std::vector<Cell> want = inside(4, vec3{0, 0, 0}, vec3{2, 2, 2}, 1, 0);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const vec3 q = want[i].q;
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    EXPECT_NEAR(got[i].rows[2], q.x / len, 2e-3f);
    EXPECT_NEAR(got[i].rows[6], q.y / len, 2e-3f);
    EXPECT_NEAR(got[i].rows[10], q.z / len, 2e-3f);
    // Still a rotation: the x axis is a unit vector at right angles to z.
    const float x[3] = {got[i].rows[0], got[i].rows[4], got[i].rows[8]};
    EXPECT_NEAR(x[0] * x[0] + x[1] * x[1] + x[2] * x[2], 1.0f, 1e-4f);
    EXPECT_NEAR(x[0] * got[i].rows[2] + x[1] * got[i].rows[6] + x[2] * got[i].rows[10], 0.0f, 1e-4f);
  }

  // "Max Instances" caps what is emitted.
  set(n, "Max Instances", {5});
  EXPECT_EQ(generate(n).size(), 5u);
  EXPECT_GE(n->set->capacity, 5u);

  // A grid above the bound samples nothing and says so every step.
  set(n, "Resolution", {300, 300, 300});
  EXPECT_TRUE(generate(n).empty());
  EXPECT_TRUE(generate(n).empty());
  ASSERT_EQ(status_.errors[n->uuid].size(), 2u);
  EXPECT_NE(status_.errors[n->uuid][0].find("300 x 300 x 300"), std::string::npos) << status_.errors[n->uuid][0];
}

}  // namespace

namespace {

// An instance modifier whose call reads `id`, as the randomizers and the look-at
// modifier do: the generator program declares it as the instance's source index
// (here the cell), so the stitched program builds and each instance gets its own.
TEST_F(VolumeTest, InstanceModifiersThatReadTheIdBuildAndSeeTheCellIndex) {
  with_scene_player();
  instancingvolumefx* n = make();
  ASSERT_NE(n, nullptr);
  set(n, "Boundary Dimensions", {6, 6, 6});
  set(n, "Resolution", {4, 4, 4});
  set(n, "Function Threshold", {-1});  // every cell
  connect_im(n, {instance_modifier("ById", "instance.m1.w = float(id) * {Name}_params.k.x;\n", 0.5f)});
  const std::vector<Placed> got = generate(n);
  EXPECT_FALSE(n->rebuild_failed);
  ASSERT_EQ(got.size(), 64u);
  for (const Placed& p : got) EXPECT_NEAR(p.rows[7], 0.5f * static_cast<float>(p.hash), 1e-4f) << "cell " << p.hash;
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}


// A grid of more groups of 64 cells than the device dispatches along x (65535 on the
// software device): the GPU layer splits the dispatch over y, and each group past
// the first row must still number its own cells (the thread index takes the group
// size from the program's declaration; read as 1, the second row would redo the
// first row's cells shifted by one group count and never reach the last ones). A
// small sphere at the centre of a 2049 x 2048 grid straddles the split (it lands
// at about cell 2.1 million, the row boundary near 2.098 million): every cell
// inside it is sampled exactly once.
TEST_F(VolumeTest, ADispatchSplitOverYSamplesEveryCellOnce) {
  with_scene_player();
  instancingvolumefx* n = make();
  ASSERT_NE(n, nullptr);
  const int rx = 2049, ry = 2048;
  set(n, "Boundary Dimensions", {2, 2, 2});
  set(n, "Resolution", {static_cast<float>(rx), static_cast<float>(ry), 1});
  set(n, "Max Instances", {20000});
  const float threshold = 0.98f;  // |q| below 0.02: about 1300 cells
  set(n, "Function Threshold", {threshold});
  ASSERT_GT(static_cast<uint64_t>(rx) * ry / 64, 65535u) << "the grid must need a split dispatch";

  const std::vector<Placed> got = generate(n);
  // Cells clearly inside must be there, cells clearly outside must not; the rim
  // (within float rounding of the threshold) may go either way.
  auto value = [&](uint32_t cell) {
    const float qx = (static_cast<float>(cell % rx) + 0.5f) / rx * 2.0f - 1.0f;
    const float qy = (static_cast<float>(cell / rx) + 0.5f) / ry * 2.0f - 1.0f;
    return 1.0f - std::sqrt(qx * qx + qy * qy);
  };
  std::vector<uint32_t> want;
  for (int y = ry / 2 - 30; y < ry / 2 + 30; ++y) {
    for (int x = rx / 2 - 30; x < rx / 2 + 30; ++x) {
      const uint32_t cell = static_cast<uint32_t>(y * rx + x);
      if (value(cell) > threshold + 1e-5f) want.push_back(cell);
    }
  }
  ASSERT_GT(want.size(), 1000u);
  EXPECT_GT(want.back(), 2098240u) << "some cells lie past the first row of groups";
  std::vector<uint32_t> hashes;
  for (const Placed& p : got) hashes.push_back(p.hash);
  const auto repeated = std::adjacent_find(hashes.begin(), hashes.end());
  EXPECT_TRUE(repeated == hashes.end()) << "cell " << (repeated == hashes.end() ? 0u : *repeated) << " sampled twice";
  int missing = 0, outside = 0;
  for (uint32_t cell : want) missing += std::binary_search(hashes.begin(), hashes.end(), cell) ? 0 : 1;
  for (uint32_t cell : hashes) outside += value(cell) > threshold - 1e-5f ? 0 : 1;
  EXPECT_EQ(missing, 0) << "of " << want.size() << " cells inside";
  EXPECT_EQ(outside, 0) << "of " << hashes.size() << " instances";
  EXPECT_TRUE(status_.errors[n->uuid].empty());
}

}  // namespace

}  // namespace instancingvolumefx_test
