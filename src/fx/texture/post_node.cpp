#include "fx/texture/post_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/shaders/program.h"
#include "fx/texture/shader_text_messages.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Graphics programs are keyed by fragment path plus defines, as post_program composes the key;
// compute programs by path alone, since they are built without defines.
struct SharedPrograms {
  std::map<std::string, Program*> graphics;
  std::map<std::string, Program*> compute;
};

// The programs belong to the shader pipeline (only named here); the textures are ours.
struct PostNodeShared {
  SharedPrograms programs;
  // Keyed by image type, so effects asking for the same format share one texture.
  std::map<int32_t, Texture*> stand_ins;
  Texture* no_tags = nullptr;

  PostNodeShared() = default;
  // A copy would hold the same texture pointers and release them a second time.
  PostNodeShared(const PostNodeShared&) = delete;
  PostNodeShared& operator=(const PostNodeShared&) = delete;
  // Releases the textures only. The program maps just go away, because nodes may still hold the
  // same pointers.
  ~PostNodeShared() {
    txtRelease(no_tags);
    for (auto& [type, texture] : stand_ins) txtRelease(texture);
  }
};

SharedPrograms& shared_programs() { return process_state<PostNodeShared>().programs; }

std::map<int32_t, Texture*>& stand_ins() { return process_state<PostNodeShared>().stand_ins; }

Texture*& no_tags_texture() { return process_state<PostNodeShared>().no_tags; }

}  // namespace

PostNode::PostNode(const PostClass& node_class, const std::string& node_name)
    : NodeFrame(node_type_find(node_class.type_key), node_name, node_class.params), cls(node_class) {
  effect.name = fmt::format("{0}/{1}", cls.class_name, node_name);
  // Both callbacks capture the raw node pointer, so the record must not be called once the node is
  // gone; the destructor takes it off the pin for that reason.
  effect.update = [this](Camera* camera, Timestep timestep) { Update(camera, timestep); };
  effect.apply = [this](Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Renderer::Pass,
                        Timestep timestep) { return post_node_apply(this, camera, source, destination, timestep); };
  output = EngineComponentAddPin(this, "post", ResourceType::PostEffect);
  if (output) output->record = &effect;
}

PostNode::~PostNode() {
  // The pin is cleared only while it still points at this node's record, so a record that
  // something else put there survives.
  if (output && output->record == &effect) output->record = nullptr;
}

std::string PostNode::label() const { return fmt::format("{0}:{1}", cls.class_name, label_name(name)); }

DeferredContext* PostNode::deferred() const { return deferred_frame_context(effect.frame); }

bool post_record_pack(const PostNode& node, std::span<const RecordField> fields, const RecordWriter& rec) {
  return record_pack(node.effect.name, fields, node.params.cvars, rec.bytes, nullptr, rec.layout);
}

RenderState post_render_state() {
  RenderState state;
  render_state_default(&state);
  state.cull_mode = kCullNone;
  state.depth_test = 0;
  state.depth_write = 0;
  return state;
}

// A null framebuffer gives 1 x 1. The lower bound of 1 also keeps the divisions in
// post_record_put_size finite.
PostSize post_framebuffer_size(GFXAPI::Framebuffer* fb) {
  PostSize size;
  if (!fb) return size;
  if (fb->dirty) fbBind(fb);
  size.width = std::max(1, fbGetWidth(fb));
  size.height = std::max(1, fbGetHeight(fb));
  return size;
}

Texture* post_source_colour(const GFXAPI::Framebuffer* fb) {
  return fb ? fb->slots[kFramebufferSlotColour0].texture : nullptr;
}

// For 1920 x 1080 the members receive (1920, 1080) and about (0.00052, 0.00093). The second write
// stands before the && so that it runs even when the first one failed; the result is true only if
// both succeeded.
bool post_record_put_size(const RecordWriter& rec, PostSize size, std::string_view size_member,
                          std::string_view inverse_member) {
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  const float values[2] = {w, h};
  const float inverse[2] = {1.0f / w, 1.0f / h};
  const bool sized = record_put_floats(rec, size_member, values, 2);
  return record_put_floats(rec, inverse_member, inverse, 2) && sized;
}

// A texture with id 0 counts as absent, so callers need to test only the pointer before they bind
// the result.
Texture* post_texture_lookup(std::string_view name) {
  if (name.empty()) return nullptr;
  auto* resource = dynamic_cast<TextureResource*>(get_by_name_type(name, ResourceType::Texture));
  if (!resource || !resource->texture || resource->texture->id == 0) return nullptr;
  return resource->texture;
}

int32_t post_texture_orientation(const Texture* texture) { return texture && texture->rows_top_first ? 1 : 0; }

// Tests the pointer alone, not the texture's id, which suits results of post_texture_lookup. With
// neither a texture nor the white one, the name stays out of the map.
void post_bind_image_or_white(TextureBindingMap* textures, const char* name, Texture* texture, int32_t sampler) {
  Texture* bound = texture ? texture : texture_fallback_white();
  if (bound) binding_descriptor_init_mip0(&(*textures)[name], bound, 0, sampler);
}

bool post_draw_user_quad(const PostNode& node, Program* program, GFXAPI::Framebuffer* destination,
                         Texture* source_colour, const char* block, std::span<const uint8_t> record,
                         const TextureBindingMap& textures) {
  const RenderState state = post_render_state();
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, program, destination, &state)) return false;
  {
    // The inner braces end the profiler scope while the context it refers to is still open;
    // render_context_end has to come after.
    ProfileScope scope(&ctx, node.label());
    BindingMap buffers = global_property_bindings();
    buffers[block] = buffer_binding_inline(record.data(), static_cast<uint32_t>(record.size()));
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    render_context_draw_quad(&ctx, node.deferred(), {source_colour});
  }
  render_context_end(&ctx);
  return true;
}

