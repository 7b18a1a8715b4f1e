// The editor's answer to the material node's "Export to JSON": the path prompt,
// pre-filled with the asset base path and the proposed file name; the confirmed
// path is checked, then the node's branch is written there.
//
// The file goes where the user names it (a relative path is taken from the working
// folder, as the pre-filled text is), after these checks, each refusal logged with
// the path and the reason and nothing written: the text is not empty and has no
// control characters, the file name ends with ".mat.json" (so a slip cannot
// replace a project file such as "graph.json"), the folder exists (nothing is
// created from a typing error) and the path is not a folder. The write itself is
// atomic.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kMaterialExportSuffix = ".mat.json";

// The checks above. True with the absolute path in *full, else false with the
// reason in *reason.
bool material_export_path_check(const std::string& path, std::string* full, std::string* reason);

// Checks the path and writes the branch of the material node with that unique id
// (looked up in every project, so a node deleted meanwhile is reported, not used).
// False, logged, when the path is refused, the node is gone or the write failed.
bool material_export_to_path(uint64_t node_uuid, const std::string& path);

// Installs the material node's export prompt: the path prompt, which on "Save"
// calls material_export_to_path.
void material_export_prompt_install();
