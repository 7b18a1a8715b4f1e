#include "engine/api/work_marks.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

struct WorkMark {
  VkEvent begin = VK_NULL_HANDLE;
  VkEvent end = VK_NULL_HANDLE;
  WorkMarkOwner owner;  // its strings keep their storage from frame to frame
  bool ended = false;   // the end was recorded
};

struct SlotMarks {
  std::vector<WorkMark> marks;  // made on first need, reused
  uint32_t used = 0;
  // The marks begun and not yet ended on the host, innermost last: what is
  // recorded now is the last one's work.
  std::vector<uint32_t> open;
  // A project's text was recorded while no mark was open.
  bool unmarked_project_text = false;
};

// The events live on the device they were made on and go with it.
struct WorkMarkEvents : DeviceState {
  VkDevice device = VK_NULL_HANDLE;
  std::vector<SlotMarks> slots;
  bool full_reported = false;

  ~WorkMarkEvents() override {
    if (device == VK_NULL_HANDLE) return;
    // An event may still be set by work the device has not finished.
    if (grdWaitQueueDone("the work marks' end") != VK_SUCCESS) {
      LOG_ERROR("The work marks' events are left to the device, which still works");
      return;
    }
    for (SlotMarks& slot : slots) {
      for (WorkMark& mark : slot.marks) {
        vkDestroyEvent(device, mark.begin, nullptr);
        vkDestroyEvent(device, mark.end, nullptr);
      }
    }
  }
};

// Marks the device whose frame advance clears the entered slot's marks: a hook
// cannot be taken off a device, so it is installed once per device.
struct WorkMarksHooked : DeviceState {};

// The entered slot's work is done: its events go back to unset for its next frame.
void clear_entered_slot() {
  WorkMarkEvents* events = device_state_find<WorkMarkEvents>();
  if (!events) return;
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current;
  if (slot >= events->slots.size()) return;
  SlotMarks& marks = events->slots[slot];
  for (uint32_t i = 0; i < marks.used; ++i) {
    vkResetEvent(events->device, marks.marks[i].begin);
    vkResetEvent(events->device, marks.marks[i].end);
    marks.marks[i].ended = false;
  }
  marks.used = 0;
  marks.open.clear();
  marks.unmarked_project_text = false;
}

WorkMarkEvents* events_for_device() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE || ctx.command_ring.count == 0) return nullptr;
  if (!device_state_find<WorkMarksHooked>()) {
    if (!device_state<WorkMarksHooked>()) return nullptr;
    ctx.advance_hooks_after_reset.emplace_back(clear_entered_slot);
  }
  WorkMarkEvents* events = device_state<WorkMarkEvents>();
  if (events && events->device == VK_NULL_HANDLE) {
    events->device = ctx.vk_device();
    events->slots.resize(ctx.command_ring.count);
  }
  return events;
}

VkEvent make_event(VkDevice device, const std::string& name) {
  VkEventCreateInfo info{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  VkEvent event = VK_NULL_HANDLE;
  if (!VK_CHECK_RESULT(vkCreateEvent(device, &info, nullptr, &event))) return VK_NULL_HANDLE;
  grdSetDebugName(VK_OBJECT_TYPE_EVENT, event, name);
  return event;
}

// Sets the event on the device once everything recorded before it has finished:
// into the root's command buffer, through a plain context of its own (which ends
// an open dynamic rendering first, where events cannot be set). `after_work`
// puts an execution barrier from all the work before it to nothing after it in
// front of the event: a device on the CPU (lavapipe) sets an event as soon as
// its command thread reaches it, while the draws before it may still be
// rasterized, and only a barrier makes it finish them first; so the end of a mark
// whose work is a draw with nothing after it (a post effect's) would be seen set
// while the draw holds the device. On a GPU no later stage waits on the barrier.
bool record_set(VkEvent event, bool after_work) {
  if (!render_context_root()) return false;
  RenderContext ctx;
  if (!render_context_begin(&ctx)) return false;
  VkCommandBuffer cmd = render_context_command_buffer(&ctx);
  if (cmd != VK_NULL_HANDLE) {
    if (after_work) {
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                           0, nullptr, 0, nullptr);
    }
    vkCmdSetEvent(cmd, event, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  }
  render_context_end(&ctx);
  return cmd != VK_NULL_HANDLE;
}

bool is_set(VkDevice device, VkEvent event) { return vkGetEventStatus(device, event) == VK_EVENT_SET; }

}  // namespace

