// The material node ("Material"): one material block that several renderers share.
// The node publishes its block on the "mat" output as a material record named
// "Material Nodes/<node name>"; a renderer's block links to it by putting that name
// into its own "Material Override" parameter, and then takes the groups of values
// the node's five override switches select from the node's block.
//
// The node tells the linked renderers to re-read the block through the registry's
// modified listeners: at once for the buttons, for "Override Shader" itself and,
// while "Override Shader" is on, for every parameter change; once more after a
// countdown (1 update after loading, 50 updates after the last "shader" edit).
//
// "Export to JSON" writes the node's branch to a "*.mat.json" file; the path comes
// from the export prompt the editor installs (the proposed name is the node's
// name followed by ".mat.json"), and material_node_export writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/scene/material_block.h"

// The node's own parameters in saved order: the two buttons "Export to JSON" and
// "Trigger Resource Update", then the five override switches "Override
// Properties", "Override Color", "Override Textures", "Override Texture Mapping"
// and "Override Shader". The panel shows the block's parameters between the
// buttons and the switches.
namespace MaterialRow {
enum : int32_t {
  ExportToJson = 0,
  TriggerResourceUpdate,
  OverrideProperties,
  OverrideColor,
  OverrideTextures,
  OverrideTextureMapping,
  OverrideShader,
};
}

class materialnode final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Material";
  explicit materialnode(const std::string& node_name);
  ~materialnode() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void RepublishOutputs() override;

  MaterialBlock block;                 // the 27 block parameters; its material is a variant of "flat"
  int32_t notification_countdown = 0;  // updates until the next notification; 0: none pending
  std::unique_ptr<MaterialResource> record;  // published on "mat", registered under its name
  OutputPin* output = nullptr;               // "mat"
};

// "Material Nodes/<node name>".
std::string material_node_record_name(const std::string& node_name);
// Copies the five override switches into the record (on when the value is above 0.5).
void material_node_copy_overrides(materialnode* node);
// Calls every modified listener of the current registry with the node's record.
void material_node_notify(materialnode* node);
// The file name the export proposes: the node's name followed by ".mat.json".
std::string material_node_export_file_name(const materialnode* node);
// Writes the node's branch in the parameter JSON form to the path (see
// CvarTreeSave for how the path is resolved); the file is replaced atomically.
// False, with nothing written, for an empty path or a failed write.
bool material_node_export(const materialnode* node, const std::string& path);

// Asks the user where to write an export of the node: called with the node, the
// proposed file name and the folder to start in (the asset base path). Once the
// user confirms a path the prompt writes with material_node_export — at once, or
// later from a modal window (the editor's), so it keeps no pointer to the node
// meanwhile; a cancelled prompt writes nothing. The editor installs it; without
// one the export button writes nothing.
using MaterialExportPrompt =
    std::function<void(materialnode* node, const std::string& proposed_name, const std::string& folder)>;
MaterialExportPrompt& material_node_export_prompt();
