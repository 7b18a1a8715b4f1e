// The raymarching node ("RaymarchProcedural"): a unit proxy box, placed by the
// node's transform (and once per instance of the set on "inst"), is rasterised with
// a fragment program the user writes in the file "path"; the program marches rays
// through the box and writes the G-buffer ("Deferred" pass) and, while "Output
// Depth" is on, its depth and the shadow maps ("Shadowmap" pass).
//
// Two programs are built from the fixed vertex stage and the user's file: the
// deferred one with "DEFERRED_PASS" and the shadow-map one with "SHADOWMAP_PASS",
// each with the user's extra defines of its own text. They are built on
// Initialize, which a load, a change of "path" and a change of "Output Depth" call;
// edits of the define texts wait for the next of those. A build whose deferred
// program fails is reported and the previous programs keep drawing.
//
// The node draws only as the child of a scene: Process queues nothing while no
// component lists its "entity" output in a "child" input.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"

class Object;
struct Texture;
struct Program;
struct InstanceBufferSet;
struct DrawMaterialRecord;

// Rows of the parameter table, in declaration order.
namespace RaymarchParam {
enum : int32_t {
  Scale = 0,
  Rotation,
  Position,
  FunctionOrigin,
  FunctionScale,
  Param1,
  Param2,
  Param3,
  Param4,
  Texture1,
  Texture2,
  Gradient1,
  OutputDepth,
  UseInstanceOrigin,
  ClampToVolume,
  ShadowCast,
  ShadowReceive,
  Hidden,
  ShowBoundingBox,
  Transparent,
  TraceInside,
  Path,
  DefinesDeferred,
  DefinesShadowmap,
};
inline constexpr int32_t kCount = 24;
}  // namespace RaymarchParam

inline constexpr const char* kRaymarchDefaultPath = "shaders/custom/raymarch/template.fsh";
inline constexpr int32_t kRaymarchMaterialSlots = 16;
inline constexpr int32_t kRaymarchSurfaceSlots = 32;

// "RaymarchParamsBuffer" (128 bytes, std140).
struct RaymarchParams {
  float function_scale[3] = {};
  int32_t show_bounding_box = 0;
  float function_origin[3] = {};
  int32_t clamp_to_volume = 0;
  float params[4] = {};
  int32_t use_instance_origin = 0;
  int32_t image1_orientation = 0;
  int32_t image2_orientation = 0;
  int32_t gradient_row = -1;
  float depth_range[4] = {};  // near, far, 2 near far, far - near
  int32_t trace_inside = 0;
  int32_t zero[3] = {};
  float frustum[4] = {};  // 2 tan(f) a, 2 tan(f), tan(f) a, tan(f)
  float jitter[2] = {};   // projection row 0 and row 1 of column 2
  float target_size[2] = {};
};
static_assert(sizeof(RaymarchParams) == 128);

class raymarchproceduralfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "RaymarchProcedural";
  explicit raymarchproceduralfx(const std::string& node_name);
  ~raymarchproceduralfx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputChanged(int) override {}
  // Builds both programs (the graph loader calls it before the parameters are loaded).
  void RefreshInputs() override;
  void ConfigurationLoaded() override;
  void OnCvarChanged(Cvar* cvar) override;
  bool SkipFrameUpdate() override { return true; }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  // The program build (both programs from "path" and the define texts).
  void Initialize();

  Object* proxy = nullptr;  // owns its geometry
  std::vector<MaterialBlock> blocks;
  CvarTreeNode* materials_branch = nullptr;
  // Index in the frame's draw tables that proxy surface i took this frame (-1: none).
  std::array<int32_t, kRaymarchSurfaceSlots> draw_indices{};
  Program* deferred_program = nullptr;
  Program* shadow_program = nullptr;
  int32_t build_count = 0;  // Initialize calls that built programs
  // This frame's indirect commands and the frame stamp they were built in.
  BufferBinding commands{};
  int32_t commands_stamp = -1;
  InputPin* inst_input = nullptr;
};

// translation x rotation (Euler degrees) x scale of "Position", "Rotation", "Scale".
Matrix raymarch_matrix(const raymarchproceduralfx* node);
// Whether some component of the current project lists the node's "entity" output
// in its "child" input.
bool raymarch_in_scene(const raymarchproceduralfx* node);
// The draw record of slot 0: the uploaded block with voxelize and reflect off and
// the node's two shadow switches.
DrawMaterialRecord raymarch_draw_record(const raymarchproceduralfx* node);
// The texture of the texture resource the parameter names (ResourceType 15), or null
// (no such resource, another type, no image yet).
Texture* raymarch_resource_texture(const Cvar* cvar);
// The lookup row of the gradient resource the parameter names (ResourceType 19), or -1.
int32_t raymarch_gradient_row(const Cvar* cvar);
// The parameter block for a camera (zero camera terms without one) and a render
// target of width x height.
RaymarchParams raymarch_params_build(const raymarchproceduralfx* node, const Camera* camera, float target_width,
                                     float target_height);
// The request's callback, on the frame its Process was handed (null: no G-buffer
// to size the pass after).
void raymarch_render(raymarchproceduralfx* node, const DeferredFrame* frame, Camera* camera, const Matrix* model,
                     Renderer::Pass pass, Timestep timestep);
