// "ParticleRendererRibbon": keeps a short history of the positions of every
// particle of the connected containers on the GPU (a ring of "segments" slots, see
// ribbon_history.h) and draws each particle's history as a ribbon facing the
// camera, with a variant of the root material "flat_ribbon_particle" into whose
// programs the vertex snippets of "vm" are stitched.
//
// Snapshots are taken in the Geometry pass (after the container has stepped for
// the frame), or, with "external update" on, only by whoever calls TakeSnapshot
// (the particle accelerator). The ring is GPU memory written only by the snapshot
// pass; the CPU writes nothing but per-frame parameter blocks (the frame's constant
// ring) and, at a reallocation, fresh buffers, so no frame still in flight ever
// sees its history change under it.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/api/binding.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"
#include "fx/particles/ribbon_history.h"

struct GpuBuffer;
struct Program;
class Camera;
class particlecontainerfx;

inline constexpr int32_t kParticleRendererRibbonTypeIndex = node_type_index("ParticleRendererRibbon");
inline constexpr const char* kRibbonSnapshotShaderPath = "shaders/particles/ribbon_renderer_new_frame.comp";
inline constexpr const char* kRibbonRootMaterial = "flat_ribbon_particle";
inline constexpr const char* kRibbonTransparentDefine = "RIBBON_MATERIAL_TRANSPARENT";

namespace RibbonRendererParam {
enum : int32_t {
  Segments = 0,
  SamplingTime,
  Thickness,
  Transparent,
  ConservativeRaster,
  ShadowCasting,
  ShadowReceiving,
  RenderAsStrips,
  ExternalUpdate,
  Wireframe
};
}

class particlerendererribbonfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "ParticleRendererRibbon";
  explicit particlerendererribbonfx(const std::string& node_name);
  ~particlerendererribbonfx() override;

  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override;
  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void RefreshInputs() override { Initialize(); }
  void Initialize();
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int pin_id) override;

  // Records one snapshot of every connected container into the ring (nothing
  // without history). `force` opens a new slot whatever the clock says.
  void TakeSnapshot(Timestep timestep, bool force);
  // The bindings through which other passes read the history of the first
  // connected container: its particle buffers, the global tables,
  // "RibbonRenderParamsBuffer" (in this frame's constant ring), "RibbonStatesData"
  // and "RibbonPositionsData". Empty without a connected container or history.
  BindingMap GetRibbonBindings();

  // The ribbon draw of one pass.
  void DrawRibbons(Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep);
  // The history for C ribbons of S samples: the old buffers released, new zeroed
  // ones made, the index pattern uploaded, the clock restarted.
  void AllocateHistory(int32_t capacity, int32_t segments);

  MaterialBlock block;
  ModifierChain vertex_chain;
  int32_t rebuild_countdown = 1;
  int32_t draw_index = -1;

  // The history.
  GpuBuffer* snapshot_positions = nullptr;  // "SnapshotPositions", C x S x 12 bytes
  GpuBuffer* snapshot_states = nullptr;     // "SnapshotStates", C x 8 bytes
  GpuBuffer* indices = nullptr;             // "Indices", 384 x (S - 1) x 4 bytes (none below 2)
  int32_t capacity = 0;                     // C; 0 while there is no history
  int32_t slot_count = 0;                   // S
  RibbonClock clock;
  int32_t snapshots = 0;  // snapshot dispatches recorded (statistics and tests)

  InputPin* particles_input = nullptr;
  InputPin* vm_input = nullptr;
};

// The containers connected to "particles", in connection order (records that are
// not particle records are left out).
std::vector<particlecontainerfx*> ribbon_renderer_containers(const particlerendererribbonfx* node);
// The shared snapshot program (built by the first ribbon node; null when it failed).
Program* ribbon_snapshot_program();
