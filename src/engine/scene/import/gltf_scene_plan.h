// The scene-graph plan of a glTF file: what the scene-graph builder makes of its
// default scene, worked out on the CPU from the file alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/mathlib.h"

struct GltfFile;

// What the scene-graph builder makes of the file's default scene (the first
// scene when none is marked): a group named after the scene (or the file), and
// one mesh renderer per node with a mesh, depth first from each root node.
struct GltfRendererPlan {
  std::string name;           // the name of the mesh's first object (the mesh's name, or "<unnamed>")
  std::string resource_name;  // "{0}/mesh/{1}/{2}" of the node's mesh
  uint32_t mesh = 0;          // the node's mesh, by its index in the file
  vec3 position{0.0f, 0.0f, 0.0f};
  vec3 rotation_degrees{0.0f, 0.0f, 0.0f};
  vec3 scale{1.0f, 1.0f, 1.0f};
  vec2 editor_offset{0.0f, 0.0f};  // from the group's node-editor position: (-150, 75 k), k from 1
};
struct GltfScenePlan {
  std::string group_name;
  std::vector<GltfRendererPlan> renderers;
};
// False, with a logged error, when the file has no scene or its scene names
// nodes that do not exist.
bool gltf_scene_graph_plan(const GltfFile& file, GltfScenePlan* plan);

// Euler angles (x, y, z) in degrees of a rotation matrix, such that
// matrix_from_euler of them gives the matrix back (Ry(y) x Rx(x) x Rz(z)). With
// m(r, c) the element in row r and column c: x = asin(-m(1, 2)),
// y = atan2(m(0, 2), m(2, 2)), z = atan2(m(1, 0), m(1, 1)), each times
// 57.29577951308232 (the asin argument clamped to [-1, 1]).
vec3 gltf_rotation_degrees(const Matrix& rotation);
