/*
 * Combines the source picture with an optional colour image and an optional alpha image in a
 * single full-screen draw. `Apply` looks both images up by the text of their parameters, binds
 * them with the source, and sends one record that tells the shader which images were found and how
 * to place them. Most record fields come straight from a table; those that depend on the images or
 * on the link switch are computed in `postsimpleimage2d_record`. Nothing about the images is kept
 * between calls.
 */
#include "fx/texture/postsimpleimage2dfx.h"

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/graph/resource.h"
#include "engine/renderer/pass_bindings.h"
#include "system/mathlib.h"

namespace {

using P = ParamType;

// The closing null marks the end of the list, as no count goes with it.
const char* const kPostSimpleImage2DOperationItems[] = {"Replace", "Add", "Multiply", "Blend", "Negative", nullptr};
constexpr const char* kTransform = "Transform";

// "Color Scale" and "Alpha Scale" each appear twice: first as a single float acting on values,
// then as a two-component scale under the "Transform" branch. The name alone is therefore
// ambiguous, and the code below reaches parameters by their `SimpleImage2DParam` index, so the
// order here must match that enumeration.
const std::array kPostSimpleImage2DParams{
    NodeParam{.name = "Operation", .type = P::Enum, .items = kPostSimpleImage2DOperationItems},
    NodeParam{.name = "Color Texture", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Alpha Texture", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Color As Alpha", .type = P::Bool},
    NodeParam{.name = "Color Repeat", .type = P::Bool},
    NodeParam{.name = "Alpha Repeat", .type = P::Bool},
    NodeParam{.name = "Color Scale", .type = P::Float, .def = {1.0f}, .min = -5.0f, .max = 5.0f, .keyable = true},
    NodeParam{.name = "Color Base", .type = P::Float, .min = -5.0f, .max = 5.0f, .keyable = true},
    NodeParam{.name = "Alpha Scale", .type = P::Float, .def = {1.0f}, .min = -5.0f, .max = 5.0f, .keyable = true},
    NodeParam{.name = "Alpha Base", .type = P::Float, .min = -5.0f, .max = 5.0f, .keyable = true},
    NodeParam{.name = "Saturation", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 3.0f, .keyable = true},
    NodeParam{.name = "Color Rotation",
              .type = P::Float,
              .min = -360.0f,
              .max = 360.0f,
              .keyable = true,
              .fine = true,
              .branch = kTransform},
    NodeParam{.name = "Color Scale",
              .type = P::Vec2,
              .def = {1.0f, 1.0f},
              .keyable = true,
              .fine = true,
              .branch = kTransform},
    NodeParam{.name = "Color Translation", .type = P::Vec2, .keyable = true, .fine = true, .branch = kTransform},
    NodeParam{.name = "Alpha Rotation",
              .type = P::Float,
              .min = -360.0f,
              .max = 360.0f,
              .keyable = true,
              .fine = true,
              .branch = kTransform},
    NodeParam{.name = "Alpha Scale",
              .type = P::Vec2,
              .def = {1.0f, 1.0f},
              .keyable = true,
              .fine = true,
              .branch = kTransform},
    NodeParam{.name = "Alpha Translation", .type = P::Vec2, .keyable = true, .fine = true, .branch = kTransform},
    NodeParam{.name = "Link Alpha To Color Transform", .type = P::Bool, .def = {1.0f}, .branch = kTransform},
};

// Holds the fields that copy one parameter unchanged. The alpha rotation, translation and scale
// are left out on purpose, because their source depends on the link switch; a new field of that
// kind belongs in `postsimpleimage2d_record`. A width of 8 covers two floats.
const std::array kPostSimpleImage2DRecord{
    RecordField{.param = SimpleImage2DParam::Operation, .pack = FieldPack::EnumInt, .member = "operation"},
    RecordField{.param = SimpleImage2DParam::ColorAsAlpha, .pack = FieldPack::BoolInt, .member = "color_as_alpha"},
    RecordField{.param = SimpleImage2DParam::ColorScale, .member = "color_scale"},
    RecordField{.param = SimpleImage2DParam::ColorBase, .member = "color_base"},
    RecordField{.param = SimpleImage2DParam::AlphaScale, .member = "alpha_scale"},
    RecordField{.param = SimpleImage2DParam::AlphaBase, .member = "alpha_base"},
    RecordField{.param = SimpleImage2DParam::ColorRepeat, .pack = FieldPack::BoolInt, .member = "color_repeat"},
    RecordField{.param = SimpleImage2DParam::AlphaRepeat, .pack = FieldPack::BoolInt, .member = "alpha_repeat"},
    RecordField{.param = SimpleImage2DParam::ColorRotation, .member = "color_rotation"},
    RecordField{.width = 8, .param = SimpleImage2DParam::ColorTranslation, .member = "color_translation"},
    RecordField{.width = 8, .param = SimpleImage2DParam::ColorScale2D, .member = "color_scale2"},
    RecordField{.param = SimpleImage2DParam::Saturation, .member = "saturation"},
};

// A missing image or one of zero height counts as square, which avoids a division by zero; 1920 x
// 1080 gives about 1.78.
float aspect_of(const Texture* t) {
  return t && t->height != 0 ? static_cast<float>(t->width) / static_cast<float>(t->height) : 1.0f;
}

void bind_image(TextureBindingMap* textures, const char* name, Texture* found, bool repeat) {
  Texture* texture = found ? found : texture_fallback_white();
  // The white fallback always repeats, whatever the parameter says, so coordinates outside 0 to 1
  // still read white instead of the border colour. A found image repeats only on request.
  const int32_t sampler = (!found || repeat) ? kSamplerLinearRepeat : kSamplerLinearBorder;
  // If even the fallback is absent, the name gets no binding at all.
  if (texture) binding_descriptor_init_mip0(&(*textures)[name], texture, 0, sampler);
}

}  // namespace

