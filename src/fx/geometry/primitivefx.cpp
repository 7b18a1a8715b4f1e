/*
 * Builds a procedural mesh at two levels of detail from the node's parameters and draws it with
 * one material block per surface. Parameter changes go through OnCvarChanged, which regenerates
 * both meshes, refills the output record and brings the material blocks into line. Each frame
 * Process uploads, takes draw records, lets a due shader rebuild run and queues one request whose
 * callback is primitive_render. In that callback the Geometry pass has to come before Deferred and
 * Shadowmap, since it writes the indirect commands and the frame stamp that those passes check.
 * Snippet chain changes only set rebuild_countdown, which later Process calls count down.
 */
#include "fx/geometry/primitivefx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <utility>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_compute.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/material_defines.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/materials.h"
#include "engine/scene/primitives.h"
#include "engine/scene/shape_mesh.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/node_transform.h"
#include "fx/scene/surface_draws.h"
#include "system/event_log.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kPrimitiveRaytracingSwitch = 1;
constexpr int32_t kPrimitiveGizmoBox = 0;
constexpr int32_t kIcoSphereMaxLevel = 8;
// These two names are both the root handed to new blocks and the test for whether block 0 still
// has a default material, so replace_default_materials works only while they equal the name stored
// in the material.
constexpr const char* kPrimitiveRootMaterial = "flat";
constexpr const char* kGroundRootMaterial = "flat_infinite_plane";

// The position of a label is the stored value of "type", so the order must follow PrimitiveType,
// and the closing null ends the list. Reordering the labels would give saved nodes a different
// mesh.
const char* const kPrimitiveTypeItems[] = {"Torus",
                                           "Cube",
                                           "Cube with Split Faces",
                                           "Sphere",
                                           "Plane XY",
                                           "Doublesided Plane XY",
                                           "Plane XZ",
                                           "Doublesided Plane XZ",
                                           "Triangle Cloud",
                                           "IcoSphere",
                                           "Infinite Ground Plane",
                                           "Cube (Z-Axis Separate Subdivision)",
                                           nullptr};

// A count parameter: the lower bound applied to the float, then truncated.
int32_t count_at_least(const Cvar& c, float lower) {
  // A NaN or infinity becomes the lower bound, as converting either to an integer is undefined.
  // The cap of one million keeps the conversion in range for huge finite values. With a lower
  // bound of 3, 2.9 gives 3 and 7.9 gives 7.
  const float v = std::isfinite(c.value[0]) ? c.value[0] : lower;
  return static_cast<int32_t>(std::clamp(std::max(v, lower), -1.0e6f, 1.0e6f));
}

// Reads the kind as an index that is valid for the label table and for the bits of type_bits.
// Anything outside 0 to 11, or not finite, counts as CubeSplitFaces, so callers need no range
// check of their own.
int32_t type_of(const primitivefx* node) {
  const float v = node->param(PrimitiveParam::Type)->value[0];
  if (!std::isfinite(v)) return PrimitiveType::CubeSplitFaces;
  // The clamp makes the cast defined and still leaves bad values out of range: 5000 becomes 1000,
  // which the next line rejects. Truncation goes towards zero, so -0.5 is read as 0 (Torus) while
  // -1 is rejected.
  const int32_t t = static_cast<int32_t>(std::clamp(v, -1.0f, 1000.0f));
  return t >= 0 && t < PrimitiveType::kCount ? t : PrimitiveType::CubeSplitFaces;
}

// ----- cached unit meshes, kept on the CPU and keyed by the count alone

struct UnitMesh {
  // Stays at unit size for as long as it is cached; sizes are applied to the geometry made from
  // it. The layout beside it must be the one the mesh was generated for, because the two are
  // passed on together.
  PrimitiveMesh mesh;
  VertexLayout layout;  // of the first request for the count
};
// By subdivision count.
struct PrimitiveUnitMeshes {
  std::map<int32_t, UnitMesh> cubes;
  std::map<int32_t, UnitMesh> icospheres;
};
std::map<int32_t, UnitMesh>& cube_cache() { return process_state<PrimitiveUnitMeshes>().cubes; }
std::map<int32_t, UnitMesh>& icosphere_cache() { return process_state<PrimitiveUnitMeshes>().icospheres; }

// Returns a copy in which the order of the remaining attributes is kept, and leaves the caller's
// layout as it was. A name that is not present gives an equal copy.
VertexLayout without(const VertexLayout& layout, const char* name) {
  VertexLayout out;
  for (const VertexAttribute& a : layout) {
    if (a.name != name) out.push_back(a);
  }
  return out;
}

