/*
 * Draws a user-written fragment program into the node's output texture through a framebuffer the
 * node owns. Parameter edits arrive in OnCvarChanged, which either recreates the texture at once
 * or arms recompile_countdown. Generate hands each frame to process_frame, which runs the
 * countdown, calls compile when it is due and then draws. compile replaces the program only after
 * both stages have built, so the draw sees either no program or a complete one. The uniform blocks
 * are written by member name through the layouts in the header, which must agree with the structs
 * declared in the shader text.
 */
#include "fx/texture/texgencustomfx.h"

#include <fmt/format.h>

#include <strings.h>
#include <array>
#include <cstring>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/render_state.h"
#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_record.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "fx/texture/shader_text_messages.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

using P = ParamType;

constexpr int32_t kTextureGeneratorCustomStatusError = 2;
constexpr int32_t kRecompileFrames = 50;
// Both block sizes are the end of the last member in their layout: _padding at 524 plus 4 gives
// 528, and params._pad1 at 28 plus 4 gives 32. A member added to a layout needs its size raised
// here too.
constexpr uint32_t kTransformParamsBytes = 528;
constexpr uint32_t kCustomParamsBytes = 32;

// The order is the stored value of "Type" and has to match the thresholds in
// texgen_custom_image_type: item 2, "R8", is the value 2.0.
const char* const kTextureGeneratorCustomTypeItems[] = {"RGBA8", "RGBA16", "R8", "R16", "R32", nullptr};

// The order must stay that of the CustomParam enum, since param() finds an entry by its
// declaration index.
const std::array kTextureGeneratorCustomParams{
    NodeParam{.name = "Type", .type = P::Enum, .items = kTextureGeneratorCustomTypeItems},
    NodeParam{.name = "Width", .type = P::Int, .def = {256.0f}},
    NodeParam{.name = "Height", .type = P::Int, .def = {256.0f}},
    NodeParam{.name = "Param1", .type = P::Float, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Param2", .type = P::Float, .min = 0.0f, .max = 100.0f, .keyable = true},
    NodeParam{.name = "Program", .type = P::Text, .text = kTexGenCustomFragmentTemplate},
};

// The per-draw transform record: identity matrices except the projection, which
// maps the unit quad's corners (+-0.5, +-0.5) onto the whole target, y flipped.
std::array<uint8_t, kTransformParamsBytes> transform_params() {
  // Zero-filled, because mReserved, mCameraWorld and vCameraPosition are not written below.
  std::array<uint8_t, kTransformParamsBytes> bytes{};
  Matrix identity;
  matrix_identity(identity);
  const RecordWriter rec{bytes, kTexGenTransformLayout, "texgencustomfx"};
  for (const char* member : {"transform_params.mModel", "transform_params.mView", "transform_params.mNormal",
                             "transform_params.mModelView", "transform_params.mModelViewInverseTranspose"}) {
    record_put_matrix(rec, member, identity);
  }
  // Stored row by row, as the row_major block expects. The corner (0.5, 0.5) becomes (1, -1), and
  // the third row takes z from -1..1 to 0..1.
  const float projection[16] = {2.0f, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f, 0.0f, 0.0f,
                                0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f,  0.0f, 1.0f};
  record_put_floats(rec, "transform_params.mProjection", projection, 16);
  return bytes;
}

}  // namespace

