/*
 * Runs the per-frame life of a Vulkan device around one process-wide context: rings of command
 * pools, descriptor pools, slot fences and deletion lists turn together each frame. Command
 * buffers are taken from the current slot's pool, recorded, then submitted or submitted and waited
 * for. Advancing the frame puts a fence behind the leaving slot's work and waits for the entered
 * slot's fence before its pools are reset and its queued objects destroyed. The rings must
 * therefore be created before the first advance. Keyed device states and shutdown hooks share the
 * context and are torn down in reverse order of creation.
 */
#include "engine/api/grd_context.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include "engine/api/binding.h"
#include "engine/api/grd_buffer.h"
#include "system/log.h"
#include "system/vulkan/VulkanDevice.h"
#include "system/vulkan/device_wait.h"
#include "system/vulkan/vk_debug.h"

namespace {

// Linear memory for data that lives no longer than a frame. Allocation only moves `offset`
// forward; advancing the frame or shutting down sets it back to 0 while the block itself is kept.
struct FrameScratch {
  std::unique_ptr<uint8_t[]> block;
  uint64_t offset = 0;
  bool overflow_reported = false;
};

FrameScratch& scratch() {
  static FrameScratch& s = *new FrameScratch;  // never destroyed: the exit-time shutdown still uses it
  return s;
}

// Waits for a slot fence (a bounded wait naming the slot's work). A wait that gave
// up without ending the process (no end hook) keeps the slot's fence pending: its
// pools and objects may still be in use, so the caller must not reuse them.
bool wait_slot_fence(DeviceContext& ctx, uint32_t slot) {
  // A slot with no pending fence counts as done. The fences are created unsignalled, so waiting on
  // one that was never submitted would not end by itself.
  if (slot >= ctx.slot_fences.size() || !ctx.slot_fence_pending[slot]) {
    return true;
  }
  VkDevice device = ctx.vk_device();
  // The work names are filled slot by slot and may not reach this one yet, in which case the wait
  // gets an empty string.
  const std::string work = slot < ctx.slot_work.size() ? ctx.slot_work[slot] : std::string();
  const std::string what = fmt::format("frame slot {0}", slot);
  if (device_wait_fences(device, 1, &ctx.slot_fences[slot], work, what.c_str()) != DeviceWaitEnd::kDone) {
    return false;
  }
  VK_CHECK_RESULT(vkResetFences(device, 1, &ctx.slot_fences[slot]));
  // Cleared only after the reset, so a slot marked as not pending has an unsignalled fence that
  // can be submitted again.
  ctx.slot_fence_pending[slot] = 0;
  return true;
}

}  // namespace

// Gives the null handle while no device is set; the functions below use that as their test for "no
// device".
VkDevice DeviceContext::vk_device() const { return device ? device->logical_device : VK_NULL_HANDLE; }

namespace {

// Destroys the state at `index` after taking it out of the list, so that what its
// destructor reaches finds the list whole and without it.
void destroy_slot_at(DeviceContext& ctx, std::size_t index) {
  std::unique_ptr<DeviceState> state = std::move(ctx.device_states[index].state);
  ctx.device_states.erase(ctx.device_states.begin() + static_cast<std::ptrdiff_t>(index));
  state.reset();
}

// Destroys the newest states while they are newer than `hooks` shutdown hooks.
void destroy_states_newer_than(DeviceContext& ctx, std::size_t hooks) {
  // The back is read again on each turn because a state's destructor may itself change the list.
  // The loop stops at the first state that was made before the hook in question.
  while (!ctx.device_states.empty() && ctx.device_states.back().hooks_before >= hooks) {
    destroy_slot_at(ctx, ctx.device_states.size() - 1);
  }
}

}  // namespace

DeviceState* device_state_lookup(const void* key) {
  for (DeviceStateSlot& slot : GFXAPI::GetDeviceContext().device_states) {
    if (slot.key == key) {
      return slot.state.get();
    }
  }
  return nullptr;
}

