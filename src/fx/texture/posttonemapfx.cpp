/*
 * Draws one full-screen tonemap pass from the node's parameters. Apply builds the uniform record
 * first, then begins the pass on the destination, binds the record, draws the quad with the source
 * colour and ends the pass. The record starts zeroed and is filled in three steps: the fields
 * listed in a table, the destination size, and the grading terms that tonemap_grading derives from
 * three colours.
 */
#include "fx/texture/posttonemapfx.h"

#include <cmath>

#include "engine/api/binding.h"
#include "engine/api/grd_compute.h"
#include "engine/renderer/pass_bindings.h"

namespace {

using P = ParamType;

const char* const kCurveItems[] = {"Simple", "ACES", "Filmic", "Reinhard", "Film Stock", nullptr};

// The order must match TonemapParam, because parameters are fetched by those indexes. The alpha of
// Lift, Gamma and Gain acts as a master amount in tonemap_grading.
const std::array kPostTonemapParams{
    NodeParam{.name = "Type", .type = P::Enum, .items = kCurveItems},
    NodeParam{.name = "Lift", .type = P::Color, .keyable = true},
    NodeParam{.name = "Gamma", .type = P::Color, .keyable = true},
    NodeParam{.name = "Gain", .type = P::Color, .keyable = true},
    NodeParam{.name = "Contrast", .type = P::Color, .def = {0.0f, 0.0f, 0.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Exposure", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Blend", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 2.0f, .keyable = true},
    NodeParam{.name = "Saturation", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 2.0f, .keyable = true},
};

// Covers just the members that are copied straight from a parameter or are constant. Lift, gamma
// and gain are missing because they are derived, and posttonemap_record writes them afterwards.
const std::array kPostTonemapRecord{
    RecordField{.pack = FieldPack::ConstFloat, .constant = 1.0f, .member = "one"},
    RecordField{.width = 16, .param = TonemapParam::Contrast, .member = "contrast"},
    RecordField{.param = TonemapParam::Saturation, .member = "saturation"},
    RecordField{.param = TonemapParam::Exposure, .member = "exposure"},
    RecordField{.param = TonemapParam::Blend, .member = "blend"},
    RecordField{.param = TonemapParam::Type, .pack = FieldPack::EnumInt, .member = "type"},
};

float mean3(const Cvar& c) { return (c.value[0] + c.value[1] + c.value[2]) / 3.0f; }

}  // namespace

// Subtracting the mean keeps only the tint of a colour, so a grey one has no effect and overall
// level comes from alpha. Lift (0.1, 0.1, 0.4) with alpha 0 has mean 0.2 and gives -0.1, -0.1,
// 0.2.
TonemapGrading tonemap_grading(const Cvar& lift, const Cvar& gamma, const Cvar& gain) {
  TonemapGrading g;
  const float lift_mean = mean3(lift);
  const float gain_mean = mean3(gain);
  const float gamma_mean = mean3(gamma);
  for (int c = 0; c < 3; ++c) {
    const float l = lift.value[c] - lift_mean + lift.value[3];
    const float k = gain.value[c] - gain_mean + gain.value[3] + 1.0f;
    const float point = gamma.value[c] - gamma_mean + gamma.value[3] + 0.5f;
    // The exponent that carries the gamma point to where 0.5 lies between lift and gain. With lift
    // 0, gain 1 and a point of 0.25 it is ln 0.5 / ln 0.25 = 0.5, so the stored gamma is 2.
    const float ratio = std::log((0.5f - l) / (k - l)) / std::log(point);
    g.lift[c] = l;
    g.gain[c] = k;
    g.gamma[c] = static_cast<float>(1.0 / static_cast<double>(ratio));
  }
  return g;
}

const PostClass& posttonemap_class() {
  static const PostClass cls{
      .type_key = posttonemapfx::kTypeKey, .class_name = "posttonemapfx", .params = kPostTonemapParams};
  return cls;
}

posttonemapfx::posttonemapfx(const std::string& node_name) : PostNode(posttonemap_class(), node_name) {
  program = post_program("shaders/post/tonemap.fsh");
}

std::array<uint8_t, kTonemapRecordBytes> posttonemap_record(const posttonemapfx& node, PostSize size) {
  // Zeroed because nothing below writes "zero0" and "zero1".
  std::array<uint8_t, kTonemapRecordBytes> bytes{};
  const RecordWriter rec{bytes, kTonemapLayout, node.name};
  post_record_pack(node, kPostTonemapRecord, rec);
  post_record_put_size(rec, size);
  const TonemapGrading g =
      tonemap_grading(*node.param(TonemapParam::Lift), *node.param(TonemapParam::Gamma), *node.param(TonemapParam::Gain));
  // Three floats each, not four: the word after gamma holds "one", which the table has already
  // written.
  record_put_floats(rec, "lift", g.lift, 3);
  record_put_floats(rec, "gamma", g.gamma, 3);
  record_put_floats(rec, "gain", g.gain, 3);
  return bytes;
}

bool posttonemapfx::Apply(Camera*, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  if (!post_program_ok(program)) return false;
  const auto record = posttonemap_record(*this, post_framebuffer_size(destination));
  const RenderState state = post_render_state();
  RenderContext ctx;
  // A pass that did not begin is not ended; the caller learns from false that nothing was drawn.
  if (!BeginRenderGfx(&ctx, program, destination, &state)) return false;
  BindingMap buffers;
  buffers["TonemapParamsBuffer"] = buffer_binding_inline(record.data(), kTonemapRecordBytes);
  BindBuffers(&ctx, &buffers);
  render_context_draw_quad(&ctx, deferred(), {post_source_colour(source)});
  render_context_end(&ctx);
  return true;
}
