#include "engine/graph/graph_manager.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include <absl/container/inlined_vector.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json_internal.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// --- pin look-up index ---------------------------------------------------------
// Every look-up by pin id would otherwise be a scan of the whole component list;
// the update pass does one per connection per frame. The index of a list is
// rebuilt whenever components or pins were added or removed (a global
// generation) or the list itself changed size or storage.
enum class PinKind : uint8_t { Input, Output, Component };
struct PinEntry {
  EngineComponent* owner = nullptr;
  OutputPin* output = nullptr;
  InputPin* input = nullptr;
  PinKind kind = PinKind::Input;
  bool child = false;     // an input that is its owner's "child" input
  uint32_t position = 0;  // the owner's place in the list
  uint32_t slot = 0;      // an input's place among its owner's inputs
};
struct PinIndex {
  uint64_t generation = 0;
  const void* data = nullptr;
  size_t size = 0;
  HashMap<int32_t, PinEntry> map;
  HashMap<int32_t, std::vector<EngineComponent*>> by_type;  // in list order
  // A component's place in the list, by the component: what a parameter's owner
  // is asked without reading the owner (cvar_tree_owner's answer is a hint).
  HashMap<const EngineComponent*, uint32_t> places;
};

// --- update pass -----------------------------------------------------------------
struct WalkFrame {
  EngineComponent* component;
  uint32_t pin;
  uint32_t connection;
};

// --- telling a change ------------------------------------------------------------
// One consumer input to be told of a change: queued once per change however many
// of the change's outputs it lists (the outputs are gathered on it), told once.
struct TellEntry {
  EngineComponent* component = nullptr;
  int32_t component_id = 0;
  int32_t pin_id = 0;
  uint32_t slot = 0;      // the input's place among its owner's inputs when queued
  uint32_t position = 0;  // the owner's place in the list when queued
  // The generations the component and its input were found at: after a change of
  // either, both are looked up again before use.
  uint64_t structure = 0;
  uint64_t connections = 0;
  absl::InlinedVector<int32_t, 2> outputs;  // the changed outputs the input lists
};

// The order in which waiting entries are told: upstream first (smaller rank), then
// the list's order and each component's inputs' order, then the order queued.
struct TellOrder {
  int32_t rank;
  uint32_t position;
  uint32_t slot;
  uint32_t index;
  // A max-heap of these keeps the smallest on top.
  bool operator<(const TellOrder& o) const {
    if (rank != o.rank) return rank > o.rank;
    if (position != o.position) return position > o.position;
    if (slot != o.slot) return slot > o.slot;
    return index > o.index;
  }
};

// The change being told, from the outermost notify_output_consumers to its return.
struct ChangeState {
  bool open = false;
  std::vector<TellEntry> entries;  // every input of this change, told or waiting
  HashMap<std::pair<const EngineComponent*, int32_t>, uint32_t> by_input;
  // The outputs of each entry that holds more than a few, keyed (entry index,
  // output): an output told again, or one of many relays told into one input, is
  // found at a constant cost, not by a search of the entry's outputs (K relays
  // into one input were K^2/2 comparisons a change).
  HashSet<uint64_t> gathered;
  std::vector<uint32_t> unranked;  // waiting, not yet placed in `heap`
  std::vector<TellOrder> heap;     // waiting, by TellOrder
  size_t waiting = 0;
  // The input being told now and the outputs it is told of.
  const EngineComponent* telling = nullptr;
  int32_t telling_pin = 0;
  std::vector<int32_t> telling_outputs;
};

// Each component's rank: 0 without a connected upstream component, else one more
// than the largest rank upstream of it; a connection that closes a cycle is not
// counted. Kept until the structure or the connections change.
struct RankMemo {
  uint64_t structure = 0;
  uint64_t connections = 0;
  const ComponentList* list = nullptr;
  HashMap<const EngineComponent*, int32_t> ranks;
};

// The graph manager's process state.
struct GraphManagerState {
  uint64_t structure_generation = 1;
  HashMap<const ComponentList*, std::unique_ptr<PinIndex>> indexes;
  const ComponentList* last_list = nullptr;
  PinIndex* last_index = nullptr;

  int32_t stamp_counter = 0;
  std::vector<ComponentStatusListener*> status_listeners;
  std::vector<WalkFrame> walk_stack;  // reused from frame to frame

  // Components that dependency resolution found already being resolved, by unique
  // id: each is reported once for the run, however many connections lead back to
  // it and however often the graph is loaded again.
  HashSet<uint64_t> resolution_cycles_reported;
  // Components a downstream walk found downstream of themselves, by unique id:
  // each is reported once for the run.
  HashSet<uint64_t> downstream_cycles_reported;

