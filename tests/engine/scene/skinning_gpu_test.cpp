// GPU skinning on the software driver against the CPU reference (skinning_apply_cpu):
// the two-bone fixture over a table of times, joints and weights the shader must
// ignore, the target copy of a geometry with several copies, dispatches that need a
// second group, a skin that fills the parameter buffer and one that does not fit,
// repeatability, and what is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "support/render_test_env.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/import/gltf_scene.h"
#include "support/gltf_test_support.h"
#include "engine/scene/model_import_gpu.h"
#include "engine/scene/skinning.h"
#include "engine/scene/skinning_cpu.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "engine/graph/project.h"

namespace skinning_gpu_test {

namespace {

constexpr float kTolerance = 1e-5f;

std::vector<vec3> gpu_vec3(GeometryInformation* g, const char* name, uint32_t first, uint32_t count) {
  std::vector<vec3> out(count);
  GpuBuffer* b = geometry_find_attribute(g, name);
  EXPECT_NE(b, nullptr) << name;
  if (b && count) {
    EXPECT_TRUE(gpu_buffer_read(b, uint64_t{first} * 12, uint64_t{count} * 12, out.data()));
  }
  return out;
}

// The first `count` values of the named attribute as the device holds them (an
// imported mesh keeps no CPU copy).
template <class T>
std::vector<T> held(GeometryInformation* g, const char* name, std::size_t count) {
  std::vector<T> out(count);
  GpuBuffer* b = geometry_find_attribute(g, name);
  EXPECT_NE(b, nullptr) << name;
  if (b && count) {
    EXPECT_TRUE(gpu_buffer_read(b, 0, count * sizeof(T), out.data()));
  }
  return out;
}

void expect_near(const std::vector<vec3>& gpu, const std::vector<vec3>& cpu, const std::string& what) {
  ASSERT_EQ(gpu.size(), cpu.size()) << what;
  for (std::size_t v = 0; v < gpu.size(); ++v) {
    EXPECT_NEAR(gpu[v].x, cpu[v].x, kTolerance) << what << " vertex " << v;
    EXPECT_NEAR(gpu[v].y, cpu[v].y, kTolerance) << what << " vertex " << v;
    EXPECT_NEAR(gpu[v].z, cpu[v].z, kTolerance) << what << " vertex " << v;
  }
}

// The CPU reference of the object's pose at a time: positions and normals.
struct Pose {
  std::vector<vec3> positions, normals;
};
Pose cpu_pose(Object* object, float time, uint32_t vertices) {
  GeometryInformation* g = object->geometry;
  std::vector<Matrix> skinning;
  EXPECT_TRUE(skinning_compute_pose(object->gltf_scene, time, &skinning));
  const std::vector<vec3> rest = held<vec3>(g, kRestPositionsAttribute, vertices);
  const std::vector<vec3> rest_normals = held<vec3>(g, kRestNormalsAttribute, vertices);
  const std::vector<uint16_t> bw = held<uint16_t>(g, "VTXBonesWeights", std::size_t{vertices} * 8);
  Pose pose;
  pose.positions.resize(vertices);
  pose.normals.resize(vertices);
  skinning_apply_cpu(skinning, rest.data(), rest_normals.data(), bw.data(), vertices, pose.positions.data(),
                     pose.normals.data());
  return pose;
}

class SkinningGpu : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    const std::string shader =
        testenv::read_text_file(testenv::source_asset(kSkinningShaderPath));
    ASSERT_FALSE(shader.empty());
    write_asset(kSkinningShaderPath, shader);
    project_ = project_create("skinning");
    project_set_current(project_);
  }
  void TearDown() override {
    gputest::wait_idle();
    // The project was never listed, so the process reset in RenderTest's
    // tear-down would leave it.
    project_set_current(nullptr);
    project_destroy(project_);
    project_ = nullptr;
    RenderTest::TearDown();
  }
  Project* project_ = nullptr;