// Finds or makes the state for a key. An existing state is returned even during a release, but a
// new one is refused then, or without a device, so callers must handle null.
DeviceState* device_state_make(const void* key, std::unique_ptr<DeviceState> (*make)()) {
  if (DeviceState* found = device_state_lookup(key)) {
    return found;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE || ctx.releasing_device_states) {
    return nullptr;
  }
  DeviceStateSlot slot;
  slot.key = key;
  // Counted before `make` runs: a hook that `make` itself registers counts as newer than this
  // state and runs while the state still exists.
  slot.hooks_before = ctx.shutdown_hooks.size();
  slot.state = make();
  DeviceState* state = slot.state.get();
  // Added only after `make` has returned, so states made inside it stand earlier in the list and
  // are destroyed later than the one that needed them.
  ctx.device_states.push_back(std::move(slot));
  return state;
}

void device_state_drop_key(const void* key) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  for (std::size_t i = 0; i < ctx.device_states.size(); ++i) {
    if (ctx.device_states[i].key == key) {
      destroy_slot_at(ctx, i);
      // The list has changed, and the destructor may have changed it further, so the loop must not
      // go on with its index. A key that is not found is ignored.
      return;
    }
  }
}

void device_lifetime_release() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // From here no new state can be made, so a hook or destructor cannot bring back what was just
  // destroyed. Lookups still find the states that are left.
  ctx.releasing_device_states = 1;
  // The hooks run from a local list, so one that registers another hook does not disturb the loop.
  // The newcomer lands in the emptied context list and is not run by this call.
  auto hooks = std::move(ctx.shutdown_hooks);
  ctx.shutdown_hooks.clear();
  // Undoes hooks and states in reverse. With hook A, then a state (`hooks_before` 1), then hook B:
  // at n = 2 the state stays and B runs; at n = 1 the state is destroyed and then A runs.
  for (std::size_t n = hooks.size(); n > 0; --n) {
    destroy_states_newer_than(ctx, n);
    hooks[n - 1]();
  }
  // Takes the states made before any hook was registered, whose count is 0.
  destroy_states_newer_than(ctx, 0);
  ctx.releasing_device_states = 0;
}

namespace GFXAPI {
DeviceContext& GetDeviceContext() {
  static DeviceContext& context = *new DeviceContext;  // never destroyed: the exit-time shutdown still uses it
  return context;
}
}  // namespace GFXAPI

// Needs both the instance and the device, and does nothing without them. An extension that is not
// enabled leaves its pointer null, which the debug name and label functions check before calling.
void grdLoadEntryPoints(DeviceContext& ctx) {
  VkDevice device = ctx.vk_device();
  if (!device || ctx.instance == VK_NULL_HANDLE) {
    return;
  }
  ctx.set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetInstanceProcAddr(ctx.instance, "vkSetDebugUtilsObjectNameEXT"));
  ctx.cmd_begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
      vkGetInstanceProcAddr(ctx.instance, "vkCmdBeginDebugUtilsLabelEXT"));
  ctx.cmd_end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
      vkGetInstanceProcAddr(ctx.instance, "vkCmdEndDebugUtilsLabelEXT"));
  ctx.cmd_insert_label = reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(
      vkGetInstanceProcAddr(ctx.instance, "vkCmdInsertDebugUtilsLabelEXT"));
  ctx.cmd_set_polygon_mode =
      reinterpret_cast<PFN_vkCmdSetPolygonModeEXT>(vkGetDeviceProcAddr(device, "vkCmdSetPolygonModeEXT"));
  // Cleared first, so that loading again for a device without shading rate support does not keep a
  // pointer from an earlier one.
  ctx.cmd_set_fragment_shading_rate = nullptr;
  if (ctx.fragment_shading_rate_supported) {
    ctx.cmd_set_fragment_shading_rate = reinterpret_cast<PFN_vkCmdSetFragmentShadingRateKHR>(
        vkGetDeviceProcAddr(device, "vkCmdSetFragmentShadingRateKHR"));
  }
  vk_debug_names_use(device, ctx.set_object_name);
  LOG_INFO("pfnSetDebugUtilsObjectNameEXT:%p", reinterpret_cast<void*>(ctx.set_object_name));
  LOG_INFO("pfnCmdDebugMarkerBegin:%p", reinterpret_cast<void*>(ctx.cmd_begin_label));
  LOG_INFO("pfnCmdDebugMarkerEnd:%p", reinterpret_cast<void*>(ctx.cmd_end_label));
  LOG_INFO("pfnCmdDebugMarkerInsert:%p", reinterpret_cast<void*>(ctx.cmd_insert_label));
  LOG_INFO("pfnCmdSetFragmentShadingRateKHR:%p", reinterpret_cast<void*>(ctx.cmd_set_fragment_shading_rate));
  ctx.debug_entry_points_loaded = 1;
}

