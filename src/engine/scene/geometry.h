// Geometry attribute containers: the mesh data shared by every node that draws or
// transforms geometry.
//
// A `GeometryInformation` holds a vertex count, a layout of named vertex attributes
// with one GPU storage buffer each (with a CPU copy), a list of `Surface`s (triangle
// lists with their own index buffers) and a small fixed-size GPU record that tells
// shaders the counts and the layout. Geometry built on the CPU (primitives) is
// written through the CPU copies, marked dirty and uploaded with
// geometry_upload_dirty; geometry allocated on the GPU lives in the shared data
// buffer of the GPU-side allocator and has no CPU copies.
//
// Geometry whose data is written once (imported meshes) keeps it on the device
// only: its buffers are made holding their data (geometry_add_attribute_holding,
// surface_set_triangles) and have no CPU copy. What reads or edits vertices on the
// CPU asks for the copies first: the operations below that edit a geometry
// (geometry_reserve, surface_resize, geometry_append, geometry_rebuild_normals)
// read back the copies of what they edit and keep them; those that only read a
// source (geometry_clone, geometry_append's source, object_simplify) read its
// copies back for their own use and free them again (GeometryHostRead); the plain
// accessors (geometry_attribute_data, surface_triangle, geometry_compute_bounds)
// find nothing where there is no copy, as documented on each.
//
// Shaders find the attribute buffers by name ("VTXCoords", "VTXNormals", ...). The
// binder asks geometry_named_buffers / geometry_attribute_buffer for the buffer to
// bind under each name.
//
// Ownership: whoever creates a geometry owns it and ends it with geometry_destroy;
// an Object never destroys its geometry. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/scene/import/bounds.h"
#include "system/mathlib.h"

struct GpuBuffer;
class Object;

// Element types of a vertex attribute.
namespace VertexElementType {
enum : int32_t {
  Float = 0,  // 32-bit float
  Int = 1,    // 32-bit integer
  Half = 2,   // 16-bit value
  Byte = 3,   // 8-bit value
};
}  // namespace VertexElementType

// Built-in attribute slots. Ids need not be unique in a layout; everything that
// matters is looked up by name.
namespace VertexSlot {
enum : int32_t {
  Coords = 0,
  Normals = 1,
  Albedo = 2,
  UV0 = 3,
  UV1 = 4,
  BonesWeights = 5,
  Custom0 = 6,
  Custom1 = 7,
  Custom = 8,  // the id of any attribute that is not built in
};
inline constexpr int32_t kBuiltinCount = 8;
}  // namespace VertexSlot

// Describes one vertex attribute; copied by value.
struct VertexAttribute {
  int32_t id = VertexSlot::Custom;
  int32_t element_type = VertexElementType::Float;
  int32_t components = 1;
  std::string name;  // also the name of the GLSL-side buffer
};

// The vertex layout of a geometry: attributes in creation order.
using VertexLayout = std::vector<VertexAttribute>;

// components x 4 bytes for float and integer, x 2 for 16-bit, x 1 for 8-bit; 0 for
// any other type (and for a negative component count).
uint32_t vertex_attribute_element_size(const VertexAttribute& attribute);

// The process-wide descriptor of a built-in slot 0..7: "VTXCoords" (3 floats),
// "VTXNormals" (3 floats), "VTXAlbedo" (3 floats), "VTXUV0" (2 floats), "VTXUV1"
// (2 floats), "VTXBonesWeights" (8 16-bit values), "VTXCustom0" (1 integer),
// "VTXCustom1" (1 integer). A slot outside 0..7 gives "VTXCoords".
const VertexAttribute& vertex_attribute_builtin(int32_t slot);

// A copy of a vertex layout.
VertexLayout vertex_layout_copy(const VertexLayout& layout);

// The fixed GPU record of a geometry (little-endian u32 words):
//   0  vertex count
//   4  surface count
//   8  attribute mask: bit (id mod 32) for every layout entry (a custom one sets bit 8)
//  12  card count
//  16  32 bytes of zero
//  48  per built-in slot 0..7, 16 bytes: u32 offset (0), u32 stride in 32-bit words
//      (element size / 4), 8 bytes zero; all zero when the slot is absent
// 176  u32 triangle count of each surface, in order, room for 64; the rest zero
inline constexpr uint32_t kGeometryRecordSize = 432;
inline constexpr uint32_t kGeometryRecordSlotsOffset = 48;
inline constexpr uint32_t kGeometryRecordTrianglesOffset = 176;
inline constexpr uint32_t kGeometryMaxSurfaces = 64;
using GeometryRecordBytes = std::array<uint8_t, kGeometryRecordSize>;

// Size of the process-wide "Dummy Attribute" buffer bound in place of an absent
// attribute.
inline constexpr uint64_t kDummyAttributeSize = 32;

