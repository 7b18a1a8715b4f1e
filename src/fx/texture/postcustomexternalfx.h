// The custom post effect from a shader file ("PostCustomExternal"): the fragment
// file named by "path" (relative to the asset folder, and refused when it leaves
// it) drawn as one full-screen pass of "shaders/custom/post/default.vsh" from the
// source into the destination. It offers four scalars, two colours, three user
// images ("sImage1".."sImage3", white when absent) with their orientation flags
// ("CustomPostprocessParamsBuffer") and the G-buffer of the current deferred
// context ("sAlbedo", "sTextureDepth", "sNormalMaterial",
// "sMetalnessRoughnessMaterialTags", "sShadow"; neutral stand-ins without one).
//
// The program is built when a graph is loaded and when "path" changes; a node
// made in the editor draws nothing until then. A build that fails (no such file,
// a refused path, a compile error) keeps the last good program drawing and
// reports the errors on the node's status and in the event log; the failed build
// stays watched, so saving a fixed file brings it in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fx/texture/post_node.h"

namespace PostCustomExternalParam {
enum : int32_t { Param1 = 0, Param2, Param3, Param4, Color1, Color2, Texture1, Texture2, Texture3, Path };
}

// "CustomPostprocessParamsBuffer".
inline constexpr uint32_t kPostCustomExternalRecordBytes = 64;
// Its members (shaders/custom/post/template.fsh, which user shaders start from).
inline constexpr RecordMember kPostCustomExternalMembers[] = {
    {"param1", 0, 4},   {"param2", 4, 4},       {"param3", 8, 4},       {"param4", 12, 4},      {"color1", 16, 16},
    {"color2", 32, 16}, {"txt1_flip_y", 48, 4}, {"txt2_flip_y", 52, 4}, {"txt3_flip_y", 56, 4}, {"_pad0", 60, 4},
};
inline constexpr RecordLayout kPostCustomExternalLayout{"CustomPostprocessParamsBuffer", kPostCustomExternalMembers};
inline constexpr const char* kPostCustomExternalVertex = "shaders/custom/post/default.vsh";
inline constexpr const char* kPostCustomExternalDefaultPath = "shaders/custom/post/template.fsh";

const PostClass& postcustomexternal_class();

// The path of a project's shader file relative to the asset folder (normalised),
// or nothing when it is empty, absolute or leaves the asset folder.
std::optional<std::string> postcustomexternal_resolve(const std::string& path);

class postcustomexternalfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostCustomExternal";
  explicit postcustomexternalfx(const std::string& node_name);
  ~postcustomexternalfx() override;

  void ConfigurationLoaded() override { rebuild(); }
  void OnCvarChanged(Cvar* cvar) override;
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  // Builds the program from the current "path" now.
  void rebuild();

  Program* program = nullptr;  // the last good build
  Program* pending = nullptr;  // a failed build, watched until its files compile
  int32_t build_count = 0;     // builds started (refused paths included)
};

// The record for the three images found (null: absent).
std::array<uint8_t, kPostCustomExternalRecordBytes> postcustomexternal_record(const postcustomexternalfx& node,
                                                                              const Texture* const images[3]);
