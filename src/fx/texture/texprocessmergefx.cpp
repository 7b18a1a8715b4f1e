/*
 * Combines two input textures into the node's output with a fixed compute program; a parameter can
 * instead tell that program to use the output as its second source. The first input alone decides
 * the output's size and inherited format through the base class, while the second only supplies
 * pixels. process_frame settles the program first and the sources next, and returns without a
 * dispatch if the program or the first source is unusable. params_block turns the node's
 * parameters and the sources' row order into the uniform block for that dispatch.
 */
#include "fx/texture/texprocessmergefx.h"

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/image/image_type.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/graph/node_class.h"
#include "engine/graph/node_record.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "fx/texture/texgen_node.h"
#include "system/log.h"

namespace {

using P = ParamType;

// An item's position is the value texprocess_image_type switches on: choosing index 3 gives r8,
// and index 0 follows the first source.
const char* const kTexProcessMergeTypeItems[] = {"Inherit",        "Override as RGBA8", "Override as RGBA16F",
                                                 "Override as R8", "Override as R16F",  "Override as R32F",
                                                 nullptr};
// The chosen index goes to the shader as params.operation, so reordering these items would change
// what saved graphs and the program take a number to mean.
const char* const kTexProcessMergeOperationItems[] = {"Replace", "Add", "Multiply", nullptr};

// Type and Export must stay first, because the base class reads them through TexProcessParam; the
// rest are fetched by their MergeParam index.
const std::array kTexProcessMergeParams{
    NodeParam{.name = "Type", .type = P::Enum, .items = kTexProcessMergeTypeItems},
    NodeParam{.name = "Export", .type = P::Bool},
    NodeParam{.name = "Operation", .type = P::Enum, .items = kTexProcessMergeOperationItems},
    NodeParam{.name = "Use Output As Source2", .type = P::Bool},
    NodeParam{.name = "Source1 Factor", .type = P::Float, .def = {1.0f}, .min = -2.0f, .max = 2.0f},
    NodeParam{.name = "Source1 Base", .type = P::Float, .min = -10.0f, .max = 10.0f},
    NodeParam{.name = "Source1 Image Scale", .type = P::Vec2, .def = {1.0f, 1.0f}},
    NodeParam{.name = "Source2 Factor", .type = P::Float, .def = {1.0f}, .min = -2.0f, .max = 2.0f},
    NodeParam{.name = "Source2 Base", .type = P::Float, .min = -10.0f, .max = 10.0f},
    NodeParam{.name = "Source2 Image Scale", .type = P::Vec2, .def = {1.0f, 1.0f}},
};

}  // namespace

texprocessmergefx::texprocessmergefx(const std::string& node_name)
    : TexProcessNode(node_type_of<texprocessmergefx>(), node_name, "texprocessmergefx", kTexProcessMergeParams) {
  source_input = component_add_input(this, "txt color 1", {ResourceType::Texture}, 0);
  // Events on this input also reach rebuild, which still looks only at source_input, so connecting
  // a second texture of another size leaves the output as it is.
  source2_input = component_add_input(this, "txt color 2", {ResourceType::Texture}, 0);
}

// Either source may be null, and its group then carries orientation 0. process_frame passes a null
// source2 whenever the white texture stands in for it.
std::array<uint8_t, kMergeParamsBytes> texprocessmergefx::params_block(const Texture* source1,
                                                                      const Texture* source2) const {
  std::array<uint8_t, kMergeParamsBytes> bytes{};
  const RecordWriter rec{bytes, kTexProcessMergeLayout, name};
  // The 1 x 1 size used when there is no output keeps the inverses below finite.
  const int32_t w = output ? output->width : 1;
  const int32_t h = output ? output->height : 1;
  record_put_int(rec, "params.width", w);
  record_put_int(rec, "params.height", h);
  record_put_float(rec, "params.width_inv", 1.0f / static_cast<float>(w));
  record_put_float(rec, "params.height_inv", 1.0f / static_cast<float>(h));
  record_put_int(rec, "params.operation", record_enum(*param(MergeParam::Operation)));
  record_put_int(rec, "params.use_output_as_source2", record_bool(*param(MergeParam::UseOutputAsSource2)));
  record_put_float(rec, "params.source1_factor", param(MergeParam::Source1Factor)->value[0]);
  record_put_float(rec, "params.source2_factor", param(MergeParam::Source2Factor)->value[0]);
  record_put_float(rec, "params.source1_base", param(MergeParam::Source1Base)->value[0]);
  record_put_float(rec, "params.source2_base", param(MergeParam::Source2Base)->value[0]);
  record_put_floats(rec, "params.source1_scale", param(MergeParam::Source1ImageScale)->value, 2);
  record_put_floats(rec, "params.source2_scale", param(MergeParam::Source2ImageScale)->value, 2);
  texprocess_put_source_group(rec, "params.source1_params", source1);
  texprocess_put_source_group(rec, "params.source2_params", source2);
  return bytes;
}