  // The skinned strip of the standard scene: six vertices in three rows, y = 0 on
  // Bone0, y = 1 half each, y = 2 on Bone1; "Bend" turns Bone1 from 0 to 90 degrees
  // about z between 0 s and 1 s.
  Object* import_strip() {
    write_asset("models/scene.gltf", gltftest::standard_scene().gltf_embedded());
    EXPECT_TRUE(gltf_import_file("models/scene.gltf")) << log_text();
    Resource* r = registry_find(current_registry(), "scene.gltf/mesh/2/Skinned");
    if (!r || r->type != ResourceType::Object) {
      ADD_FAILURE() << "no skinned record";
      return nullptr;
    }
    auto* record = static_cast<ObjectResource*>(r);
    return record->objects.empty() ? nullptr : record->objects[0];
  }

  // Dispatches and waits for the GPU to finish the frame's work.
  bool pose(Object* object, int32_t copy, float time) {
    const bool ok = skinning_dispatch(object, copy, time);
    render_context_submit_pending();
    gputest::wait_idle();
    return ok;
  }
};

TEST_F(SkinningGpu, TwoBoneStripMatchesTheCpuReference) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  ASSERT_NE(strip->gltf_scene, nullptr);
  const uint32_t n = strip->geometry->vertex_count;
  ASSERT_EQ(n, 6u);
  const std::vector<vec3> imported = held<vec3>(strip->geometry, "VTXCoords", n);
  // Times in seconds: rest, part way, fully bent at the last key, held after it, and
  // wrapped after ten durations.
  for (float t : {0.0f, 0.25f, 0.5f, 1.0f, 3.0f, 10.25f}) {
    SCOPED_TRACE(::testing::Message() << "t = " << t);
    ASSERT_TRUE(pose(strip, 0, t)) << log_text();
    const Pose cpu = cpu_pose(strip, t, n);
    expect_near(gpu_vec3(strip->geometry, "VTXCoords", 0, n), cpu.positions, "positions");
    expect_near(gpu_vec3(strip->geometry, "VTXNormals", 0, n), cpu.normals, "normals");
  }
  // An animation authored to end at one second is fully bent at one second: the
  // top-left vertex (-0.5, 2) turns 90 degrees about Bone1 at (0, 1).
  ASSERT_TRUE(pose(strip, 0, 1.0f));
  const std::vector<vec3> bent = gpu_vec3(strip->geometry, "VTXCoords", 0, n);
  EXPECT_NEAR(bent[4].x, -1.0f, kTolerance);
  EXPECT_NEAR(bent[4].y, 0.5f, kTolerance);
  EXPECT_NEAR(bent[0].x, -0.5f, kTolerance) << "the bottom row follows Bone0, which stays";
  // The rest pose beside it is untouched.
  expect_near(gpu_vec3(strip->geometry, kRestPositionsAttribute, 0, n), imported, "rest positions");
}

TEST_F(SkinningGpu, ALevelOfDetailIsPosedLikeTheFullMesh) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  Resource* r = registry_find(current_registry(), "scene.gltf/mesh/2/Skinned");
  ASSERT_EQ(static_cast<ObjectResource*>(r)->objects.size(), 2u);
  Object* lighter = static_cast<ObjectResource*>(r)->objects[1];
  ASSERT_EQ(lighter->gltf_scene, strip->gltf_scene);
  const uint32_t n = lighter->geometry->vertex_count;
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(pose(lighter, 0, 1.0f)) << log_text();
  const Pose cpu = cpu_pose(lighter, 1.0f, n);
  expect_near(gpu_vec3(lighter->geometry, "VTXCoords", 0, n), cpu.positions, "positions");
  expect_near(gpu_vec3(lighter->geometry, "VTXNormals", 0, n), cpu.normals, "normals");
  bool moved = false;
  const std::vector<vec3> rest = held<vec3>(lighter->geometry, kRestPositionsAttribute, n);
  for (uint32_t v = 0; v < n; ++v) moved = moved || std::abs(cpu.positions[v].x - rest[v].x) > 0.25f;
  EXPECT_TRUE(moved) << "the lighter strip bends too";
}

