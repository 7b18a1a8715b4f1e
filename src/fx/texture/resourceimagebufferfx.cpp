/*
 * Keeps three output pins in step with a layer found by name. Loading, a parameter change, a
 * replaced resource and the per-frame Process all go through resolve, which refreshes the pins and
 * uses its ResolveFrom argument to decide whether consumers are told. The texture pins are tied
 * once to the node's own records, whose texture pointers change, while "img" points directly at
 * the layer found.
 */
#include "fx/texture/resourceimagebufferfx.h"

#include <fmt/format.h>

#include <array>

#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/node_class.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/layer.h"

namespace {

const std::array kResourceImageBufferParams{
    NodeParam{.name = "Image Buffer", .type = ParamType::Resource, .resource_type = ResourceType::Layer},
};

constexpr const char* kColorName = "{0}/txt/color";
constexpr const char* kResourceImageBufferDepthName = "{0}/txt/depth";
constexpr const char* kNoLayer = "<empty>";

// The per-frame look-up stays quiet: a name of another type was reported when
// the parameter was set or loaded, not again every frame.
Resource* resource_image_buffer_resource_lookup(resourceimagebufferfx::ResolveFrom from, const std::string& name,
                                                int32_t type) {
  if (from != resourceimagebufferfx::ResolveFrom::Update) return get_by_name_type(name, type);
  Resource* found = registry_find(current_registry(), name);
  // A record of another type counts as not found; resolve relies on this when it casts the result
  // to LayerResource.
  return found && found->type == type ? found : nullptr;
}

}  // namespace

resourceimagebufferfx::resourceimagebufferfx(const std::string& node_name)
    : NodeFrame(node_type_of<resourceimagebufferfx>(), node_name, kResourceImageBufferParams) {
  color.name = fmt::format(kColorName, kNoLayer);
  depth.name = fmt::format(kResourceImageBufferDepthName, kNoLayer);
  img = EngineComponentAddPin(this, "img", ResourceType::Layer);
  txt_color = EngineComponentAddPin(this, "txt color", ResourceType::Texture);
  txt_depth = EngineComponentAddPin(this, "txt depth", ResourceType::Texture);
  if (txt_color) txt_color->flags = kPinFlagThumbnail | kPinFlagSquare;  // "txt depth" shows none
  // The pins hold the addresses of members, so this node must stay in place for as long as the
  // pins are used.
  if (txt_color) txt_color->record = &color;
  if (txt_depth) txt_depth->record = &depth;
}

bool resourceimagebufferfx::resolve(ResolveFrom from) {
  const Cvar* named = param(ImageBufferParam::ImageBuffer);
  auto* layer = static_cast<LayerResource*>(
      resource_image_buffer_resource_lookup(from, named ? named->text : std::string(), ResourceType::Layer));
  Texture* color_target = layer ? layer->color_target : nullptr;
  Texture* depth_target = layer ? layer->depth_target : nullptr;
  // Compared before the assignments below overwrite the old values. The targets are checked as
  // well as the layer: if the same layer swaps its colour target, "img" is equal but color.texture
  // differs, and that counts as a change.
  const bool changed = (img && img->record != layer) || color.texture != color_target || depth.texture != depth_target;
  if (img) img->record = layer;
  color.texture = color_target;
  depth.texture = depth_target;
  if (color_target) color.name = fmt::format(kColorName, layer->name);
  if (depth_target) depth.name = fmt::format(kResourceImageBufferDepthName, layer->name);
  // Change tells consumers even if the same layer was found, Update tells them only of a
  // difference, and Load tells nobody.
  if (from == ResolveFrom::Change || (changed && from == ResolveFrom::Update)) {
    for (OutputPin* pin : {img, txt_color, txt_depth}) {
      if (pin) notify_output_consumers(pin->id);
    }
  }
  return changed;
}

void resourceimagebufferfx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(ImageBufferParam::ImageBuffer)) resolve(ResolveFrom::Change);
}

// Ignores both records passed in and looks the name up again. True means the parameter was this
// node's image buffer, not that anything changed.
bool resourceimagebufferfx::VariableResourceReplaced(Cvar* cvar, Resource*, Resource*) {
  if (cvar != param(ImageBufferParam::ImageBuffer)) return false;
  resolve(ResolveFrom::Update);
  return true;
}

void resourceimagebufferfx::Process(RenderPassRequestList* requests, Timestep) {
  resolve(ResolveFrom::Update);
  FunctionPassRequest request;
  // The callback does nothing when run; the work was done by resolve above, and the request only
  // enters this node in the list as owner.
  request.callback = [](Camera*, Timestep) {};
  request.owner = this;
  requests->functions.push_back(std::move(request));
}