// A named triangle list of a geometry.
struct Surface {
  // An empty surface with the default material values. A GPU-allocated surface's
  // index buffer is the shared data buffer of the GPU-side allocator.
  explicit Surface(bool gpu_allocated = false);

  std::string name;  // unique within its geometry
  uint32_t triangle_count = 0;
  uint8_t gpu_allocated = 0;
  // "Surface": three u32 vertex indices per triangle (12 bytes) with a CPU copy
  // (none when set by surface_set_triangles); null until the first surface_resize.
  GpuBuffer* index_buffer = nullptr;
  uint32_t capacity = 0;  // triangles the index buffer holds

  // Material values imported with the surface. The model import writes its diffuse
  // colour into `diffuse`; the glTF import writes (1, 1, 1) and zeroes `emissive`.
  float roughness = 0.5f;
  float metalness = 0.0f;
  vec3 diffuse{0.5f, 0.5f, 0.5f};
  float diffuse_alpha = 0.5f;
  std::array<float, 4> emissive{};
};

struct GeometryInformation {
  uint32_t vertex_count = 0;  // vertices in use
  // Copies of the vertex stream each attribute buffer holds (1; the animation baker
  // uses 16).
  int32_t card_count = 1;
  // Third creation argument, kept and passed on by geometry_clone (1024 by
  // convention); nothing reads it.
  int32_t reserved_value = 1024;
  uint32_t capacity = 0;             // vertices the attribute buffers hold
  std::vector<Surface*> surfaces;    // at least one; owned
  VertexLayout layout;               // in creation order
  std::vector<GpuBuffer*> buffers;   // one per layout entry, same order
  uint8_t gpu_owned_info = 0;        // GPU passes write the record; upload leaves it alone
  uint8_t gpu_allocated = 0;         // attributes and indices live in the shared data buffer
  GpuBuffer* info_buffer = nullptr;  // the 432-byte record
  // Layout index of the attribute of each built-in slot, -1 when absent. Slots 0..5
  // are found by name; 6 and 7 are always -1 ("VTXCustom0" and "VTXCustom1" are
  // found by name only).
  std::array<int32_t, VertexSlot::kBuiltinCount> slot_map{-1, -1, -1, -1, -1, -1, -1, -1};
};

// ----- growth

// The capacity a container asked to hold n elements grows to:
// n + (n > 1023 ? n / 2 : 64), capped at the largest u32.
uint32_t geometry_grow_capacity(uint32_t n);

// ----- creation and destruction

// A new geometry: capacity = vertex count, every layout attribute added in order,
// max(surface count, 1) surfaces named "Unnamed", "Unnamed (2)", ..., and the info
// buffer "GeometryInformation". Null (logged) for a negative vertex count, a card
// count below 1, more than kGeometryMaxSurfaces surfaces, or buffers that cannot
// hold the vertices (the device's storage range).
GeometryInformation* geometry_create(int32_t vertex_count, int32_t card_count, int32_t reserved_value,
                                     uint32_t surface_count, const VertexLayout& layout);

// A GPU-allocated geometry: no vertices, capacity 0, attributes and surfaces on the
// shared data buffer, info buffer "GeometryInformation (GPUAllocated)". Null
// (logged) when no shared data buffer is available or for more than
// kGeometryMaxSurfaces surfaces.
GeometryInformation* geometry_create_gpu(uint32_t surface_count, const VertexLayout& layout);

// A new geometry with the same counts and layout whose attribute buffers and
// surface triangles are copies (gpu_buffer_copy; a source without CPU copies has
// them read back for the copy); surface names and material values are new. Null
// for null, and (logged) for a GPU-allocated source, whose data has no buffer of
// its own to copy.
GeometryInformation* geometry_clone(const GeometryInformation* geometry);

// Releases the buffers the geometry owns (not the shared data buffer), the surfaces
// and the geometry. Null is ignored.
void geometry_destroy(GeometryInformation* geometry);

// ----- attributes

// Appends the descriptor and its buffer "{name} {cards} Cards" (the shared data
// buffer for a GPU-allocated geometry), sized for the current capacity, then
// refreshes the slot map. Makes the "Dummy Attribute" buffer on first use.
void geometry_add_attribute(GeometryInformation* geometry, const VertexAttribute& attribute);

// The same for data written once: the buffer, sized for the current capacity,
// holds `bytes` bytes of `data` (zeros after them) on the device only, with no CPU
// copy (gpu_buffer_create_holding). Refused (logged, nothing appended) for a
// GPU-allocated geometry.
void geometry_add_attribute_holding(GeometryInformation* geometry, const VertexAttribute& attribute, const void* data,
                                    uint64_t bytes);

