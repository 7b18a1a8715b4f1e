/*
 * Shares one material block among renderers by publishing a record that points at it, both on the
 * output pin and by name in the resource registry. The constructor clones the root material,
 * declares the node's and the block's parameters in one tree and registers the record. A parameter
 * change first updates the switches in the record and then, where the change calls for it,
 * notifies the registry's listeners. Process only runs down the countdown of a delayed
 * notification. The destructor takes the record out of the registries before the block's material
 * is destroyed, since the record points at the block.
 */
#include "fx/scene/materialnode.h"

#include <algorithm>
#include <iterator>

#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/materials.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kMaterialRaytracingSwitch = 1;
constexpr const char* kMaterialRootMaterial = "flat";

// The node's own parameters in saved order (MaterialRow); the block's parameters
// are shown between the two buttons and the switches.
const NodeParam kMaterialParams[] = {
    {.name = "Export to JSON", .type = ParamType::Button},
    {.name = "Trigger Resource Update", .type = ParamType::Button},
    {.name = "Override Properties", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Override Color", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Override Textures", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Override Texture Mapping", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Override Shader", .type = ParamType::Bool, .def = {1.0f}},
};
// Compares only the number of rows: two entries swapped in the table still compile, and
// MaterialRow would then name the wrong parameter.
static_assert(std::size(kMaterialParams) == MaterialRow::OverrideShader + 1);

// Exactly 0.5 counts as off.
uint8_t flag(const Cvar& c) { return c.value[0] > 0.5f ? 1 : 0; }

}  // namespace

std::string material_node_record_name(const std::string& node_name) { return "Material Nodes/" + node_name; }

materialnode::materialnode(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  // Without the root material no clone is made, which is why the shader name is set below only
  // after a test of block.material.
  if (Material* root = findRootMaterial(kMaterialRootMaterial)) {
    block.material = material_clone(root);
  }
  material_block_reset(&block, kMaterialRaytracingSwitch);
  declare(kMaterialParams);
  // The block declares itself at the end of the root; the panel lists it after the buttons.
  CvarTreeNode* root = GetCvarTree();
  material_block_declare_cvars(&block, kCvarGiven, root);
  // Moves the five switches behind the block's parameters. With 7 own and 27 block parameters, the
  // block's go from 7..33 to 2..28 and the switches from 2..6 to 29..33.
  std::rotate(root->parameters.begin() + MaterialRow::OverrideProperties,
              root->parameters.begin() + static_cast<std::ptrdiff_t>(std::size(kMaterialParams)),
              root->parameters.end());

  output = EngineComponentAddPin(this, "mat", ResourceType::Material);
  record = std::make_unique<MaterialResource>();
  record->name = material_node_record_name(node_name);
  record->override_textures = 1;
  record->override_texture_mapping = 1;
  record->override_properties = 1;
  record->override_color = 1;
  record->override_shader = 1;
  // The record refers to the node's own block, not to a copy, so it must not outlive the node.
  record->block = &block;
  if (ResourceRegistry* registry = current_registry()) {
    if (!registry_insert_into(registry, record->name, record.get())) {
      LOG_WARN("Material node <%s>: the name <%s> is taken; the record is not registered", node_name.c_str(),
               record->name.c_str());
    }
  }
  // Set even when the name was taken: the record is then still reached through the pin, though not
  // under its name.
  output->record = record.get();
}

materialnode::~materialnode() {
  // The root lists the block's parameters, which go before the frame's tree would:
  // the tree goes now.
  params.tree.reset();
  // The registries only point at the record: take it out of every one that holds it.
  for (Project* project : project_list()) {
    // The test asks for this very record, while the erase goes by name. A node whose name was
    // taken must not erase the entry of the record that has it.
    if (project && project->registry && registry_holds(project->registry, record.get())) {
      project->registry->records.erase(record->name);
    }
  }
  material_destroy(block.material);
  block.material = nullptr;
}

void materialnode::ConfigurationLoaded() {
  if (block.material) shader_name_set_delayed(block.material, cvar_shader_text(block[MaterialSlot::Shader]));
  material_node_copy_overrides(this);
  // With "Override Shader" on the listeners are called twice after a load: here and from the next
  // Process. With it off only the second call comes.
  if (record->override_shader) material_node_notify(this);
  notification_countdown = 1;
}

void materialnode::Process(RenderPassRequestList*, Timestep) {
  if (notification_countdown > 0) {
    const int32_t was = notification_countdown--;
    // Fires on the step from 1 to 0: a countdown of 50 notifies in the 50th update, and each
    // further shader edit starts it at 50 again.
    if (was == 1) material_node_notify(this);
  }
}

void materialnode::OnCvarChanged(Cvar* cvar) {
  if (cvar == &block[MaterialSlot::Shader]) {
    notification_countdown = 50;
    if (block.material) shader_name_set_delayed(block.material, cvar_shader_text(*cvar));
  }
  if (cvar == param(MaterialRow::ExportToJson)) {
    MaterialExportPrompt& prompt = material_node_export_prompt();
    if (prompt) {
      prompt(this, material_node_export_file_name(this), dataBasePath());
    } else {
      LOG_WARN("Material node <%s>: no export prompt; nothing exported", name.c_str());
    }
  }
  // Must come before the notification, because the listeners are handed this record and would
  // otherwise find the old switches in it. It also means that turning "Override Shader" off is
  // told only through the test of the parameter itself, as the record's flag is already 0.
  material_node_copy_overrides(this);
  // One notification per change, also when the button and the shader switch both ask for it.
  if (cvar == param(MaterialRow::TriggerResourceUpdate) || record->override_shader ||
      cvar == param(MaterialRow::OverrideShader)) {
    material_node_notify(this);
  }
}

// Builds the name from the node's present name, so a renamed node's record follows it.
void materialnode::RepublishOutputs() { resource_publish_name(record.get(), material_node_record_name(name)); }

void material_node_copy_overrides(materialnode* node) {
  MaterialResource& r = *node->record;
  r.override_textures = flag(*node->param(MaterialRow::OverrideTextures));
  r.override_texture_mapping = flag(*node->param(MaterialRow::OverrideTextureMapping));
  r.override_properties = flag(*node->param(MaterialRow::OverrideProperties));
  r.override_color = flag(*node->param(MaterialRow::OverrideColor));
  r.override_shader = flag(*node->param(MaterialRow::OverrideShader));
}

void material_node_notify(materialnode* node) {
  // Without a current registry the request is dropped, not kept for later.
  if (ResourceRegistry* registry = current_registry()) registry_notify_modified(registry, node->record.get());
}

std::string material_node_export_file_name(const materialnode* node) { return node->name + ".mat.json"; }

bool material_node_export(const materialnode* node, const std::string& path) {
  if (!node || path.empty()) return false;
  return CvarTreeSave(node->params.tree.get(), path);
}

namespace {

// Installed by the editor's wiring.
struct MaterialExportPromptSlot {
  MaterialExportPrompt prompt;
};

}  // namespace

// Returns the slot by reference, so assigning to the result installs a prompt. An empty function
// makes the export button log a warning instead.
MaterialExportPrompt& material_node_export_prompt() { return process_state<MaterialExportPromptSlot>().prompt; }
