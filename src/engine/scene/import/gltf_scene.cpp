/*
 * Turns the nodes, skins and animations of a parsed glTF model into a GltfScene, and poses the
 * scene's nodes from an animation at a given time. The scene owns the objects through its owned
 * lists, while everything else links to them by raw pointer. Nodes are made first, because skins
 * and animation channels find their nodes by the file's index. Posing samples each channel into
 * its node's translation, rotation or scale, then composes the node's current matrix from the
 * three. Rest values recorded at load let the pose be put back later.
 */
#include "engine/scene/import/gltf_scene.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/scene/import/gltf_accessor.h"
#include "engine/scene/import/gltf_file.h"
#include "system/log.h"

namespace {

// The pointer returned for a non-empty name is the string's own storage, so it is good only while
// that string lives unchanged.
const char* name_or_unnamed(const std::string& name) { return name.empty() ? "<unnamed>" : name.c_str(); }

// Scales to unit length: (0, 0, 0, 2) becomes (0, 0, 0, 1). A quaternion with no usable length
// becomes the identity rotation, so no division by zero reaches the node's matrix.
quat quat_normalized(quat q) {
  const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // Written as a negated comparison so that a NaN length is caught along with zero; the second
  // test catches an overflow to infinity.
  if (!(length > 0.0f) || !std::isfinite(length)) {
    return {0.0f, 0.0f, 0.0f, 1.0f};
  }
  const float inv = 1.0f / length;
  return {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

// Transposes glTF's column-major order into the row-major layout of Matrix. The translation, at
// values[12] to values[14] in the file, lands in m[3], m[7] and m[11], where gltf_compose_trs puts
// it too. Reads 16 floats, which the caller must have checked.
Matrix matrix_from_column_major(const float* values) {
  Matrix M;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      M.m[4 * r + c] = values[4 * c + r];
    }
  }
  return M;
}

Matrix identity() {
  Matrix M;
  matrix_identity(M);
  return M;
}

// Wording for log messages only. The default stands for scale, the one path left once a channel's
// path has been accepted.
const char* path_name(int32_t path) {
  switch (path) {
    case GltfPath::Translation:
      return "translation";
    case GltfPath::Rotation:
      return "rotation";
    default:
      return "scale";
  }
}

// No bounds check here or in vec4_at: gltf_animate compares the furthest value it may read with
// the array's size before it calls either.
vec3 vec3_at(const std::vector<float>& values, uint32_t offset) {
  return {values[offset], values[offset + 1], values[offset + 2]};
}

vec4 vec4_at(const std::vector<float>& values, uint32_t offset) {
  return {values[offset], values[offset + 1], values[offset + 2], values[offset + 3]};
}

}  // namespace

// Builds translation * rotation * scale for column vectors: a point is scaled first, then rotated,
// then moved. Only the upper 3x3 of `rotation` is used; the last column and the last row are
// overwritten.
Matrix gltf_compose_trs(const vec3& translation, const Matrix& rotation, const vec3& scale) {
  Matrix M = rotation;
  const float s[3] = {scale.x, scale.y, scale.z};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Scale multiplies whole columns, so it acts along the node's own axes before the rotation.
      // Scaling rows instead would stretch along the parent's axes and shear a rotated node.
      M.m[4 * r + c] = rotation.m[4 * r + c] * s[c];
    }
  }
  M.m[3] = translation.x;
  M.m[7] = translation.y;
  M.m[11] = translation.z;
  M.m[12] = 0.0f;
  M.m[13] = 0.0f;
  M.m[14] = 0.0f;
  M.m[15] = 1.0f;
  return M;
}

