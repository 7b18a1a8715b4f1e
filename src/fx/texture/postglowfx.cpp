/*
 * Draws the glow in two stages through one framebuffer whose colour attachment is swapped before
 * each blur pass. The first pass reads the source and each later one reads what the previous pass
 * wrote; the merge then draws the source and the last blurred texture into the destination.
 * `Apply` builds the half-size textures on demand and keeps them between calls, so a node costs no
 * such memory until it first runs. One uniform record is rebuilt per blur pass, and the merge
 * reuses the last one.
 */
#include "fx/texture/postglowfx.h"

#include <algorithm>
#include <cmath>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/pass_bindings.h"

namespace {

using P = ParamType;

const std::array kPostGlowParams{
    NodeParam{.name = "Intensity", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 5.0f},
    NodeParam{.name = "Passes", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 24.0f},
    NodeParam{.name = "Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Threshold", .type = P::Color, .def = {0.1f, 0.1f, 0.1f, 1.0f}},
};

// Leaves both pointers null, which `ensure_temp` takes as the signal to build the pair again.
void release_temp(postglowfx* node) {
  for (Texture*& t : node->temp) {
    txtRelease(t);
    t = nullptr;
  }
}

// Both temporary textures at half the source size (rounded down, at least 1).
bool ensure_temp(postglowfx* node, PostSize source) {
  const int32_t w = std::max(1, source.width / 2);
  const int32_t h = std::max(1, source.height / 2);
  // Checking the size of the first texture is enough because both are made together with the same
  // size. A 1921 x 1080 source gives 960 x 540.
  if (node->temp[0] && node->temp[1] && node->temp[0]->width == w && node->temp[0]->height == h) return true;
  release_temp(node);
  const char* names[2] = {"PostGlowTemp1", "PostGlowTemp2"};
  for (int i = 0; i < 2; ++i) {
    node->temp[i] = txtCreate(names[i], kTextureKind2D, w, h, IMAGE_TYPE_RGBA16F);
    // A texture object may exist with id 0, which counts as a failure too. Both are dropped, so
    // half a pair is never kept.
    if (!node->temp[i] || node->temp[i]->id == 0) {
      release_temp(node);
      return false;
    }
    texture_clear_color_now(node->temp[i], VkClearColorValue{});
  }
  return true;
}

}  // namespace

const PostClass& postglow_class() {
  static const PostClass cls{.type_key = postglowfx::kTypeKey, .class_name = "postglowfx", .params = kPostGlowParams};
  return cls;
}

postglowfx::postglowfx(const std::string& node_name) : PostNode(postglow_class(), node_name) {
  temp_fb = fbCreate(node_name + "/temp/framebuffer");
  blur = post_program("shaders/post/glow.fsh", {{"PASS_BLUR", "1"}});
  merge = post_program("shaders/post/glow.fsh", {{"PASS_MERGE", "1"}});
}

postglowfx::~postglowfx() {
  release_temp(this);
  fbDestroy(temp_fb);
}

int32_t postglow_pass_count(const Cvar& passes) {
  const float v = passes.value[0];
  // The negated test also catches NaN, for which every comparison is false, before it can reach
  // the integer cast.
  if (!(v >= 1.0f)) return 1;
  // The cap comes before the cast, so huge values stay in range; 3.7 gives 3.
  return static_cast<int32_t>(std::min(v, static_cast<float>(kGlowMaxPasses)));
}

std::array<uint8_t, kGlowRecordAlloc> postglow_record(const postglowfx& node, PostSize size, int32_t pass) {
  std::array<uint8_t, kGlowRecordAlloc> bytes{};
  const RecordWriter rec{bytes, kGlowLayout, node.name};
  post_record_put_size(rec, size);
  // Later passes keep the zeros the array starts with, since their input has already been through
  // the threshold.
  if (pass == 0) record_put_floats(rec, "threshold", node.param(GlowParam::Threshold)->value, 3);
  const Cvar& colour = *node.param(GlowParam::Color);
  const float intensity = node.param(GlowParam::Intensity)->value[0];
  const float tint[3] = {colour.value[0] * intensity, colour.value[1] * intensity, colour.value[2] * intensity};
  record_put_floats(rec, "color", tint, 3);
  record_put_float(rec, "pass_index", static_cast<float>(pass));
  return bytes;
}

bool postglowfx::Apply(Camera*, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  last_blur_passes = 0;
  last_merge_input = nullptr;
  Texture* source_colour = post_source_colour(source);
  if (!source_colour || !ensure_temp(this, post_framebuffer_size(source))) return false;
  if (!blur) return false;
  ProfileScope scope(label());
  const RenderState state = post_render_state();
  const int32_t n = postglow_pass_count(*param(GlowParam::Passes));
  Texture* read = source_colour;
  int32_t write = 0;
  std::array<uint8_t, kGlowRecordAlloc> record = postglow_record(*this, post_framebuffer_size(destination), 0);
  // Before any blur pass ran the merge sends zero threshold, colour and index.
  record.fill(0);
  // With n = 3 the writes go to temp[0], temp[1], temp[0], and the merge reads temp[0].
  for (int32_t i = 0; i < n; ++i) {
    fbAttach(temp_fb, kFramebufferSlotColour0, temp[write]);
    fbBind(temp_fb);
    RenderContext ctx;
    // A pass that cannot begin leaves `read` and `write` as they are, so the next one takes the
    // same input and target and the chain stays intact.
    if (!BeginRenderGfx(&ctx, blur, temp_fb, &state)) continue;
    record = postglow_record(*this, post_framebuffer_size(temp_fb), i);
    BindingMap buffers;
    buffers["GlowParamsBuffer"] = buffer_binding_inline(record.data(), kGlowRecordAlloc);
    BindBuffers(&ctx, &buffers);
    render_context_draw_quad(&ctx, deferred(), {read});
    render_context_end(&ctx);
    read = temp[write];
    write ^= 1;
    ++last_blur_passes;
  }
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, merge, destination, &state)) return false;
  // Only the size changes to the destination's; colour, threshold and index stay those of the last
  // blur pass that ran.
  post_record_put_size(RecordWriter{record, kGlowLayout, name}, post_framebuffer_size(destination));
  BindingMap buffers;
  buffers["GlowParamsBuffer"] = buffer_binding_inline(record.data(), kGlowRecordAlloc);
  BindBuffers(&ctx, &buffers);
  render_context_draw_quad(&ctx, deferred(), {source_colour, read});
  render_context_end(&ctx);
  last_merge_input = read;
  return true;
}
