/*
 * Draws the source into the destination through a displacement shader steered by two optional
 * images and a material tag. Apply looks up the images and begins the pass, then has
 * postdisplace_record pack the settings and binds everything for one quad. The node keeps no state
 * between frames apart from its program, so each call depends only on the current parameters and
 * inputs.
 */
#include "fx/texture/postdisplacefx.h"

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/graph/resource.h"
#include "engine/renderer/pass_bindings.h"

namespace {

using P = ParamType;

// The order is that of DisplaceParam, whose values index this table; a new parameter needs its
// place in both.
const std::array kPostDisplaceParams{
    NodeParam{.name = "Radial Strength", .type = P::Vec2, .def = {1.0f, 1.0f}},
    NodeParam{.name = "Offset Strength", .type = P::Vec2},
    NodeParam{.name = "Color Separation", .type = P::Float, .min = 0.0f, .max = 10.0f},
    NodeParam{.name = "Mask", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Displacement Image", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "included tags", .type = P::Text},
};

// A width of 8 covers both floats of a Vec2 parameter. Fields are placed by member name, so their
// order here need not follow the parameter table.
const std::array kPostDisplaceRecord{
    RecordField{.width = 8, .param = DisplaceParam::OffsetStrength, .member = "offset_strength"},
    RecordField{.width = 8, .param = DisplaceParam::RadialStrength, .member = "radial_strength"},
    RecordField{.param = DisplaceParam::ColorSeparation, .member = "color_separation"},
};

}  // namespace

const PostClass& postdisplace_class() {
  static const PostClass cls{
      .type_key = postdisplacefx::kTypeKey, .class_name = "postdisplacefx", .params = kPostDisplaceParams};
  return cls;
}

postdisplacefx::postdisplacefx(const std::string& node_name) : PostNode(postdisplace_class(), node_name) {
  program = post_program("shaders/post/displace.fsh");
}

// The tag text is reduced to an integer for the shader. Either image may be null when it is
// absent, and its orientation is still written, so the shader gets a defined flag in both cases.
std::array<uint8_t, kDisplaceRecordBytes> postdisplace_record(const postdisplacefx& node, PostSize size,
                                                              const Texture* mask, const Texture* displacement) {
  std::array<uint8_t, kDisplaceRecordBytes> bytes{};
  const RecordWriter rec{bytes, kDisplaceLayout, node.name};
  post_record_pack(node, kPostDisplaceRecord, rec);
  post_record_put_size(rec, size);
  record_put_int(rec, "tag_bit", post_tag_bit(node.param(DisplaceParam::IncludedTags)->text));
  record_put_int(rec, "mask_flip", post_texture_orientation(mask));
  record_put_int(rec, "displacement_flip", post_texture_orientation(displacement));
  return bytes;
}

// Returns false before drawing when the source has no colour texture or the pass cannot begin;
// true means the quad was submitted.
bool postdisplacefx::Apply(Camera*, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  Texture* source_colour = post_source_colour(source);
  if (!source_colour) return false;
  Texture* mask = post_texture_lookup(param(DisplaceParam::Mask)->text);
  Texture* displacement = post_texture_lookup(param(DisplaceParam::DisplacementImage)->text);
  const RenderState state = post_render_state();
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, program, destination, &state)) return false;
  {
    ProfileScope scope(&ctx, label());
    // Packed from the looked-up images, not from the white replacements chosen below, so the flip
    // flags describe what the user selected. The size is that of the destination.
    const auto record = postdisplace_record(*this, post_framebuffer_size(destination), mask, displacement);
    TextureBindingMap textures;
    Texture* white = texture_fallback_white();
    // A missing image is replaced by white so the sampler still has a texture; the binding is left
    // out only when white is unavailable as well.
    if (mask || white) binding_descriptor_init_mip0(&textures["sImageMask"], mask ? mask : white, 0, kSamplerLinearClamp);
    if (displacement || white) {
      binding_descriptor_init_mip0(&textures["sImageDisplacement"], displacement ? displacement : white, 0,
                                   kSamplerLinearClamp);
    }
    // The tags come from the current deferred context, which is also handed to the quad draw
    // below.
    post_bind_material_tags(&textures, deferred());
    BindingMap buffers;
    buffers["PostDisplaceParamsBuffer"] = buffer_binding_inline(record.data(), kDisplaceRecordBytes);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    render_context_draw_quad(&ctx, deferred(), {source_colour});
  }
  // Reached only after a successful begin, and after the block above has closed the profile scope
  // that uses this context.
  render_context_end(&ctx);
  return true;
}
