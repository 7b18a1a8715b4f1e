// Render contexts on the device: the root command buffer and who submits it, compute
// and graphics passes checked against CPU references, the render-state stack, the
// attachment set-up, the missing-name check, large dispatches and the main loop's
// submit of pending work.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/render_test_env.h"
#include "support/test_env.h"
#include "engine/api/sampler.h"
#include "system/vulkan/VulkanDevice.h"

using testenv::count_of;

namespace {

// Size of the small host-visible marker buffers: four 32-bit words. fill() writes all four with
// one value and first_word() reads back the first.
constexpr uint32_t kCounterBytes = 16;

// Each texel is multiplied by the weight row of its column modulo 4, and the bias is added to all
// four channels. The early return is needed because group counts round up: a 13 x 10 target takes
// 2 x 2 groups, which is 16 x 16 invocations, and those outside `size` must neither fetch nor
// store.
const char* kComputeBlend = R"(#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430) readonly buffer Weights { vec4 w[4]; } weights;
layout(std140) uniform Params { ivec2 size; float bias; } params;
uniform sampler2D sSource;
layout(rgba32f) writeonly uniform image2D imTarget;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, params.size))) return;
  vec4 s = texelFetch(sSource, p, 0);
  imageStore(imTarget, p, s * weights.w[p.x % 4] + vec4(params.bias));
}
)";

// Fills the quad from the vertex index: corners (x0, y0) .. (x1, y1) at depth z.
const char* kQuadVertex = R"(#version 460
layout(std140) uniform Quad { vec4 rect; vec4 depth_colour; } quad;
void main() {
  vec2 corner = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1);
  gl_Position = vec4(mix(quad.rect.xy, quad.rect.zw, corner), quad.depth_colour.x, 1.0);
}
)";

// Has a single output, at location 0. In a framebuffer with two colour textures only the one in
// slot 2 receives the paint.
const char* kQuadFragment = R"(#version 460
layout(location = 0) out vec4 colour;
layout(std140) uniform Paint { vec4 value; } paint;
void main() { colour = paint.value; }
)";

// CPU side of the std140 block `Quad`: two vec4s, 32 bytes, in the order the vertex shader
// declares them. Only depth[0] is read, as depth_colour.x; the other three floats fill the vec4.
struct QuadBlock {
  float rect[4];
  float depth[4];
};

// Counts how often each linear index ran, so a skipped group shows as 0 and a repeated one as 2.
// The index is built from both x and y, which keeps it correct when a one-dimensional dispatch is
// split into rows: with 500 groups per row, group (3, 1) is index 503. Indices at or past `total`
// are dropped, so surplus groups in the last row leave no trace.
const char* kLinearIndex = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
layout(std140) uniform Count { uint total; } count;
void main() {
  uint i = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  if (i < count.total) atomicAdd(hits.hit[i], 1u);
}
)";

class RenderContextTest : public RenderTest {
 protected:
  // Goes up by one when a root begins and comes back down when it is submitted. Tests compare it
  // with a base value taken beforehand, since other work may already be counted.
  uint32_t pending() const { return GFXAPI::GetDeviceContext().command_ring.pending; }
  // A fill of a host-visible buffer, recorded on the context.
  static void fill(RenderContext* ctx, GpuBuffer* b, uint32_t value) { buffer_fill(ctx, b->id, 0, kCounterBytes, value); }
  // Reads the mapped memory directly and submits or waits for nothing, so it shows only what the
  // GPU has finished so far. Callers wait for idle, a fence or a flush first when they expect a
  // new value.
  static uint32_t first_word(GpuBuffer* b) {
    uint32_t v;
    std::memcpy(&v, mapped(b), 4);
    return v;
  }
  // A quad pass's draw of one half of the target at depth 0.5 in one colour (the
  // pass's program is kQuadVertex and kQuadFragment).
  static void draw_half(RenderContext* pass, bool left, const float (&paint)[4]) {
    // In NDC the left half spans x from -1 to 0 and the right half from 0 to 1, both over the full
    // height. The halves do not overlap, so their equal depth of 0.5 never sets one against the
    // other.
    QuadBlock quad{{left ? -1.0f : 0.0f, -1, left ? 0.0f : 1.0f, 1}, {0.5f, 0, 0, 0}};
    BindingMap m;
    m["Quad"] = buffer_binding_inline(&quad, sizeof(quad));
    m["Paint"] = buffer_binding_inline(paint, sizeof(float) * 4);
    BindBuffers(pass, &m);
    // With no index buffer the four vertices come straight from gl_VertexIndex 0 to 3, which the
    // shader turns into corners (0,0), (1,0), (0,1) and (1,1): the order a triangle strip needs to
    // cover the rectangle.
    render_context_draw_indexed(pass, kTopologyTriangleStrip, 0, nullptr, 4, 1);
  }
  // The target holds red on its left half and green on its right half.
  static void expect_red_left_green_right(const Texture* colour, int width, int height) {
    // Texels are tightly packed RGBA8, four bytes each, row by row: texel (3, 1) of a 16-wide
    // image starts at byte (16 + 3) * 4 = 76. Only red and green are compared.
    const std::vector<uint8_t> px = read_level(colour);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* c = &px[(static_cast<std::size_t>(y) * width + x) * 4];
        ASSERT_EQ(c[0], x < width / 2 ? 255 : 0) << x << "," << y;
        ASSERT_EQ(c[1], x < width / 2 ? 0 : 255) << x << "," << y;
      }
    }
  }
  static constexpr float kRed[4] = {1, 0, 0, 1};
  static constexpr float kGreen[4] = {0, 1, 0, 1};
};