// Makes one GltfNode per node of the file and returns them in file order, so that result[i] is
// glTF node i; skins, channels and gltf_build_scene rely on that. The scene's lists are appended
// to, not cleared. Without a model or a scene the result is empty.
std::vector<GltfNode*> gltf_load_nodes(const GltfFile& file, GltfScene* scene) {
  std::vector<GltfNode*> nodes;
  if (!file.model || !scene) {
    return nodes;
  }
  const tinygltf::Model& model = *file.model;
  nodes.reserve(model.nodes.size());
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    const tinygltf::Node& source = model.nodes[i];
    auto node = std::make_unique<GltfNode>();
    node->name = name_or_unnamed(source.name);
    node->index = static_cast<int32_t>(i);
    node->mesh = source.mesh;
    node->rotation = identity();
    // The file leaves these arrays empty when the node does not set them, and the node then keeps
    // its default. An array of another length is logged and treated the same way.
    if (source.translation.size() == 3) {
      node->translation = {static_cast<float>(source.translation[0]), static_cast<float>(source.translation[1]),
                           static_cast<float>(source.translation[2])};
    } else if (!source.translation.empty()) {
      LOG_WARN("glTF <%s>: node %zu has a translation of %zu values; ignored", file.path.c_str(), i,
               source.translation.size());
    }
    if (source.scale.size() == 3) {
      node->scale = {static_cast<float>(source.scale[0]), static_cast<float>(source.scale[1]),
                     static_cast<float>(source.scale[2])};
    } else if (!source.scale.empty()) {
      LOG_WARN("glTF <%s>: node %zu has a scale of %zu values; ignored", file.path.c_str(), i,
               source.scale.size());
    }
    if (source.rotation.size() == 4) {
      node->rotation_quat = quat_normalized({static_cast<float>(source.rotation[0]),
                                             static_cast<float>(source.rotation[1]),
                                             static_cast<float>(source.rotation[2]),
                                             static_cast<float>(source.rotation[3])});
      node->rotation = matrix_from_quaternion(node->rotation_quat);
    } else if (!source.rotation.empty()) {
      LOG_WARN("glTF <%s>: node %zu has a rotation of %zu values; ignored", file.path.c_str(), i,
               source.rotation.size());
    }
    Matrix local;
    // A full matrix takes the place of the composed one. The node's translation, rotation and
    // scale fields are still filled from their own arrays, not taken out of the matrix.
    if (source.matrix.size() == 16) {
      float values[16];
      for (int k = 0; k < 16; ++k) {
        values[k] = static_cast<float>(source.matrix[k]);
      }
      local = matrix_from_column_major(values);
    } else {
      if (!source.matrix.empty()) {
        LOG_WARN("glTF <%s>: node %zu has a matrix of %zu values; ignored", file.path.c_str(), i,
                 source.matrix.size());
      }
      local = gltf_compose_trs(node->translation, node->rotation, node->scale);
    }
    // The rest values are copies of the loaded pose, taken before any animation can touch the
    // node; gltf_scene_reset_pose returns to them.
    node->current = local;
    node->rest = local;
    node->rest_translation = node->translation;
    node->rest_rotation = node->rotation_quat;
    node->rest_scale = node->scale;
    // The raw pointer is taken before the move empties `node`. It stays good afterwards, because
    // moving the unique_ptr does not move the node itself.
    nodes.push_back(node.get());
    scene->owned_nodes.push_back(std::move(node));
  }
  // The file's hierarchy was checked when it was loaded: indices in range, one
  // parent per node, no cycle.
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    for (int child : model.nodes[i].children) {
      nodes[i]->children.push_back(nodes[child]);
      nodes[child]->parent = nodes[i];
    }
  }
  // Roots can be told only now: a node has no parent for certain once all the child lists have
  // been walked.
  for (GltfNode* node : nodes) {
    scene->nodes.push_back(node);
    if (!node->parent) {
      scene->roots.push_back(node);
    }
  }
  return nodes;
}

