// What the texture processors share: a node that runs a compute program over the
// texture published on its first input into an output texture of its own, and
// publishes the result as "{class}/{node}/Color" on its output "txt color".
//
// Parameters "Type" (the output's format: the source's, or one of five fixed
// ones) and "Export" come first in every class's table. With "Export" off the node
// is updated only when a consumer pulls it and its output carries no record; with
// it on it runs every frame and its record is in the registry and on the pin.
//
// The output follows the source: it is made at the source's size and the chosen
// format when there is none, and made again (its contents lost) when the size or
// format changes or "Export" is toggled; without a source it is released and the
// record unpublished. Each rebuild asks for the program to be built again (the
// output format is one of its defines), and the consumers of "txt color" are told.
//
// The published record is owned by the node for its whole life (entered in the
// registry and taken out of it as "Export" says), so whoever looked it up never
// holds a freed record; its texture is cleared when the output goes. Work groups
// are 8 x 8 and their counts round up; the programs return for invocations
// outside the image.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/graph/node_params.h"
#include "engine/graph/node_record.h"
#include "fx/texture/texture_publication.h"

struct Program;
struct Texture;

namespace TexProcessParam {
enum : int32_t { Type = 0, Export, Count };
}

inline constexpr uint32_t kTexProcessGroupSize = 8;

// The output's ImageType for a "Type" value: 0 the source's type as a storage
// image can hold it, 1 rgba8, 2 rgba16f, 3 r8, 4 r16f, 5 r32f, anything else (NaN
// too) rgba8.
int32_t texprocess_image_type(float type, int32_t source_type);
// A type a compute program can write with a format qualifier: three-channel types
// take their four-channel form, depth types r32f, stencil r8ui; types outside the
// table rgba8.
int32_t texprocess_storable_type(int32_t type);

// Work groups covering `size` pixels, rounded up.
uint32_t texprocess_group_count(int32_t size);

// The 16-byte per-source group of the parameter blocks ("TextureResourceParams"):
// orientation flag, two zero words, 1.0.
// `group` names the struct member ("params.source1_params").
void texprocess_put_source_group(const RecordWriter& rec, std::string_view group, const Texture* source);

class TexProcessNode : public NodeFrame {
 public:
  TexProcessNode(int32_t type_index, const std::string& node_name, const char* class_name,
                 std::span<const NodeParam> table);
  ~TexProcessNode() override;

  void OnInputConnected(int) override { find_source_and_rebuild(); }
  void OnInputDisconnected(int) override { find_source_and_rebuild(); }
  void OnInputChanged(int) override { find_source_and_rebuild(); }
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  bool VariableResourceReplaced(Cvar*, Resource*, Resource*) override { return false; }
  void RepublishOutputs() override;
  bool SkipFrameUpdate() override;

  // The class's work, run by the frame renderer from the node's function request.
  virtual void process_frame() = 0;

  // The texture published behind the first connection of the source input, or null.
  Texture* find_source() const;
  // The record published behind the first connection of an input, or null.
  TextureResource* input_record(const InputPin* pin) const;
  void find_source_and_rebuild();
  // Makes the output match the source (see the header comment); null tears it down.
  void rebuild(Texture* source);

  bool exported() const { return publication.pin && publication.pin->record == publication.record; }

  const char* class_name = "";
  InputPin* source_input = nullptr;  // the first static input; set by the class
  Texture* output = nullptr;
  TexturePublication publication;  // the node's record and "txt color"
  Program* program = nullptr;
  int32_t recompile_countdown = 1;
  int32_t rebuild_count = 0;  // outputs made so far

 private:
  void release_output();
  void publish();
  void unpublish();
};

// The "{class}:{node}" GPU timing scope.
std::string texprocess_scope_name(const TexProcessNode& node);