// Does nothing without the entry point, a handle or a device, so creation code can name its
// objects unconditionally. The name only has to live through the call.
void grdSetObjectDebugName(VkObjectType type, uint64_t handle, const std::string& name) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (!ctx.set_object_name || handle == 0 || ctx.vk_device() == VK_NULL_HANDLE) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name.c_str();
  ctx.set_object_name(ctx.vk_device(), &info);
  ++ctx.debug_names_set;
}

void grdSetBufferDebugName(int32_t buffer_id, const std::string& name) {
  // A range of a shared buffer keeps its name in its record: the Vulkan buffer is
  // the shared one's.
  const GpuBufferRecord* record = gpu_buffer_record(buffer_id);
  if (record && record->buffer != VK_NULL_HANDLE && !record->range_block) {
    grdSetDebugName(VK_OBJECT_TYPE_BUFFER, record->buffer, name);
  }
}

void grdCreateTempDescriptorPools(DescriptorPoolRing& ring, uint32_t count) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  ring.pools.assign(count, VK_NULL_HANDLE);
  ring.count = count;
  ring.current = 0;
  // Storage images are in the pool too: the pipeline layouts bind them.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16384},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 65536},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16384},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 16384},
  };
  for (uint32_t i = 0; i < count; ++i) {
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Without the free-set flag, sets cannot be given back one by one; they all go when the frame
    // advance resets the whole pool.
    info.flags = 0;
    info.maxSets = 16384;
    info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    info.pPoolSizes = sizes;
    if (!VK_CHECK_RESULT(vkCreateDescriptorPool(ctx.vk_device(), &info, nullptr, &ring.pools[i]))) {
      // A failed pool stays in the ring as null, so the slot numbers do not shift. The frame
      // advance and the shutdown skip such entries.
      ring.pools[i] = VK_NULL_HANDLE;
      continue;
    }
    grdSetDebugName(VK_OBJECT_TYPE_DESCRIPTOR_POOL, ring.pools[i], "TempDescriptorPool");
  }
}

void grdCreateCommandPools(CommandPoolRing& ring, uint32_t count) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  ring.pools.assign(count, VK_NULL_HANDLE);
  ring.buffers.assign(count, {});
  ring.count = count;
  ring.current = 0;
  ring.next_index = 0;
  ring.pending = 0;
  for (uint32_t i = 0; i < count; ++i) {
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The per-buffer reset flag is what lets `grdFlushAndContinue` begin the same command buffer
    // again without resetting the pool, which other buffers of the frame share.
    info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = ctx.graphics_queue_family;
    if (!VK_CHECK_RESULT(vkCreateCommandPool(ctx.vk_device(), &info, nullptr, &ring.pools[i]))) {
      ring.pools[i] = VK_NULL_HANDLE;
      continue;
    }
    grdSetDebugName(VK_OBJECT_TYPE_COMMAND_POOL, ring.pools[i], fmt::format("CommandPool:{0}", i));
  }
}

void grdCreateFrameSlots(uint32_t count) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  scratch();  // made now, so it outlives an exit handler that shuts the device down
  ctx.deletion_slot.count = count;
  ctx.deletion_slot.current = 0;
  ctx.buffer_deletion_lists.assign(count, {});
  ctx.texture_deletion_lists.assign(count, {});
  ctx.slot_fences.assign(count, VK_NULL_HANDLE);
  // Tells whether a fence has been submitted and not yet waited for. It decides both whether to
  // wait for a slot and whether its fence may be submitted.
  ctx.slot_fence_pending.assign(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!VK_CHECK_RESULT(vkCreateFence(ctx.vk_device(), &info, nullptr, &ctx.slot_fences[i]))) {
      // Without its fence a slot cannot be reused safely: the process cannot go on.
      fatal_exit("Could not create the frame-slot fences", 1);
    }
    grdSetDebugName(VK_OBJECT_TYPE_FENCE, ctx.slot_fences[i], fmt::format("FrameSlotFence:{0}", i));
  }
}

