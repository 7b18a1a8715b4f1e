// What every texture generator shares: a node without ordinary inputs that fills
// an image of its own every frame and publishes it as "{class}/{node}/Color" on
// its one output (texture_publication.h).
//
// A generator class is a `TexGenClass` (data: type key, class name, output pin and
// its flags, the parameter table of the node frame, the output texture made by
// the factory) plus the class's generate work (`Generate`). The node frame builds
// the parameters in table order into the node's own branch (node_params.h); this
// frame makes the output texture "{node}:Output" (cleared), publishes it and
// queues the generate work every frame as a function request without
// dependencies; a generator is a root of the per-frame update.
//
// Deleting a node unpublishes its record from every registry and its pin, then
// frees the record and releases the texture through the frame slot.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "fx/texture/texture_publication.h"

struct CpuImage;
struct DeferredFrame;
struct Texture;

struct TexGenClass {
  const char* type_key = "";
  const char* class_name = "";
  const char* pin_name = "txt color";
  int32_t pin_flags = kPinFlagThumbnail | kPinFlagSquare;  // the output pin's flags
  std::span<const NodeParam> params{};
  // The output texture the factory makes; a size of 0 takes the render size.
  int32_t width = 0;
  int32_t height = 0;
  int32_t image_type = 0;
};

// Largest width or height the size parameters of a generator may ask for.
inline constexpr int32_t kTexGenMaxSize = 4096;

class TexGenNode : public NodeFrame {
 public:
  TexGenNode(const TexGenClass& cls, const std::string& node_name);
  ~TexGenNode() override;

  bool GetInstanceTransformCvars(int, Cvar**, Cvar**, Cvar**) override { return false; }
  void OnInputConnected(int input_pin_id) override { OnInputChanged(input_pin_id); }
  void OnInputDisconnected(int) override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  bool VariableResourceReplaced(Cvar*, Resource*, Resource*) override { return false; }
  void RepublishOutputs() override;
  bool SkipFrameUpdate() override { return false; }
  bool ReservedQuery() override { return true; }

  // The class's generate work, run once per frame by the frame renderer on the
  // frame the node's Process was handed (null: no deferred context).
  virtual void Generate(const DeferredFrame* frame, Timestep timestep) = 0;

  // The output texture is replaced by a new, cleared one of that size and type
  // under the node's current name; the record follows and its users are told
  // (texture_publication_announce).
  void replace_output(int32_t width, int32_t height, int32_t image_type);

  const TexGenClass& cls;
  Texture* output = nullptr;
  TexturePublication publication;
};

// A cleared 2D texture "{node}:Output" (one mip, debug-named); its id stays 0
// when the image could not be made (logged).
Texture* texgen_texture_create(const std::string& node_name, int32_t width, int32_t height, int32_t image_type);

// "Width" and "Height" as a rebuild takes them: 1 or less (and NaN) becomes 1 in
// the parameter itself, above kTexGenMaxSize becomes that maximum (one warning
// naming the node). Returns the pair truncated to integers.
struct TexGenSize {
  int32_t width = 1;
  int32_t height = 1;
};
TexGenSize texgen_size_from_params(const std::string& node_name, Cvar* width, Cvar* height);

// Uploads the whole CPU image into mip 0, layer 0 of the texture, in bands of
// rows small enough for the frame's staging ring, so a frame never waits for a
// transfer buffer of its own. The image must be of the texture's size and type.
void texgen_upload(Texture* texture, const CpuImage& image);

// The "{node}:Generate" debug region of a generator's work (one-shot markers).
class TexGenMarker {
 public:
  explicit TexGenMarker(const std::string& node_name);
  ~TexGenMarker();
  TexGenMarker(const TexGenMarker&) = delete;
  TexGenMarker& operator=(const TexGenMarker&) = delete;
};

// "{class}:{node}", the generator's GPU timing scope.
std::string texgen_scope_name(const TexGenNode& node);