// The two vec2 fill bytes 0 to 15, param1 and param2 sit at 16 and 20, and the pads complete 32
// bytes, as kTexGenCustomLayout states. An edit replaces the whole text, declarations included,
// while process_frame goes on filling the block under these names.
const char* const kTexGenCustomFragmentTemplate =
    "\n"
    "\n"
    "#include <shaders/materials/commons.glsl>\n"
    "\n"
    "struct TexGenCustomParams\n"
    "{\n"
    "\tvec2 resolution;\n"
    "\tvec2 resolutionInv;\n"
    "\tfloat param1;\n"
    "\tfloat param2;\n"
    "\tfloat _pad0;\n"
    "\tfloat _pad1;\n"
    "};\n"
    "in vec2 vTexcoord0;\n"
    "layout(location = 0) out vec4 outColor;\n"
    "layout(std140, row_major) uniform TexGenCustomParamsBuffer{\n"
    "\tTexGenCustomParams params;\n"
    "};\n"
    "void main()\n"
    "{\n"
    "\tvec4 base_color = vec4(1.0, 0.0, 0.5, 1.0);\n"
    "\toutColor = base_color;\n"
    "}\n"
    "\n"
    "\n";

// Vertices are fetched from storage buffers by index instead of through vertex attributes. The
// buffers are plain float arrays because a std430 array of vec3 would have a stride of 16 bytes,
// not the 12 of packed positions: vertex 2 reads floats 6, 7 and 8. The fragment stage has to
// declare vTexcoord0 under the same name.
const char* const kTexGenCustomVertexTemplate =
    "#include <shaders/materials/commons.glsl>\n"
    "layout(std140, row_major) uniform TransformParamsBuffer{\n"
    "\tEntityTransformParams transform_params;\n"
    "};\n"
    "layout(std430) buffer VTXCoords {\n"
    "\tfloat coords[];\n"
    "} vtx_coords;\n"
    "vec3 vtx_coords_load(uint idx) {\n"
    "\treturn vec3(vtx_coords.coords[3 * idx], vtx_coords.coords[3 * idx + 1], vtx_coords.coords[3 * idx + 2]);\n"
    "}\n"
    "layout(std430) buffer VTXUV0 {\n"
    "\tfloat uv0[];\n"
    "} vtx_uv0;\n"
    "vec2 vtx_uv0_load(uint idx) {\n"
    "\treturn vec2(vtx_uv0.uv0[2 * idx], vtx_uv0.uv0[2 * idx + 1]);\n"
    "}\n"
    "out vec2 vTexcoord0;\n"
    "void main() {\n"
    "\tgl_Position = transform_params.mProjection * transform_params.mModelView * "
    "vec4(vtx_coords_load(SYS_VertexIndex), 1.0);\n"
    "\tvTexcoord0.xy = vtx_uv0_load(SYS_VertexIndex).xy;\n"
    "}\n";

// A single static instance, because each node keeps a reference to it in cls. Its size and type
// equal the parameter defaults, so the first texture already fits an unedited node.
const TexGenClass& texgencustom_class() {
  static const TexGenClass cls{
      .type_key = texgencustomfx::kTypeKey,
      .class_name = "texgencustomfx",
      .params = kTextureGeneratorCustomParams,
      .width = 256,
      .height = 256,
      .image_type = IMAGE_TYPE_RGBA8,
  };
  return cls;
}

// Works by thresholds, not equality: 2.0 fails the first two tests and gives R8, a negative value
// gives RGBA8, and 5 or more falls through to the end.
int32_t texgen_custom_image_type(float type) {
  if (type < 1.0f) return IMAGE_TYPE_RGBA8;
  if (type < 2.0f) return IMAGE_TYPE_RGBA16F;
  if (type < 3.0f) return IMAGE_TYPE_R8;
  if (type < 4.0f) return IMAGE_TYPE_R16F;
  if (type < 5.0f) return IMAGE_TYPE_R32F;
  return IMAGE_TYPE_RGBA8;  // also NaN
}

// The base constructor has already made output, so it can be attached here.
texgencustomfx::texgencustomfx(const std::string& node_name) : TexGenNode(texgencustom_class(), node_name) {
  framebuffer = fbCreate(fmt::format("{0}:Framebuffer", node_name));
  fbAttach(framebuffer, kFramebufferSlotColour0, output);
}

