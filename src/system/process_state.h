// The process's module state: one owner with one typed slot per module.
//
// A module keeps what lives as long as the process in one struct of its own and
// reaches it only through process_state<T>(): the T is made (value-initialised) on
// first ask and lives until process_state_release(). The release destroys every
// slot, newest first, so a state made later (which may use one made earlier in its
// destructor) goes before the states it used. A slot made while the release runs
// (a destructor asking for a state already gone) is destroyed in the same call.
//
// The end of app_main releases it; so does every test fixture's tear-down, which
// puts every module back to its start without a list of per-module reset hooks.
// GPU objects belong in device_state<T>() (engine/api/grd_context.h), which lives
// as long as one device.
//
// Threads: lookups of a made state are lock-free and may come from any thread; a
// state is made under a lock. The release runs on the main thread while no other
// thread uses module state (the task scheduler's workers are a module's state too).
#pragma once

#include <atomic>
#include <cstddef>

namespace process_state_detail {

// One per type: where its state lives while it is made.
struct Key {
  std::atomic<void*> instance{nullptr};
  void* (*make)() = nullptr;
  void (*destroy)(void*) = nullptr;
};

template <class T>
void* make() {
  return new T{};
}
template <class T>
void destroy(void* p) {
  delete static_cast<T*>(p);
}
template <class T>
inline Key key{nullptr, &make<T>, &destroy<T>};

// Makes the key's state unless another thread just did; returns it.
void* make_slot(Key& key);
void drop_slot(Key& key);

}  // namespace process_state_detail

template <class T>
T& process_state() {
  auto& key = process_state_detail::key<T>;
  void* p = key.instance.load(std::memory_order_acquire);
  if (!p) p = process_state_detail::make_slot(key);
  return *static_cast<T*>(p);
}

// The T if it is made, null otherwise (never makes one: for code that runs at
// shutdown and must not bring a state back).
template <class T>
T* process_state_find() {
  return static_cast<T*>(process_state_detail::key<T>.instance.load(std::memory_order_acquire));
}

// Destroys the T now, if it is made; the next process_state<T>() makes a new one.
template <class T>
void process_state_drop() {
  process_state_detail::drop_slot(process_state_detail::key<T>);
}

// Destroys every made state, newest first. Safe to call again.
void process_state_release();

// How many states are made (for tests of the release).
std::size_t process_state_count();
