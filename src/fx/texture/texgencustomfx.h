// The custom texture generator ("TextureGeneratorCustom"): draws the fragment
// program the user writes in "Program" over its whole output texture every frame
// (a unit quad through the fixed vertex template), with the size, two user values
// ("TexGenCustomParamsBuffer") and the frame's time ("GlobalVariablesBuffer").
//
// Size and format come from "Width", "Height" and "Type"; changing one recreates
// the texture at once. An edit of "Program" arms a 50-frame countdown, so typing
// does not recompile at every keystroke; the compile runs in the frame that finds
// the countdown at 1 (the 50th frame after the last edit; a new node compiles in
// its first frame). The countdown compiles only a text other than the one
// compiled last, so an edit that is undone, or one that leaves the text as it
// was, costs no compile. A compile that fails keeps the last good program
// drawing, reports the errors on the node's status and in the event log, clears
// the labels of "Param1" and "Param2", and is not retried until the text changes.
// After a good compile the "#note rename <parameter> <label words>" lines of the
// program relabel the node's parameters.
#pragma once

#include <string>

#include "engine/graph/node_record.h"
#include "fx/texture/texgen_node.h"

struct GeometryInformation;
struct Program;
namespace GFXAPI {
struct Framebuffer;
}

namespace CustomParam {
enum : int32_t {
  Type = 0,
  Width,
  Height,
  Param1,
  Param2,
  Program,
};
}

// The default of "Program" and the vertex stage of every compile.
extern const char* const kTexGenCustomFragmentTemplate;
extern const char* const kTexGenCustomVertexTemplate;

// The members of TexGenCustomParamsBuffer (the struct "params" of kTexGenCustomFragmentTemplate).
inline constexpr RecordMember kTexGenCustomMembers[] = {
    {"params.resolution", 0, 8}, {"params.resolutionInv", 8, 8}, {"params.param1", 16, 4},
    {"params.param2", 20, 4},    {"params._pad0", 24, 4},        {"params._pad1", 28, 4},
};
inline constexpr RecordLayout kTexGenCustomLayout{"TexGenCustomParamsBuffer", kTexGenCustomMembers};

// The members of the per-draw TransformParamsBuffer (the struct
// "transform_params" of kTexGenCustomVertexTemplate).
inline constexpr RecordMember kTexGenTransformMembers[] = {
    {"transform_params.mModel", 0, 64},
    {"transform_params.mView", 64, 64},
    {"transform_params.mNormal", 128, 64},
    {"transform_params.mModelView", 192, 64},
    {"transform_params.mModelViewInverseTranspose", 256, 64},
    {"transform_params.mProjection", 320, 64},
    {"transform_params.mReserved", 384, 64},
    {"transform_params.mCameraWorld", 448, 64},
    {"transform_params.vCameraPosition", 512, 12},
    {"transform_params._padding", 524, 4},
};
inline constexpr RecordLayout kTexGenTransformLayout{"TransformParamsBuffer", kTexGenTransformMembers};

const TexGenClass& texgencustom_class();

// The ImageType of a "Type" value: RGBA8, RGBA16 (half), R8, R16 (half), R32 (float).
int32_t texgen_custom_image_type(float type);

class texgencustomfx final : public TexGenNode {
 public:
  static constexpr const char* kTypeKey = "TextureGeneratorCustom";
  explicit texgencustomfx(const std::string& node_name);
  ~texgencustomfx() override;

  void ConfigurationLoaded() override { rebuild_texture(); }
  void OnCvarChanged(Cvar* cvar) override;
  void Generate(const DeferredFrame* frame, Timestep timestep) override;

  // The generate work: the countdown's compile, then the draw.
  void process_frame(Timestep timestep);
  void rebuild_texture();
  // Builds the program from "Program" now (the countdown's compile).
  void compile();

  GFXAPI::Framebuffer* framebuffer = nullptr;  // "{node}:Framebuffer"
  Program* program = nullptr;                  // the last good build
  GeometryInformation* quad = nullptr;         // the unit quad the vertex template draws
  int32_t recompile_countdown = 1;             // 1: a compile is due (also the first one)
  bool compiled = false;                       // a compile ran, good or failed
  std::string compiled_text;                   // the text of the last compile, good or failed
  int32_t compile_count = 0;
};

// Applies the "#note rename" lines of a compiled stage to the node's parameters.
void texgen_apply_rename_notes(NodeFrame* node, const std::vector<std::string>& notes);
