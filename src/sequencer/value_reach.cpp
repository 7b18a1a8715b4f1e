#include "sequencer/value_reach.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "sequencer/keyframes.h"
#include "system/hash_map.h"
#include "system/json_output.h"

namespace {

// The shortest and longest text one written value (of a parameter of `type`) may
// have.
struct ValueTextSpan {
  std::size_t least = 0;
  std::size_t most = 0;
  int32_t type = 0;

  void take(float value) {
    const std::size_t bytes = cvar_written_number_text_size(type, json_finite_float(value));
    least = std::min(least, bytes);
    most = std::max(most, bytes);
  }
};

constexpr ValueTextSpan kAnyValue{kJsonFloatTextMinBytes, kJsonFloatTextMaxBytes, 0};

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The values EvaluateTrack gives the slot: the keys' own (before the first, after
// the last, at a key, and between keys of a track that does not interpolate),
// and between keys of one that does, anything unless every key holds the same
// finite value (then that value plus zero: a spline or a line between equal keys
// adds zeros to it, which turns -0 into 0).
ValueTextSpan track_span(const KeyframeTrack& track, int slot, ValueTextSpan span) {
  const std::vector<Keyframe>& keys = track.keys;
  const float first = keys.front().v[slot];
  if (keys.size() > 1 && (track.interpolated || track.linear)) {
    if (track.spherical || !std::isfinite(first)) return kAnyValue;
    for (const Keyframe& key : keys) {
      if (!same_bits(key.v[slot], first)) return kAnyValue;
    }
    span.take(first + 0.0f);
  }
  for (const Keyframe& key : keys) span.take(key.v[slot]);
  return span;
}

// The graph-exposed parameters of one component whose input is linked, made
// again when the walk comes to another component.
class LinkedParameters {
 public:
  bool contains(const EngineComponent& component, const Cvar& cvar) {
    if (&component != component_) {
      component_ = &component;
      linked_.clear();
      for (const InputPin* pin : component.inputs) {
        if (pin->exposed && !pin->connections.empty()) linked_.insert(pin->exposed);
      }
    }
    return linked_.contains(&cvar);
  }

 private:
  const EngineComponent* component_ = nullptr;
  HashSet<const Cvar*> linked_;
};

}  // namespace

ValueTextReach component_values_reach(EngineComponent& component) {
  ValueTextReach reach;
  if (dynamic_cast<const KeptComponent*>(&component)) return reach;
  const CvarTreeNode* root = component.GetCvarTree();
  if (!root) return reach;
  LinkedParameters linked;
  cvar_tree_visit_written_values(root, [&](const Cvar& cvar, int count) {
    const KeyframeTrack* track = keyframe_track_find(&cvar);
    const bool keyed = track && !track->keys.empty();
    const bool any = cvar.frame_written || (cvar.graph_exposed && linked.contains(component, cvar));
    if (!keyed && !any) return;
    for (int slot = 0; slot < count; ++slot) {
      const std::size_t held =
          cvar_written_number_text_size(cvar.type, json_finite_float(cvar.value[slot], cvar.default_value[slot]));
      const ValueTextSpan span = any ? kAnyValue : track_span(*track, slot, ValueTextSpan{held, held, cvar.type});
      reach.shorter += held - std::min(span.least, held);
      reach.longer += std::max(span.most, held) - held;
    }
  });
  return reach;
}

void component_frame_written_uuids(EngineComponent& component, HashSet<uint64_t>* uuids) {
  if (dynamic_cast<const KeptComponent*>(&component)) return;
  const CvarTreeNode* root = component.GetCvarTree();
  if (!root) return;
  LinkedParameters linked;
  cvar_tree_visit_written_values(root, [&](const Cvar& cvar, int) {
    if (cvar.uuid == 0) return;
    const KeyframeTrack* track = keyframe_track_find(&cvar);
    if ((track && !track->keys.empty()) || cvar.frame_written ||
        (cvar.graph_exposed && linked.contains(component, cvar))) {
      uuids->insert(cvar.uuid);
    }
  });
}

ProjectFileReach graph_text_reach() {
  const std::size_t now = graph_text_size();
  ValueTextReach reach;
  if (const ComponentList* list = current_components()) {
    for (EngineComponent* component : *list) {
      const ValueTextReach one = component_values_reach(*component);
      reach.shorter += one.shorter;
      reach.longer += one.longer;
    }
  }
  return ProjectFileReach{now - reach.shorter, now, now + reach.longer};
}