// Looks the count up, generates the unit mesh on a miss, then makes a new geometry and scales
// that. On a hit the layout argument is not used: the stored layout describes the cached mesh.
// With radius 1 at 10 the callers pass size 20, so a cube gets sides of 20 and a sphere a radius
// of 0.5 * 20 = 10.
GeometryInformation* from_unit_mesh(std::map<int32_t, UnitMesh>& cache, int32_t count, const VertexLayout& layout,
                                    bool sphere, float size) {
  auto it = cache.find(count);
  if (it == cache.end()) {
    UnitMesh unit;
    const PrimitiveAttributes attributes = primitive_attributes_from_layout(layout);
    if (sphere) {
      // The sphere is generated without texture coordinates, so "output UV0" adds none to an
      // icosphere. The layout is reduced before the attributes are derived from it, which keeps
      // mesh and layout in agreement.
      unit.layout = without(layout, "VTXUV0");
      // The unit sphere of radius 1/2, so that scaling by 2 r gives radius r.
      unit.mesh = primitive_from_shape_mesh(primitive_attributes_from_layout(unit.layout),
                                            shape_mesh_create_subdivided_sphere(count));
      for (vec3& p : unit.mesh.positions) p = p * 0.5f;
    } else {
      unit.layout = layout;
      unit.mesh = primitive_cube(attributes, 1.0f, count);
    }
    it = cache.emplace(count, std::move(unit)).first;
  }
  GeometryInformation* g = geometry_from_primitive_mesh(it->second.mesh, it->second.layout);
  if (!g) return nullptr;
  // The scaling works on the new geometry's vertices and never on the cached mesh. If it touched
  // the cache, a second request of size 20 would come out at 400 times the unit size.
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    if (auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v))) {
      p[0] *= size;
      p[1] *= size;
      p[2] *= size;
    }
  }
  return g;
}

VertexLayout primitive_layout(const primitivefx* node) {
  // Positions are always present, since scaling and placement both work on them; the other
  // attributes follow their "output" switches. With only albedo and normal on, the layout is
  // coordinates, albedo, normals.
  VertexLayout layout{vertex_attribute_builtin(VertexSlot::Coords)};
  // In this order: the layout's attribute order is what the mesh generators fill.
  const std::pair<int32_t, int32_t> optional[] = {{PrimitiveParam::OutputAlbedo, VertexSlot::Albedo},
                                                  {PrimitiveParam::OutputUV0, VertexSlot::UV0},
                                                  {PrimitiveParam::OutputNormal, VertexSlot::Normals},
                                                  {PrimitiveParam::OutputCustom0, VertexSlot::Custom0}};
  for (const auto& [row, slot] : optional) {
    if (cvar_on(node->param(row))) layout.push_back(vertex_attribute_builtin(slot));
  }
  return layout;
}

// Chooses the generator for the kind and, for level 1, lowers the counts. The radii and the layout
// are the same at both levels, so the coarse mesh keeps the size of the fine one. The result has
// no translation, dimensions or flipping yet; primitive_build_mesh adds those. Null from a
// generator is passed on to the caller.
GeometryInformation* generate(const primitivefx* node, int32_t level) {
  const VertexLayout layout = primitive_layout(node);
  const float r1 = node->param(PrimitiveParam::Radius1)->value[0];
  const float r2 = node->param(PrimitiveParam::Radius2)->value[0];
  const bool coarse = level > 0;
  // Integer division with a floor of one, so a coarse mesh never asks for zero subdivisions: 10
  // becomes 2, and 3 becomes 1 instead of 0. Level 0 gets the count unchanged.
  auto quarter = [coarse](int32_t n) { return coarse ? std::max(n / 4, 1) : n; };
  const int32_t n = count_at_least(*node->param(PrimitiveParam::Subdivisions1), 1.0f);
  switch (type_of(node)) {
    case PrimitiveType::Torus: {
      // A torus needs at least three segments each way to close around a volume, hence the bound
      // of 3 in place of the general 1. The halved counts are bounded again: 10 gives 5, but 4
      // gives 3 and not 2.
      int32_t a = count_at_least(*node->param(PrimitiveParam::Subdivisions1), 3.0f);
      int32_t b = count_at_least(*node->param(PrimitiveParam::Subdivisions2), 3.0f);
      if (coarse) {
        a = std::max(a / 2, 3);
        b = std::max(b / 2, 3);
      }
      return mesh_create_torus(layout, r1, r2, a, b);
    }
    case PrimitiveType::Cube:
      // A beveled cube is made afresh every time, because its shape depends on more than the count
      // that keys the cache. The bevel is left out of the coarse level, which takes the plain unit
      // cube even when the bevel size is above zero.
      if (const float bevel = node->param(PrimitiveParam::BevelSize)->value[0]; !coarse && bevel > 0.0f) {
        return mesh_create_beveled_cube(layout, 2.0f * r1, bevel, n);
      }
      return from_unit_mesh(cube_cache(), quarter(n), layout, false, 2.0f * r1);
    case PrimitiveType::PlaneXY:
    case PrimitiveType::DoublesidedPlaneXY:
    case PrimitiveType::PlaneXZ:
    case PrimitiveType::DoublesidedPlaneXZ: {
      const int32_t t = type_of(node);
      const bool double_sided = t == PrimitiveType::DoublesidedPlaneXY || t == PrimitiveType::DoublesidedPlaneXZ;
      const bool xz = t == PrimitiveType::PlaneXZ || t == PrimitiveType::DoublesidedPlaneXZ;
      return mesh_create_plane(layout, 2.0f * r1, quarter(n), double_sided, xz);
    }
    case PrimitiveType::TriangleCloud:
      // The count n goes in undivided, so both levels ask for the same number; the same holds for
      // the infinite ground plane, which reads no count at all.
      return mesh_create_triangle_cloud(2.0f * r1, r2, n);
    case PrimitiveType::IcoSphere: {
      // Truncation first, then the clamp.
      const float subdivisions = node->param(PrimitiveParam::Subdivisions1)->value[0];
      // Zero is a valid level here, so this does not use count_at_least with its bound of 1. The
      // inner clamp makes the cast defined and the outer one applies the range 0 to 8. The default
      // of 10 therefore gives level 8 for L0 and 6 for L1, while 1 gives levels 1 and 0.
      const float v = std::isfinite(subdivisions) ? subdivisions : 0.0f;
      int32_t level0 = std::clamp(static_cast<int32_t>(std::clamp(v, -1.0e6f, 1.0e6f)), 0, kIcoSphereMaxLevel);
      if (coarse) level0 = std::max(level0 - 2, 0);
      return from_unit_mesh(icosphere_cache(), level0, layout, true, 2.0f * r1);
    }
    case PrimitiveType::InfiniteGroundPlane:
      return mesh_create_infinite_ground_plane(std::max(r1, 0.0f));
    case PrimitiveType::CubeZSplit:
      return mesh_create_cube_z_split(layout, 2.0f * r1, quarter(n),
                                      quarter(count_at_least(*node->param(PrimitiveParam::Subdivisions2), 1.0f)));
    case PrimitiveType::CubeSplitFaces:
    case PrimitiveType::Sphere:
    default:
      return mesh_create_cube_split_faces(layout, 2.0f * r1, quarter(n));
  }
}