// A context picks up its root when it is constructed, not when it begins. `early` is built before
// there is a root and stays independent even though it begins while one exists; `child` is built
// later and records into the root. Moving either declaration would change what is tested.
TEST_F(RenderContextTest, FirstBegunContextIsRootAndOnlyItsEndSubmits) {
  GpuBuffer* via_root = staging("via root", kCounterBytes);
  GpuBuffer* own = staging("own", kCounterBytes);
  ASSERT_NE(mapped(via_root), nullptr);
  const uint32_t base = pending();

  RenderContext root;
  RenderContext early;  // constructed while no root exists
  EXPECT_EQ(root.root, nullptr);
  EXPECT_EQ(early.root, nullptr);
  ASSERT_TRUE(render_context_begin(&root));
  EXPECT_EQ(render_context_root(), &root);
  EXPECT_NE(root.command_buffer, VK_NULL_HANDLE);
  EXPECT_EQ(pending(), base + 1);

  RenderContext child;  // constructed while the root is registered
  EXPECT_EQ(child.root, &root);
  ASSERT_TRUE(render_context_begin(&child));
  // A child's own field stays null. Code that needs the handle has to ask
  // render_context_command_buffer, which resolves to the root's command buffer.
  EXPECT_EQ(child.command_buffer, VK_NULL_HANDLE);
  EXPECT_EQ(render_context_command_buffer(&child), root.command_buffer);
  fill(&child, via_root, 7);
  render_context_end(&child);
  EXPECT_EQ(pending(), base + 1) << "a child's end submits nothing";
  // Without this wait a zero below could merely mean that the GPU had not got there yet. Once
  // everything submitted has finished, it means that the fill was never submitted.
  gputest::wait_idle();
  EXPECT_EQ(first_word(via_root), 0u) << "the child's fill waits in the root's command buffer";

  // Constructed before the root: records and submits on its own.
  ASSERT_TRUE(render_context_begin(&early));
  EXPECT_EQ(render_context_root(), &root);
  EXPECT_NE(early.command_buffer, VK_NULL_HANDLE);
  EXPECT_NE(early.command_buffer, root.command_buffer);
  fill(&early, own, 5);
  render_context_end(&early);
  gputest::wait_idle();
  // The independent context's fill has run while the root's is still waiting, so the two command
  // buffers reached the queue separately.
  EXPECT_EQ(first_word(own), 5u);
  EXPECT_EQ(first_word(via_root), 0u);

  render_context_end(&root);
  EXPECT_EQ(render_context_root(), nullptr);
  // Both the root's and the independent context's command buffers have been submitted by now, so
  // the count is back where it started.
  EXPECT_EQ(pending(), base);
  gputest::wait_idle();
  EXPECT_EQ(first_word(via_root), 7u);

  // The next context begun becomes the root.
  RenderContext next;
  EXPECT_EQ(next.root, nullptr);
  ASSERT_TRUE(render_context_begin(&next));
  EXPECT_EQ(render_context_root(), &next);
  render_context_end(&next);
  EXPECT_EQ(render_context_root(), nullptr);
}

// Submitting pending work takes the root's command buffer away but leaves the root registered. The
// two fills use different values, 3 and then 4, so that each submit can be told apart in the same
// buffer.
TEST_F(RenderContextTest, SubmitPendingSendsTheRootsWorkAndKeepsTheRoot) {
  GpuBuffer* b = staging("pending", kCounterBytes);
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));
  {
    RenderContext pass;
    ASSERT_TRUE(render_context_begin(&pass));
    fill(&pass, b, 3);
    // The end of a child submits nothing, so the fill is still only recorded here; the call below
    // is what sends it.
    render_context_end(&pass);
  }
  render_context_submit_pending();
  EXPECT_EQ(root.command_buffer, VK_NULL_HANDLE);
  EXPECT_EQ(render_context_root(), &root);
  gputest::wait_idle();
  EXPECT_EQ(first_word(b), 3u);

  // The next context recording into the root gives it a new command buffer.
  {
    RenderContext pass;
    ASSERT_TRUE(render_context_begin(&pass));
    // Beginning the child is enough to give the root a fresh command buffer; the root itself is
    // not begun again.
    EXPECT_NE(root.command_buffer, VK_NULL_HANDLE);
    fill(&pass, b, 4);
    render_context_end(&pass);
  }
  render_context_end(&root);
  gputest::wait_idle();
  EXPECT_EQ(first_word(b), 4u);
  render_context_submit_pending();  // no root: nothing
}

// One-shot uploads, clears and read-backs open no command buffer of their own while a root exists;
// they record into the root's. A read-back needs results at once, so it forces a flush, after
// which the root has to go on recording.
TEST_F(RenderContextTest, OneShotWorkJoinsTheRootWhileItExists) {
  GpuBuffer* b = storage("one-shot", 64);
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));
  // Taken after the root has begun, so the root's own command buffer is already counted and an
  // equal value later means that the upload opened no second one.
  const uint32_t base = pending();
  const uint32_t values[4] = {1, 2, 3, 4};
  gpu_buffer_write(b, 0, sizeof(values), values);  // a one-shot recording
  EXPECT_EQ(pending(), base) << "the upload went into the root's command buffer";
  // A read-back in the middle of the frame flushes the root, which goes on recording.
  std::vector<uint32_t> got = read_u32(b, 4);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(render_context_root(), &root);
  // Different values from the first upload, so the final read-back cannot succeed on data that was
  // sent before the flush.
  const uint32_t more[4] = {5, 6, 7, 8};
  gpu_buffer_write(b, 0, sizeof(more), more);
  std::vector<uint8_t> level;
  Texture* t = texture("mid-frame", 2, 2, IMAGE_TYPE_RGBA8);
  texture_clear_color_now(t, VkClearColorValue{{1, 1, 1, 1}});
  EXPECT_TRUE(texture_read_level_now(t->id, 0, 0, &level));
  // A clear to 1.0 in each channel reads back as 255 in an 8-bit format: 2 x 2 texels of 4 bytes
  // give the 16 bytes.
  EXPECT_EQ(level, std::vector<uint8_t>(16, 255));
  render_context_end(&root);
  got = read_u32(b, 4);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, 6, 7, 8}));
}

// The flush a read-back needs is seen by every holder of the root's command buffer:
// the same handle goes on, and what a holder records into it after the flush runs.
TEST_F(RenderContextTest, FlushOfAChildSubmitsWaitsAndTheRootKeepsItsCommandBuffer) {
  GpuBuffer* b = staging("flush", kCounterBytes);
  GpuBuffer* after = staging("after flush", kCounterBytes);
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));
  // Saved to stand for a caller that took the handle before the flush and goes on using it
  // afterwards.
  const VkCommandBuffer first = root.command_buffer;
  grdDebugLabelBegin(first, "Holder");  // a region the holder keeps open across the flush
  RenderContext child;
  ASSERT_TRUE(render_context_begin(&child));
  fill(&child, b, 9);
  EndRenderFlush(&child);
  // There is deliberately no wait_idle here: the value can be read straight away only because
  // EndRenderFlush itself submitted the work and waited for it.
  EXPECT_EQ(first_word(b), 9u) << "the flush waited for the root's command buffer";
  EXPECT_EQ(root.command_buffer, first) << "every holder's handle goes on";
  EXPECT_EQ(render_context_root(), &root);
  EXPECT_EQ(count_of(log_text(), "GPUFlushAndWaitIdle!"), 1u);
  // A recording built from the saved handle instead of from a context, so the fill goes exactly
  // where a holder of the old handle would record it. It can only run if that handle is still the
  // root's command buffer and is recording.
  GpuRecording holder{first, {}, 1};
  buffer_fill(holder, after->id, 0, kCounterBytes, 4);
  grdDebugLabelEnd(first);
  render_context_end(&root);
  gputest::wait_idle();
  EXPECT_EQ(first_word(after), 4u) << "what the holder recorded after the flush ran";
}

// The child has to outlive its root, which is why it is held through a pointer declared outside
// the root's scope. The destructor of an active root ends it and clears the child's pointer to it,
// which would otherwise dangle.
TEST_F(RenderContextTest, DestroyingAnActiveRootEndsItAndDetachesItsChildren) {
  GpuBuffer* b = staging("detach", kCounterBytes);
  auto child = std::make_unique<RenderContext>();
  {
    RenderContext root;
    ASSERT_TRUE(render_context_begin(&root));
    // Replaces the first context with one constructed while the root is registered; the earlier
    // one had no root and could not show any detaching.
    child = std::make_unique<RenderContext>();
    EXPECT_EQ(child->root, &root);
  }  // destroyed while active: ended (submitted), children detached
  EXPECT_NE(count_of(log_text(), "Render context destroyed while active"), 0u);
  EXPECT_EQ(render_context_root(), nullptr);
  EXPECT_EQ(child->root, nullptr);
  ASSERT_TRUE(render_context_begin(child.get()));
  fill(child.get(), b, 11);
  // With its root gone the child has its own command buffer, so this end does submit and the fill
  // runs.
  render_context_end(child.get());
  gputest::wait_idle();
  EXPECT_EQ(first_word(b), 11u);
}

