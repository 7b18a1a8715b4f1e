// A device state that also goes with the process's module state.
//
// device_state_tied<T>() is device_state<T>() (engine/api/grd_context.h) for a T
// whose content must not outlive the process state it was made from: buffers or
// programs named by another module's tables, targets sized for the render size of
// the time. The T then goes with the device, or at the next process_state_release()
// (a fixture's reset), whichever comes first; after the device is gone the second
// finds nothing to do. Use it wherever the T is made.
#pragma once

#include "engine/api/grd_context.h"
#include "system/process_state.h"

template <class T>
struct DeviceStateTie {
  DeviceStateTie() = default;
  DeviceStateTie(const DeviceStateTie&) = delete;
  DeviceStateTie& operator=(const DeviceStateTie&) = delete;
  ~DeviceStateTie() { device_state_drop<T>(); }
};

template <class T>
T* device_state_tied() {
  process_state<DeviceStateTie<T>>();
  return device_state<T>();
}
