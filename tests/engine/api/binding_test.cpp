// Binding by GLSL name on the device: names the program does not declare, missing and
// refused names, blocks declared in two stages, written-resource tracking, mip and
// layer ranges, layouts, sampled arrays with fallbacks, standard textures. Every case is checked through what a shader reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/render_test_env.h"
#include "support/test_env.h"
#include "engine/api/sampler.h"

using testenv::count_of;

namespace {

// Each workgroup below the uniform's total adds one to its own slot. A slot therefore counts the
// dispatches that reached it, and a total that did not arrive shows as wrong counts.
const char* kCounter = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
layout(std140) uniform Count { uint total; } count;
void main() { if (gl_WorkGroupID.x < count.total) atomicAdd(hits.hit[gl_WorkGroupID.x], 1u); }
)";

// Holds the resource helpers and the one-dispatch runner the cases share. A case that has to look
// at the context between binding and dispatch goes through the steps itself instead of calling
// run.
class BindingTest : public RenderTest {
 protected:
  // A 2D texture of one colour (rgba8 cleared).
  Texture* flat(const std::string& name, float value, int32_t size = 4) {
    Texture* t = texture(name, size, size, IMAGE_TYPE_RGBA8);
    // Alpha takes the value too. rgba8 stores steps of 1/255, so 0.5 reads back as 128/255 and
    // 0.25 as 64/255, the numbers the cases compare with.
    texture_clear_color_now(t, VkClearColorValue{{value, value, value, value}});
    return t;
  }
  // The size is given in floats and turned into bytes: the default 16 floats are 64 bytes, room
  // for the largest Out block here, four vec4.
  GpuBuffer* out_buffer(std::size_t floats = 16) {
    GpuBuffer* b = storage("out", floats * 4);
    return b;
  }
  // Runs one dispatch of (1, 1, 1) with the maps; returns false when it did not begin.
  bool run(Program* p, const BindingMap& buffers, const TextureBindingMap& textures, RenderContext* ctx = nullptr) {
    RenderContext local;
    // A context passed in stays open after the dispatch, so the caller can inspect what it tracked
    // and has to end it. Without one, the local context is ended below.
    RenderContext* c = ctx ? ctx : &local;
    if (!BeginRenderCompute(c, p)) return false;
    BindBuffers(c, &buffers);
    BindTextures(c, &textures);
    render_context_dispatch(c, 1, 1, 1);
    if (!ctx) render_context_end(c);
    // True says that the recording began, not that the dispatch ran: a dispatch left out for a
    // refused binding still gets here, which the refused-names case relies on.
    return true;
  }
};

