// The custom post effect from a stored template ("PostCustom"): the GLSL block the
// user writes in "program" is stitched into the stored fragment template at its
// `#inline <INLINE_POSTPROCESS_BLOCK>` slot and drawn as one full-screen pass of
// the stored vertex template from the source into the destination. The block sees
// the source colour (`outColor` already holds it), three user images with their
// orientation flags and two scalars ("PostprocessParamsBuffer").
//
// An edit of "program" arms a 50-update countdown, so typing does not recompile
// at every keystroke: the update that finds the countdown at 1 rebuilds (a new
// node builds in its first update), and only a text other than the one built
// last. A build that fails keeps the last good program drawing (or, when none
// ever built, draws nothing, so the chain passes its picture on), reports the
// errors on the node's status and in the event log, and is not retried until the
// text changes. "Template" shows the fragment template and is never saved.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fx/texture/post_node.h"

namespace PostCustomParam {
enum : int32_t { Param1 = 0, Param2, Texture1, Texture2, Texture3, Template, Program };
}

// "PostprocessParamsBuffer" of the template.
inline constexpr uint32_t kPostCustomRecordBytes = 64;
// Its members (the struct "params" of kPostCustomFragmentTemplate).
inline constexpr RecordMember kPostCustomMembers[] = {
    {"params.resolution", 0, 8},   {"params.inv_resolution", 8, 8}, {"params.frustum_shift", 16, 8},
    {"params._pad0", 24, 8},       {"params.param1", 32, 4},        {"params.param2", 36, 4},
    {"params._pad1", 40, 4},       {"params._pad2", 44, 4},         {"params.txt1_flip_y", 48, 4},
    {"params.txt2_flip_y", 52, 4}, {"params.txt3_flip_y", 56, 4},   {"params._pad3", 60, 4},
};
inline constexpr RecordLayout kPostCustomLayout{"PostprocessParamsBuffer", kPostCustomMembers};
// Update calls between the last edit of "program" and its rebuild.
inline constexpr int32_t kPostCustomRebuildUpdates = 50;

extern const char* const kPostCustomFragmentTemplate;
extern const char* const kPostCustomVertexTemplate;
extern const char* const kPostCustomDefaultBlock;

const PostClass& postcustom_class();

class postcustomfx final : public PostNode {
 public:
  static constexpr const char* kTypeKey = "PostCustom";
  explicit postcustomfx(const std::string& node_name);
  ~postcustomfx() override;

  void OnCvarChanged(Cvar* cvar) override;
  void Update(Camera* camera, Timestep timestep) override;
  bool Apply(Camera* camera, GFXAPI::Framebuffer* source, GFXAPI::Framebuffer* destination, Timestep timestep) override;

  // The countdown step of every update: rebuilds when due.
  void setup_frame();
  // Builds the program from the current "program" text now.
  void rebuild();

  Program* program = nullptr;     // the last good build
  int32_t rebuild_countdown = 1;  // 1: a build is due (also the first one)
  bool built_once = false;        // a build ran, good or failed
  std::string built_text;         // the text of the last build, good or failed
  int32_t build_count = 0;
};

// The record for a source of that size, the chain's camera (null: no frustum
// shift) and the three images found (null: absent).
std::array<uint8_t, kPostCustomRecordBytes> postcustom_record(const postcustomfx& node, PostSize size,
                                                              const Camera* camera, const Texture* const images[3]);