TEST_F(RenderContextTest, ComputeReadsBufferAndTextureAndWritesStorageImageLikeTheCpu) {
  // Neither size is a multiple of the group size of 8, so the dispatch must round up and the
  // shader must discard the excess: (13 + 7) / 8 = 2 and (10 + 7) / 8 = 2 groups.
  constexpr int kW = 13, kH = 10;
  Program* p = compute("blend", kComputeBlend);
  ASSERT_FALSE(p->invalid);
  Texture* source = texture("source", kW, kH, IMAGE_TYPE_RGBA32F);
  Texture* target = texture("target", kW, kH, IMAGE_TYPE_RGBA32F);
  std::vector<float> src(kW * kH * 4);
  // A repeatable pattern in the range 0 to 1 whose neighbouring values differ, so a shifted row or
  // channel shows up. For example i = 3 gives 111 % 101 = 10, which is 0.10.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>((i * 37) % 101) / 100.0f;
  upload_rgba32f(source, src);
  // Four rows of four channels, one row for each column modulo 4. They include 0 and values above
  // 1; the float target keeps results beyond 1 unclamped.
  const float weights[16] = {1, 0.5f, 0.25f, 2, 0, 1, 3, 1, 0.125f, 0.75f, 1, 0, 2, 2, 2, 2};
  GpuBuffer* w = storage("weights", sizeof(weights));
  gpu_buffer_write(w, 0, sizeof(weights), weights);
  // Laid out to match the std140 block `Params`: the ivec2 at byte 0, the float at byte 8, and a
  // pad that rounds the size up to 16.
  struct {
    int32_t size[2];
    float bias;
    float pad;
  } params{{kW, kH}, 0.0625f, 0.0f};

  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  EXPECT_EQ(ctx.kind, static_cast<uint32_t>(kRenderContextCompute));
  BindingMap buffers;
  buffers["Weights"] = buffer_binding_whole(w);
  buffers["Params"] = buffer_binding_inline(&params, sizeof(params));
  TextureBindingMap textures;
  // The source is bound for sampling, with a sampler, while the target is bound as one mip level
  // for storage writes. The names must match those in the shader.
  binding_descriptor_init(&textures["sSource"], source, kSamplerNearestClamp);
  binding_descriptor_init_level(&textures["imTarget"], target, 0);
  BindBuffers(&ctx, &buffers);
  BindTextures(&ctx, &textures);
  render_context_dispatch(&ctx, (kW + 7) / 8, (kH + 7) / 8, 1);
  // Recorded after the dispatch and before the end, so that the image writes are ordered ahead of
  // the read-back that follows.
  render_context_barrier_written(&ctx);
  render_context_end(&ctx);

  const std::vector<uint8_t> got = read_level(target);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kW * kH * 16));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      for (int c = 0; c < 4; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * kW + x) * 4 + c;
        // The shader's formula on the CPU. For x = 5, y = 2, channel 1: i = (2 * 13 + 5) * 4 + 1 =
        // 125, the source is 4625 % 101 = 80, or 0.80, the weight is entry 1 * 4 + 1 = 5, which is
        // 1, and the result is 0.80 + 0.0625 = 0.8625.
        const float expected = src[i] * weights[(x % 4) * 4 + c] + params.bias;
        ASSERT_NEAR(rtest::read_float(got, i), expected, 1e-5f) << x << "," << y << " channel " << c;
      }
    }
  }
  EXPECT_EQ(count_of(log_text(), "Missing:"), 0u);
}

// Two passes share one framebuffer, the second begun while the first is still active. Depth
// decides the picture: red is drawn first at 0.25 and green covers the whole target at 0.5, so
// green may only appear where red is absent. That works only if the nested pass inherits the outer
// state and sees the outer pass's depth.
TEST_F(RenderContextTest, GraphicsPassDrawsQuadsWithStateFromTheStack) {
  constexpr int kW = 32, kH = 16;
  Program* p = graphics("quad", kQuadVertex, kQuadFragment);
  ASSERT_FALSE(p->invalid);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", kW, kH, IMAGE_TYPE_DEPTH32F_TARGET);
  // Slot 0 takes the depth texture and slot 2 the first colour texture, which is the one that the
  // fragment shader's location 0 writes.
  GFXAPI::Framebuffer* fb = framebuffer("quad fb", {{2, colour}, {0, depth}});
  const VkClearColorValue black{{0, 0, 0, 0}};
  texture_clear_color_now(colour, black);
  // A pass loads its attachments and does not clear them, so both textures need known contents
  // beforehand. With depth at 1.0, the far end, the first quad passes the less-than test
  // everywhere.
  texture_clear_depth_now(depth->id, 1.0f);

  // The outer pass's state is what a nested pass finds on top of the stack.
  RenderState outer = *render_state_top();
  EXPECT_EQ(outer.cull_mode, kCullBack);
  EXPECT_EQ(outer.depth_compare, kCompareLessOrEqual);
  // Both changes differ from the defaults checked just above, so a nested pass that fell back to
  // the default state would be noticed. With culling off, the winding of the quads does not
  // matter.
  outer.cull_mode = kCullNone;
  outer.depth_compare = kCompareLess;
  RenderContext outer_ctx;
  ASSERT_TRUE(BeginRenderGfx(&outer_ctx, p, fb, &outer));
  // Beginning a graphics pass pushes its state and ending it pops the state again, so nested
  // passes have to end in the reverse order of their beginning.
  EXPECT_EQ(render_state_stack_size(), 1u);
  EXPECT_EQ(std::memcmp(render_state_top(), &outer, sizeof(RenderState)), 0);
  EXPECT_EQ(outer_ctx.width, static_cast<uint32_t>(kW));
  EXPECT_EQ(outer_ctx.height, static_cast<uint32_t>(kH));
  EXPECT_EQ(texture_record_find(colour->id)->layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(texture_record_find(depth->id)->layout, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);

  // Top half (NDC y > 0 is up: the viewport is flipped), left half, depth 0.25, red.
  QuadBlock red{{-1, 0, 0, 1}, {0.25f, 0, 0, 0}};
  const float red_paint[4] = {1, 0, 0, 1};
  BindingMap map;
  map["Quad"] = buffer_binding_inline(&red, sizeof(red));
  map["Paint"] = buffer_binding_inline(red_paint, sizeof(red_paint));
  BindBuffers(&outer_ctx, &map);
  render_context_draw_indexed(&outer_ctx, kTopologyTriangleStrip, 0, nullptr, 4, 1);
  EXPECT_TRUE(outer_ctx.bound_names.empty()) << "an indexed draw empties the bound-name set";

  {
    // A nested pass takes the state around it and draws green over the whole
    // target at depth 0.5: less-than keeps the red quad in front.
    RenderState nested = *render_state_top();
    RenderContext inner;
    ASSERT_TRUE(BeginRenderGfx(&inner, p, fb, &nested));
    EXPECT_EQ(render_state_stack_size(), 2u);
    QuadBlock green{{-1, -1, 1, 1}, {0.5f, 0, 0, 0}};
    const float green_paint[4] = {0, 1, 0, 1};
    BindingMap m;
    m["Quad"] = buffer_binding_inline(&green, sizeof(green));
    m["Paint"] = buffer_binding_inline(green_paint, sizeof(green_paint));
    BindBuffers(&inner, &m);
    render_context_draw_indexed(&inner, kTopologyTriangleStrip, 0, nullptr, 4, 1);
    render_context_end(&inner);
    EXPECT_EQ(render_state_stack_size(), 1u);
  }
  render_context_end(&outer_ctx);
  EXPECT_EQ(render_state_stack_size(), 0u);

  const std::vector<uint8_t> pixels = read_level(colour);
  const std::vector<uint8_t> depths = read_level(depth);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kW + x;
      // Row 0 is the top of the image, so the quad with NDC y from 0 to 1 covers rows 0 to 7.
      // Texel (15, 7) is red, while (16, 7) and (15, 8) are green.
      const bool red_here = x < kW / 2 && y < kH / 2;
      const uint8_t* px = &pixels[i * 4];
      ASSERT_EQ(px[0], red_here ? 255 : 0) << x << "," << y;
      ASSERT_EQ(px[1], red_here ? 0 : 255) << x << "," << y;
      ASSERT_EQ(px[2], 0) << x << "," << y;
      // The depth values show which quad won, independently of the colours: 0.25 where red stayed
      // in front and the nested pass's 0.5 elsewhere.
      ASSERT_NEAR(rtest::read_float(depths, i), red_here ? 0.25f : 0.5f, 1e-6f) << x << "," << y;
    }
  }
}

