// The glow effect ("PostGlow"): what lies above a per-channel threshold is blurred
// over 1 to 32 passes at half resolution, ping-ponging between the node's two
// temporary textures, and added back to the source, tinted and scaled, in a merge
// pass. Both steps are "shaders/post/glow.fsh" (PASS_BLUR, PASS_MERGE).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace GlowParam {
enum : int32_t { Intensity = 0, Passes, Color, Threshold };
}

// "GlowParamsBuffer": 52 bytes of fields, sent padded to the block's 64.
inline constexpr uint32_t kGlowRecordBytes = 52;
// The members of GlowParamsBuffer (shaders/post/glow.fsh).
inline constexpr RecordMember kGlowMembers[] = {
    {"size", 0, 8},    {"inv_size", 8, 8}, {"threshold", 16, 12}, {"pad0", 28, 4},
    {"color", 32, 12}, {"pad1", 44, 4},    {"pass_index", 48, 4},
};
inline constexpr RecordLayout kGlowLayout{"GlowParamsBuffer", kGlowMembers};
inline constexpr uint32_t kGlowRecordAlloc = 64;
inline constexpr int32_t kGlowMaxPasses = 32;

const PostClass& postglow_class();

class postglowfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostGlow";
  explicit postglowfx(const std::string& node_name);
  ~postglowfx() override;
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  Program* blur = nullptr;
  Program* merge = nullptr;
  GFXAPI::Framebuffer* temp_fb = nullptr;  // "{node}/temp/framebuffer"
  Texture* temp[2] = {};                   // "PostGlowTemp1", "PostGlowTemp2"
  // What the last apply did (tests and diagnostics): blur passes that ran, and the
  // texture the merge read.
  int32_t last_blur_passes = 0;
  Texture* last_merge_input = nullptr;
};

// "Passes" clamped to 1..32 and truncated (NaN: 1).
int32_t postglow_pass_count(const Cvar& passes);
// The record of blur pass `pass` (threshold only in pass 0) for a target of that size.
std::array<uint8_t, kGlowRecordAlloc> postglow_record(const postglowfx& node, PostSize size, int32_t pass);
