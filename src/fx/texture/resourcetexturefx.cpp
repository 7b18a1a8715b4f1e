/*
 * Puts a texture record found by name on one output pin. Loading, a parameter change, a replaced
 * resource and each Process call all lead to resolve, which swaps the record and tells consumers
 * according to its ResolveFrom argument. The pin's record pointer is the only state kept between
 * calls, so it also serves as the old value to compare with.
 */
#include "fx/texture/resourcetexturefx.h"

#include <array>

#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/node_class.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/render_pass.h"

namespace {

const std::array kResourceTextureParams{
    NodeParam{.name = "Texture", .type = ParamType::Resource, .resource_type = ResourceType::Texture},
};

// The per-frame look-up stays quiet: a name of another type was reported when
// the parameter was set or loaded, not again every frame.
Resource* resource_texture_resource_lookup(resourcetexturefx::ResolveFrom from, const std::string& name, int32_t type) {
  if (from != resourcetexturefx::ResolveFrom::Update) return get_by_name_type(name, type);
  Resource* found = registry_find(current_registry(), name);
  return found && found->type == type ? found : nullptr;
}

}  // namespace

resourcetexturefx::resourcetexturefx(const std::string& node_name)
    : NodeFrame(node_type_of<resourcetexturefx>(), node_name, kResourceTextureParams) {
  txt = EngineComponentAddPin(this, "txt", ResourceType::Texture);
  if (txt) txt->flags = kPinFlagThumbnail | kPinFlagSquare;
}

bool resourcetexturefx::resolve(ResolveFrom from) {
  const Cvar* texture = param(ResourceTextureParam::Texture);
  Resource* found =
      resource_texture_resource_lookup(from, texture ? texture->text : std::string(), ResourceType::Texture);
  // Must come before the assignment, which overwrites the old record. Without a pin the result is
  // false.
  const bool changed = txt && txt->record != found;
  if (txt) txt->record = found;
  // Change notifies even when the record is the same, Update only when it differs, and Load never
  // does.
  if (txt && (from == ResolveFrom::Change || (changed && from == ResolveFrom::Update))) notify_output_consumers(txt->id);
  return changed;
}

void resourcetexturefx::OnCvarChanged(Cvar* cvar) {
  if (cvar == param(ResourceTextureParam::Texture)) resolve(ResolveFrom::Change);
}

// The name is looked up again instead of using the records passed in. True says the parameter was
// "Texture", whether or not the pin changed.
bool resourcetexturefx::VariableResourceReplaced(Cvar* cvar, Resource*, Resource*) {
  if (cvar != param(ResourceTextureParam::Texture)) return false;
  resolve(ResolveFrom::Update);
  return true;
}

void resourcetexturefx::Process(RenderPassRequestList* requests, Timestep) {
  resolve(ResolveFrom::Update);
  FunctionPassRequest request;
  // Nothing is left to do when the pass runs, since resolve has already set the pin.
  request.callback = [](Camera*, Timestep) {};
  request.owner = this;
  requests->functions.push_back(std::move(request));
}