TEST_F(SkinningGpu, UnusablePairsAreIgnoredAsOnTheCpu) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  GeometryInformation* g = strip->geometry;
  // An edit of the imported weights goes through their CPU copy, read back first.
  ASSERT_TRUE(geometry_host_copies_read(g));
  GpuBuffer* bw = geometry_find_attribute(g, "VTXBonesWeights");
  ASSERT_NE(bw->shadow, nullptr);
  auto* pairs = reinterpret_cast<uint16_t*>(bw->shadow);
  auto set = [&](uint32_t v, std::initializer_list<uint16_t> values) {
    std::size_t k = 0;
    for (uint16_t value : values) pairs[v * 8 + k++] = value;
    while (k < 8) pairs[v * 8 + k++] = 0;
  };
  set(0, {7, 65535});                // joint past the skin: rest pose
  set(1, {1, 0});                    // zero weight: rest pose
  set(2, {9, 65535, 1, 65535});      // the bad pair is dropped, joint 1 alone counts
  set(3, {0, 16384, 1, 16384});      // weights below one are divided by their sum
  set(4, {1, 65535, 65535, 65535});  // the largest joint index a file can hold
  set(5, {});
  bw->dirty = 1;
  geometry_upload_dirty(g);

  ASSERT_TRUE(pose(strip, 0, 1.0f)) << log_text();
  const Pose cpu = cpu_pose(strip, 1.0f, 6);
  const std::vector<vec3> gpu = gpu_vec3(g, "VTXCoords", 0, 6);
  expect_near(gpu, cpu.positions, "positions");
  expect_near(gpu_vec3(g, "VTXNormals", 0, 6), cpu.normals, "normals");
  const std::vector<vec3> rest = held<vec3>(g, kRestPositionsAttribute, 6);
  for (uint32_t v : {0u, 1u, 5u}) {
    EXPECT_NEAR(gpu[v].x, rest[v].x, kTolerance) << "vertex " << v << " keeps its rest position";
    EXPECT_NEAR(gpu[v].y, rest[v].y, kTolerance) << "vertex " << v;
  }
  EXPECT_NEAR(gpu[4].x, -1.0f, kTolerance) << "vertex 4 follows joint 1 only";
}

TEST_F(SkinningGpu, TargetCopyAndASecondGroupOfVertices) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  // 33 vertices (two groups of 32) in a geometry holding two copies: the strip's six
  // vertices repeated, the last one alone in the second group.
  constexpr uint32_t kVertices = 33;
  const std::vector<vec3> rows = held<vec3>(strip->geometry, "VTXCoords", 6);
  const std::vector<uint16_t> weights = held<uint16_t>(strip->geometry, "VTXBonesWeights", 6 * 8);
  ImportedMesh mesh;
  mesh.name = "copies";
  mesh.vertex_count = kVertices;
  for (uint32_t v = 0; v < kVertices; ++v) {
    mesh.positions.push_back(rows[v % 6] + vec3{0.0f, 0.0f, static_cast<float>(v)});
    mesh.normals.push_back({0.0f, 0.0f, 1.0f});
    mesh.bones_weights.insert(mesh.bones_weights.end(), weights.begin() + (v % 6) * 8,
                              weights.begin() + (v % 6) * 8 + 8);
  }
  mesh.surfaces.emplace_back();
  GeometryInformation* g = geometry_create(kVertices, 2, 1024, 1, imported_mesh_layout(mesh));
  ASSERT_NE(g, nullptr);
  for (const char* name : {"VTXCoords", kRestPositionsAttribute}) {
    std::memcpy(geometry_find_attribute(g, name)->shadow, mesh.positions.data(), kVertices * 12);
  }
  for (const char* name : {"VTXNormals", kRestNormalsAttribute}) {
    std::memcpy(geometry_find_attribute(g, name)->shadow, mesh.normals.data(), kVertices * 12);
  }
  std::memcpy(geometry_find_attribute(g, "VTXBonesWeights")->shadow, mesh.bones_weights.data(), kVertices * 16);
  geometry_upload_dirty(g);
  Object object;
  object.name = "copies";
  object.geometry = g;
  object.gltf_scene = strip->gltf_scene;

  struct Case {
    int32_t copy;
    uint32_t written;  // copy the pose lands in
  };
  for (const Case c : {Case{1, 1}, Case{5, 1}, Case{-3, 0}}) {
    SCOPED_TRACE(::testing::Message() << "copy index " << c.copy);
    const float t = 0.5f + 0.1f * static_cast<float>(c.copy);
    ASSERT_TRUE(pose(&object, c.copy, t)) << log_text();
    const Pose cpu = cpu_pose(&object, t, kVertices);
    expect_near(gpu_vec3(g, "VTXCoords", c.written * kVertices, kVertices), cpu.positions, "posed copy");
    expect_near(gpu_vec3(g, "VTXNormals", c.written * kVertices, kVertices), cpu.normals, "posed copy normals");
  }
  geometry_destroy(g);
}