// p' = (p + translation) * dimensions per axis; flipped winding on request.
void apply_placement(const primitivefx* node, GeometryInformation* g) {
  const float* t = node->param(PrimitiveParam::Translation)->value;
  const float* d = node->param(PrimitiveParam::Dimensions)->value;
  for (uint32_t v = 0; v < g->vertex_count; ++v) {
    if (auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v))) {
      // The translation is added before the multiplication, so it is scaled too: a coordinate of 1
      // with translation 2 and dimension 3 ends at 9, not 5. This is baked into the vertices,
      // unlike position, rotation and scale, which go into the model matrix.
      for (int k = 0; k < 3; ++k) p[k] = (p[k] + t[k]) * d[k];
    }
  }
  // A negative slot means the geometry has no such attribute. The flag is what
  // geometry_has_dirty_buffers looks for before a draw, so without it the moved vertices might not
  // reach the GPU.
  const int32_t coords = g->slot_map[VertexSlot::Coords];
  if (coords >= 0 && static_cast<std::size_t>(coords) < g->buffers.size() && g->buffers[coords]) {
    g->buffers[coords]->dirty = 1;
  }
  // The generators leave the import placeholders (half-transparent grey) in their
  // surfaces; a primitive's surfaces start opaque white, which the blocks take over.
  for (Surface* surface : g->surfaces) {
    surface->diffuse = vec3{1.0f, 1.0f, 1.0f};
    surface->diffuse_alpha = 1.0f;
  }
  if (!cvar_on(node->param(PrimitiveParam::FlipFaces))) return;
  for (Surface* surface : g->surfaces) {
    for (uint32_t i = 0; i < surface->triangle_count; ++i) {
      // Exchanging the first and last index reverses the winding and leaves the middle one: 0, 1,
      // 2 becomes 2, 1, 0. The index buffer is then marked for upload in the same way as the
      // positions.
      if (uint32_t* tri = surface_triangle(surface, i)) std::swap(tri[0], tri[2]);
    }
    if (surface->index_buffer) surface->index_buffer->dirty = 1;
  }
}

// The geometry goes first, because its pointer is read from the object. Taking the pointer by
// reference lets the slot in lods be cleared, so later null checks see that the level is gone. An
// empty slot is left alone.
void release_lod(Object*& object) {
  if (!object) return;
  geometry_destroy(object->geometry);
  delete object;
  object = nullptr;
}

GeometryInformation* l0_geometry(const primitivefx* node) {
  return node->lods[0] ? node->lods[0]->geometry : nullptr;
}