// The result has one entry per skin of the file, null for a refused one, so a node's skin index
// can be used on it directly. The scene's own list holds only accepted skins: if skin 1 of 3 is
// refused, the result is {s0, null, s2} and the scene gets {s0, s2}. `nodes` must be the result of
// gltf_load_nodes for the same file.
std::vector<GltfSkin*> cgltf_load_skin(const GltfFile& file, const std::vector<GltfNode*>& nodes,
                                       GltfScene* scene) {
  std::vector<GltfSkin*> skins;
  if (!file.model || !scene) {
    return skins;
  }
  const tinygltf::Model& model = *file.model;
  for (std::size_t s = 0; s < model.skins.size(); ++s) {
    const tinygltf::Skin& source = model.skins[s];
    auto skin = std::make_unique<GltfSkin>();
    skin->name = source.name.empty() ? " <unnamned>" : source.name;
    bool ok = true;
    for (int joint : source.joints) {
      if (joint < 0 || static_cast<std::size_t>(joint) >= nodes.size()) {
        LOG_ERROR("glTF <%s>: skin %zu names joint node %d of %zu; skin refused", file.path.c_str(), s, joint,
                  nodes.size());
        ok = false;
        break;
      }
      LOG_INFO("  Loading joint:%s", nodes[joint]->name.c_str());
      skin->joints.push_back(nodes[joint]);
    }
    const std::size_t joint_count = skin->joints.size();
    if (ok && source.inverseBindMatrices >= 0) {
      std::vector<float> values;
      uint32_t components = 0;
      std::string error;
      if (!gltf_read_floats(model, source.inverseBindMatrices, &values, &components, &error)) {
        LOG_ERROR("glTF <%s>: skin %zu inverse bind matrices: %s; skin refused", file.path.c_str(), s,
                  error.c_str());
        // An accepted skin has exactly one inverse bind matrix per joint, in joint order. With 3
        // joints, 32 floats make 2 matrices and refuse the skin; 64 make 4, and the last is left
        // unread.
        ok = false;
      } else if (components != 16 || values.size() / 16 < joint_count) {
        LOG_ERROR("glTF <%s>: skin %zu has %zu inverse bind values of %u components for %zu joints; skin refused",
                  file.path.c_str(), s, values.size(), components, joint_count);
        ok = false;
      } else {
        for (std::size_t j = 0; j < joint_count; ++j) {
          skin->inverse_bind_matrices.push_back(matrix_from_column_major(values.data() + 16 * j));
        }
      }
    } else if (ok) {
      // glTF lets a skin omit its inverse bind matrices, which means identity for each joint.
      skin->inverse_bind_matrices.assign(joint_count, identity());
    }
    if (!ok) {
      // Holds the refused skin's place so that later skins keep their file index; the half-filled
      // skin is freed at the end of this pass.
      skins.push_back(nullptr);
      continue;
    }
    skins.push_back(skin.get());
    scene->skins.push_back(skin.get());
    scene->owned_skins.push_back(std::move(skin));
  }
  return skins;
}

