#include "sequencer/keyframes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "sequencer/sequencer_time.h"
#include "system/cmdline.h"
#include "system/hash_map.h"
#include "system/process_state.h"

namespace {

// Node-based, so track pointers handed out stay valid while the map grows. Every
// parameter of every project is looked up here once per frame and nearly all of
// them have no track: the open-addressing table answers a miss from its control
// bytes without touching a node.
using TrackMap = absl::node_hash_map<const Cvar*, KeyframeTrack>;

// A one-bit-per-slot filter over the tracked parameters' addresses, so that the
// per-frame walk rules out nearly every untracked parameter with one bit test
// instead of a hash. A set bit may be a false hit (the table decides); a clear bit
// is never a tracked parameter. Bits are added with each track and recomputed
// after tracks are dropped.
class TrackFilter {
 public:
  void add(const Cvar* cvar) { bits_[slot(cvar) / 64] |= uint64_t{1} << (slot(cvar) % 64); }
  bool may_hold(const Cvar* cvar) const { return (bits_[slot(cvar) / 64] >> (slot(cvar) % 64)) & 1; }
  void mark_stale() { stale_ = true; }
  template <class Map>
  void refresh(const Map& map) {
    if (!stale_) return;
    bits_.fill(0);
    for (const auto& entry : map) add(entry.first);
    stale_ = false;
  }

