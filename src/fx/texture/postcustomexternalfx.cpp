/*
 * Runs a project's own fragment shader as a post effect. A change of the path parameter resolves
 * and builds the file, and Apply draws with the last good program, handing it four numbers, two
 * colours, three textures and the G-buffer. Two program slots carry the state: the one in use, and
 * a failed build waiting for its file to be corrected. Both belong to the node, unlike the
 * programs that effects share through post_program.
 */
#include "fx/texture/postcustomexternalfx.h"

#include <fmt/format.h>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/import/model_reference.h"
#include "engine/shaders/program.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

using P = ParamType;

// The order matches the PostCustomExternalParam values; the three textures must stay adjacent,
// because Apply reaches them as Texture1 + i.
const std::array kPostCustomExternalParams{
    NodeParam{.name = "Param 1", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Param 2", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Param 3", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Param 4", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Color 1", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Color 2", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Texture 1", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Texture 2", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Texture 3", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "path", .type = P::Text, .text = kPostCustomExternalDefaultPath},
};

// Colours take 16 bytes, four floats each. Textures and the path have no field here: the textures
// add only their orientation flags, written separately.
const std::array kPostCustomExternalRecord{
    RecordField{.param = PostCustomExternalParam::Param1, .member = "param1"},
    RecordField{.param = PostCustomExternalParam::Param2, .member = "param2"},
    RecordField{.param = PostCustomExternalParam::Param3, .member = "param3"},
    RecordField{.param = PostCustomExternalParam::Param4, .member = "param4"},
    RecordField{.width = 16, .param = PostCustomExternalParam::Color1, .member = "color1"},
    RecordField{.width = 16, .param = PostCustomExternalParam::Color2, .member = "color2"},
};

const char* const kPostCustomExternalImageNames[3] = {"sImage1", "sImage2", "sImage3"};

void bind_nearest(TextureBindingMap* textures, const char* name, Texture* texture, Texture* stand_in) {
  Texture* bound = texture && texture->id != 0 ? texture : stand_in;
  if (bound && bound->id != 0) binding_descriptor_init_mip0(&(*textures)[name], bound, 0, kSamplerNearestClamp);
}

// The G-buffer of the deferred context (the targets "deferred_deep" and
// "deferred_deep_shadow" hold); without one (or without a target) a stand-in of
// the same kind: white colour, far depth, zero integers.
void bind_gbuffer(TextureBindingMap* textures, const DeferredContext* context) {
  Texture* white = texture_fallback_white();
  bind_nearest(textures, "sAlbedo", context ? deferred_colour(context) : nullptr, white);
  bind_nearest(textures, "sTextureDepth", context ? deferred_depth(context) : nullptr,
               texture_fallback(nullptr, kFallbackDepth));
  bind_nearest(textures, "sNormalMaterial", context ? context->normal : nullptr, post_stand_in(IMAGE_TYPE_R32UI));
  bind_nearest(textures, "sMetalnessRoughnessMaterialTags", context ? context->material_tags : nullptr,
               post_stand_in(IMAGE_TYPE_RGBA32UI));
  bind_nearest(textures, "sShadow", context ? context->global_shadows : nullptr, white);
}

}  // namespace

const PostClass& postcustomexternal_class() {
  static const PostClass cls{.type_key = postcustomexternalfx::kTypeKey,
                             .class_name = "postcustomexternalfx",
                             .params = kPostCustomExternalParams};
  return cls;
}

// An empty result means refusal: rebuild reports it and builds nothing.
std::optional<std::string> postcustomexternal_resolve(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return model_reference_resolve("", path);
}

postcustomexternalfx::postcustomexternalfx(const std::string& node_name)
    : PostNode(postcustomexternal_class(), node_name) {
  // One line of text: the panel edits it in place, not in the shader editor.
  param(PostCustomExternalParam::Path)->opens_in_editor = false;
}

// Both slots can be filled at once, when a good program draws while a failed build waits, so both
// are destroyed.
postcustomexternalfx::~postcustomexternalfx() {
  program_destroy(pending);
  program_destroy(program);
  pending = nullptr;
  program = nullptr;
}