  ChangeState change;
  RankMemo rank_memo;
};

GraphManagerState& graph_state() { return process_state<GraphManagerState>(); }

void rebuild(PinIndex& index, const ComponentList& list) {
  index.map.clear();
  index.map.reserve(list.size() * 4);
  index.by_type.clear();
  index.places.clear();
  index.places.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EngineComponent* c = list[i];
    if (!c) {
      continue;
    }
    const auto position = static_cast<uint32_t>(i);
    index.by_type[c->type_index].push_back(c);
    index.places.try_emplace(c, position);
    index.map.try_emplace(c->id, PinEntry{c, nullptr, nullptr, PinKind::Component, false, position, 0});
    for (size_t k = 0; k < c->inputs.size(); ++k) {
      InputPin* pin = c->inputs[k];
      index.map.try_emplace(pin->id, PinEntry{c, nullptr, pin, PinKind::Input, pin == c->child_input, position,
                                              static_cast<uint32_t>(k)});
    }
    for (OutputPin* pin : c->outputs) {
      index.map.try_emplace(pin->id, PinEntry{c, pin, nullptr, PinKind::Output, false, position, 0});
    }
  }
  index.generation = graph_state().structure_generation;
  index.data = list.data();
  index.size = list.size();
}

PinIndex* current_index() {
  const ComponentList* list = current_components();
  if (!list) {
    return nullptr;
  }
  GraphManagerState& g = graph_state();
  const ComponentList*& last_list = g.last_list;
  PinIndex*& last_index = g.last_index;
  PinIndex* index;
  if (list == last_list && last_index) {
    index = last_index;
  } else {
    auto& slot = g.indexes[list];
    if (!slot) {
      slot = std::make_unique<PinIndex>();
    }
    index = slot.get();
    last_list = list;
    last_index = index;
  }
  if (index->generation != g.structure_generation || index->data != list->data() || index->size != list->size()) {
    rebuild(*index, *list);
  }
  return index;
}

const PinEntry* find_entry(int32_t id) {
  PinIndex* index = current_index();
  if (!index) {
    return nullptr;
  }
  auto it = index->map.find(id);
  return it == index->map.end() ? nullptr : &it->second;
}

// One listing of an output by an input of the current list, with its place.
struct PlacedListing {
  uint32_t position;
  uint32_t slot;
  uint32_t count;
  EngineComponent* component;
  InputPin* pin;
};
// No allocation for the usual handful of consumers of an output.
using PlacedListings = absl::InlinedVector<PlacedListing, 8>;

// The consumer index's listings of the output by inputs of the current list, in
// the order of the list and of each component's inputs. An input of a component
// of another list (a project not current) is not the current list's.
void placed_listings(int32_t output_id, PlacedListings* placed) {
  placed->clear();
  const std::span<const OutputListing> listings = output_listings(output_id);
  if (listings.empty()) {
    return;
  }
  for (const OutputListing& listing : listings) {
    const PinEntry* entry = find_entry(listing.pin_id);
    if (entry && entry->kind == PinKind::Input && entry->input == listing.pin) {
      placed->push_back(PlacedListing{entry->position, entry->slot, listing.count, entry->owner, listing.pin});
    }
  }
  std::sort(placed->begin(), placed->end(), [](const PlacedListing& a, const PlacedListing& b) {
    return a.position != b.position ? a.position < b.position : a.slot < b.slot;
  });
}

// The input with that id, looked for at `hint` first (its place when nothing moved).
InputPin* input_again(const EngineComponent* c, int32_t pin_id, size_t hint) {
  const auto& inputs = c->inputs;
  if (hint < inputs.size() && inputs[hint]->id == pin_id) {
    return inputs[hint];
  }
  for (InputPin* pin : inputs) {
    if (pin->id == pin_id) {
      return pin;
    }
  }
  return nullptr;
}

// --- telling a change ------------------------------------------------------------
// A relay (a multiplexer, a value node, a mesh renderer) told of a change tells
// its own consumers, and where relays fork and join, the same consumer is reached
// by many paths: told once per path, a graph of n layers of two relays each
// listing both of the layer before made 2^n calls per change. So the outermost
// notify_output_consumers opens a change, and every notification raised while it
// is told (by the consumers' callbacks) is queued into it: each consumer input is
// told at most once per change, however many paths lead to it, and only after
// every waiting input upstream of it, so that it reads what every relay of this
// change before it has published.

constexpr int32_t kRankOnWalk = -1;