// Hands out the next command buffer of the current slot, allocating only when the slot has run
// out. A pool reset keeps the buffers allocated: if a frame used three, the slot's next turn
// reuses those three and allocates from the fourth on.
VkCommandBuffer grdAcquireCommandBuffer() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  CommandPoolRing& ring = ctx.command_ring;
  if (ring.count == 0 || ring.pools[ring.current] == VK_NULL_HANDLE) {
    LOG_ERROR("No command pool for frame slot %u", ring.current);
    return VK_NULL_HANDLE;
  }
  auto& list = ring.buffers[ring.current];
  if (ring.next_index >= list.size()) {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = ring.pools[ring.current];
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!VK_CHECK_RESULT(vkAllocateCommandBuffers(ctx.vk_device(), &alloc, &cmd))) {
      return VK_NULL_HANDLE;
    }
    list.push_back(cmd);
    grdSetDebugName(VK_OBJECT_TYPE_COMMAND_BUFFER, cmd,
                    fmt::format("CommandBuffer:Frame {0}:Idx {1}", ring.current, ring.next_index));
  }
  // `pending` counts buffers handed out and not yet submitted. It rises only once a buffer is
  // certain, so a failed allocation leaves it unchanged.
  ++ring.pending;
  return list[ring.next_index++];
}

VkCommandBuffer grdBeginCommandBuffer() {
  VkCommandBuffer cmd = grdAcquireCommandBuffer();
  if (cmd == VK_NULL_HANDLE) {
    return VK_NULL_HANDLE;
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!VK_CHECK_RESULT(vkBeginCommandBuffer(cmd, &begin))) {
    // Takes back the count made by the acquire, since the caller gets nothing to submit.
    // `next_index` is not taken back, so this buffer is passed over until the slot comes round
    // again.
    --GFXAPI::GetDeviceContext().command_ring.pending;
    return VK_NULL_HANDLE;
  }
  return cmd;
}

VkResult grdSubmitCommandBuffer(VkCommandBuffer cmd) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (cmd == VK_NULL_HANDLE) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // Counted down before the end call, so a buffer that fails to end no longer counts as
  // outstanding. The test keeps the unsigned count from wrapping when a frame advance has already
  // set it to 0.
  if (ctx.command_ring.pending > 0) {
    --ctx.command_ring.pending;
  }
  VkResult r = vkEndCommandBuffer(cmd);
  if (!VK_CHECK_RESULT(r)) {
    return r;
  }
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // No fence here: the empty submission in `grdAdvanceFrame` signals the slot fence after all the
  // work queued before it, this buffer included.
  r = vkQueueSubmit(ctx.graphics_queue, 1, &submit, VK_NULL_HANDLE);
  if (VK_CHECK_RESULT(r) && ctx.command_observer) {
    ctx.command_observer(GpuCommandEvent::Submit, cmd, nullptr);
  }
  return r;
}

// Submits with a fence of its own and blocks until the device is done. Only `VK_SUCCESS` means the
// buffer has finished executing; after any other result it must not be recorded again.
VkResult grdSubmitCommandBufferWait(VkCommandBuffer cmd) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (cmd == VK_NULL_HANDLE) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (ctx.command_ring.pending > 0) {
    --ctx.command_ring.pending;
  }
  VkDevice device = ctx.vk_device();
  VkResult r = vkEndCommandBuffer(cmd);
  if (!VK_CHECK_RESULT(r)) {
    return r;
  }
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  r = vkCreateFence(device, &fence_info, nullptr, &fence);
  if (!VK_CHECK_RESULT(r)) {
    return r;
  }
  grdSetDebugName(VK_OBJECT_TYPE_FENCE, fence, "SubmitWaitFence");
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  r = vkQueueSubmit(ctx.graphics_queue, 1, &submit, fence);
  if (!VK_CHECK_RESULT(r)) {
    // The submission failed, so the device does not hold the fence and it can be destroyed at
    // once.
    vkDestroyFence(device, fence, nullptr);
    return r;
  }
  if (ctx.command_observer) {
    ctx.command_observer(GpuCommandEvent::Submit, cmd, nullptr);
  }
  const DeviceWaitEnd end = device_wait_fences(device, 1, &fence, std::string(), "a command buffer waited on");
  if (end != DeviceWaitEnd::kDone) {
    // The fence may still be signalled later; destroying it now would be invalid.
    LOG_ERROR("Command buffer not waited for to its end (%s); its fence is kept", device_wait_end_name(end));
    return end == DeviceWaitEnd::kLost ? VK_ERROR_DEVICE_LOST : VK_TIMEOUT;
  }
  vkDestroyFence(device, fence, nullptr);
  return VK_SUCCESS;
}

