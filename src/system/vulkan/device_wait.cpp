#include "system/vulkan/device_wait.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "system/event_log.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/vk_debug.h"

namespace {

// Short enough that an interrupt or a close is seen at once, long enough that
// the slices cost nothing next to the work waited on.
constexpr uint64_t kSliceNs = 100ull * 1000 * 1000;

struct DeviceWaitState {
  DeviceWaitRules rules;
  DeviceWaitHooks hooks;
  std::string work;
  DeviceWaitLongest longest;
  bool abandoned = false;
};

DeviceWaitState& state() { return process_state<DeviceWaitState>(); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string work_or_default(const std::string& work) {
  return work.empty() ? std::string("work submitted outside a frame") : work;
}

// The work waited on, and whose work holds it when that is known.
std::string work_held_by(const std::string& work, const std::string& by) {
  return by.empty() ? work_or_default(work) : work_or_default(work) + ", in the work of " + by;
}

// Gives up: the shell's end hook normally ends the process here.
DeviceWaitEnd give_up(DeviceWaitEnd how, const std::string& work, const char* what, double seconds,
                      const DeviceWaitHolder& holder = {}) {
  const std::string message = device_wait_message(how, work, what, seconds, state().rules, holder);
  const bool failure = device_wait_end_is_failure(how, holder);
  if (void (*end)(DeviceWaitEnd, const std::string&, bool) = state().hooks.end) {
    end(how, message, failure);
  } else if (failure) {
    LOG_ERROR("%s", message.c_str());
  } else {
    LOG_INFO("%s", message.c_str());
  }
  return how;
}

// Whose work holds the device and what it runs, where the shell's hook can tell.
DeviceWaitHolder held_by(double waited) {
  DeviceWaitHolder (*hook)(double) = state().hooks.held_by;
  return hook ? hook(waited) : DeviceWaitHolder{};
}

// Whose work holds the device when a wait gives up: as it is now, where the
// device tells; else as the report found it.
DeviceWaitHolder end_holder(const DeviceWaitHolder& reported, double waited) {
  DeviceWaitHolder now = held_by(waited);
  if (now.by.empty() && now.work == DeviceHeldWork::kUnknown) return reported;
  return now;
}

}  // namespace

const char* device_wait_end_name(DeviceWaitEnd end) {
  switch (end) {
    case DeviceWaitEnd::kDone: return "done";
    case DeviceWaitEnd::kStopped: return "stopped";
    case DeviceWaitEnd::kOverLimit: return "over the limit";
    case DeviceWaitEnd::kLost: return "device lost";
    case DeviceWaitEnd::kFailed: return "failed";
  }
  return "unknown";
}

DeviceWaitRules& device_wait_rules() { return state().rules; }

DeviceWaitHooks& device_wait_hooks() { return state().hooks; }

void device_wait_abandon() { state().abandoned = true; }

bool device_wait_abandoned() { return state().abandoned; }

void device_wait_set_work(std::string description) { state().work = std::move(description); }

const std::string& device_wait_work() { return state().work; }

const DeviceWaitLongest& device_wait_longest() { return state().longest; }

bool device_wait_end_is_failure(DeviceWaitEnd how, const DeviceWaitHolder& holder) {
  return how != DeviceWaitEnd::kStopped || holder.work != DeviceHeldWork::kOwnShaders;
}

std::string device_wait_report(const std::string& work, const char* what, double seconds, const DeviceWaitRules& rules,
                               const DeviceWaitHolder& holder) {
  const std::string then = rules.limit_seconds > 0.0
                               ? fmt::format("the run ends at {0:.0f} s, or on Ctrl+C", rules.limit_seconds)
                               : std::string("Ctrl+C or closing the window ends the program after its saves");
  // What the work runs tells a frame that is only slow from one that may never
  // end: the program's own shaders do bounded work, a project's text need not.
  std::string kind;
  switch (holder.work) {
    case DeviceHeldWork::kOwnShaders:
      kind =
          "; a slow frame, not a hang: the work the device is in runs only the program's own shaders, which end "
          "however long they take";
      break;
    case DeviceHeldWork::kProjectText:
      kind =
          "; the work the device is in runs a stage made from the project's text, which may hold the device for "
          "good";
      break;
    case DeviceHeldWork::kUnknown:
      break;
  }
  return fmt::format("The program waits on the device for {0} ({1}): {2:.0f} s so far{3}; {4}",
                     work_held_by(work, holder.by), what, seconds, kind, then);
}

std::string device_wait_message(DeviceWaitEnd how, const std::string& work, const char* what, double seconds,
                                const DeviceWaitRules& rules, const DeviceWaitHolder& holder) {
  const std::string on = work_held_by(work, holder.by);
  switch (how) {
    case DeviceWaitEnd::kStopped:
      if (!device_wait_end_is_failure(how, holder)) {
        return fmt::format(
            "Ended as asked during a slow frame: the device still works on {0} ({1}, {2:.1f} s) in the program's own "
            "shaders, which the end does not wait for",
            on, what, seconds);
      }
      return fmt::format("Ended while the device still works on {0} ({1}, {2:.1f} s): the program does not wait for it",
                         on, what, seconds);
    case DeviceWaitEnd::kOverLimit:
      return fmt::format("The device's work on {0} passed the limit of {1:.0f} s for a frame ({2}): the run ends", on,
                         rules.limit_seconds, what);
    case DeviceWaitEnd::kLost:
      return fmt::format("The device was lost (ERROR_DEVICE_LOST) while it worked on {0} ({1}): the run ends", on,
                         what);
    case DeviceWaitEnd::kDone:
    case DeviceWaitEnd::kFailed: break;
  }
  return fmt::format("The wait on the device for {0} ({1}) ended: {2}", on, what, device_wait_end_name(how));
}

DeviceWaitEnd device_wait_fences(VkDevice device, uint32_t count, const VkFence* fences, const std::string& work,
                                 const char* what) {
  if (device == VK_NULL_HANDLE || count == 0) {
    return DeviceWaitEnd::kDone;
  }
  DeviceWaitState& s = state();
  // A copy: the work the shell names may change while this wait runs (a hook
  // that saves may render nothing, but it may set a new description).
  const std::string on = work.empty() ? s.work : work;
  const Clock::time_point start = Clock::now();
  bool reported = false;
  bool watched = false;  // the held watch was called in this wait
  // Whose work holds the device and what it runs, asked at the report and again
  // at the end (the device may have moved on to other work).
  DeviceWaitHolder holder;
  std::optional<Clock::time_point> stop_seen;
  for (;;) {
    const VkResult r = vkWaitForFences(device, count, fences, VK_TRUE, s.abandoned ? 0 : kSliceNs);
    if (r == VK_TIMEOUT && s.abandoned) {
      return DeviceWaitEnd::kStopped;
    }
    const double waited = seconds_since(start);
    if (r == VK_SUCCESS) {
      if (waited > s.longest.seconds) {
        s.longest = DeviceWaitLongest{waited, work_or_default(on)};
      }
      if (reported) {
        LOG_WARN("The device finished %s after %.1f s (%s)", work_held_by(on, holder.by).c_str(), waited, what);
        EventLog::AddLogLine("The device took %.0f s for %s", waited, work_held_by(on, holder.by).c_str());
        if (void (*released)() = s.hooks.held_released) released();
      }
      return DeviceWaitEnd::kDone;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
      return give_up(DeviceWaitEnd::kLost, on, what, waited);
    }
    if (r != VK_TIMEOUT) {
      VK_CHECK_RESULT(r);
      LOG_ERROR("The wait on the device for %s (%s) failed: %s", work_or_default(on).c_str(), what,
                vk_result_name(r));
      return DeviceWaitEnd::kFailed;
    }
    if (void (*watch)(double, bool) = s.hooks.held_watch) watch(waited, !watched);
    watched = true;
    const DeviceWaitRules& rules = s.rules;
    if (!reported && waited >= rules.report_seconds) {
      reported = true;
      holder = held_by(waited);
      const std::string report = device_wait_report(on, what, waited, rules, holder);
      // A slow frame is no warning: its work ends.
      if (holder.work == DeviceHeldWork::kOwnShaders) {
        LOG_INFO("%s", report.c_str());
      } else {
        LOG_WARN("%s", report.c_str());
      }
    }
    if (rules.limit_seconds > 0.0 && waited >= rules.limit_seconds) {
      return give_up(DeviceWaitEnd::kOverLimit, on, what, waited, end_holder(holder, waited));
    }
    if (stop_seen) {
      if (seconds_since(*stop_seen) >= rules.stop_grace_seconds) {
        return give_up(DeviceWaitEnd::kStopped, on, what, waited, end_holder(holder, waited));
      }
    } else if (s.hooks.stop_requested && s.hooks.stop_requested(waited)) {
      stop_seen = Clock::now();
    }
  }
}

DeviceWaitEnd device_wait_queue(VkDevice device, VkQueue queue, const std::string& work, const char* what) {
  if (device == VK_NULL_HANDLE || queue == VK_NULL_HANDLE) {
    return DeviceWaitEnd::kDone;
  }
  VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  VkResult r = vkCreateFence(device, &info, nullptr, &fence);
  if (r == VK_SUCCESS) {
    vk_debug_name(VK_OBJECT_TYPE_FENCE, fence, "DeviceWait:QueueDone");
    // No batch: the fence is signalled once everything submitted before is done.
    r = vkQueueSubmit(queue, 0, nullptr, fence);
    if (r != VK_SUCCESS) {
      vkDestroyFence(device, fence, nullptr);
      fence = VK_NULL_HANDLE;
    }
  }
  if (r == VK_ERROR_DEVICE_LOST) {
    return give_up(DeviceWaitEnd::kLost, work.empty() ? state().work : work, what, 0.0);
  }
  if (r != VK_SUCCESS) {
    VK_CHECK_RESULT(r);
    LOG_ERROR("No fence could be put behind the queue's work for %s (%s): %s", work_or_default(work).c_str(), what,
              vk_result_name(r));
    return DeviceWaitEnd::kFailed;
  }
  const DeviceWaitEnd end = device_wait_fences(device, 1, &fence, work, what);
  if (end == DeviceWaitEnd::kDone || end == DeviceWaitEnd::kLost) {
    vkDestroyFence(device, fence, nullptr);
  }
  return end;
}