TEST_F(SkinningGpu, SamePoseAtTheSameTimeWhateverCameBetween) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(pose(strip, 0, 0.4f));
  const std::vector<vec3> first = gpu_vec3(strip->geometry, "VTXCoords", 0, 6);
  ASSERT_TRUE(pose(strip, 0, 0.9f));
  const std::vector<vec3> between = gpu_vec3(strip->geometry, "VTXCoords", 0, 6);
  ASSERT_TRUE(pose(strip, 0, 0.4f));
  const std::vector<vec3> again = gpu_vec3(strip->geometry, "VTXCoords", 0, 6);
  EXPECT_GT(std::abs(between[4].x - first[4].x), 0.05f) << "the pose in between differs";
  for (std::size_t v = 0; v < 6; ++v) {
    EXPECT_EQ(again[v].x, first[v].x) << v;
    EXPECT_EQ(again[v].y, first[v].y) << v;
  }
}

// A scene of `joints` joints in a row, every one at rest (identity), one animation
// without channels; its mesh is a quad whose vertices name the last joints.
struct WideRig {
  GltfScene scene;
  GeometryInformation* geometry = nullptr;
  Object object;
  explicit WideRig(uint32_t joints) {
    auto* skin = new GltfSkin;
    scene.owned_skins.emplace_back(skin);
    scene.skins.push_back(skin);
    for (uint32_t i = 0; i < joints; ++i) {
      auto* node = new GltfNode;
      matrix_identity(node->rest);
      matrix_identity(node->current);
      scene.owned_nodes.emplace_back(node);
      scene.nodes.push_back(node);
      scene.roots.push_back(node);
      skin->joints.push_back(node);
      Matrix identity;
      matrix_identity(identity);
      skin->inverse_bind_matrices.push_back(identity);
    }
    // The last joint moves everything it carries up by 5.
    skin->inverse_bind_matrices.back().m[7] = 5.0f;
    auto* animation = new GltfAnimation;
    scene.owned_animations.emplace_back(animation);
    scene.animations.push_back(animation);

    ImportedMesh mesh;
    mesh.vertex_count = 4;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.normals.assign(4, {0, 0, 1});
    const auto last = static_cast<uint16_t>(joints - 1);
    for (int v = 0; v < 4; ++v) mesh.bones_weights.insert(mesh.bones_weights.end(), {last, 65535, 0, 0, 0, 0, 0, 0});
    ImportedSurface surface;
    surface.indices = {0, 1, 2, 0, 2, 3};
    mesh.surfaces.push_back(surface);
    geometry = imported_mesh_create_geometry(mesh, "wide");
    object.name = "wide";
    object.geometry = geometry;
    object.gltf_scene = &scene;
  }
  ~WideRig() { geometry_destroy(geometry); }
};

