// The primitive node ("Primitive"): a procedural mesh of one of twelve kinds at two
// levels of detail (L0 drawn and published on "obj", L1 a coarser copy for
// reflections), material blocks per surface, and its own draws: one request per
// frame while it is part of the scene hierarchy (its "entity" output is a child of
// some component), indexed-indirect commands built on the GPU in the "Geometry"
// pass, and the surfaces drawn in the "Deferred" and "Shadowmap" passes with the
// vertex ("vm") and fragment ("fm") snippet chains stitched into the materials'
// programs.
//
// Unit cubes and icospheres are generated once per subdivision count and kept on
// the CPU for the process; each mesh is made from them and scaled.
//
// Main thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/graph/resource.h"
#include "engine/graph/snippet_chain.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"

class Object;
struct GeometryInformation;

// The kinds of "type", in the order of its labels.
namespace PrimitiveType {
enum : int32_t {
  Torus = 0,
  Cube = 1,
  CubeSplitFaces = 2,
  Sphere = 3,
  PlaneXY = 4,
  DoublesidedPlaneXY = 5,
  PlaneXZ = 6,
  DoublesidedPlaneXZ = 7,
  TriangleCloud = 8,
  IcoSphere = 9,
  InfiniteGroundPlane = 10,
  CubeZSplit = 11,
};
inline constexpr int32_t kCount = 12;
}  // namespace PrimitiveType

// Material blocks made with the node; more are added when the mesh has more surfaces.
inline constexpr int32_t kPrimitiveInitialBlocks = 16;
// Surfaces the node draws (the geometry record holds no more).
inline constexpr int32_t kPrimitiveSurfaceSlots = 64;
// Raytracer-partition slots per node.
inline constexpr int32_t kPrimitivePartitionSlots = 256;

// The rows of the parameter table, in saved order.
namespace PrimitiveParam {
enum : int32_t {
  Subdivisions1 = 0,
  Subdivisions2,
  Radius1,
  Radius2,
  BevelSize,
  Translation,
  Dimensions,
  FlipFaces,
  OutputUV0,
  OutputNormal,
  OutputAlbedo,
  OutputCustom0,
  Type,
  Scale,
  Rotation,  // Euler degrees
  Position,
  Voxelize,
  Reflect,
  ShadowCast,
  ShadowReceive,
  Hidden,       // not drawn in the "Deferred" pass
  Transparent,  // drawn into the transparent target
  Simplified,   // "simplified for reflections"
  Wireframe,    // "Debug" branch
  Geometry,     // "Debug" branch, display only
};
}

class primitivefx final : public NodeFrame {
 public:
  static constexpr const char* kTypeKey = "Primitive";
  explicit primitivefx(const std::string& node_name);
  ~primitivefx() override;

  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  // Initialisation (the graph loader and the scene builder call it): rebuild soon.
  void RefreshInputs() override;
  void ConfigurationLoaded() override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override;
  void OnInputChanged(int pin_id) override;
  std::vector<int32_t> GetTransformedSurfaceIds() override;

  // L0 and L1; each object owns its geometry through this node.
  std::array<Object*, 2> lods{};
  ObjectResource output_record;  // "{name}/internal/output_obj", holds L0
  std::vector<MaterialBlock> blocks;
  CvarTreeNode* materials_branch = nullptr;
  ModifierChain vertex_chain;
  ModifierChain fragment_chain;
  int32_t rebuild_countdown = 0;
  std::array<int32_t, kPrimitiveSurfaceSlots> draw_indices{};
  std::array<int32_t, kPrimitivePartitionSlots> partition_slots{};
  // This frame's commands and the frame stamp of the "Geometry" pass that wrote them.
  BufferBinding indirect_range{};
  int32_t indirect_range_stamp = -1;

  InputPin* target_input = nullptr;
  InputPin* inst_input = nullptr;
  InputPin* vm_input = nullptr;
  InputPin* fm_input = nullptr;
  OutputPin* obj_output = nullptr;
};

// A new geometry of the node's mesh at level 0 or 1 (null when it cannot be made).
GeometryInformation* primitive_build_mesh(const primitivefx* node, int32_t level);
// Rebuilds both levels, keeps the blocks in step and rewrites the statistics.
void primitive_rebuild_meshes(primitivefx* node);
// The "Geometry" text from the two levels.
std::string primitive_stats_text(const primitivefx* node);
// position, rotation and scale as one matrix.
Matrix primitive_matrix(const primitivefx* node);
// Whether the node's "entity" output is a child of some component of the project.
bool primitive_in_hierarchy(const primitivefx* node);
// Counts the rebuild down and injects the chains when it expires, keeping their
// errors on the node (told once); reports programs that did not build every call.
void primitive_rebuild_shader(primitivefx* node);
// The request's callback.
void primitive_render(primitivefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep);
