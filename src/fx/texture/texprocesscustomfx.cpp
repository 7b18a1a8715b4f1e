/*
 * Compiles compute shader text typed into a parameter and dispatches it over the input texture
 * into the node's output. OnCvarChanged only arms a countdown or asks for an output rebuild; the
 * compile itself waits for process_frame, where the output, and so the OUTPUT_FORMAT define, is
 * known. compile compares text and defines with the last attempt and decides whether the new
 * program replaces the running one. process_frame then packs the parameters with params_block,
 * binds source and output, and dispatches enough 8 x 8 groups to cover the image.
 */
#include "fx/texture/texprocesscustomfx.h"

#include <fmt/format.h>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_class.h"
#include "engine/graph/node_record.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "fx/texture/shader_text_messages.h"
#include "fx/texture/texgen_node.h"
#include "fx/texture/texgencustomfx.h"
#include "system/event_log.h"
#include "system/log.h"

namespace {

using P = ParamType;

constexpr int32_t kTexProcessCustomStatusError = 2;

// An item's position is the value texprocess_image_type switches on, so index 4 must stay R16F.
// The null ends the list.
const char* const kTexProcessCustomTypeItems[] = {"Inherit",        "Override as RGBA8", "Override as RGBA16",
                                                  "Override as R8", "Override as R16F",  "Override as R32F",
                                                  nullptr};

// The order must match CustomProcessParam, and Type and Export must stay first because the base
// class reads them through TexProcessParam. The default text is defined further down, but as a
// pointer to a literal it is set before any dynamic initialisation, so the table can use it.
const std::array kTexProcessCustomParams{
    NodeParam{.name = "Type", .type = P::Enum, .items = kTexProcessCustomTypeItems},
    NodeParam{.name = "Export", .type = P::Bool},
    NodeParam{.name = "Param1", .type = P::Float, .min = -100.0f, .max = 100.0f},
    NodeParam{.name = "Param2", .type = P::Float, .min = -100.0f, .max = 100.0f},
    NodeParam{.name = "Param3", .type = P::Float, .min = -100.0f, .max = 100.0f},
    NodeParam{.name = "Param4", .type = P::Float, .min = -100.0f, .max = 100.0f},
    NodeParam{.name = "Param Color", .type = P::Color, .def = {1.0f, 1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Program", .type = P::Text, .text = kTexProcessCustomTemplate},
};

}  // namespace

// The template includes the per-source parameter group it names, and returns for
// the invocations of the last groups that fall outside the image.
const char* const kTexProcessCustomTemplate =
    "\n"
    "\n"
    "#version 460\n"
    "\n"
    "layout (local_size_x = 8, local_size_y = 8) in;\n"
    "\n"
    "#include <shaders/texture_processing/texture_resource_params.glsl>\n"
    "\n"
    "struct TextureProcessParams\n"
    "{\n"
    "\tint width;\n"
    "\tint height;\n"
    "\tfloat width_inv;\n"
    "\tfloat height_inv;\n"
    "\n"
    "\tfloat param1;\n"
    "\tfloat param2;\n"
    "\tfloat param3;\n"
    "\tfloat param4;\n"
    "\tvec4  param_color;\n"
    "\tTextureResourceParams txt_params;\n"
    "};\n"
    "layout(std140, row_major) uniform TextureProcessParamsBuffer {\n"
    "\tTextureProcessParams texture_process_params;\n"
    "};\n"
    "\n"
    "// Format will be replaced by caller/preprocessor based on actual output texture\n"
    "uniform sampler2D                     sSource;\n"
    "layout(OUTPUT_FORMAT) uniform image2D imDest;\n"
    "\n"
    "void main() {\n"
    "\tuvec2 tile_pos = gl_WorkGroupID.xy;\n"
    "\tuvec2 pixel_pos = tile_pos.xy * gl_WorkGroupSize.xy + gl_LocalInvocationID.xy;\n"
    "\tif (pixel_pos.x >= uint(texture_process_params.width) || pixel_pos.y >= uint(texture_process_params.height))\n"
    "\t\treturn;\n"
    "\tfloat depth = texelFetch(sSource, ivec2(pixel_pos), 0).r;\n"
    "\timageStore(imDest, ivec2(pixel_pos), vec4(depth));\n"
    "}\n"
    "\n"
    "\n";

texprocesscustomfx::texprocesscustomfx(const std::string& node_name)
    : TexProcessNode(node_type_of<texprocesscustomfx>(), node_name, "texprocesscustomfx", kTexProcessCustomParams) {
  source_input = component_add_input(this, "txt color", {ResourceType::Texture}, 0);
}

void texprocesscustomfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(CustomProcessParam::Program)) {
    component_build_text_changed(this);
    // Each process_frame that has an output takes one off, so after 49 runs the countdown stands
    // at 1 and the 50th compiles; another edit in between starts it over. An output rebuild sets
    // it to 1 and so brings the compile forward.
    recompile_countdown = kCustomProcessRecompileFrames;
  } else if (cvar == param(CustomProcessParam::Export) || cvar == param(CustomProcessParam::Type)) {
    // The remaining parameters need no action here, as params_block reads them afresh for every
    // dispatch.
    find_source_and_rebuild();
  }
}

