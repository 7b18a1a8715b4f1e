// Texture transfers on a render context (texture_transfer.h): clear, copy, upload
// and read-back round trips for 2D, array, cube and 3D textures, the bottom-up
// RGBA8 read-back and the two upload paths; beside them the buffer fills and
// barriers (barriers.h), the cube filter (envmap_filter.h), the fallback textures
// (standard_textures.h), shading rate and debug labels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "support/test_env.h"

using testenv::count_of;

namespace {

class TextureTransferTest : public RenderTest {
 protected:
  // A CPU image whose bytes follow a pattern of the seed.
  static CpuImagePtr pattern(uint32_t w, uint32_t h, uint8_t seed) {
    CpuImagePtr image = imgCreate(w, h, IMAGE_TYPE_RGBA8);
    // The cast wraps modulo 256: seed 50 gives 50, 57, 64 and so on. As 7 is odd, 256 bytes in a
    // row contain each value once, so a shifted or swapped read shows up as a mismatch.
    for (std::size_t i = 0; i < image->byte_size(); ++i) image->pixels[i] = static_cast<uint8_t>(i * 7 + seed);
    return image;
  }
  static std::vector<uint8_t> bytes_of(const CpuImage& image) {
    return std::vector<uint8_t>(image.pixels, image.pixels + image.byte_size());
  }
  // The array call reports only an id in the descriptor, while the read helpers take a Texture, so
  // the size, layers and type are copied by hand. They have to match the descriptor.
  Texture* array_texture(const std::string& name, int32_t w, int32_t h, int32_t layers) {
    TextureArrayDesc desc;
    desc.width = w;
    desc.height = h;
    desc.layers = layers;
    desc.image_type = IMAGE_TYPE_RGBA8;
    desc.name = name;
    EXPECT_TRUE(txtArrayCreateGpuImage(&desc));
    Texture* t = adopt(new Texture);
    t->id = desc.id;
    t->width = w;
    t->height = h;
    t->layers = layers;
    t->image_type = IMAGE_TYPE_RGBA8;
    t->name = name;
    return t;
  }
};

TEST_F(TextureTransferTest, ClearCopyUploadAndReadBackRoundTripsPerKind) {
  struct Case {
    const char* name;
    int32_t kind;     // 2D, cube, 3D; 0 = 2D array
    int32_t layers;   // layers, faces or depth slices
    int32_t layer;    // where the pattern goes
  };
  const std::vector<Case> cases = {
      {"2D", kTextureKind2D, 1, 0},
      {"array", 0, 4, 2},
      {"cube", kTextureKindCube, 6, 3},
      {"3D", kTextureKind3D, 4, 1},
  };
  constexpr uint32_t kW = 8, kH = 8;  // cube faces are square
  // Half of 255 is 127.5, which is expected to be stored as 128 in each channel, alpha included.
  const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = nullptr;
    // The three kinds of image are created by different calls, but from here on all are used
    // through the same Texture and id.
    if (c.kind == 0) {
      t = array_texture(c.name, kW, kH, c.layers);
    } else if (c.kind == kTextureKind3D) {
      t = adopt(txtCreateWithMips3D(c.name, kW, kH, c.layers, IMAGE_TYPE_RGBA8));
    } else {
      t = texture(c.name, kW, kH, IMAGE_TYPE_RGBA8, c.kind);
    }
    ASSERT_NE(t->id, 0);
    // Every layer (or slice) its own pattern, uploaded one by one.
    std::vector<CpuImagePtr> images;
    for (int32_t l = 0; l < c.layers; ++l) {
      // The seeds are 0, 50, 100 and so on. The highest, 250 for cube face 5, still fits a byte,
      // so no two layers share a pattern.
      images.push_back(pattern(kW, kH, static_cast<uint8_t>(l * 50)));
      texture_upload_region(t->id, l, 0, 0, kW, kH, images.back().get());
    }
    // Reading a volume returns all slices in one block, in slice order, so the expected bytes are
    // joined the same way. Array layers and cube faces are read one at a time.
    if (c.kind == kTextureKind3D) {
      std::vector<uint8_t> all;
      for (const auto& image : images) {
        const std::vector<uint8_t> b = bytes_of(*image);
        all.insert(all.end(), b.begin(), b.end());
      }
      EXPECT_EQ(read_level(t), all) << "every slice where it was uploaded";
    } else {
      for (int32_t l = 0; l < c.layers; ++l) EXPECT_EQ(read_level(t, 0, l), bytes_of(*images[l])) << "layer " << l;
    }

    // A clear of mip 0 touches layer 0 only (a volume is one layer: every slice).
    RenderContext ctx;
    ASSERT_TRUE(render_context_begin(&ctx));
    texture_clear_color(&ctx, t->id, 0, &grey);
    render_context_end(&ctx);
    const std::vector<uint8_t> cleared = read_level(t, 0, 0);
    for (uint8_t b : cleared) ASSERT_EQ(b, 128);
    // A volume is left out because its slices were all cleared, and the 2D case because layer 0 is
    // its only layer.
    if (c.kind != kTextureKind3D && c.layer != 0) {
      EXPECT_EQ(read_level(t, 0, c.layer), bytes_of(*images[c.layer])) << "other layers keep their contents";
    }

    // A copy of layer 0 into a 2D texture of the same size.
    Texture* copy = texture(std::string(c.name) + " copy", kW, kH, IMAGE_TYPE_RGBA8);
    ASSERT_TRUE(render_context_begin(&ctx));
    texture_copy(&ctx, t->id, copy->id);
    render_context_end(&ctx);
    // The copy leaves its target in the transfer layout, and the tracked record must say so, since
    // later barriers start from it.
    EXPECT_EQ(texture_record_find(copy->id)->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // For the volume, "cleared" holds four slices of 256 bytes (8 * 8 * 4), but the 2D copy has
    // room for one, so only the first 256 bytes are compared.
    EXPECT_EQ(read_level(copy), std::vector<uint8_t>(cleared.begin(), cleared.begin() + kW * kH * 4));
  }
}

TEST_F(TextureTransferTest, ReadbackIsRgba8BottomUp) {
  Texture* t = texture("rows", 4, 2, IMAGE_TYPE_RGBA8);
  CpuImagePtr image = pattern(4, 2, 1);
  txtUpdate(t, image.get(), 0);
  // Taken after the upload, so that the comparison below covers the read-back alone.
  const VkImageLayout before = texture_record_find(t->id)->layout;
  std::vector<uint8_t> out(4 * 2 * 4);
  ASSERT_TRUE(texture_readback(t, out.data()));
  // A row is 4 texels of 4 bytes, 16 in all. The first 16 bytes out are the image's last row and
  // the next 16 its first.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(image->row(1), image->row(1) + 16))
      << "texture row 1 comes first";
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()), std::vector<uint8_t>(image->row(0), image->row(0) + 16));
  EXPECT_EQ(texture_record_find(t->id)->layout, before) << "the tracked layout stays";

  // Other colour formats are converted by the blit.
  Texture* f = texture("float", 3, 3, IMAGE_TYPE_RGBA32F);
  texture_clear_color_now(f, VkClearColorValue{{1.0f, 0.5f, 0.0f, 1.0f}});
  std::vector<uint8_t> px(3 * 3 * 4);
  ASSERT_TRUE(texture_readback(f, px.data()));
  for (std::size_t i = 0; i < px.size(); i += 4) {
    EXPECT_EQ(px[i], 255);
    // 0.5 maps to 127.5, and the rounding of the conversion may go either way, hence the tolerance
    // of one.
    EXPECT_NEAR(px[i + 1], 128, 1);
    EXPECT_EQ(px[i + 2], 0);
  }
  // Depth and integer textures cannot be converted.
  Texture* depth = texture("depth", 2, 2, IMAGE_TYPE_DEPTH32F_TARGET);
  Texture* integer = texture("int", 2, 2, IMAGE_TYPE_R32UI);
  EXPECT_FALSE(texture_readback(depth, px.data()));
  EXPECT_FALSE(texture_readback(integer, px.data()));
  // The texture itself is readable, as shown above; here it is the missing output pointer that is
  // refused.
  EXPECT_FALSE(texture_readback(t, nullptr));
}