void texprocessmergefx::process_frame() {
  if (!output || output->id == 0) return;
  TexGenMarker marker(name);
  // Entered after a load or an output rebuild, and on each call for as long as there is no
  // program.
  if (recompile_countdown == 1 || !program) {
    DefineMap defines;
    defines["OUTPUT_FORMAT"] = image_type_shader_format_name(output->image_type);
    // Built again only for other defines: the file's own changes come through the
    // change watch.
    if (!program || program->defines != defines) {
      // The old program goes before the new one is built, so there is no earlier version to fall
      // back on: after a failed build the invalid test further down stops the dispatch.
      program_destroy(program);
      program = program_build_compute(kMergeShader, defines);
      ++compile_count;
      if (program && program->invalid) {
        LOG_ERROR("%s <%s>: <%s> did not build; nothing is merged until it is fixed", class_name, name.c_str(),
                  kMergeShader);
      }
    }
    // The request is used up whether or not the build worked.
    recompile_countdown = 0;
  }
  if (recompile_countdown > 0) --recompile_countdown;

  const bool use_output = param(MergeParam::UseOutputAsSource2)->value[0] > 0.5f;
  if (!source_input || source_input->connections.empty()) return;
  // An unconnected second input stops the merge, but a connected one without a usable texture does
  // not: that case goes on with the white fallback.
  if (!use_output && (!source2_input || source2_input->connections.empty())) return;
  const TextureResource* record1 = input_record(source_input);
  // With the output as second source, whatever is connected to the second input is ignored.
  const TextureResource* record2 = use_output ? nullptr : input_record(source2_input);
  Texture* source1 = record1 ? record1->texture : nullptr;
  Texture* source2 = record2 && record2->texture && record2->texture->id != 0 ? record2->texture : nullptr;
  // The first source can be missing although it is connected, for instance when the upstream
  // processor has Export off and its pin carries no record.
  if (!program || program->invalid || !source1 || source1->id == 0) return;

  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    render_context_destroy(&ctx);
    return;
  }
  {
    ProfileScope timing(&ctx, texprocess_scope_name(*this));
    const std::array<uint8_t, kMergeParamsBytes> block = params_block(source1, source2);
    BindingMap buffers = global_property_bindings();
    buffers["TextureProcessParamsBuffer"] = buffer_binding_inline(block.data(), kMergeParamsBytes);
    TextureBindingMap textures;
    // With repeat, coordinates past the edge wrap, so 1.5 reads the same place as 0.5.
    binding_descriptor_init_mip0(&textures["sSource1"], source1, 0, kSamplerLinearRepeat);
    // sSource2 is given a texture in each case, even when the output is the second source, so the
    // program's sampler is not left unbound.
    binding_descriptor_init_mip0(&textures["sSource2"], source2 ? source2 : texture_fallback_white(), 0,
                                 kSamplerLinearRepeat);
    binding_descriptor_init_level(&textures["imDest"], output, 0);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    // These members hold the figures of the last dispatch; the early returns above leave them
    // unchanged. An output of 1921 x 1080 gives 241 and 135.
    last_groups[0] = texprocess_group_count(output->width);
    last_groups[1] = texprocess_group_count(output->height);
    // Also true when the output is the second source, since source2 is null then too.
    last_used_fallback = source2 == nullptr;
    render_context_dispatch(&ctx, last_groups[0], last_groups[1], 1);
    // Orders the shader's image writes before later uses of the output.
    render_context_image_barrier(&ctx, output->id);
    ++dispatch_count;
  }
  // Comes after the inner block, so the timing scope has closed while the context was still open.
  render_context_end(&ctx);
  render_context_destroy(&ctx);
}