TEST_F(RenderContextTest, IndexedDrawWithIndexBufferAndWireframeTopology) {
  constexpr int kW = 16, kH = 16;
  Program* p = graphics("indexed", kQuadVertex, kQuadFragment);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("indexed fb", {{2, colour}});
  texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
  GpuBuffer* indices = gpu_buffer_create_index("indices", 6 * 4);
  buffers_.push_back(indices);
  // Two triangles that share the edge between vertices 1 and 2 and together cover the same
  // rectangle as the four-vertex strip.
  const uint32_t idx[6] = {0, 1, 2, 2, 1, 3};
  gpu_buffer_write(indices, 0, sizeof(idx), idx);

  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  // The framebuffer has no depth texture, so the state neither tests nor writes depth.
  rs.depth_test = 0;
  rs.depth_write = 0;
  QuadBlock whole{{-1, -1, 1, 1}, {0.5f, 0, 0, 0}};
  const float white[4] = {1, 1, 1, 1};
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  BindingMap m;
  m["Quad"] = buffer_binding_inline(&whole, sizeof(whole));
  m["Paint"] = buffer_binding_inline(white, sizeof(white));
  BindBuffers(&ctx, &m);
  render_context_draw_indexed(&ctx, kTopologyTriangles, 0, indices, 6, 1);
  render_context_end(&ctx);
  std::vector<uint8_t> px = read_level(colour);
  for (std::size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i], 255) << i / 4;

  // Wireframe: the interior of the quad stays untouched where the device has a
  // dynamic polygon mode.
  if (pso_device_caps().polygon_mode_dynamic) {
    texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
    // The same context is begun again after its end, and the names are bound anew for the new
    // pass.
    ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
    BindBuffers(&ctx, &m);
    render_context_draw_indexed(&ctx, kTopologyWireframe, 0, indices, 6, 1);
    render_context_end(&ctx);
    px = read_level(colour);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) lit += px[i] == 255;
    EXPECT_GT(lit, 0u);
    // Half of the 256 texels is 128. The outline and the diagonal are five edges of about 16
    // texels each, well below that, whereas a filled quad would light all 256.
    EXPECT_LT(lit, px.size() / 4 / 2) << "lines, not a filled quad";
  }
}

// Of the three indirect draws the first two must be refused, each with its own log line, without
// disturbing the pass. Only the third paints, so a green target shows that the valid draw still
// ran after the refusals.
TEST_F(RenderContextTest, IndirectDrawKeepsTheBoundNamesAndNeedsItsBuffers) {
  constexpr int kW = 8, kH = 8;
  Program* p = graphics("indirect", kQuadVertex, kQuadFragment);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("indirect fb", {{2, colour}});
  texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
  GpuBuffer* indices = gpu_buffer_create_index("indices", 6 * 4);
  buffers_.push_back(indices);
  const uint32_t idx[6] = {0, 1, 2, 2, 1, 3};
  gpu_buffer_write(indices, 0, sizeof(idx), idx);
  // Arguments in the frame's indirect ring (host-visible, indirect usage).
  const BufferBinding args = indirect_ring_alloc(64);
  ASSERT_EQ(args.kind, 1);
  // The fields are index count, instance count, first index, vertex offset and first instance: six
  // indices, one instance, and everything else from zero.
  const VkDrawIndexedIndirectCommand command{6, 1, 0, 0, 0};
  auto* mapped_args = static_cast<uint8_t*>(gpu_buffer_record(args.buffer->id)->mapped);
  // The command is five 32-bit fields, 20 bytes, and is placed one command past the start of the
  // allocation. The draw is later given 20 as its offset and must add it to the binding's own
  // offset to find the command.
  std::memcpy(mapped_args + args.offset + 20, &command, sizeof(command));
  GpuBuffer* storage_args = storage("not indirect", 64);
  BufferBinding wrong = buffer_binding_whole(storage_args);

  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  rs.depth_test = 0;
  rs.depth_write = 0;
  QuadBlock whole{{-1, -1, 1, 1}, {0.5f, 0, 0, 0}};
  const float green[4] = {0, 1, 0, 1};
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  BindingMap m;
  m["Quad"] = buffer_binding_inline(&whole, sizeof(whole));
  m["Paint"] = buffer_binding_inline(green, sizeof(green));
  BindBuffers(&ctx, &m);
  render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, nullptr, &args, 20);  // no index buffer
  render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, indices, &wrong, 0);  // not indirect usage
  render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, indices, &args, 20);
  EXPECT_EQ(ctx.bound_names.size(), 2u) << "an indirect draw keeps the bound names";
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Indexed indirect draw without index buffer refused"), 1u);
  EXPECT_EQ(count_of(log_text(), "cannot hold indirect arguments"), 1u);
  const std::vector<uint8_t> px = read_level(colour);
  for (std::size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i + 1], 255) << i / 4;
}

