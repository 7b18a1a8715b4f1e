// "TexProcessCustom": runs the compute program the user writes in "Program" over
// the texture on its input "txt color" into its output, with four user values and
// a colour ("TextureProcessParamsBuffer", the template's TextureProcessParams).
// The program is built with OUTPUT_FORMAT = the output's storage format.
//
// The program is built again only when its text or the output format changed
// since the last build. An edit of "Program" arms a 50-processing countdown, so typing does not
// recompile at every keystroke; the compile runs when the countdown is at 1 (the
// 50th processing after the last edit; also after a load or an output rebuild).
// A program that fails keeps the last good one running when that was built for
// the same output format, reports the errors on the node's status and in the event
// log, clears the labels of "Param1".."Param4" and is not retried until a
// recompile is asked for. After a good compile the "#note rename <parameter>
// <label words>" lines of the program relabel the node's parameters.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/shaders/shader_types.h"
#include "fx/texture/texprocess_node.h"

namespace CustomProcessParam {
enum : int32_t {
  Type = 0,
  Export,
  Param1,
  Param2,
  Param3,
  Param4,
  ParamColor,
  Program,
};
}

// The default of "Program".
extern const char* const kTexProcessCustomTemplate;
inline constexpr uint32_t kCustomProcessParamsBytes = 64;
// The members of TextureProcessParamsBuffer (the program template kTexProcessCustomTemplate).
inline constexpr RecordMember kTexProcessCustomMembers[] = {
    {"texture_process_params.width", 0, 4},
    {"texture_process_params.height", 4, 4},
    {"texture_process_params.width_inv", 8, 4},
    {"texture_process_params.height_inv", 12, 4},
    {"texture_process_params.param1", 16, 4},
    {"texture_process_params.param2", 20, 4},
    {"texture_process_params.param3", 24, 4},
    {"texture_process_params.param4", 28, 4},
    {"texture_process_params.param_color", 32, 16},
    {"texture_process_params.txt_params.orientation", 48, 4},
    {"texture_process_params.txt_params.reserved0", 52, 4},
    {"texture_process_params.txt_params.reserved1", 56, 4},
    {"texture_process_params.txt_params.one", 60, 4},
};
inline constexpr RecordLayout kTexProcessCustomLayout{"TextureProcessParamsBuffer", kTexProcessCustomMembers};
inline constexpr int32_t kCustomProcessRecompileFrames = 50;

class texprocesscustomfx final : public TexProcessNode {
 public:
  static constexpr const char* kTypeKey = "TexProcessCustom";
  explicit texprocesscustomfx(const std::string& node_name);

  void OnCvarChanged(Cvar* cvar) override;
  void process_frame() override;

  // Builds the program from "Program" now, unless the text and the output format
  // are those of the last build.
  void compile();
  std::array<uint8_t, kCustomProcessParamsBytes> params_block(const Texture* source) const;

  int32_t compile_count = 0;
  uint64_t dispatch_count = 0;
  bool last_compile_failed = false;
  std::string compiled_text;  // what the last build was made from
  DefineMap compiled_defines;
};