// A channel that fails a check is logged and dropped by itself, and its animation is kept even if
// no channel remains, so the result matches the file's animation order. Duration and target nodes
// come from accepted channels alone, as both are updated after the last check.
std::vector<GltfAnimation*> gltf_load_animations(const GltfFile& file, const std::vector<GltfNode*>& nodes,
                                                 GltfScene* scene) {
  std::vector<GltfAnimation*> animations;
  if (!file.model || !scene) {
    return animations;
  }
  const tinygltf::Model& model = *file.model;
  for (std::size_t a = 0; a < model.animations.size(); ++a) {
    const tinygltf::Animation& source = model.animations[a];
    auto animation = std::make_unique<GltfAnimation>();
    animation->name = name_or_unnamed(source.name);
    bool have_duration = false;
    for (std::size_t c = 0; c < source.channels.size(); ++c) {
      const tinygltf::AnimationChannel& channel_source = source.channels[c];
      // Only writes the log line; each use is followed by `continue`, which does the dropping.
      auto skip = [&](const std::string& why) {
        LOG_WARN("glTF <%s>: animation %zu channel %zu left out: %s", file.path.c_str(), a, c, why.c_str());
      };
      if (channel_source.sampler < 0 || static_cast<std::size_t>(channel_source.sampler) >= source.samplers.size()) {
        skip(fmt::format("sampler {0} of {1}", channel_source.sampler, source.samplers.size()));
        continue;
      }
      if (channel_source.target_node < 0 || static_cast<std::size_t>(channel_source.target_node) >= nodes.size()) {
        skip(fmt::format("target node {0} of {1}", channel_source.target_node, nodes.size()));
        continue;
      }
      GltfChannel channel;
      channel.target = nodes[channel_source.target_node];
      if (channel_source.target_path == "translation") {
        channel.path = GltfPath::Translation;
      } else if (channel_source.target_path == "rotation") {
        channel.path = GltfPath::Rotation;
      } else if (channel_source.target_path == "scale") {
        channel.path = GltfPath::Scale;
      } else {
        skip("path \"" + channel_source.target_path + "\" is not animated (translation, rotation and scale are)");
        continue;
      }
      const tinygltf::AnimationSampler& sampler = source.samplers[channel_source.sampler];
      if (sampler.interpolation == "LINEAR") {
        channel.interpolation = GltfInterpolation::Linear;
      } else if (sampler.interpolation == "STEP") {
        channel.interpolation = GltfInterpolation::Step;
      } else if (sampler.interpolation == "CUBICSPLINE") {
        channel.interpolation = GltfInterpolation::CubicSpline;
      } else {
        skip("interpolation \"" + sampler.interpolation + "\"");
        continue;
      }
      std::string error;
      uint32_t time_components = 0;
      if (!gltf_read_floats(model, sampler.input, &channel.key_times, &time_components, &error)) {
        skip("key times: " + error);
        continue;
      }
      if (time_components != 1) {
        skip(fmt::format("key times of {0} components", time_components));
        continue;
      }
      if (!gltf_read_floats(model, sampler.output, &channel.key_values, &channel.components, &error)) {
        skip("key values: " + error);
        continue;
      }
      const uint32_t expected_components = channel.path == GltfPath::Rotation ? 4u : 3u;
      if (channel.components != expected_components) {
        skip(fmt::format("{0} keys of {1} components, {2} expected", path_name(channel.path), channel.components,
                         expected_components));
        continue;
      }
      // A cubic spline stores three elements per key: in-tangent, value, out-tangent. Five
      // translation keys therefore need 5 * 1 * 3 = 15 floats when linear and 5 * 3 * 3 = 45 when
      // cubic. The sampler's offsets depend on this exact size.
      const uint64_t per_key = channel.interpolation == GltfInterpolation::CubicSpline ? 3u : 1u;
      const uint64_t keys = channel.key_times.size();
      if (channel.key_values.size() != keys * per_key * channel.components) {
        skip(fmt::format("{0} key times and {1} key values of {2} components", keys, channel.key_values.size(),
                         channel.components));
        continue;
      }
      float input_max = 0.0f;
      const tinygltf::Accessor& input = model.accessors[sampler.input];
      if (!input.maxValues.empty()) {
        input_max = static_cast<float>(input.maxValues[0]);
      } else {
        input_max = *std::max_element(channel.key_times.begin(), channel.key_times.end());
      }
      // The duration is the latest end among the channels: ends of 2.0 and 3.5 give 3.5.
      // have_duration lets the first finite end replace the default whatever its value.
      if (std::isfinite(input_max) && (!have_duration || input_max > animation->duration)) {
        animation->duration = input_max;
        have_duration = true;
      }
      animation->targets.insert(channel.target);
      animation->channels.push_back(std::move(channel));
    }
    animations.push_back(animation.get());
    scene->animations.push_back(animation.get());
    scene->owned_animations.push_back(std::move(animation));
  }
  return animations;
}

