// The bounded wait on the device: a fence the device never signals stands for
// work that holds the device for good. The wait names that work in the log once
// past the report time, gives up past the limit or once a stop was asked and the
// grace went by, and then hands the end hook how it ended with a message naming
// the work; a wait on work that is done returns at once and says nothing. The
// shell's held watch looks at every wait between its slices.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/api/grd_context.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/process_state.h"
#include "system/vulkan/device_wait.h"

namespace {

// What the hooks saw (process state: the fixture's release clears it).
struct HookRecord {
  std::vector<DeviceWaitEnd> ends;
  std::vector<std::string> messages;
  std::vector<bool> failures;
  DeviceWaitHolder holder;   // what the held-by hook answers
  double stop_after = -1.0;  // the stop hook says yes once the wait is this old; < 0: never
  int stop_asked = 0;
};
HookRecord& hooks_seen() { return process_state<HookRecord>(); }

bool record_stop(double waited) {
  ++hooks_seen().stop_asked;
  return hooks_seen().stop_after >= 0.0 && waited >= hooks_seen().stop_after;
}
void record_end(DeviceWaitEnd how, const std::string& message, bool failure) {
  hooks_seen().ends.push_back(how);
  hooks_seen().messages.push_back(message);
  hooks_seen().failures.push_back(failure);
}
DeviceWaitHolder record_holder(double) { return hooks_seen().holder; }

class DeviceWaitTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // The rules, hooks and records of the last test go (the device stays).
    process_state_release();
    gputest::use_test_render_size();
    device_ = GFXAPI::GetDeviceContext().vk_device();
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    ASSERT_EQ(vkCreateFence(device_, &info, nullptr, &never_), VK_SUCCESS);
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    ASSERT_EQ(vkCreateFence(device_, &info, nullptr, &signalled_), VK_SUCCESS);
    device_wait_hooks() = {record_stop, record_end};
    device_wait_set_work("project <slow> at timeline frame 7 (0.07 s)");
  }
  void TearDown() override {
    vkDestroyFence(device_, never_, nullptr);
    vkDestroyFence(device_, signalled_, nullptr);
    process_state_release();
    gputest::use_test_render_size();
    GpuTest::TearDown();
  }

  // Waits on `fence` and returns how it ended, with the seconds it took.
  DeviceWaitEnd wait(VkFence fence, double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    const DeviceWaitEnd end = device_wait_fences(device_, 1, &fence, std::string(), "the test's fence");
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return end;
  }

  testenv::LogCapture log_;
  VkDevice device_ = VK_NULL_HANDLE;
  VkFence never_ = VK_NULL_HANDLE;      // nothing signals it: work that never ends
  VkFence signalled_ = VK_NULL_HANDLE;  // work already done
};