TEST_F(BindingTest, NamesTheProgramDoesNotDeclareAreIgnored) {
  Program* p = compute("counter", kCounter);
  GpuBuffer* hits = storage("hits", 16);
  const uint32_t total = 4;
  Texture* unused = flat("unused", 1.0f);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindingMap m;
  m["Hits"] = buffer_binding_whole(hits);
  // The inline binding holds a pointer to total, so total has to stay alive until BindBuffers has
  // read it.
  m["Count"] = buffer_binding_inline(&total, sizeof(total));
  // The buffer behind this name is a valid one, already bound as Hits, so the undeclared name is
  // the one reason to ignore the entry.
  m["NotInTheShader"] = buffer_binding_whole(hits);
  TextureBindingMap t;
  binding_descriptor_init(&t["sNotInTheShader"], unused, kSamplerNearestClamp);
  BindBuffers(&ctx, &m);
  BindTextures(&ctx, &t);
  // Compared as a whole set: a declared name left out fails here as much as an undeclared one let
  // in.
  EXPECT_EQ(ctx.bound_names.names(), (std::unordered_set<std::string>{"Hits", "Count"}));
  EXPECT_EQ(texture_record_find(unused->id)->layout, VK_IMAGE_LAYOUT_GENERAL) << "an ignored texture is not moved";
  render_context_dispatch(&ctx, 4, 1, 1);
  render_context_end(&ctx);
  // Four groups with total 4 each raise their own slot once. If the uniform had not arrived, the
  // slots would not all be 1.
  EXPECT_EQ(read_u32(hits, 4), (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(count_of(log_text(), "Missing:"), 0u);
}

TEST_F(BindingTest, BlockDeclaredInTwoStagesIsWrittenForBoth) {
  // The vertex stage uses w as the depth and the fragment stage uses xyz as the colour, so each
  // stage's copy of the block shows in an attachment of its own. Vertex indices 0 to 3 give the
  // corners (-1,-1), (1,-1), (-1,1), (1,1), a strip over the whole target.
  const char* vs = R"(#version 460
layout(std140) uniform Shared { vec4 value; } shared_block;
void main() {
  vec2 c = vec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1) * 2.0 - 1.0;
  gl_Position = vec4(c, shared_block.value.w, 1.0);
}
)";
  const char* fs = R"(#version 460
layout(std140) uniform Shared { vec4 value; } shared_block;
layout(location = 0) out vec4 colour;
void main() { colour = vec4(shared_block.value.xyz, 1.0); }
)";
  Program* p = graphics("shared", vs, fs);
  Texture* colour = texture("colour", 8, 8, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", 8, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  // Cleared to a value other than the 0.75 the draw writes, so that reading 0.75 afterwards proves
  // the vertex stage got the block.
  texture_clear_depth_now(depth->id, 1.0f);
  GFXAPI::Framebuffer* fb = framebuffer("shared fb", {{2, colour}, {0, depth}});
  // A copy of the state on top of the stack, so that turning culling off here does not change it
  // for others. Without culling, the winding of the strip does not matter.
  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  // One name maps to one record per declaring stage, each in a different descriptor set, so a
  // binding by name has to write both of them.
  const auto& records = ctx.pipeline->bindings_by_name.at("Shared");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].set, records[1].set);
  const float value[4] = {0.0f, 1.0f, 0.0f, 0.75f};
  BindingMap m;
  m["Shared"] = buffer_binding_inline(value, sizeof(value));
  // The ring's offset is taken just before the binding: 16 bytes take one aligned slot per copy,
  // so a copy shared by both stages would move it by one kRingAlignment instead of two.
  const uint32_t before = gpu_buffer_ring(GpuRingKind::kConstant).offset;
  BindBuffers(&ctx, &m);
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kConstant).offset - before, 2 * kRingAlignment)
      << "copied once per declaring stage";
  render_context_draw_indexed(&ctx, kTopologyTriangleStrip, 0, nullptr, 4, 1);
  render_context_end(&ctx);
  const std::vector<uint8_t> px = read_level(colour);
  const std::vector<uint8_t> d = read_level(depth);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 255);
  EXPECT_NEAR(rtest::read_float(d, 0), 0.75f, 1e-6f);
}

