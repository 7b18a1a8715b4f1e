// An input pin's connection list, and the one door through which every change of
// it goes. The list is read like a vector of output ids; it is changed only by
// the calls below, which keep one index for the whole process: for every output
// id, the input pins that list it. That index is the graph's one answer to "who
// consumes this output" (graph_manager.h orders it by the current list), kept
// current by every change, so a load, a frame and the editor's hands use it alike
// and no caller can leave it stale. A pin leaves the index when it is destroyed.
//
// The calls change the list and nothing else: no sorting, no callbacks. The
// editor's rules are component_connect_from_editor and
// component_disconnect_from_editor (component.h), the file's the graph loader's.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct InputPin;

class PinConnections {
 public:
  using value_type = int32_t;
  using const_iterator = std::vector<int32_t>::const_iterator;
  using iterator = const_iterator;

  PinConnections() = default;
  PinConnections(const PinConnections&) = delete;
  PinConnections& operator=(const PinConnections&) = delete;

  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  int32_t front() const { return ids_.front(); }
  int32_t back() const { return ids_.back(); }
  int32_t operator[](size_t i) const { return ids_[i]; }
  const std::vector<int32_t>& ids() const { return ids_; }
  operator const std::vector<int32_t>&() const { return ids_; }  // NOLINT: read as the vector it is
  friend bool operator==(const PinConnections& a, const std::vector<int32_t>& b) { return a.ids_ == b; }
  friend bool operator==(const PinConnections& a, const PinConnections& b) { return a.ids_ == b.ids_; }

 private:
  friend struct PinConnectionsDoor;
  std::vector<int32_t> ids_;
};

// The list becomes `ids`, in that order (an id may be listed more than once).
void input_connections_set(InputPin* pin, std::vector<int32_t> ids);
// Appends the id, listed already or not.
void input_connection_append(InputPin* pin, int32_t id);
// Removes every listing of the id; true when there was one.
bool input_connection_remove(InputPin* pin, int32_t id);
// Removes every listing of an id that `drop` takes, keeping the order of the
// others; true when one went.
bool input_connections_remove_if(InputPin* pin, const std::function<bool(int32_t)>& drop);
// Takes the pin out of the index (its destructor calls it); the list stays.
void input_connections_forget(InputPin* pin);

// One input that lists an output (with its id, so that a look-up by id need not
// read the pin), and how many times it lists it.
struct OutputListing {
  InputPin* pin = nullptr;
  int32_t pin_id = 0;
  uint32_t count = 0;
};
// The inputs, of any component of any project, that list the output, in no
// particular order; valid until the next change of a connection.
std::span<const OutputListing> output_listings(int32_t output_id);
// A number that changes with every change of a connection list.
uint64_t connections_generation();