TEST_F(DeviceWaitTest, AWaitEndsAsItsRulesSayAndNamesTheWork) {
  const std::string waits_line = "The program waits on the device for project <slow> at timeline frame 7 (0.07 s) "
                                 "(the test's fence)";
  struct Case {
    const char* name;
    bool done;           // the work is done already
    double limit;        // 0: wait on (the editor's rule)
    double stop_after;   // < 0: no stop asked
    DeviceWaitEnd end;
    double at_least;     // seconds the wait takes at least
    const char* says;    // in the end hook's message (null: the hook is not called)
    bool reports;        // the waiting line is logged
  };
  const std::vector<Case> cases = {
      {"work done", true, 0.5, -1.0, DeviceWaitEnd::kDone, 0.0, nullptr, false},
      {"a stop asked while work is done", true, 0.0, 0.0, DeviceWaitEnd::kDone, 0.0, nullptr, false},
      {"past the limit", false, 0.8, -1.0, DeviceWaitEnd::kOverLimit, 0.8,
       "The device's work on project <slow> at timeline frame 7 (0.07 s) passed the limit of 1 s for a frame (the "
       "test's fence): the run ends",
       true},
      {"a stop asked, no limit", false, 0.0, 0.2, DeviceWaitEnd::kStopped, 0.7,
       "Ended while the device still works on project <slow> at timeline frame 7 (0.07 s) (the test's fence, ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    hooks_seen() = HookRecord{};
    hooks_seen().stop_after = c.stop_after;
    DeviceWaitRules& rules = device_wait_rules();
    rules.report_seconds = 0.4;
    rules.limit_seconds = c.limit;
    rules.stop_grace_seconds = 0.5;
    double seconds = 0.0;
    EXPECT_EQ(wait(c.done ? signalled_ : never_, &seconds), c.end);
    EXPECT_GE(seconds, c.at_least);
    EXPECT_TRUE(testenv::ends_within_limit(seconds, c.at_least, 3.0, c.name)) << "it ended soon after its rule said so";
    if (c.says) {
      ASSERT_EQ(hooks_seen().ends, std::vector<DeviceWaitEnd>{c.end});
      EXPECT_NE(hooks_seen().messages[0].find(c.says), std::string::npos) << hooks_seen().messages[0];
    } else {
      EXPECT_TRUE(hooks_seen().ends.empty());
    }
    EXPECT_EQ(log_.count(waits_line), c.reports ? 1u : 0u) << log_.text();
    if (c.done) {
      EXPECT_EQ(hooks_seen().stop_asked, 0) << "a wait on work done asks nothing";
    }
  }
}

// What the work holding the device runs decides how the wait says it. A slow
// frame of the program's own shaders, which end, is said as one, not in the
// words of a hang (it was reported four times as only "The program waits on the
// device ... 15 s so far"); a close or Ctrl+C during it is the end that was
// asked for, told to the end hook as no failure (it used to go to standard error
// as "Ended while the device still works ..."). A project's text, which may hold
// the device for good, and work the device cannot tell keep the words of a
// possible hang, and their stop is said as before.
TEST_F(DeviceWaitTest, AWaitSaysASlowFrameAsOneAndAStopDuringItAsTheEndAsked) {
  struct Case {
    const char* name;
    DeviceWaitHolder holder;
    const char* report;  // in the report line after "... so far"
    bool failure;
    const char* ended;  // the end's message begins so
  };
  const std::string node = "node <Sceneplayer> (Sceneplayer) of project <slow>";
  const std::vector<Case> cases = {
      {"the program's own shaders",
       {node, DeviceHeldWork::kOwnShaders},
       "; a slow frame, not a hang: the work the device is in runs only the program's own shaders, which end however "
       "long they take; Ctrl+C or closing the window ends the program after its saves",
       false,
       "Ended as asked during a slow frame: the device still works on project <slow> at timeline frame 7 "
       "(0.07 s), in the work of node <Sceneplayer> (Sceneplayer) of project <slow> (the test's fence, "},
      {"no node's work, the program's own shaders",
       {"", DeviceHeldWork::kOwnShaders},
       "; a slow frame, not a hang: ",
       false,
       "Ended as asked during a slow frame: the device still works on project <slow> at timeline frame 7 (0.07 s) "
       "(the test's fence, "},
      {"a project's text",
       {"node <Slow> (TextureGeneratorCustom) of project <slow>", DeviceHeldWork::kProjectText},
       "; the work the device is in runs a stage made from the project's text, which may hold the device for good; "
       "Ctrl+C",
       true,
       "Ended while the device still works on project <slow> at timeline frame 7 (0.07 s), in the work of node "
       "<Slow> (TextureGeneratorCustom) of project <slow> (the test's fence, "},
      {"the device cannot tell",
       {},
       " s so far; Ctrl+C or closing the window ends the program after its saves",
       true,
       "Ended while the device still works on project <slow> at timeline frame 7 (0.07 s) (the test's fence, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    hooks_seen() = HookRecord{};
    hooks_seen().holder = c.holder;
    hooks_seen().stop_after = 0.4;
    device_wait_hooks().held_by = record_holder;
    DeviceWaitRules& rules = device_wait_rules();
    rules.report_seconds = 0.2;
    rules.limit_seconds = 0.0;
    rules.stop_grace_seconds = 0.3;
    double seconds = 0.0;
    EXPECT_EQ(wait(never_, &seconds), DeviceWaitEnd::kStopped);
    const std::string text = log_.text();
    const std::size_t at = text.find("The program waits on the device for project <slow> at timeline frame 7 (0.07 s)");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(c.report), std::string::npos) << line;
    EXPECT_EQ(line.find("a slow frame") != std::string::npos, !c.failure) << line;
    ASSERT_EQ(hooks_seen().ends, std::vector<DeviceWaitEnd>{DeviceWaitEnd::kStopped});
    EXPECT_EQ(hooks_seen().failures, std::vector<bool>{c.failure});
    EXPECT_EQ(hooks_seen().messages[0].rfind(c.ended, 0), 0u) << hooks_seen().messages[0];
  }
}

// Past the report time the editor's rule (no limit, no stop) keeps waiting; the
// line is logged once, and when the work then ends, that is logged with the
// time it took.
TEST_F(DeviceWaitTest, AReportedWaitThatEndsSaysSo) {
  DeviceWaitRules& rules = device_wait_rules();
  rules.report_seconds = 0.3;
  rules.limit_seconds = 0.0;
  // The work "ends" once the stop hook has been asked for a second: the test
  // signals the fence from the host side through a submission with no work.
  static VkFence fence;
  static VkQueue queue;
  fence = never_;
  queue = GFXAPI::GetDeviceContext().graphics_queue;
  device_wait_hooks().stop_requested = [](double waited) {
    static bool submitted = false;
    if (waited >= 1.0 && !submitted) {
      submitted = true;
      vkQueueSubmit(queue, 0, nullptr, fence);
    }
    return false;
  };
  double seconds = 0.0;
  EXPECT_EQ(wait(never_, &seconds), DeviceWaitEnd::kDone);
  EXPECT_GE(seconds, 1.0);
  EXPECT_EQ(log_.count("The program waits on the device for project <slow>"), 1u) << log_.text();
  EXPECT_EQ(log_.count("The device finished project <slow> at timeline frame 7 (0.07 s) after "), 1u) << log_.text();
  EXPECT_TRUE(hooks_seen().ends.empty());
  EXPECT_GE(device_wait_longest().seconds, 1.0);
  EXPECT_EQ(device_wait_longest().work, "project <slow> at timeline frame 7 (0.07 s)");
}

// The held watch looks at every wait between its slices, from the first: each
// wait's first look says so (the shell's count of whose work holds the device
// starts again there), the times grow within a wait, and a wait on work that is
// done looks at nothing.
TEST_F(DeviceWaitTest, TheHeldWatchLooksAtEveryWaitFromItsFirstSlice) {
  struct Look {
    double waited;
    bool first;
  };
  static std::vector<Look> looks;
  looks.clear();
  device_wait_hooks().held_watch = [](double waited, bool first) { looks.push_back({waited, first}); };
  DeviceWaitRules& rules = device_wait_rules();
  rules.report_seconds = 10.0;
  rules.limit_seconds = 0.45;
  double seconds = 0.0;
  EXPECT_EQ(wait(signalled_, &seconds), DeviceWaitEnd::kDone);
  EXPECT_TRUE(looks.empty()) << "a wait on work done looked";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    looks.clear();
    EXPECT_EQ(wait(never_, &seconds), DeviceWaitEnd::kOverLimit);
    ASSERT_GE(looks.size(), 3u) << "a look between every two slices of a tenth of a second";
    for (std::size_t i = 0; i < looks.size(); ++i) {
      EXPECT_EQ(looks[i].first, i == 0) << i;
      if (i > 0) {
        EXPECT_GT(looks[i].waited, looks[i - 1].waited) << i;
      }
    }
    EXPECT_LE(looks.back().waited, seconds);
  }
}

