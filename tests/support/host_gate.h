// Holding the device in a piece of recorded work, as a text whose loop runs for
// hours would, without such a text: the device waits on an event only the host
// sets, so everything recorded after the wait is held until the host lets it go.
// The work marks (engine/api/work_marks.h) then name whose work the device is
// in, as they do while a real text holds it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/work_marks.h"
#include "support/gpu_test_env.h"
#include "support/thread_time.h"

namespace gputest {

// An event the host sets: the device, waiting on it, holds everything recorded
// after the wait until the host lets it go (also when a check fails first: the
// gate opens as it goes).
class HostGate {
 public:
  HostGate() {
    VkEventCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    vkCreateEvent(device(), &info, nullptr, &event_);
    grdSetDebugName(VK_OBJECT_TYPE_EVENT, event_, "HostGate");
  }
  ~HostGate() {
    open();
    wait_idle();
    vkDestroyEvent(device(), event_, nullptr);
  }
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // Records the wait into the command buffer the current work records into (the
  // root's, when one is registered).
  void hold() {
    RenderContext wait;
    if (!render_context_begin(&wait)) {
      ADD_FAILURE() << "no command buffer for the gate's wait";
      return;
    }
    vkCmdWaitEvents(render_context_command_buffer(&wait), 1, &event_, VK_PIPELINE_STAGE_HOST_BIT,
                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
    render_context_end(&wait);
  }
  void open() { vkSetEvent(device(), event_); }

 private:
  static VkDevice device() { return GFXAPI::GetDeviceContext().vk_device(); }
  VkEvent event_ = VK_NULL_HANDLE;
};

// The mark the device is held in once it has reached it: the device runs the
// work before on its own time and passes through the marks of that work (a
// dispatch takes a while on the software driver, an empty mark a moment under
// the sanitizers), so a mark is taken once it has been seen alone for a
// second (a thread of the driver descheduled that long inside a mark of the
// work before is past what a loaded machine does). None after the limit,
// stretched by a scale above 1 as every wait for what comes
// (support/thread_time.h).
inline std::optional<WorkMarkOwner> held_mark_within(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + testenv::stretched_wait(limit);
  std::optional<WorkMarkOwner> seen;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::optional<WorkMarkOwner> held = work_marks_held();
    const auto now = std::chrono::steady_clock::now();
    if (!held || !seen || held->uuid != seen->uuid) {
      seen = held;
      since = now;
    } else if (now - since >= std::chrono::seconds(1)) {
      return held;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace gputest
