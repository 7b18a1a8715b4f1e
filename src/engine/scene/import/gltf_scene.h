// What a glTF import keeps for posing: the node hierarchy, the skins and the
// animations of the file, and the sampling of the animations over time.
//
// Time unit: every time handed to this module is in seconds of the caller's
// clock (the mesh renderer's "animation time", the animation baker's sample
// times), and the file's key times are seconds too, so an animation authored to
// last one second plays in one second. There is no further scale factor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/scene/import/node_hierarchy.h"  // node_propagate_matrices over GltfNode trees
#include "system/hash_map.h"
#include "system/mathlib.h"

struct GltfFile;
struct ObjectResource;
struct GltfSkin;

// The pose the import leaves the hierarchy in: the first animation at this time
// (seconds; 2 frames of the 100-frames-per-second timeline).
inline constexpr float kGltfImportPoseTime = 0.02f;

// An animation holds its last key until this many durations have passed, then
// starts again.
inline constexpr float kGltfAnimationWrapDurations = 10.0f;

struct GltfNode {
  std::string name;  // or "<unnamed>"
  int32_t index = -1;  // the node's index in the file
  std::vector<GltfNode*> children;
  GltfNode* parent = nullptr;
  vec3 scale{1.0f, 1.0f, 1.0f};
  vec3 translation{0.0f, 0.0f, 0.0f};
  Matrix rotation{};  // of the node's quaternion; identity by default
  quat rotation_quat{0.0f, 0.0f, 0.0f, 1.0f};
  Matrix current{};  // the local matrix, made a world matrix by node_propagate_matrices
  Matrix rest{};     // the local matrix as read from the file
  // Translation, rotation and scale as read from the file (the animation writes
  // the fields above; gltf_scene_reset_pose restores them from these).
  vec3 rest_scale{1.0f, 1.0f, 1.0f};
  vec3 rest_translation{0.0f, 0.0f, 0.0f};
  quat rest_rotation{0.0f, 0.0f, 0.0f, 1.0f};
  int32_t mesh = -1;  // the node's mesh index in the file, -1 for none
  ObjectResource* object = nullptr;
  GltfSkin* skin = nullptr;
};

struct GltfSkin {
  std::string name;  // or " <unnamned>", leading blank included, as the import has always written it
  std::vector<Matrix> inverse_bind_matrices;  // one per joint, row-major
  std::vector<GltfNode*> joints;
};

namespace GltfInterpolation {
enum : int32_t { Linear = 0, Step = 1, CubicSpline = 2 };
}
namespace GltfPath {
enum : int32_t { Translation = 0, Rotation = 1, Scale = 2 };
}

struct GltfChannel {
  GltfNode* target = nullptr;
  std::vector<float> key_times;
  std::vector<float> key_values;
  // Values per key element: 3 for translation and scale, 4 for rotation. Cubic
  // spline keys hold three elements each: in-tangent, value, out-tangent.
  uint32_t components = 0;
  int32_t interpolation = GltfInterpolation::Linear;
  int32_t path = GltfPath::Translation;
};

struct GltfAnimation {
  std::string name;  // or "<unnamed>"
  HashSet<GltfNode*> targets;
  std::vector<GltfChannel> channels;
  // Seconds: the largest first "max" value of the channels' input accessors (the
  // largest key time for an input without "max"); 0 without channels.
  float duration = 0.0f;
};

// One per import; the import hands it to the objects it made or reused, and the
// registry imported into keeps it until it goes. The scene owns its nodes, skins
// and animations.
struct GltfScene {
  std::vector<GltfNode*> roots;
  std::vector<GltfNode*> nodes;
  std::vector<GltfAnimation*> animations;
  std::vector<GltfSkin*> skins;
  // Scratch of the skinning step: the joints' world matrices.
  std::vector<Matrix> joint_matrices;

  std::vector<std::unique_ptr<GltfNode>> owned_nodes;
  std::vector<std::unique_ptr<GltfSkin>> owned_skins;
  std::vector<std::unique_ptr<GltfAnimation>> owned_animations;
};

// One GltfNode per file node, indexed like the file's nodes, linked to parents
// and children, with its local matrix as current and rest matrix (a node matrix
// converted from the file's column order, else translation x rotation x scale).
// The nodes are owned by `scene`, whose `nodes` and `roots` are filled.
std::vector<GltfNode*> gltf_load_nodes(const GltfFile& file, GltfScene* scene);

// One GltfSkin per file skin (null for a skin that is refused: joints out of
// range, or inverse bind matrices that are not float 4 x 4 matrices, one per
// joint). Logs "  Loading joint:%s" per joint. Owned by `scene`, whose `skins`
// holds the skins that loaded.
std::vector<GltfSkin*> cgltf_load_skin(const GltfFile& file, const std::vector<GltfNode*>& nodes,
                                       GltfScene* scene);

// The animations, in the file's order; channels that cannot be sampled safely
// (bad sampler, target or accessors, key counts that do not match, morph
// weights, unknown interpolation) are left out with a logged message.
std::vector<GltfAnimation*> gltf_load_animations(const GltfFile& file, const std::vector<GltfNode*>& nodes,
                                                 GltfScene* scene);

// The scene of a file as the import leaves it: its nodes (gltf_load_nodes), its
// skins (cgltf_load_skin; each node that names a skin gets it) and its animations,
// posed by the first animation at kGltfImportPoseTime. The nodes' objects stay null
// (a registry import sets them). `scene` should be empty.
void gltf_build_scene(const GltfFile& file, GltfScene* scene);

// The pair of keys around a time, found by bisection: the blend weight in [0, 1]
// (0 when both keys are the same), the two key times and the two offsets into
// key_values (key x components x multiplier). A time before the first key gives
// the first key, after the last key the last key, both with weight 0.
struct GltfKeyPair {
  float weight = 0.0f;
  float time0 = 0.0f;
  float time1 = 0.0f;
  uint32_t offset0 = 0;
  uint32_t offset1 = 0;
};
GltfKeyPair gltf_sample_channel(const GltfChannel& channel, float time, uint32_t multiplier);

// Local time of an animation at a caller time in seconds: the remainder of the
// time divided by kGltfAnimationWrapDurations durations (the time itself when
// the duration is 0 or not finite).
float gltf_animation_local_time(const GltfAnimation& animation, float time_seconds);

// Samples every channel at the local time of `time_seconds` into its target's
// translation, rotation or scale, then rebuilds the current matrix of every
// target as translation x rotation x scale.
void gltf_animate(GltfAnimation* animation, float time_seconds);

// Cubic Hermite blend: (2s^3 - 3s^2 + 1) v0 + (s^3 - 2s^2 + s) t0 + (3s^2 - 2s^3) v1 + (s^3 - s^2) t1.
vec3 hermite_vec3(float s, const vec3& v0, const vec3& t0, const vec3& v1, const vec3& t1);
vec4 hermite_vec4(float s, const vec4& v0, const vec4& t0, const vec4& v1, const vec4& t1);

// Local matrix of translation, rotation matrix and scale: T x R x S.
Matrix gltf_compose_trs(const vec3& translation, const Matrix& rotation, const vec3& scale);

// Every node's current matrix back to its rest matrix; the translation, rotation
// and scale fields back to the values read from the file.
void gltf_scene_reset_pose(GltfScene* scene);
