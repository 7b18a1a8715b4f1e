// The GPU layer's device context: the Vulkan handles of the device set-up and the
// three frame slots used in rotation (temporary descriptor pools, command pools with
// their command buffers, deletion lists and one fence each).
//
// A frame slot is reused only after the GPU finished everything submitted while it
// was current: grdAdvanceFrame signals the leaving slot's fence with an empty
// submission (which completes after all earlier work on the queue) and waits on the
// fence of the slot it enters before resetting that slot's pools and destroying the
// objects released in it. Every wait here is bounded (system/vulkan/device_wait.h)
// and names the work it waits on.
//
// Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

struct VulkanDevice;
struct GpuAllocator;

inline constexpr uint32_t kFrameSlotCount = 3;

struct DescriptorPoolRing {
  std::vector<VkDescriptorPool> pools;
  uint32_t current = 0;
  uint32_t count = 0;
};

struct CommandPoolRing {
  std::vector<VkCommandPool> pools;
  std::vector<std::vector<VkCommandBuffer>> buffers;  // per slot, every buffer allocated so far
  uint32_t current = 0;
  uint32_t count = 0;
  uint32_t next_index = 0;  // command buffers handed out in the current frame
  uint32_t pending = 0;     // handed out and not yet submitted
};

// What a command observer is told (see DeviceContext::command_observer).
enum class GpuCommandEvent : int32_t {
  LabelBegin = 0,  // a debug label region begun on the command buffer (with its name)
  LabelEnd = 1,    // the innermost region of the command buffer ended
  Submit = 2,      // the command buffer went to the queue
};
using GpuCommandObserver = void (*)(GpuCommandEvent event, VkCommandBuffer cmd, const char* name);

// Base of what a module keeps for as long as one device lives (see device_state).
// The destructor frees the object's Vulkan objects; it runs while the device is
// still there.
struct DeviceState {
  virtual ~DeviceState() = default;
};

// One module's device state, with the place it takes among the shutdown hooks.
struct DeviceStateSlot {
  const void* key = nullptr;       // one per type (device_state_key<T>)
  std::size_t hooks_before = 0;    // shutdown hooks installed before the state was made
  std::unique_ptr<DeviceState> state;
};

struct DeletionSlot {
  uint32_t current = 0;
  uint32_t count = 0;
};

struct DeviceContext {
  float conservative_overestimation_size = 0.0f;
  float conservative_overestimation_granularity = 0.0f;
  uint8_t fragment_shading_rate_supported = 0;
  uint32_t shading_rate_texel_width = 0;
  uint64_t timestamp_period = 0;  // nanoseconds per tick, truncated
  uint8_t debug_entry_points_loaded = 0;
  VulkanDevice* device = nullptr;
  GpuAllocator* allocator = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  uint32_t graphics_queue_family = 0xFFFFFFFFu;
  VkQueue graphics_queue = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  VkDeviceSize max_storage_buffer_range = 0;
  uint32_t max_image_dimension_2d = 0;
  VkDeviceSize device_local_heap_bytes = 0;  // the largest device-local memory heap
  uint8_t buffer_device_address = 0;  // the bufferDeviceAddress feature is enabled

  DescriptorPoolRing descriptor_ring;
  CommandPoolRing command_ring;
  std::vector<std::vector<int32_t>> buffer_deletion_lists;
  std::vector<std::vector<int32_t>> texture_deletion_lists;
  DeletionSlot deletion_slot;
  std::unordered_set<int32_t> editor_textures;  // textures the editor shows this frame

  // One fence per slot, signalled when the work submitted from it has finished,
  // and what that work was (the device wait's description when the slot was left).
  std::vector<VkFence> slot_fences;
  std::vector<uint8_t> slot_fence_pending;
  std::vector<std::string> slot_work;
  uint64_t frames_advanced = 0;