// The one place where the node's switches are turned into a draw record. Process uses it for
// drawing and for the stale test, and the chain injection uses it too, so programs are built and
// compared against the same switches that are drawn with.
DrawMaterialRecord primitive_block_record(const primitivefx* node, const MaterialBlock& block) {
  return material_block_draw_record(
      node->uuid, block,
      {cvar_on(node->param(PrimitiveParam::Voxelize)), cvar_on(node->param(PrimitiveParam::Reflect)),
       cvar_on(node->param(PrimitiveParam::ShadowCast)), cvar_on(node->param(PrimitiveParam::ShadowReceive))});
}

void update_material_branches(primitivefx* node, bool copy) {
  const GeometryInformation* g = l0_geometry(node);
  // Limited to 64 surfaces, and zero when L0 could not be made, so a failed mesh shows no material
  // branches.
  const std::size_t surfaces = g ? std::min<std::size_t>(g->surfaces.size(), kPrimitiveSurfaceSlots) : 0;
  material_blocks_show_surfaces(node->blocks, g, surfaces, copy);
}

// Grows the blocks to the L0 surface count, each new one declared with a variant.
void grow_blocks(primitivefx* node) {
  const GeometryInformation* g = l0_geometry(node);
  const std::size_t surfaces = g ? std::min<std::size_t>(g->surfaces.size(), kPrimitiveSurfaceSlots) : 0;
  // Blocks are only ever added. A mesh with fewer surfaces keeps the extra blocks, and with them
  // their settings, for when the surface count rises again. Going from 16 blocks to a mesh of 20
  // surfaces sets up blocks 16 to 19 and leaves the first 16 as they are.
  if (node->blocks.size() >= surfaces) return;
  const std::size_t first_new = node->blocks.size();
  material_block_vector_resize(node->blocks, surfaces);
  const char* root = type_of(node) == PrimitiveType::InfiniteGroundPlane ? kGroundRootMaterial : kPrimitiveRootMaterial;
  for (std::size_t i = first_new; i < surfaces; ++i) {
    material_block_reset(&node->blocks[i], kPrimitiveRaytracingSwitch);
    material_block_give_variant(node->blocks[i], root);
    material_block_declare_branch(node, node->materials_branch, node->blocks[i], static_cast<int32_t>(i));
  }
}

void create_material_blocks(primitivefx* node) {
  if (node->blocks.empty()) {
    material_block_vector_resize(node->blocks, kPrimitiveInitialBlocks);
    for (MaterialBlock& block : node->blocks) material_block_reset(&block, kPrimitiveRaytracingSwitch);
  }
  const char* root = type_of(node) == PrimitiveType::InfiniteGroundPlane ? kGroundRootMaterial : kPrimitiveRootMaterial;
  for (std::size_t i = 0; i < node->blocks.size(); ++i) {
    material_block_give_variant(node->blocks[i], root);
    material_block_declare_branch(node, node->materials_branch, node->blocks[i], static_cast<int32_t>(i));
  }
  // Has to follow the loop: a branch counts as declared only once its block has been through it,
  // so pruning earlier would take branches that are still wanted.
  CvarTreePruneUndeclared(node->materials_branch);
}

// The ground plane draws with its own root material; every other kind with "flat".
void replace_default_materials(primitivefx* node) {
  if (node->blocks.empty() || !node->blocks[0].material) return;
  const bool ground = type_of(node) == PrimitiveType::InfiniteGroundPlane;
  // This refers into the material that the loop below destroys, so the choice of the new name has
  // to be finished before the loop. The chosen name points at a constant and outlives it.
  const std::string& current = node->blocks[0].material->name;
  const char* wanted = nullptr;
  if (ground && current == kPrimitiveRootMaterial) wanted = kGroundRootMaterial;
  if (!ground && current == kGroundRootMaterial) wanted = kPrimitiveRootMaterial;
  if (!wanted) return;
  for (MaterialBlock& block : node->blocks) {
    material_destroy(block.material);
    block.material = nullptr;
    material_block_give_variant(block, wanted);
    if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
  }
  // Asks for a rebuild at the next chance without shortening one already waiting: 0 becomes 1,
  // while 50 stays 50.
  node->rebuild_countdown = std::max(node->rebuild_countdown, 1);
}

// Compares addresses, not names. The list has to hold each row that generate or apply_placement
// reads; a row missing here could be edited without the mesh being rebuilt.
bool is_mesh_parameter(const primitivefx* node, const Cvar* cvar) {
  for (const int32_t row :
       {PrimitiveParam::Type, PrimitiveParam::Radius1, PrimitiveParam::Radius2, PrimitiveParam::Subdivisions1,
        PrimitiveParam::Subdivisions2, PrimitiveParam::Translation, PrimitiveParam::Dimensions,
        PrimitiveParam::BevelSize, PrimitiveParam::FlipFaces, PrimitiveParam::OutputAlbedo, PrimitiveParam::OutputUV0,
        PrimitiveParam::OutputNormal, PrimitiveParam::OutputCustom0}) {
    if (node->param(row) == cvar) return true;
  }
  return false;
}