// Finds the two keys around `time` by binary search, and gives their times, the blend weight and
// where their values start in key_values. Key times must ascend. `multiplier` is the number of
// elements stored per key, 3 for cubic splines and 1 otherwise. A channel without keys gives a
// default pair.
GltfKeyPair gltf_sample_channel(const GltfChannel& channel, float time, uint32_t multiplier) {
  GltfKeyPair pair;
  const std::vector<float>& t = channel.key_times;
  const int64_t n = static_cast<int64_t>(t.size());
  if (n == 0) {
    return pair;
  }
  int64_t low = 0;
  int64_t high = n - 1;
  int64_t mid = 0;
  bool found = false;
  while (low <= high) {
    mid = (low + high) / 2;
    if (time < t[mid]) {
      high = mid - 1;
    } else if (time > t[mid]) {
      low = mid + 1;
    } else {
      found = true;
      break;
    }
  }
  if (!found) {
    // After a miss, `high` is the last key before `time`, or -1 when `time` precedes them all.
    // With keys at 0, 1 and 3 and time 2, the search ends with high = 1, so keys 1 and 2 are used
    // with weight 0.5.
    mid = high;
  }
  // Clamping makes both keys the same outside the range: the first key before the start, the last
  // one after the end. The pose is held there, not extrapolated.
  const int64_t k0 = std::max<int64_t>(mid, 0);
  const int64_t k1 = std::min<int64_t>(n - 1, mid + 1);
  pair.time0 = t[k0];
  pair.time1 = t[k1];
  // Skips the division when both keys are one or share a time. A NaN time matches neither
  // comparison in the search and ends up here as weight 0.
  if (k0 != k1 && t[k1] > t[k0]) {
    const float w = (time - t[k0]) / (t[k1] - t[k0]);
    pair.weight = std::isfinite(w) ? std::clamp(w, 0.0f, 1.0f) : 0.0f;
  }
  // Counted in floats, not keys: key 2 of a cubic translation starts at 2 * 3 * 3 = 18, with its
  // in-tangent at 18, value at 21 and out-tangent at 24.
  pair.offset0 = static_cast<uint32_t>(k0 * channel.components * multiplier);
  pair.offset1 = static_cast<uint32_t>(k1 * channel.components * multiplier);
  return pair;
}

// Wraps time into the looping period. With a period of 4, time 9 becomes 1. fmod keeps the sign,
// so -1 stays -1, and the sampler then holds the first key if that key is later. A period that is
// zero, negative or not finite leaves the time as it is.
float gltf_animation_local_time(const GltfAnimation& animation, float time_seconds) {
  const float period = animation.duration * kGltfAnimationWrapDurations;
  if (!(period > 0.0f) || !std::isfinite(period)) {
    return time_seconds;
  }
  return std::fmod(time_seconds, period);
}

vec3 hermite_vec3(float s, const vec3& v0, const vec3& t0, const vec3& v1, const vec3& t1) {
  const float s2 = s * s;
  const float s3 = s2 * s;
  return v0 * (2.0f * s3 - 3.0f * s2 + 1.0f) + t0 * (s3 - 2.0f * s2 + s) + v1 * (3.0f * s2 - 2.0f * s3) +
         t1 * (s3 - s2);
}

vec4 hermite_vec4(float s, const vec4& v0, const vec4& t0, const vec4& v1, const vec4& t1) {
  const float s2 = s * s;
  const float s3 = s2 * s;
  return v0 * (2.0f * s3 - 3.0f * s2 + 1.0f) + t0 * (s3 - 2.0f * s2 + s) + v1 * (3.0f * s2 - 2.0f * s3) +
         t1 * (s3 - s2);
}