// Runs before the TexGenNode destructor, so the framebuffer is gone before the texture attached to
// it is released.
texgencustomfx::~texgencustomfx() {
  program_destroy(program);
  program = nullptr;
  if (quad) geometry_destroy(quad);
  quad = nullptr;
  // Neither the current framebuffer nor a saved one may point at it afterwards.
  fbDestroy(framebuffer);
  framebuffer = nullptr;
}

void texgencustomfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(CustomParam::Program)) {
    component_build_text_changed(this);
    // A countdown already at 1 is left alone, so setting "Program" on a new node does not push its
    // first compile back by 50 frames.
    if (recompile_countdown != 1) recompile_countdown = kRecompileFrames;
  } else if (cvar == param(CustomParam::Width) || cvar == param(CustomParam::Height) ||
             cvar == param(CustomParam::Type)) {
    rebuild_texture();
  }
}

// The new texture is cleared and gets its picture from the next process_frame, which also attaches
// it to the framebuffer.
void texgencustomfx::rebuild_texture() {
  LOG_WARN("Rebuild Texture");
  const TexGenSize size = texgen_size_from_params(name, param(CustomParam::Width), param(CustomParam::Height));
  replace_output(size.width, size.height, texgen_custom_image_type(param(CustomParam::Type)->value[0]));
}

// Splits each note at spaces only. "rename Param1 Glow amount" has its third word at offset 14, so
// Param1 gets the label "Glow amount", inner spaces kept. The keyword is case-sensitive and the
// parameter name is not. Notes with fewer than three words or an unknown parameter change nothing,
// and of two notes for one parameter the later wins.
void texgen_apply_rename_notes(NodeFrame* node, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) {
    // Words and where the third one starts.
    std::vector<std::string> words;
    std::size_t third_start = std::string::npos;
    std::size_t i = 0;
    while (i < note.size()) {
      while (i < note.size() && note[i] == ' ') ++i;
      if (i >= note.size()) break;
      const std::size_t start = i;
      while (i < note.size() && note[i] != ' ') ++i;
      words.push_back(note.substr(start, i - start));
      if (words.size() == 3) third_start = start;
    }
    if (words.size() < 3 || words[0] != "rename") continue;
    for (Cvar* p : node->params.cvars) {
      if (p && strcasecmp(p->name.c_str(), words[1].c_str()) == 0) {
        p->label = note.substr(third_start);
        break;
      }
    }
  }
}

// Builds into a separate program, so the current one stays usable until the result is known.
// Messages are set before the outcome is tested, so they reach the parameter after good and failed
// builds alike.
void texgencustomfx::compile() {
  const std::string& text = param(CustomParam::Program)->text;
  Program* built = program_build_from_strings(name, kTexGenCustomVertexTemplate,
                                              cvar_shader_text(*param(CustomParam::Program)), DefineMap{});
  ++compile_count;
  // The text is the fragment stage: its lines are the stage's own.
  shader_text_messages_set(param(CustomParam::Program), built ? built->fragment : nullptr, kShaderGeneratedTextPath);
  // Recorded on failure as well: process_frame compares against this text and so does not rebuild
  // a broken program that has not changed.
  compiled = true;
  compiled_text = text;
  // A build can return a program object that is still unusable, so the invalid flag and both
  // stages are checked too.
  const bool good = built && built->invalid == 0 && built->vertex && built->fragment;
  if (!good) {
    param(CustomParam::Param1)->label.clear();
    param(CustomParam::Param2)->label.clear();
    const std::string status =
        shader_failure_status(fmt::format("{0}: the program did not compile{1}", name,
                                          program ? "; the last good program keeps drawing" : ""),
                              {built ? built->vertex : nullptr, built ? built->fragment : nullptr});
    component_build_failed(this, kTextureGeneratorCustomStatusError, status);
    LOG_ERROR("%s", status.c_str());
    EventLog::AddLogLine("%s", status.c_str());
    // Freed only now, because the status text above is made from its stages.
    program_destroy(built);
    return;
  }
  // The old program was the fallback up to this point and is given up only once the new one is
  // known to be good.
  program_destroy(program);
  program = built;
  component_build_succeeded(this);
  texgen_apply_rename_notes(this, program->fragment->notes);
  LOG_INFO("Compiled shader for <%s> from:<%s>", name.c_str(), text.c_str());
  EventLog::AddLogLine("Compiled shader for: %s", name.c_str());
}

