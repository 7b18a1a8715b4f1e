// The mesh renderer node ("Meshrenderer"): draws one Object, from its "obj" input or
// the object resource its "object" parameter names, with a transform of its own, one
// material block per surface of the object's geometry, optional instances and two
// snippet chains (vertex modifiers on "vm", modifier factors on "fm").
//
// Every Process queues one request. In the "Geometry" pass its callback skins the
// object, reads the geometry statistics back, builds one indexed-indirect draw
// command per surface and shows the gizmo; in the "Deferred" and "Shadowmap" passes
// it draws every visible surface with the programs of its block's material, a
// variant of the root material "flat".
//
// Material blocks are never removed: an object with fewer surfaces hides the
// surplus branches (not shown, not saved) and their values survive a later change
// back. A node loaded while its object is not (its model not loaded) keeps the
// material branches its file held, no more and no fewer, until the object comes.
// Program rebuilds wait for the rebuild countdown (1 after structural changes, 50
// after shader-text edits and snippet connection changes); a rebuild that fails
// keeps the previous program drawing.
//
// Main thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"
#include "fx/scene/geometry_readback.h"
#include "fx/scene/surface_draws.h"

class Object;
struct InstanceBufferSet;
struct DrawMaterialRecord;

// Per-surface tables of the node.
inline constexpr int32_t kMeshRendererSurfaceSlots = 256;
// Bytes of one indexed-indirect draw command.
inline constexpr uint32_t kMeshRendererCommandBytes = kSurfaceCommandBytes;

// The text of the read-only "Geometry" statistics parameter.
inline constexpr const char* kMeshRendererStatisticsFormat =
    "Faces:   {0}\nVertices:{1}\nUV0:     {2}\nUV1:     {3}\nAlbedo:  {4}\nNormal:  {5}\nCustom0: {6}\nCustom1: {7}";

// The parameters in saved order: "scale", "rotation" (Euler degrees), "position",
// "voxelize", "reflect", "shadow cast" (drawn in the "Shadowmap" pass), "shadow
// receive", "hidden" (stored only), "animation time" (seconds), "object" (object
// resource used while "obj" is unconnected), "lod for rendering", "lod for
// reflections", then in the "Debug" branch "Wireframe" and "Geometry" (read-only
// statistics). The "materials" branch follows at run time. The gizmo edits the
// first three.
namespace MeshRendererRow {
enum : int32_t {
  Scale = 0,
  Rotation,
  Position,
  Voxelize,
  Reflect,
  ShadowCast,
  ShadowReceive,
  Hidden,
  AnimationTime,
  Object,
  LodRendering,
  LodReflections,
  Wireframe,
  GeometryStats,
};
}

class meshrendererfx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Meshrenderer";
  explicit meshrendererfx(const std::string& node_name);
  ~meshrendererfx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  // Initialisation: resolves the object, keeps the blocks in step, rebuilds at the
  // next update. The graph loader and the scene builder call it.
  void RefreshInputs() override;
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) override;
  void OnInputChanged(int pin_id) override;
  // The partition slots that are not -1, in surface order.
  std::vector<int32_t> GetTransformedSurfaceIds() override;

  Object* current_object = nullptr;
  int32_t rebuild_countdown = 0;
  ModifierChain vertex_chain;
  ModifierChain fragment_chain;
  std::vector<MaterialBlock> blocks;
  CvarTreeNode* materials_branch = nullptr;
  // Index in the frame's per-draw tables that surface i took this frame (-1: none).
  std::array<int32_t, kMeshRendererSurfaceSlots> draw_indices{};
  // Raytracer-partition slot of surface i, -1 when it has none.
  std::array<int32_t, kMeshRendererSurfaceSlots> partition_slots{};
  // This frame's indexed-indirect commands (one per surface, 20 bytes apart), and
  // the frame stamp of the "Geometry" pass that wrote them: the surface draws use
  // them only in that frame, never commands of a ring slot another frame reuses.
  BufferBinding indirect_range{};
  int32_t indirect_range_stamp = -1;
  // Copies of the geometry record, one per frame slot, so that the statistics read
  // a copy whose frame has finished on the GPU.
  GeometryRecordReadback readback;

  InputPin* obj_input = nullptr;
  InputPin* target_input = nullptr;
  InputPin* inst_input = nullptr;
  InputPin* vm_input = nullptr;
  InputPin* fm_input = nullptr;
};

// The object drawn at that level of detail (negative counts as 0; past the last
// level, the last): from the "obj" connection, else the "object" resource; null
// when there is none.
Object* mesh_renderer_resolve_object(meshrendererfx* node, int32_t lod);
// Four fresh blocks when there are none; every block gets a "flat" variant and its
// branch "Material {i}" under "materials"; undeclared leftovers are pruned.
void mesh_renderer_ensure_material_blocks(meshrendererfx* node);
// Grows the blocks to the surface count, shows and labels the blocks in use, hides
// the others; with `copy`, the blocks in use take the surfaces' imported values.
void mesh_renderer_sync_material_blocks(meshrendererfx* node, bool copy);
// For a node configured while its object is not there (a model not loaded): when
// its parameters came from a file (the "materials" branch was read since the
// last RefreshInputs), shows and saves exactly the blocks whose branches the
// file held, so its next save writes its material branches as they were read;
// otherwise (a node from the toolbox) nothing changes. Once the object comes,
// mesh_renderer_sync_material_blocks follows its surfaces again.
void mesh_renderer_keep_read_material_blocks(meshrendererfx* node);
// translation x rotation x scale of the node's transform parameters.
Matrix mesh_renderer_matrix(const meshrendererfx* node);
// The request's callback.
void mesh_renderer_draw(meshrendererfx* node, Camera* camera, const Matrix* model, Renderer::Pass pass,
                        Timestep timestep);
// Counts the rebuild down and, when it expires, rebuilds both chains and puts them
// into every block's programs; a chain error is then kept on the node and told
// once (chains_report_built), not on every call.
void mesh_renderer_rebuild_shader(meshrendererfx* node);

// The 528-byte "TransformParamsBuffer" of a draw.
struct TransformParams {
  Matrix model{};
  Matrix view{};
  Matrix normal{};
  Matrix model_view{};
  Matrix model_view_inverse{};
  Matrix projection{};
  Matrix reserved{};  // zeros
  Matrix camera_world{};
  float camera_position[3] = {};
  float padding = 0.0f;
};
static_assert(sizeof(TransformParams) == 528);
// Built from the camera (identity view and projection without one) and the matrix.
TransformParams mesh_renderer_transform_params(const Camera* camera, const Matrix& model);

// The 36-byte "BaseMaterialPropertiesBuffer" of a surface draw.
struct BaseMaterialProperties {
  float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int32_t reserved[3] = {};
  int32_t draw_index = 0;
  uint32_t tag_mask = 0;
};
static_assert(sizeof(BaseMaterialProperties) == 36);

// A draw-table record with a block's uploaded values; the flags that depend on the
// drawing node (zero, voxelize, reflect, shadows, transparent) are left for it.
DrawMaterialRecord mesh_renderer_draw_record(const SurfaceMaterialProperties& surface);
