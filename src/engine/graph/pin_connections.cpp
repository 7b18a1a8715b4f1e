#include "engine/graph/pin_connections.h"

#include <algorithm>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "engine/graph/component.h"
#include "system/hash_map.h"
#include "system/process_state.h"

namespace {

// Output id -> the inputs that list it, and for each (output, input) pair its
// place in that list, so that an input leaves the list of an output with many
// consumers in one step (a hub's consumers deleted one by one would otherwise
// cost their number squared). The order inside a list is not kept: the graph
// manager orders what it asks by the component list.
struct ConsumerIndexState {
  HashMap<int32_t, absl::InlinedVector<OutputListing, 1>> by_output;
  HashMap<std::pair<int32_t, const InputPin*>, uint32_t> place;
  uint64_t generation = 0;
};

void listing_add(ConsumerIndexState& s, InputPin* pin, int32_t id) {
  auto [at, fresh] = s.place.try_emplace(std::make_pair(id, static_cast<const InputPin*>(pin)), 0u);
  auto& listings = s.by_output[id];
  if (fresh) {
    at->second = static_cast<uint32_t>(listings.size());
    listings.push_back(OutputListing{pin, pin->id, 1});
  } else {
    ++listings[at->second].count;
  }
}

// Every listing of the id by the pin goes. A pair the index does not hold (a
// pin whose listings were made before the index was last released) is no fault.
void listing_remove(ConsumerIndexState& s, const InputPin* pin, int32_t id) {
  auto at = s.place.find(std::make_pair(id, pin));
  if (at == s.place.end()) return;
  auto list = s.by_output.find(id);
  auto& listings = list->second;
  const uint32_t place = at->second;
  s.place.erase(at);
  if (place + 1 != listings.size()) {
    listings[place] = listings.back();
    s.place[std::make_pair(id, static_cast<const InputPin*>(listings[place].pin))] = place;
  }
  listings.pop_back();
  if (listings.empty()) s.by_output.erase(list);
}

}  // namespace

// The one place that writes a list.
struct PinConnectionsDoor {
  static std::vector<int32_t>& ids(InputPin* pin) { return pin->connections.ids_; }
};

void input_connections_set(InputPin* pin, std::vector<int32_t> ids) {
  if (!pin) return;
  ConsumerIndexState& s = process_state<ConsumerIndexState>();
  std::vector<int32_t>& list = PinConnectionsDoor::ids(pin);
  for (int32_t id : list) listing_remove(s, pin, id);
  list = std::move(ids);
  for (int32_t id : list) listing_add(s, pin, id);
  ++s.generation;
}

void input_connection_append(InputPin* pin, int32_t id) {
  if (!pin) return;
  ConsumerIndexState& s = process_state<ConsumerIndexState>();
  PinConnectionsDoor::ids(pin).push_back(id);
  listing_add(s, pin, id);
  ++s.generation;
}

bool input_connection_remove(InputPin* pin, int32_t id) {
  return input_connections_remove_if(pin, [id](int32_t listed) { return listed == id; });
}

bool input_connections_remove_if(InputPin* pin, const std::function<bool(int32_t)>& drop) {
  if (!pin) return false;
  std::vector<int32_t>& list = PinConnectionsDoor::ids(pin);
  const auto kept_end = std::stable_partition(list.begin(), list.end(), [&](int32_t id) { return !drop(id); });
  if (kept_end == list.end()) return false;
  ConsumerIndexState& s = process_state<ConsumerIndexState>();
  // Each dropped id once: listing_remove takes all of the pin's listings of it.
  for (auto it = kept_end; it != list.end(); ++it) listing_remove(s, pin, *it);
  list.erase(kept_end, list.end());
  ++s.generation;
  return true;
}

void input_connections_forget(InputPin* pin) {
  ConsumerIndexState* s = process_state_find<ConsumerIndexState>();
  if (!s || !pin || pin->connections.empty()) return;
  for (int32_t id : pin->connections) listing_remove(*s, pin, id);
  ++s->generation;
}

std::span<const OutputListing> output_listings(int32_t output_id) {
  const ConsumerIndexState* s = process_state_find<ConsumerIndexState>();
  if (!s) return {};
  auto list = s->by_output.find(output_id);
  if (list == s->by_output.end()) return {};
  return std::span<const OutputListing>(list->second.data(), list->second.size());
}

uint64_t connections_generation() {
  const ConsumerIndexState* s = process_state_find<ConsumerIndexState>();
  return s ? s->generation : 0;
}