// Waits for everything submitted to the graphics queue and turns the outcome into a `VkResult`. A
// wait that was stopped or ran over its limit becomes `VK_TIMEOUT`, meaning the work may still be
// running.
VkResult grdWaitQueueDone(const char* what) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const DeviceWaitEnd end = device_wait_queue(ctx.vk_device(), ctx.graphics_queue, std::string(), what);
  switch (end) {
    case DeviceWaitEnd::kDone: return VK_SUCCESS;
    case DeviceWaitEnd::kLost: return VK_ERROR_DEVICE_LOST;
    case DeviceWaitEnd::kFailed: return VK_ERROR_UNKNOWN;
    case DeviceWaitEnd::kStopped:
    case DeviceWaitEnd::kOverLimit: break;
  }
  return VK_TIMEOUT;
}

void grdAdvanceFrame() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE || ctx.command_ring.count == 0) {
    return;
  }
  if (ctx.command_ring.pending > 0) {
    LOG_WARN("Advancing the frame with %u command buffer(s) not submitted", ctx.command_ring.pending);
    // Reset so that the new frame starts its own count and the warning is not repeated for the
    // same buffers.
    ctx.command_ring.pending = 0;
  }

  // Mark the end of the leaving slot's work; then make sure the entered slot's work is done.
  const uint32_t leaving = ctx.command_ring.current;
  // The fence is still pending if an earlier advance gave up on the entered slot. It is not
  // submitted a second time then, because Vulkan forbids submitting a fence that is already in
  // use.
  if (leaving < ctx.slot_fences.size() && !ctx.slot_fence_pending[leaving]) {
    if (leaving < ctx.slot_work.size()) {
      ctx.slot_work[leaving] = device_wait_work();
    }
    if (VK_CHECK_RESULT(vkQueueSubmit(ctx.graphics_queue, 0, nullptr, ctx.slot_fences[leaving]))) {
      ctx.slot_fence_pending[leaving] = 1;
    } else {
      // Without the marker nothing tells when the slot is free: wait for the queue now.
      grdWaitQueueDone("the frame slot without its fence");
    }
  }
  // With 3 slots, leaving slot 2 enters (2 + 1) % 3 = 0. With a single slot it enters the one it
  // just left, so each advance waits for the frame just submitted.
  const uint32_t entering = (leaving + 1) % ctx.command_ring.count;
  if (!wait_slot_fence(ctx, entering)) {
    // The slot's work is not done and the wait gave up (only without an end hook,
    // as in the GPU layer's tests): its pools and objects stay as they are.
    LOG_ERROR("Frame slot %u is still in use on the device; the frame does not advance", entering);
    return;
  }

  DescriptorPoolRing& dring = ctx.descriptor_ring;
  // This ring keeps its own index and count. The fence wait above covers the pool entered here as
  // long as the ring has at least as many pools as the command ring has slots.
  if (dring.count > 0) {
    dring.current = (dring.current + 1) % dring.count;
    if (dring.pools[dring.current] != VK_NULL_HANDLE) {
      VK_CHECK_RESULT(vkResetDescriptorPool(ctx.vk_device(), dring.pools[dring.current], 0));
    }
  }

  CommandPoolRing& cring = ctx.command_ring;
  // Starts again at the slot's first command buffer. This must go with the pool reset below, which
  // makes the buffers recordable again.
  cring.next_index = 0;
  cring.current = entering;
  if (cring.pools[cring.current] != VK_NULL_HANDLE) {
    VK_CHECK_RESULT(vkResetCommandPool(ctx.vk_device(), cring.pools[cring.current], 0));
  }

  // These hooks run with the entered slot's pools already reset, but before its queued buffers and
  // textures are destroyed.
  for (auto& hook : ctx.advance_hooks_after_reset) {
    hook();
  }

  DeletionSlot& del = ctx.deletion_slot;
  // Queued objects wait one full turn of the ring, so the device has finished with them. As with
  // the descriptor pools, this needs at least as many deletion slots as command slots.
  if (del.count > 0) {
    del.current = (del.current + 1) % del.count;
    // Moved out before the loop: an id queued while these are destroyed goes into the emptied list
    // and waits for the next turn, instead of changing the list being walked.
    auto buffers = std::move(ctx.buffer_deletion_lists[del.current]);
    ctx.buffer_deletion_lists[del.current].clear();
    for (int32_t id : buffers) {
      gpu_buffer_destroy_now(id);
    }
    auto textures = std::move(ctx.texture_deletion_lists[del.current]);
    ctx.texture_deletion_lists[del.current].clear();
    if (!textures.empty()) {
      // Textures are destroyed through a function pointer that may be unset. The ids have already
      // left the list, so without it they are only reported.
      if (ctx.texture_destroy_now) {
        for (int32_t id : textures) {
          ctx.texture_destroy_now(id);
        }
      } else {
        LOG_ERROR("%zu released texture(s) but no texture module to destroy them", textures.size());
      }
    }
  }

  ctx.editor_textures.clear();
  binding_frame_end();
  gpu_buffer_rings_advance();
  // From here all pointers given out by `frame_scratch_alloc` are stale, since the next
  // allocations write over the same bytes.
  scratch().offset = 0;
  scratch().overflow_reported = false;

  // These hooks already see the new frame's buffer rings and empty scratch memory, while
  // `frames_advanced` still holds the old count.
  for (auto& hook : ctx.advance_hooks_after_rings) {
    hook();
  }
  ++ctx.frames_advanced;
}

