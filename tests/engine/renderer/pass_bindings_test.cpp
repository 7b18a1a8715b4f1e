// The deferred passes' binding helpers on the device: material textures in table
// order, light samplers at their elements, and the textured quad with its default
// parameter block. Every case is checked through what a shader reads or draws.
#include "engine/renderer/pass_bindings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/sampler.h"
#include "engine/renderer/deferred_services.h"
#include "engine/scene/light.h"
#include "support/render_test_env.h"
#include "support/test_env.h"

using testenv::count_of;

namespace {

// Runs small shaders against the binding helpers and compares the buffers or pixels they produce
// with values worked out on the CPU. The compute tests share one sequence: begin the context, bind
// the output buffer, call the helper, dispatch, end, then read back. The quad test draws into an 8
// x 8 target instead. Source textures are mostly flat colours, so a sampled value identifies the
// texture bound at an element. Log lines are counted as well, to tell a reported overflow from a
// missing binding.
class PassBindingsTest : public RenderTest {
 protected:
  // A 2D texture of one colour (rgba8 cleared).
  Texture* flat(const std::string& name, float value, int32_t size = 4) {
    // The value goes to all four channels and is rounded to 8 bits: 0.25 is stored as 64 and 0.5
    // as 128, hence the expected 64 / 255 and 128 / 255 in the tests.
    Texture* t = texture(name, size, size, IMAGE_TYPE_RGBA8);
    texture_clear_color_now(t, VkClearColorValue{{value, value, value, value}});
    return t;
  }
  GpuBuffer* out_buffer(std::size_t floats = 16) { return storage("out", floats * 4); }
};

TEST_F(PassBindingsTest, MaterialTexturesInTableOrderWithWhiteForTheRest) {
  // Each element is written as one vec4, so element n is found at floats 4n to 4n + 3 of the
  // result. The level is explicit because a compute shader has no implicit derivatives to choose
  // one.
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { vec4 v[4]; } result;
uniform sampler2D material_textures[4];
void main() {
  result.v[0] = textureLod(material_textures[0], vec2(0.5), 0.0);
  result.v[1] = textureLod(material_textures[1], vec2(0.5), 0.0);
  result.v[2] = textureLod(material_textures[2], vec2(0.5), 0.0);
  result.v[3] = textureLod(material_textures[3], vec2(0.5), 0.0);
}
)";
  Program* p = compute("materials", text);
  Texture* a = flat("a", 0.25f);
  Texture* b = flat("b", 0.5f);
  MaterialTextureTable& table = material_texture_table();
  // The return value is the entry's position, which is also its element in the shader's array. The
  // flag asks for sampling through an sRGB view.
  EXPECT_EQ(material_texture_table_add(table, a, false), 0u);
  EXPECT_EQ(material_texture_table_add(table, b, true), 1u);
  EXPECT_EQ(material_texture_table_add(table, a, false), 0u) << "an entry keeps its position";
  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  bind_material_textures(&ctx, table);
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  const std::vector<float> v = read_f32(out, 16);
  const float stored = 128.0f / 255.0f;
  // The sRGB decoding curve for values above its short linear part: 128 / 255 is about 0.502 and
  // decodes to about 0.216, far enough from the stored value to tell the two views apart.
  const float decoded = std::pow((stored + 0.055f) / 1.055f, 2.4f);
  EXPECT_NEAR(v[0], 64.0f / 255.0f, 1e-6f);
  EXPECT_NEAR(v[4], decoded, 2e-3f) << "an sRGB entry is sampled through an sRGB view";
  EXPECT_NEAR(v[7], stored, 1e-6f) << "alpha is not decoded";
  EXPECT_FLOAT_EQ(v[8], 1.0f);
  EXPECT_FLOAT_EQ(v[12], 1.0f);

  // More entries than the array: the entries that fit are bound, one line says so,
  // and the dispatch runs.
  for (int i = 0; i < 3; ++i) material_texture_table_add(table, flat("extra" + std::to_string(i), 0.0f), false);
  // Two entries from before plus three new ones. The first two extras take elements 2 and 3, and
  // the last, at position 4, does not fit.
  ASSERT_EQ(table.entries.size(), 5u);
  GpuBuffer* out2 = out_buffer();
  m["Out"] = buffer_binding_whole(out2);
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  bind_material_textures(&ctx, table);
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Binding material_textures: 5 material textures, the shader's array holds 4; "
                                 "the first 4 are bound"),
            1u);
  EXPECT_EQ(count_of(log_text(), "Missing:<material_textures>"), 0u);
  const std::vector<float> v2 = read_f32(out2, 16);
  // The zeros expected below could also come from a buffer nobody wrote; this nonzero value shows
  // that the dispatch ran.
  EXPECT_NEAR(v2[0], 64.0f / 255.0f, 1e-6f);
  EXPECT_FLOAT_EQ(v2[8], 0.0f) << "the third entry, no longer the white fallback";
  EXPECT_FLOAT_EQ(v2[12], 0.0f) << "the fourth entry";
}