const PostClass& postsimpleimage2d_class() {
  static const PostClass cls{.type_key = postsimpleimage2dfx::kTypeKey,
                             .class_name = "postsimpleimage2dfx",
                             .params = kPostSimpleImage2DParams};
  return cls;
}

postsimpleimage2dfx::postsimpleimage2dfx(const std::string& node_name)
    : PostNode(postsimpleimage2d_class(), node_name) {
  program = post_program("shaders/post/simple_image_2d.fsh");
}

// Fills the table's fields first, then adds what the table cannot express. It takes the images as
// arguments and binds nothing, so the record can be built without starting a pass. Either image
// may be null.
std::array<uint8_t, kSimpleImage2DRecordBytes> postsimpleimage2d_record(const postsimpleimage2dfx& node,
                                                                        PostSize size, const Texture* colour,
                                                                        const Texture* alpha) {
  std::array<uint8_t, kSimpleImage2DRecordBytes> bytes{};
  const RecordWriter rec{bytes, kSimpleImage2DLayout, node.name};
  post_record_pack(node, kPostSimpleImage2DRecord, rec);
  const bool linked = record_bool(*node.param(SimpleImage2DParam::LinkAlphaToColorTransform)) != 0;
  const float colour_rotation = node.param(SimpleImage2DParam::ColorRotation)->value[0];
  // While linked, the alpha image's own transform values are ignored but not overwritten: with
  // colour at 30 and alpha at 90 the record carries 30, and unlinking brings the 90 back.
  const float alpha_rotation = linked ? colour_rotation : node.param(SimpleImage2DParam::AlphaRotation)->value[0];
  record_put_float(rec, "alpha_rotation", alpha_rotation);
  // A missing image is bound as white, which the shader could not tell from a real white picture
  // without these two flags.
  record_put_int(rec, "has_color", colour ? 1 : 0);
  record_put_int(rec, "has_alpha", alpha ? 1 : 0);
  record_put_float(rec, "color_aspect", aspect_of(colour));
  record_put_float(rec, "alpha_aspect", aspect_of(alpha));
  record_put_int(rec, "color_flip", post_texture_orientation(colour));
  record_put_int(rec, "alpha_flip", post_texture_orientation(alpha));
  record_put_floats(
      rec, "alpha_translation",
      node.param(linked ? SimpleImage2DParam::ColorTranslation : SimpleImage2DParam::AlphaTranslation)->value, 2);
  // Scale follows the same switch as rotation and translation, so the two images move as one when
  // linked.
  record_put_floats(rec, "alpha_scale2",
                    node.param(linked ? SimpleImage2DParam::ColorScale2D : SimpleImage2DParam::AlphaScale2D)->value, 2);
  // The matrices use the same angles as the scalar rotation fields, and the alpha one is built
  // from the value already resolved for linking. Changing one form without the other would make
  // the record contradict itself.
  record_put_matrix(rec, "color_rotation_matrix", matrix_from_euler(0.0f, 0.0f, colour_rotation));
  record_put_matrix(rec, "alpha_rotation_matrix", matrix_from_euler(0.0f, 0.0f, alpha_rotation));
  post_record_put_size(rec, size);
  return bytes;
}

// Checks the program and the source before any other work. Missing colour or alpha images do not
// stop the effect; they only change the bindings and the flags.
bool postsimpleimage2dfx::Apply(Camera*, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  Texture* source_colour = post_source_colour(source);
  if (!post_program_ok(program) || !source_colour) return false;
  // Looking the images up at each use means a changed parameter takes effect at the next draw,
  // with no cached pointer to refresh.
  Texture* colour = post_texture_lookup(param(SimpleImage2DParam::ColorTexture)->text);
  Texture* alpha = post_texture_lookup(param(SimpleImage2DParam::AlphaTexture)->text);
  TextureBindingMap textures;
  bind_image(&textures, "sImageColor", colour, record_bool(*param(SimpleImage2DParam::ColorRepeat)) != 0);
  bind_image(&textures, "sImageAlpha", alpha, record_bool(*param(SimpleImage2DParam::AlphaRepeat)) != 0);
  binding_descriptor_init_mip0(&textures["sImageSource"], source_colour, 0, kSamplerLinearBorder);
  // Takes the destination's size, as that is what the quad covers, and the same two pointers that
  // were bound above, so flags and bindings agree.
  const auto record = postsimpleimage2d_record(*this, post_framebuffer_size(destination), colour, alpha);
  const RenderState state = post_render_state();
  RenderContext ctx;
  // When the pass does not begin, `render_context_end` is not called, since there is nothing to
  // close.
  if (!BeginRenderGfx(&ctx, program, destination, &state)) return false;
  {
    // The inner block ends the profile scope while the context is still open, before
    // `render_context_end`.
    ProfileScope scope(&ctx, label());
    BindingMap buffers;
    buffers["PostprocessParamsBuffer"] = buffer_binding_inline(record.data(), kSimpleImage2DRecordBytes);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    // The texture list is empty because all the images were already bound by name above.
    render_context_draw_quad(&ctx, deferred(), {});
  }
  render_context_end(&ctx);
  return true;
}
