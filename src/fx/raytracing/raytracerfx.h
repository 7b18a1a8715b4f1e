// The raytracer node ("Raytracer"): no pins; the frame renderer, the scene player
// and the geometry renderers find it by type. It owns the raytracing materials
// (the "raytrace_simple" instance, its per-bounce variants 2..6 and the glass
// reflection variant, and the partition materials), the primitive-id program and
// the parameters; its first factory call makes the process-wide partition and the
// raytracer's shared textures (named after that first node and shared by every
// later one). Each frame its request renders raytraced reflections and
// transparency into the deferred renderer's targets (raytracer_render.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/graph/node_params.h"
#include "engine/renderer/raytracer_status.h"
#include "engine/renderer/render_pass.h"

class Material;
struct Program;
struct Texture;
struct RaytracerPartition;
namespace GFXAPI {
struct Framebuffer;
}

// Rows of the parameter table, in declaration order ("material_raytrace" is
// registered by the node itself between MaxBounces and Envmap).
namespace RaytracerParam {
enum : int32_t {
  Scale = 0,
  GridSize,
  Reflections,
  Transparencies,
  PrimaryTraceRange,
  SecondaryTraceRange,
  StartSurfaceDistance,
  RoughnessClamp,
  MaxBounces,
  Envmap,
  ReflectionGradient,
  RenderDebug,
  RenderDebugBounce,
  VoxelizationMethod,
  Info,
  PrimaryRayFresnel,
  ReflectionSubsampling,
  TransparencySubsampling,
  RefineReflectionSubsampling,
  RefineTransparencySubsampling,
  Enabled,
  UseLegacyCodepath,
};
inline constexpr int32_t kCount = 22;
}  // namespace RaytracerParam

inline constexpr const char* kRaytracerDefaultEnvmap = "env_texture::default";

// The raytracer's shared textures (one set per device, released when it shuts
// down, which also forgets the raytracer's programs and the trace pass's targets).
struct RaytracerTextures {
  Texture* glass_reflection = nullptr;       // "raytrace_glass_reflection", rgba16f
  Texture* raytrace = nullptr;               // "raytrace", rgba16f
  Texture* composite = nullptr;              // "raytrace_composite", rgba16f
  Texture* reflection_hits = nullptr;        // "{0}:hitDirectionPrimitiveIDReflection", rgba32f
  Texture* transparency_hits = nullptr;      // "{0}:hitDirectionPrimitiveIDTransparency", rgba32f
  Texture* shaded_reflection = nullptr;      // "{0}:shadedReflection", rgba16f
  Texture* shaded_transparency = nullptr;    // "{0}:shadedTransparency", rgba16f
};
// The current device's set; all null before a node made them and without a device.
const RaytracerTextures& raytracer_textures();
// Releases the set and the trace pass's targets and forgets the programs, so the
// next node makes them again at the render size of then (a change of render size).
void raytracer_release();

// Its status line (RaytracerStatus::status, "entities:%d materials:%d") is
// rewritten by the scene player every frame.
class raytracerfx final : public NodeFrame, public RaytracerStatus {
 public:
  static constexpr const char* kTypeKey = "Raytracer";
  explicit raytracerfx(const std::string& node_name);
  ~raytracerfx() override;

  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool VariableResourceReplaced(Cvar*, Resource*, Resource*) override { return false; }
  bool SkipFrameUpdate() override { return false; }
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;

  std::map<uint32_t, Material*> bounce_materials;
  Material* material = nullptr;  // "raytrace_simple"
  Material* glass_material = nullptr;
  Material* visualize_material = nullptr;   // "raytrace_partitioning_visualize"
  Material* count_material = nullptr;       // "raytrace_partitioning_count"
  Material* partition_material = nullptr;   // "raytrace_partitioning"
  Program* primitive_id_program = nullptr;
  Texture* fallback_envmap = nullptr;  // "FallbackEnvMap", 2 x 2 cube, rgba16f, cleared
  GFXAPI::Framebuffer* raytrace_framebuffer = nullptr;  // "raytracer_raytrace"
  RaytracerPartition* partition = nullptr;
  Cvar material_raytrace;
  std::string envmap_name = kRaytracerDefaultEnvmap;
};

// The node-type factory: null when the raytracer's programs cannot be loaded.
EngineComponent* raytracerfx_create(const std::string& name);
// Once per process (until it succeeds): the partition programs, then the
// draw-indirect generation, shade-hit, refinement and merge programs. True when
// the draw-indirect generation program exists.
bool raytracer_programs_load();
// The programs loaded by raytracer_programs_load (null when missing).
Program* raytracer_shade_hit_program();
Program* raytracer_refinement_program();
Program* raytracer_merge_program();

// "max bounces" of the node, truncated and clamped to 2..6.
int32_t raytracer_bounce_count(const raytracerfx* node);
// The shading rate of the node's "reflection subsampling" (see raytracer_setup.h).
struct ShadingRate;
ShadingRate raytracer_subsampling(const raytracerfx* node);
// The variant for the bounce count, made (PROXY_PASS_STENCIL_PRIMID, MAX_BOUNCES)
// on first use.
Material* get_material_for_max_bounces(raytracerfx* node, uint32_t bounces);
// The bounce variants 2..6 and the glass reflection variant.
void raytracerfx_configuration_loaded(raytracerfx* node);
// Queues the node's render request (raytracer_render), target selector 1.
void raytracerfx_process(raytracerfx* node, RenderPassRequestList* requests, Timestep timestep);
