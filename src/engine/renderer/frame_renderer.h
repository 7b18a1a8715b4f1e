// The frame renderer: one frame of the current project into the deferred context
// it is handed, once per active project and frame.
//
// project_frame_render, in order: the frame-wide resets (raytracer look-up, draw
// count, curve rows), the G-buffer clears, the tag map, the update pass in which
// every component's Process queues its requests, the scene hierarchy, the
// collection of pass instances (the scene player's BuildScenePasses plus one per
// function request), their ordering (pass_order.h), the pass log and the execution
// by pass kind (the collection asks the scene players only). Without a scene
// player no drawing request runs; function requests without dependencies still do.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/render_pass.h"
#include "engine/scene/camera.h"
#include "system/mathlib.h"
#include "system/timestep.h"

struct Texture;
struct Project;
class EngineComponent;
namespace GFXAPI {
struct Framebuffer;
}

// The deferred renderer's state for one position in the list of active projects:
// the ping-pong pairs (the member at `depth_index` is this frame's, the other the
// previous frame's), the single targets, the framebuffers, and the cameras of this
// frame and of the previous one. Targets are made by deferred_context_targets_create
// (deferred_targets.h) once the shared deferred targets exist; until then every
// pointer is null and frames skip what needs them.
struct DeferredContext {
  // Which member of every pair is current (0 or 1).
  int32_t depth_index = 0;
  std::array<Texture*, 2> depth_targets{nullptr, nullptr};     // "txtDeferredDepth0/1", D32 + S8
  std::array<Texture*, 2> colour_targets{nullptr, nullptr};    // "txtDeferredColor0/1" (albedo), rgba16f
  std::array<Texture*, 2> half_depth_targets{nullptr, nullptr};  // "txtDeferredDepthHalfRes0/1"
  Texture* normal = nullptr;          // "txtDeferredNormalAttribute", r32ui packed normal
  Texture* material_tags = nullptr;   // "txtDeferredMetalnessRoughnessMaterialTags", rgba32ui
  Texture* global_shadows = nullptr;  // "txtDeferredGlobalShadows": the lit image
  Texture* hbao = nullptr;            // "txtDeferredHBAO", r16f
  std::array<Texture*, 2> final_composite{nullptr, nullptr};  // "FinalComposite0/1", rgba16f
  std::array<Texture*, 2> debug{nullptr, nullptr};            // "Debug0/1", rgba8
  // The camera of this frame and the one of the context's previous frame.
  Camera camera;
  Camera previous_camera;
  GFXAPI::Framebuffer* deep = nullptr;         // "deferred_deep": the G-buffer
  GFXAPI::Framebuffer* deep_shadow = nullptr;  // "deferred_deep_shadow": the lit image
  GFXAPI::Framebuffer* hbao_target = nullptr;  // "deferred_hbao"
  GFXAPI::Framebuffer* voxel_lighting[2] = {nullptr, nullptr};  // "deferred_voxel_lighting0/1"
  GFXAPI::Framebuffer* volumetric_fog[2] = {nullptr, nullptr};  // "deferred_volumetric_fog_0/1"
  GFXAPI::Framebuffer* raytrace[2] = {nullptr, nullptr};        // "deferred_raytrace0/1", by depth_index
  // Size of the destination of the last successful frame start.
  uint32_t width = 0;
  uint32_t height = 0;
  // The context made its targets and releases them when it goes.
  bool owns_targets = false;

  DeferredContext() = default;
  DeferredContext(const DeferredContext&) = delete;
  DeferredContext& operator=(const DeferredContext&) = delete;
  ~DeferredContext();
};

// A new deferred context with its render-size targets when the shared deferred
// targets exist (deferred_framebuffers_create ran), else without targets.
DeferredContext* deferred_context_create();

// One entry of the pass log: a request instance or a function request of the
// last project rendered. It names its owner by reference and holds no text: the
// log is written every frame in every mode, so its line is made only where it is
// shown (render_pass_log_line), with the owner's name as the caller shows it.
struct RenderPassLogEntry {
  EngineComponent* component = nullptr;    // the request's owner; null for functions
  const EngineComponent* owner = nullptr;  // the request's or the function's owner; null for none
  Renderer::Pass pass = Renderer::Deferred;
  bool function = false;
  float translation[3] = {0, 0, 0};  // of the request's matrix; zero for functions
};
// The log of the last project rendered, in execution order. Empty once a
// component was made or deleted since that frame (graph_structure_generation),
// as its owners may be gone; the next frame writes it again. Valid until the
// next project frame.
std::span<const RenderPassLogEntry> render_pass_log();
// The entry's line, `owner` standing for its owner's name: "RPI:{owner} / {pass}
// {x} {y} {z}" (three blanks after the pass) for a request instance, "RFI:{owner} /
// {pass}" for a function.
std::string render_pass_log_line(const RenderPassLogEntry& entry, std::string_view owner);

// The first component of the current project of the "Raytracer" node type, found
// at the start of every project frame; null when there is none.
EngineComponent* frame_raytracer();
// The per-draw material index the next renderer takes (1 at the start of every
// project frame, so 0 is never handed out).
int32_t& frame_draw_count();

// Renders the current project into `context` (null: everything that needs no
// G-buffer still renders). The frame of the context is handed to the components on
// the request list (RenderPassRequestList::frame) and from there to every pass and
// callback: no process-wide pointer names the context.
// `shown`: the project is the one the timeline shows (DeferredFrame::shown).
void project_frame_render(DeferredContext* context, Timestep timestep, bool shown = false);

// The collected and ordered instances of the frame, into `ordered` (emptied first,
// its room kept): BuildScenePasses of every component given (handed the list
// and `context`), then one "Function" instance per function request. A project
// frame gives the components of the scene player's node type (the only one that
// answers BuildScenePasses), from the graph's index of the components by type:
// a frame does not ask every component.
void render_passes_collect(std::span<EngineComponent* const> components, RenderPassRequestList* list,
                           DeferredContext* context, std::vector<RenderPassInstance>* ordered);
// Executes the ordered instances by kind: functions are called; Shadowmap renders
// each cascade of a shadow-casting light into its shadow target; Deferred renders
// into the context's G-buffer (or the particle target for target 2; nothing without
// one); Geometry just calls; other kinds do not run. The framebuffer and
// render-state stacks end as they began.
void render_passes_execute(std::vector<RenderPassInstance>& instances, DeferredContext* context,
                           Timestep timestep);
