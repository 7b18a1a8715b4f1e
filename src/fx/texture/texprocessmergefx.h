// "TexProcessMerge": combines the textures on "txt color 1" and "txt color 2" by
// "Operation" ("Replace", "Add", "Multiply"), with a factor, a base and an image
// scale per source, through "shaders/texture_processing/texproc_merge.comp" built
// with OUTPUT_FORMAT = the output's storage format. "Use Output As Source2" reads
// the output's own previous texels as the second source (the white fallback is
// bound as "sSource2" then); without it a missing second source skips the work.
// Any parameter change checks whether the output must be made again; the program
// is built again only when its defines change (or the file does).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/texprocess_node.h"

namespace MergeParam {
enum : int32_t {
  Type = 0,
  Export,
  Operation,
  UseOutputAsSource2,
  Source1Factor,
  Source1Base,
  Source1ImageScale,
  Source2Factor,
  Source2Base,
  Source2ImageScale,
};
}

inline constexpr const char* kMergeShader = "shaders/texture_processing/texproc_merge.comp";
inline constexpr uint32_t kMergeParamsBytes = 96;
// The members of TextureProcessParamsBuffer (shaders/texture_processing/texproc_merge.comp).
inline constexpr RecordMember kTexProcessMergeMembers[] = {
    {"params.width", 0, 4},
    {"params.height", 4, 4},
    {"params.width_inv", 8, 4},
    {"params.height_inv", 12, 4},
    {"params.operation", 16, 4},
    {"params.use_output_as_source2", 20, 4},
    {"params.source1_factor", 24, 4},
    {"params.source2_factor", 28, 4},
    {"params.source1_base", 32, 4},
    {"params.source2_base", 36, 4},
    {"params.reserved", 40, 8},
    {"params.source1_scale", 48, 8},
    {"params.source2_scale", 56, 8},
    {"params.source1_params.orientation", 64, 4},
    {"params.source1_params.reserved0", 68, 4},
    {"params.source1_params.reserved1", 72, 4},
    {"params.source1_params.one", 76, 4},
    {"params.source2_params.orientation", 80, 4},
    {"params.source2_params.reserved0", 84, 4},
    {"params.source2_params.reserved1", 88, 4},
    {"params.source2_params.one", 92, 4},
};
inline constexpr RecordLayout kTexProcessMergeLayout{"TextureProcessParamsBuffer", kTexProcessMergeMembers};

class texprocessmergefx final : public TexProcessNode {
 public:
  static constexpr const char* kTypeKey = "TexProcessMerge";
  explicit texprocessmergefx(const std::string& node_name);

  void OnCvarChanged(Cvar*) override { find_source_and_rebuild(); }
  void process_frame() override;

  // The "TextureProcessParamsBuffer" block for the output and the two sources
  // (source 2 null: the fallback).
  std::array<uint8_t, kMergeParamsBytes> params_block(const Texture* source1, const Texture* source2) const;

  InputPin* source2_input = nullptr;
  int32_t compile_count = 0;
  uint64_t dispatch_count = 0;
  uint32_t last_groups[2] = {0, 0};
  bool last_used_fallback = false;
};