TEST_F(BindingTest, WrittenBuffersAndTexturesAreTrackedByDeclaration) {
  // One written and one read-only resource of each sort, buffer and image. All four are bound the
  // same way, so the qualifiers in the shader are what tells them apart.
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Written { uint v[]; } written;
layout(std430) readonly buffer ReadOnly { uint v[]; } read_only;
layout(r32f) writeonly uniform image2D imWritten;
layout(r32f) readonly uniform image2D imRead;
void main() {
  written.v[0] = read_only.v[0] + 1u;
  imageStore(imWritten, ivec2(0), imageLoad(imRead, ivec2(0)) + vec4(1.0));
}
)";
  Program* p = compute("tracked", text);
  GpuBuffer* a = storage("a", 16);
  GpuBuffer* b = storage("b", 16);
  const uint32_t seven = 7;
  gpu_buffer_write(b, 0, 4, &seven);
  Texture* ta = texture("ta", 2, 2, IMAGE_TYPE_R32F);
  Texture* tb = texture("tb", 2, 2, IMAGE_TYPE_R32F);
  texture_clear_color_now(tb, VkClearColorValue{{2.0f, 0, 0, 0}});
  BindingMap m;
  m["Written"] = buffer_binding_whole(a);
  m["ReadOnly"] = buffer_binding_whole(b);
  TextureBindingMap t;
  binding_descriptor_init_level(&t["imWritten"], ta, 0);
  binding_descriptor_init_level(&t["imRead"], tb, 0);
  RenderContext ctx;
  // The context is passed in so that it stays open: the written sets are looked at before the
  // barrier empties them, and the recording is ended further down.
  ASSERT_TRUE(run(p, m, t, &ctx));
  EXPECT_EQ(ctx.written_buffers, (std::unordered_set<int32_t>{a->id}));
  EXPECT_EQ(ctx.written_textures, (std::unordered_set<int32_t>{ta->id}));
  render_context_barrier_written(&ctx);
  EXPECT_TRUE(ctx.written_buffers.empty());
  EXPECT_TRUE(ctx.written_textures.empty());
  render_context_end(&ctx);
  // The shader's results confirm that the resources went to the right names: 7 + 1 = 8 in the
  // buffer, and 2 + 1 = 3 in texel (0, 0) of the image.
  EXPECT_EQ(read_u32(a, 1)[0], 8u);
  EXPECT_FLOAT_EQ(rtest::read_float(read_level(ta), 0), 3.0f);
}

TEST_F(BindingTest, MipAndLayerRangesOfTextureBindings) {
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { ivec4 sizes; vec4 layer_value; } result;
uniform sampler2D sAll;
uniform sampler2D sLevel;
uniform sampler2DArray sLayer;  // one layer of an array is a one-layer array view
layout(rgba8) writeonly uniform image2D imLevel;
void main() {
  result.sizes = ivec4(textureQueryLevels(sAll), textureQueryLevels(sLevel), textureSize(sLevel, 0).x,
                       imageSize(imLevel).x);
  result.layer_value = textureLod(sLayer, vec3(0.5, 0.5, 0.0), 0.0);
}
)";
  Program* p = compute("ranges", text);
  Texture* mipped = texture_mips("mipped", 512, 512, IMAGE_TYPE_RGBA8);
  // Halving 512 down to 1 gives 10 levels. The shader reports this count for sAll, while a binding
  // of one level has to report 1.
  ASSERT_EQ(mipped->mip_count, 10);
  texture_clear_color_all_mips_now(mipped, VkClearColorValue{{0, 0, 0, 0}});
  TextureArrayDesc desc;
  desc.width = 4;
  desc.height = 4;
  desc.layers = 3;
  desc.image_type = IMAGE_TYPE_RGBA8;
  desc.name = "layers";
  ASSERT_TRUE(txtArrayCreateGpuImage(&desc));
  // The array image was created from a description, so the Texture that stands for it is filled in
  // by hand with the id, layers, size and format that the binding code reads.
  Texture* layers = adopt(new Texture);
  layers->id = desc.id;
  layers->layers = 3;
  layers->width = layers->height = 4;
  layers->image_type = IMAGE_TYPE_RGBA8;
  {
    GpuRecording rec = grdRecordingBegin();
    // The layers are cleared to blue, then layer 1 alone to green. Green in the result therefore
    // means that layer 1 was selected, and blue would mean one of its neighbours.
    texture_clear_color_range(rec, desc.id, 0, 1, 0, -1, VkClearColorValue{{0.0f, 0.0f, 1.0f, 1.0f}});
    texture_clear_color_range(rec, desc.id, 0, 1, 1, 1, VkClearColorValue{{0.0f, 1.0f, 0.0f, 1.0f}});
    grdRecordingEnd(rec);
  }
  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  TextureBindingMap t;
  binding_descriptor_init(&t["sAll"], mipped, kSamplerNearestClamp);      // every level
  binding_descriptor_init_level(&t["sLevel"], mipped, 3);                  // one level: 64 x 64
  binding_descriptor_init_level(&t["imLevel"], mipped, 2);                 // storage level 2: 128 x 128
  binding_descriptor_init_mip0(&t["sLayer"], layers, 0, kSamplerNearestClamp);
  // Set after the initialiser, which resets array_layer to -1. The flag is added with an or, to
  // keep those the initialiser set. The shader then asks for layer 0 and gets array layer 1, the
  // first layer of the view.
  t["sLayer"].flags |= kBindingUseLayer;
  t["sLayer"].array_layer = 1;
  ASSERT_TRUE(run(p, m, t));
  // Sampled and written in one call: one layout for both.
  EXPECT_EQ(texture_record_find(mipped->id)->layout, VK_IMAGE_LAYOUT_GENERAL);
  std::vector<uint32_t> sizes = read_u32(out, 4);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{10, 1, 64, 128}));
  // The same buffer read as floats: the ivec4 takes words 0 to 3, so layer_value begins at v[4],
  // and v[5] is its green.
  std::vector<float> v = read_f32(out, 8);
  EXPECT_FLOAT_EQ(v[4], 0.0f);
  EXPECT_FLOAT_EQ(v[5], 1.0f);
  EXPECT_FLOAT_EQ(v[6], 0.0f);
}

