/*
 * Fills a generator node's output texture with a compute program that reads the deferred frame's
 * targets. The programs are shared by all nodes of a class through a map in the process state.
 * Generate first chooses depth, normals and camera according to the class's source, then packs the
 * node's parameters into a block and binds everything. Any missing input ends it early, before the
 * compute context is begun. A layer's camera is placed in the shared deferred context only for the
 * duration of the bind call, and the frame's own is put back afterwards.
 */
#include "fx/texture/gbuffer_generator.h"

#include <cstring>
#include <map>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/barriers.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "engine/scene/layer.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Pixels covered by one compute group along each axis: an output of 1920 by 1080 gives 240 by 135
// groups.
constexpr uint32_t kGbufferGeneratorGroupSize = 8;

// By class. The shader pipeline owns the programs; the process state only names them.
struct GbufferGeneratorPrograms {
  std::map<std::string, Program*> programs;
};

// Returned by reference, so that what gbuffer_class_program inserts stays in the shared map.
std::map<std::string, Program*>& class_programs() { return process_state<GbufferGeneratorPrograms>().programs; }

// The camera of a layer without one: identity view and projection.
const Camera& gbuffer_generator_identity_camera() {
  // Built once, on first use. Being static, its address stays valid after the call, which Generate
  // relies on when it stores the pointer.
  static const Camera camera = [] {
    Camera c;
    matrix_identity(c.world);
    matrix_identity(c.view);
    matrix_identity(c.projection);
    return c;
  }();
  return camera;
}

// Filled by the switch in Generate. Null packed_normals means that the frame's normal target is
// bound as an image instead of being sampled.
struct Source {
  Texture* depth = nullptr;           // sTextureDepth
  Texture* packed_normals = nullptr;  // the sampled imNormalMaterial (PackedNormals)
  const Camera* camera = nullptr;     // the camera the dispatch uses; null: the frame's
};

}  // namespace

GBufferGenerator::GBufferGenerator(const GBufferClass& cls, const std::string& node_name)
    : TexGenNode(cls.node, node_name), gcls(cls) {
  // The result is dropped on purpose: the call puts the program in the class map early, so the
  // first Generate finds it there.
  gbuffer_class_program(cls);
}

Program* gbuffer_class_program(const GBufferClass& cls) {
  auto& programs = class_programs();
  auto it = programs.find(cls.node.class_name);
  if (it != programs.end()) return it->second;
  Program* program = program_build_compute(cls.shader, empty_define_map);
  if (program && program->invalid) {
    LOG_ERROR("%s: the program of <%s> did not build; the generators draw nothing until the file is fixed",
              cls.node.class_name, cls.shader);
  }
  // Stored even when null or invalid, so the build and its error message happen once per class and
  // not on each frame.
  programs[cls.node.class_name] = program;
  return program;
}

// Starts from zeroed bytes of the class's block size, so fields that nobody writes read as 0. The
// size is written first, then the node's parameters, then the tag mask.
std::vector<uint8_t> gbuffer_params_block(const GBufferGenerator& node) {
  std::vector<uint8_t> bytes(node.gcls.block_bytes, 0);
  // Without an output the size is taken as 1 by 1, which keeps the inverse below from dividing by
  // zero. A width of 640 gives an inverse of 0.0015625.
  const float w = node.output ? static_cast<float>(node.output->width) : 1.0f;
  const float h = node.output ? static_cast<float>(node.output->height) : 1.0f;
  const RecordWriter rec{bytes, node.gcls.layout, node.name};
  const float size[2] = {w, h};
  const float inverse[2] = {1.0f / w, 1.0f / h};
  record_put_floats(rec, "size", size, 2);
  record_put_floats(rec, "size_inv", inverse, 2);
  record_pack(node.gcls.layout.block, node.gcls.block, node.params.cvars, bytes, nullptr, node.gcls.layout);
  // The tag is a text parameter, while the block wants a bit mask, so it is translated here
  // instead of being packed like the others.
  if (node.gcls.source == GBufferSource::FrameTags) {
    const Cvar* tag = node.param(node.gcls.source_param);
    record_put_int(rec, "tag_mask", static_cast<int32_t>(texgen_tag_mask(tag ? tag->text : std::string())));
  }
  return bytes;
}

uint32_t texgen_tag_mask(std::string_view tag) {
  const auto& tags = component_tags();
  const auto it = tags.find(std::string(tag));
  const int32_t index = it != tags.end() ? it->second : 0;
  // Tag index 5 gives 32. An unknown tag uses index 0 and so gives 1. The mask with 31 keeps the
  // shift within 32 bits, so index 33 shares bit 1 with index 1.
  return 1u << (static_cast<uint32_t>(index) & 31u);
}

