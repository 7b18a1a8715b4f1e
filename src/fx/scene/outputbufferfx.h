// The output buffer ("OutputBuffer"): turns a layer, normally a scene player's hidden
// layer on its "img" input, into the visible picture of a project. It runs the post
// effects connected to "post" over that layer, ping-ponging between two framebuffers
// and transient pool textures, and publishes the result as the visible layer
// "{project}/{node}/MainOutput". The frame driver shows the last visible layer of the
// current project.
//
// Without a source layer the node renders from its own render-size colour and depth
// textures, which are cleared when they are made.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"

class Camera;
struct DeferredContext;
struct DeferredFrame;
struct LayerResource;
struct Texture;

// The parameters in saved order: "Display" and "Apply Postprocess" (both on by default).
namespace OutputBufferRow {
enum : int32_t { Display = 0, ApplyPostprocess };
}

class outputbufferfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "OutputBuffer";
  explicit outputbufferfx(const std::string& node_name);
  ~outputbufferfx() override;

  void OnInputConnected(int input_pin_id) override;
  void OnInputDisconnected(int input_pin_id) override;
  void OnInputChanged(int input_pin_id) override;
  void ConfigurationLoaded() override;
  // Queues output_buffer_apply as a function pass (after the scene player's passes).
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  // After a rename of the node or its project: the layer is registered again under
  // the current names and the "img" output publishes the new record.
  void RepublishOutputs() override;
  bool SkipFrameUpdate() override { return false; }

  // Own textures when "img" has a source layer: released; otherwise made.
  void Initialize();

  GFXAPI::Framebuffer* source_fb = nullptr;       // "{node}/src", made on first use
  GFXAPI::Framebuffer* destination_fb = nullptr;  // "{node}/dst"

  // The layer filled every frame (registered in the project's registry).
  std::unique_ptr<LayerResource> layer;
  // Records replaced by RepublishOutputs; kept alive for readers of this frame.
  std::vector<std::unique_ptr<LayerResource>> retired_layers;

  Texture* own_color = nullptr;  // "{node}/temp/internal/color", rgba16f
  Texture* own_depth = nullptr;  // "{node}/temp/internal/depth", D32 float

  InputPin* image_input = nullptr;  // "img", type 14, one connection
  InputPin* post_input = nullptr;   // "post", type 13, many
  OutputPin* image_output = nullptr;  // "img", type 14
};

// Makes the own colour and depth textures that are missing (render size, cleared).
void output_buffer_temp_targets_create(outputbufferfx* node);
// The camera a post chain hands its effects: the layer's, else the deferred
// context's, else an identity camera (identity view and projection); never null.
Camera* post_chain_camera(Camera* layer_camera, DeferredContext* context);
// The per-frame work on the frame the node's Process was handed (null: no deferred
// context): visibility, source choice, the post-effect chain, the layer. The chain
// hands each effect the frame through its record's `frame` for the calls. An
// effect whose apply wrote nothing is passed over: the next effect reads what the
// one before it wrote (the input layer when none did). Each effect's calls run in
// a work mark of its own node (engine/graph/held_nodes.h), so that a wait the
// device holds in its work names the effect, and an effect whose node is kept
// from running is passed over (its status told), the chain running on.
void output_buffer_apply(outputbufferfx* node, const DeferredFrame* frame, Timestep timestep);
