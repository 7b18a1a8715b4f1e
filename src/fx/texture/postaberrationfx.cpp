/*
 * Draws one full-screen pass that shifts colours on tagged pixels, and first works out whether the
 * pass could change anything. Apply tests the tag and the strength, then packs the record from the
 * node's parameters, the camera and the destination size, and binds it with the material tags. The
 * program comes from the shared cache, so the node holds it without owning it.
 */
#include "fx/texture/postaberrationfx.h"

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/camera.h"

namespace {

using P = ParamType;

// The rows must keep the order of the AberrationParam values, which index them in the record table
// and in Apply.
const std::array kPostAberrationParams{
    NodeParam{.name = "Strength", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Spread", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "included tags", .type = P::Text},
};

const std::array kPostAberrationRecord{
    RecordField{.param = AberrationParam::Strength, .member = "strength"},
    RecordField{.param = AberrationParam::Spread, .member = "spread"},
};

}  // namespace

const PostClass& postaberration_class() {
  // Static because each node keeps a reference to its class for its whole life.
  static const PostClass cls{
      .type_key = postaberrationfx::kTypeKey, .class_name = "postaberrationfx", .params = kPostAberrationParams};
  return cls;
}

postaberrationfx::postaberrationfx(const std::string& node_name) : PostNode(postaberration_class(), node_name) {
  program = post_program("shaders/blur/radial.fsh");
}

std::array<uint8_t, kAberrationRecordBytes> postaberration_record(const postaberrationfx& node, const Camera& camera,
                                                                  PostSize size) {
  // Zero-filled first, so the two padding members (bytes 24 to 31 and 44 to 47) hold defined
  // values.
  std::array<uint8_t, kAberrationRecordBytes> bytes{};
  const RecordWriter rec{bytes, kAberrationLayout, node.name};
  post_record_pack(node, kPostAberrationRecord, rec);
  post_record_put_size(rec, size);
  // The projection's off-centre terms, both 0 for a symmetric frustum; they move the centre of the
  // effect along with the optical centre.
  const float shift[2] = {camera.projection.m[2], camera.projection.m[6]};
  record_put_floats(rec, "frustum_shift", shift, 2);
  record_put_int(rec, "tag_bit", post_tag_bit(node.param(AberrationParam::IncludedTags)->text));
  return bytes;
}

bool postaberrationfx::Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination,
                             Timestep timestep) {
  Texture* source_colour = post_source_colour(source);
  if (!camera || !source_colour) return false;
  // Every pixel would keep the source when none can carry the tag or the strength
  // is 0 (the record takes both as they are here): no pass, and the chain goes on
  // with its picture.
  const int32_t tag_bit = post_tag_bit(param(AberrationParam::IncludedTags)->text);
  // The mask is computed the same way as in the record, so the test and the shader agree. Strength
  // 0 skips the pass, 0.01 draws it.
  skipped = !post_tag_can_match(deferred(), tag_bit) || param(AberrationParam::Strength)->value[0] <= 0.0f;
  if (skipped) return false;
  const RenderState state = post_render_state();
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, program, destination, &state)) return false;
  {
    ProfileScope scope(&ctx, label());
    // The size is that of the destination, the surface being drawn, not of the source.
    const auto record = postaberration_record(*this, *camera, post_framebuffer_size(destination));
    BindingMap buffers;
    global_variables_bindings(&buffers, timestep);
    buffers["PostAberrationParamsBuffer"] = buffer_binding_inline(record.data(), kAberrationRecordBytes);
    TextureBindingMap textures;
    post_bind_material_tags(&textures, deferred());
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    render_context_draw_quad(&ctx, deferred(), {source_colour});
  }
  render_context_end(&ctx);
  return true;
}