// A small index buffer made holding its indices is a range of a shared buffer,
// past its start; direct and indirect draws read the range's own indices, the
// indirect one with the range's place in its command's first index. The shared
// buffer starts with zeros (a range of them made first), so a draw that read from
// its start would draw nothing, as the software driver's indexed indirect draws
// did from a range bound at its offset.
TEST_F(RenderContextTest, IndexBuffersThatAreRangesDrawTheirOwnIndicesDirectAndIndirect) {
  constexpr int kW = 8, kH = 8;
  Program* p = graphics("ranged indices", kQuadVertex, kQuadFragment);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("ranged fb", {{2, colour}});
  // Zeros of the largest range until one opens a shared buffer of its own.
  const std::vector<uint32_t> zeros(kBufferRangeLimit / 4, 0);
  const GpuBufferRecord* lead = nullptr;
  // Earlier work may have partly used a shared buffer, so ranges are allocated until one starts at
  // offset 0. The bound of 1000 turns an allocator that never does so into a failed assertion
  // instead of an endless loop.
  for (int i = 0; i < 1000 && !(lead && lead->offset == 0); ++i) {
    buffers_.push_back(
        gpu_buffer_create_holding("zeros", GpuBufferKind::kIndex, kBufferRangeLimit, zeros.data(), kBufferRangeLimit));
    lead = gpu_buffer_record(buffers_.back()->id);
    ASSERT_NE(lead, nullptr);
  }
  ASSERT_EQ(lead->offset, 0u);
  const uint32_t idx[6] = {0, 1, 2, 2, 1, 3};
  GpuBuffer* indices = gpu_buffer_create_holding("quad", GpuBufferKind::kIndex, sizeof(idx), idx, sizeof(idx));
  buffers_.push_back(indices);
  const GpuBufferRecord* range = gpu_buffer_record(indices->id);
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(range->buffer, lead->buffer) << "in the shared buffer the zeros start";
  // The quad's range starts directly after the zeros, at byte kBufferRangeLimit; divided by four
  // bytes an index, that is its first index.
  ASSERT_EQ(gpu_buffer_first_index(indices), kBufferRangeLimit / 4);
  const BufferBinding args = indirect_ring_alloc(64);
  ASSERT_EQ(args.kind, 1);
  // The range's own indices, and a command that leaves out where they start.
  const VkDrawIndexedIndirectCommand commands[2] = {{6, 1, gpu_buffer_first_index(indices), 0, 0}, {6, 1, 0, 0, 0}};
  auto* mapped_args = static_cast<uint8_t*>(gpu_buffer_record(args.buffer->id)->mapped);
  std::memcpy(mapped_args + args.offset, commands, sizeof(commands));

  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  rs.depth_test = 0;
  rs.depth_write = 0;
  QuadBlock whole{{-1, -1, 1, 1}, {0.5f, 0, 0, 0}};
  const float white[4] = {1, 1, 1, 1};
  // One way of drawing and the red value which every pixel must then have; `command` selects one
  // of the two indirect commands and is unused by the direct draw.
  struct Draw {
    const char* what;
    bool indirect;
    uint32_t command;
    uint8_t expected;
  };
  // The third case expects nothing drawn: with first index 0 the command reads the zeros, and
  // triangles whose corners are all vertex 0 have no area. So the indirect draw takes the command
  // as written and does not add the range's start itself, whereas the direct draw finds the start
  // from the buffer.
  for (const Draw& draw : {Draw{"direct", false, 0, 255}, Draw{"indirect", true, 0, 255},
                           Draw{"indirect without the first index: the zeros", true, 1, 0}}) {
    texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
    BindingMap m;
    m["Quad"] = buffer_binding_inline(&whole, sizeof(whole));
    m["Paint"] = buffer_binding_inline(white, sizeof(white));
    BindBuffers(&ctx, &m);
    if (draw.indirect) {
      render_context_draw_indexed_indirect(&ctx, kTopologyTriangles, 0, indices, &args,
                                           draw.command * sizeof(VkDrawIndexedIndirectCommand));
    } else {
      render_context_draw_indexed(&ctx, kTopologyTriangles, 0, indices, 6, 1);
    }
    render_context_end(&ctx);
    const std::vector<uint8_t> px = read_level(colour);
    for (std::size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i], draw.expected) << draw.what << ", pixel " << i / 4;
  }
}

