#include "fx/instancing/instancinglightfx.h"

#include <fmt/format.h>

#include <cmath>
#include <span>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/node_bindings.h"
#include "engine/shaders/program.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kShadowCaptureTypeIndex = node_type_index("ShadowmapCapture");
constexpr uint32_t kMaxCount = kInstanceCountMax;

// The shared program goes with the device it was built for (its pipelines went
// with it) in the device's state; the next device's first light node or step
// builds it again.
struct LightInstancingProgram : DeviceState {
  Program* program = nullptr;

  ~LightInstancingProgram() override { program_destroy(program); }
};

Program* shared_program() {
  const LightInstancingProgram* kept = device_state_find<LightInstancingProgram>();
  return kept ? kept->program : nullptr;
}

// The shared program, built when there is none or the last build failed. Without a
// device nothing is built (null; the generate step builds it on a device).
// Otherwise never null once a build was tried; a failed one is logged (for `who`).
Program* ensure_shared_program(const std::string& who) {
  if (Program* program = shared_program(); program && !program->invalid) return program;
  if (GFXAPI::GetDeviceContext().vk_device() == VK_NULL_HANDLE) return nullptr;
  // A program whose stage failed keeps its file watched, so saving a fixed shader
  // rebuilds it; a new node tries a fresh build meanwhile.
  Program* program = program_build_compute(kLightInstancingShaderPath, empty_define_map);
  if (program) program->name = kLightInstancingShaderPath;
  // Made (or found) only now, after the build: it then goes before whatever the
  // build installed for the device's shutdown.
  LightInstancingProgram* kept = device_state_tied<LightInstancingProgram>();
  if (!kept) {
    LOG_ERROR("Light instancing <%s>: the program <%s> was built while the device is going away; destroyed",
              who.c_str(), kLightInstancingShaderPath);
    program_destroy(program);
    return nullptr;
  }
  kept->program = program;
  if (!program || program->invalid) {
    LOG_ERROR("Light instancing <%s>: the program <%s> did not build", who.c_str(), kLightInstancingShaderPath);
  }
  return program;
}

// The params buffer's CPU copy as a record to write by member name (empty without
// a buffer or copy: every write is then dropped).
std::span<uint8_t> shadow_bytes(const GpuBuffer* b) {
  if (!b || !b->shadow) return {};
  return {b->shadow, static_cast<std::size_t>(b->size)};
}

// General 4 x 4 inverse (row-major), false for a singular matrix.
bool inverse4(const Matrix& in, Matrix* out) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = in.m[4 * r + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (std::fabs(a[pivot][c]) < 1e-12) return false;
    if (pivot != c) {
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    }
    const double d = a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] /= d;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out->m[4 * r + c] = static_cast<float>(a[r][c + 4]);
  }
  return true;
}

// The parameters in saved order.
const NodeParam kParams[] = {
    {.name = "replicas", .type = ParamType::Int, .def = {1000.0f}},
    {.name = "surface distance", .type = ParamType::Float, .min = 0.0f, .max = 10.0f},
    {.name = "seed", .type = ParamType::Float, .def = {50.0f}, .min = 0.0f, .max = 100.0f},
    {.name = "near plane scale", .type = ParamType::Float, .min = 0.0f, .max = 1.0f},
    {.name = "far plane scale", .type = ParamType::Float, .def = {1.0f}, .min = 0.0f, .max = 1.0f},
    {.name = "modulate size by mask", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "only on mask edge", .type = ParamType::Bool},
};

}  // namespace

Program* instancing_light_program() { return shared_program(); }