// The parameters in saved order. Radius 2, subdivisions 2 and the bevel size are
// shown only for the types whose mesh reads them.
constexpr uint32_t type_bits(std::initializer_list<int32_t> types) {
  // One bit per kind, numbered by its value, so kinds must stay below 32. Torus (0) and CubeZSplit
  // (11) give 1 + 2048 = 2049, and a row with that mask is shown for those two kinds.
  uint32_t bits = 0;
  for (const int32_t t : types) bits |= 1u << static_cast<uint32_t>(t);
  return bits;
}
// The rows are reached by index through PrimitiveParam, so both orders must match. The assertion
// after the table compares only the number of rows; two swapped rows would still compile.
const NodeParam kPrimitiveParams[] = {
    {.name = "subdivisions 1", .type = ParamType::Int, .def = {10.0f}},
    {.name = "subdivisions 2",
     .type = ParamType::Int,
     .def = {10.0f},
     .visible = {.other = PrimitiveParam::Type,
                 .shown_values = type_bits({PrimitiveType::Torus, PrimitiveType::CubeZSplit})}},
    {.name = "radius 1", .type = ParamType::Float, .def = {10.0f}, .min = 0.01f, .max = 100.0f},
    {.name = "radius 2",
     .type = ParamType::Float,
     .def = {10.0f},
     .min = 0.01f,
     .max = 100.0f,
     .visible = {.other = PrimitiveParam::Type,
                 .shown_values = type_bits({PrimitiveType::Torus, PrimitiveType::TriangleCloud})}},
    {.name = "bevel size",
     .type = ParamType::Float,
     .def = {0.01f},
     .min = 0.0f,
     .max = 1.0f,
     .visible = {.other = PrimitiveParam::Type, .shown_values = type_bits({PrimitiveType::Cube})}},
    {.name = "translation", .type = ParamType::Vec3, .keyable = true},
    {.name = "dimensions", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "flip faces", .type = ParamType::Bool},
    {.name = "output UV0", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "output Normal", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "output Albedo", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "output Custom0", .type = ParamType::Bool},
    {.name = "type", .type = ParamType::Enum, .items = kPrimitiveTypeItems},
    {.name = "scale", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    {.name = "rotation", .type = ParamType::Vec3, .keyable = true},
    {.name = "position", .type = ParamType::Vec3, .keyable = true},
    {.name = "voxelize", .type = ParamType::Bool, .keyable = true},
    {.name = "reflect", .type = ParamType::Bool},
    {.name = "shadow cast", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "shadow receive", .type = ParamType::Bool, .def = {1.0f}, .keyable = true},
    {.name = "hidden", .type = ParamType::Bool, .keyable = true},
    {.name = "transparent", .type = ParamType::Bool},
    {.name = "simplified for reflections", .type = ParamType::Bool, .def = {1.0f}},
    {.name = "Wireframe", .type = ParamType::Bool, .branch = "Debug"},
    {.name = "Geometry", .type = ParamType::Text, .branch = "Debug", .display_only = true},
};
static_assert(std::size(kPrimitiveParams) == PrimitiveParam::Geometry + 1);

// ----- drawing

void render_geometry_pass(primitivefx* node, Camera* camera, const Matrix* model, const InstanceBufferSet* set,
                          Timestep timestep) {
  GeometryInformation* geometry = l0_geometry(node);
  // Comes before anything that can return early, because the later passes draw from these
  // commands. The stamp ties the range to this frame, and render_surfaces refuses a range with
  // another stamp.
  node->indirect_range =
      surface_commands_build(geometry, std::min<std::size_t>(geometry->surfaces.size(), kPrimitiveSurfaceSlots), set);
  node->indirect_range_stamp = frame_stamp_current();

  const Bounds& b = node->lods[0]->bounds;
  const float bounds[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
  if (UiRequest* request = uiPushActiveTransformationForComponentForSubcomponent(
          node, -1, camera, primitive_matrix(node), *model, bounds, kPrimitiveGizmoBox)) {
    request->label = node->name;
  }
  // The raytracer's partition: the coarse level when "simplified for reflections".
  RaytracerPartition* partition = frame_partition();
  // The coarse level is used only if it exists with a geometry; otherwise L0 stands in, so a
  // failed L1 does not remove the primitive from the partition.
  Object* object = cvar_on(node->param(PrimitiveParam::Simplified)) && node->lods[1] && node->lods[1]->geometry
                       ? node->lods[1]
                       : node->lods[0];
  if (!partition || !object || !object->geometry) return;
  // Process uploads L0 alone, so this is where a freshly built coarse mesh gets its buffers
  // uploaded.
  if (geometry_has_dirty_buffers(object->geometry)) geometry_upload_dirty(object->geometry);
  // Cleared ahead of the ground plane's return, so a node just switched to that kind does not go
  // on reporting the slots of its former mesh through GetTransformedSurfaceIds.
  node->partition_slots.fill(-1);
  if (type_of(node) == PrimitiveType::InfiniteGroundPlane) return;
  const TransformParams transform = mesh_renderer_transform_params(camera, *model);
  PartitionSubmitJob job;
  job.node = node;
  job.label_prefix = "PrimitiveFX";
  job.object = object;
  // The partition job carries a single material, that of block 0, and only the vertex chain. The
  // draws in render_surfaces instead pass all blocks and both chains.
  job.material = node->blocks.empty() ? nullptr : node->blocks[0].material;
  job.vertex_chain = &node->vertex_chain;
  job.instances = set;
  job.transform = &transform;
  job.draw_indices = node->draw_indices;
  job.slots = node->partition_slots;
  job.raytraced = cvar_on(node->param(PrimitiveParam::Reflect));
  job.voxelized = cvar_on(node->param(PrimitiveParam::Voxelize));
  job.timestep = timestep;
  surfaces_submit_to_partition(job, partition);
}

void render_surfaces(primitivefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass,
                     const InstanceBufferSet* set, Timestep timestep) {
  // Each switch affects one pass only: a hidden primitive still casts its shadow, and one with
  // "shadow cast" off is still drawn.
  if (pass == Renderer::Shadowmap && !cvar_on(node->param(PrimitiveParam::ShadowCast))) return;
  if (pass == Renderer::Deferred && cvar_on(node->param(PrimitiveParam::Hidden))) return;
  if (!node->indirect_range.buffer || node->indirect_range_stamp != frame_stamp_current()) {
    return;  // no commands for this frame: its "Geometry" pass did not run
  }
  const std::string label = fmt::format("PrimitiveFX:{0}:{1}", label_name(node->name), render_pass_name(pass));
  ProfileScope scope(label);
  GeometryInformation* geometry = l0_geometry(node);
  if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);
  TransformParams transform = mesh_renderer_transform_params(camera, *model);
  matrix_inverse_affine(*model, transform.reserved);  // the primitive's draws carry the inverse model
  SurfaceDrawJob job;
  job.node = node;
  job.geometry = geometry;
  job.blocks = node->blocks;
  job.draw_indices = node->draw_indices;
  job.commands = &node->indirect_range;
  job.vertex_chain = &node->vertex_chain;
  job.fragment_chain = &node->fragment_chain;
  job.instances = set;
  job.transform = &transform;
  job.surface_limit = kPrimitiveSurfaceSlots;
  job.wireframe = cvar_on(node->param(PrimitiveParam::Wireframe));
  job.depth_clamp = type_of(node) == PrimitiveType::InfiniteGroundPlane;
  surface_draws_record(job, pass, timestep);
}

}  // namespace