 private:
  static constexpr size_t kBits = 8192;
  // Parameters are 8-byte aligned heap or member objects; the bits above the
  // alignment spread them over the slots.
  static size_t slot(const Cvar* cvar) {
    const auto address = reinterpret_cast<uintptr_t>(cvar);
    return static_cast<size_t>((address >> 3) ^ (address >> 16)) % kBits;
  }
  std::array<uint64_t, kBits / 64> bits_{};
  bool stale_ = false;
};

// Depth-first over a branch's parameters (each branch's own first, then its
// children in order), as CvarTreeVisit walks, without a callback object or a new
// stack per call: the sequence walks every parameter tree once per frame.
template <class Visit>
void walk_parameters(const CvarTreeNode* root, std::vector<const CvarTreeNode*>& stack, Visit&& visit) {
  if (!root) {
    return;
  }
  stack.clear();
  stack.push_back(root);
  while (!stack.empty()) {
    const CvarTreeNode* branch = stack.back();
    stack.pop_back();
    for (Cvar* cvar : branch->parameters) {
      visit(cvar);
    }
    for (auto it = branch->children.rbegin(); it != branch->children.rend(); ++it) {
      stack.push_back(*it);
    }
  }
}

// What one evaluation copies, kept between frames so that a frame allocates
// nothing here; one set per nesting level, as a notified component may evaluate
// again.
struct EvaluationScratch {
  std::vector<Project*> projects;
  std::vector<EngineComponent*> components;
  std::vector<const CvarTreeNode*> stack;
};

// The components of one project's list that hold a tracked parameter, and what
// they were found from: the list as it was, the graph's structure and the set of
// tracked parameters.
struct KeyedList {
  const ComponentList* list = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  uint64_t structure = 0;
  uint64_t tracked = 0;
  std::vector<EngineComponent*> components;
};

// The keyframes' process state: every track, its filter, the evaluation's
// scratch sets and each project's keyed components.
struct KeyframeTracks {
  TrackMap tracks;
  uint64_t edits = 0;    // keyframe_tracks_edits
  uint64_t tracked = 0;  // changes whenever a parameter gains or loses its track
  TrackFilter filter;
  std::vector<std::unique_ptr<EvaluationScratch>> scratch_levels;
  size_t scratch_depth = 0;
  HashMap<const Project*, KeyedList> keyed;
  std::vector<const CvarTreeNode*> keyed_stack;  // the walk's, kept for its room
};

KeyframeTracks& keyframe_tracks() { return process_state<KeyframeTracks>(); }

KeyValue value_of(const Keyframe& key) { return {key.v[0], key.v[1], key.v[2], key.v[3]}; }

KeyValue value_of(const Cvar& cvar) { return {cvar.value[0], cvar.value[1], cvar.value[2], cvar.value[3]}; }

// The track that keys of `cvar` go into, made when it has none. The timeline file
// finds keyed parameters by unique id; a parameter that never needed one before
// gets it now, and the graph file saves it with the component.
KeyframeTrack& keyframes_track_for(Cvar* cvar) {
  if (cvar->uuid == 0) {
    cvar->uuid = uuid_counter_next();
  }
  KeyframeTracks& kt = keyframe_tracks();
  const auto [it, made] = kt.tracks.try_emplace(cvar);
  if (made) {
    kt.filter.add(cvar);
    ++kt.tracked;
  }
  return it->second;
}

// The first key at or after the frame (the track is sorted).
std::vector<Keyframe>::iterator key_at_or_after(std::vector<Keyframe>& keys, int32_t frame) {
  return std::lower_bound(keys.begin(), keys.end(), frame, [](const Keyframe& k, int32_t f) { return k.frame < f; });
}

void set_key(Cvar* cvar, int32_t frame, KeyValue value, const EngineComponent* owner) {
  if (!cvar) {
    return;
  }
  // A key is saved: what is not finite is stored finite (the file would hold null).
  cvar_keep_finite(cvar, value.data(), owner, FiniteSource::kKey);
  KeyframeTrack& track = keyframes_track_for(cvar);
  ++keyframe_tracks().edits;
  auto it = key_at_or_after(track.keys, frame);
  if (it == track.keys.end() || it->frame != frame) {
    it = track.keys.insert(it, Keyframe{});
  }
  std::copy(value.begin(), value.end(), it->v);
  it->frame = frame;
}

quat quat_of(const Keyframe& key) { return quat_from_euler(key.v[0], key.v[1], key.v[2]); }

quat q_add(quat a, quat b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
quat q_sub(quat a, quat b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
quat q_scale(quat a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }

quat q_normalise(quat q) {
  float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (len == 0.0f) {
    return {0, 0, 0, 1};
  }
  return q_scale(q, 1.0f / len);
}

quat slerp(const quat& a, const quat& b, float u) {
  quat out;
  quat_slerp(out, u, a, b);
  return out;
}

KeyValue euler_value(const quat& q) {
  std::array<float, 3> e = MatrixToEulerDegrees(matrix_from_quaternion(q));
  return {e[0], e[1], e[2], 0.0f};
}

}  // namespace

void AddKeyframe(Cvar* cvar, int32_t frame, const EngineComponent* owner) {
  if (cvar) {
    set_key(cvar, frame, value_of(*cvar), owner);
  }
}

void AddKeyframeValue(Cvar* cvar, int32_t frame, const KeyValue& value, const EngineComponent* owner) {
  set_key(cvar, frame, value, owner);
}

bool RemoveKeyframe(Cvar* cvar, int32_t frame) {
  KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track) {
    return false;
  }
  auto it = key_at_or_after(track->keys, frame);
  if (it == track->keys.end() || it->frame != frame) {
    return false;
  }
  track->keys.erase(it);
  ++keyframe_tracks().edits;
  return true;
}

size_t keyframe_track_remove_frames(Cvar* cvar, std::vector<int32_t> frames) {
  KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track || frames.empty()) {
    return 0;
  }
  std::sort(frames.begin(), frames.end());
  ++keyframe_tracks().edits;
  const size_t before = track->keys.size();
  std::erase_if(track->keys,
                [&](const Keyframe& k) { return std::binary_search(frames.begin(), frames.end(), k.frame); });
  return before - track->keys.size();
}

std::vector<int32_t> MoveKeyframes(Cvar* cvar, const std::vector<int32_t>& frames, int32_t delta) {
  std::vector<int32_t> moved_to = frames;
  KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track || delta == 0) {
    return moved_to;
  }
  // Which keys move, and where to. A key moves once even when listed twice.
  // The track is sorted with one key per frame, so each listed frame is found
  // by its order.
  std::vector<bool> moving(track->keys.size(), false);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto it = key_at_or_after(track->keys, frames[i]);
    if (it != track->keys.end() && it->frame == frames[i]) {
      moving[static_cast<size_t>(it - track->keys.begin())] = true;
      const int64_t target = static_cast<int64_t>(frames[i]) + delta;
      moved_to[i] = static_cast<int32_t>(std::clamp<int64_t>(target, INT32_MIN, INT32_MAX));
    }
  }
  std::vector<Keyframe> staying;
  std::vector<Keyframe> arriving;
  for (size_t k = 0; k < track->keys.size(); ++k) {
    Keyframe key = track->keys[k];
    if (moving[k]) {
      const int64_t target = static_cast<int64_t>(key.frame) + delta;
      key.frame = static_cast<int32_t>(std::clamp<int64_t>(target, INT32_MIN, INT32_MAX));
      arriving.push_back(key);
    } else {
      staying.push_back(key);
    }
  }
  // Staying keys first, so a moved key wins its frame.
  staying.insert(staying.end(), arriving.begin(), arriving.end());
  track->keys = std::move(staying);
  keyframe_track_sort_unique(*track);
  return moved_to;
}