instancinglightfx::instancinglightfx(const std::string& node_name)
    : InstancingGenerator(node_type_index(kTypeKey), node_name) {
  rebuild_countdown = 0;  // never builds a chain
  declare(kParams);

  params = gpu_buffer_create_shadowed(fmt::format("instancinglightfx/{0}", node_name), kLightInstancingRecordBytes);
  if (!params || params->id == 0) {
    LOG_ERROR("Light instancing <%s>: its params buffer could not be made", node_name.c_str());
  }
  set = instance_buffers_create(instancing_light_replicas(this));
  record.set = set;
  // The capture node publishes its light (6); 4 is what the input has always declared.
  source_input = component_add_input(this, "fx_ent", {ResourceType::Component, ResourceType::Light}, 0);
  mask_input = component_add_input(this, "txt mask", {ResourceType::Texture}, 0);
  im_input = component_add_input(this, "im", {ResourceType::InstanceModifier, ResourceType::ModifierFactor}, 1);
  inst_output = EngineComponentAddPin(this, "inst", ResourceType::Instances);
  if (inst_output) inst_output->record = &record;
  registry_insert(record.name, &record);

  ensure_shared_program(node_name);
}

instancinglightfx::~instancinglightfx() {
  gpu_buffer_release(params);
  params = nullptr;
}

void instancinglightfx::OnInputChanged(int) {
  if (inst_output) notify_output_consumers(inst_output->id);
}

void instancinglightfx::Process(RenderPassRequestList* requests, Timestep) {
  generator_queue_step(this, requests, [this] { instancing_light_generate(this); });
}

namespace {

// Warnings said once per run.
struct InstancingLightWarnings {
  bool count = false;
};

}  // namespace

uint32_t instancing_light_replicas(const instancinglightfx* node) {
  const int32_t n = generator_int(node->param(InstancingLightParam::Replicas)->value[0]);
  if (n <= 0) return 0;
  if (static_cast<uint32_t>(n) > kMaxCount) {
    bool& warned = process_state<InstancingLightWarnings>().count;
    if (!warned) {
      warned = true;
      LOG_WARN("Light instancing <%s>: %d replicas asked for; clamped to %u", node->name.c_str(), n, kMaxCount);
    }
    return kMaxCount;
  }
  return static_cast<uint32_t>(n);
}

shadowmapcapturefx* instancing_light_source(const instancinglightfx* node) {
  if (!node->source_input || node->source_input->connections.empty()) return nullptr;
  EngineComponent* owner = component_find_by_pin(node->source_input->connections.front());
  if (!owner || owner->type_index != kShadowCaptureTypeIndex) return nullptr;
  return dynamic_cast<shadowmapcapturefx*>(owner);
}

const Texture* instancing_light_mask(const instancinglightfx* node, const shadowmapcapturefx* source) {
  if (node->mask_input && !node->mask_input->connections.empty()) {
    const Resource* r = output_data_by_pin_id(node->mask_input->connections.front());
    const auto* texture = dynamic_cast<const TextureResource*>(r);
    if (texture && texture->texture && texture->texture->id != 0) return texture->texture;
  }
  return source ? source->mask : nullptr;
}

void instancing_light_write_scalars(instancinglightfx* node) {
  namespace P = InstancingLightParam;
  const std::span<uint8_t> bytes = shadow_bytes(node->params);
  if (bytes.empty()) return;
  const RecordWriter rec{bytes, kLightInstancingLayout, node->name};
  record_put_int(rec, "seed", generator_int(node->param(P::Seed)->value[0]));
  record_put_int(rec, "replicas", static_cast<int32_t>(instancing_light_replicas(node)));
  record_put_float(rec, "surface_distance", node->param(P::SurfaceDistance)->value[0]);
  record_put_int(rec, "modulate_size_by_mask", record_bool(*node->param(P::ModulateSize)));
  record_put_int(rec, "only_on_mask_edge", record_bool(*node->param(P::OnlyOnMaskEdge)));
  record_put_float(rec, "near_plane_scale", node->param(P::NearPlaneScale)->value[0]);
  record_put_float(rec, "far_plane_scale", node->param(P::FarPlaneScale)->value[0]);
}