// Transfers are not allowed between the begin and end of dynamic rendering. Work that lands in the
// root's command buffer during a pass therefore closes the rendering, and the pass's next draw
// opens it again. The red half must survive that, which relies on the attachments being loaded on
// reopening.
TEST_F(RenderContextTest, WorkRecordedIntoTheRootMidPassInterruptsAndResumesRendering) {
  constexpr int kW = 16, kH = 8;
  Program* p = graphics("resume", kQuadVertex, kQuadFragment);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", kW, kH, IMAGE_TYPE_DEPTH32F_TARGET);
  GFXAPI::Framebuffer* fb = framebuffer("resume fb", {{2, colour}, {0, depth}});
  texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
  texture_clear_depth_now(depth->id, 1.0f);
  GpuBuffer* side = storage("side", 64);
  Texture* other = texture("other", 4, 4, IMAGE_TYPE_RGBA8);

  // An explicit root, so that the pass and the one-shot work below share one command buffer; the
  // pass is constructed after it and becomes its child.
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));
  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  RenderContext pass;
  ASSERT_TRUE(BeginRenderGfx(&pass, p, fb, &rs));
  draw_half(&pass, true, kRed);
  EXPECT_TRUE(pass.rendering_open);
  // A one-shot upload and a clear of another texture land in the same command buffer.
  const uint32_t words[4] = {1, 2, 3, 4};
  gpu_buffer_write(side, 0, sizeof(words), words);
  EXPECT_FALSE(pass.rendering_open) << "a transfer cannot be recorded inside rendering";
  texture_clear_color_now(other, VkClearColorValue{{1, 1, 1, 1}});
  // Rendering is reopened by the draw itself; the caller neither begins the pass again nor
  // restores anything.
  draw_half(&pass, false, kGreen);
  EXPECT_TRUE(pass.rendering_open);
  render_context_end(&pass);
  render_context_end(&root);

  expect_red_left_green_right(colour, kW, kH);
  EXPECT_EQ(read_u32(side, 4), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// What the GPU layer reports of command buffers while a test watches.
struct HeldCommandEvent {
  GpuCommandEvent event;
  VkCommandBuffer cmd;
};
// Kept at namespace scope because the observer is a plain function that receives no user pointer.
std::vector<HeldCommandEvent> held_command_events;
void observe_held_commands(GpuCommandEvent event, VkCommandBuffer cmd, const char* /*name*/) {
  held_command_events.push_back({event, cmd});
}
// Installs the observer for one scope, starting from an empty list. The destructor removes it on
// each way out, including an assertion's early return, so later tests are not recorded. It resets
// the observer to null, not to a previous one, so two watchers must not be nested.
struct WatchHeldCommands {
  WatchHeldCommands() {
    held_command_events.clear();
    GFXAPI::GetDeviceContext().command_observer = observe_held_commands;
  }
  ~WatchHeldCommands() { GFXAPI::GetDeviceContext().command_observer = nullptr; }
};

// Uploads asked for far down the stack while a pass and a debug region hold the
// root's command buffer (as a snippet node's upload does inside a shadow pass), with
// the staging ring empty, more than half used and full, small and large, into
// buffers and textures: the data arrives, nothing waits, the holder's command
// buffer stays the one it holds, and what the holder records after the upload (a
// fill, the rest of its pass, the end of its region) runs.
TEST_F(RenderContextTest, UploadsInsideAHeldPassAndRegionLeaveTheHolderItsCommandBuffer) {
  constexpr int kW = 16, kH = 8;
  Program* p = graphics("held", kQuadVertex, kQuadFragment);
  ASSERT_FALSE(p->invalid);
  Texture* colour = texture("colour", kW, kH, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", kW, kH, IMAGE_TYPE_DEPTH32F_TARGET);
  GFXAPI::Framebuffer* fb = framebuffer("held fb", {{2, colour}, {0, depth}});
  GpuBuffer* marker = staging("holder's fill", kCounterBytes);

  struct Upload {
    const char* what;
    uint32_t width, rows;  // a texture of width x rows RGBA8 texels; width 0: a buffer of `rows` bytes
  };
  const std::vector<Upload> uploads = {
      {"64-byte buffer", 0, 64}, {"3,000-byte buffer", 0, 3000},  {"6,000,000-byte buffer", 0, 6000000},
      {"16 x 4 texture", 16, 4}, {"512 x 512 texture", 512, 512},
  };
  struct Fill {
    const char* what;
    uint64_t bytes;
  };
  // Bytes written to the staging ring before the upload, so each upload meets the ring in three
  // different states.
  const std::vector<Fill> fills = {{"empty ring", 0}, {"ring half used", 12000001}, {"full ring", kStagingRingSize}};
  // Counts the 15 combinations from 1 up. It goes into the uploaded bytes and the holder's fill,
  // so the marker buffer, which all rounds share, cannot pass on a value left from the round
  // before.
  uint32_t round = 0;
  for (const Fill& fill : fills) {
    for (const Upload& u : uploads) {
      SCOPED_TRACE(testing::Message() << fill.what << ", " << u.what);
      ++round;
      // Each case starts in a new frame, so that only the filler below determines how full the
      // ring is.
      gputest::advance_frames(1);
      if (fill.bytes > 0) {
        const std::vector<uint8_t> filler(fill.bytes, 0x11);
        ASSERT_EQ(staging_ring_write(filler.data(), static_cast<uint32_t>(fill.bytes)).kind, 1);
      }
      texture_clear_color_now(colour, VkClearColorValue{{0, 0, 0, 0}});
      texture_clear_depth_now(depth->id, 1.0f);
      std::vector<uint8_t> data(u.width ? static_cast<std::size_t>(u.width) * u.rows * 4 : u.rows);
      // The bytes vary with position and round. In round 1, byte 0 is 7 >> 2 = 1 and byte 1 is 138
      // >> 2 = 34, so misplaced or stale data does not compare equal.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131 + round * 7) >> 2);
      GpuBuffer* target = u.width ? nullptr : storage("upload target", u.rows);
      Texture* image_target = u.width ? texture("upload target", u.width, u.rows, IMAGE_TYPE_RGBA8) : nullptr;
      CpuImagePtr image;
      if (image_target) {
        image = imgCreate(u.width, u.rows, IMAGE_TYPE_RGBA8);
        std::memcpy(image->pixels, data.data(), data.size());
      }
      // The log keeps growing over the rounds, so only the difference across the upload counts.
      const std::size_t flushes_before = count_of(log_text(), "GPUFlushAndWaitIdle!");

      // Started after the clears, so their events are not recorded, and declared before the root,
      // so it is destroyed after it and still sees the submit of a root that is ended by its
      // destructor.
      WatchHeldCommands watch;
      RenderContext root;
      ASSERT_TRUE(render_context_begin(&root));
      const VkCommandBuffer held = root.command_buffer;
      grdDebugLabelBegin(held, "Holder");
      RenderState rs = *render_state_top();
      rs.cull_mode = kCullNone;
      RenderContext pass;
      ASSERT_TRUE(BeginRenderGfx(&pass, p, fb, &rs));
      draw_half(&pass, true, kRed);
      ASSERT_TRUE(pass.rendering_open);

      // Far down the stack: a recording of its own asking, inside a region of its own.
      GpuRecording rec = grdRecordingBegin();
      EXPECT_EQ(rec.cmd, held) << "the upload borrows the root's command buffer";
      grdDebugLabelBegin(rec.cmd, "Upload");
      if (target) {
        gpubufferUpdateRange(rec, target, 0, data.size(), data.data());
      } else {
        EXPECT_TRUE(texture_upload(rec, image_target->id, 0, 0, 0, u.width, u.rows, *image));
      }
      grdDebugLabelEnd(rec.cmd);
      grdRecordingEnd(rec);

      EXPECT_EQ(root.command_buffer, held);
      EXPECT_EQ(render_context_command_buffer(&pass), held);
      EXPECT_FALSE(pass.rendering_open) << "the copy was recorded outside rendering";
      // Uses the handle saved before the upload, as a caller further up the stack would, not one
      // fetched again from the root.
      GpuRecording holder{held, {}, 1};
      buffer_fill(holder, marker->id, 0, kCounterBytes, round);
      draw_half(&pass, false, kGreen);
      render_context_end(&pass);
      grdDebugLabelEnd(held);
      render_context_end(&root);
      gputest::wait_idle();

      EXPECT_EQ(count_of(log_text(), "GPUFlushAndWaitIdle!"), flushes_before) << "an upload never waits";
      // The held command buffer went to the queue once, after both regions ended on it.
      int open = 0, submits = 0;
      for (const HeldCommandEvent& e : held_command_events) {
        // Events of other command buffers are ignored; only the held one has to be balanced and
        // submitted exactly once.
        if (e.cmd != held) continue;
        if (e.event == GpuCommandEvent::LabelBegin) ++open;
        if (e.event == GpuCommandEvent::LabelEnd) --open;
        if (e.event == GpuCommandEvent::Submit) {
          ++submits;
          EXPECT_EQ(open, 0) << "submitted with a region open";
        }
        EXPECT_GE(open, 0) << "a region ended that was not begun on it";
      }
      EXPECT_EQ(submits, 1);
      EXPECT_EQ(first_word(marker), round) << "the holder's fill after the upload ran";
      expect_red_left_green_right(colour, kW, kH);
      // The read-back comes last, after the flush count and the events have been checked, so its
      // own submits and waits cannot affect them.
      std::vector<uint8_t> back(data.size());
      if (target) {
        ASSERT_TRUE(gpu_buffer_read(target, 0, back.size(), back.data()));
      } else {
        ASSERT_TRUE(texture_read_level_now(image_target->id, 0, 0, &back));
      }
      EXPECT_TRUE(back == data) << "the uploaded bytes";
    }
  }
}

// Shows how the slot 0 texture is treated: it is an attachment only if the state uses depth and
// the texture's type allows it. The two colour textures have different formats and are set up the
// same way in each case.
TEST_F(RenderContextTest, AttachmentSetUpFollowsTheStateAndTheDepthType) {
  Program* p = graphics("attach", kQuadVertex, kQuadFragment);
  Texture* c0 = texture("c0", 8, 8, IMAGE_TYPE_RGBA8);
  Texture* c1 = texture("c1", 8, 8, IMAGE_TYPE_RGBA16F);
  Texture* depth = texture("d", 8, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  Texture* sampled_depth = texture("sd", 8, 8, IMAGE_TYPE_DEPTH32F);
  // Only this depth texture is cleared. The other is left untouched, so its layout is still
  // undefined when the last case checks it.
  texture_clear_depth_now(depth->id, 1.0f);

  struct Case {
    const char* name;
    bool depth_on;
    Texture* slot0;
    VkImageLayout depth_layout;
    uint8_t has_depth;
  };
  const std::vector<Case> cases = {
      {"default state", true, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 1},
      {"depth neither tested nor written", false, depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0},
      {"type 2 depth is not an attachment", true, sampled_depth, VK_IMAGE_LAYOUT_UNDEFINED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GFXAPI::Framebuffer* fb = framebuffer(c.name, {{2, c0}, {3, c1}, {0, c.slot0}});
    RenderState rs = *render_state_top();
    rs.cull_mode = kCullNone;
    rs.depth_test = c.depth_on;
    rs.depth_write = c.depth_on;
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
    ASSERT_EQ(ctx.colour_infos.size(), 2u);
    for (const VkRenderingAttachmentInfo& info : ctx.colour_infos) {
      EXPECT_EQ(info.loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
      EXPECT_EQ(info.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
      EXPECT_NE(info.imageView, VK_NULL_HANDLE);
    }
    EXPECT_EQ(ctx.colour_attachment_count, 2u);
    // The texture from slot 0 is remembered even when it is not used as an attachment; has_depth
    // is what tells whether the pass really has depth.
    EXPECT_EQ(ctx.depth_attachment, c.slot0);
    EXPECT_EQ(ctx.has_depth, c.has_depth);
    // A depth texture the state leaves alone goes to a read-only layout, in which shaders may
    // sample it; one whose type is no attachment keeps the layout it had.
    EXPECT_EQ(texture_record_find(c.slot0->id)->layout, c.depth_layout);
    // Drawing into this pass works whatever the depth case (validation checks it).
    QuadBlock q{{-1, -1, 1, 1}, {0.5f, 0, 0, 0}};
    const float paint[4] = {0, 0, 1, 1};
    BindingMap m;
    m["Quad"] = buffer_binding_inline(&q, sizeof(q));
    m["Paint"] = buffer_binding_inline(paint, sizeof(paint));
    BindBuffers(&ctx, &m);
    render_context_draw_indexed(&ctx, kTopologyTriangleStrip, 0, nullptr, 4, 1);
    render_context_end(&ctx);
  }
  const std::vector<uint8_t> px = read_level(c0);
  EXPECT_EQ(px[2], 255);
}

// The two framebuffers differ in size but not in format, and the size must not be part of what
// identifies a pipeline. Both the record's address and the number of creation messages in the log
// have to stay the same.
TEST_F(RenderContextTest, SameProgramStateAndFormatsReuseThePipelineRecord) {
  Program* p = graphics("reuse", kQuadVertex, kQuadFragment);
  Texture* a = texture("a", 8, 8, IMAGE_TYPE_RGBA8);
  Texture* b = texture("b", 16, 16, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fa = framebuffer("fa", {{2, a}});
  GFXAPI::Framebuffer* fbb = framebuffer("fb", {{2, b}});
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fa, nullptr));
  PsoRecord* first = ctx.pipeline;
  render_context_end(&ctx);
  // Counted after the first pass, which may itself have created the pipeline; only the second one
  // must add nothing.
  const std::size_t logged = count_of(log_text(), "Creating new GFX Pipeline");
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fbb, nullptr));
  EXPECT_EQ(ctx.pipeline, first);
  EXPECT_EQ(ctx.width, 16u);
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Creating new GFX Pipeline"), logged);
}

// Goes through the ways a begin can fail, all on one context: a shader that does not compile, no
// program, a framebuffer refused as built, no framebuffer, and one without attachments. None of
// them may leave the context active, a state pushed or a root registered, since no matching end
// would undo it.
TEST_F(RenderContextTest, FailedBeginsLeaveTheContextInactive) {
  Program* broken = compute("broken", "#version 460\nvoid main() { nope }\n");
  Program* gfx = graphics("fine", kQuadVertex, kQuadFragment);
  Texture* c = texture("c", 8, 8, IMAGE_TYPE_RGBA8);
  // Put together directly with fbCreate and fbAttach and not through the helper the other
  // framebuffers here come from. It has a colour texture, yet the begin still has to refuse it.
  GFXAPI::Framebuffer* dirty = fbCreate("dirty");
  framebuffers_.push_back(dirty);
  fbAttach(dirty, 2, c);
  RenderContext ctx;
  EXPECT_FALSE(BeginRenderCompute(&ctx, broken));
  EXPECT_FALSE(ctx.active);
  EXPECT_FALSE(BeginRenderCompute(&ctx, nullptr));
  EXPECT_FALSE(BeginRenderGfx(&ctx, gfx, dirty, nullptr));
  EXPECT_FALSE(BeginRenderGfx(&ctx, gfx, nullptr, nullptr));
  GFXAPI::Framebuffer* empty = framebuffer("empty", {});
  EXPECT_FALSE(BeginRenderGfx(&ctx, gfx, empty, nullptr));
  EXPECT_EQ(count_of(log_text(), "framebuffer <empty> has no size"), 1u);
  EXPECT_FALSE(ctx.active);
  EXPECT_EQ(render_state_stack_size(), 0u);
  EXPECT_EQ(render_context_root(), nullptr);
  // Every later call on it does nothing.
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_draw_indexed(&ctx, 0, 0, nullptr, 3, 1);
  render_context_end(&ctx);
  // The end of an inactive context must not pop a state either, because its begin pushed none.
  EXPECT_EQ(render_state_stack_size(), 0u);
}

// A dispatch with an unbound name is skipped and not run with undefined data. The loop repeats the
// mistake three times, while the log may name the missing block once only, together with the
// shader concerned.
TEST_F(RenderContextTest, MissingNameSkipsTheDispatchAndIsReportedOnce) {
  Program* p = compute("partial", kLinearIndex);
  GpuBuffer* hits = storage("hits", 64);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindingMap m;
  m["Hits"] = buffer_binding_whole(hits);
  for (int i = 0; i < 3; ++i) {
    BindBuffers(&ctx, &m);  // "Count" is never bound
    render_context_dispatch(&ctx, 4, 1, 1);
  }
  render_context_end(&ctx);
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "Missing:<Count>"), 1u) << log;
  EXPECT_EQ(count_of(log, "Missing:<Hits>"), 0u);
  EXPECT_EQ(count_of(log, "CS:[text:partial]"), 1u) << log;
  const std::vector<uint32_t> got = read_u32(hits, 16);
  for (uint32_t v : got) EXPECT_EQ(v, 0u) << "the dispatch never ran";
}

// Binding after a dispatch starts new descriptor sets that inherit nothing from the previous ones,
// so a caller has to bind the complete set again or leave it entirely alone.
TEST_F(RenderContextTest, PartialRebindAfterADispatchIsMissingTheRest) {
  Program* p = compute("rebind", kLinearIndex);
  GpuBuffer* hits = storage("hits", 64);
  const uint32_t total = 16;
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindingMap m;
  m["Hits"] = buffer_binding_whole(hits);
  m["Count"] = buffer_binding_inline(&total, sizeof(total));
  BindBuffers(&ctx, &m);
  render_context_dispatch(&ctx, 16, 1, 1);
  EXPECT_EQ(ctx.bound_names.size(), 2u) << "a dispatch keeps the bound names";
  render_context_dispatch(&ctx, 16, 1, 1);  // nothing rebound: the same, complete sets
  BindingMap only_hits;
  only_hits["Hits"] = buffer_binding_whole(hits);
  BindBuffers(&ctx, &only_hits);  // fresh sets without "Count"
  render_context_dispatch(&ctx, 16, 1, 1);
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Missing:<Count>"), 1u);
  const std::vector<uint32_t> got = read_u32(hits, 16);
  // Two of the three dispatches ran. A count of 3 would mean that the last one used the old
  // `Count`, and 1 that the dispatch without a rebind was skipped.
  for (uint32_t v : got) EXPECT_EQ(v, 2u);
}

// A dispatch wider than the device allows in x is spread over rows in y. The shader's linear index
// makes this invisible to the caller: each index below the total must be hit exactly once, however
// the rows were chosen.
TEST_F(RenderContextTest, LargeOneDimensionalDispatchesAreSplitOverY) {
  Program* p = compute("linear", kLinearIndex);
  const DeviceContext& dc = GFXAPI::GetDeviceContext();
  const uint32_t limit = dc.device->properties.limits.maxComputeWorkGroupCount[0];
  // The hit buffer grows with the limit, so the test runs only up to 1,048,576 groups, about 4 MB
  // of counters. This also keeps limit + 1234 from overflowing 32 bits on devices that report a
  // huge limit.
  if (limit > (1u << 20)) {
    GTEST_SKIP() << "the device dispatches " << limit << " groups in x";
  }
  // Just over one row, so the split needs a partly used second row. With a limit of 65535 the
  // total is 66769.
  const uint32_t total = limit + 1234;
  GpuBuffer* hits = storage("hits", static_cast<uint64_t>(total + 64) * 4);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindingMap m;
  m["Hits"] = buffer_binding_whole(hits);
  m["Count"] = buffer_binding_inline(&total, sizeof(total));
  BindBuffers(&ctx, &m);
  render_context_dispatch(&ctx, total, 1, 1);
  render_context_end(&ctx);
  std::vector<uint32_t> got = read_u32(hits, total + 64);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(got[i], 1u) << i;
  // The 64 words past the total must stay zero: if the split runs more groups than were asked for,
  // the shader's test against `Count` has to discard them.
  for (uint32_t i = total; i < total + 64; ++i) ASSERT_EQ(got[i], 0u) << i;
  // Counts that cannot be split are refused.
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  // Splitting uses the y dimension, which is already taken here by a count of 2, so there is
  // nowhere to put the excess in x.
  render_context_dispatch(&ctx, limit + 1, 2, 1);
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "groups with <linear> refused"), 1u);
}

