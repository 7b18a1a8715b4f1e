// Trace-bounces instancing: the node's parameters, pins and source look-up (the
// input, else "Source Instances" through the registered record), its record and
// counts, the defined empty set (with one warning) while no raytracer partition
// exists, and paths traced on the software device through a stand-in grid of face
// markers, read back and compared with the bounces worked out by hand.
#include "fx/instancing/instancingtracebouncesfx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/scene/sceneplayerfx.h"
#include "instancing_test_env.h"
#include "support/test_env.h"

namespace instancingtracebouncesfx_test {

namespace {

// A component with no parameters and no reaction to connections. It fills a place in the project
// where only the type number and name matter: 5 for the voxelizer, and 9 as the base of the source
// below.
class TraceStandIn : public EngineComponent {
 public:
  TraceStandIn(int32_t type, const std::string& n) : EngineComponent(type, n) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

// Publishes one instance set on "out" and registers it under its name.
class SourceStandIn : public TraceStandIn {
 public:
  // The pin and the registry both keep the address of the member `record`, so this object must
  // stay where it is for as long as either can be looked up.
  explicit SourceStandIn(InstanceBufferSet* s) : TraceStandIn(9, "Source"), record("Source/internal", s) {
    out = EngineComponentAddPin(this, "out", ResourceType::Instances);
    out->record = &record;
    registry_insert(record.name, &record);
  }
  // Takes the address out of the registry before the member dies; otherwise a later look-up of
  // "Source/internal" would return a dangling record.
  ~SourceStandIn() override { registry_remove_resource(&record); }
  InstancesResource record;
  OutputPin* out = nullptr;
};

// At file scope because the partition source is set as a plain function, which cannot carry a
// pointer to the fixture. TearDown resets it so that no test sees the textures and buffers of the
// one before.
InstancingPartition g_partition;
const InstancingPartition* stand_in_partition() { return &g_partition; }

class TraceTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/instancing", asset("")));
  }
  void TearDown() override {
    instancing_partition_forget();  // lets go of the test's partition before it goes
    // The GPU may still be reading the markers and buffers of the last trace, so they are released
    // only once it is idle.
    gputest::wait_idle();
    for (Texture* t : textures_) txtRelease(t);
    for (GpuBuffer* b : buffers_) gpu_buffer_release(b);
    g_partition = InstancingPartition{};
    instance_buffers_destroy(source_set_);  // released through the frame slot
    InstancingTest::TearDown();
  }
  instancingtracebouncesfx* make(const std::string& name = "Trace") {
    return node<instancingtracebouncesfx>("InstancingTraceBounces", name);
  }
  void with_scene_and_voxelizer() {
    EngineComponent* sp = node_type_create(node_type_find("Sceneplayer"), "SP");
    ASSERT_NE(sp, nullptr);
    project_->components->push_back(sp);
    project_->components->push_back(new TraceStandIn(5, "Voxelizer"));
  }
  // One source instance at `p` whose local z axis points along +x.
  SourceStandIn* source(vec3 p) {
    // Call this once per test: the fixture holds a single set, and a second call would overwrite
    // the pointer that TearDown destroys.
    source_set_ = instance_buffers_create(1);
    // Three rows of four floats, with the translation in the fourth column. The axes are the
    // columns: x is (0, 0, -1), y is (0, 1, 0) and z is (1, 0, 0), which is still a right-handed
    // turn.
    const float rows[12] = {0, 0, 1, p.x, 0, 1, 0, p.y, -1, 0, 0, p.z};
    std::memcpy(instance_transform_rows(source_set_, 0), rows, sizeof(rows));
    // Half floats: 0x3C00 is 1.0, so this is opaque red.
    const uint16_t red[4] = {0x3C00, 0, 0, 0x3C00};
    std::memcpy(instance_color_halves(source_set_, 0), red, sizeof(red));
    instance_buffers_upload(source_set_);
    auto* s = new SourceStandIn(source_set_);
    project_->components->push_back(s);
    return s;
  }
  // A 4 x 4 x 4 grid of face markers over the box (0, 0, 0) .. (4, 4, 4) with the
  // given cells marked.
  void install_partition(const std::vector<std::array<int, 3>>& marked) {
    Texture* markers = txtCreateWithMips3D("stand-in grid markers", 4, 4, 4, 19);
    textures_ = {markers};
    texture_clear_color_all_mips_now(markers, VkClearColorValue{});
    for (int z = 0; z < 4; ++z) {
      CpuImagePtr slice = imgCreate(4, 4, 19);
      for (const auto& c : marked) {
        // A cell is {x, y, z}: z picks the slice, y the row and x the texel of four bytes. {3, 1,
        // 1} writes a 1 at byte 12 of row 1 in slice 1.
        if (c[2] == z) {
          const uint32_t one = 1;
          std::memcpy(slice->row(static_cast<uint32_t>(c[1])) + 4 * c[0], &one, 4);
        }
      }
      texture_upload_region(markers->id, z, 0, 0, 4, 4, slice.get());
    }
    GpuBuffer* box = gpu_buffer_create_shadowed("stand-in BBoxBuffer", 224);
    // Minimum and maximum corner, each padded to four floats. Four cells over four units make each
    // cell one unit wide, so a position's whole part is its cell index.
    const float bounds[8] = {0, 0, 0, 0, 4, 4, 4, 0};
    gpu_buffer_write(box, 128, sizeof(bounds), bounds);
    // One buffer fills the remaining slots of the partition. It is listed once in `buffers_`, so
    // it is also released once.
    GpuBuffer* other = gpu_buffer_create_shadowed("stand-in partition buffer", 256);
    buffers_ = {box, other};
    g_partition.buffers = RaytracerPartitionBuffers{box, other, other, other, other, other, other, other, other};
    g_partition.grid_markers = markers;
    instancing_partition_source_set(stand_in_partition);
    gputest::wait_idle();
  }
  // Runs one trace and returns twelve floats per instance in buffer order, unsorted, so index 12 *
  // b is bounce b of a single source. The count is the fourth word of the params buffer, held to
  // the capacity so that the read-back stays inside the transforms.
  std::vector<float> generate(instancingtracebouncesfx* n) {
    Matrix m = instancing_trace_transform(n);
    instancing_trace_generate(n, &camera_, &m, Renderer::Deferred);
    gputest::wait_idle();
    const uint32_t count = std::min(read_u32(n->set->params_buffer, 4)[3], n->set->capacity);
    return count ? read_f32(n->set->transforms, count * 12) : std::vector<float>{};
  }
  std::vector<Texture*> textures_;
  std::vector<GpuBuffer*> buffers_;
  InstanceBufferSet* source_set_ = nullptr;
};

TEST_F(TraceTest, ANewNodeHasItsParametersPinsAndFindsItsSource) {
  instancingtracebouncesfx* n = make("T1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type_index, 44);
  std::vector<std::string> names, keyable;
  for (const Cvar* c : n->GetCvarTree()->parameters) {
    names.push_back(c->name);
    if (c->keyable) keyable.push_back(c->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Position", "Source Instances", "Bounces", "Max Distance"}));
  EXPECT_EQ(keyable, (std::vector<std::string>{"Bounces", "Max Distance"}));
  EXPECT_EQ(n->param(InstancingTraceBouncesParam::SourceInstances)->resource_type, ResourceType::Instances);
  ASSERT_EQ(n->static_inputs.size(), 1u);
  EXPECT_EQ(n->static_inputs[0]->name, "inst");
  EXPECT_EQ(n->inst_output->name, "inst");
  EXPECT_EQ(n->record.name, "T1/internal");
  EXPECT_EQ(n->set->count, 32u);
  ASSERT_NE(n->program, nullptr);
  EXPECT_FALSE(n->program->invalid);
  // Position is the only transform parameter here; rotation and scale come back null.
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  EXPECT_TRUE(n->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, n->param(InstancingTraceBouncesParam::Position));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, nullptr);

  // The named resource is found through its registered record; the input wins.
  EXPECT_EQ(instancing_trace_source(n), nullptr);
  SourceStandIn* a = source(vec3{0, 0, 0});
  n->param(InstancingTraceBouncesParam::SourceInstances)->text = "Source/internal";
  EXPECT_EQ(instancing_trace_source(n), &a->record);
  instancingtracebouncesfx* other = make("T2");
  ASSERT_NE(other, nullptr);
  // The text still names "Source/internal" at this point, so getting T2's record shows that the
  // connection takes precedence.
  input_connections_set(n->source_input, {other->inst_output->id});
  EXPECT_EQ(instancing_trace_source(n), &other->record);
  n->param(InstancingTraceBouncesParam::SourceInstances)->text = "T2/internal";
  input_connections_set(n->source_input, {});
  EXPECT_EQ(instancing_trace_source(n), &other->record) << "generators register their records";

  set(n, "Position", {1, 2, 3});
  const Matrix m = instancing_trace_transform(n);
  EXPECT_EQ(std::vector<float>(m.m, m.m + 16), (std::vector<float>{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}));
  // The record is the 64 bytes of the matrix followed by the source count as a 32-bit integer.
  const auto record = instancing_trace_record(m, 100);
  EXPECT_EQ(std::memcmp(record.data(), m.m, 64), 0);
  int32_t count = 0;
  std::memcpy(&count, record.data() + 64, 4);
  EXPECT_EQ(count, 100);
  // Bounces are at least 1 and are cut so that sources times bounces stays within 1048576: 1024
  // sources leave room for 1024 of the 2000 asked for, and 1048576 sources for just one.
  for (auto [value, sources, want] : std::vector<std::tuple<float, uint32_t, uint32_t>>{
           {4, 100, 4}, {0, 1, 1}, {-2, 5, 1}, {8, 1048576, 1}, {2000, 1024, 1024}}) {
    n->param(InstancingTraceBouncesParam::Bounces)->value[0] = value;
    EXPECT_EQ(instancing_trace_bounces(n, sources), want) << value << " x " << sources;
  }
}

TEST_F(TraceTest, WithoutAPartitionTheSetStaysEmptyWithOneWarning) {
  instancingtracebouncesfx* n = make();
  ASSERT_NE(n, nullptr);
  // Run before anything is connected: with neither source nor partition, the missing source is the
  // reason given.
  EXPECT_TRUE(generate(n).empty());
  EXPECT_EQ(n->skipped, "no source");
  input_connections_set(n->source_input, {source(vec3{0.5f, 1.5f, 1.5f})->out->id});
  with_scene_and_voxelizer();
  std::size_t warnings = 0;
  {
    // The capture spans all three steps, so the count tells a single warning from one per step,
    // while `skipped` is set on each of them.
    testenv::LogCapture log;
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(generate(n).empty()) << "the defined empty set";
      EXPECT_EQ(n->skipped, "no raytracer partition");
    }
    warnings = log.count("no raytracer partition");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(TraceTest, PathsBounceOffMarkedCellsOfThePartition) {
  with_scene_and_voxelizer();
  // Walls at x = 0 and x = 3 in the row y = 1, z = 1: a path along +x from inside
  // the first wall's cell bounces between them.
  install_partition({{3, 1, 1}, {0, 1, 1}});
  instancingtracebouncesfx* n = make();
  ASSERT_NE(n, nullptr);
  input_connections_set(n->source_input, {source(vec3{0.5f, 1.5f, 1.5f})->out->id});
  std::vector<float> got = generate(n);
  EXPECT_EQ(n->skipped, "");
  ASSERT_EQ(got.size(), 4u * 12u) << "four bounces of one source";
  const float xs[4] = {3.0f, 1.0f, 3.0f, 1.0f};
  const float zx[4] = {-1.0f, 1.0f, -1.0f, 1.0f};  // the path's direction after each bounce
  for (int b = 0; b < 4; ++b) {
    const float* r = got.data() + 12 * b;
    EXPECT_NEAR(r[3], xs[b], 1e-4f) << b;
    EXPECT_NEAR(r[7], 1.5f, 1e-4f) << b;
    EXPECT_NEAR(r[11], 1.5f, 1e-4f) << b;
    EXPECT_NEAR(r[2], zx[b], 1e-5f) << "z axis along the path " << b;
  }
  // With one source the hash is simply the number of the bounce.
  const std::vector<uint32_t> hashes = read_u32(n->set->hash, 4);
  EXPECT_EQ(hashes, (std::vector<uint32_t>{0, 1, 2, 3}));

  // Moved one cell up by "Position", the path meets no wall: every slot is empty.
  set(n, "Position", {0, 1, 0});
  got = generate(n);
  ASSERT_EQ(got.size(), 4u * 12u);
  EXPECT_EQ(got, std::vector<float>(48, 0.0f));
  // Two bounces per source.
  set(n, "Position", {0, 0, 0});
  set(n, "Bounces", {2});
  got = generate(n);
  ASSERT_EQ(got.size(), 2u * 12u);
  EXPECT_NEAR(got[3], 3.0f, 1e-4f);
  // Index 15 is 12 + 3, the x translation of the second bounce.
  EXPECT_NEAR(got[15], 1.0f, 1e-4f);
}

}  // namespace

}  // namespace instancingtracebouncesfx_test