void instancing_light_write_matrices(instancinglightfx* node, const shadowmapcapturefx* source) {
  const Light* light = source ? source->light() : nullptr;
  const std::span<uint8_t> bytes = shadow_bytes(node->params);
  if (!light || bytes.empty()) return;
  const RecordWriter rec{bytes, kLightInstancingLayout, node->name};
  record_put_matrix(rec, "light_view", light->view);
  if (light->type == LightType::Directional) {
    const float p = light->directional_extents.x, q = light->directional_extents.y, f = light->far_plane;
    const Matrix m{{p, 0, 0, -0.5f * p, 0, q, 0, -0.5f * q, 0, 0, f, 0, 0, 0, 0, 1}};
    record_put_matrix(rec, "light_projection", m);
  } else {
    // A spot light's depth image is a perspective one: its texel (u, v) and depth d
    // are the clip position (2u - 1, 2v - 1, 2d - 1), taken back through the
    // inverse projection (the program divides by w).
    const Matrix to_clip{{2, 0, 0, -1, 0, 2, 0, -1, 0, 0, 2, -1, 0, 0, 0, 1}};
    Matrix inverse;
    if (inverse4(light->projection, &inverse)) {
      Matrix m;
      matrix_multiply(to_clip, m, inverse);  // inverse applied after to_clip
      record_put_matrix(rec, "light_projection", m);
    }
  }
  record_put_matrix(rec, "capture_transform", source->last_model);
  const float position[3] = {source->last_model.m[3], source->last_model.m[7], source->last_model.m[11]};
  record_put_floats(rec, "capture_position", position, 3);
}

void instancing_light_generate(instancinglightfx* node) {
  if (!node->set) return;
  node->skipped.clear();
  shadowmapcapturefx* source = instancing_light_source(node);
  instancing_light_write_scalars(node);
  const uint32_t n = instancing_light_replicas(node);
  instance_buffers_resize(node->set, n);
  instance_buffers_write_params(node->set, InstanceParams{static_cast<int32_t>(node->set->count),
                                                          kInstanceTransformRows, 0, static_cast<int32_t>(n)});
  if (!source) {
    node->skipped = "no shadow-map capture on fx_ent";
    return;
  }
  Light* light = source->light();
  Texture* depth = light && light->shadow_targets[0] ? fb_depth_attachment(light->shadow_targets[0]) : nullptr;
  const Texture* mask = instancing_light_mask(node, source);
  instancing_light_write_matrices(node, source);
  if (!depth || depth->id == 0 || !mask || mask->id == 0) {
    node->skipped = "no depth or mask texture";
    return;
  }
  if (!node->params || node->params->id == 0) {
    node->skipped = "no params buffer";
    return;
  }
  gpu_buffer_write(node->params, 0, kLightInstancingRecordBytes, node->params->shadow);
  if (!current_scene_player()) {
    node->skipped = "no current scene player";
    return;
  }
  // A node that outlived the device its program was built for builds it again.
  Program* program = shared_program() ? shared_program() : ensure_shared_program(node->name);
  RenderContext ctx;
  if (!BeginRenderCompute(&ctx, program)) {
    render_context_end(&ctx);
    node->skipped = "program not usable";
    component_status_notify(node, kGeneratorStatusError,
                            fmt::format("Instancing <{0}>: the program <{1}> is not usable; nothing is placed",
                                        node->name, kLightInstancingShaderPath));
    return;
  }
  debug_marker_begin(&ctx, fmt::format("{0}:Generate", label_name(node->name)));
  BindingMap bindings = global_property_bindings();
  instance_buffer_bindings(node->set, &bindings, "");
  bindings[kInstancingGeneratorParamsName] = buffer_binding_whole(node->params);
  BindBuffers(&ctx, &bindings);
  TextureBindingMap textures;
  binding_descriptor_init_mip0(&textures["sDepth"], depth, 0, kSamplerLinearClamp);
  binding_descriptor_init_mip0(&textures["sMask"], mask, 0, kSamplerLinearClamp);
  BindTextures(&ctx, &textures);
  const uint32_t groups = (n + kInstanceModifierGroupSize - 1) / kInstanceModifierGroupSize;
  if (groups > 0) render_context_dispatch(&ctx, groups, 1, 1);
  render_context_barrier_written(&ctx);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
}
