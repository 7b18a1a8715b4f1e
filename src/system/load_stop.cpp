/*
 * Keeps one hook in process-wide state and asks it afresh on every call.
 */
#include "system/load_stop.h"

#include "system/process_state.h"

namespace {

struct LoadStopState {
  LoadStopHook hook = nullptr;
};

}  // namespace

LoadStopHook& load_stop_hook() { return process_state<LoadStopState>().hook; }

bool load_stop_requested() {
  const LoadStopHook hook = load_stop_hook();
  return hook && hook();
}