TEST_F(PassBindingsTest, LightSamplersAtTheirElementsWithFallbacks) {
  const char* text = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Out { float v[8]; } result;
uniform sampler2D LightProjectorSamplers[2];
uniform sampler2DShadow LightShadowmapCmpSamplers[2];
uniform sampler2D LightShadowmapSamplers[2];
void main() {
  result.v[0] = textureLod(LightProjectorSamplers[0], vec2(0.5), 0.0).r;
  result.v[1] = textureLod(LightProjectorSamplers[1], vec2(0.5), 0.0).r;
  result.v[2] = textureLod(LightShadowmapSamplers[0], vec2(0.5), 0.0).r;
  result.v[3] = textureLod(LightShadowmapSamplers[1], vec2(0.5), 0.0).r;
  result.v[4] = textureLod(LightShadowmapCmpSamplers[0], vec3(0.5, 0.5, 0.6), 0.0);
  result.v[5] = textureLod(LightShadowmapCmpSamplers[0], vec3(0.5, 0.5, 0.4), 0.0);
  result.v[6] = textureLod(LightShadowmapCmpSamplers[1], vec3(0.5, 0.5, 0.6), 0.0);
}
)";
  Program* p = compute("lights", text);
  Texture* projected = flat("projected", 0.25f);
  Texture* shadow = texture("shadow", 4, 4, IMAGE_TYPE_DEPTH32F_TARGET);
  // The depth of 0.5 lies between the two reference values used in the shader, 0.4 and 0.6, so one
  // comparison fails and the other passes.
  texture_clear_depth_now(shadow->id, 0.5f);
  GFXAPI::Framebuffer* shadow_fb = framebuffer("shadow fb", {{0, shadow}});
  Light light;
  light.casts_shadows = 1;
  light.cascade_count = 1;
  light.shadow_targets[0] = shadow_fb;
  light.projected_image = projected;
  Light unlit;  // no shadows, no projector: writes nothing
  LightTable& table = light_table();
  table.lights = {&light, &unlit};
  DeferredLight record;
  // The first light's projector goes to element 1 and its shadow map to element 0. The elements
  // must therefore come from the record, not from the light's place in the table.
  record.projector_index = 1;
  record.shadow_index[0] = 0;
  // Records run parallel to the lights, so the unlit light needs one too, left at its defaults.
  table.records = {record, DeferredLight{}};

  GpuBuffer* out = out_buffer();
  BindingMap m;
  m["Out"] = buffer_binding_whole(out);
  RenderContext ctx;
  ASSERT_TRUE(BeginRenderCompute(&ctx, p));
  BindBuffers(&ctx, &m);
  bind_light_samplers(&ctx, table);
  EXPECT_TRUE(ctx.bound_names.count("LightProjectorSamplers"));
  EXPECT_TRUE(ctx.bound_names.count("LightShadowmapCmpSamplers"));
  EXPECT_TRUE(ctx.bound_names.count("LightShadowmapSamplers"));
  render_context_dispatch(&ctx, 1, 1, 1);
  render_context_end(&ctx);
  const std::vector<float> v = read_f32(out, 8);
  EXPECT_FLOAT_EQ(v[0], 1.0f) << "unused projector element: white";
  EXPECT_NEAR(v[1], 64.0f / 255.0f, 1e-6f);
  // The same depth texture is read twice: here as a plain value, and below through the comparison
  // sampler, which returns 1 when the reference is at least the stored depth.
  EXPECT_FLOAT_EQ(v[2], 0.5f);
  EXPECT_FLOAT_EQ(v[3], 1.0f) << "unused shadow element: depth 1";
  EXPECT_FLOAT_EQ(v[4], 1.0f) << "0.6 >= 0.5";
  EXPECT_FLOAT_EQ(v[5], 0.0f) << "0.4 < 0.5";
  EXPECT_FLOAT_EQ(v[6], 0.0f) << "0.6 < 1.0 of the fallback";
}