TEST_F(SkinningGpu, ASkinOfTheMostJointsFillsTheParameterBuffer) {
  WideRig rig(kSkinningMaxJoints);
  ASSERT_NE(rig.geometry, nullptr);
  ASSERT_TRUE(pose(&rig.object, 0, 0.0f)) << log_text();
  std::vector<uint32_t> params(kSkinningParamsBufferSize / 4);
  ASSERT_TRUE(gpu_buffer_read(skinning_params_buffer(), 0, kSkinningParamsBufferSize, params.data()));
  EXPECT_EQ(params[0], 4u);
  EXPECT_EQ(params[2], kSkinningMaxJoints);
  float last_translation;
  std::memcpy(&last_translation, &params[kSkinningParamsBufferSize / 4 - 16 + 7], 4);
  EXPECT_EQ(last_translation, 5.0f) << "the last matrix fills the end of the buffer";
  const std::vector<vec3> posed = gpu_vec3(rig.geometry, "VTXCoords", 0, 4);
  EXPECT_NEAR(posed[2].y, 6.0f, kTolerance);
  EXPECT_NEAR(posed[0].y, 5.0f, kTolerance);
}

TEST_F(SkinningGpu, WhatIsNotPosed) {
  // A skin past the parameter buffer.
  {
    WideRig rig(kSkinningMaxJoints + 1);
    ASSERT_NE(rig.geometry, nullptr);
    EXPECT_FALSE(pose(&rig.object, 0, 0.0f));
    EXPECT_NE(log_text().find("has 1025 joints; the skinning parameter buffer holds 1024"), std::string::npos);
    EXPECT_NEAR(gpu_vec3(rig.geometry, "VTXCoords", 0, 4)[2].y, 1.0f, kTolerance) << "left at rest";
  }
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  // No scene (an object after a reload, until the file is imported again): no work.
  ASSERT_TRUE(gltf_reload_objects("models/scene.gltf"));
  Resource* r = registry_find(current_registry(), "scene.gltf/mesh/2/Skinned");
  Object* reloaded = static_cast<ObjectResource*>(r)->objects.at(0);
  EXPECT_EQ(reloaded->gltf_scene, nullptr);
  EXPECT_FALSE(pose(reloaded, 0, 0.5f));
  // A scene with a skin but no animation: no work.
  GltfScene still;  // the same nodes and skins, nothing owned
  still.roots = strip->gltf_scene->roots;
  still.nodes = strip->gltf_scene->nodes;
  still.skins = strip->gltf_scene->skins;
  Object unanimated;
  unanimated.geometry = strip->geometry;
  unanimated.gltf_scene = &still;
  EXPECT_FALSE(pose(&unanimated, 0, 0.5f));
  // Geometry without the skinned attributes.
  Object plain;
  plain.name = "plain";
  plain.gltf_scene = strip->gltf_scene;
  plain.geometry = static_cast<ObjectResource*>(registry_find(current_registry(), "scene.gltf/mesh/0/Grid"))
                       ->objects.at(0)->geometry;
  EXPECT_FALSE(pose(&plain, 0, 0.5f));
  EXPECT_NE(log_text().find("Skinning <plain>: the geometry has no attribute <VTXBonesWeights>"), std::string::npos);
}

TEST_F(SkinningGpu, AShaderThatDoesNotBuildPosesNothing) {
  Object* strip = import_strip();
  ASSERT_NE(strip, nullptr);
  write_asset(kSkinningShaderPath, "#version 460\nlayout(local_size_x = 32) in;\nvoid main() { broken }\n");
  // The program is built at the first pose, from the broken file: the last test's
  // program went with the release of the process state in its tear-down.
  EXPECT_FALSE(pose(strip, 0, 1.0f));
  EXPECT_NE(log_text().find("cannot run; not posed"), std::string::npos) << log_text();
  // The geometry keeps what it had: the rest pose from the import.
  expect_near(gpu_vec3(strip->geometry, "VTXCoords", 0, 6), held<vec3>(strip->geometry, kRestPositionsAttribute, 6),
              "rest");
}

}  // namespace

}  // namespace skinning_gpu_test
