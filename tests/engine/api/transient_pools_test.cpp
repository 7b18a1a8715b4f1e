/*
 * Checks the pools of reusable scratch textures and buffers against a live Vulkan device. Textures
 * go back all at once through a release-all call, while buffers are given back one by one, and a
 * request that no free object fits creates a new one. New objects are numbered in creation order,
 * so the tests tell a new object from a reused one by name or pointer. The last part starts this
 * same binary as a child, whose exit handler shuts the device down and prints a marker line that
 * the parent looks for in the captured output.
 */
#include "engine/api/transient_pools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/gpu_extras_env.h"
#include "engine/api/texture.h"
#include "engine/api/vk_setup.h"
#include "system/vulkan/vk_debug.h"

namespace {

class TransientPoolsTest : public GpuExtrasTest {};

TEST_F(TransientPoolsTest, EqualTextureRequestsAreReusedWithinAndAcrossFrames) {
  std::vector<Texture*> first_frame;
  for (int frame = 0; frame < 3; ++frame) {
    cached_texture_release_all();  // what the frame driver does before any project
    Texture* a = cached_texture_acquire(32, 16, IMAGE_TYPE_RGBA8);
    Texture* b = cached_texture_acquire(32, 16, IMAGE_TYPE_RGBA8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a texture in use is not handed out twice";
    if (frame == 0) {
      EXPECT_EQ(a->name, "CachedTexture 0");
      EXPECT_EQ(b->name, "CachedTexture 1");
      EXPECT_EQ(a->width, 32);
      EXPECT_EQ(a->height, 16);
      EXPECT_EQ(a->mip_count, 1);
      EXPECT_EQ(a->kind, kTextureKind2D);
      // Frame 0 fixes the expected pointers; frames 1 and 2 must get the same two back in the same
      // order.
      first_frame = {a, b};
    } else {
      EXPECT_EQ(a, first_frame[0]) << "frame " << frame << ": same texture, same order";
      EXPECT_EQ(b, first_frame[1]) << "frame " << frame;
    }
    // Still 2 in frames 1 and 2: a count that grew would mean the pool creates textures although
    // released ones fit.
    EXPECT_EQ(cached_texture_count(), 2u);
    EXPECT_EQ(cached_textures_in_use(), 2u);
    gputest::advance_frames(1);
  }
}

TEST_F(TransientPoolsTest, ATextureFitsOnlyItsOwnSizeAndType) {
  Texture* base = cached_texture_acquire(16, 16, IMAGE_TYPE_RGBA8);
  ASSERT_NE(base, nullptr);
  // Frees the base texture, so that a mismatch below is due to its size or type and not to its
  // being in use.
  cached_texture_release_all();
  struct Case {
    const char* what;
    int32_t width;
    int32_t height;
    int32_t type;
    bool reused;
  };
  const Case cases[] = {
      {"another image type", 16, 16, IMAGE_TYPE_RGBA16F, false},
      {"another width", 32, 16, IMAGE_TYPE_RGBA8, false},
      {"another height", 16, 8, IMAGE_TYPE_RGBA8, false},
      {"the same request", 16, 16, IMAGE_TYPE_RGBA8, true},
  };
  // Serves as both the pool's size and the number in the next new name. The base took number 0, so
  // the three misses are named 1, 2 and 3, and the final count is 4.
  std::size_t expected_count = 1;
  for (const Case& c : cases) {
    Texture* t = cached_texture_acquire(c.width, c.height, c.type);
    ASSERT_NE(t, nullptr) << c.what;
    // The matching request comes last, which also shows that the three misses left the base free.
    EXPECT_EQ(t == base, c.reused) << c.what;
    EXPECT_EQ(t->image_type, c.type) << c.what;
    if (!c.reused) {
      EXPECT_EQ(t->name, fmt::format("CachedTexture {0}", expected_count)) << c.what;
      ++expected_count;
    }
  }
  EXPECT_EQ(cached_texture_count(), expected_count);
}

TEST_F(TransientPoolsTest, ABufferIsHandedOutAgainOnlyAfterItIsGivenBack) {
  GpuBuffer* a = cached_buffer_acquire();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, kCachedBufferSize);
  EXPECT_EQ(gpu_buffer_record(a->id)->name, "CachedBuffer 0");
  // A new pool buffer starts zeroed.
  EXPECT_EQ(read_words(a, kCachedBufferSize - 16, 4), (std::vector<uint32_t>{0, 0, 0, 0}));

  // Taken and not given back: never handed out again, across frames too.
  cached_texture_release_all();
  gputest::advance_frames(1);
  GpuBuffer* b = cached_buffer_acquire();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(gpu_buffer_record(b->id)->name, "CachedBuffer 1");
  // Releasing the textures did not touch the buffers: the first is still counted beside the
  // second.
  EXPECT_EQ(cached_buffers_in_use(), 2u);

  // Given back: the next request returns it, with what its last user left in it.
  gpu_buffer_write(a, 0, 4, std::vector<uint32_t>{0xC0FFEEu}.data());
  cached_buffer_release(a);
  EXPECT_EQ(cached_buffers_in_use(), 1u);
  GpuBuffer* again = cached_buffer_acquire();
  EXPECT_EQ(again, a);
  // Reuse does not clear a buffer. Only a newly created one reads as zeros, so a user that needs
  // zeros must write them itself.
  EXPECT_EQ(read_words(again, 0, 1), (std::vector<uint32_t>{0xC0FFEEu}));
  EXPECT_EQ(cached_buffer_count(), 2u);
}

TEST_F(TransientPoolsTest, GivingBackWhatThePoolDoesNotHoldIsLoggedAndIgnored) {
  GpuBuffer* own = storage("not pooled", 64);
  cached_buffer_release(own);
  cached_buffer_release(nullptr);
  GpuBuffer* pooled = cached_buffer_acquire();
  cached_buffer_release(pooled);
  cached_buffer_release(pooled);
  // The second release must leave the count alone; the buffer is then handed out again as usual.
  EXPECT_EQ(cached_buffers_in_use(), 0u);
  EXPECT_EQ(cached_buffer_acquire(), pooled);
  const std::string log = log_text();
  EXPECT_NE(log.find("given back but not from the pool"), std::string::npos) << log;
  EXPECT_NE(log.find("given back twice"), std::string::npos) << log;
}

TEST_F(TransientPoolsTest, AScratchTextureIsUsableByAPass) {
  Texture* t = cached_texture_acquire(8, 8, IMAGE_TYPE_RGBA32F);
  ASSERT_NE(t, nullptr);
  const VkClearColorValue value{{0.25f, 0.5f, 0.75f, 1.0f}};
  RenderContext ctx;
  ASSERT_TRUE(render_context_begin(&ctx));
  texture_clear_color(&ctx, t->id, 0, &value);
  render_context_end(&ctx);
  const std::vector<uint8_t> pixels = read_level(t);
  // 8 x 8 texels of four 32-bit floats, 16 bytes each, make 1024 bytes.
  ASSERT_EQ(pixels.size(), 8u * 8u * 16u);
  EXPECT_FLOAT_EQ(rtest::read_float(pixels, 0), 0.25f);
  // The index counts floats, not bytes: 256 - 2 = 254 is the third channel of the last texel, so
  // the clear reached the far corner too.
  EXPECT_FLOAT_EQ(rtest::read_float(pixels, 8 * 8 * 4 - 2), 0.75f);
}

TEST_F(TransientPoolsTest, TheDeviceShutdownReleasesThePoolsAndANewDeviceStartsThemAfresh) {
  GpuBuffer* kept = cached_buffer_acquire();
  GpuBuffer* given_back = cached_buffer_acquire();
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(given_back, nullptr);
  // Leaves one buffer in use and one free, so the shutdown meets both states.
  cached_buffer_release(given_back);
  ASSERT_NE(cached_texture_acquire(16, 16, IMAGE_TYPE_RGBA8), nullptr);
  ASSERT_NE(cached_texture_acquire(8, 8, IMAGE_TYPE_RGBA32F), nullptr);
  // Copied out now, since the buffer object must not be read through its pointer after the
  // shutdown.
  const int32_t buffer_id = kept->id;

  // Objects in use and free ones alike go with the device, through its shutdown
  // hooks (the validation layer reports any that would outlive it).
  gputest::shutdown();
  EXPECT_EQ(cached_buffer_count(), 0u);
  EXPECT_EQ(cached_buffers_in_use(), 0u);
  EXPECT_EQ(cached_texture_count(), 0u);
  EXPECT_EQ(cached_textures_in_use(), 0u);
  EXPECT_EQ(gpu_buffer_record(buffer_id), nullptr);
  EXPECT_EQ(gputest::validation_errors(), errors_) << vk_validation_last_error();

  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  gputest::forgive_validation_errors();
  // Takes a new baseline, so that later comparisons count only errors raised from here on.
  errors_ = gputest::validation_errors();
  // Twice over the new device: its hook must be installed again, and fire again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("device {0}", round + 1));
    GpuBuffer* b = cached_buffer_acquire();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gpu_buffer_record(b->id)->name, "CachedBuffer 0") << "the pool starts empty";
    EXPECT_EQ(read_words(b, 0, 2), (std::vector<uint32_t>{0, 0}));
    // Round 0 leaves a 7 here; round 1 must read zeros again from its new buffer.
    gpu_buffer_write(b, 0, 4, std::vector<uint32_t>{7u}.data());
    EXPECT_EQ(read_words(b, 0, 1), (std::vector<uint32_t>{7u}));
    Texture* t = cached_texture_acquire(16, 16, IMAGE_TYPE_RGBA8);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, "CachedTexture 0");
    EXPECT_EQ(cached_buffer_count(), 1u);
    EXPECT_EQ(cached_texture_count(), 1u);
    // Only the first round shuts down; the second leaves its device running at the end of the
    // test.
    if (round == 0) {
      gputest::shutdown();
      EXPECT_EQ(cached_buffer_count(), 0u);
      EXPECT_EQ(cached_texture_count(), 0u);
      ASSERT_TRUE(gputest::ensure_device(&why)) << why;
      gputest::forgive_validation_errors();
      errors_ = gputest::validation_errors();
    }
  }
}