void GBufferGenerator::Generate(const DeferredFrame* frame, Timestep) {
  DeferredContext* context = deferred_frame_context(frame);
  // The three targets are checked once here, since the bindings below use them without further
  // tests.
  if (!context || !context->normal || !context->material_tags || !context->global_shadows) return;
  Source source;
  const Cvar* named = param(gcls.source_param);
  switch (gcls.source) {
    case GBufferSource::LayerDepth: {
      auto* layer = static_cast<LayerResource*>(get_by_name_type(named ? named->text.str() : "", ResourceType::Layer));
      // A layer that has no usable depth leaves the output untouched instead of falling back to
      // the frame's depth.
      if (!layer || !layer->depth_target || layer->depth_target->id == 0) return;
      source.depth = layer->depth_target;
      // Depth from a layer has to be read with that layer's camera, so the frame's is not used
      // even when the layer has none.
      source.camera = layer->camera ? layer->camera : &gbuffer_generator_identity_camera();
      break;
    }
    case GBufferSource::PackedNormals: {
      source.depth = deferred_depth(context);
      auto* record =
          static_cast<TextureResource*>(get_by_name_type(named ? named->text.str() : "", ResourceType::Texture));
      Texture* packed = record ? record->texture : nullptr;
      if (packed && packed->id != 0 && packed->image_type != IMAGE_TYPE_R32UI) {
        // Generate runs repeatedly, so the flag limits the warning to one per node.
        if (!reported_packed_type) {
          LOG_WARN("%s <%s>: \"Packed Normals\" <%s> is not an r32ui texture; the frame's normals are used",
                   cls.class_name, name.c_str(), named->text.c_str());
          reported_packed_type = true;
        }
        packed = nullptr;
      }
      // Never null for this source, because context->normal was checked on entry. That is what
      // selects the sampled binding further down.
      source.packed_normals = packed && packed->id != 0 ? packed : context->normal;
      break;
    }
    case GBufferSource::FrameTags:
      source.depth = deferred_depth(context);
      break;
  }
  Texture* albedo = deferred_colour(context);
  if (!source.depth || !albedo) return;

  TexGenMarker marker(name);
  if (!output || output->id == 0) return;
  Program* program = gbuffer_class_program(gcls);
  RenderContext ctx;
  // When the context does not begin, the function leaves without render_context_end, which belongs
  // to a successful begin.
  if (!program || !BeginRenderCompute(&ctx, program)) return;
  {
    ProfileScope timing(&ctx, texgen_scope_name(*this));
    const std::vector<uint8_t> block = gbuffer_params_block(*this);
    TextureBindingMap textures;
    binding_descriptor_init_mip0(&textures["sAlbedo"], albedo, 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sShadows"], context->global_shadows, 0, kSamplerNearestClamp);
    binding_descriptor_init_mip0(&textures["sTextureDepth"], source.depth, 0, kSamplerNearestClamp);
    binding_descriptor_init_level(&textures["imTarget"], output, 0);
    // Both branches fill the same name, but in different ways: a sampled texture with a clamp
    // sampler, or level 0 as an image. The class's shader has to declare the matching kind.
    if (source.packed_normals) {
      binding_descriptor_init_mip0(&textures["imNormalMaterial"], source.packed_normals, 0, kSamplerNearestClamp);
    } else {
      binding_descriptor_init_level(&textures["imNormalMaterial"], context->normal, 0);
    }
    binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], context->material_tags, 0);
    BindingMap buffers = global_property_bindings();
    buffers[gcls.layout.block] = buffer_binding_inline(block.data(), static_cast<uint32_t>(block.size()));

    // Copied by value, because deferred_camera_set replaces the context's camera; a reference
    // would later restore the layer's own.
    const Camera kept = context->camera;
    if (source.camera) deferred_camera_set(context, source.camera);
    const auto w = static_cast<uint32_t>(output->width);
    const auto h = static_cast<uint32_t>(output->height);
    deferred_params_bind(ctx, context, w, h, deferred_group_count(w, kGbufferGeneratorGroupSize),
                         deferred_group_count(h, kGbufferGeneratorGroupSize), nullptr, textures, buffers, true);
    // Put back before leaving, as the context is shared and later users of the frame expect its
    // own camera.
    if (source.camera) deferred_camera_set(context, &kept);
    if (gcls.restore_barrier) render_context_image_barrier(&ctx, output->id);
  }
  // Comes after the inner block so that the profile scope, which holds this context, has closed
  // first.
  render_context_end(&ctx);
}
