// The CPU side of skinning: posing the two-bone fixture, the parameter block
// of the compute pass, the joint limit of its buffer, and the reference vertex
// skinning the compute shader is checked against.
#include <gtest/gtest.h>

#include <cstring>

#include "support/image_test_log.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/import/gltf_scene.h"
#include "support/gltf_test_support.h"
#include "support/math_test_util.h"
#include "engine/scene/skinning_cpu.h"

namespace {

using mathtest::expect_vec3_near;

// Imports the standard scene anew for each test, since GoogleTest builds a fixture object per
// test. Posing writes into import.scene, so sharing one import would let tests affect each other.
struct TwoBones : ::testing::Test {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  ResourceRegistry registry;
  GltfImport import;

  void SetUp() override {
    assets.write("models/bones.gltf", gltftest::standard_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_into(&registry, "models/bones.gltf", {}, &import));
  }

  // The skinned mesh is the third in the file, and level 0 is its full detail. Valid only after
  // SetUp has imported the file.
  const ImportedMesh& mesh() const { return import.meshes[2].object.levels[0]; }

  // Runs both halves of CPU skinning: joint matrices for the given time, then their weighted use
  // on the imported rest vertices. The rest data is only read, so calls can follow each other in
  // any order. Pass normals to get the turned normals as well.
  std::vector<vec3> pose(float time, std::vector<vec3>* normals = nullptr) {
    std::vector<Matrix> skinning;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(skinning_compute_pose(import.scene, time, &skinning));
    // The outputs are sized beforehand, as skinning_apply_cpu writes through bare pointers.
    std::vector<vec3> positions(mesh().vertex_count);
    std::vector<vec3> n(mesh().vertex_count);
    skinning_apply_cpu(skinning, mesh().positions.data(), mesh().normals.data(), mesh().bones_weights.data(),
                       mesh().vertex_count, positions.data(), n.data());
    if (normals) *normals = n;
    return positions;
  }
};

// How far a skinned position or normal may be from the one worked out by hand.
constexpr float kTolerance = 1e-4f;

TEST_F(TwoBones, RestPoseLeavesTheVerticesWhereTheyAre) {
  const std::vector<vec3> posed = pose(0.0f);
  const std::vector<float>& rest = gltftest::skinned_positions();
  for (uint32_t v = 0; v < 6; ++v) {
    expect_vec3_near(posed[v], {rest[3 * v], rest[3 * v + 1], rest[3 * v + 2]}, kTolerance, "rest");
  }
}

TEST_F(TwoBones, UpperBoneTurnsAQuarterAfterOneSecond) {
  // Bone1 sits at y = 1 and turns 90 degrees about z: (x, y) -> (1 - y, x) + (0, 1)
  // around its joint; the middle row is the average of both bones.
  std::vector<vec3> normals;
  const std::vector<vec3> posed = pose(1.0f, &normals);
  // Vertex 2 rests at (-0.5, 1): Bone0 leaves it there, Bone1 takes it to (0, 0.5), and half of
  // each is (-0.25, 0.75). Vertex 4 at (-0.5, 2) follows Bone1 alone to (-1, 0.5).
  const vec3 expected[] = {{-0.5f, 0, 0}, {0.5f, 0, 0}, {-0.25f, 0.75f, 0},
                           {0.25f, 1.25f, 0}, {-1, 0.5f, 0}, {-1, 1.5f, 0}};
  for (uint32_t v = 0; v < 6; ++v) {
    expect_vec3_near(posed[v], expected[v], kTolerance, "one second");
    expect_vec3_near(normals[v], {0, 0, 1}, kTolerance, "normals turn about their own axis");
  }
  // The scene keeps the joints' world matrices: Bone1 at (0, 1, 0), turned.
  ASSERT_EQ(import.scene->joint_matrices.size(), 2u);
  const Matrix& world1 = import.scene->joint_matrices[1];
  // Matrices are row-major with the translation in the last column, so m[7] is the y translation
  // and m[4] the y part of the turned x axis.
  EXPECT_NEAR(world1.m[7], 1.0f, 1e-5f);
  EXPECT_NEAR(world1.m[4], 1.0f, 1e-5f);  // x axis turned onto y
}

TEST_F(TwoBones, HalfASecondIsHalfTheTurn) {
  const std::vector<vec3> posed = pose(0.5f);
  // (0.5, 2) about (0, 1) by 45 degrees.
  const float c = 0.70710678f;
  // The offset from the joint is (0.5, 1). Turned by 45 degrees and moved back up by 1, it lands
  // at about (-0.354, 2.061).
  expect_vec3_near(posed[5], {0.5f * c - 1.0f * c, 1.0f + 0.5f * c + 1.0f * c, 0}, kTolerance, "half a second");
}

TEST_F(TwoBones, PosesDoNotDependOnEarlierCalls) {
  const std::vector<vec3> first = pose(0.3f);
  pose(0.9f);
  // A time past the end of the one-second turn, so the repeated pose at 0.3 also has to recover
  // from a fully bent state.
  pose(4.0f);
  const std::vector<vec3> again = pose(0.3f);
  for (uint32_t v = 0; v < 6; ++v) {
    expect_vec3_near(again[v], first[v], kTolerance, "same time, same pose");
  }
}

TEST_F(TwoBones, NothingIsPosedWithoutASkinOrAnAnimation) {
  std::vector<Matrix> skinning;
  GltfScene empty;
  EXPECT_FALSE(skinning_compute_pose(&empty, 1.0f, &skinning));
  EXPECT_FALSE(skinning_compute_pose(nullptr, 1.0f, &skinning));
  // Only the list of pointers is saved and put back; the animations themselves stay alive while
  // the list is empty.
  std::vector<GltfAnimation*> animations = import.scene->animations;
  import.scene->animations.clear();
  EXPECT_FALSE(skinning_compute_pose(import.scene, 1.0f, &skinning));
  import.scene->animations = animations;
}

// A scene whose one skin lists `joints` joints (all the same node).
struct ManyJoints {
  // The lists in scene and skin hold the addresses of the members below, so an object of this type
  // must stay where it was built: a copy would still point into the first one.
  GltfScene scene;
  GltfNode node;
  GltfSkin skin;
  GltfAnimation animation;
  explicit ManyJoints(std::size_t joints) {
    matrix_identity(node.rest);
    matrix_identity(node.rotation);
    skin.name = "Big";
    // Repeating one node is enough here, because the limit applies to the length of the joint list
    // and not to distinct nodes.
    skin.joints.assign(joints, &node);
    skin.inverse_bind_matrices.assign(joints, node.rest);
    scene.nodes.push_back(&node);
    scene.roots.push_back(&node);
    scene.skins.push_back(&skin);
    scene.animations.push_back(&animation);
  }
};

TEST(SkinningJointLimit, TheParameterBufferHoldsExactly1024Joints) {
  testenv::LogCapture log;
  EXPECT_EQ(kSkinningMaxJoints, 1024u);
  {
    ManyJoints full(1024);
    std::vector<Matrix> skinning;
    ASSERT_TRUE(skinning_compute_pose(&full.scene, 0.0f, &skinning));
    std::vector<uint8_t> block;
    ASSERT_TRUE(skinning_params_block(10, 0, 1, skinning, &block));
    // A 16-byte header and 1024 matrices of 64 bytes make 65552 bytes, so a full skin leaves no
    // room over.
    EXPECT_EQ(block.size(), kSkinningParamsBufferSize);
  }
  {
    ManyJoints over(1025);
    // Starts with one element so that a refused call which cleared or resized the output would
    // show.
    std::vector<Matrix> skinning{Matrix{}};
    EXPECT_FALSE(skinning_compute_pose(&over.scene, 0.0f, &skinning));
    EXPECT_EQ(skinning.size(), 1u);  // untouched
    EXPECT_TRUE(log.contains("Skin <Big> has 1025 joints; the skinning parameter buffer holds 1024"));
    std::vector<uint8_t> block;
    // The block builder is called directly with too many matrices, because it has to enforce the
    // limit on its own, without help from the pose step.
    EXPECT_FALSE(skinning_params_block(10, 0, 1, std::vector<Matrix>(1025), &block));
    EXPECT_TRUE(log.contains("1025 skinning matrices do not fit"));
  }
}

TEST(SkinningParamsBlock, LaysOutCountsCopyAndRowMajorMatrices) {
  Matrix a;
  // Gives each of the 16 elements its own value, so that a swapped or transposed one is noticed.
  for (int k = 0; k < 16; ++k) a.m[k] = static_cast<float>(k) + 0.5f;
  // The copy index is clamped to 0..cards - 1: 20 of 16 becomes 15 and -3 becomes 0. With a card
  // count of 0 the result is copy 0 as well.
  struct Case {
    int32_t copy, cards;
    uint32_t expected_copy;
  } cases[] = {{0, 1, 0}, {5, 1, 0}, {5, 16, 5}, {20, 16, 15}, {-3, 16, 0}, {2, 0, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> block;
    ASSERT_TRUE(skinning_params_block(33, c.copy, c.cards, {a, a}, &block));
    ASSERT_EQ(block.size(), 16u + 128u);
    uint32_t count, copy, joints, pad;
    std::memcpy(&count, block.data(), 4);
    std::memcpy(&copy, block.data() + 4, 4);
    std::memcpy(&joints, block.data() + 8, 4);
    std::memcpy(&pad, block.data() + 12, 4);
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(copy, c.expected_copy) << c.copy << " of " << c.cards;
    EXPECT_EQ(joints, 2u);
    EXPECT_EQ(pad, 0u);
    float m[16];
    // Skips the 16-byte header and the first matrix to read the second. A transposed matrix would
    // have 12.5 at index 3.
    std::memcpy(m, block.data() + 16 + 64, 64);
    EXPECT_FLOAT_EQ(m[3], 3.5f);
    EXPECT_FLOAT_EQ(m[15], 15.5f);
  }
  // One group covers 32 vertices and the count is rounded up, so a single extra vertex costs a
  // second group and an empty mesh needs none.
  EXPECT_EQ(skinning_group_count(33), 2u);
  EXPECT_EQ(skinning_group_count(32), 1u);
  EXPECT_EQ(skinning_group_count(0), 0u);
}

TEST(SkinningApplyCpu, IgnoresJointsPastTheSkinAndKeepsUnweightedVertices) {
  Matrix up;
  matrix_identity(up);
  up.m[7] = 2.0f;
  const std::vector<Matrix> skinning = {up};
  const vec3 rest[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const vec3 normals[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  // Eight values per vertex form four pairs of joint index and weight, where 65535 stands for a
  // weight of 1.
  const uint16_t bw[] = {
      0, 65535, 0, 0, 0, 0, 0, 0,      // joint 0 only
      7, 65535, 0, 0, 0, 0, 0, 0,      // joint 7 does not exist: rest pose
      0, 16383, 9, 49152, 0, 0, 0, 0,  // the missing joint's weight is dropped, the rest renormalised
  };
  vec3 out[3], out_n[3];
  skinning_apply_cpu(skinning, rest, normals, bw, 3, out, out_n);
  expect_vec3_near(out[0], {1, 2, 0}, kTolerance, "joint 0");
  expect_vec3_near(out[1], {2, 0, 0}, kTolerance, "no usable joint");
  // Joint 0 has a weight of about 0.25. Divided by the usable sum, also 0.25, it counts fully and
  // lifts the vertex by 2; without the division the vertex would shrink to about (0.75, 0.5, 0).
  expect_vec3_near(out[2], {3, 2, 0}, kTolerance, "renormalised");
}

}  // namespace