TEST_F(RenderContextTest, RenderStateStackDefaultsAndOrder) {
  const RenderState* top = render_state_top();
  // Compares addresses, not contents: with an empty stack the top is the default record itself.
  EXPECT_EQ(top, &render_state_default_record());
  EXPECT_EQ(top->cull_mode, kCullBack);
  EXPECT_EQ(top->depth_compare, kCompareLessOrEqual);
  EXPECT_EQ(top->depth_test, 1);
  EXPECT_EQ(top->depth_write, 1);
  EXPECT_EQ(top->colour_write, 1);
  // The two states differ from the default in different fields, so each check below can tell which
  // of them is on top.
  RenderState a = *top;
  a.cull_mode = kCullFront;
  RenderState b = *top;
  b.depth_clamp = 1;
  render_state_push(&a);
  render_state_push(&b);
  EXPECT_EQ(render_state_top()->depth_clamp, 1);
  render_state_pop();
  EXPECT_EQ(render_state_top()->cull_mode, kCullFront);
  render_state_pop();
  render_state_pop();  // empty: nothing
  EXPECT_EQ(render_state_top(), &render_state_default_record());
}

// The tracked layout and access change when a barrier is recorded, not when the GPU runs it. Later
// transitions therefore have to be recorded in the same order in which they will be executed.
TEST_F(RenderContextTest, LayoutTransitionsRecordOnlyChanges) {
  Texture* t = texture("t", 4, 4, IMAGE_TYPE_RGBA8);
  TextureGpuRecord* record = texture_record_find(t->id);
  RenderContext ctx;
  ASSERT_TRUE(render_context_begin(&ctx));
  image_layout_to_general(&ctx, t->id);
  EXPECT_EQ(record->layout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(record->access, static_cast<VkAccessFlags>(VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT));
  // Already there: nothing changes, not even the tracked access.
  image_layout_transition(&ctx, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT);
  EXPECT_EQ(record->access, static_cast<VkAccessFlags>(VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT));
  std::vector<VkImageMemoryBarrier> list;
  // Only the layout decides: the same layout with a different access adds no barrier and returns
  // false.
  EXPECT_FALSE(image_barrier_add(list, record, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(image_barrier_add(list, record, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].oldLayout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(list[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The record is updated as soon as the barrier is added to the list. The list must then really
  // be recorded, as is done next, or the tracked layout would run ahead of the image's real one.
  EXPECT_EQ(record->layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  render_context_record_image_barriers(&ctx, list);
  render_context_end(&ctx);
}

// A child has no command buffer of its own, so submitting it sends the root's, which contains the
// child's fill. The fence must belong to that submit for the value to be there once it is
// signalled.
TEST_F(RenderContextTest, SubmitSignalsTheFenceAlsoForAChild) {
  VkDevice device = GFXAPI::GetDeviceContext().vk_device();
  // Zero-initialised, so no flag creates the fence already signalled, which would let the wait
  // below succeed at once.
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFence(device, &info, nullptr, &fence), VK_SUCCESS);
  GpuBuffer* b = staging("fence", kCounterBytes);
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));
  RenderContext child;
  ASSERT_TRUE(render_context_begin(&child));
  fill(&child, b, 21);
  render_context_submit(&child, 0, VK_NULL_HANDLE, fence);
  // The timeout is in nanoseconds, ten seconds, so a fence that is never signalled fails the test
  // and does not hang it.
  EXPECT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, 10'000'000'000ull), VK_SUCCESS);
  EXPECT_EQ(first_word(b), 21u);
  render_context_end(&root);
  // Vulkan forbids destroying a fence while a submit that uses it is still executing, so the queue
  // is idle first.
  gputest::wait_idle();
  vkDestroyFence(device, fence, nullptr);
}

}  // namespace