// Only the path needs a build. The other parameters are read afresh in each Apply, so changing
// them costs no compilation.
void postcustomexternalfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(PostCustomExternalParam::Path)) rebuild();
}

// The program in use is replaced only after a new one proved good. With A drawing and the path set
// to a broken B, A stays in use and B waits in pending; once B's file is corrected, Apply swaps it
// in. The counter goes up on refused and failed attempts too.
void postcustomexternalfx::rebuild() {
  ++build_count;
  // A build still waiting belongs to the earlier path and must not take over after the path has
  // changed.
  program_destroy(pending);
  pending = nullptr;
  const std::string& path = param(PostCustomExternalParam::Path)->text;
  const std::optional<std::string> resolved = postcustomexternal_resolve(path);
  if (!resolved) {
    const std::string status =
        fmt::format("{0}: shader file <{1}> is not a file inside the asset folder <{2}>; refused; {3}", label(), path,
                    dataBasePath(), post_fallback_words(program));
    component_build_failed(this, 2, status);
    LOG_ERROR("%s", status.c_str());
    EventLog::AddLogLine("%s", status.c_str());
    return;
  }
  // The file is the project's: any file under the asset folder it names.
  Program* built = program_build_vs_fs(kPostCustomExternalVertex, ProjectShaderFile{*resolved}, DefineMap{});
  // The program in use is passed as the last good one, so the message can say whether the picture
  // keeps the old effect or passes through.
  if (!post_program_report(this, built, fmt::format("shader file <{0}>", *resolved), program)) {
    // Kept instead of destroyed, because the file watch rebuilds this very object in place.
    pending = built;
    return;
  }
  program_destroy(program);
  program = built;
}

// Expects three entries in the order of the texture parameters; a null entry gives flag 0. If only
// the second texture stores its top row first, the flags are 0, 1, 0.
std::array<uint8_t, kPostCustomExternalRecordBytes> postcustomexternal_record(const postcustomexternalfx& node,
                                                                              const Texture* const images[3]) {
  std::array<uint8_t, kPostCustomExternalRecordBytes> bytes{};
  const RecordWriter rec{bytes, kPostCustomExternalLayout, node.name};
  post_record_pack(node, kPostCustomExternalRecord, rec);
  record_put_int(rec, "txt1_flip_y", post_texture_orientation(images[0]));
  record_put_int(rec, "txt2_flip_y", post_texture_orientation(images[1]));
  record_put_int(rec, "txt3_flip_y", post_texture_orientation(images[2]));
  return bytes;
}

bool postcustomexternalfx::Apply(Camera*, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  // A failed build that its file watch has since rebuilt cleanly takes over.
  if (pending && post_program_ok(pending)) {
    // The old program goes first, then the pointer moves over and pending is cleared, so that no
    // program is owned by two slots.
    program_destroy(program);
    program = pending;
    pending = nullptr;
    // Reporting the good build clears the failure status on the node. The name is empty because it
    // appears only in failure messages.
    post_program_report(this, program, "", program);
  }
  Texture* source_colour = post_source_colour(source);
  // Tested after the takeover, so a corrected shader is adopted even in a frame without a source
  // colour.
  if (!post_program_ok(program) || !source_colour) return false;
  const Texture* images[3] = {};
  TextureBindingMap textures;
  // Textures are looked up by name on each call, so a changed parameter or registry entry shows in
  // the next frame. The array keeps the texture as found, null included, since the record needs
  // its orientation and not that of the white substitute.
  for (int32_t i = 0; i < 3; ++i) {
    Texture* found = post_texture_lookup(param(PostCustomExternalParam::Texture1 + i)->text);
    images[i] = found;
    post_bind_image_or_white(&textures, kPostCustomExternalImageNames[i], found, kSamplerLinearClamp);
  }
  bind_gbuffer(&textures, deferred());
  const auto record = postcustomexternal_record(*this, images);
  // The draw's result is passed on unchanged: if the pass could not begin, the chain keeps its
  // picture.
  return post_draw_user_quad(*this, program, destination, source_colour, "CustomPostprocessParamsBuffer", record,
                             textures);
}