RankMemo& rank_memo() {
  GraphManagerState& g = graph_state();
  RankMemo& memo = g.rank_memo;
  const ComponentList* list = current_components();
  if (memo.structure != g.structure_generation || memo.connections != connections_generation() || memo.list != list) {
    memo.ranks.clear();
    memo.structure = g.structure_generation;
    memo.connections = connections_generation();
    memo.list = list;
  }
  return memo;
}

// The component's rank (RankMemo), by a walk upstream that stops at components
// already ranked: the ranks of a graph cost its size once per change of its
// structure or connections. A walk, not a recursion: a long chain cannot exhaust
// the stack.
int32_t component_rank(EngineComponent* start) {
  RankMemo& memo = rank_memo();
  auto found = memo.ranks.find(start);
  if (found != memo.ranks.end() && found->second >= 0) {
    return found->second;
  }
  struct Frame {
    EngineComponent* component;
    uint32_t pin;
    uint32_t connection;
    int32_t rank;
  };
  std::vector<Frame> stack;
  memo.ranks[start] = kRankOnWalk;
  stack.push_back({start, 0, 0, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    EngineComponent* next = nullptr;
    const auto& inputs = frame.component->inputs;
    while (frame.pin < inputs.size()) {
      const InputPin* pin = inputs[frame.pin];
      if (frame.connection >= pin->connections.size()) {
        ++frame.pin;
        frame.connection = 0;
        continue;
      }
      const PinEntry* entry = find_entry(pin->connections[frame.connection++]);
      if (!entry || entry->kind != PinKind::Output) {
        continue;
      }
      auto [it, fresh] = memo.ranks.try_emplace(entry->owner, kRankOnWalk);
      if (!fresh) {
        // Ranked already, or still on this walk (a cycle closes here: not counted).
        if (it->second >= 0) frame.rank = std::max(frame.rank, it->second + 1);
        continue;
      }
      next = entry->owner;
      break;
    }
    if (next) {
      stack.push_back({next, 0, 0, 0});
      continue;
    }
    const Frame done = frame;
    stack.pop_back();
    memo.ranks[done.component] = done.rank;
    if (!stack.empty()) {
      stack.back().rank = std::max(stack.back().rank, done.rank + 1);
    }
  }
  return memo.ranks[start];
}

uint64_t gathered_key(uint32_t index, int32_t output_id) {
  return (uint64_t{index} << 32) | static_cast<uint32_t>(output_id);
}

// Up to this many outputs on an entry are searched (the usual few, where a search
// is cheaper than a hash); past it, every one of them is in `gathered`.
constexpr size_t kGatherSearched = 8;

// Adds the output to the entry's outputs unless they hold it.
void gather_output(ChangeState& change, uint32_t index, int32_t output_id) {
  auto& outputs = change.entries[index].outputs;
  if (outputs.size() > kGatherSearched) {
    if (change.gathered.insert(gathered_key(index, output_id)).second) outputs.push_back(output_id);
    return;
  }
  if (std::find(outputs.begin(), outputs.end(), output_id) != outputs.end()) {
    return;
  }
  outputs.push_back(output_id);
  if (outputs.size() > kGatherSearched) {
    for (const int32_t id : outputs) change.gathered.insert(gathered_key(index, id));
  }
}

// Queues every input of the current list that lists the output, or adds the
// output to the input's entry when it waits already; an input told already in
// this change is not told again.
void queue_consumers(ChangeState& change, int32_t output_id) {
  PlacedListings placed;
  placed_listings(output_id, &placed);
  const uint64_t structure = graph_state().structure_generation;
  const uint64_t connections = connections_generation();
  for (const PlacedListing& listing : placed) {
    const auto index = static_cast<uint32_t>(change.entries.size());
    auto [it, fresh] = change.by_input.try_emplace(std::make_pair(listing.component, listing.pin->id), index);
    if (!fresh) {
      gather_output(change, it->second, output_id);
      continue;
    }
    TellEntry entry;
    entry.component = listing.component;
    entry.component_id = listing.component->id;
    entry.pin_id = listing.pin->id;
    entry.slot = listing.slot;
    entry.position = listing.position;
    entry.structure = structure;
    entry.connections = connections;
    entry.outputs.push_back(output_id);
    change.entries.push_back(std::move(entry));
    change.unranked.push_back(index);
    ++change.waiting;
  }
}

// The entry's component as it is now. A callback may have changed the structure
// or the connections (and removed a component or a pin) since the entry was
// queued: the component is then found again by id, and it is told only when its
// input is still there and still lists one of the entry's outputs (those it no
// longer lists are dropped). Null: nothing to tell.
EngineComponent* live_consumer(ChangeState& change, uint32_t index) {
  TellEntry& entry = change.entries[index];
  const uint64_t structure = graph_state().structure_generation;
  const uint64_t connections = connections_generation();
  if (entry.structure == structure && entry.connections == connections) {
    return entry.component;
  }
  EngineComponent* c = component_find_by_id(entry.component_id);
  const InputPin* pin = c ? input_again(c, entry.pin_id, entry.slot) : nullptr;
  // An output dropped leaves `gathered` too (which holds only outputs the entry
  // holds): listed again and told again in this change, it is gathered again.
  const auto drop = [&](int32_t id) {
    change.gathered.erase(gathered_key(index, id));
    return true;
  };
  if (!pin) {
    for (const int32_t id : entry.outputs) drop(id);
    entry.outputs.clear();
    return nullptr;
  }
  const auto& listed = pin->connections;
  // Many outputs are looked up in a set of the list, not each searched for in it.
  const bool many = entry.outputs.size() > kGatherSearched;
  HashSet<int32_t> listed_set;
  if (many) listed_set.insert(listed.begin(), listed.end());
  const auto unlisted = [&](int32_t id) {
    const bool gone = many ? !listed_set.contains(id) : std::find(listed.begin(), listed.end(), id) == listed.end();
    return gone && drop(id);
  };
  entry.outputs.erase(std::remove_if(entry.outputs.begin(), entry.outputs.end(), unlisted), entry.outputs.end());
  if (entry.outputs.empty()) {
    return nullptr;
  }
  entry.component = c;
  entry.structure = structure;
  entry.connections = connections;
  return c;
}

// The next waiting entry: alone, it needs no rank; among others, the ranks of the
// newly queued are taken and the first by TellOrder goes.
uint32_t next_to_tell(ChangeState& change) {
  if (change.heap.empty() && change.unranked.size() == 1) {
    const uint32_t index = change.unranked.front();
    change.unranked.clear();
    return index;
  }
  for (const uint32_t index : change.unranked) {
    EngineComponent* c = live_consumer(change, index);
    const TellEntry& entry = change.entries[index];
    change.heap.push_back({c ? component_rank(c) : 0, entry.position, entry.slot, index});
    std::push_heap(change.heap.begin(), change.heap.end());
  }
  change.unranked.clear();
  std::pop_heap(change.heap.begin(), change.heap.end());
  const uint32_t index = change.heap.back().index;
  change.heap.pop_back();
  return index;
}

void tell_waiting(ChangeState& change) {
  while (change.waiting > 0) {
    const uint32_t index = next_to_tell(change);
    --change.waiting;
    EngineComponent* c = live_consumer(change, index);
    const TellEntry& entry = change.entries[index];
    if (!c) {
      continue;
    }
    const int32_t pin_id = entry.pin_id;
    change.telling = c;
    change.telling_pin = pin_id;
    change.telling_outputs.assign(entry.outputs.begin(), entry.outputs.end());
    // `entry` may move: the callback can queue more.
    c->OnInputChanged(pin_id);
    change.telling = nullptr;
    change.telling_outputs.clear();
  }
}

// Closes the change when the outermost call returns, whatever way it returns.
struct ChangeScope {
  ChangeState& change;
  explicit ChangeScope(ChangeState& c) : change(c) { change.open = true; }
  ~ChangeScope() {
    change.open = false;
    change.entries.clear();
    change.by_input.clear();
    change.gathered.clear();
    change.unranked.clear();
    change.heap.clear();
    change.waiting = 0;
    change.telling = nullptr;
    change.telling_outputs.clear();
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
};

bool accepts_values(const InputPin* pin) {
  return std::find(pin->accepted_types.begin(), pin->accepted_types.end(), ResourceType::Value) !=
         pin->accepted_types.end();
}

// The numbers a value copy may change: the values, and the remap a finite-value
// check may mend.
struct CopiedNumbers {
  float value[4];
  float remap_from;
  float remap_to;
};
CopiedNumbers copied_numbers(const Cvar* cvar) {
  CopiedNumbers n{};
  std::memcpy(n.value, cvar->value, sizeof(n.value));
  n.remap_from = cvar->remap_from;
  n.remap_to = cvar->remap_to;
  return n;
}

// Every connection of a value input, in order; later ones overwrite earlier ones.
// The owner is notified after each copy that changed the parameter (compared by
// bytes, so a NaN is one value and not a change every frame): a linked value that
// stays put costs its owner nothing per frame, and a first copy that differs from
// what the parameter held is told. The owner may remove this input or change its
// connections: the pin is looked up again after every notification.
void copy_value_input(EngineComponent* c, int32_t pin_id, size_t hint) {
  for (size_t k = 0;; ++k) {
    const InputPin* pin = input_again(c, pin_id, hint);
    if (!pin || !pin->exposed || k >= pin->connections.size()) {
      return;
    }
    Cvar* cvar = pin->exposed;
    const PinEntry* entry = find_entry(pin->connections[k]);
    if (!entry || !entry->output || !entry->output->record || entry->output->record->type != ResourceType::Value) {
      continue;
    }
    auto* value = dynamic_cast<ValueResource*>(entry->output->record);
    if (!value) {
      continue;
    }
    const CopiedNumbers before = copied_numbers(cvar);
    size_t count = value->value.size();
    if (count >= 1 && count <= 3) {
      for (size_t j = 0; j < count; ++j) {
        if (value->mask & (1 << j)) {
          cvar->value[j] = value->value[j];
        }
      }
      // A chain's result past the float range (or NaN) is stored finite, or the
      // project file would hold null where the number belongs.
      cvar_keep_finite(cvar, c, FiniteSource::kValueChain);
    }
    const CopiedNumbers after = copied_numbers(cvar);
    if (std::memcmp(&before, &after, sizeof(before)) != 0) {
      CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
    }
  }
}

// A resource input takes the record of its first connection, when its name changed.
void copy_resource_input(EngineComponent* c, InputPin* pin) {
  Cvar* cvar = pin->exposed;
  const PinEntry* entry = find_entry(pin->connections.front());
  if (!entry || !entry->output || !entry->output->record) {
    return;
  }
  Resource* record = entry->output->record;
  if (record->name == cvar->text) {
    return;
  }
  Resource* old_record = get_by_name(cvar->text);
  cvar->text = record->name;
  c->VariableResourceReplaced(cvar, old_record, record);
  CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
}

// The callbacks reached from here (OnCvarChanged, VariableResourceReplaced) may add
// or remove the component's inputs, which rebuilds its input list. So the inputs to
// copy are noted by id first and each is looked up again before it is used: one
// removed meanwhile is skipped, one added meanwhile waits for the next pass.
void copy_exposed_parameters(EngineComponent* c) {
  struct Noted {
    int32_t id;
    uint32_t index;
  };
  absl::InlinedVector<Noted, 16> noted;  // no allocation for the usual handful of inputs
  for (size_t i = 0; i < c->inputs.size(); ++i) {
    const InputPin* pin = c->inputs[i];
    if (pin->exposed && !pin->connections.empty()) {
      noted.push_back({pin->id, static_cast<uint32_t>(i)});
    }
  }
  for (const Noted& n : noted) {
    InputPin* pin = input_again(c, n.id, n.index);
    if (!pin || !pin->exposed || pin->connections.empty()) {
      continue;
    }
    if (accepts_values(pin)) {
      copy_value_input(c, n.id, n.index);
    } else {
      copy_resource_input(c, pin);
    }
  }
}

void report_update_cycle(EngineComponent* consumer, EngineComponent* source) {
  if (source->cycle_reported) {
    return;
  }
  source->cycle_reported = true;
  LOG_ERROR(
      "Cycle in graph: component %d <%s> is upstream of itself (reached again from %d <%s>); it is not "
      "entered again",
      source->id, text_shown(source->name).c_str(), consumer->id, text_shown(consumer->name).c_str());
}

void report_resolution_cycle(EngineComponent* consumer, EngineComponent* source) {
  if (!graph_state().resolution_cycles_reported.insert(source->uuid).second) {
    return;
  }
  LOG_WARN(
      "Cycle in graph: component %d <%s> needs %d <%s>, which is already being resolved; it is not entered "
      "again",
      consumer->id, text_shown(consumer->name).c_str(), source->id, text_shown(source->name).c_str());
}

// A downstream walk visits every component once, so a cycle only shows as a
// connection back to a component still on the current path; the breadth-first
// walk cannot tell that from two paths meeting, so a depth-first pass over the
// same consumers finds the components where a cycle closes.
template <typename ConsumersOf>
void report_downstream_cycles(EngineComponent* start, const ConsumersOf& consumers_of) {
  struct Frame {
    EngineComponent* component;
    std::vector<EngineComponent*> next;
    size_t index = 0;
  };
  HashSet<EngineComponent*> on_path{start};
  HashSet<EngineComponent*> done;
  std::vector<Frame> stack;
  stack.push_back(Frame{start, consumers_of(start)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.index == top.next.size()) {
      on_path.erase(top.component);
      done.insert(top.component);
      stack.pop_back();
      continue;
    }
    EngineComponent* consumer = top.next[top.index++];
    if (on_path.contains(consumer)) {
      if (graph_state().downstream_cycles_reported.insert(consumer->uuid).second) {
        LOG_ERROR(
            "Cycle in graph: component %d <%s> is downstream of itself (reached again from %d <%s>); the "
            "walk does not enter it again",
            consumer->id, text_shown(consumer->name).c_str(), top.component->id,
            text_shown(top.component->name).c_str());
      }
      continue;
    }
    if (done.contains(consumer)) {
      continue;
    }
    on_path.insert(consumer);
    stack.push_back(Frame{consumer, consumers_of(consumer)});
  }
}

void finish_resolution(EngineComponent* c, const ComponentVariablesMap& variables, ResolutionLines* lines) {
  if (lines->configured.take()) {
    LOG_INFO("Resolving dependencies for %d : <%s> done. Loading configuration", c->id, text_shown(c->name).c_str());
  }
  if (c->load_state >= kComponentReady) {
    return;
  }
  c->RefreshInputs();
  if (c->load_state >= kComponentReady) {
    return;
  }
  auto it = variables.find(c);
  if (it != variables.end() && it->second) {
    if (CvarTreeNode* root = c->GetCvarTree()) {
      cvar_tree_apply_json(*it->second, kCvarGiven, root, lines->apply);
    }
  }
  c->ConfigurationLoaded();
  c->load_state = kComponentReady;
}

bool begin_resolution(EngineComponent* c, ResolutionLines* lines) {
  if (c->load_state == kComponentResolving) {
    return false;
  }
  if (c->load_state < kComponentResolving) {
    c->load_state = kComponentResolving;
  }
  if (lines->resolving.take()) {
    LOG_INFO("Resolving dependencies for %d : <%s>", c->id, text_shown(c->name).c_str());
  }
  return true;
}

}  // namespace

GraphManager& graph_manager() {
  static GraphManager manager;
  return manager;
}

namespace {

// The names a record is known by in the current registry: its own, then its
// aliases (a model file's records under another spelling of its path).
std::vector<std::string> names_of(const Resource* record) {
  std::vector<std::string> names{record->name};
  if (const ResourceRegistry* registry = current_registry()) {
    for (RegistryRecords::Alias& alias : registry->records.aliases_of(record)) names.push_back(std::move(alias.name));
  }
  return names;
}

// Tells every component naming the record by any of `names` (see below).
template <class Tell>
void tell_naming(const std::vector<std::string>& names, Tell&& tell) {
  for (const std::string& name : names) {
    for (EngineComponent* c : components_naming_resource(name)) {
      for (Cvar* cvar : CvarTreeCollectCvars(c->GetCvarTree(), CvarType::Resource)) {
        if (cvar->text == name) tell(c, cvar);
      }
    }
  }
}

}  // namespace

// The components are found by the parameters that hold one of the record's names,
// taken before any is told (a component told may change names or the list); each
// is then told of its own parameters naming the record, in its tree's order, as it
// holds them when its turn comes.
void GraphManager::OnResourceModified(Resource* record) {
  if (!record) {
    return;
  }
  tell_naming(names_of(record), [](EngineComponent* c, Cvar* cvar) { c->OnCvarChanged(cvar); });
}

// The replacement takes over the old record's aliases before this is told, so the
// names are the old one's own and the new one's aliases.
void GraphManager::OnResourceReplaced(Resource* old_record, Resource* new_record) {
  if (!old_record) {
    return;
  }
  std::vector<std::string> names = new_record ? names_of(new_record) : std::vector<std::string>{old_record->name};
  names.front() = old_record->name;
  tell_naming(names, [old_record, new_record](EngineComponent* c, Cvar* cvar) {
    c->VariableResourceReplaced(cvar, old_record, new_record);
  });
}

std::vector<EngineComponent*> components_naming_resource(std::string_view name) {
  std::vector<EngineComponent*> found;
  const std::span<Cvar* const> holders = cvar_resource_holders(name);
  if (holders.empty()) {
    return found;
  }
  const PinIndex* index = current_index();
  const ComponentList* list = current_components();
  if (!index || !list) {
    return found;
  }
  std::vector<uint32_t> places;
  for (const Cvar* cvar : holders) {
    const EngineComponent* owner = cvar_tree_owner(cvar);
    auto place = owner ? index->places.find(owner) : index->places.end();
    if (place != index->places.end()) {
      places.push_back(place->second);
    }
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  found.reserve(places.size());
  for (uint32_t place : places) {
    found.push_back((*list)[place]);
  }
  return found;
}

void component_status_listener_add(ComponentStatusListener* listener) {
  if (listener) {
    graph_state().status_listeners.push_back(listener);
  }
}

void component_status_notify(EngineComponent* component, int32_t status, const std::string& text) {
  if (!component) {
    return;
  }
  for (ComponentStatusListener* listener : graph_state().status_listeners) {
    listener->OnComponentStatus(component->uuid, status, text);
  }
}

EngineComponent* component_find_by_pin(int32_t pin_id) {
  const PinEntry* entry = find_entry(pin_id);
  return (entry && entry->kind != PinKind::Component) ? entry->owner : nullptr;
}

OutputPin* output_pin_find(int32_t pin_id) {
  const PinEntry* entry = find_entry(pin_id);
  return entry ? entry->output : nullptr;
}

InputPin* input_pin_find(int32_t pin_id) {
  const PinEntry* entry = find_entry(pin_id);
  return entry ? entry->input : nullptr;
}

EngineComponent* component_find_by_id(int32_t id) {
  const PinEntry* entry = find_entry(id);
  return (entry && entry->kind == PinKind::Component) ? entry->owner : nullptr;
}

std::span<EngineComponent* const> component_type_list(int32_t type_index) {
  const PinIndex* index = current_index();
  if (!index) {
    return {};
  }
  auto it = index->by_type.find(type_index);
  return it == index->by_type.end() ? std::span<EngineComponent* const>()
                                    : std::span<EngineComponent* const>(it->second);
}

std::vector<OutputConsumer> output_consumers(int32_t output_pin_id) {
  std::vector<OutputConsumer> consumers;
  PlacedListings placed;
  placed_listings(output_pin_id, &placed);
  for (const PlacedListing& listing : placed) {
    consumers.insert(consumers.end(), listing.count, OutputConsumer{listing.component, listing.pin});
  }
  return consumers;
}

EngineComponent* component_scene_parent(const EngineComponent* component) {
  if (!component || !component->entity_output) {
    return nullptr;
  }
  // The first in list order: the listing of least place whose input is its
  // owner's "child" input.
  const PinEntry* found = nullptr;
  for (const OutputListing& listing : output_listings(component->entity_output->id)) {
    const PinEntry* entry = find_entry(listing.pin_id);
    if (entry && entry->child && entry->input == listing.pin && (!found || entry->position < found->position)) {
      found = entry;
    }
  }
  return found ? found->owner : nullptr;
}

void notify_output_consumers(int32_t output_pin_id) {
  if (output_listings(output_pin_id).empty()) {
    return;
  }
  ChangeState& change = graph_state().change;
  queue_consumers(change, output_pin_id);
  if (change.open) {
    return;  // told by the change being told, before its outermost call returns
  }
  const ChangeScope scope(change);
  tell_waiting(change);
}

std::span<const int32_t> notified_outputs(const EngineComponent* component, int32_t input_pin_id) {
  const ChangeState& change = graph_state().change;
  if (!component || change.telling != component || change.telling_pin != input_pin_id) {
    return {};
  }
  return change.telling_outputs;
}

void resolve_for_component(EngineComponent* component, const ComponentVariablesMap& variables, ResolutionLines* lines) {
  ResolutionLines own_lines;
  if (!lines) lines = &own_lines;
  if (!component || !begin_resolution(component, lines)) {
    return;
  }
  std::vector<WalkFrame> stack;
  stack.push_back({component, 0, 0});
  int32_t shown_pin = 0;  // the id of the input whose name shown_pin_name holds
  std::string shown_pin_name;
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    EngineComponent* c = frame.component;
    EngineComponent* next = nullptr;
    while (frame.pin < c->inputs.size()) {
      InputPin* pin = c->inputs[frame.pin];
      if (frame.connection >= pin->connections.size()) {
        ++frame.pin;
        frame.connection = 0;
        continue;
      }
      int32_t output_id = pin->connections[frame.connection++];
      if (lines->followed.take()) {
        // Cut once per input: a line is written for each of its connections.
        if (pin->id != shown_pin) {
          shown_pin = pin->id;
          shown_pin_name = text_shown(pin->name);
        }
        LOG_INFO("  Input <%s> required. ID:%d", shown_pin_name.c_str(), output_id);
      }
      EngineComponent* owner = component_find_by_pin(output_id);
      if (!owner) {
        if (lines->missing.take()) {
          LOG_WARN("    Missing dependency component");
        }
        continue;
      }
      if (owner->load_state == kComponentResolving) {
        report_resolution_cycle(c, owner);
        continue;
      }
      if (owner->load_state < kComponentResolving && begin_resolution(owner, lines)) {
        next = owner;
        break;
      }
    }
    if (next) {
      stack.push_back({next, 0, 0});
      continue;
    }
    stack.pop_back();
    finish_resolution(c, variables, lines);
  }
}

void process_engine_component(RenderPassRequestList* requests, EngineComponent* component, Timestep timestep,
                              int32_t stamp) {
  if (!component || component->frame_stamp == stamp) {
    return;
  }
  // Iterative depth-first walk: a long chain cannot exhaust the stack, and a
  // component already on the walk (walk stamp set, frame stamp not yet) is a cycle.
  std::vector<WalkFrame>& walk_stack = graph_state().walk_stack;
  const size_t base = walk_stack.size();
  component->walk_stamp = stamp;
  walk_stack.push_back({component, 0, 0});
  while (walk_stack.size() > base) {
    WalkFrame& frame = walk_stack.back();
    EngineComponent* c = frame.component;
    EngineComponent* next = nullptr;
    const auto& inputs = c->inputs;
    while (frame.pin < inputs.size()) {
      const InputPin* pin = inputs[frame.pin];
      if (frame.connection >= pin->connections.size()) {
        ++frame.pin;
        frame.connection = 0;
        continue;
      }
      const PinEntry* entry = find_entry(pin->connections[frame.connection++]);
      if (!entry || entry->kind == PinKind::Component) {
        continue;
      }
      EngineComponent* owner = entry->owner;
      if (owner->frame_stamp == stamp) {
        continue;
      }
      if (owner->walk_stamp == stamp) {
        report_update_cycle(c, owner);
        continue;
      }
      owner->walk_stamp = stamp;
      next = owner;
      break;
    }
    if (next) {
      walk_stack.push_back({next, 0, 0});
      continue;
    }
    walk_stack.pop_back();
    copy_exposed_parameters(c);
    if (component_kept_from_running(c)) {
      component_kept_status_notify(c);
    } else {
      const ComponentWorkMark mark(c);
      c->Process(requests, timestep);
    }
    c->frame_stamp = stamp;
  }
}

int32_t frame_stamp_advance() { return ++graph_state().stamp_counter; }
int32_t frame_stamp_current() { return graph_state().stamp_counter; }

void graph_update_pass(RenderPassRequestList* requests, Timestep timestep) {
  int32_t stamp = frame_stamp_advance();
  ComponentList* list = current_components();
  if (!list) {
    return;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    EngineComponent* c = (*list)[i];
    if (c && !c->SkipFrameUpdate()) {
      process_engine_component(requests, c, timestep, stamp);
    }
  }
}

EngineComponent* component_parent(EngineComponent* component) {
  if (!component || component->parent_id == 0) {
    return nullptr;
  }
  return component_find_by_id(component->parent_id);
}

std::vector<EngineComponent*> component_parent_chain(EngineComponent* component) {
  std::vector<EngineComponent*> chain;
  HashSet<EngineComponent*> seen{component};
  for (EngineComponent* p = component_parent(component); p; p = component_parent(p)) {
    if (!seen.insert(p).second) {
      if (!p->parent_cycle_reported) {
        p->parent_cycle_reported = true;
        LOG_ERROR("Parent cycle in graph: component %d <%s> is its own ancestor; the chain is cut there", p->id,
                  text_shown(p->name).c_str());
      }
      break;
    }
    chain.push_back(p);
  }
  return chain;
}

std::vector<EngineComponent*> component_downstream(EngineComponent* component) {
  std::vector<EngineComponent*> found;
  ComponentList* list = current_components();
  if (!component || !list) {
    return found;
  }
  // Each output's consumers in list order, each once.
  PlacedListings placed;
  auto consumers_of = [&placed](EngineComponent* c) {
    std::vector<EngineComponent*> next;
    for (OutputPin* out : c->outputs) {
      placed_listings(out->id, &placed);
      const EngineComponent* last = nullptr;
      for (const PlacedListing& entry : placed) {
        if (entry.component != last) {
          next.push_back(entry.component);
          last = entry.component;
        }
      }
    }
    return next;
  };
  HashSet<EngineComponent*> seen{component};
  std::deque<EngineComponent*> queue{component};
  while (!queue.empty()) {
    EngineComponent* c = queue.front();
    queue.pop_front();
    for (EngineComponent* consumer : consumers_of(c)) {
      if (seen.insert(consumer).second) {
        found.push_back(consumer);
        queue.push_back(consumer);
      }
    }
  }
  if (!found.empty()) {
    report_downstream_cycles(component, consumers_of);
  }
  return found;
}

void graph_structure_changed() { ++graph_state().structure_generation; }

uint64_t graph_structure_generation() { return graph_state().structure_generation; }
