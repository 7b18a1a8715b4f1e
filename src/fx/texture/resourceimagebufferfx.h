// "ResourcImageBuffer" (the type key is spelled so): puts the layer record named by
// "Image Buffer" on "img" and the layer's colour and depth targets on "txt color"
// and "txt depth", through two texture records the node owns. Those are named
// "{0}/txt/color" and "{0}/txt/depth" with "<empty>" until a layer is found, then
// with the layer's name; a layer without one of the targets leaves that record's
// name as it was and its texture empty. The node's records are never entered in
// the registry.
//
// The name is resolved when the parameters are loaded and when "Image Buffer"
// changes (consumers of the three outputs are then told, in pin order); and again
// whenever the node is updated, so the records never keep a layer or a target the
// layer's owner replaced or the registry let go of. A change found then is put on
// the pins and the consumers are told.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/graph/node_params.h"

namespace ImageBufferParam {
enum : int32_t { ImageBuffer = 0 };
}

class resourceimagebufferfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ResourcImageBuffer";
  explicit resourceimagebufferfx(const std::string& node_name);

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int) override {}
  void RepublishOutputs() override {}
  void ConfigurationLoaded() override { resolve(ResolveFrom::Load); }
  void OnCvarChanged(Cvar* cvar) override;
  bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // Looks the layer up and fills the pins and the two texture records; with
  // `notify`, or when anything on the pins changed, the consumers are told.
  enum class ResolveFrom { Load, Change, Update };
  bool resolve(ResolveFrom from);

  TextureResource color;
  TextureResource depth;
  OutputPin* img = nullptr;
  OutputPin* txt_color = nullptr;
  OutputPin* txt_depth = nullptr;
};