TEST_F(TextureTransferTest, ReadbackImagesAreNamedAndEmptySizesRefused) {
  struct Case {
    uint32_t width, height;
    bool made;
  };
  // One zero axis is enough for a refusal, so each is tried alone beside a valid size.
  for (const Case c : {Case{5, 3, true}, Case{0, 3, false}, Case{5, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    testenv::LogCapture log;
    // This counter goes up by one for each debug name set, so comparing it before and after shows
    // that a created image was named and a refused one was not.
    const uint64_t names_before = GFXAPI::GetDeviceContext().debug_names_set;
    ReadbackImage image;
    EXPECT_EQ(readback_image_create(c.width, c.height, "readback probe", &image), c.made);
    // A refusal must leave the struct empty, with a null handle and zero size, so that destroying
    // it is harmless whether or not creation worked.
    EXPECT_EQ(image.image != VK_NULL_HANDLE, c.made);
    EXPECT_EQ(image.width, c.made ? c.width : 0u);
    EXPECT_EQ(image.height, c.made ? c.height : 0u);
    EXPECT_EQ(GFXAPI::GetDeviceContext().debug_names_set, names_before + (c.made ? 1u : 0u));
    EXPECT_EQ(log.count("readback probe"), c.made ? 0u : 1u) << "a refusal is logged with the name";
    readback_image_destroy(&image);
    EXPECT_EQ(image.image, VK_NULL_HANDLE);
    readback_image_destroy(&image);  // an empty one: nothing
  }
}

TEST_F(TextureTransferTest, UploadsGoThroughTheRingOrAStagingBlockBySizeAndNeverWait) {
  struct Case {
    const char* name;
    uint32_t rows;
    bool in_block;
  };
  // A row is 256 * 4 = 1,024 bytes, so 255 rows make 261,120 bytes and still go through the ring,
  // while one more row reaches 262,144 and takes a staging block. The pair pins the switch to the
  // exact row.
  const std::vector<Case> cases = {
      {"255 rows: ring", 255, false},
      {"256 rows (262,144 bytes): a staging block of the slot", 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = texture(c.name, 256, 256, IMAGE_TYPE_RGBA8);
    // The texture starts as zeros so that rows the upload does not cover can be recognised
    // afterwards.
    texture_clear_color_now(t, VkClearColorValue{{0, 0, 0, 0}});
    CpuImagePtr image = pattern(256, 256, 3);
    // Both counters are compared as differences, as earlier work may already have logged waits or
    // allocated blocks.
    const std::size_t before = count_of(log_text(), "GPUFlushAndWaitIdle!");
    const uint64_t blocks_before = staging_blocks_bytes();
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    // The upload happens while this root context is open. If it flushed or submitted, the root
    // would lose the command buffer it is recording into.
    const VkCommandBuffer held = root.command_buffer;
    texture_upload_region(t->id, 0, 0, 0, 256, c.rows, image.get());
    EXPECT_EQ(root.command_buffer, held) << "the root keeps its command buffer";
    render_context_end(&root);
    // Checked before read_level, so that the read-back has no part in the count.
    EXPECT_EQ(count_of(log_text(), "GPUFlushAndWaitIdle!") - before, 0u);
    EXPECT_EQ(staging_blocks_bytes() > blocks_before, c.in_block);
    const std::vector<uint8_t> got = read_level(t);
    const std::size_t uploaded = static_cast<std::size_t>(c.rows) * 256 * 4;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + uploaded, image->pixels));
    // With 255 rows the last 1,024 bytes must still be zero. With 256 rows the range is empty and
    // the check passes trivially.
    EXPECT_TRUE(std::all_of(got.begin() + uploaded, got.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(TextureTransferTest, ClearsFollowTheLayoutRuleAndEveryLevel) {
  Texture* t = texture_mips("mips", 512, 512, IMAGE_TYPE_RGBA8);
  // 512 halves nine times down to 1, which with the base level makes ten.
  ASSERT_EQ(t->mip_count, 10);
  RenderContext ctx;
  ASSERT_TRUE(render_context_begin(&ctx));
  const VkClearColorValue white{{1, 1, 1, 1}};
  // A mip of -1 clears every level; the loop below reads all ten back.
  texture_clear_color(&ctx, t->id, -1, &white);
  render_context_end(&ctx);
  for (int32_t mip = 0; mip < 10; ++mip) {
    const std::vector<uint8_t> level = read_level(t, mip);
    ASSERT_TRUE(std::all_of(level.begin(), level.end(), [](uint8_t b) { return b == 255; })) << "mip " << mip;
  }
  // Already in TRANSFER_DST_OPTIMAL: cleared there, no transition.
  Texture* dst = texture("dst", 4, 4, IMAGE_TYPE_RGBA8);
  ASSERT_TRUE(render_context_begin(&ctx));
  texture_copy(&ctx, t->id, dst->id);
  EXPECT_EQ(texture_record_find(dst->id)->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue black{{0, 0, 0, 0}};
  // The copy filled the target with white just before, so reading zeros at the end proves that the
  // clear ran, and ran after the copy.
  texture_clear_color(&ctx, dst->id, 0, &black);
  EXPECT_EQ(texture_record_find(dst->id)->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  render_context_end(&ctx);
  const std::vector<uint8_t> zero = read_level(dst);
  EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));

  // Depth and stencil.
  Texture* ds = texture("ds", 4, 4, IMAGE_TYPE_DEPTH32F_STENCIL8);
  Texture* d = texture("d", 4, 4, IMAGE_TYPE_DEPTH32F_TARGET);
  ASSERT_TRUE(render_context_begin(&ctx));
  texture_clear_depth(&ctx, ds->id, 0.25f);
  texture_clear_stencil(&ctx, ds->id);
  // This format has no stencil part. The call is refused and logged with the texture's name, and
  // the recording goes on.
  texture_clear_stencil(&ctx, d->id);  // no stencil: refused
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Stencil clear of <d> refused"), 1u);
  const std::vector<uint8_t> depth = read_level(ds);
  // Sixteen texels at five bytes each: four for the depth float and one for the stencil.
  ASSERT_EQ(depth.size(), 16u * 5);
  EXPECT_FLOAT_EQ(rtest::read_float(depth, 0), 0.25f);
  EXPECT_EQ(depth[4], 0);
}

TEST_F(TextureTransferTest, BufferFillAndBarriers) {
  GpuBuffer* b = storage("fill", 64);
  Texture* never_written = texture("never", 2, 2, IMAGE_TYPE_RGBA8);
  Texture* t = texture("written", 2, 2, IMAGE_TYPE_RGBA8);
  texture_clear_color_now(t, VkClearColorValue{{0, 0, 0, 0}});
  RenderContext ctx;
  // The context has not begun yet, and that is the point: the barrier must be dropped with a log
  // line and not recorded.
  render_context_image_barrier(&ctx, t->id);  // inactive: nothing, logged
  EXPECT_EQ(count_of(log_text(), "Image barrier on an inactive render context"), 1u);
  ASSERT_TRUE(render_context_begin(&ctx));
  buffer_fill(&ctx, b->id, 16, 32, 0xABCD1234u);
  // 48 + 32 = 80 runs past the 64 bytes of the buffer. The fill is refused whole and not
  // shortened: a clamped one would leave 1 in words 12 to 15, which the final loop would catch.
  buffer_fill(&ctx, b->id, 48, 32, 1u);  // past the end: refused
  render_context_buffer_barriers(&ctx, {});
  render_context_buffer_barriers(&ctx, {buffer_binding_whole(b)});
  // One texture in the list has contents and the other was never written. The latter is skipped
  // with a log line naming it, without failing the rest.
  render_context_image_barriers(&ctx, {t->id, never_written->id});
  render_context_image_barriers(&ctx, {});
  render_context_image_barrier_compute(&ctx, t->id);
  render_context_barrier_written(&ctx);  // nothing written: nothing recorded
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Fill of [48, 80) refused"), 1u);
  EXPECT_EQ(count_of(log_text(), "Image barrier on <never> skipped"), 1u);
  const std::vector<uint32_t> got = read_u32(b, 16);
  // Byte 16 is word 4 and byte 48 is word 12, so words 4 to 11 carry the value and the others stay
  // zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i >= 4 && i < 12 ? 0xABCD1234u : 0u) << i;
}

TEST_F(TextureTransferTest, CubeFilterPrefiltersEveryMipOfAtLeastEightTexels) {
  // The filter runs this compute shader, so the file has to be in the test's asset folder before
  // the first filter call.
  ASSERT_TRUE(testenv::copy_source_asset("shaders/blurcube.comp", asset("")));

  // A cube with a single level has nothing to filter into; the call is expected to log that and
  // return.
  Texture* one_mip = texture("flat cube", 8, 8, IMAGE_TYPE_RGBA32F, kTextureKindCube);
  txtFilterCubemap(one_mip, 2.0f);
  EXPECT_EQ(count_of(log_text(), "Cubemap didn't have mips assigned to it"), 1u);

  Texture* cube = texture_mips("cube", 64, 64, IMAGE_TYPE_RGBA32F, kTextureKindCube);
  ASSERT_EQ(cube->mip_count, 7);
  {
    GpuRecording rec = grdRecordingBegin();
    // The base level gets one constant colour on all faces and the lower levels are zeroed.
    // Averaging a constant gives the same constant, so a filtered level must show the base colour,
    // while an untouched one stays zero.
    texture_clear_color_range(rec, cube->id, 0, 1, 0, -1, VkClearColorValue{{0.25f, 0.5f, 0.75f, 1.0f}});
    texture_clear_color_range(rec, cube->id, 1, -1, 0, -1, VkClearColorValue{{0, 0, 0, 0}});
    grdRecordingEnd(rec);
  }
  txtFilterCubemap(cube, 0.25f);
  EXPECT_EQ(texture_record_find(cube->id)->layout, VK_IMAGE_LAYOUT_GENERAL);
  for (int32_t mip = 1; mip < 7; ++mip) {
    for (int32_t face = 0; face < 6; ++face) {
      const std::vector<uint8_t> level = read_level(cube, mip, face);
      // From 64 texels, mips 1 to 3 are 32, 16 and 8 wide and are filtered. Mip 4 is 4 wide, so it
      // and the smaller ones must still hold the zeros from the clear.
      const bool filtered = (64 >> mip) >= 8;
      // A texel is four 32-bit floats, 16 bytes; read_float is indexed in floats, so texel i
      // starts at i * 4.
      for (std::size_t i = 0; i < level.size() / 16; ++i) {
        const float r = rtest::read_float(level, i * 4);
        const float b = rtest::read_float(level, i * 4 + 2);
        const float a = rtest::read_float(level, i * 4 + 3);
        ASSERT_NEAR(r, filtered ? 0.25f : 0.0f, 1e-4f) << "mip " << mip << " face " << face;
        ASSERT_NEAR(b, filtered ? 0.75f : 0.0f, 1e-4f) << "mip " << mip << " face " << face;
        ASSERT_NEAR(a, filtered ? 1.0f : 0.0f, 1e-4f);
      }
    }
  }
}

TEST_F(TextureTransferTest, FallbackWhiteIsOneTextureOfWhitePixels) {
  Texture* white = texture_fallback_white();
  ASSERT_NE(white, nullptr);
  // The second request must return the same texture: it is made once and shared.
  EXPECT_EQ(texture_fallback_white(), white);
  EXPECT_EQ(white->name, "txtFallbackWhite");
  EXPECT_EQ(white->width, 2);
  EXPECT_EQ(white->mip_count, 1);
  const std::vector<uint8_t> px = read_level(white);
  ASSERT_EQ(px.size(), 16u);
  EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t b) { return b == 0xFF; }));
  for (int32_t kind = 0; kind < kFallbackKindCount; ++kind) {
    Texture* t = texture_fallback(nullptr, kind);
    ASSERT_NE(t, nullptr) << kind;
    // The same holds for each fallback kind: asking again gives the pointer from the first call.
    EXPECT_EQ(texture_fallback(nullptr, kind), t);
  }
  const std::vector<uint8_t> depth = read_level(texture_fallback(nullptr, kFallbackDepth));
  EXPECT_FLOAT_EQ(rtest::read_float(depth, 0), 1.0f);
  // A kind outside the table gives null, not some default texture.
  EXPECT_EQ(texture_fallback(nullptr, 99), nullptr);
}

TEST_F(TextureTransferTest, DebugLabelsAndShadingRate) {
  const DeviceContext& dc = GFXAPI::GetDeviceContext();
  RenderContext ctx;
  ASSERT_TRUE(render_context_begin(&ctx));
  debug_marker_begin(&ctx, "outer");
  debug_marker_begin(&ctx, "inner");
  debug_marker_end(&ctx);
  debug_marker_end(&ctx);
  {
    // The "now" forms span what the root records between them.
    debug_marker_begin_now("frame region");
    RenderContext pass;
    ASSERT_TRUE(render_context_begin(&pass));
    render_context_end(&pass);
    debug_marker_end_now();
  }
  // The request is expected to be logged as a mismatch with the render state, and the context must
  // still end normally.
  render_context_set_shading_rate(&ctx, 2, 2);  // the plain state does not ask for it
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Shading rate set on a pass whose render state does not ask for it"), 1u);
  // Label functions come from an optional Vulkan extension, so the pointer may be null. The marker
  // calls above must work either way, and the test notes the absence without failing.
  if (!dc.cmd_begin_label) {
    GTEST_LOG_(INFO) << "no debug-utils labels on this instance: the markers recorded nothing";
  }
}

}  // namespace