// The real program shuts the device down from an exit handler registered when its
// window opens, before anything is taken from a pool. That order is reproduced in a
// child process: it runs the disabled test below, which registers the same kind of
// handler, takes from both pools and returns from main.
constexpr const char* kExitChildVariable = "KESTRUNE_TRANSIENT_POOLS_EXIT_CHILD";
// The parent searches for this text followed by the counts, so the format printed below and the
// string it expects must change together.
constexpr const char* kExitChildMarker = "exit-time device shutdown finished";

void shutdown_at_exit() {
  // Read before the shutdown, so the printed difference holds only the errors the shutdown itself
  // raised.
  const uint32_t errors_before = vk_validation_error_count();
  vulkan_setup_shutdown();
  std::printf("%s: buffers %zu, textures %zu, validation errors %u\n", kExitChildMarker, cached_buffer_count(),
              cached_texture_count(), vk_validation_error_count() - errors_before);
  // Output goes to a file and is buffered; flushing now keeps the line even if a later step of the
  // exit crashes.
  std::fflush(stdout);
}

TEST(TransientPoolsExitChild, DISABLED_TakeFromThePoolsThenReturnFromMain) {
  // The disabled prefix alone is not enough, as a run that includes disabled tests would also
  // start this one.
  if (!std::getenv(kExitChildVariable)) {
    GTEST_SKIP() << "runs only in the child process of ThePoolsSurviveUntilTheExitTimeDeviceShutdown";
  }
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  // Exit handlers and destructors of statics run in reverse order of registration, so this must
  // stay ahead of the first acquire. Registered later, the handler would run before such statics
  // are destroyed and the test would prove nothing.
  std::atexit(shutdown_at_exit);
  // First use of the pools: anything they keep in plain statics is destroyed before
  // the handler above runs.
  ASSERT_NE(cached_buffer_acquire(), nullptr);
  ASSERT_NE(cached_buffer_acquire(), nullptr);
  ASSERT_NE(cached_texture_acquire(16, 16, IMAGE_TYPE_RGBA8), nullptr);
  ASSERT_NE(cached_texture_acquire(8, 4, IMAGE_TYPE_RGBA16F), nullptr);
}