// Grows every attribute buffer ("Attribute:{name}") to hold n vertices by the growth
// rule, keeping their contents (read back first where a buffer has no CPU copy).
// Returns the capacity (0 for null); a capacity below n means the buffers could not
// grow that far (logged).
uint32_t geometry_reserve(GeometryInformation* geometry, uint32_t n);

// True when the built-in slot's map entry is set and its buffer exists.
bool geometry_has_attribute(const GeometryInformation* geometry, int32_t slot);
// True when any layout entry has that id.
bool geometry_has_attribute_id(const GeometryInformation* geometry, int32_t id);
// Layout index of the first entry with that name, -1 when none.
int32_t geometry_attribute_index(const GeometryInformation* geometry, std::string_view name);
// Buffer of the first entry with that name, null when none.
GpuBuffer* geometry_find_attribute(const GeometryInformation* geometry, std::string_view name);

// Address of element i of the built-in slot's attribute in the CPU copy (the start
// of the copy for an attribute of unknown element type). Null (logged) when the
// slot is absent, the attribute has no CPU copy (a device-only geometry whose
// copies were not read back) or the element lies past its end.
uint8_t* geometry_attribute_data(GeometryInformation* geometry, int32_t slot, uint32_t element);
// The same for slot 3 ("VTXUV0").
uint8_t* geometry_uv0_data(GeometryInformation* geometry, uint32_t element);

// ----- look-ups for the binder

// The buffer bound under `name` for this geometry: the attribute's own buffer when
// the layout has that name; for the seven optional names ("VTXAlbedo", "VTXUV0",
// "VTXUV1", "VTXCustom0", "VTXCustom1", "VTXNormals", "VTXTweenIdx") the fallback
// when absent (the
// shared data buffer for a GPU-allocated geometry, else "Dummy Attribute");
// "GeometryInformationBuffer" gives the info buffer; null otherwise.
GpuBuffer* geometry_attribute_buffer(const GeometryInformation* geometry, std::string_view name);

// Every (name, buffer) pair to bind for the geometry, in binding order: the seven
// optional names with their fallbacks, each replaced by the attribute's own buffer
// when the layout has it, then every other attribute of the layout in order, then
// "GeometryInformationBuffer" with the info buffer.
std::vector<std::pair<std::string, GpuBuffer*>> geometry_named_buffers(const GeometryInformation* geometry);

// The current device's "Dummy Attribute" buffer (32 bytes, zeroed, with a CPU
// copy); null until the first attribute of any geometry was added on the device,
// and always null without a device.
GpuBuffer* geometry_dummy_attribute_buffer();
// The same, made first when it does not exist yet.
GpuBuffer* geometry_dummy_attribute_buffer_ensure();

// Test hook: where GPU-allocated geometry takes its shared data buffer instead of
// the GPU-side allocator (null: the allocator again; so does the release of the
// process state).
using GeometrySharedBufferSource = GpuBuffer* (*)();
void geometry_set_shared_buffer_source(GeometrySharedBufferSource source);
// The shared data buffer of GPU-allocated geometry: the GPU-side allocator's data
// buffer (made on first use; null without a device), or the test source.
GpuBuffer* geometry_shared_data_buffer();

// ----- surfaces

// Sum of the triangle counts of all surfaces.
uint64_t geometry_triangle_count(const GeometryInformation* geometry);

// The name, or when a surface already has it, "{name} ({c + 2})" with c the number
// of surfaces whose names begin with "{name} (" (and the number raised further
// while that is taken too, so the result is always unique).
std::string geometry_unique_surface_name(const GeometryInformation* geometry, std::string_view name);

// Sets the triangle count to n, growing the index buffer ("Surface") by the growth
// rule when it is missing or too small (contents kept, read back first when the
// buffer has no CPU copy). A GPU-allocated surface only takes the count. When the
// buffer cannot grow that far the count stops at the capacity (logged).
void surface_resize(Surface* surface, uint32_t n);
// The surface's triangles for data written once: an index buffer ("Surface") of
// exactly `triangle_count` triangles holding `indices` (three each) on the device
// only, with no CPU copy, in place of the one it had. False (logged, the surface
// unchanged) for a GPU-allocated surface or when the buffer cannot be made.
bool surface_set_triangles(Surface* surface, const uint32_t* indices, uint32_t triangle_count);
// Appends a triangle, marks the index buffer dirty and returns the triangle's index;
// UINT32_MAX (logged) when the surface has no CPU copy or cannot grow.
uint32_t surface_add_triangle(Surface* surface, uint32_t i0, uint32_t i1, uint32_t i2);
// Address of the three indices of triangle i in the CPU copy; null when i is past
// the capacity or there is no CPU copy (not read back).
uint32_t* surface_triangle(Surface* surface, uint32_t i);