void keyframe_track_sort_unique(KeyframeTrack& track) {
  ++keyframe_tracks().edits;
  std::stable_sort(track.keys.begin(), track.keys.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
  std::vector<Keyframe> unique;
  unique.reserve(track.keys.size());
  for (const Keyframe& key : track.keys) {
    if (!unique.empty() && unique.back().frame == key.frame) {
      unique.back() = key;
    } else {
      unique.push_back(key);
    }
  }
  track.keys = std::move(unique);
}

void keyframe_track_add_keys(Cvar* cvar, const std::vector<Keyframe>& keys) {
  if (!cvar || keys.empty()) {
    return;
  }
  KeyframeTrack& track = keyframes_track_for(cvar);
  // The track's keys first: a listed key replaces the track's key at its frame.
  track.keys.insert(track.keys.end(), keys.begin(), keys.end());
  keyframe_track_sort_unique(track);
}

uint64_t keyframe_tracks_edits() { return keyframe_tracks().edits; }

void keyframe_track_set_keys(Cvar* cvar, const std::vector<Keyframe>& keys) {
  if (KeyframeTrack* track = keyframe_track_find(cvar)) {
    track->keys = keys;
    ++keyframe_tracks().edits;
  }
}

bool HasKeyframes(const Cvar* cvar) {
  const KeyframeTrack* track = keyframe_track_find(cvar);
  return track && !track->keys.empty();
}

KeyframeTrack* keyframe_track_find(const Cvar* cvar) {
  TrackMap& tracks = keyframe_tracks().tracks;
  auto it = tracks.find(cvar);
  return it == tracks.end() ? nullptr : &it->second;
}

KeyValue EvaluateTrack(const Cvar* cvar, float t) {
  if (!cvar) {
    return {0, 0, 0, 0};
  }
  const KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track || track->keys.empty()) {
    return value_of(*cvar);
  }
  const std::vector<Keyframe>& keys = track->keys;
  const int n = static_cast<int>(keys.size());
  if (n == 1) {
    return value_of(keys[0]);
  }
  // a: the last key at or before t, found by the keys' order (they are sorted
  // after every edit), so a track of any length costs one search per
  // evaluation. The test holds for a first run of keys and fails for the rest,
  // as the frames rise (their conversion to float keeps the order); with t NaN
  // it fails for every key and a is -1.
  const auto after = std::partition_point(keys.begin(), keys.end(),
                                          [t](const Keyframe& k) { return t >= static_cast<float>(k.frame); });
  const int a = static_cast<int>(after - keys.begin()) - 1;
  if (a < 0) {
    return value_of(keys[0]);
  }
  if (!track->interpolated && !track->linear) {
    return value_of(keys[a]);
  }
  if (a == n - 1) {
    return value_of(keys[n - 1]);
  }
  // a is the last key at or before t, so key a + 1 lies after t. Frames span the
  // whole int32 range (a file may key INT32_MIN and INT32_MAX), so the difference
  // is taken in double; rounding of t to float near huge frames can still put it
  // just outside the segment, hence the clamp.
  const int b = a + 1;
  const double span = static_cast<double>(keys[b].frame) - static_cast<double>(keys[a].frame);
  const double along = static_cast<double>(t) - static_cast<double>(keys[a].frame);
  const float u = span > 0.0 ? static_cast<float>(std::clamp(along / span, 0.0, 1.0)) : 0.0f;

  if (n == 2 || track->linear) {
    if (track->spherical) {
      return euler_value(q_normalise(slerp(quat_of(keys[a]), quat_of(keys[b]), u)));
    }
    KeyValue out;
    for (int i = 0; i < 4; ++i) {
      out[i] = keys[a].v[i] + (keys[b].v[i] - keys[a].v[i]) * u;
    }
    return out;
  }

  const int m = std::max(a - 1, 0);
  const int c = std::min(a + 2, n - 1);
  if (track->spherical) {
    const quat q0 = quat_of(keys[m]);
    const quat q1 = quat_of(keys[a]);
    const quat q2 = quat_of(keys[b]);
    const quat q3 = quat_of(keys[c]);
    const quat c1 = q_normalise(q_add(q1, q_scale(q_sub(q2, q0), 1.0f / 6.0f)));
    const quat c2 = q_normalise(q_sub(q2, q_scale(q_sub(q3, q1), 1.0f / 6.0f)));
    const quat qa = q_normalise(slerp(q1, c1, u));
    const quat qb = q_normalise(slerp(c1, c2, u));
    const quat qc = q_normalise(slerp(c2, q2, u));
    return euler_value(q_normalise(slerp(slerp(qa, qb, u), slerp(qb, qc, u), u)));
  }
  KeyValue out;
  for (int i = 0; i < 4; ++i) {
    const float p1 = keys[a].v[i];
    const float p2 = keys[b].v[i];
    const float p3 = keys[c].v[i];
    // Before the second key there is no key ahead of a: mirror P2 about P1.
    const float p0 = a == 0 ? p1 - (p2 - p1) : keys[m].v[i];
    const float ca = p3 - p2 - p0 + p1;
    const float cb = p0 - p1 - ca;
    const float cc = p2 - p0;
    out[i] = ca * u * u * u + cb * u * u + cc * u + p1;
  }
  return out;
}

