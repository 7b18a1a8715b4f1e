// Every wait of the program on its device goes through here, so that none is
// without end or without a word.
//
// A wait is a wait on fences in slices of a tenth of a second. Between slices it
// looks at what the program was asked (an interrupt, the window's close: the
// shell's stop hook says) and at the time it has waited:
// - past `report_seconds` it logs once what it waits on: the work the shell said
//   the device was given (the project and the frame), the wait's own name and,
//   where the device can tell, whose work holds it and whether that work is a
//   slow frame (the program's own shaders, which end) or a project's text, which
//   may not; when the work then finishes, that is logged too (with the time),
//   and put in the event log;
// - past `limit_seconds` (0: no limit, the editor's rule) it gives up: the run
//   cannot go on without that work;
// - asked to stop while the device still works, it gives the work
//   `stop_grace_seconds` to finish (a frame that is merely slow then ends the
//   normal way) and gives up after that;
// - a lost device (VK_ERROR_DEVICE_LOST) gives up at once.
// Giving up calls the shell's end hook, which saves what can be saved without
// the device and ends the process; without one (tests of the lower layers) the
// wait returns how it ended and the caller keeps whatever the device may still
// use.
//
// A queue cannot be waited on with a bound (vkQueueWaitIdle and vkDeviceWaitIdle
// have none): device_wait_queue submits a fence behind the work queued so far
// and waits on it instead.
//
// Main thread, except where a function says otherwise.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

// How a wait on the device ended.
enum class DeviceWaitEnd {
  kDone,       // the fences are signalled
  kStopped,    // an interrupt or a close came and the work did not finish within the grace
  kOverLimit,  // the work took longer than the limit
  kLost,       // the device was lost
  kFailed,     // the wait itself failed (logged with its result)
};
const char* device_wait_end_name(DeviceWaitEnd end);

// The rules every wait follows; the shell sets them once per run from its mode.
struct DeviceWaitRules {
  double report_seconds = 15.0;
  double limit_seconds = 0.0;  // 0: wait on
  double stop_grace_seconds = 5.0;
};
DeviceWaitRules& device_wait_rules();

// What the work that holds the device runs, as far as the device can tell.
enum class DeviceHeldWork {
  kUnknown,      // it cannot tell
  kOwnShaders,   // only the program's own shaders, whose work is bounded: it ends (a slow frame)
  kProjectText,  // a stage made from a project's text, which may hold the device for good
};

// Whose work holds the device and what it runs.
struct DeviceWaitHolder {
  // "node <Slow> (TextureGeneratorCustom) of project <p>"; empty when no node's
  // work holds it, or the device cannot tell.
  std::string by;
  DeviceHeldWork work = DeviceHeldWork::kUnknown;
};

// What the shell installs. `stop_requested` is asked between slices with the
// time waited so far (it may poll the window system); `end` is called once a
// wait gives up, with how, a message naming the work and whether that end is a
// failure, and normally does not return. The one end that is no failure is a
// stop asked while the device only works on the program's own shaders (a close
// or Ctrl+C during a slow frame): the program ends as asked.
//
// `held_by` says, when a wait passes its report time and when it gives up, whose
// work holds the device and what it runs, where the device can tell, with the
// time waited so far; the log line and the end's message name the work and say
// a slow frame of the program's own shaders as one, not as a hang. `held_watch`
// is called between every two slices of a wait with the time waited so far and
// whether it is the wait's first call (the shell follows whose work holds the
// device, and for how long). `held_released` is called when a wait that was
// reported ends with its work done after all.
struct DeviceWaitHooks {
  bool (*stop_requested)(double waited_seconds) = nullptr;
  void (*end)(DeviceWaitEnd how, const std::string& message, bool failure) = nullptr;
  DeviceWaitHolder (*held_by)(double waited_seconds) = nullptr;
  void (*held_watch)(double waited_seconds, bool first) = nullptr;
  void (*held_released)() = nullptr;
};
DeviceWaitHooks& device_wait_hooks();

// From now on no wait waits: a fence not signalled at the first look gives up
// (kStopped) without calling the end hook. The end hook calls it before its
// saves, which may record device work of their own (an upload) that nothing
// will wait for.
void device_wait_abandon();
bool device_wait_abandoned();

// What the device is being given now ("project <finale> at timeline frame 3500
// (35.00 s)"); the frame driver sets it before each project's frame. Waits on
// work submitted earlier name what was current when it was submitted (the frame
// slots keep it).
void device_wait_set_work(std::string description);
const std::string& device_wait_work();

// The longest wait of the run so far and what it waited on (for the log at the
// end of a run, and for sizing the limit).
struct DeviceWaitLongest {
  double seconds = 0.0;
  std::string work;
};
const DeviceWaitLongest& device_wait_longest();

// Waits until every fence is signalled, by the rules above. `work` names what
// the fences stand for (empty: device_wait_work()), `what` the wait ("the frame
// slot", "a one-shot command buffer").
DeviceWaitEnd device_wait_fences(VkDevice device, uint32_t count, const VkFence* fences, const std::string& work,
                                 const char* what);
// Waits until the queue has done everything submitted to it so far: a fence of
// its own is submitted on the queue with no work and waited on. A fence that is
// not signalled when the wait gives up is left to the device (never destroyed
// under it).
DeviceWaitEnd device_wait_queue(VkDevice device, VkQueue queue, const std::string& work, const char* what);

// The message a wait that gave up passes to the end hook (exposed for tests).
// `holder` is whose work holds the device: a stop during the program's own
// shaders alone is said as the end asked for, not as a failure.
std::string device_wait_message(DeviceWaitEnd how, const std::string& work, const char* what, double seconds,
                                const DeviceWaitRules& rules, const DeviceWaitHolder& holder = {});
// Whether the end hook is told that end as a failure: every end but a stop asked
// while the device works on the program's own shaders alone.
bool device_wait_end_is_failure(DeviceWaitEnd how, const DeviceWaitHolder& holder);
// The line a wait logs once it passes the report time, `seconds` into it.
std::string device_wait_report(const std::string& work, const char* what, double seconds, const DeviceWaitRules& rules,
                               const DeviceWaitHolder& holder);