// Writes only the parts its channels drive; a node's other parts, and nodes it does not target,
// keep what an earlier call left. Call gltf_scene_reset_pose first when changing animation, or the
// old pose shows through.
void gltf_animate(GltfAnimation* animation, float time_seconds) {
  if (!animation) {
    return;
  }
  const float local = gltf_animation_local_time(*animation, time_seconds);
  for (const GltfChannel& channel : animation->channels) {
    if (!channel.target || channel.key_times.empty()) {
      continue;
    }
    const bool cubic = channel.interpolation == GltfInterpolation::CubicSpline;
    const uint32_t multiplier = cubic ? 3u : 1u;
    const GltfKeyPair pair = gltf_sample_channel(channel, local, multiplier);
    const std::vector<float>& values = channel.key_values;
    const uint32_t n = channel.components;
    const float dt = pair.time1 - pair.time0;
    const uint32_t width = channel.path == GltfPath::Rotation ? 4u : 3u;
    // One past the furthest float the reads below could need, as offset1 is never below offset0. A
    // cubic translation of two keys has offset1 = 9 and needs 9 + 6 + 3 = 18, exactly its size.
    // The sum is 64-bit so that it cannot wrap.
    const uint64_t needed = static_cast<uint64_t>(pair.offset1) + (cubic ? 2u * n : 0u) + width;
    if (n < width || needed > values.size()) {
      continue;  // a channel made by hand with too few values; loaded channels are checked
    }
    GltfNode* target = channel.target;
    if (channel.path == GltfPath::Rotation) {
      quat q;
      if (cubic) {
        const vec4 v0 = vec4_at(values, pair.offset0 + n);
        const vec4 out0 = vec4_at(values, pair.offset0 + 2 * n);
        const vec4 in1 = vec4_at(values, pair.offset1);
        const vec4 v1 = vec4_at(values, pair.offset1 + n);
        // glTF tangents are per second, so they are scaled by the key interval to fit a curve
        // whose parameter runs from 0 to 1. The curve leaves key 0 by its out-tangent and enters
        // key 1 by its in-tangent.
        const vec4 r = hermite_vec4(pair.weight, v0, out0 * dt, v1, in1 * dt);
        q = {r.x, r.y, r.z, r.w};
      } else {
        const vec4 a = vec4_at(values, pair.offset0);
        const quat q0{a.x, a.y, a.z, a.w};
        if (channel.interpolation == GltfInterpolation::Step) {
          q = q0;
        } else {
          const vec4 b = vec4_at(values, pair.offset1);
          quat_slerp(q, pair.weight, q0, quat{b.x, b.y, b.z, b.w});
        }
      }
      // A spline blends the four components separately and does not keep unit length, so the
      // result is normalized before it becomes a matrix.
      target->rotation_quat = quat_normalized(q);
      target->rotation = matrix_from_quaternion(target->rotation_quat);
    } else {
      vec3 v;
      if (cubic) {
        const vec3 v0 = vec3_at(values, pair.offset0 + n);
        const vec3 out0 = vec3_at(values, pair.offset0 + 2 * n);
        const vec3 in1 = vec3_at(values, pair.offset1);
        const vec3 v1 = vec3_at(values, pair.offset1 + n);
        v = hermite_vec3(pair.weight, v0, out0 * dt, v1, in1 * dt);
      } else {
        const vec3 a = vec3_at(values, pair.offset0);
        if (channel.interpolation == GltfInterpolation::Step) {
          // A step channel holds the earlier key's value until the next key's time is reached; the
          // weight is ignored.
          v = a;
        } else {
          const vec3 b = vec3_at(values, pair.offset1);
          v = a + (b - a) * pair.weight;
        }
      }
      (channel.path == GltfPath::Translation ? target->translation : target->scale) = v;
    }
  }
  // Composed after the channel loop, since one node may have separate channels for translation,
  // rotation and scale, and its matrix must use all of them at the same time.
  for (GltfNode* node : animation->targets) {
    node->current = gltf_compose_trs(node->translation, node->rotation, node->scale);
  }
}

// Puts all nodes back to their loaded pose, not just those of one animation. The current matrix is
// copied from `rest`, not composed, so a node loaded with a matrix gets that matrix back. The
// rotation matrix is rebuilt because only its quaternion has a rest copy.
void gltf_scene_reset_pose(GltfScene* scene) {
  if (!scene) {
    return;
  }
  for (GltfNode* node : scene->nodes) {
    node->current = node->rest;
    node->translation = node->rest_translation;
    node->rotation_quat = node->rest_rotation;
    node->rotation = matrix_from_quaternion(node->rest_rotation);
    node->scale = node->rest_scale;
  }
}

void gltf_build_scene(const GltfFile& file, GltfScene* scene) {
  if (!file.model || !scene) {
    return;
  }
  const tinygltf::Model& model = *file.model;
  std::vector<GltfNode*> nodes = gltf_load_nodes(file, scene);
  std::vector<GltfSkin*> skins = cgltf_load_skin(file, nodes, scene);
  // Nodes are linked to skins here because the skins need the nodes to exist first. A node whose
  // skin was refused gets a null skin.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int skin = model.nodes[i].skin;
    if (skin >= 0) {
      nodes[i]->skin = skins[skin];
    }
  }
  std::vector<GltfAnimation*> animations = gltf_load_animations(file, nodes, scene);
  if (!animations.empty()) {
    // Leaves the scene posed by its first animation; the rest values, recorded while the nodes
    // were loaded, are not affected. Without animations the nodes stay in their rest pose.
    gltf_animate(animations.front(), kGltfImportPoseTime);
  }
}