void grdDebugLabelBegin(VkCommandBuffer cmd, const char* name) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // The observer hears of the label even where the debug extension is missing, so it does not
  // depend on the entry points. Each begin needs an end on the same command buffer or a later one
  // of the queue.
  if (cmd != VK_NULL_HANDLE && ctx.command_observer) {
    ctx.command_observer(GpuCommandEvent::LabelBegin, cmd, name);
  }
  if (!ctx.cmd_begin_label || cmd == VK_NULL_HANDLE) {
    return;
  }
  VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  label.pLabelName = name;
  label.color[0] = label.color[1] = label.color[2] = label.color[3] = 1.0f;
  ctx.cmd_begin_label(cmd, &label);
}

void grdDebugLabelEnd(VkCommandBuffer cmd) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (cmd != VK_NULL_HANDLE && ctx.command_observer) {
    ctx.command_observer(GpuCommandEvent::LabelEnd, cmd, nullptr);
  }
  if (ctx.cmd_end_label && cmd != VK_NULL_HANDLE) {
    ctx.cmd_end_label(cmd);
  }
}

// Returns memory valid until the next frame advance or shutdown, or null when the request does not
// fit. The contents are not cleared between frames, so callers must write before they read.
void* frame_scratch_alloc(uint64_t size) {
  FrameScratch& s = scratch();
  if (!s.block) {
    s.block = std::make_unique<uint8_t[]>(kFrameScratchSize);
  }
  // Compared with the space left rather than as `offset + size`, which could wrap for a huge size;
  // `offset` never passes the capacity, so the subtraction cannot. With 10 bytes left, a request
  // for 20 fails and changes nothing, and one for 10 still fits.
  if (size > kFrameScratchSize - s.offset) {
    if (!s.overflow_reported) {
      LOG_ERROR("Frame scratch memory exhausted: %llu of %llu bytes used, %llu more asked",
                static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(kFrameScratchSize),
                static_cast<unsigned long long>(size));
      // Limits the error to one per frame; the frame advance clears the flag.
      s.overflow_reported = true;
    }
    return nullptr;
  }
  void* p = s.block.get() + s.offset;
  s.offset += size;
  return p;
}

uint64_t frame_scratch_used() { return scratch().offset; }