TEST(TransientPoolsExit, ThePoolsSurviveUntilTheExitTimeDeviceShutdown) {
  // Resolved here because inside the shell's command the same link would name another process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string output =
      (std::filesystem::temp_directory_path() / fmt::format("kestrune-pools-exit-{0}.txt", getpid())).string();
  const std::string command = fmt::format(
      "{0}=1 '{1}' --gtest_also_run_disabled_tests "
      "--gtest_filter=TransientPoolsExitChild.DISABLED_TakeFromThePoolsThenReturnFromMain >'{2}' 2>&1",
      kExitChildVariable, self, output);
  // Blocks until the child has exited, handlers included, so the file is complete when read.
  const int status = std::system(command.c_str());
  const std::string log = testenv::read_text_file(output);
  // Removed before the assertions, which may leave the test early.
  std::filesystem::remove(output);
  ASSERT_NE(status, -1);
  // The shell reports a child killed by a signal as 128 + the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit status " << WEXITSTATUS(status) << ":\n"
                                                             << log;
  // A zero exit status is not enough: a run whose filter matches nothing, or whose test is
  // skipped, also exits with 0.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  // The pass line is printed before the exit handlers run, so only this line shows that the
  // shutdown finished and emptied both pools.
  EXPECT_NE(log.find(std::string(kExitChildMarker) + ": buffers 0, textures 0, validation errors 0"),
            std::string::npos)
      << log;
}

}  // namespace
