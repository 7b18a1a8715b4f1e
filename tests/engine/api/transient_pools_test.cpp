#include "engine/api/transient_pools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gpu_extras_env.h"
#include "engine/api/texture.h"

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
      first_frame = {a, b};
    } else {
      EXPECT_EQ(a, first_frame[0]) << "frame " << frame << ": same texture, same order";
      EXPECT_EQ(b, first_frame[1]) << "frame " << frame;
    }
    EXPECT_EQ(cached_texture_count(), 2u);
    EXPECT_EQ(cached_textures_in_use(), 2u);
    gputest::advance_frames(1);
  }
}

TEST_F(TransientPoolsTest, ATextureFitsOnlyItsOwnSizeAndType) {
  Texture* base = cached_texture_acquire(16, 16, IMAGE_TYPE_RGBA8);
  ASSERT_NE(base, nullptr);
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
  std::size_t expected_count = 1;
  for (const Case& c : cases) {
    Texture* t = cached_texture_acquire(c.width, c.height, c.type);
    ASSERT_NE(t, nullptr) << c.what;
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
  EXPECT_EQ(cached_buffers_in_use(), 2u);

  // Given back: the next request returns it, with what its last user left in it.
  gpu_buffer_write(a, 0, 4, std::vector<uint32_t>{0xC0FFEEu}.data());
  cached_buffer_release(a);
  EXPECT_EQ(cached_buffers_in_use(), 1u);
  GpuBuffer* again = cached_buffer_acquire();
  EXPECT_EQ(again, a);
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
  ASSERT_EQ(pixels.size(), 8u * 8u * 16u);
  EXPECT_FLOAT_EQ(rtest::read_float(pixels, 0), 0.25f);
  EXPECT_FLOAT_EQ(rtest::read_float(pixels, 8 * 8 * 4 - 2), 0.75f);
}

}  // namespace