// ----- the node

primitivefx::primitivefx(const std::string& node_name) : NodeFrame(node_type_index(kTypeKey), node_name) {
  // Minus one marks an unused entry in both tables. The order further down matters as well:
  // parameters are declared before the meshes that read them, and meshes exist before the blocks
  // are matched to their surfaces.
  draw_indices.fill(-1);
  partition_slots.fill(-1);
  declare(kPrimitiveParams,
          {.position = PrimitiveParam::Position, .rotation = PrimitiveParam::Rotation, .scale = PrimitiveParam::Scale});
  blocks.clear();
  // Room for the most blocks grow_blocks can ask for, so growing past the first 16 need not move
  // the existing ones.
  blocks.reserve(kPrimitiveSurfaceSlots);
  // Pushing a branch changes the current one, so the previous branch is saved and put back;
  // otherwise later declarations could land under "materials".
  CvarTreeNode* previous = CvarTreeCurrent();
  materials_branch = CvarTreePushBranch("materials", kCvarGiven, GetCvarTree());
  CvarTreeSetCurrent(previous);

  for (int32_t level = 0; level < 2; ++level) {
    GeometryInformation* g = primitive_build_mesh(this, level);
    lods[static_cast<std::size_t>(level)] = g ? object_create(g) : nullptr;
  }

  target_input = component_add_input(this, "target obj", {ResourceType::Component}, 0);
  inst_input = component_add_input(this, "inst", {ResourceType::Instances}, 0);
  vm_input = component_add_input(this, "vm", {ResourceType::VertexModifier, ResourceType::ModifierFactor}, 1);
  fm_input = component_add_input(this, "fm", {ResourceType::ModifierFactor}, 1);
  obj_output = EngineComponentAddPin(this, "obj", ResourceType::Object);
  output_record.name = fmt::format("{0}/internal/output_obj", node_name);
  if (lods[0]) output_record.objects = {lods[0]};
  obj_output->record = &output_record;

  create_material_blocks(this);
  grow_blocks(this);
  update_material_branches(this, true);
  param(PrimitiveParam::Geometry)->text = primitive_stats_text(this);
}