// The reference is the map slot itself, so creation fills the cache directly. A null result is
// tried again on the next call, while a texture left with id 0 stays in the slot and is reported
// as null without another attempt.
Texture* post_stand_in(int32_t image_type) {
  Texture*& texture = stand_ins()[image_type];
  if (!texture) {
    texture = txtCreate(fmt::format("PostStandIn{0}", image_type), kTextureKind2D, 1, 1, image_type);
    if (texture && texture->id != 0) texture_clear_color_now(texture, VkClearColorValue{});
  }
  return texture && texture->id != 0 ? texture : nullptr;
}

// The mask travels as a signed integer because the records store it that way: index 31 gives
// 0x80000000, which is negative here. Test it with a bitwise and, not with a comparison against 0.
int32_t post_tag_bit(const std::string& tag_name) { return static_cast<int32_t>(tag_name_mask(tag_name)); }

// Lets an effect leave out its whole pass. The cast back to unsigned restores the mask bit for
// bit, bit 31 included.
bool post_tag_can_match(const DeferredContext* context, int32_t tag_bit) {
  const Texture* tags = context ? context->material_tags : nullptr;
  if (!tags || tags->id == 0) return false;
  return (static_cast<uint32_t>(tag_bit) & component_tag_bits_carried()) != 0;
}

void post_bind_material_tags(TextureBindingMap* textures, const DeferredContext* context) {
  Texture* tags = context ? context->material_tags : nullptr;
  // The texture of zeros has the integer format RGBA32UI, since the shaders read tags as bits; any
  // mask combined with zero is zero, so no pixel matches. It is created and cleared once, then
  // reused.
  if (!tags || tags->id == 0) {
    Texture*& none = no_tags_texture();
    if (!none) {
      none = txtCreate("PostNoMaterialTags", kTextureKind2D, 1, 1, IMAGE_TYPE_RGBA32UI);
      if (none && none->id != 0) texture_clear_color_now(none, VkClearColorValue{});
    }
    tags = none;
  }
  if (tags && tags->id != 0) binding_descriptor_init_mip0(&(*textures)["sMaterialTags"], tags, 0, kSamplerNearestClamp);
}

bool post_node_apply(PostNode* node, Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination,
                     Timestep timestep) {
  if (!node) return false;
  debug_marker_begin_now(node->label());
  const bool wrote = node->Apply(camera, source, destination, timestep);
  debug_marker_end_now();
  return wrote;
}

// The slot reference stays valid during the build because map nodes do not move. A program with
// failed stages is non-null and is therefore kept and logged once, whereas a null result leaves
// the slot empty and the next request builds again.
Program* post_program(const std::string& fragment_path,
                      const std::vector<std::pair<std::string, ShaderText>>& defines) {
  std::string key = fragment_path;
  DefineMap define_map;
  for (const auto& [name, value] : defines) {
    // Every define goes into the key in the order given: a path with X = 1 becomes "path|X=1", or
    // "path|X=1(project)" for project text. The same defines in another order make a separate
    // program.
    key += fmt::format("|{0}={1}{2}", name, value.text(), value.from_project() ? "(project)" : "");
    define_map[name] = value;
  }
  Program*& program = shared_programs().graphics[key];
  if (!program) {
    program = program_build_vs_fs("shaders/basic_composite.vsh", fragment_path, define_map);
    if (program && program->invalid) {
      LOG_ERROR("Post effect program <%s> failed to build; its passes are skipped until the file is fixed",
                key.c_str());
    }
  }
  return program;
}

Program* post_compute_program(const std::string& path) {
  SharedPrograms& shared = shared_programs();
  // Looks up with find instead of an index, so that a stored null is told apart from a path never
  // requested: the failed load is neither repeated nor logged again.
  auto it = shared.compute.find(path);
  if (it != shared.compute.end()) return it->second;
  Program* program = program_build_compute(path, empty_define_map);
  if (!program) LOG_ERROR("Post effect compute program <%s> could not be loaded; its pass is skipped", path.c_str());
  shared.compute[path] = program;
  return program;
}

bool post_program_ok(const Program* program) { return program && program->invalid == 0; }

const char* post_fallback_words(const Program* last_good) {
  return post_program_ok(last_good) ? "the last good program keeps running"
                                    : "no program has built yet, so the effect passes its input on";
}

bool post_program_report(PostNode* node, const Program* built, const std::string& what, const Program* last_good) {
  constexpr int32_t kStatusError = 2;
  // Checks the stages as well as the flag: a compute stage alone will do, but a graphics program
  // needs both vertex and fragment.
  const bool good = built && built->invalid == 0 && (built->compute || (built->vertex && built->fragment));
  if (good) {
    component_build_succeeded(node);
    return true;
  }
  // A null program passes three null stages, so the status is still composed when no program
  // object exists.
  const std::string status = shader_failure_status(
      fmt::format("{0}: {1} did not compile; {2}", node->label(), what, post_fallback_words(last_good)),
      {built ? built->vertex : nullptr, built ? built->fragment : nullptr, built ? built->compute : nullptr});
  component_build_failed(node, kStatusError, status);
  LOG_ERROR("%s", status.c_str());
  EventLog::AddLogLine("%s", status.c_str());
  return false;
}

// Nodes that already hold a program pointer keep it; only later requests go through the emptied
// maps.
void post_programs_forget() { process_state_drop<PostNodeShared>(); }
