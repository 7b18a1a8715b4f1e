#include "fx/scene/outputbufferfx.h"

#include <fmt/format.h>

#include <iterator>
#include <tuple>
#include <utility>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/layer.h"
#include "fx/scene/post_effect.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

// The parameters in saved order (OutputBufferRow).
const NodeParam kOutputBufferParams[] = {
    {.name = "Display", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Apply Postprocess", .type = ParamType::Bool, .def = {1.0f}},
};
static_assert(std::size(kOutputBufferParams) == OutputBufferRow::ApplyPostprocess + 1);

std::string main_output_name(const std::string& node_name) {
  const Project* project = rendered_project();
  return fmt::format("{0}/{1}/MainOutput", project ? project->name : std::string(), node_name);
}

// The layer published by the output connected to "img", or null (no connection, no
// such pin, nothing published, or a record that is not a layer).
LayerResource* source_layer(const outputbufferfx* node) {
  if (node->image_input->connections.empty()) return nullptr;
  return dynamic_cast<LayerResource*>(output_data_by_pin_id(node->image_input->connections.front()));
}

void release_own_targets(outputbufferfx* node) {
  txtRelease(node->own_color);
  txtRelease(node->own_depth);
  node->own_color = nullptr;
  node->own_depth = nullptr;
}

void unregister_everywhere(Resource* record) {
  for (Project* project : project_list()) {
    if (project && project->registry && registry_holds(project->registry, record)) {
      project->registry->records.erase(record->name);
    }
  }
}

// A colour and a depth texture at the render size from the transient pool.
std::pair<Texture*, Texture*> pool_pair() {
  const RenderSize size = render_size();
  return {cached_texture_acquire(size.width, size.height, IMAGE_TYPE_RGBA16F),
          cached_texture_acquire(size.width, size.height, IMAGE_TYPE_DEPTH32F_TARGET)};
}

// The camera of a chain whose layer and deferred context have none: identity
// view, projection and world.
struct OutputBufferIdentityCamera {
  Camera camera = [] {
    Camera c;
    c.name = "Camera::Identity";
    matrix_identity(c.view);
    matrix_identity(c.projection);
    matrix_identity(c.world);
    return c;
  }();
};

Camera* output_buffer_identity_camera() { return &process_state<OutputBufferIdentityCamera>().camera; }

void attach(GFXAPI::Framebuffer* fb, Texture* colour, Texture* depth) {
  fbAttach(fb, kFramebufferSlotColour0, colour);
  fbAttach(fb, kFramebufferSlotDepth, depth);
}

}  // namespace

outputbufferfx::outputbufferfx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  declare(kOutputBufferParams);
  layer.reset(layer_resource_create(main_output_name(node_name)));
  image_input = component_add_input(this, "img", {ResourceType::Layer}, 0);
  post_input = component_add_input(this, "post", {ResourceType::PostEffect}, 1);
  image_output = EngineComponentAddPin(this, "img", ResourceType::Layer);
  image_output->record = layer.get();
}

outputbufferfx::~outputbufferfx() {
  unregister_everywhere(layer.get());
  for (auto& old : retired_layers) unregister_everywhere(old.get());
  release_own_targets(this);
  fbDestroy(source_fb);
  fbDestroy(destination_fb);
}

void outputbufferfx::Initialize() {
  if (source_layer(this)) {
    release_own_targets(this);
  } else {
    output_buffer_temp_targets_create(this);
  }
}

void outputbufferfx::OnInputConnected(int) { Initialize(); }
void outputbufferfx::OnInputDisconnected(int) {}
void outputbufferfx::OnInputChanged(int) { Initialize(); }
void outputbufferfx::ConfigurationLoaded() { Initialize(); }

void outputbufferfx::Process(RenderPassRequestList* requests, Timestep) {
  FunctionPassRequest request;
  const DeferredFrame* frame = requests->frame;
  request.callback = [this, frame](Camera*, Timestep timestep) { output_buffer_apply(this, frame, timestep); };
  request.owner = this;
  requests->functions.push_back(std::move(request));
}

void outputbufferfx::RepublishOutputs() {
  registry_remove_resource(layer.get());
  retired_layers.push_back(std::move(layer));
  layer.reset(layer_resource_create(main_output_name(name)));
  image_output->record = layer.get();
  notify_output_consumers(image_output->id);
}