primitivefx::~primitivefx() {
  // The pin and the record let go of L0 before it is deleted, so neither is left pointing at a
  // freed object during the rest of the teardown.
  if (obj_output) obj_output->record = nullptr;
  output_record.objects.clear();
  for (Object*& object : lods) release_lod(object);
  material_blocks_release(blocks);
  // The material branches list the blocks' parameters, which go before the frame's
  // tree would: the tree goes now.
  params.tree.reset();
}

void primitivefx::RefreshInputs() {
  EventLog::AddLog("%s", "Rebuild program initiated\n");
  // Counted down once per Process call that reaches the rebuild, so the injection runs in the 50th
  // such call. Every further change sets it to 50 again, so a burst of changes ends in one
  // rebuild.
  rebuild_countdown = 50;
}

void primitivefx::ConfigurationLoaded() {
  // The loaded values may differ from those the constructor built with, so the meshes are made
  // again before the shader names are set. The countdown of 1 expires in the next Process call
  // that reaches it.
  primitive_rebuild_meshes(this);
  for (MaterialBlock& block : blocks) {
    if (block.material) shader_name_set_delayed(block.material, material_block_shader_name(block));
  }
  rebuild_countdown = 1;
}

void primitivefx::OnCvarChanged(Cvar* cvar) {
  // Both levels are built whatever this switch says, and the choice between them is made while
  // drawing, so only the statistics text has to change.
  if (cvar && cvar == param(PrimitiveParam::Simplified)) {
    param(PrimitiveParam::Geometry)->text = primitive_stats_text(this);
    return;
  }
  if (is_mesh_parameter(this, cvar)) {
    primitive_rebuild_meshes(this);
    // A rebuild replaces the geometry inside the published object, so nodes connected to "obj" are
    // told that what they read has changed.
    if (obj_output) notify_output_consumers(obj_output->id);
    return;
  }
  // A result of zero means that no rebuild is called for, and a countdown that is already running
  // is then left as it is.
  if (const int32_t countdown = material_blocks_cvar_changed(blocks, cvar)) {
    rebuild_countdown = countdown;
  }
}

void primitivefx::OnInputChanged(int pin_id) {
  // Only the two snippet inputs become part of the programs. The instance input is read anew in
  // every primitive_render call, so connecting it needs no rebuild.
  if ((vm_input && pin_id == vm_input->id) || (fm_input && pin_id == fm_input->id)) {
    EventLog::AddLog("%s", "Rebuild program initiated\n");
    rebuild_countdown = 50;
  }
}

std::vector<int32_t> primitivefx::GetTransformedSurfaceIds() { return partition_slots_in_use(partition_slots); }

void primitivefx::Process(RenderPassRequestList* requests, Timestep) {
  // Done before the early returns, so a node that has left the hierarchy or lost its mesh keeps no
  // draw indices from an earlier frame.
  draw_indices.fill(-1);
  if (!primitive_in_hierarchy(this)) return;
  GeometryInformation* geometry = l0_geometry(this);
  if (!geometry) return;
  if (geometry_has_dirty_buffers(geometry)) geometry_upload_dirty(geometry);
  surface_draw_records_take(geometry, blocks.size(), draw_indices,
                            [this](std::size_t i) { return primitive_block_record(this, blocks[i]); });
  // A texture that reaches a block's record without a parameter change changes the
  // look-ups its program holds: rebuild as for a changed texture parameter.
  const std::size_t defined = std::min(blocks.size(), geometry->surfaces.size());
  // Skipped while a rebuild is already waiting, and ended by the first stale program, as one
  // rebuild covers all blocks. A countdown set to 1 here expires in primitive_rebuild_shader
  // below, so the new programs are requested within this same call.
  for (std::size_t i = 0; i < defined && rebuild_countdown == 0; ++i) {
    const Material* material = blocks[i].material;
    if (material && material_evaluate_defines_stale(material->main_program, primitive_block_record(this, blocks[i]))) {
      rebuild_countdown = 1;
    }
  }
  const Matrix matrix = primitive_matrix(this);
  primitive_rebuild_shader(this);
  RenderPassRequest request;
  render_pass_request_init(
      &request,
      [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep step) {
        primitive_render(this, camera, model, pass, step);
      },
      this, matrix);
  request.target = cvar_on(param(PrimitiveParam::Transparent)) ? kRenderTargetParticles : kRenderTargetDeep;
  render_pass_request_add(requests, request);
}

// ----- operations

GeometryInformation* primitive_build_mesh(const primitivefx* node, int32_t level) {
  GeometryInformation* g = generate(node, level);
  if (!g) {
    LOG_ERROR("Primitive <%s>: the level %d mesh could not be made", node->name.c_str(), level);
    return nullptr;
  }
  // Placement works on the new geometry, after any unit mesh has been copied and scaled, so the
  // translation is in final mesh units. With radius 1 at 10, a translation of 10 moves a cube by
  // half its side.
  apply_placement(node, g);
  return g;
}