TEST_F(BindingTest, SampledTextureIsMovedToReadOnlyLayoutOnce) {
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { vec4 v; } result;
uniform sampler2D sSource;
void main() { result.v = textureLod(sSource, vec2(0.5), 0.0); }
)";
  Program* p = compute("sample", text);
  Texture* source = flat("source", 0.5f);
  // The pointer is kept through the test to watch the tracked layout and access change. The clear
  // in flat leaves the texture in GENERAL, so the move to the read-only layout can be seen.
  TextureGpuRecord* record = texture_record_find(source->id);
  ASSERT_EQ(record->layout, VK_IMAGE_LAYOUT_GENERAL);
  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  TextureBindingMap t;
  binding_descriptor_init(&t["sSource"], source, kSamplerNearestClamp);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  BindTextures(&ctx, &t);
  EXPECT_EQ(record->layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The context remembers each image it wrote into a descriptor along with the layout given there.
  // That layout has to agree with the image's tracked one when the dispatch runs.
  ASSERT_EQ(ctx.descriptors.images.size(), 1u);
  EXPECT_EQ(ctx.descriptors.images[0].layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  render_context_dispatch(&ctx, 1, 1, 1);
  // Bound again: already in its layout, so no transition (the tracked access, set to a
  // marker here, would be overwritten by one).
  record->access = VK_ACCESS_HOST_READ_BIT;
  BindBuffers(&ctx, &m);
  BindTextures(&ctx, &t);
  EXPECT_EQ(record->access, static_cast<VkAccessFlags>(VK_ACCESS_HOST_READ_BIT));
  // The marker stood for no real use. The access of a sampled texture is put back before the next
  // transition starts from the tracked state.
  record->access = VK_ACCESS_SHADER_READ_BIT;
  // Something moves it before the dispatch: it is moved back before the sets are used.
  image_layout_to_general(&ctx, source->id);
  render_context_dispatch(&ctx, 1, 1, 1);
  EXPECT_EQ(record->layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  render_context_end(&ctx);
  EXPECT_NEAR(read_f32(out, 4)[0], 128.0f / 255.0f, 1e-6f);
}

TEST_F(BindingTest, OneTextureSampledAndWrittenAcrossCallsSharesOneLayout) {
  // The four invocations of the one group cover the 2 x 2 texels of level 1, each fetching every
  // second texel of level 0. The bgra swizzle moves red into blue, so the written level cannot be
  // mistaken for a plain copy.
  const char* text = R"(#version 460
layout(local_size_x = 2, local_size_y = 2) in;
uniform sampler2D sSource;
layout(rgba8) writeonly uniform image2D imTarget;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  imageStore(imTarget, p, texelFetch(sSource, p * 2, 0).bgra);
}
)";
  Program* p = compute("both", text);
  Texture* t = texture_mips("both", 4, 4, IMAGE_TYPE_RGBA8);
  ASSERT_EQ(t->mip_count, 3);
  {
    GpuRecording rec = grdRecordingBegin();
    // Level 0 alone is made red; blue in level 1 can then come from nothing but the dispatch.
    texture_clear_color_range(rec, t->id, 0, 1, 0, 1, VkClearColorValue{{1.0f, 0.0f, 0.0f, 1.0f}});
    grdRecordingEnd(rec);
  }
  TextureBindingMap sampled;
  binding_descriptor_init_level(&sampled["sSource"], t, 0);
  TextureBindingMap written;
  binding_descriptor_init_level(&written["imTarget"], t, 1);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  // The two maps are bound in separate calls on purpose: the first settles on the read-only layout
  // before the second asks to write another level of the same texture.
  BindTextures(&ctx, &sampled);
  EXPECT_EQ(texture_record_find(t->id)->layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  BindTextures(&ctx, &written);  // the earlier descriptor is written again with GENERAL
  EXPECT_EQ(texture_record_find(t->id)->layout, VK_IMAGE_LAYOUT_GENERAL);
  ASSERT_EQ(ctx.descriptors.images.size(), 2u);
  for (const BoundImage& b : ctx.descriptors.images) EXPECT_EQ(b.layout, VK_IMAGE_LAYOUT_GENERAL);
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  const std::vector<uint8_t> level1 = read_level(t, 1);
  // Level 1 of a 4 x 4 texture is 2 x 2 texels of four bytes, 16 in all. Byte 0 of a texel is red
  // and byte 2 blue.
  ASSERT_EQ(level1.size(), 16u);
  for (std::size_t i = 0; i < level1.size(); i += 4) {
    EXPECT_EQ(level1[i + 0], 0);
    EXPECT_EQ(level1[i + 2], 255);
  }
}

TEST_F(BindingTest, BindingAfterADispatchTakesFreshSetsWithTheStandardTextures) {
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { vec4 v[2]; } result;
uniform sampler2D s_NoiseR;
uniform sampler2DArray s_BlueNoise;
void main() {
  result.v[0] = textureLod(s_NoiseR, vec2(0.5), 0.0);
  result.v[1] = textureLod(s_BlueNoise, vec3(0.5, 0.5, 0.0), 0.0);
}
)";
  Program* p = compute("standard", text);
  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  // Kept to compare with the set after the dispatch. A Vulkan set that a recorded command uses
  // must not be rewritten in the ordinary way, so binding again has to take another one.
  const VkDescriptorSet first = ctx.descriptors.sets.at(0);
  // The map names neither texture: the standard textures come in with the sets, for the names the
  // program declares.
  EXPECT_TRUE(ctx.bound_names.count("s_NoiseR"));
  EXPECT_TRUE(ctx.bound_names.count("s_BlueNoise"));
  render_context_dispatch(&ctx, 1, 1, 1);
  ctx.bound_names.clear();  // only the fresh sets may bring the standard names back
  BindBuffers(&ctx, &m);
  EXPECT_NE(ctx.descriptors.sets.at(0), first);
  EXPECT_TRUE(ctx.bound_names.count("s_NoiseR"));
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  // Nothing registered yet: white fallbacks (a 2D array for the blue noise).
  std::vector<float> v = read_f32(out, 8);
  for (float f : v) EXPECT_FLOAT_EQ(f, 1.0f);

  // A module registers its texture: the standard map picks it up.
  static Texture* noise = nullptr;
  noise = flat("noise", 0.25f);
  // The source is a lambda without captures, which can read noise because that variable is static.
  // It is asked for an id, so it needs the texture to exist when a binding calls it.
  ASSERT_TRUE(standard_texture_source_set("s_NoiseR", [] { return noise->id; }));
  // A name that is not one of the standard textures is refused, not added as a new one.
  EXPECT_FALSE(standard_texture_source_set("s_Unknown", [] { return 0; }));
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  v = read_f32(out, 8);
  // The first vec4 now comes from the registered texture, 0.25 stored as 64/255. The blue noise
  // has no source still, so v[4] stays at the white fallback.
  EXPECT_NEAR(v[0], 64.0f / 255.0f, 1e-6f);
  EXPECT_FLOAT_EQ(v[4], 1.0f);
}