std::span<EngineComponent* const> keyed_components(const Project* project) {
  if (!project || !project->components) {
    return {};
  }
  KeyframeTracks& kt = keyframe_tracks();
  const ComponentList& list = *project->components;
  const uint64_t structure = graph_structure_generation();
  KeyedList& keyed = kt.keyed[project];
  if (keyed.list == &list && keyed.data == list.data() && keyed.size == list.size() && keyed.structure == structure &&
      keyed.tracked == kt.tracked) {
    return keyed.components;
  }
  // Once per change: every component's parameters, until the first with a track.
  kt.filter.refresh(kt.tracks);
  keyed.components.clear();
  for (EngineComponent* component : list) {
    if (!component) {
      continue;
    }
    bool holds = false;
    walk_parameters(component->GetCvarTree(), kt.keyed_stack,
                    [&](Cvar* cvar) { holds = holds || (kt.filter.may_hold(cvar) && kt.tracks.contains(cvar)); });
    if (holds) {
      keyed.components.push_back(component);
    }
  }
  keyed.list = &list;
  keyed.data = list.data();
  keyed.size = list.size();
  keyed.structure = structure;
  keyed.tracked = kt.tracked;
  return keyed.components;
}

void EvaluateSequence(double t) { EvaluateSequence(t, std::vector<Project*>{rendered_project()}); }