namespace {
GpuRecordingProvider& recording_provider() {
  static GpuRecordingProvider provider = nullptr;
  return provider;
}
}  // namespace

void grdSetRecordingProvider(GpuRecordingProvider provider) { recording_provider() = provider; }

// Asks the provider for a recording already under way and begins a fresh command buffer if there
// is none. `cmd` can be null when that begin fails.
GpuRecording grdRecordingBegin() {
  GpuRecording rec;
  if (GpuRecordingProvider provider = recording_provider(); provider && provider(&rec)) {
    rec.borrowed = 1;
    return rec;
  }
  // A provider that declined may still have written to the record, so it starts clean here.
  rec = GpuRecording{};
  rec.cmd = grdBeginCommandBuffer();
  return rec;
}

// A borrowed recording is only let go, because its owner submits it; an owned one is submitted
// here. Clearing `cmd` makes a second call harmless.
void grdRecordingEnd(GpuRecording& rec) {
  if (rec.borrowed) {
    rec.cmd = VK_NULL_HANDLE;
    return;
  }
  if (rec.cmd != VK_NULL_HANDLE) {
    grdSubmitCommandBuffer(rec.cmd);
    rec.cmd = VK_NULL_HANDLE;
  }
}

// Submits what is recorded so far, waits for the queue and returns a command buffer in the
// recording state. Callers must go on with the returned handle, which can differ from `cmd` or be
// null.
VkCommandBuffer grdFlushAndContinue(VkCommandBuffer cmd, const char* what) {
  // Stays false if the wait gave up, since the buffer may then still be executing and must not be
  // begun again.
  const bool done = cmd != VK_NULL_HANDLE && grdSubmitCommandBufferWait(cmd) == VK_SUCCESS;
  grdWaitQueueDone(what);
  LOG_WARN("GPUFlushAndWaitIdle!");
  if (done) {
    // The pools allow a command buffer to be reset on its own, and a begin resets it:
    // the handle its holders keep goes on.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VK_CHECK_RESULT(vkBeginCommandBuffer(cmd, &begin))) {
      // The submit counted this buffer down; recording it again makes it outstanding once more.
      ++GFXAPI::GetDeviceContext().command_ring.pending;
      return cmd;
    }
  }
  if (cmd != VK_NULL_HANDLE) {
    LOG_ERROR("The command buffer flushed for %s cannot be recorded again; the work goes on on another one", what);
  }
  return grdBeginCommandBuffer();
}

void grdRecordingFlush(GpuRecording& rec) {
  // A recording that brings its own flush leaves the work to that function, so its owner can keep
  // track of a changed command buffer.
  if (rec.flush) {
    rec.cmd = rec.flush();
    return;
  }
  rec.cmd = grdFlushAndContinue(rec.cmd, "a recording flushed");
}

void grd_context_shutdown() {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // Whatever state is left (a shutdown without the device set-up) goes first,
  // newest first, while the names and the device are still there.
  ctx.releasing_device_states = 1;
  destroy_states_newer_than(ctx, 0);
  // Turns object naming off only after the states are destroyed, because their destructors may
  // still use names.
  vk_debug_names_use(VK_NULL_HANDLE, nullptr);
  VkDevice device = ctx.vk_device();
  if (device != VK_NULL_HANDLE && grdWaitQueueDone("the device context's end") != VK_SUCCESS) {
    LOG_ERROR("The frame slots are left to the device, which still works");
    // Nothing is destroyed while the device may still use it. The context keeps its handles, and
    // the release flag stays set, so no new device states are made.
    return;
  }
  if (device != VK_NULL_HANDLE) {
    for (VkDescriptorPool pool : ctx.descriptor_ring.pools) {
      if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
    for (VkCommandPool pool : ctx.command_ring.pools) {
      // Destroying a pool also frees the command buffers allocated from it, so the lists in the
      // ring need no freeing of their own.
      if (pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, pool, nullptr);
    }
    for (VkFence fence : ctx.slot_fences) {
      if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
    }
  }
  // Resets the whole context, the device pointer, hooks and release flag included. It has to come
  // after the loops above, which read their handles from it.
  ctx = DeviceContext{};
  scratch().offset = 0;
  scratch().overflow_reported = false;
}