TEST_F(BindingTest, RefusedNamesAreLoggedAndLeaveTheCommandSkipped) {
  // One binding that has to be refused: the shader that declares it, the log line expected and the
  // name reported as missing. The shaders write hit[0], so a dispatch that was left out leaves it
  // at 0.
  struct Case {
    const char* name;
    const char* shader;
    const char* message;
    const char* missing;
    bool fill_ring = false;  // the frame's constant ring is full before the binding
  };
  const std::vector<Case> cases = {
      {"storage format differs",
       R"(#version 460
layout(local_size_x = 1) in;
layout(r32f) writeonly uniform image2D imOut;
layout(std430) buffer Hits { uint hit[]; } hits;
void main() { imageStore(imOut, ivec2(0), vec4(1.0)); hits.hit[0] = 1u; }
)",
       "Binding imOut (binding format r32f) doesn't match format specified in the shader", "imOut"},
      {"inline data for a storage buffer",
       R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
layout(std430) buffer Inline { uint v[]; } inline_data;
void main() { hits.hit[0] = inline_data.v[0] + 1u; }
)",
       "Inline is of type BUFFER but the binding was temp-allocated memory", "Inline"},
      {"more textures than the array holds",
       R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
uniform sampler2D sArr[2];
void main() { hits.hit[0] = uint(textureLod(sArr[0], vec2(0.5), 0.0).r + textureLod(sArr[1], vec2(0.5), 0.0).r); }
)",
       "Binding sArr: 3 textures for an array of 2", "sArr"},
      {"a range outside its buffer",
       R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
layout(std140) uniform Params { vec4 v; } params;
void main() { hits.hit[0] = uint(params.v.x); }
)",
       "Binding Params: range [0, 4096) outside buffer", "Params"},
      {"no room left in the frame's constant ring",
       R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Hits { uint hit[]; } hits;
layout(std140) uniform Settings { uint v; } settings;
void main() { hits.hit[0] = settings.v; }
)",
       "The frame's constant ring was full: 1 binding(s) found no room (<Settings>), and 1 draw(s) or dispatch(es) "
       "that needed them were left out (programs <no room left in the frame's constant ring>)",
       "Settings", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program* p = compute(c.name, c.shader);
    // The program itself has to be valid, so that the skipped dispatch comes from the binding and
    // not from a shader that failed to build.
    ASSERT_FALSE(p->invalid);
    GpuBuffer* hits = storage("hits", 16);
    GpuBuffer* small = storage("small", 64);
    Texture* rgba = flat("rgba", 1.0f);
    const uint32_t data[4] = {5, 0, 0, 0};
    // One pair of maps serves all the cases: entries a case's shader does not declare are ignored,
    // so each shader meets just its own bad binding.
    BindingMap m;
    m["Hits"] = buffer_binding_whole(hits);
    m["Inline"] = buffer_binding_inline(data, sizeof(data));
    BufferBinding params = buffer_binding_whole(small);
    // The range now claims 4096 bytes of a buffer created with 64, which gives the [0, 4096) in
    // the expected message.
    params.size = 4096;
    m["Params"] = params;
    m["Settings"] = buffer_binding_inline(data, sizeof(data));
    TextureBindingMap t;
    binding_descriptor_init_level(&t["imOut"], rgba, 0);
    BindingDescriptor& arr = t["sArr"];
    binding_descriptor_init(&arr, rgba, kSamplerNearestClamp);
    // The initialiser put in one texture; two more make three for an array declared with two.
    arr.textures.push_back({rgba->id, -1});
    arr.textures.push_back({rgba->id, -1});
    const auto fill_ring = [] {
      const GpuBufferRing& ring = gpu_buffer_ring(GpuRingKind::kConstant);
      // The filler takes exactly what is left behind the ring's offset, so the next inline binding
      // finds no room. The ASSERT inside the lambda leaves the lambda alone, not the test.
      std::vector<uint8_t> filler(ring.buffers[ring.current]->size - ring.offset);
      ASSERT_EQ(const_ring_write(filler.data(), static_cast<uint32_t>(filler.size())).kind, 1);
    };
    if (c.fill_ring) fill_ring();
    ASSERT_TRUE(run(p, m, t));
    if (c.fill_ring) {
      // Said at the end of the frame in which it became full. Two more full
      // frames whose counts differ (two dispatches, then one) say nothing, and
      // the first frame with room says so once, with the totals of the three.
      const struct {
        int dispatches;
        bool full;
      } frames[] = {{2, true}, {1, true}, {1, false}};
      // The full frames leave out 1 dispatch before the loop, then 2, then 1: 4 in 3 frames, the
      // totals expected below. The last frame is not filled, so its dispatch runs and writes 5.
      for (const auto& frame : frames) {
        grdAdvanceFrame();
        if (frame.full) fill_ring();
        for (int k = 0; k < frame.dispatches; ++k) ASSERT_TRUE(run(p, m, t));
      }
      // Ends the frame that had room, since the line about room being back comes out at a frame's
      // end.
      grdAdvanceFrame();
    }
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, c.message), 1u) << log;
    // Once per name, although the ring case fails to bind Settings in four dispatches.
    EXPECT_EQ(count_of(log, std::string("Missing:<") + c.missing + ">"), 1u) << log;
    EXPECT_EQ(count_of(log, "had room for every binding again"), c.fill_ring ? 1u : 0u) << log;
    EXPECT_EQ(read_u32(hits, 1)[0], c.fill_ring ? 5u : 0u) << "only the dispatch with room ran";
    if (c.fill_ring) {
      EXPECT_EQ(count_of(log, "constant ring was full"), 1u) << "not a line per frame while it stays full\n" << log;
      EXPECT_EQ(count_of(log,
                         "had room for every binding again after 3 frame(s) full, in which 4 binding(s) found "
                         "no room (<Settings>) and 4 draw(s) or dispatch(es) that needed them were left out "
                         "(programs <no room left in the frame's constant ring>)"),
                1u)
          << log;
      // Full again after a frame with room: a new state, said again, and its
      // room again with its own totals.
      fill_ring();
      ASSERT_TRUE(run(p, m, t));
      grdAdvanceFrame();
      ASSERT_TRUE(run(p, m, t));
      grdAdvanceFrame();
      const std::string again = log_text();
      // The log still holds the earlier lines, so the second full spell brings this count to 2.
      // The line below counts 1 because its totals, 1 frame and 1 binding, differ from the first
      // spell's 3 and 4.
      EXPECT_EQ(count_of(again, c.message), 2u) << again;
      EXPECT_EQ(count_of(again, "had room for every binding again after 1 frame(s) full, in which 1 binding(s)"), 1u)
          << again;
    }
  }
}

