#include "system/process_state.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace process_state_detail {
namespace {

// The owner: the made slots in the order they were made. The mutex guards the
// list and the making of a slot; a made slot is read through its key without it.
struct Owner {
  std::mutex mutex;
  std::vector<Key*> made;

  // At exit, whatever app_main or a test left made goes the same way.
  ~Owner() { process_state_release(); }
};

Owner& owner() {
  // The one static of the process's module state: it owns all the others.
  static Owner o;
  return o;
}

}  // namespace

void* make_slot(Key& key) {
  // The T is made unlocked: its constructor may ask for another state, which is
  // then made (and listed) first and so released after the T.
  void* made = key.make();
  Owner& o = owner();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (void* p = key.instance.load(std::memory_order_acquire)) {
    // Made meanwhile by another thread, or by the T's own constructor asking for
    // itself; keep that one.
    key.destroy(made);
    return p;
  }
  key.instance.store(made, std::memory_order_release);
  o.made.push_back(&key);
  return made;
}

void drop_slot(Key& key) {
  Owner& o = owner();
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    p = key.instance.exchange(nullptr, std::memory_order_acq_rel);
    if (!p) return;
    o.made.erase(std::remove(o.made.begin(), o.made.end(), &key), o.made.end());
  }
  key.destroy(p);
}

}  // namespace process_state_detail

void process_state_release() {
  using process_state_detail::Key;
  auto& o = process_state_detail::owner();
  for (;;) {
    Key* key = nullptr;
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(o.mutex);
      if (o.made.empty()) return;
      key = o.made.back();
      o.made.pop_back();
      p = key->instance.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Destroyed unlocked: a destructor may ask for (or make) other states.
    key->destroy(p);
  }
}

std::size_t process_state_count() {
  auto& o = process_state_detail::owner();
  std::lock_guard<std::mutex> lock(o.mutex);
  return o.made.size();
}
