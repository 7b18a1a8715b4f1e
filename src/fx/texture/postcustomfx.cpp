/*
 * Turns GLSL typed by a user into a full-screen pass. A text change reaches OnCvarChanged, which
 * only sets a counter; Update passes each frame to setup_frame, which counts down and calls
 * rebuild when the count is due. rebuild compiles the text inside the stored templates and puts a
 * good result into program, which Apply draws with after postcustom_record has packed the
 * uniforms. The tables here, the template's uniform struct and the record layout in the header
 * have to agree, so a changed member must be changed in each of them.
 */
#include "fx/texture/postcustomfx.h"

#include <fmt/format.h>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/resource.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/camera.h"
#include "engine/shaders/preprocess.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "fx/texture/shader_text_messages.h"
#include "system/log.h"

namespace {

using P = ParamType;

// The entries stand in the order of the PostCustomParam enum, whose values are used as indices, so
// an insertion has to be made in both places. The template and the default block are defined
// further down but are plain literal pointers, set before any run-time initialisation; if they
// became computed values, this table would read them too early.
const std::array kPostCustomParams{
    NodeParam{.name = "Param1", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Param2", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 10.0f, .keyable = true},
    NodeParam{.name = "Texture1", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Texture2", .type = P::Resource, .resource_type = ResourceType::Texture},
    NodeParam{.name = "Texture3", .type = P::Resource, .resource_type = ResourceType::Texture},
    // Shown as text, never saved: the node compiles its stored template, not this copy.
    NodeParam{.name = "Template", .type = P::Text, .text = kPostCustomFragmentTemplate, .display_only = true},
    NodeParam{.name = "program", .type = P::Text, .text = kPostCustomDefaultBlock},
};

// Just the two scalars are copied straight from parameters; sizes, frustum shift and flip flags
// are derived in postcustom_record. The member names must match those in kPostCustomMembers,
// prefix included.
const std::array kPostCustomRecord{
    RecordField{.param = PostCustomParam::Param1, .member = "params.param1"},
    RecordField{.param = PostCustomParam::Param2, .member = "params.param2"},
};

// Entry i belongs to parameter Texture1 + i and to the flag txt(i+1)_flip_y, and must equal the
// sampler name in the fragment template.
const char* const kPostCustomImageNames[3] = {"sImage1", "sImage2", "sImage3"};

}  // namespace

// The block carries its own braces, so its locals stay apart from the template's main(). With
// param1 at its default of 1.0 the picture passes unchanged; 0.5 would halve all four channels.
const char* const kPostCustomDefaultBlock = "\n{\n    outColor *= params.param1;\n}\n";

// The std140 offsets of PostprocessParams are what kPostCustomMembers spells out: four vec2 fill
// bytes 0 to 31, param1 lands at 32, the first flip flag at 48, and the padding brings the total
// to 64. The main() prepares outColor and one coordinate per user image before the slot, so the
// block can use vTexcoord1 to vTexcoord3 without testing the flags itself.
const char* const kPostCustomFragmentTemplate =
    "\n"
    "\n"
    "in vec2 vTexcoord0;\n"
    "uniform sampler2D s_texture0;\n"
    "\n"
    "// user-provided images\n"
    "uniform sampler2D sImage1;\n"
    "uniform sampler2D sImage2;\n"
    "uniform sampler2D sImage3;\n"
    "\n"
    "struct PostprocessParams\n"
    "{\n"
    "\tvec2  resolution;\n"
    "\tvec2  inv_resolution;\n"
    "\tvec2  frustum_shift; // this is messy, mostly for screenshots which reintegrate after TAA...\n"
    "\tvec2  _pad0;\n"
    "\tfloat param1;\n"
    "\tfloat param2;\n"
    "\tfloat _pad1;\n"
    "\tfloat _pad2;\n"
    "\tint   txt1_flip_y;\n"
    "\tint   txt2_flip_y;\n"
    "\tint   txt3_flip_y;\n"
    "\tint   _pad3;\n"
    "};\n"
    "\n"
    "layout (std140, row_major) uniform PostprocessParamsBuffer {\n"
    "\tPostprocessParams params;\n"
    "};\n"
    "\n"
    "layout(location = 0) out vec4 outColor;\n"
    "\n"
    "void main()\n"
    "{\n"
    "\toutColor = texture(s_texture0, vTexcoord0);\n"
    "\n"
    "\tvec2 vTexcoord1 = vTexcoord0;\n"
    "\tvec2 vTexcoord2 = vTexcoord0;\n"
    "\tvec2 vTexcoord3 = vTexcoord0;\n"
    "\tif (params.txt1_flip_y != 0)\n"
    "\t\tvTexcoord1.y = 1.0 - vTexcoord1.y;\n"
    "\tif (params.txt2_flip_y != 0)\n"
    "\t\tvTexcoord2.y = 1.0 - vTexcoord2.y;\n"
    "\tif (params.txt3_flip_y != 0)\n"
    "\t\tvTexcoord3.y = 1.0 - vTexcoord3.y;\n"
    "\n"
    "\t// overwrite outColor\n"
    "#inline <INLINE_POSTPROCESS_BLOCK>\n"
    "}\n";

// Vertices are fetched by index from flat float arrays, three floats per position and two per
// coordinate: vertex 2 reads coords[6..8] and uv0[4..5]. Under Vulkan the vertical coordinate is
// mirrored, so 0.25 becomes 0.75.
const char* const kPostCustomVertexTemplate =
    "\n"
    "\n"
    "#version 430\n"
    "#include <shaders/materials/commons.glsl>\n"
    "#include <shaders/materials/commons_deferred.glsl>\n"
    "\n"
    "layout(std430) buffer VTXCoords {\n"
    "\tfloat coords[];\n"
    "} vtx_coords;\n"
    "\n"
    "layout(std430) buffer VTXUV0 {\n"
    "\tfloat uv0[];\n"
    "} vtx_uv0;\n"
    "\n"
    "vec3 vtx_coords_load(uint idx)\n"
    "{\n"
    "\treturn vec3(vtx_coords.coords[idx * 3 + 0], vtx_coords.coords[idx * 3 + 1], vtx_coords.coords[idx * 3 + 2]);\n"
    "}\n"
    "\n"
    "vec2 vtx_uv0_load(uint idx)\n"
    "{\n"
    "\treturn vec2(vtx_uv0.uv0[idx * 2 + 0], vtx_uv0.uv0[idx * 2 + 1]);\n"
    "}\n"
    "\n"
    "#ifndef SPIRV_ENABLED\n"
    "uniform int vtx_builtin_buffers = 0;\n"
    "#else\n"
    "#define vtx_builtin_buffers geometry_information.builtin_attribute_mask\n"
    "#endif\n"
    "\n"
    "layout(std140, row_major) uniform BasicDeferredParamsBuffer{\n"
    "\tBasicDeferredParams basic_params;\n"
    "};\n"
    "\n"
    "out vec2 vTexcoord0;\n"
    "\n"
    "void main() {\n"
    "\tgl_Position = basic_params.mProjection * basic_params.mModelview * vec4(vtx_coords_load(SYS_VertexIndex), 1.0);\n"
    "\tvTexcoord0.xy = vtx_uv0_load(SYS_VertexIndex).xy;\n"
    "#ifdef SPIRV_VULKAN\n"
    "\tvTexcoord0.y = 1.0 - vTexcoord0.y;\n"
    "#endif\n"
    "}\n";

const PostClass& postcustom_class() {
  static const PostClass cls{
      .type_key = postcustomfx::kTypeKey, .class_name = "postcustomfx", .params = kPostCustomParams};
  return cls;
}

postcustomfx::postcustomfx(const std::string& node_name) : PostNode(postcustom_class(), node_name) {}

// program is still null when no build ever succeeded, so program_destroy is called with null in
// that case.
postcustomfx::~postcustomfx() {
  program_destroy(program);
  program = nullptr;
}

void postcustomfx::OnCvarChanged(Cvar* cvar) {
  // A due build (the first one) stays due.
  if (cvar != param(PostCustomParam::Program)) return;
  component_build_text_changed(this);
  // Every further edit starts the wait over at 50. A count of 1 is left alone, otherwise setting
  // the text of a new node before its first update would delay its first build by the full wait.
  if (rebuild_countdown != 1) rebuild_countdown = kPostCustomRebuildUpdates;
}

void postcustomfx::Update(Camera*, Timestep) { setup_frame(); }

// Traced from an edit: the count is 50, the next 49 calls lower it to 1, and the 50th finds 1 and
// acts. At 0 nothing is pending and the call does nothing.
void postcustomfx::setup_frame() {
  const std::string& text = param(PostCustomParam::Program)->text;
  if (rebuild_countdown == 1) {
    rebuild_countdown = 0;
    // The text it already built (an edit undone, a good or a failed one) is not built again.
    if (!built_once || text != built_text) {
      rebuild();
    } else {
      component_build_text_back(this);
    }
  }
  // Lowering comes after the test, so a count that reaches 1 here is acted on in the next call,
  // not in this one.
  if (rebuild_countdown > 0) --rebuild_countdown;
}

// Compiles at once, whatever the countdown says, and leaves the countdown as it is. The old
// program is kept until the new one has been accepted.
void postcustomfx::rebuild() {
  const std::string& text = param(PostCustomParam::Program)->text;
  DefineMap defines;
  // The key has to be the name in the template's #inline line, and the same name is used below to
  // find the messages that belong to the block.
  defines["INLINE_POSTPROCESS_BLOCK"] = cvar_shader_text(*param(PostCustomParam::Program));
  Program* built = program_build_from_strings(name, kPostCustomVertexTemplate, kPostCustomFragmentTemplate, defines);
  ++build_count;
  // The compiler numbers the block's lines from its own first line; the shader
  // editor marks them.
  shader_text_messages_set(param(PostCustomParam::Program), built ? built->fragment : nullptr,
                           shader_inline_path(kShaderGeneratedTextPath, "INLINE_POSTPROCESS_BLOCK"));
  // Recorded before the result is judged, so a text that failed also counts as built and
  // setup_frame does not compile it again.
  built_once = true;
  built_text = text;
  // The report is given both the new build and the one still in use. When it rejects the new
  // build, that one is discarded and program stays untouched.
  if (!post_program_report(this, built, "the program block", program)) {
    program_destroy(built);
    return;
  }
  // Null on the first good build; later it is the program being replaced.
  program_destroy(program);
  program = built;
  LOG_INFO("Compiled shader for <%s> from:<%s>", name.c_str(), text.c_str());
}

// The bytes start as zero, so padding and any member not written below reach the shader as 0. The
// size is the one the shader sees as resolution; Apply passes that of the source, not of the
// destination.
std::array<uint8_t, kPostCustomRecordBytes> postcustom_record(const postcustomfx& node, PostSize size,
                                                              const Camera* camera, const Texture* const images[3]) {
  std::array<uint8_t, kPostCustomRecordBytes> bytes{};
  const RecordWriter rec{bytes, kPostCustomLayout, node.name};
  post_record_pack(node, kPostCustomRecord, rec);
  post_record_put_size(rec, size, "params.resolution", "params.inv_resolution");
  if (camera) {
    const float shift[2] = {camera->projection.m[2], camera->projection.m[6]};
    record_put_floats(rec, "params.frustum_shift", shift, 2);
  }
  record_put_int(rec, "params.txt1_flip_y", post_texture_orientation(images[0]));
  record_put_int(rec, "params.txt2_flip_y", post_texture_orientation(images[1]));
  record_put_int(rec, "params.txt3_flip_y", post_texture_orientation(images[2]));
  return bytes;
}

// Returns false without drawing when there is no usable program or the source has no colour
// texture. Otherwise the result is that of the shared quad helper.
bool postcustomfx::Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep) {
  Texture* source_colour = post_source_colour(source);
  if (!post_program_ok(program) || !source_colour) return false;
  const Texture* images[3] = {};
  TextureBindingMap textures;
  for (int32_t i = 0; i < 3; ++i) {
    // Relies on Texture1, Texture2 and Texture3 being consecutive in the enum. A failed lookup
    // leaves null in images, so the record sees the image as absent while the sampler still gets
    // white.
    Texture* found = post_texture_lookup(param(PostCustomParam::Texture1 + i)->text);
    images[i] = found;
    post_bind_image_or_white(&textures, kPostCustomImageNames[i], found, kSamplerLinearClamp);
  }
  const auto record = postcustom_record(*this, post_framebuffer_size(source), camera, images);
  return post_draw_user_quad(*this, program, destination, source_colour, "PostprocessParamsBuffer", record, textures);
}