TEST_F(PassBindingsTest, TexturedQuadCoversTheTargetWithItsTextures) {
  // Vertices are fetched by index from plain float arrays, three floats per position and two per
  // uv. A vec3 array in std430 would have a stride of 16 bytes and misread the packed positions.
  const char* vs = R"(#version 460
layout(std430) readonly buffer VTXCoords { float v[]; } coords;
layout(std430) readonly buffer VTXUV0 { float v[]; } uvs;
layout(std140, row_major) uniform BasicDeferredParamsBuffer {
  mat4 unused0; mat4 world; mat4 unused1; mat4 projection; vec4 rest[3];
} params;
layout(location = 0) out vec2 uv;
void main() {
  uint i = uint(gl_VertexIndex);
  vec4 p = vec4(coords.v[i * 3u], coords.v[i * 3u + 1u], coords.v[i * 3u + 2u], 1.0);
  uv = vec2(uvs.v[i * 2u], uvs.v[i * 2u + 1u]);
  gl_Position = params.projection * (params.world * p);
}
)";
  // Red and green come from the first texture and blue from the second, so one pixel shows whether
  // both were bound to the right names.
  const char* fs = R"(#version 460
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
uniform sampler2D s_texture0;
uniform sampler2D s_texture1;
void main() { colour = vec4(texture(s_texture0, uv).rg, texture(s_texture1, uv).b, 1.0); }
)";
  Program* p = graphics("quad", vs, fs);
  ASSERT_FALSE(p->invalid);
  constexpr int kW = 8, kH = 8;
  Texture* target = texture("target", kW, kH, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("quad fb", {{2, target}});
  // Source: top row (row 0) red, every other row green; a second texture all blue.
  Texture* rows = texture("rows", 2, 2, IMAGE_TYPE_RGBA8);
  CpuImagePtr image = imgCreate(2, 2, IMAGE_TYPE_RGBA8);
  const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255};
  for (int x = 0; x < 2; ++x) {
    std::memcpy(image->row(0) + x * 4, red, 4);
    std::memcpy(image->row(1) + x * 4, green, 4);
  }
  txtUpdate(rows, image.get(), 0);
  Texture* blue = flat("blue", 1.0f);
  // A copy of the current state is changed, leaving the stack's top as it was. Without culling the
  // quad's winding cannot hide it, and the framebuffer has no depth texture to test against.
  RenderState rs = *render_state_top();
  rs.cull_mode = kCullNone;
  rs.depth_test = 0;
  rs.depth_write = 0;

  RenderContext ctx;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  // The pass has bound no parameter block here, so the draw has to supply its default one. The
  // null third entry must not produce a missing-binding line.
  render_context_draw_quad(&ctx, nullptr, {rows, blue, nullptr});
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Missing:"), 0u) << log_text();
  std::vector<uint8_t> px = read_level(target);
  // The whole target is covered; texture row 0 (v = 0) lands on the last target row:
  // the projection keeps y up and the viewport is flipped.
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* c = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      const bool red_row = y >= kH / 2;
      ASSERT_EQ(c[0], red_row ? 255 : 0) << x << "," << y;
      ASSERT_EQ(c[1], red_row ? 0 : 255) << x << "," << y;
      ASSERT_EQ(c[2], 255) << x << "," << y;
    }
  }

  // A block the pass bound itself is kept: a projection that halves the quad.
  texture_clear_color_now(target, VkClearColorValue{{0, 0, 0, 0}});
  // 76 floats are the 304 bytes of the shader's block: four matrices of 16 floats and three vec4.
  // The world matrix starts at float 16 and the projection at float 48.
  std::vector<float> block(76, 0.0f);
  for (int i = 0; i < 4; ++i) block[16 + i * 5] = 1.0f;  // world: identity
  block[48 + 0] = 1.0f;                                    // projection: x and y scaled by 1, z 0.5, w 1
  block[48 + 5] = 1.0f;
  block[48 + 10] = 0.0f;
  // With row-major storage this is the third row's last column, a constant added to z. As the z
  // scale is 0, every vertex lands at depth 0.5, inside the clip range.
  block[48 + 11] = 0.5f;
  block[48 + 15] = 1.0f;
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  BindingMap own;
  own["BasicDeferredParamsBuffer"] = buffer_binding_inline(block.data(), 304);
  // Must come before the draw, which fills in the default block only when the name is still
  // unbound.
  BindBuffers(&ctx, &own);
  render_context_draw_quad(&ctx, nullptr, {blue, blue});
  render_context_end(&ctx);
  px = read_level(target);
  std::size_t lit = 0;
  // The target was cleared to 0 and the quad writes full blue, so this counts covered pixels. Half
  // the width and half the height of 8 x 8 is 4 x 4, or 16 pixels.
  for (std::size_t i = 0; i < px.size(); i += 4) lit += px[i + 2] == 255;
  EXPECT_EQ(lit, static_cast<std::size_t>(kW * kH / 4)) << "the pass's own projection: the centre quarter";

  // Eleven textures: the names stop at s_texture9.
  ASSERT_TRUE(BeginRenderGfx(&ctx, p, fb, &rs));
  // Ten textures use up the names s_texture0 to s_texture9; the eleventh has no name left and
  // causes the single log line.
  render_context_draw_quad(&ctx, nullptr, {blue, blue, blue, blue, blue, blue, blue, blue, blue, blue, blue});
  render_context_end(&ctx);
  EXPECT_EQ(count_of(log_text(), "Textured quad: at most ten textures"), 1u);
}

}  // namespace