  // Extension entry points; each may be null (then the feature does nothing).
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT cmd_begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT cmd_end_label = nullptr;
  PFN_vkCmdInsertDebugUtilsLabelEXT cmd_insert_label = nullptr;
  PFN_vkCmdSetPolygonModeEXT cmd_set_polygon_mode = nullptr;
  PFN_vkCmdSetFragmentShadingRateKHR cmd_set_fragment_shading_rate = nullptr;
  uint64_t debug_names_set = 0;  // how many names were given (diagnostics, tests)
  // Diagnostics and tests: told of every debug label region begun or ended on a
  // command buffer (whether or not the label extension is there) and of every
  // command buffer the layer submits. Null: nobody is told.
  GpuCommandObserver command_observer = nullptr;

  // Modules above this layer plug in here: the texture module destroys released
  // textures; the profiler reads back after the slot reset; the GPU-side allocator
  // resets its frame counters after the rings moved; shutdown hooks run (newest
  // first) before the buffers and pools are destroyed.
  void (*texture_destroy_now)(int32_t id) = nullptr;
  std::vector<std::function<void()>> advance_hooks_after_reset;
  std::vector<std::function<void()>> advance_hooks_after_rings;
  std::vector<std::function<void()>> shutdown_hooks;
  // The modules' device state, oldest first. Destroyed together with the shutdown
  // hooks, newest first across both lists (see device_lifetime_release).
  std::vector<DeviceStateSlot> device_states;
  uint8_t releasing_device_states = 0;  // no state is made while they are destroyed

  VkDevice vk_device() const;
};

namespace GFXAPI {
// The one device context of the process.
DeviceContext& GetDeviceContext();
}  // namespace GFXAPI

// Loads the extension entry points (debug names, labels, polygon mode, shading rate)
// and logs them. Called by the device set-up once the device exists.
void grdLoadEntryPoints(DeviceContext& ctx);

// Set-up of the slots (the device set-up calls these once, count = kFrameSlotCount).
void grdCreateTempDescriptorPools(DescriptorPoolRing& ring, uint32_t count);
void grdCreateCommandPools(CommandPoolRing& ring, uint32_t count);
void grdCreateFrameSlots(uint32_t count);  // deletion lists and slot fences

// The next command buffer of the current slot (allocated and named on first need).
VkCommandBuffer grdAcquireCommandBuffer();
// Acquire and begin for one-time submission. Null when that failed.
VkCommandBuffer grdBeginCommandBuffer();
// End and submit without fence or semaphores.
VkResult grdSubmitCommandBuffer(VkCommandBuffer cmd);
// End, submit with a new fence and wait for it (a bounded wait: device_wait.h).
VkResult grdSubmitCommandBufferWait(VkCommandBuffer cmd);
// Waits until the graphics queue has done everything submitted so far (a bounded
// wait on a fence put behind it, in place of vkDeviceWaitIdle). VK_SUCCESS when it
// has, else why not (VK_TIMEOUT when the wait gave up).
VkResult grdWaitQueueDone(const char* what);

// Debug names (nothing while the entry point is absent).
void grdSetObjectDebugName(VkObjectType type, uint64_t handle, const std::string& name);
template <typename Handle>
void grdSetDebugName(VkObjectType type, Handle handle, const std::string& name) {
  grdSetObjectDebugName(type, reinterpret_cast<uint64_t>(handle), name);
}
void grdSetBufferDebugName(int32_t buffer_id, const std::string& name);

// Moves every rotating resource to the next frame slot (after each present).
void grdAdvanceFrame();

// Debug regions on a command buffer (VK_EXT_debug_utils labels; nothing without them).
void grdDebugLabelBegin(VkCommandBuffer cmd, const char* name);
void grdDebugLabelEnd(VkCommandBuffer cmd);

// Per-frame CPU memory that outlives its caller's call (inline constant data and the
// like). 64,000,000 bytes per frame, reset by grdAdvanceFrame. Null (and a logged
// error) when a frame asks for more than that.
void* frame_scratch_alloc(uint64_t size);
uint64_t frame_scratch_used();
inline constexpr uint64_t kFrameScratchSize = 64000000;

