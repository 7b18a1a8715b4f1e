// "ResourceTexture": puts the texture record named by "Texture" (an image loaded
// through the project's resources, or a texture another node published) on its
// output "txt". The record on the pin is the registry's own, not a copy.
//
// The name is resolved when the parameters are loaded and when "Texture" changes
// (consumers of "txt" are then told); and again whenever the node is updated, so
// the pin never keeps a record the registry let go of (a producer that unpublished
// or replaced its texture): a record that changed is put on the pin and the
// consumers are told. A name the registry lacks leaves the pin without a record.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/graph/node_params.h"

namespace ResourceTextureParam {
enum : int32_t { Texture = 0 };
}

class resourcetexturefx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ResourceTexture";
  explicit resourcetexturefx(const std::string& node_name);

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int) override {}
  void RepublishOutputs() override {}
  void ConfigurationLoaded() override { resolve(ResolveFrom::Load); }
  void OnCvarChanged(Cvar* cvar) override;
  bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // Looks the name up and sets the pin's record; with `notify`, or when the record
  // changed, the consumers of "txt" are told. Returns whether it changed.
  enum class ResolveFrom { Load, Change, Update };
  bool resolve(ResolveFrom from);

  OutputPin* txt = nullptr;
};
