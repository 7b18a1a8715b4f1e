// The CPU side of skinning: posing a glTF scene at a time into the skinning
// matrices of its first skin, the parameter block the skinning compute pass
// reads ("ApplySkinningParamsBuffer"), and a CPU reference of the vertex
// skinning that the compute shader must match.
#pragma once

#include <cstdint>
#include <vector>

#include "system/mathlib.h"

struct GltfScene;

// Size of the skinning parameter buffer and what it holds: a 16-byte head
// (vertex count, target copy, padding) and 64 bytes per joint matrix.
inline constexpr uint32_t kSkinningParamsBufferSize = 65552;
inline constexpr uint32_t kSkinningParamsHeadSize = 16;
inline constexpr uint32_t kSkinningMaxJoints = (kSkinningParamsBufferSize - kSkinningParamsHeadSize) / 64;

// Poses the scene at `time_seconds` (seconds, the same unit as the file's key
// times): every node back to its rest pose, the first animation sampled
// (gltf_animate), the hierarchy propagated from every root, then for the first
// skin: scene->joint_matrices[i] = world matrix of joint i, and
// skinning[i] = world x inverse bind matrix i, which also becomes the joint's
// current matrix. Calls are independent of each other.
//
// False with nothing posed when the scene is null or has no skin or no
// animation (no message), and when the skin has more joints than the parameter
// buffer holds (logged error).
bool skinning_compute_pose(GltfScene* scene, float time_seconds, std::vector<Matrix>* skinning);

// The parameter block: u32 vertex count, u32 target copy = min(copy index,
// card count - 1) (0 when either is below 1), u32 joint count n, 4 bytes zero,
// then the n matrices, 16 floats each in row-major order; 16 + 64 x n bytes,
// little-endian. The joint count sits in what would otherwise be padding so
// the shader can ignore joint indices of a vertex that are not below it (a
// model file may hold any 16-bit joint index). False (logged) when there are
// more than kSkinningMaxJoints matrices.
bool skinning_params_block(uint32_t vertex_count, int32_t copy_index, int32_t card_count,
                           const std::vector<Matrix>& skinning, std::vector<uint8_t>* block);

// Work groups of the skinning dispatch: 32 vertices each.
inline uint32_t skinning_group_count(uint32_t vertex_count) { return (vertex_count + 31) / 32; }

// Reference vertex skinning, the rule the compute shader follows: with the
// vertex's four (joint, weight) pairs from "VTXBonesWeights" (weights / 65535),
// pairs whose joint is not below joint_count or whose weight is 0 are ignored;
// position = sum(w_i x (S_i x rest position)) / sum(w_i), normal =
// normalise(sum(w_i x (upper 3 x 3 of S_i x rest normal))). A vertex with no
// usable pair keeps its rest position and normal.
void skinning_apply_cpu(const std::vector<Matrix>& skinning, const vec3* rest_positions, const vec3* rest_normals,
                        const uint16_t* bones_weights, uint32_t vertex_count, vec3* positions, vec3* normals);