void texgencustomfx::Generate(const DeferredFrame*, Timestep timestep) { process_frame(timestep); }

// The countdown comes before the checks that can skip the draw, so a due compile runs even when
// there is no usable texture.
void texgencustomfx::process_frame(Timestep timestep) {
  TexGenMarker marker(name);
  const std::string& text = param(CustomParam::Program)->text;
  // Tested before the decrement below. An edit sets 50, the next 49 frames bring it to 1, and the
  // 50th compiles; setting 0 then stops the count until another edit.
  if (recompile_countdown == 1) {
    recompile_countdown = 0;
    // The text it already compiled (an edit undone, a good or a failed one) is not compiled again.
    if (!compiled || text != compiled_text) {
      compile();
    } else {
      component_build_text_back(this);
    }
  }
  if (recompile_countdown > 0) --recompile_countdown;
  if (!program || !output || output->id == 0) return;
  // Made on the first draw and kept until the node is destroyed.
  if (!quad) quad = geometry_create_quad(1.0f, 1.0f);
  const Surface* surface = quad && !quad->surfaces.empty() ? quad->surfaces[0] : nullptr;
  if (!surface) return;

  ProfileScope timing(texgen_scope_name(*this));
  // Attached again every frame, because replace_output may have put a new texture in output since
  // the last draw.
  fbAttach(framebuffer, kFramebufferSlotColour0, output);
  fbBind(framebuffer);
  RenderState state;
  render_state_default(&state);
  // The y flip in the projection reverses the quad's winding, so culling by facing could drop it.
  state.cull_mode = kCullNone;
  state.depth_test = 0;
  state.depth_write = 0;
  RenderContext ctx;
  if (!BeginRenderGfx(&ctx, program, framebuffer, &state)) return;
  const std::array<uint8_t, kTransformParamsBytes> transform = transform_params();
  std::array<uint8_t, kCustomParamsBytes> custom{};
  const float width = param(CustomParam::Width)->value[0];
  const float height = param(CustomParam::Height)->value[0];
  const RecordWriter rec{custom, kTexGenCustomLayout, name};
  const float resolution[2] = {width, height};
  // texgen_size_from_params raises sizes below 1 to 1 in the parameters themselves, which keeps
  // these divisions finite. A width of 256 gives 0.00390625.
  const float inverse[2] = {1.0f / width, 1.0f / height};
  record_put_floats(rec, "params.resolution", resolution, 2);
  record_put_floats(rec, "params.resolutionInv", inverse, 2);
  record_put_float(rec, "params.param1", param(CustomParam::Param1)->value[0]);
  record_put_float(rec, "params.param2", param(CustomParam::Param2)->value[0]);
  BindingMap buffers = global_property_bindings();
  global_variables_bindings(&buffers, timestep);
  // From here on an entry replaces an earlier one of the same name, so the node's own two blocks,
  // set last, win over the shared bindings.
  for (const auto& [binding_name, b] : geometry_bindings(quad)) buffers[binding_name] = b;
  buffers["TransformParamsBuffer"] = buffer_binding_inline(transform.data(), kTransformParamsBytes);
  buffers["TexGenCustomParamsBuffer"] = buffer_binding_inline(custom.data(), kCustomParamsBytes);
  BindBuffers(&ctx, &buffers);
  render_context_draw_indexed(&ctx, kTopologyTriangles, 0, surface->index_buffer, 3 * surface->triangle_count, 1);
  // Recorded after the draw so that it covers the draw's writes to the texture.
  render_context_image_barrier(&ctx, output->id);
  render_context_end(&ctx);
}
