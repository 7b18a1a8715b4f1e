// What every post-effect node shares: a node without inputs and with one output
// "post" (resource type 13) that publishes a `PostEffectCallbacks` record, whose
// callbacks the output buffer runs in its chain (update, then apply, with the
// chain's camera, a source framebuffer whose colour attachment 0 is read and a
// destination framebuffer whose colour attachment 0 is written).
//
// A node class is a `PostClass` (data: type key, class name, the parameter table
// of the node frame) plus its `Apply`, and declares its `kTypeKey` like every
// node (node_params.h, node_class.h). The node frame registers the parameters in
// table order into the node's own branch (a row may name a sub-branch, made once
// and reused); this frame publishes the record and answers the graph's
// questions the same way for every effect: no per-frame update of its own
// (`SkipFrameUpdate`), no inputs. Records are packed from `RecordField` tables
// (post_record_pack).
//
// Also here: the pieces every effect's passes use: the post render state (no
// culling, no depth test or writes, blending off), framebuffer sizes, the size
// fields of the parameter records, texture parameters looked up by name, the
// tag bit of a tag name, the debug region "{class}:{node}" around an apply, and
// the programs each class shares among its nodes.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/binding.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/node_record.h"
#include "fx/scene/post_effect.h"
#include "system/timestep.h"

class Camera;
struct DeferredContext;
struct Program;
struct Texture;

struct PostClass {
  const char* type_key = "";
  const char* class_name = "";  // the type key in lower case followed by "fx"
  std::span<const NodeParam> params{};
};

class PostNode : public NodeFrame {
 public:
  PostNode(const PostClass& cls, const std::string& node_name);
  ~PostNode() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  // The output buffer that lists the node brings it up to date; the frame
  // renderer never starts an update here.
  bool SkipFrameUpdate() override { return true; }

  // The record's callbacks. `Apply` records the effect's passes and returns
  // whether one of them wrote the destination's colour (false: the destination is
  // untouched, and the chain keeps its picture); the frame opens and closes the
  // debug region around it.
  virtual void Update(Camera* camera, Timestep timestep) {}
  virtual bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination,
                     Timestep timestep) = 0;

  // "{class}:{node}": the label of the node's debug region, timing scopes and
  // messages, made every frame: its name as labels hold it (system/label_name.h).
  std::string label() const;
  // The deferred context of the frame the chain handed the effect for its calls
  // (the record's `frame`); null without one.
  DeferredContext* deferred() const;

  const PostClass& cls;
  PostEffectCallbacks effect;
  OutputPin* output = nullptr;
};

// Packs the table's fields from the node's parameters into the writer's bytes
// (zero-filled by the caller), named fields at their members in the writer's
// layout; errors name the node's record. Post records have no curves.
bool post_record_pack(const PostNode& node, std::span<const RecordField> fields, const RecordWriter& rec);

// ----- what the passes share

// The default state with culling off and depth test and writes off.
RenderState post_render_state();

// A framebuffer's effective size: its attachment size, capped by its set size
// when one is given (fbGetWidth / fbGetHeight), made current first so the size
// is up to date. At least 1 in each dimension.
struct PostSize {
  int32_t width = 1;
  int32_t height = 1;
};
PostSize post_framebuffer_size(GFXAPI::Framebuffer* fb);

// The source's colour attachment 0 (null when none).
Texture* post_source_colour(const GFXAPI::Framebuffer* fb);

// Writes (width, height) into the record's member `size_member` and (1 / width,
// 1 / height) into `inverse_member`.
bool post_record_put_size(const RecordWriter& rec, PostSize size, std::string_view size_member = "size",
                          std::string_view inverse_member = "inv_size");

// The texture of the texture resource (type 15) of that name in the current
// project's registry; null when the name is empty, names nothing, names another
// type or a record without texture.
Texture* post_texture_lookup(std::string_view name);
// A texture's orientation flag (1 when its rows are stored top first); 0 for null.
int32_t post_texture_orientation(const Texture* texture);

// Binds `name` (level 0, the sampler type) to the texture, or to the shared 2 x 2
// white texture when it is null.
void post_bind_image_or_white(TextureBindingMap* textures, const char* name, Texture* texture, int32_t sampler);

// The user programs' full-screen pass: one quad over the source colour into the
// destination, with the global properties, the record under `block` and the
// textures bound, inside a profiler scope named after the node. False when the
// pass could not begin (nothing written).
bool post_draw_user_quad(const PostNode& node, Program* program, GFXAPI::Framebuffer* destination,
                         Texture* source_colour, const char* block, std::span<const uint8_t> record,
                         const TextureBindingMap& textures);

// A 1 x 1 texture of the image type cleared to zero, made on first use and shared:
// the stand-in for a G-buffer target when there is no deferred context. Null
// when it cannot be made.
Texture* post_stand_in(int32_t image_type);

// 1 << (index mod 32) of the tag named by the whole text in the frame's tag table
// (a name not in it joins with index 0).
int32_t post_tag_bit(const std::string& tag_name);

// Whether a pixel of the deferred context's G-buffer can carry the tag bit: false
// without the context's material tags (the texture without tags is bound then) or
// when no component carries a tag of that bit (component_tag_bits_carried).
bool post_tag_can_match(const DeferredContext* context, int32_t tag_bit);

// Binds "sMaterialTags" (nearest, clamped): the material tags of the deferred
// context's G-buffer, or, without one, a 1 x 1 texture without tags, so that
// tag-masked effects leave every pixel alone.
void post_bind_material_tags(TextureBindingMap* textures, const DeferredContext* context);

// Runs one effect as the chain does: the debug region "{class}:{node}" around
// the node's Apply. Returns what Apply returned (false for a null node).
bool post_node_apply(PostNode* node, Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination,
                     Timestep timestep);

// ----- programs shared by the nodes of a class

// A graphics program of "shaders/basic_composite.vsh" and the fragment file with
// the defines, built on first request and shared by every node that asks with
// the same file and defines. A program whose stages failed is kept as it is:
// its files stay watched, so an edit rebuilds it in place (hot reload), and
// passes skip it until then.
Program* post_program(const std::string& fragment_path,
                      const std::vector<std::pair<std::string, ShaderText>>& defines = {});
// The same for a compute program; null (for the rest of the run) when its stage
// could not be loaded.
Program* post_compute_program(const std::string& path);
// Usable: present and built without errors.
bool post_program_ok(const Program* program);

// Reports the outcome of building a node's user shader (`what` names it in the
// messages): a failed build puts the stages' compiler messages on the node's
// status and in the log and the event log, saying whether `last_good` (the
// program the node keeps drawing with; null when none ever built) keeps running
// or the effect passes its input on; a good one clears the status. Returns
// whether the build is usable.
bool post_program_report(PostNode* node, const Program* built, const std::string& what, const Program* last_good);

// The end of a refusal or failure message: what the effect does meanwhile.
const char* post_fallback_words(const Program* last_good);

// Forgets the shared programs (they stay with the shader pipeline) and releases the
// texture without tags and the stand-ins, so the next node builds the programs from
// the files as they are now.
void post_programs_forget();