TEST_F(BindingTest, SampledArraysAreFilledWithWhiteOfTheSameKind) {
  // Each array gets one texture for its first element and the shader reads the elements after it.
  // The cube array needs a white cube there, as a 2D view cannot stand in a samplerCube.
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { vec4 v[4]; } result;
uniform sampler2D sFlat[3];
uniform samplerCube sCubes[2];
void main() {
  result.v[0] = textureLod(sFlat[0], vec2(0.5), 0.0);
  result.v[1] = textureLod(sFlat[1], vec2(0.5), 0.0);
  result.v[2] = textureLod(sFlat[2], vec2(0.5), 0.0);
  result.v[3] = textureLod(sCubes[1], vec3(0.0, 0.0, 1.0), 0.0);
}
)";
  Program* p = compute("arrays", text);
  // Black in every channel, so a filled element that repeated the bound texture would read 0
  // instead of the fallback's 1.
  Texture* dark = flat("dark", 0.0f);
  Texture* cube = texture("cube", 4, 4, IMAGE_TYPE_RGBA8, kTextureKindCube);
  {
    GpuRecording rec = grdRecordingBegin();
    texture_clear_color_range(rec, cube->id, 0, -1, 0, -1, VkClearColorValue{{0, 0, 0, 0}});
    grdRecordingEnd(rec);
  }
  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  TextureBindingMap t;
  binding_descriptor_init(&t["sFlat"], dark, kSamplerNearestClamp);
  binding_descriptor_init(&t["sCubes"], cube, kSamplerNearestClamp);
  ASSERT_TRUE(run(p, m, t));
  const std::vector<float> v = read_f32(out, 16);
  // Four floats per vec4: the first is the bound texture, the next two are the filled 2D elements,
  // and the last is the filled cube element.
  for (int c = 0; c < 4; ++c) {
    EXPECT_FLOAT_EQ(v[c], 0.0f);
    EXPECT_FLOAT_EQ(v[4 + c], 1.0f);
    EXPECT_FLOAT_EQ(v[8 + c], 1.0f);
    EXPECT_FLOAT_EQ(v[12 + c], 1.0f);
  }
  EXPECT_EQ(texture_fallback(nullptr, kFallbackWhite2D), texture_fallback_white());
}

