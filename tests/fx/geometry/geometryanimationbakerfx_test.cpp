// The animation baker: the replicas' sample times, the 16-copy output geometry of
// every source object, and replica j posed on the GPU as the CPU skinning
// reference poses the source at j's time.
#include "fx/geometry/geometryanimationbakerfx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/model_import_gpu.h"
#include "engine/scene/skinning.h"
#include "engine/scene/skinning_cpu.h"
#include "fx/geometry/geometry_processor_env.h"
#include "support/gltf_test_support.h"

namespace {

// Fixture for the baker tests. It imports a skinned strip and reads attributes straight from
// device buffers, so that the baked replicas can be compared with poses computed on the CPU.
class AnimationBakerTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset(kSkinningShaderPath, asset("")));
  }

  // The standard scene's skinned strip (six vertices; "Bend" turns its upper bone
  // from 0 to 90 degrees between 0 s and 1 s), published as "strip".
  Object* import_strip() {
    write_asset("models/scene.gltf", gltftest::standard_scene().gltf_embedded());
    EXPECT_TRUE(gltf_import_file("models/scene.gltf"));
    Resource* r = registry_find(current_registry(), "scene.gltf/mesh/2/Skinned");
    // The type is checked before the downcast, and a failed import or an empty record gives null.
    // The returned object still belongs to the registry's resource.
    if (!r || r->type != ResourceType::Object) return nullptr;
    auto* record = static_cast<ObjectResource*>(r);
    return record->objects.empty() ? nullptr : record->objects[0];
  }

  // The first `count` values of the named attribute as the device holds them (an
  // imported mesh keeps no CPU copy).
  template <class T>
  static std::vector<T> held(GeometryInformation* g, const char* name, std::size_t count) {
    std::vector<T> out(count);
    GpuBuffer* b = geometry_find_attribute(g, name);
    EXPECT_NE(b, nullptr) << name;
    // A count of zero skips the read, since an empty vector has no storage to read into.
    if (b && count) {
      EXPECT_TRUE(gpu_buffer_read(b, 0, count * sizeof(T), out.data()));
    }
    return out;
  }
  // Reads a range counted in vertices, at 12 bytes each. Replica j of a mesh with n vertices
  // starts at vertex j * n, so the offset is widened to 64 bits before it is multiplied.
  static std::vector<vec3> gpu_vec3(GeometryInformation* g, const char* name, uint32_t first, uint32_t count) {
    std::vector<vec3> out(count);
    GpuBuffer* b = geometry_find_attribute(g, name);
    EXPECT_NE(b, nullptr) << name;
    if (b && count) {
      EXPECT_TRUE(gpu_buffer_read(b, uint64_t{first} * 12, uint64_t{count} * 12, out.data()));
    }
    return out;
  }
};

TEST_F(AnimationBakerTest, ReplicaTimesStepAndWrap) {
  struct Case {
    const char* label;
    float time, delta, repeat;
    std::vector<float> first;  // replicas 0, 1, ...
    float last;                // replica 15
  };
  const Case cases[] = {
      {"defaults: all at 0", 0.0f, 0.0f, 10.0f, {0, 0, 0}, 0.0f},
      {"wrapping at 4", 1.0f, 0.5f, 4.0f, {1, 1.5f, 2, 2.5f, 3, 3.5f, 0, 0.5f, 1}, 0.5f},
      {"no wrapping", 1.0f, 0.5f, 0.0f, {1, 1.5f}, 8.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t j = 0; j < c.first.size(); ++j) {
      // A replica's time is the start time plus j times the delta, wrapped at the repeat length.
      // In the second case replica 6 reaches 1 + 6 * 0.5 = 4 and wraps to 0, and replica 15
      // reaches 8.5 and wraps to 0.5. A repeat of 0 turns wrapping off, so replica 15 stays at
      // 8.5.
      EXPECT_FLOAT_EQ(animation_baker_replica_time(c.time, c.delta, c.repeat, static_cast<int32_t>(j)), c.first[j])
          << j;
    }
    EXPECT_FLOAT_EQ(animation_baker_replica_time(c.time, c.delta, c.repeat, 15), c.last);
  }
}