int32_t work_mark_begin(uint64_t uuid, std::string_view project, std::string_view node, std::string_view type) {
  if (!render_context_root()) return kNoWorkMark;
  WorkMarkEvents* events = events_for_device();
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current;
  if (!events || slot >= events->slots.size()) return kNoWorkMark;
  SlotMarks& marks = events->slots[slot];
  if (marks.used >= kWorkMarksPerSlot) {
    if (!events->full_reported) {
      events->full_reported = true;
      LOG_WARN("More than %u nodes' work in one frame: the work of node <%.*s> and later ones is not marked",
               kWorkMarksPerSlot, static_cast<int>(node.size()), node.data());
    }
    return kNoWorkMark;
  }
  if (marks.used == marks.marks.size()) {
    WorkMark made;
    const uint32_t index = marks.used;
    made.begin = make_event(events->device, fmt::format("WorkMark:{0}:{1}:Begin", slot, index));
    made.end = make_event(events->device, fmt::format("WorkMark:{0}:{1}:End", slot, index));
    if (made.begin == VK_NULL_HANDLE || made.end == VK_NULL_HANDLE) {
      if (made.begin != VK_NULL_HANDLE) vkDestroyEvent(events->device, made.begin, nullptr);
      if (made.end != VK_NULL_HANDLE) vkDestroyEvent(events->device, made.end, nullptr);
      return kNoWorkMark;
    }
    marks.marks.push_back(std::move(made));
  }
  WorkMark& mark = marks.marks[marks.used];
  if (!record_set(mark.begin, false)) return kNoWorkMark;
  mark.owner.uuid = uuid;
  mark.owner.project.assign(project);
  // A mark is set for every node's work in every frame: it keeps the name as a
  // label does, which is all a wait's message and the held-nodes file need.
  const LabelName shown = label_name(node);
  mark.owner.node.assign(shown.start);
  if (shown.cut) mark.owner.node += "...";
  mark.owner.type.assign(type);
  mark.owner.project_text = false;
  mark.ended = false;
  marks.open.push_back(marks.used);
  return static_cast<int32_t>(marks.used++);
}

void work_mark_end(int32_t mark) {
  if (mark < 0) return;
  WorkMarkEvents* events = device_state_find<WorkMarkEvents>();
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current;
  if (!events || slot >= events->slots.size()) return;
  SlotMarks& marks = events->slots[slot];
  if (static_cast<uint32_t>(mark) >= marks.used || marks.marks[mark].ended) return;
  marks.marks[mark].ended = record_set(marks.marks[mark].end, true);
  // Scopes end their marks innermost first, so this is the last one open; one
  // ended out of order is taken out where it is.
  const auto open = std::find(marks.open.rbegin(), marks.open.rend(), static_cast<uint32_t>(mark));
  if (open != marks.open.rend()) marks.open.erase(std::next(open).base());
}

void work_mark_runs_project_text() {
  // Made here too: a project's text recorded before any mark was begun must not
  // pass for the program's own work.
  WorkMarkEvents* events = events_for_device();
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current;
  if (!events || slot >= events->slots.size()) return;
  SlotMarks& marks = events->slots[slot];
  if (marks.open.empty()) {
    marks.unmarked_project_text = true;
  } else {
    marks.marks[marks.open.back()].owner.project_text = true;
  }
}

bool work_marks_unmarked_project_text() {
  const WorkMarkEvents* events = device_state_find<WorkMarkEvents>();
  if (!events) return false;
  return std::any_of(events->slots.begin(), events->slots.end(),
                     [](const SlotMarks& slot) { return slot.unmarked_project_text; });
}

std::optional<WorkMarkOwner> work_marks_held() {
  WorkMarkEvents* events = device_state_find<WorkMarkEvents>();
  if (!events || events->device == VK_NULL_HANDLE) return std::nullopt;
  // The device does the slots' work in the order it was submitted, and within a
  // slot the marks in the order they were recorded: of the marks begun and not
  // ended on the device, the last recorded is the innermost.
  const WorkMark* held = nullptr;
  for (const SlotMarks& slot : events->slots) {
    for (uint32_t i = 0; i < slot.used; ++i) {
      const WorkMark& mark = slot.marks[i];
      if (is_set(events->device, mark.begin) && !is_set(events->device, mark.end)) held = &mark;
    }
  }
  if (!held) return std::nullopt;
  return held->owner;
}

uint32_t work_marks_in_slot() {
  WorkMarkEvents* events = device_state_find<WorkMarkEvents>();
  const uint32_t slot = GFXAPI::GetDeviceContext().command_ring.current;
  return events && slot < events->slots.size() ? events->slots[slot].used : 0;
}