// Once the end has begun (its saves may submit uploads of their own), a wait on
// work not done gives up at its first look, without calling the end hook again.
TEST_F(DeviceWaitTest, AfterTheEndBeganNoWaitWaits) {
  device_wait_abandon();
  double seconds = 0.0;
  EXPECT_EQ(wait(never_, &seconds), DeviceWaitEnd::kStopped);
  EXPECT_TRUE(testenv::ends_within_limit(seconds, 0.0, 0.5, "a wait begun after the end, on work never done"))
      << "it gave up at its first look";
  EXPECT_EQ(wait(signalled_, &seconds), DeviceWaitEnd::kDone);
  EXPECT_TRUE(hooks_seen().ends.empty());
}

// The queue's wait puts a fence of its own behind the work submitted so far.
TEST_F(DeviceWaitTest, TheQueuesWaitReturnsOnceItsWorkIsDone) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  device_wait_rules().limit_seconds = 5.0;
  EXPECT_EQ(device_wait_queue(device_, ctx.graphics_queue, std::string(), "the test's queue"), DeviceWaitEnd::kDone);
  EXPECT_EQ(grdWaitQueueDone("the test's queue"), VK_SUCCESS);
  EXPECT_TRUE(hooks_seen().ends.empty());
}

}  // namespace