// Each replica of the output holds the strip posed at its own time; the
// parameter "Replicas" changes nothing.
TEST_F(AnimationBakerTest, ReplicaJIsTheCpuSkinningReferenceAtItsTime) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  ASSERT_NE(strip->gltf_scene, nullptr);
  auto* baker = node<geometryanimationbakerfx>("GeometryAnimationBaker", "Baker");
  ASSERT_NE(baker, nullptr);
  set(baker, "Replicas", {4.0f});
  set(baker, "Time", {0.0f});
  set(baker, "Time Delta", {0.125f});
  set(baker, "Time Repeat", {1.0f});
  set_text(baker, "Object", "scene.gltf/mesh/2/Skinned");
  const auto* record = static_cast<const ObjectResource*>(baker->obj_output->record);
  ASSERT_NE(record, nullptr);
  const std::size_t sources = static_cast<const ObjectResource*>(
                                  registry_find(current_registry(), "scene.gltf/mesh/2/Skinned"))
                                  ->objects.size();
  ASSERT_EQ(record->objects.size(), sources) << "one output per source object";
  Object* out = record->objects[0];
  ASSERT_NE(out->geometry, nullptr);
  const uint32_t n = strip->geometry->vertex_count;
  EXPECT_EQ(out->geometry->card_count, kAnimationBakerReplicas);
  // The vertex count stays that of a single replica. The sixteen copies are expressed by the card
  // count, and only the buffers grow: six vertices need 6 * 12 * 16 = 1152 bytes of positions.
  EXPECT_EQ(out->geometry->vertex_count, n);
  GpuBuffer* coords = geometry_find_attribute(out->geometry, "VTXCoords");
  ASSERT_NE(coords, nullptr);
  // The strip's mesh was read back for the replicas and its CPU copies freed again.
  for (const GpuBuffer* b : strip->geometry->buffers) EXPECT_EQ(b->shadow, nullptr);
  EXPECT_GE(coords->size, uint64_t{n} * 12 * kAnimationBakerReplicas) << "room for every replica";

  // A pass other than Geometry runs first, to show that it leaves the replicas in their rest pose.
  baker->render_frame(Renderer::Deferred);
  render_context_submit_pending();
  gputest::wait_idle();
  EXPECT_EQ(out->gltf_scene, nullptr) << "the lent skin is taken back";
  const std::vector<vec3> rest = held<vec3>(strip->geometry, kRestPositionsAttribute, n);
  // Replica 9 is a telling choice: its time is 9 * 0.125 wrapped at 1, which is 0.125, so skinning
  // would already have bent it. Replicas 0 and 8 fall on time 0, where the strip is straight
  // anyway.
  const std::vector<vec3> untouched = gpu_vec3(out->geometry, "VTXCoords", 9 * n, n);
  for (uint32_t v = 0; v < n; ++v) EXPECT_NEAR(untouched[v].x, rest[v].x, 1e-5f) << "nothing skinned outside Geometry";

  baker->render_frame(Renderer::Geometry);
  render_context_submit_pending();
  // The skinning work must be submitted and finished before the buffers are read back.
  gputest::wait_idle();
  // Each vertex has eight 16-bit values, hence n * 8.
  const std::vector<uint16_t> bw = held<uint16_t>(strip->geometry, "VTXBonesWeights", std::size_t{n} * 8);
  const std::vector<vec3> rest_normals = held<vec3>(strip->geometry, kRestNormalsAttribute, n);
  int bent = 0;
  for (int32_t j = 0; j < kAnimationBakerReplicas; ++j) {
    SCOPED_TRACE(j);
    // These arguments must match the Time, Time Delta and Time Repeat set on the node above, or
    // the reference would be posed at other moments than the replicas.
    const float t = animation_baker_replica_time(0.0f, 0.125f, 1.0f, j);
    std::vector<Matrix> skinning;
    ASSERT_TRUE(skinning_compute_pose(strip->gltf_scene, t, &skinning));
    std::vector<vec3> positions(n), normals(n);
    // The reference starts from the stored rest pose of the source, not from its current
    // positions, so earlier skinning cannot leak into it.
    skinning_apply_cpu(skinning, rest.data(), rest_normals.data(), bw.data(), n, positions.data(), normals.data());
    const std::vector<vec3> gpu = gpu_vec3(out->geometry, "VTXCoords", static_cast<uint32_t>(j) * n, n);
    for (uint32_t v = 0; v < n; ++v) {
      EXPECT_TRUE(geotest::near3(gpu[v], positions[v], 1e-5f)) << "vertex " << v;
      bent += std::fabs(positions[v].x - rest[v].x) > 0.1f ? 1 : 0;
    }
  }
  // Keeps the comparison from passing on a strip that never moves: across all replicas more than
  // eight vertices must shift by over 0.1 in x.
  EXPECT_GT(bent, 8) << "later replicas are visibly bent";
}

}  // namespace