std::array<uint8_t, kCustomProcessParamsBytes> texprocesscustomfx::params_block(const Texture* source) const {
  std::array<uint8_t, kCustomProcessParamsBytes> bytes{};
  const RecordWriter rec{bytes, kTexProcessCustomLayout, name};
  // Without an output the size falls back to 1 x 1, which keeps the two divisions below finite.
  const int32_t w = output ? output->width : 1;
  const int32_t h = output ? output->height : 1;
  record_put_int(rec, "texture_process_params.width", w);
  record_put_int(rec, "texture_process_params.height", h);
  record_put_float(rec, "texture_process_params.width_inv", 1.0f / static_cast<float>(w));
  record_put_float(rec, "texture_process_params.height_inv", 1.0f / static_cast<float>(h));
  record_put_float(rec, "texture_process_params.param1", param(CustomProcessParam::Param1)->value[0]);
  record_put_float(rec, "texture_process_params.param2", param(CustomProcessParam::Param2)->value[0]);
  record_put_float(rec, "texture_process_params.param3", param(CustomProcessParam::Param3)->value[0]);
  record_put_float(rec, "texture_process_params.param4", param(CustomProcessParam::Param4)->value[0]);
  // The four floats before it fill bytes 16 to 31, so the colour starts at 32, on the 16-byte
  // boundary std140 demands of a vec4. The source group then takes 48 to 63 and completes the
  // 64-byte block.
  record_put_floats(rec, "texture_process_params.param_color", param(CustomProcessParam::ParamColor)->value, 4);
  texprocess_put_source_group(rec, "texture_process_params.txt_params", source);
  return bytes;
}

// Needs a non-null output, since its format becomes a define; process_frame checks that before
// calling.
void texprocesscustomfx::compile() {
  const std::string& text = param(CustomProcessParam::Program)->text;
  DefineMap defines;
  defines["OUTPUT_FORMAT"] = image_type_shader_format_name(output->image_type);
  if (program && text == compiled_text && defines == compiled_defines) {
    component_build_text_back(this);  // nothing changed
    return;
  }
  // Noted before the build, so a text that fails also counts as tried: while the last good program
  // stays in place, the next request with the same text and format returns above.
  compiled_text = text;
  compiled_defines = defines;
  Shader* stage = shaderBuildGenericFromString(name, cvar_shader_text(*param(CustomProcessParam::Program)),
                                               kShaderStageCompute, defines);
  shader_text_messages_set(param(CustomProcessParam::Program), stage, kShaderGeneratedTextPath);
  Program* built = program_create_compute(stage);
  if (built) {
    // Kept with the program so that a later failure can tell which output format it was built for.
    built->defines = defines;
    built->name = shader_generated_path(name);
    program_watch_files(*built);
  }
  ++compile_count;
  const bool good = built && built->invalid == 0 && built->compute;
  last_compile_failed = !good;
  if (!good) {
    // Drops labels that an earlier program's rename notes may have set.
    for (int32_t p = CustomProcessParam::Param1; p <= CustomProcessParam::Param4; ++p) param(p)->label.clear();
    // The old program is usable only if its imDest format still matches: one built for rgba8 is
    // kept while the output is rgba8, but not after it became r32f.
    const bool keep = program && program->invalid == 0 && program->defines == defines;
    const std::string status = shader_failure_status(
        fmt::format("{0}: the program did not compile{1}", name, keep ? "; the last good program keeps running" : ""),
        {built ? built->compute : nullptr});
    component_build_failed(this, kTexProcessCustomStatusError, status);
    LOG_ERROR("%s", status.c_str());
    EventLog::AddLogLine("%s", status.c_str());
    if (keep) {
      // Only the failed build goes; program is untouched and runs on.
      program_destroy(built);
      return;
    }
  } else {
    component_build_succeeded(this);
    LOG_INFO("Compiled shader for <%s> from:<%s>", name.c_str(), text.c_str());
  }
  // Reached on success, or on failure with nothing worth keeping. In the second case the failed
  // build takes the old program's place, and process_frame tests program and its invalid flag
  // before dispatching.
  program_destroy(program);
  program = built;
  if (good) texgen_apply_rename_notes(this, program->compute->notes);
}

void texprocesscustomfx::process_frame() {
  if (!output || output->id == 0) return;
  TexGenMarker marker(name);
  if (recompile_countdown == 1 || !program) {
    compile();
    recompile_countdown = 0;
  }
  // A compile leaves 0, and the countdown rests there until something arms it again.
  if (recompile_countdown > 0) --recompile_countdown;

  const TextureResource* record = input_record(source_input);
  // Looked up on each run, since the upstream node may have released the texture used last time
  // and made another.
  Texture* source = record ? record->texture : nullptr;
  if (!program || program->invalid || !source || source->id == 0) return;
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    // The context is destroyed on this path too, but not ended, as the begin did not succeed.
    render_context_destroy(&ctx);
    return;
  }
  {
    // The inner block closes the timing scope before the context it refers to is ended.
    ProfileScope timing(&ctx, texprocess_scope_name(*this));
    // Held in a local until after the dispatch, because the binding below is given a pointer to
    // these bytes.
    const std::array<uint8_t, kCustomProcessParamsBytes> block = params_block(source);
    BindingMap buffers = global_property_bindings();
    buffers["TextureProcessParamsBuffer"] = buffer_binding_inline(block.data(), kCustomProcessParamsBytes);
    TextureBindingMap textures;
    // The clamp sampler matters to programs that sample with texture(); the default template uses
    // texelFetch, which ignores filtering and wrapping.
    binding_descriptor_init_mip0(&textures["sSource"], source, 0, kSamplerLinearClamp);
    binding_descriptor_init_level(&textures["imDest"], output, 0);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    render_context_dispatch(&ctx, texprocess_group_count(output->width), texprocess_group_count(output->height), 1);
    render_context_image_barrier(&ctx, output->id);
    ++dispatch_count;
  }
  render_context_end(&ctx);
  // Processors that read this output take the orientation word of their source group from this
  // flag, so the source's row order is passed on.
  if (exported()) output->rows_top_first = source->rows_top_first;
  render_context_destroy(&ctx);
}