void EvaluateSequence(double t, const std::vector<Project*>& notified) {
  Project* const previous = rendered_project();
  KeyframeTracks& kt = keyframe_tracks();
  TrackMap& tracks = kt.tracks;
  TrackFilter& track_filter = kt.filter;
  std::vector<std::unique_ptr<EvaluationScratch>>& scratch_levels = kt.scratch_levels;
  size_t& scratch_depth = kt.scratch_depth;
  if (scratch_levels.size() <= scratch_depth) {
    scratch_levels.push_back(std::make_unique<EvaluationScratch>());
  }
  EvaluationScratch& scratch = *scratch_levels[scratch_depth];
  track_filter.refresh(tracks);
  ++scratch_depth;
  std::vector<Project*>& projects = scratch.projects;
  projects.assign(project_list().begin(), project_list().end());
  const bool write = sequencer_time().export_variables;
  const bool hold_edits = is_editor_mode();
  const float t_exact = static_cast<float>(t);
  const float t_frame = static_cast<float>(std::trunc(t));

  for (Project* project : projects) {
    if (!project || !project->components) {
      continue;
    }
    project_set_current(project);
    const bool notify = std::find(notified.begin(), notified.end(), project) != notified.end();
    // Only the components that hold a track; a copy, as a notified component
    // may change the list.
    const std::span<EngineComponent* const> keyed = keyed_components(project);
    std::vector<EngineComponent*>& components = scratch.components;
    components.assign(keyed.begin(), keyed.end());
    for (EngineComponent* component : components) {
      if (!component) {
        continue;
      }
      CvarTreeNode* tree = component->GetCvarTree();
      // The component's branch names its owner; a branch without one takes the
      // nearest owner above it.
      EngineComponent* owner = nullptr;
      if (notify && tree) {
        owner = tree->owner ? tree->owner : CvarTreeFindOwner(tree->parent);
      }
      walk_parameters(tree, scratch.stack, [&](Cvar* cvar) {
        if (!track_filter.may_hold(cvar)) {
          return;
        }
        const auto found = tracks.find(cvar);
        if (found == tracks.end()) {
          return;
        }
        KeyframeTrack* track = &found->second;
        if (track->keys.empty() || !track->active) {
          return;
        }
        if (!write) {
          return;
        }
        // Edited since the last write at this frame: the live value stays until
        // the frame changes, so "K" keys what was typed.
        if (hold_edits && track->written_valid &&
            std::memcmp(cvar->value, track->written.data(), sizeof(cvar->value)) != 0) {
          return;
        }
        KeyValue v = EvaluateTrack(cvar, track->interpolated ? t_exact : t_frame);
        // Far keys can interpolate past the float range: the parameter is saved.
        cvar_keep_finite(cvar, v.data(), component, FiniteSource::kTimeline);
        // Bytes, not floats: a NaN key is one value, not a change every frame.
        const bool changed = std::memcmp(cvar->value, v.data(), sizeof(cvar->value)) != 0 ||
                             !track->notified_valid ||
                             std::memcmp(track->notified.data(), v.data(), sizeof(cvar->value)) != 0;
        std::copy(v.begin(), v.end(), cvar->value);
        track->written = v;
        track->written_valid = true;
        if (owner && changed) {
          track->notified = v;
          track->notified_valid = true;
          owner->OnCvarChanged(cvar);
        }
      });
    }
  }
  --scratch_depth;
  project_set_current(previous);
}

void keyframe_holds_release() {
  for (auto& [cvar, track] : keyframe_tracks().tracks) track.written_valid = false;
}

std::array<float, 3> MatrixToEulerDegrees(const Matrix& m) {
  float q[3][3];
  for (int c = 0; c < 3; ++c) {
    const float x = m.m[c], y = m.m[4 + c], z = m.m[8 + c];
    const float len = std::sqrt(x * x + y * y + z * z);
    // A collapsed axis (zero scale) carries no rotation; it is left as it is
    // rather than turned into NaN.
    const float inv = len > 0.0f ? 1.0f / len : 0.0f;
    for (int r = 0; r < 3; ++r) {
      q[r][c] = m.m[4 * r + c] * inv;
    }
  }
  float s = q[1][2];
  if (s > 1.0f) {
    std::printf("error pos\n");
    s = 1.0f;
  } else if (s < -1.0f) {
    std::printf("error neg\n");
    s = -1.0f;
  }
  constexpr double kToDegrees = 57.29577951308232;
  const double x = std::asin(-static_cast<double>(s));
  double y, z;
  if (std::fabs(q[1][2]) < 0.99999f) {
    y = std::atan2(q[0][2], q[2][2]);
    z = std::atan2(q[1][0], q[1][1]);
  } else {
    // Pitch at +-90 degrees: only y + z (x = -90) or y - z (x = 90) is defined;
    // z is taken as 0. With x = +-90, q[0][0] = cos y and q[2][0] = -sin y.
    y = std::atan2(-q[2][0], q[0][0]);
    z = 0.0;
  }
  return {static_cast<float>(x * kToDegrees), static_cast<float>(y * kToDegrees), static_cast<float>(z * kToDegrees)};
}

void keyframe_tracks_test_clear() { process_state_drop<KeyframeTracks>(); }

void keyframe_tracks_forget_branch(const CvarTreeNode* branch) {
  KeyframeTracks& kt = keyframe_tracks();
  CvarTreeVisit(branch, [&kt](Cvar* cvar) {
    if (kt.tracks.erase(cvar) > 0) {
      kt.filter.mark_stale();
      ++kt.edits;
      ++kt.tracked;
    }
    return false;
  });
}