// ----- data operations

// The box of the "VTXCoords" positions; the output is untouched when the vertex
// count is 0 or there are no readable positions (no CPU copy: nothing is read
// back; an imported object takes the box its mesh had).
void geometry_compute_bounds(const GeometryInformation* geometry, Bounds* out);

// Recomputes "VTXNormals" as the mean of the unit normals of the triangles around
// each vertex (not normalised again) and marks it dirty; nothing without normals.
// Reads back and keeps the CPU copies it needs.
void geometry_rebuild_normals(GeometryInformation* geometry);

// Appends the source's vertices (every attribute whose name the destination also
// has) and its first surface's triangles, offset by the destination's vertex count
// before the append, to the destination's first surface; marks what it wrote dirty.
// The destination's CPU copies are read back and kept, the source's read for the
// append only. Refused (logged) when either geometry is GPU-allocated.
void geometry_append(GeometryInformation* destination, const GeometryInformation* source);

// Builds the GPU record. False (logged, output untouched) when the geometry has more
// surfaces than the record holds.
bool geometry_record_build(const GeometryInformation* geometry, GeometryRecordBytes* out);

// Uploads every dirty attribute buffer whole from its CPU copy, and of every dirty
// index buffer the triangles in use, and, unless the GPU owns it, rewrites the info
// record. A record that cannot be built is not written (logged). Null: nothing.
void geometry_upload_dirty(GeometryInformation* geometry);

// The same for a geometry made just now, whose buffers no work of the device has
// read yet: its record is written through the host mapping where device memory is
// host memory (gpu_buffer_write_unread), with no command, and uploaded elsewhere.
// An import of thousands of small meshes makes tens of thousands of records, and
// the commands of an upload each cost the driver's heap small blocks.
void geometry_upload_new(GeometryInformation* geometry);

// ----- CPU copies of device-only data

// Reads back from the device every CPU copy the geometry's own attribute and index
// buffers lack (the geometry's data stays as it was) and keeps them. A wait for
// the device (gpu_buffer_read): for an edit or a tool, not for a frame's every
// draw. False (logged) when a copy could not be read; nothing for a null or
// GPU-allocated geometry.
bool geometry_host_copies_read(const GeometryInformation* geometry);

// The CPU copies of a geometry for one reader's scope: those the geometry lacks
// are read back when the scope begins (geometry_host_copies_read) and freed when
// it ends, unless marked dirty meanwhile; the copies it had before stay. The
// geometry, and its buffers, must outlive the scope: a reader within it does not
// grow or replace them.
class GeometryHostRead {
 public:
  explicit GeometryHostRead(const GeometryInformation* geometry);
  ~GeometryHostRead();
  GeometryHostRead(const GeometryHostRead&) = delete;
  GeometryHostRead& operator=(const GeometryHostRead&) = delete;
  // False when a copy could not be read back.
  bool ok() const { return ok_; }

 private:
  std::vector<GpuBuffer*> read_;
  bool ok_ = true;
};

// ----- objects

// An Object around existing geometry (owns geometry 0) with its bounds computed
// (geometry_compute_bounds: zero for a geometry without CPU copies).
Object* object_create(GeometryInformation* geometry);
// Destroys an object a node replaced, and the geometry given with it (either may
// be null), at the end of the frame (the next frame-slot advance): a consumer told
// of the replacement in this frame, or one that looks the object up by name at its
// next use, never reaches freed memory. The geometry's buffers then go through the
// deletion list of the slot current at that point. Without a GPU device (no frames
// advance) both go at once; what still waits when the device goes, or at the
// release of the process state, goes then.
void object_destroy_after_frame(Object* object, GeometryInformation* geometry);
// Destroys an object at once and, when it made its own geometry (owns geometry
// 1), that geometry: how a record that owns imported objects frees them when it
// goes (ObjectResource::release_object), when nothing draws them any more. Null
// does nothing.
void object_destroy_with_geometry(Object* object);
// How many objects wait for the end of the frame.
std::size_t object_pending_destruction_count();
// An Object that owns a new geometry (card count 1, reserved value 1024); bounds
// stay zero. Null when the geometry cannot be made.
Object* object_create_with_geometry(int32_t vertex_count, uint32_t surface_count, const VertexLayout& layout);

// A lighter copy of the object's geometry made with meshoptimizer (its CPU copies
// read for the purpose when it has none): each surface
// simplified towards ratio x its index count with the target error (borders locked
// when there are several surfaces), vertices renumbered, uploaded, wrapped with
// object_create. Null when the result misses the goal by more than 10 percent, and
// (logged) when the geometry has no readable "VTXCoords", is GPU-allocated or has a
// triangle naming a vertex it does not have.
Object* object_simplify(const Object* object, float ratio, float target_error);