void primitive_rebuild_meshes(primitivefx* node) {
  // Both levels are built before either old one is released, and each is handled separately: if
  // one fails, only its slot is emptied and the other is still replaced.
  std::array<GeometryInformation*, 2> built{primitive_build_mesh(node, 0), primitive_build_mesh(node, 1)};
  for (std::size_t level = 0; level < 2; ++level) {
    Object*& object = node->lods[level];
    if (!built[level]) {
      release_lod(object);
      continue;
    }
    if (!object) {
      object = object_create(built[level]);
      continue;
    }
    // The old geometry's buffers go through the frame slot's deletion list, so a
    // frame in flight keeps drawing from them.
    geometry_destroy(object->geometry);
    // The object itself is kept and only its geometry changes, so pointers to the object stay
    // valid across a rebuild. Its bounds start afresh and are computed again from the new
    // vertices.
    object->geometry = built[level];
    object->bounds = Bounds{};
    geometry_compute_bounds(built[level], &object->bounds);
  }
  // Filled again from the slot because L0 may just have been created or released. The steps after
  // it need the new mesh: blocks grow to its surface count, then their branches are shown, then
  // default materials follow the kind.
  node->output_record.objects.clear();
  if (node->lods[0]) node->output_record.objects.push_back(node->lods[0]);
  grow_blocks(node);
  update_material_branches(node, false);
  replace_default_materials(node);
  node->param(PrimitiveParam::Geometry)->text = primitive_stats_text(node);
}

std::string primitive_stats_text(const primitivefx* node) {
  // A level that could not be made is reported with zeros and not left out, so the text keeps its
  // form. The L1 line appears only while "simplified for reflections" is on.
  auto faces = [](const Object* o) { return o && o->geometry ? geometry_triangle_count(o->geometry) : 0; };
  auto vertices = [](const Object* o) { return o && o->geometry ? o->geometry->vertex_count : 0u; };
  if (!cvar_on(node->param(PrimitiveParam::Simplified))) {
    return fmt::format("L0:Faces:{0} Vertices:{1}", faces(node->lods[0]), vertices(node->lods[0]));
  }
  return fmt::format("L0:Faces:{0} Vertices:{1}\nL1:Faces:{2} Vertices:{3}", faces(node->lods[0]),
                     vertices(node->lods[0]), faces(node->lods[1]), vertices(node->lods[1]));
}

// Built from the parameters on each call, so moving, turning or scaling the node needs no mesh
// rebuild. Process hands it to the request, and the Geometry pass gives it to the gizmo.
Matrix primitive_matrix(const primitivefx* node) {
  return node_transform_matrix(*node->param(PrimitiveParam::Position), *node->param(PrimitiveParam::Rotation),
                               node->param(PrimitiveParam::Scale));
}

bool primitive_in_hierarchy(const primitivefx* node) { return component_scene_parent(node) != nullptr; }

void primitive_rebuild_shader(primitivefx* node) {
  GeometryInformation* geometry = l0_geometry(node);
  // Without an L0 mesh the countdown stands still and is not lost, so the injection happens once a
  // mesh exists again.
  if (geometry && node->rebuild_countdown > 0) {
    const int32_t was = node->rebuild_countdown--;
    // Tests the value before the decrement, so the injection runs once per countdown: 1 injects
    // and leaves 0, while 2 only becomes 1. At 0 the outer test keeps the counter from going
    // negative.
    if (was == 1) {
      EventLog::AddLog("%s", "Rebuild shader. Inject vertex modifiers\n");
      material_blocks_inject_chains(node->blocks, geometry->surfaces.size(), node->vm_input, node->fm_input,
                                    &node->vertex_chain, &node->fragment_chain,
                                    [node](const MaterialBlock& block) { return primitive_block_record(node, block); });
      chains_report_built(node, node->vertex_chain, node->fragment_chain);
    }
  }
  if (geometry) material_blocks_report_programs(node, node->blocks, geometry->surfaces.size());
}

void primitive_render(primitivefx* node, Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep timestep) {
  // Guarantees an L0 geometry and a model matrix to the pass functions below, which use both
  // without checking again.
  if (!l0_geometry(node) || !model) return;
  const InstanceBufferSet* set = input_instance_set(node->inst_input);
  // Paired with the end call after the switch. An early return between the two would leave the
  // marker open, so the cases break instead.
  debug_marker_begin_now(fmt::format("PrimitiveFX:{0}:{1}", label_name(node->name), render_pass_name(pass)));
  switch (pass) {
    case Renderer::Geometry:
      render_geometry_pass(node, camera, model, set, timestep);
      break;
    case Renderer::Deferred:
    case Renderer::Shadowmap:
      render_surfaces(node, camera, model, pass, set, timestep);
      break;
    default:
      break;
  }
  debug_marker_end_now();
}