// A command buffer being recorded for plain work (uploads, fills, copies). The render
// context supplies one over the frame's root command buffer; without it the buffer
// module uses grdRecordingBegin / grdRecordingEnd around its own work.
//
// The frame's root command buffer has one owner (the root render context) and many
// borrowers: passes, debug regions and recordings far down the stack hold its handle
// while they record. So nothing below a borrower ends it for good or hands out
// another in its place: uploads never flush (grd_buffer.h), and the one flush there
// is, for read-backs that must see their results at once, submits the command
// buffer, waits until the device has run it and begins the same handle again
// (grdFlushAndContinue). Every holder's handle stays one it may record into; debug
// regions open across the flush end on the same handle, and a queue keeps them
// paired across its submissions. What the flush loses is the command buffer's bound
// state (pipeline, descriptor sets, dynamic rendering), which the render contexts
// set again at their next draw or dispatch.
struct GpuRecording {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  // Submits what `cmd` holds, waits until the GPU has finished it and returns the
  // command buffer to go on with (the same handle, see above). Empty:
  // grdRecordingFlush does it itself.
  std::function<VkCommandBuffer()> flush;
  // The command buffer belongs to someone else (the frame's root recording):
  // grdRecordingEnd leaves it open for its owner to submit.
  uint8_t borrowed = 0;
};
// The render context installs a provider: while the frame has a root recording it
// fills `rec` with a borrowed recording over the root's command buffer and returns
// true; otherwise false, and grdRecordingBegin records on a command buffer of its own.
using GpuRecordingProvider = bool (*)(GpuRecording* rec);
void grdSetRecordingProvider(GpuRecordingProvider provider);
// A recording into the frame's root command buffer when there is one, else on a fresh
// command buffer of the current slot (cmd null on failure).
GpuRecording grdRecordingBegin();
// Submits the recording's command buffer (no wait) and clears it; a borrowed one is
// only cleared (its owner submits it).
void grdRecordingEnd(GpuRecording& rec);
// Submits and waits, waits for the queue to be done, logs "GPUFlushAndWaitIdle!" and
// continues the recording on the same command buffer (grdFlushAndContinue).
void grdRecordingFlush(GpuRecording& rec);
// Ends and submits `cmd` (when not null), waits until it and the queue are done, logs
// "GPUFlushAndWaitIdle!" and returns `cmd` begun again for one-time submission. Only
// when the wait gave up, or the command buffer cannot begin again, is a new command
// buffer returned (logged with `what`; null when none can be had): the old one may
// still be in use then.
VkCommandBuffer grdFlushAndContinue(VkCommandBuffer cmd, const char* what);

// ----- Device state: objects a module keeps for as long as the device lives
//
// device_state<T>() returns the current device's T, made (default-constructed) on
// first ask; null when there is no device or while the device's state is being
// destroyed. device_state_find<T>() never makes one. device_state_drop<T>() destroys
// the T now (a module's test reset). The device shutdown destroys them all, newest
// first, interleaved with the shutdown hooks by when each was made, before the
// buffers and pools go.
template <class T>
const void* device_state_key() {
  static const char key = 0;
  return &key;
}
DeviceState* device_state_lookup(const void* key);
DeviceState* device_state_make(const void* key, std::unique_ptr<DeviceState> (*make)());
void device_state_drop_key(const void* key);

template <class T>
T* device_state_find() {
  return static_cast<T*>(device_state_lookup(device_state_key<T>()));
}
template <class T>
T* device_state() {
  return static_cast<T*>(device_state_make(
      device_state_key<T>(), []() -> std::unique_ptr<DeviceState> { return std::make_unique<T>(); }));
}
template <class T>
void device_state_drop() {
  device_state_drop_key(device_state_key<T>());
}

// Runs the shutdown hooks and destroys the device state, newest first across both:
// a state made after n hooks were installed goes before hook n-1 and after any hook
// installed later. The device set-up calls it at shutdown, while the device exists.
void device_lifetime_release();

// Destroys the slots' Vulkan objects and empties the context (after the shutdown
// hooks and the buffer registry). Safe on an empty context. Used at exit and as the
// test reset hook of this module.
void grd_context_shutdown();
