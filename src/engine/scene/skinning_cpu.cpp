/*
 * Poses a glTF scene for its first skin, packs the resulting matrices into bytes for the compute
 * pass, and applies the same matrices to vertices on the CPU. The matrices from the first step
 * feed the other two, which take them as plain arrays and never touch the scene. Posing leaves its
 * results in the scene as well, in the joint matrices and the joints' current matrices.
 */
#include "engine/scene/skinning_cpu.h"

#include <algorithm>
#include <cstring>

#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/import/imported_mesh.h"
#include "system/log.h"

namespace {

// Shifts rather than a copy of the integer, so the bytes come out little-endian on any host.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool skinning_compute_pose(GltfScene* scene, float time_seconds, std::vector<Matrix>* skinning) {
  if (!scene || scene->skins.empty() || scene->animations.empty()) {
    return false;
  }
  GltfSkin* skin = scene->skins.front();
  const std::size_t n = skin->joints.size();
  // The limit works out at (65552 - 16) / 64 = 1024 joints, so 1025 are refused before the scene
  // is touched.
  if (n > kSkinningMaxJoints) {
    LOG_ERROR("Skin <%s> has %zu joints; the skinning parameter buffer holds %u. Not posed", skin->name.c_str(), n,
              kSkinningMaxJoints);
    return false;
  }
  gltf_scene_reset_pose(scene);
  gltf_animate(scene->animations.front(), time_seconds);
  for (GltfNode* root : scene->roots) {
    node_propagate_matrices(root);
  }
  // World matrices first: a node listed twice as a joint must not read a
  // skinning matrix written for its first listing.
  scene->joint_matrices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    scene->joint_matrices[i] = skin->joints[i]->current;
  }
  std::vector<Matrix> result(n);
  for (std::size_t i = 0; i < n; ++i) {
    Matrix inverse_bind;
    matrix_identity(inverse_bind);
    // A joint without an inverse bind matrix uses the identity, so its skinning matrix is its
    // world matrix.
    if (i < skin->inverse_bind_matrices.size()) {
      inverse_bind = skin->inverse_bind_matrices[i];
    }
    matrix_multiply(inverse_bind, result[i], scene->joint_matrices[i]);
  }
  // For a node listed twice, the matrix of the later listing stays.
  for (std::size_t i = 0; i < n; ++i) {
    skin->joints[i]->current = result[i];
  }
  if (skinning) {
    *skinning = std::move(result);
  }
  return true;
}

bool skinning_params_block(uint32_t vertex_count, int32_t copy_index, int32_t card_count,
                           const std::vector<Matrix>& skinning, std::vector<uint8_t>* block) {
  if (skinning.size() > kSkinningMaxJoints) {
    LOG_ERROR("%zu skinning matrices do not fit the skinning parameter buffer (%u at most)", skinning.size(),
              kSkinningMaxJoints);
    return false;
  }
  // Zero filling also sets bytes 12 to 15, which nothing below writes.
  block->assign(kSkinningParamsHeadSize + 64 * skinning.size(), 0);
  uint8_t* p = block->data();
  put_u32(p, vertex_count);
  // Never below 0, which keeps the clamp's bounds in order with no cards. With 3 cards, copy 5
  // becomes 2 and copy -1 becomes 0.
  const int32_t last_copy = std::max(card_count - 1, 0);
  put_u32(p + 4, static_cast<uint32_t>(std::clamp(copy_index, 0, last_copy)));
  put_u32(p + 8, static_cast<uint32_t>(skinning.size()));
  for (std::size_t i = 0; i < skinning.size(); ++i) {
    for (int k = 0; k < 16; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &skinning[i].m[k], 4);
      // Element 0 of matrix 1 lands at byte 16 + 64 = 80.
      put_u32(p + kSkinningParamsHeadSize + 64 * i + 4 * k, bits);
    }
  }
  return true;
}

void skinning_apply_cpu(const std::vector<Matrix>& skinning, const vec3* rest_positions, const vec3* rest_normals,
                        const uint16_t* bones_weights, uint32_t vertex_count, vec3* positions, vec3* normals) {
  const std::size_t joint_count = skinning.size();
  for (uint32_t v = 0; v < vertex_count; ++v) {
    const uint16_t* bw = bones_weights + static_cast<std::size_t>(v) * kBonesWeightsPerVertex;
    // Both rest values are copied before vertex v is written, so the outputs may be the rest
    // arrays themselves.
    const vec3 p = rest_positions[v];
    const vec3 nrm = rest_normals ? rest_normals[v] : vec3{0.0f, 0.0f, 0.0f};
    vec3 position{0.0f, 0.0f, 0.0f};
    vec3 normal{0.0f, 0.0f, 0.0f};
    float total = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const uint16_t joint = bw[2 * k];
      const float weight = static_cast<float>(bw[2 * k + 1]) / 65535.0f;
      if (joint >= joint_count || weight <= 0.0f) {
        continue;
      }
      const Matrix& S = skinning[joint];
      const vec4 moved = matrix_transform_vec4({p.x, p.y, p.z, 1.0f}, S);
      position = position + vec3{moved.x, moved.y, moved.z} * weight;
      normal = normal + matrix_rotate_vec3(nrm, S) * weight;
      total += weight;
    }
    if (total > 0.0f) {
      // Dividing by the weights used makes up for skipped pairs: 0.5 and 0.25 count as 2/3 and
      // 1/3. The normal needs no division, since normalising drops its scale.
      positions[v] = position * (1.0f / total);
      if (normals) {
        normals[v] = vec3_normalize(normal);
      }
    } else {
      positions[v] = p;
      if (normals) {
        normals[v] = nrm;
      }
    }
  }
}