void output_buffer_temp_targets_create(outputbufferfx* node) {
  const RenderSize size = render_size();
  if (!node->own_color) {
    node->own_color = txtCreate(node->name + "/temp/internal/color", kTextureKind2D, size.width, size.height,
                                IMAGE_TYPE_RGBA16F);
    if (node->own_color && node->own_color->id != 0) texture_clear_color_now(node->own_color, VkClearColorValue{});
  }
  if (!node->own_depth) {
    node->own_depth = txtCreate(node->name + "/temp/internal/depth", kTextureKind2D, size.width, size.height,
                                IMAGE_TYPE_DEPTH32F_TARGET);
    if (node->own_depth && node->own_depth->id != 0) texture_clear_depth_now(node->own_depth->id, 1.0f);
  }
}

Camera* post_chain_camera(Camera* layer_camera, DeferredContext* context) {
  if (layer_camera) return layer_camera;
  if (context) return &context->camera;
  return output_buffer_identity_camera();
}

void output_buffer_apply(outputbufferfx* node, const DeferredFrame* frame, Timestep timestep) {
  LayerResource* out_layer = node->layer.get();

  // A project with a single output buffer always shows it.
  const size_t count = components_of_type_count(node_type_index(outputbufferfx::kTypeKey));
  out_layer->hidden = (count != 1 && node->param(OutputBufferRow::Display)->value[0] <= 0.5f) ? 1 : 0;
  out_layer->camera = nullptr;

  if (!node->source_fb) node->source_fb = fbCreate(node->name + "/src");
  if (!node->destination_fb) node->destination_fb = fbCreate(node->name + "/dst");

  DeferredContext* context = deferred_frame_context(frame);
  LayerResource fallback("FallbackImageBuffer", context ? &context->camera : nullptr);
  LayerResource* source = source_layer(node);
  if (!source || !source->color_target) {
    output_buffer_temp_targets_create(node);
    fallback.color_target = node->own_color;
    fallback.depth_target = node->own_depth;
    source = &fallback;
  }

  out_layer->embedded_camera = source->embedded_camera;
  out_layer->camera = source->camera ? &out_layer->embedded_camera : nullptr;

  if (!node->post_input->connections.empty() && node->param(OutputBufferRow::ApplyPostprocess)->value[0] > 0.5f) {
    Texture* cur_colour = source->color_target;
    Texture* cur_depth = source->depth_target;
    auto [out_colour, out_depth] = pool_pair();
    Camera* camera = post_chain_camera(source->camera, context);
    int written = 0;
    for (int32_t id : node->post_input->connections) {
      auto* effect = dynamic_cast<PostEffectCallbacks*>(output_data_by_pin_id(id));
      if (!effect) continue;
      // An effect's work is its own node's, though it runs in this node's pass:
      // a wait the device holds in it names the effect (its mark lies inside
      // this node's), and the effect kept from running for it is passed over as
      // one that drew nothing, while the rest of the chain runs.
      EngineComponent* owner = component_find_by_pin(id);
      if (component_kept_from_running(owner)) {
        component_kept_status_notify(owner);
        continue;
      }
      const ComponentWorkMark mark(owner);
      const PostFrameScope handed(effect, frame);
      if (effect->update) effect->update(camera, timestep);
      attach(node->source_fb, cur_colour, cur_depth);
      attach(node->destination_fb, out_colour, out_depth);
      fbBind(node->source_fb);
      fbBind(node->destination_fb);
      // An effect that drew nothing leaves a pool texture of undefined contents:
      // the chain keeps its current picture and reuses the destination.
      if (!effect->apply ||
          !effect->apply(camera, node->source_fb, node->destination_fb, Renderer::Deferred, timestep)) {
        continue;
      }
      std::swap(cur_colour, out_colour);
      std::swap(cur_depth, out_depth);
      // The source layer's textures are only ever read.
      if (written == 0) std::tie(out_colour, out_depth) = pool_pair();
      ++written;
    }
    out_layer->color_target = cur_colour;
  } else if (!node->image_input->connections.empty()) {
    out_layer->color_target = source->color_target;
  }
}