TEST_F(BindingTest, DescriptorConstructorsAsTable) {
  // No GPU image stands behind this id: the constructors just copy the id and the format out of
  // the struct.
  Texture t;
  t.id = 42;
  t.image_type = IMAGE_TYPE_RGBA16F;
  struct Case {
    const char* name;
    void (*make)(BindingDescriptor*, const Texture*);
    int32_t flags;
    int32_t sampler;
    int32_t mip;
  };
  // The sampled forms set flag 1 and the level form sets none. In mip0 the 99 reaches none of the
  // checked fields: the level is 0 and the sampler is the 3.
  const std::vector<Case> cases = {
      {"init", [](BindingDescriptor* d, const Texture* x) { binding_descriptor_init(d, x, 6); }, 1, 6, -1},
      {"mip0", [](BindingDescriptor* d, const Texture* x) { binding_descriptor_init_mip0(d, x, 99, 3); }, 1, 3, 0},
      {"level", [](BindingDescriptor* d, const Texture* x) { binding_descriptor_init_level(d, x, 5); }, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingDescriptor d;
    // A leftover value, so that the -1 checked below shows the constructor reset it and did not
    // just find the default.
    d.array_layer = 7;
    c.make(&d, &t);
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.sampler_type, c.sampler);
    EXPECT_EQ(d.image_type, IMAGE_TYPE_RGBA16F);
    EXPECT_EQ(d.array_layer, -1);
    ASSERT_EQ(d.textures.size(), 1u);
    EXPECT_EQ(d.textures[0], (BindingTexture{42, c.mip}));
    binding_descriptor_free(&d);
    EXPECT_TRUE(d.textures.empty());
  }
  BindingDescriptor cleared;
  cleared.flags = 9;
  binding_descriptor_clear(&cleared);
  EXPECT_EQ(cleared.image_type, -1);
  EXPECT_EQ(cleared.flags, 0);
  EXPECT_EQ(cleared.sampler_type, 0);
  const uint32_t x = 1;
  const BufferBinding inl = buffer_binding_inline(&x, 4);
  EXPECT_EQ(inl.kind, 0);
  // The same address, not a copy: the caller's data has to live until the binding is made.
  EXPECT_EQ(inl.data, &x);
  EXPECT_EQ(inl.size, 4u);
}

}  // namespace
