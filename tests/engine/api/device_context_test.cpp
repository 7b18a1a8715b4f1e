/*
 * Tests the Vulkan device context on a live device: the three frame slots with their command
 * buffer, descriptor and buffer rings, deferred deletion, frame scratch memory, recordings and
 * per-device state. The cases share one global context, so the fixture first brings it to slot 0,
 * and several cases put back a hook or pointer they changed. Most of them turn on grdAdvanceFrame,
 * which moves the rings on together and, on re-entering a slot, waits for that slot's GPU work and
 * destroys what was released in it. Three advances are therefore one full turn, the distance many
 * of the expectations are measured in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "support/gpu_test_env.h"
#include "system/vulkan/VulkanDevice.h"
#include "engine/api/vk_setup.h"

namespace {

class DeviceContextTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // Start every case in slot 0 of a quiet frame.
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    // With three slots this takes two advances at most.
    while (ctx.command_ring.current != 0) {
      grdAdvanceFrame();
    }
    // Reaching slot 0 is not enough, because an earlier case may have left releases queued in any
    // slot. A full turn re-enters all three, empties their lists and ends in slot 0 again.
    gputest::advance_frames(3);
  }
};

// The rings each keep their own current index, so they could drift apart; the case checks that
// they stay equal through a whole turn.
TEST_F(DeviceContextTest, ThreeSlotsAdvanceTogetherAndWrapAround) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  EXPECT_EQ(ctx.command_ring.count, kFrameSlotCount);
  EXPECT_EQ(ctx.descriptor_ring.count, kFrameSlotCount);
  EXPECT_EQ(ctx.deletion_slot.count, kFrameSlotCount);
  EXPECT_EQ(ctx.slot_fences.size(), kFrameSlotCount);
  for (auto pool : ctx.descriptor_ring.pools) EXPECT_NE(pool, VK_NULL_HANDLE);
  for (auto pool : ctx.command_ring.pools) EXPECT_NE(pool, VK_NULL_HANDLE);

  // Four steps expect slots 0, 1, 2 and 0 again; the last one proves the wrap.
  for (uint32_t step = 0; step <= 3; ++step) {
    const uint32_t slot = step % 3;
    EXPECT_EQ(ctx.command_ring.current, slot) << "step " << step;
    EXPECT_EQ(ctx.descriptor_ring.current, slot) << "step " << step;
    EXPECT_EQ(ctx.deletion_slot.current, slot) << "step " << step;
    for (GpuRingKind kind : {GpuRingKind::kConstant, GpuRingKind::kStorage, GpuRingKind::kIndirect,
                             GpuRingKind::kStaging}) {
      EXPECT_EQ(gpu_buffer_ring(kind).current, slot) << "step " << step;
    }
    // Work in every frame, so every slot's fence is used.
    GpuRecording rec = grdRecordingBegin();
    ASSERT_NE(rec.cmd, VK_NULL_HANDLE);
    grdRecordingEnd(rec);
    grdAdvanceFrame();
  }
}

// A slot's command buffers form a list with a cursor: begin hands out the next one and allocates
// only at the end of the list, and coming back to the slot rewinds the cursor.
TEST_F(DeviceContextTest, CommandBuffersAreAllocatedOnFirstNeedAndReusedInOrder) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const uint64_t names_before = ctx.debug_names_set;
  // Earlier cases may have left buffers in slot 0, so the counts are relative. If had is 1, three
  // begins reuse one buffer and allocate two.
  const std::size_t had = ctx.command_ring.buffers[0].size();
  std::vector<VkCommandBuffer> first;
  for (std::size_t i = 0; i < had + 2; ++i) {
    first.push_back(grdBeginCommandBuffer());
    ASSERT_NE(first.back(), VK_NULL_HANDLE);
  }
  EXPECT_EQ(ctx.command_ring.next_index, had + 2);
  EXPECT_EQ(ctx.command_ring.buffers[0].size(), had + 2);
  // The counter moves only when the naming entry point was loaded, so the check depends on it.
  if (ctx.set_object_name) {
    EXPECT_EQ(ctx.debug_names_set, names_before + 2);  // the two new ones were named
  }
  for (VkCommandBuffer cmd : first) {
    EXPECT_EQ(grdSubmitCommandBuffer(cmd), VK_SUCCESS);
  }
  // Begun buffers count as pending until they are submitted, so one submit per begin brings this
  // to zero.
  EXPECT_EQ(ctx.command_ring.pending, 0u);

  gputest::advance_frames(3);  // back in slot 0, its pool reset
  const uint64_t names_again = ctx.debug_names_set;
  for (std::size_t i = 0; i < had + 2; ++i) {
    VkCommandBuffer cmd = grdBeginCommandBuffer();
    EXPECT_EQ(cmd, first[i]) << "index " << i;  // same buffers, same order
    // Here each buffer is submitted before the next begin, unlike the first round. The sequence
    // still matches, so submitting does not make a buffer available again within the frame.
    grdSubmitCommandBuffer(cmd);
  }
  EXPECT_EQ(ctx.command_ring.buffers[0].size(), had + 2);
  EXPECT_EQ(ctx.debug_names_set, names_again);  // nothing new allocated
}

// A release only queues the buffer in the current slot. From slot 0 the advances enter 1, 2 and 0,
// and only the last of these destroys it.
TEST_F(DeviceContextTest, ReleasedBufferLivesUntilTheThirdAdvance) {
  GpuBuffer* buffer = gpu_buffer_create_storage("released", 1024);
  // Read before the release; afterwards the test looks the record up by id and leaves the handle
  // alone.
  const int32_t id = buffer->id;
  ASSERT_NE(id, 0);
  gpu_buffer_release(buffer);
  EXPECT_NE(gpu_buffer_record(id), nullptr);
  grdAdvanceFrame();
  EXPECT_NE(gpu_buffer_record(id), nullptr);
  grdAdvanceFrame();
  EXPECT_NE(gpu_buffer_record(id), nullptr) << "destroyed after two advances";
  grdAdvanceFrame();
  EXPECT_EQ(gpu_buffer_record(id), nullptr) << "still alive after the third advance";
}

TEST_F(DeviceContextTest, SlotIsNotReusedWhileTheGpuStillWorksOnIt) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  VkDevice device = ctx.vk_device();
  if (!vulkan_setup_state().timeline_semaphores) {
    GTEST_SKIP() << "the device has no timeline semaphores";
  }

  // A timeline semaphore the host signals later holds the GPU inside slot 0's work.
  VkSemaphoreTypeCreateInfo type{};
  // The initial value stays 0 from the braces, so a wait for value 1 blocks until the host signals
  // it.
  type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  info.pNext = &type;
  VkSemaphore gate = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(device, &info, nullptr, &gate), VK_SUCCESS);

  GpuBuffer* buffer = gpu_buffer_create_storage("busy", 4096);
  const int32_t id = buffer->id;
  VkCommandBuffer cmd = grdBeginCommandBuffer();
  ASSERT_NE(cmd, VK_NULL_HANDLE);
  vkCmdFillBuffer(cmd, gpu_buffer_record(id)->buffer, 0, 4096, 7u);
  ASSERT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
  const uint64_t wait_value = 1;
  VkTimelineSemaphoreSubmitInfo timeline{};
  timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
  timeline.waitSemaphoreValueCount = 1;
  timeline.pWaitSemaphoreValues = &wait_value;
  // Waiting at all stages keeps the fill itself from starting before the gate opens.
  VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.pNext = &timeline;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &gate;
  submit.pWaitDstStageMask = &stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // Submitted directly in order to attach the semaphore wait. No fence is passed, so the blocking
  // checked below has to come from grdAdvanceFrame itself.
  ASSERT_EQ(vkQueueSubmit(ctx.graphics_queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  --ctx.command_ring.pending;  // submitted by hand
  gpu_buffer_release(buffer);

  // These enter slots 1 and 2, which the gated work does not belong to, so they must return while
  // the gate is closed.
  grdAdvanceFrame();
  grdAdvanceFrame();
  EXPECT_NE(gpu_buffer_record(id), nullptr);

  // The third advance re-enters slot 0: it must wait for the gate.
  std::atomic<bool> done{false};
  // Runs on its own thread because the call is expected to block, and this thread has to open the
  // gate.
  std::thread third([&] {
    grdAdvanceFrame();
    done = true;
  });
  // Gives a wrong advance time to finish and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "slot 0 was reused while its work was still waiting";
  VkSemaphoreSignalInfo signal{};
  signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
  signal.semaphore = gate;
  signal.value = 1;
  ASSERT_EQ(vkSignalSemaphore(device, &signal), VK_SUCCESS);
  // After the join the advance is complete, so the flag and the buffer record can be checked
  // without a race.
  third.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(gpu_buffer_record(id), nullptr);
  // A semaphore must not be destroyed while a submission that uses it is still pending.
  vkDeviceWaitIdle(device);
  vkDestroySemaphore(device, gate, nullptr);
}

TEST_F(DeviceContextTest, SubmitWaitReturnsAfterTheGpuFinished) {
  GpuBuffer* staging = gpu_buffer_create_staging("wait-target", 65536);
  GpuBufferRecord* record = gpu_buffer_record(staging->id);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->mapped, nullptr);
  // Cleared first, so old memory contents cannot pass for the fill.
  std::memset(record->mapped, 0, 65536);
  VkCommandBuffer cmd = grdBeginCommandBuffer();
  vkCmdFillBuffer(cmd, record->buffer, 0, 65536, 0x01020304u);
  // Waiting for the submission does not by itself make the transfer's writes visible to the host;
  // this barrier does.
  VkMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0,
                       nullptr);
  ASSERT_EQ(grdSubmitCommandBufferWait(cmd), VK_SUCCESS);
  const auto* words = static_cast<const uint32_t*>(record->mapped);
  EXPECT_EQ(words[0], 0x01020304u);
  // 65536 bytes are 16384 words, so this is the last one and shows the fill ran to the end.
  EXPECT_EQ(words[16383], 0x01020304u);
  gpu_buffer_release(staging);
}

TEST_F(DeviceContextTest, WithoutTheNameEntryPointEverythingWorksUnnamed) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // The context outlives this case, so the pointer is kept and restored at the end for the cases
  // that follow.
  PFN_vkSetDebugUtilsObjectNameEXT saved = ctx.set_object_name;
  ctx.set_object_name = nullptr;
  const uint64_t names = ctx.debug_names_set;
  GpuBuffer* b = gpu_buffer_create_storage("unnamed", 256);
  EXPECT_NE(b->id, 0);
  // A local ring that the context does not own, which is why the test destroys its pool by hand.
  DescriptorPoolRing ring;
  grdCreateTempDescriptorPools(ring, 1);
  EXPECT_NE(ring.pools[0], VK_NULL_HANDLE);
  EXPECT_EQ(ctx.debug_names_set, names);
  EXPECT_EQ(gpu_buffer_record(b->id)->name, "unnamed");  // the record keeps its name all the same
  vkDestroyDescriptorPool(ctx.vk_device(), ring.pools[0], nullptr);
  gpu_buffer_release(b);
  ctx.set_object_name = saved;
}

TEST_F(DeviceContextTest, DeletionListsCollectReleasesOfTheCurrentSlot) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  GpuBuffer* a = gpu_buffer_create_storage("a", 256);
  const int32_t id_a = a->id;
  gpu_buffer_release(a);
  grdAdvanceFrame();
  GpuBuffer* b = gpu_buffer_create_storage("b", 256);
  const int32_t id_b = b->id;
  gpu_buffer_release(b);
  // Comparing the whole list works only because the full turn in SetUp left it empty.
  EXPECT_EQ(ctx.buffer_deletion_lists[0], std::vector<int32_t>{id_a});
  EXPECT_EQ(ctx.buffer_deletion_lists[1], std::vector<int32_t>{id_b});
  gpu_buffer_release(nullptr);  // nothing
  GpuBuffer* empty = new GpuBuffer;  // id 0: nothing queued
  gpu_buffer_release(empty);
  EXPECT_EQ(ctx.buffer_deletion_lists[1].size(), 1u);
  // From slot 1 the advances enter 2, 0 and 1, so a goes on the second and b on the third.
  gputest::advance_frames(3);
  EXPECT_EQ(gpu_buffer_record(id_a), nullptr);
  EXPECT_EQ(gpu_buffer_record(id_b), nullptr);
}

TEST_F(DeviceContextTest, TexturesReleasedInASlotGoToTheTextureModule) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // Static so that the lambda below can use it without a capture; cleared because it keeps its
  // contents if the test is repeated in one process.
  static std::vector<int32_t> destroyed;
  destroyed.clear();
  ctx.texture_destroy_now = [](int32_t id) { destroyed.push_back(id); };
  // The ids are pushed straight into the list and need no real textures, since the callback only
  // records them.
  ctx.texture_deletion_lists[ctx.deletion_slot.current].push_back(41);
  ctx.texture_deletion_lists[ctx.deletion_slot.current].push_back(42);
  ctx.editor_textures.insert(5);
  gputest::advance_frames(2);
  EXPECT_TRUE(destroyed.empty());
  // This set does not wait for its slot to come round: it is already empty when the queued ids are
  // still untouched.
  EXPECT_TRUE(ctx.editor_textures.empty());
  grdAdvanceFrame();
  EXPECT_EQ(destroyed, (std::vector<int32_t>{41, 42}));
  ctx.texture_destroy_now = nullptr;
}

TEST_F(DeviceContextTest, AdvanceHooksRunAroundTheRings) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  std::vector<std::string> order;
  // The hooks hold a reference to the local vector, so they must be removed before the test
  // returns. The index they log shows whether the buffer rings have moved yet: still 0 after the
  // reset, 1 after the rings.
  ctx.advance_hooks_after_reset.push_back([&] {
    order.push_back("reset:" + std::to_string(gpu_buffer_ring(GpuRingKind::kConstant).current));
  });
  ctx.advance_hooks_after_rings.push_back([&] {
    order.push_back("rings:" + std::to_string(gpu_buffer_ring(GpuRingKind::kConstant).current));
  });
  grdAdvanceFrame();
  // Only this test's hooks go; the modules' own stay installed.
  ctx.advance_hooks_after_reset.pop_back();
  ctx.advance_hooks_after_rings.pop_back();
  EXPECT_EQ(order, (std::vector<std::string>{"reset:0", "rings:1"}));
}

TEST_F(DeviceContextTest, FrameScratchMemoryIsBoundedAndResetEveryFrame) {
  void* a = frame_scratch_alloc(100);
  void* b = frame_scratch_alloc(28);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 100);  // no rounding
  EXPECT_EQ(frame_scratch_used(), 128u);
  EXPECT_EQ(frame_scratch_alloc(kFrameScratchSize), nullptr);  // would pass the end
  // This fits only if the refused request above used nothing up: 128 bytes are taken and the rest
  // is still free.
  EXPECT_NE(frame_scratch_alloc(kFrameScratchSize - 128), nullptr);  // exactly fills it
  EXPECT_EQ(frame_scratch_alloc(1), nullptr);
  grdAdvanceFrame();
  EXPECT_EQ(frame_scratch_used(), 0u);
  // The first allocation of the new frame gets the old address, so the same block is reused and
  // pointers from the previous frame must not be kept.
  EXPECT_EQ(frame_scratch_alloc(16), a);
}

// A flush submits what is recorded so far, waits for it and reopens the recording, so the caller
// can go on with the same rec.
TEST_F(DeviceContextTest, RecordingFlushSubmitsWaitsAndContinues) {
  GpuBuffer* b = gpu_buffer_create_storage("flush", 1024);
  GpuRecording rec = grdRecordingBegin();
  ASSERT_NE(rec.cmd, VK_NULL_HANDLE);
  const VkCommandBuffer first = rec.cmd;
  buffer_fill_barrier(rec, b, 0, 1024, 0xABCDu);
  testing::internal::CaptureStdout();
  grdRecordingFlush(rec);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GPUFlushAndWaitIdle!"), std::string::npos);
  ASSERT_NE(rec.cmd, VK_NULL_HANDLE);
  EXPECT_EQ(rec.cmd, first) << "the recording goes on in the same command buffer";
  // Covers words 0 to 127 only. Words 128 to 255 must still hold the value written before the
  // flush, which shows that both halves of the recording ran.
  buffer_fill_barrier(rec, b, 0, 512, 0x1u);
  grdRecordingEnd(rec);
  EXPECT_EQ(rec.cmd, VK_NULL_HANDLE);
  std::vector<uint32_t> words(256);
  ASSERT_TRUE(gpu_buffer_read(b, 0, 1024, words.data()));
  EXPECT_EQ(words[0], 0x1u);
  EXPECT_EQ(words[127], 0x1u);
  EXPECT_EQ(words[128], 0xABCDu);
  gpu_buffer_release(b);
}

// Asserts nothing itself: it records a balanced nested pair, then passes a null command buffer,
// and the calls have to return normally.
TEST_F(DeviceContextTest, DebugLabelsRecordWithoutErrors) {
  GpuRecording rec = grdRecordingBegin();
  grdDebugLabelBegin(rec.cmd, "Outer");
  grdDebugLabelBegin(rec.cmd, "Inner");
  grdDebugLabelEnd(rec.cmd);
  grdDebugLabelEnd(rec.cmd);
  grdRecordingEnd(rec);
  grdDebugLabelBegin(VK_NULL_HANDLE, "nothing");  // no command buffer: nothing
}

// Device state: made on first ask while a device exists, one per type, destroyed
// with its device (newest first, interleaved with the shutdown hooks by when each
// was made, while the device and its buffers still exist); the next device starts
// without it.
std::vector<std::string>& lifetime_events() {
  static std::vector<std::string> events;
  return events;
}

// What a destructor saw of the device it belonged to.
std::string device_seen_by(const char* what) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // A destructor that runs too late logs a different string, so the order comparison in the test
  // also catches a device or allocator that is already gone.
  return fmt::format("{0}{1}", what, ctx.vk_device() != VK_NULL_HANDLE && ctx.allocator ? "" : " without device");
}

struct OlderProbeState : DeviceState {
  // Set to 7 on the first device, so a state carried over to the second would show.
  int32_t value = 0;
  ~OlderProbeState() override { lifetime_events().push_back(device_seen_by("older state")); }
};

struct NewerProbeState : DeviceState {
  ~NewerProbeState() override { lifetime_events().push_back(device_seen_by("newer state")); }
};

TEST_F(DeviceContextTest, DeviceStateGoesWithItsDeviceNewestFirstAmongTheHooks) {
  lifetime_events().clear();
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  // Hooks and states are created alternately: older hook, older state, newer hook, newer state.
  // Shutdown must run them in exactly the reverse order.
  ctx.shutdown_hooks.emplace_back([] { lifetime_events().push_back("older hook"); });
  OlderProbeState* older = device_state<OlderProbeState>();
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->value, 0);
  older->value = 7;
  EXPECT_EQ(device_state<OlderProbeState>(), older) << "one state per type and device";
  EXPECT_EQ(device_state_find<OlderProbeState>(), older);
  ctx.shutdown_hooks.emplace_back([] { lifetime_events().push_back("newer hook"); });
  ASSERT_NE(device_state<NewerProbeState>(), nullptr);
  EXPECT_NE(static_cast<void*>(device_state<NewerProbeState>()), static_cast<void*>(older));
  EXPECT_TRUE(lifetime_events().empty());

  gputest::shutdown();
  EXPECT_EQ(lifetime_events(),
            (std::vector<std::string>{"newer state", "newer hook", "older state", "older hook"}));
  // The find variant only looks up and creates nothing, so it can be used to check for absence.
  EXPECT_EQ(device_state_find<OlderProbeState>(), nullptr);
  EXPECT_EQ(device_state_find<NewerProbeState>(), nullptr);
  EXPECT_EQ(device_state<OlderProbeState>(), nullptr) << "nothing is made without a device";

  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  // Emptied so that the comparison after the drop sees only the drop's own event.
  lifetime_events().clear();
  OlderProbeState* fresh = device_state<OlderProbeState>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->value, 0) << "the second device starts with fresh state";
  EXPECT_EQ(device_state_find<NewerProbeState>(), nullptr);

  // A drop takes the state at once; the next ask makes it anew.
  device_state_drop<OlderProbeState>();
  EXPECT_EQ(lifetime_events(), (std::vector<std::string>{"older state"}));
  EXPECT_EQ(device_state_find<OlderProbeState>(), nullptr);
  ASSERT_NE(device_state<OlderProbeState>(), nullptr);
  // Leaves no probe state behind on the device that later cases go on using.
  device_state_drop<OlderProbeState>();
}

}  // namespace
