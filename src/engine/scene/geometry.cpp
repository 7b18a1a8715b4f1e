/*
 * Keeps a mesh as one buffer per vertex attribute and one index buffer per surface, edited through
 * CPU copies and uploaded later. Edits mark buffers dirty, and the upload pass sends the dirty
 * ones together with a freshly built geometry record. Data held only by the device is read back
 * before CPU work, and for a source that is merely read the copy is dropped again afterwards.
 * GPU-allocated geometries borrow one shared buffer for attributes and indices, so CPU edits
 * refuse them and destruction leaves that buffer alone. Retired objects wait in device-tied state
 * for a frame advance.
 */
#include "engine/scene/geometry.h"

#include <fmt/format.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/api/gpu_heap.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_context.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/primitive_mesh.h"
#include "system/log.h"

namespace {

// Three 32-bit indices: triangle 5 starts at byte 60.
constexpr uint32_t kTriangleBytes = 12;
// Attribute buffers are never made empty: a geometry without vertices still binds a
// real buffer.
constexpr uint64_t kMinAttributeBytes = 16;

// The names bound with a fallback when the geometry lacks them, in binding order.
// "VTXTweenIdx" is the face label of separated meshes, which their snippets read
// from any geometry they are stitched onto.
constexpr std::array<std::string_view, 7> kOptionalAttributeNames = {
    "VTXAlbedo", "VTXUV0", "VTXUV1", "VTXCustom0", "VTXCustom1", "VTXNormals", "VTXTweenIdx"};

// Belongs to the process, not to a device. While the source is null, geometry_shared_data_buffer
// takes the GPU heap's data buffer.
struct GeometryState {
  GeometrySharedBufferSource shared_source = nullptr;
};

GeometryState& state() { return process_state<GeometryState>(); }

// "Dummy Attribute" of one device: the buffer registry goes away with the device,
// so the handle goes with the device's state and no stale id survives into the
// next device. It goes at the release of the process state too.
struct DummyAttributeState : DeviceState {
  GpuBuffer* buffer = nullptr;

  ~DummyAttributeState() override { gpu_buffer_release(buffer); }
};

// Looks without creating, so the result is null until ensure_dummy has succeeded on the current
// device.
GpuBuffer* dummy_buffer() {
  const DummyAttributeState* dummy = device_state_find<DummyAttributeState>();
  return dummy ? dummy->buffer : nullptr;
}

// Makes "Dummy Attribute" when it is missing; nothing without a device.
void ensure_dummy() {
  if (dummy_buffer()) {
    return;
  }
  GpuBuffer* buffer = gpu_buffer_create_shadowed("Dummy Attribute", kDummyAttributeSize);
  // Id 0 means the device side was not made. Keeping such a buffer would make later calls believe
  // the dummy exists, and it would not be tried again.
  if (!buffer || buffer->id == 0) {
    gpu_buffer_release(buffer);
    return;
  }
  // Made only now, after the buffer: it then goes before whatever making the buffer
  // installed for the device's shutdown.
  DummyAttributeState* dummy = device_state_tied<DummyAttributeState>();
  // With no device state to own it, nothing would release the buffer later, so it goes now.
  if (!dummy) {
    gpu_buffer_release(buffer);
    return;
  }
  dummy->buffer = buffer;
}

// Saturating product: each multiplication is tested by a division first, so an overflow gives the
// largest uint64_t and not a small wrapped size that would seem to fit. A zero factor skips the
// test, which would divide by it, and the result is 0. 12 bytes x 100 vertices x 2 cards gives
// 2400.
uint64_t checked_bytes(uint64_t a, uint64_t b, uint64_t c) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (a != 0 && b > max / a) {
    return max;
  }
  const uint64_t ab = a * b;
  if (ab != 0 && c > max / ab) {
    return max;
  }
  return ab * c;
}

// A card count below 1 counts as one card, so it can neither shrink a buffer size to nothing nor
// turn into a huge unsigned number.
uint32_t cards_of(const GeometryInformation* g) { return static_cast<uint32_t>(std::max(g->card_count, 1)); }

// Bytes of an attribute buffer for `vertices` vertices of every card.
uint64_t attribute_bytes(const GeometryInformation* g, const VertexAttribute& a, uint32_t vertices) {
  // One vertex of a 12-byte attribute on one card is raised from 12 to 16 bytes; two vertices take
  // 24. The floor also covers an attribute whose element size is 0.
  return std::max(checked_bytes(vertex_attribute_element_size(a), vertices, cards_of(g)), kMinAttributeBytes);
}

// Vertices (of one card) the attribute's buffer really holds; unlimited for an
// attribute without element size.
uint32_t attribute_room(const GeometryInformation* g, size_t i) {
  const GpuBuffer* b = i < g->buffers.size() ? g->buffers[i] : nullptr;
  if (!b || (!b->shadow && b->id == 0)) {
    return 0;  // neither a CPU copy nor a device buffer (its creation failed): holds nothing
  }
  const uint64_t per_vertex = uint64_t{vertex_attribute_element_size(g->layout[i])} * cards_of(g);
  if (per_vertex == 0) {
    return std::numeric_limits<uint32_t>::max();
  }
  // Rounds down, so a partly stored vertex does not count: 1000 bytes at 12 bytes a vertex and 2
  // cards hold 41. The limit is applied in 64 bits, before the value is narrowed.
  return static_cast<uint32_t>(std::min<uint64_t>(b->size / per_vertex, std::numeric_limits<uint32_t>::max()));
}

// Slots 0..5 by name (the first layout entry of each built-in name); 6 and 7 stay -1.
void slot_map_refresh(GeometryInformation* g) {
  // The map caches positions in the layout, so it has to be rebuilt after an attribute is added.
  // Clearing it first leaves -1 in the slots the loop does not visit; a name the layout lacks gets
  // -1 as well.
  g->slot_map.fill(-1);
  for (int32_t slot = VertexSlot::Coords; slot <= VertexSlot::BonesWeights; ++slot) {
    g->slot_map[slot] = geometry_attribute_index(g, vertex_attribute_builtin(slot).name);
  }
}

// The packed float triples of the slot's attribute, or an empty span when the
// attribute is absent, not three floats or has no CPU copy. At most `count` entries.
std::span<vec3> vec3_attribute(const GeometryInformation* g, int32_t slot, uint32_t count) {
  if (!geometry_has_attribute(g, slot)) {
    return {};
  }
  const int32_t index = g->slot_map[slot];
  const VertexAttribute& a = g->layout[index];
  const GpuBuffer* b = g->buffers[index];
  // The data is about to be viewed as vec3, so other element types or component counts are turned
  // away here: their stride would not be 12 bytes. The buffer itself is known to exist from
  // geometry_has_attribute.
  if (a.element_type != VertexElementType::Float || a.components != 3 || !b->shadow) {
    return {};
  }
  // The span may be shorter than asked when the buffer is small, so callers that need all vertices
  // compare its size with the vertex count.
  const uint64_t n = std::min<uint64_t>(b->size / sizeof(vec3), count);
  return {reinterpret_cast<vec3*>(b->shadow), static_cast<size_t>(n)};
}

// Writes the low byte first whatever the byte order of the host: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(GeometryRecordBytes& bytes, uint32_t offset, uint32_t value) {
  bytes[offset + 0] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 3] = static_cast<uint8_t>(value >> 24);
}

// The surface's indices in its CPU copy, or an empty span.
std::span<const uint32_t> surface_indices(const Surface* s) {
  if (!s || !s->index_buffer || !s->index_buffer->shadow || s->gpu_allocated) {
    return {};
  }
  // The smaller number keeps the span inside the triangles the buffer was sized for. 10 triangles
  // in a capacity of 74 give 30 indices.
  const uint32_t triangles = std::min(s->triangle_count, s->capacity);
  return {reinterpret_cast<const uint32_t*>(s->index_buffer->shadow), size_t{triangles} * 3};
}

// Reads the buffer's CPU copy back from the device when it has none. False
// (logged) when it cannot be read; true for a buffer that has its copy or no
// device side.
bool host_copy_read(GpuBuffer* b, std::vector<GpuBuffer*>* read) {
  if (!b || b->shadow || b->id == 0) {
    return true;
  }
  // At least one byte is asked for, because malloc(0) may return null and would then pass for a
  // failed allocation.
  auto* copy = static_cast<uint8_t*>(std::malloc(b->size ? b->size : 1));
  if (!copy || !gpu_buffer_read(b, 0, b->size, copy)) {
    LOG_ERROR("The CPU copy of a buffer of %llu bytes could not be read back from the device",
              static_cast<unsigned long long>(b->size));
    std::free(copy);
    return false;
  }
  b->shadow = copy;
  // The copy equals what the device holds, so there is nothing to upload. With a list given, the
  // caller learns which copies were made here and can drop them again; without one the copy stays
  // with the buffer.
  b->dirty = 0;
  if (read) {
    read->push_back(b);
  }
  return true;
}

// Every attribute and index buffer the geometry owns, in order.
template <class F>
void for_each_own_buffer(const GeometryInformation* g, F&& f) {
  // The buffers of a GPU-allocated geometry are borrowed and are skipped. Null entries are passed
  // on, so the callback has to accept them.
  if (!g || g->gpu_allocated) {
    return;
  }
  for (GpuBuffer* b : g->buffers) {
    f(b);
  }
  for (const Surface* s : g->surfaces) {
    if (s && !s->gpu_allocated) {
      f(s->index_buffer);
    }
  }
}

bool host_copies_read(const GeometryInformation* g, std::vector<GpuBuffer*>* read) {
  bool ok = true;
  // The read stands left of the &&, so one failure does not keep the remaining buffers from being
  // read.
  for_each_own_buffer(g, [&](GpuBuffer* b) { ok = host_copy_read(b, read) && ok; });
  return ok;
}

GeometryInformation* geometry_new(uint32_t surface_count) {
  auto* g = new GeometryInformation();
  // At least one surface is made even when 0 are asked for, which lets geometry_append take the
  // first surface without a test. The entries stay null until surfaces_construct runs.
  g->surfaces.resize(std::max<uint32_t>(surface_count, 1), nullptr);
  return g;
}

// The record buffer of a geometry, zero-filled: a range of a shared buffer
// (gpu_buffer_create_holding), as every geometry has one of a few hundred bytes.
GpuBuffer* info_buffer_create(const std::string& name) {
  return gpu_buffer_create_holding(name, GpuBufferKind::kStorage, kGeometryRecordSize, nullptr, 0);
}

void surfaces_construct(GeometryInformation* g) {
  // While a surface gets its name, the places after it are still null; the name search skips
  // those.
  for (Surface*& s : g->surfaces) {
    s = new Surface(g->gpu_allocated != 0);
    s->name = geometry_unique_surface_name(g, "Unnamed");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Attributes and layouts

uint32_t vertex_attribute_element_size(const VertexAttribute& a) {
  // Returns 0 when there is no usable size, and callers treat that as an attribute without a
  // stride. Three floats take 12 bytes, eight halves 16.
  if (a.components <= 0) {
    return 0;
  }
  const auto c = static_cast<uint32_t>(a.components);
  switch (a.element_type) {
    case VertexElementType::Float:
    case VertexElementType::Int:
      return c * 4;
    case VertexElementType::Half:
      return c * 2;
    case VertexElementType::Byte:
      return c;
    default:
      return 0;
  }
}

const VertexAttribute& vertex_attribute_builtin(int32_t slot) {
  // The slot number indexes this table directly, so the entries have to stay in slot order.
  static const std::array<VertexAttribute, VertexSlot::kBuiltinCount> kBuiltins = {{
      {VertexSlot::Coords, VertexElementType::Float, 3, "VTXCoords"},
      {VertexSlot::Normals, VertexElementType::Float, 3, "VTXNormals"},
      {VertexSlot::Albedo, VertexElementType::Float, 3, "VTXAlbedo"},
      {VertexSlot::UV0, VertexElementType::Float, 2, "VTXUV0"},
      {VertexSlot::UV1, VertexElementType::Float, 2, "VTXUV1"},
      {VertexSlot::BonesWeights, VertexElementType::Half, 8, "VTXBonesWeights"},
      {VertexSlot::Custom0, VertexElementType::Int, 1, "VTXCustom0"},
      {VertexSlot::Custom1, VertexElementType::Int, 1, "VTXCustom1"},
  }};
  // A slot out of range gets the first entry, so the returned reference is valid for any argument.
  if (slot < 0 || slot >= VertexSlot::kBuiltinCount) {
    return kBuiltins[0];
  }
  return kBuiltins[slot];
}

VertexLayout vertex_layout_copy(const VertexLayout& layout) { return layout; }

uint32_t geometry_grow_capacity(uint32_t n) {
  // Growth is 64 up to 1023 and half of n from 1024 on: 100 becomes 164, 2000 becomes 3000. Adding
  // elements one by one therefore reallocates rarely. The sum is made in 64 bits and capped, so a
  // large n cannot wrap to a smaller capacity.
  const uint64_t grown = uint64_t{n} + (n > 1023 ? n / 2 : 64);
  return static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
}

// ---------------------------------------------------------------------------------
// Shared buffers

GpuBuffer* geometry_dummy_attribute_buffer() { return dummy_buffer(); }

GpuBuffer* geometry_dummy_attribute_buffer_ensure() {
  ensure_dummy();
  return dummy_buffer();
}

void geometry_set_shared_buffer_source(GeometrySharedBufferSource source) { state().shared_source = source; }

GpuBuffer* geometry_shared_data_buffer() {
  GeometrySharedBufferSource source = state().shared_source;
  return source ? source() : gpu_heap_data_buffer();
}

// ---------------------------------------------------------------------------------
// Surfaces

Surface::Surface(bool gpu) : gpu_allocated(gpu ? 1 : 0) {
  // The shared buffer is only borrowed; gpu_allocated is what later keeps geometry_destroy from
  // releasing it.
  if (gpu) {
    index_buffer = geometry_shared_data_buffer();
  }
}

void surface_resize(Surface* surface, uint32_t n) {
  if (!surface) {
    return;
  }
  // Only the count is recorded here, since the index buffer is shared and not this surface's to
  // replace.
  if (surface->gpu_allocated) {
    surface->triangle_count = n;
    return;
  }
  // Buffers grow and do not shrink: a smaller n only lowers the count. Growth replaces the index
  // buffer, so pointers from surface_triangle taken before the call are stale after it.
  if (!surface->index_buffer || surface->capacity < n) {
    // The triangles it has go into the grown buffer through their CPU copy.
    host_copy_read(surface->index_buffer, nullptr);
    const uint32_t capacity = geometry_grow_capacity(n);
    GpuBuffer* grown = gpu_buffer_create_index("Surface", checked_bytes(capacity, kTriangleBytes, 1));
    // Cleared before the old contents go over, so the triangles past the old ones read as 0, 0, 0
    // and not as unset memory.
    if (grown->shadow) {
      std::memset(grown->shadow, 0, grown->size);
    }
    GpuBuffer* old = surface->index_buffer;
    if (old) {
      gpu_buffer_copy(old, grown);
      gpu_buffer_release(old);
    }
    surface->index_buffer = grown;
    // The capacity follows what was really obtained. Without a CPU copy it is 0, and
    // surface_triangle then hands out no pointer.
    surface->capacity =
        grown->shadow ? static_cast<uint32_t>(std::min<uint64_t>(capacity, grown->size / kTriangleBytes)) : 0;
    if (surface->capacity < n) {
      LOG_ERROR("Surface <%s> cannot hold %u triangles; kept at %u", surface->name.c_str(), n, surface->capacity);
      n = surface->capacity;
    }
  }
  surface->triangle_count = n;
}

bool surface_set_triangles(Surface* surface, const uint32_t* indices, uint32_t triangle_count) {
  if (!surface) {
    return false;
  }
  if (surface->gpu_allocated) {
    LOG_ERROR("Surface <%s> lives on the GPU: its triangles are not set from the CPU", surface->name.c_str());
    return false;
  }
  const uint64_t bytes = checked_bytes(triangle_count, kTriangleBytes, 1);
  // A buffer is never made empty: a surface without triangles still binds one.
  GpuBuffer* made = gpu_buffer_create_holding("Surface", GpuBufferKind::kIndex,
                                              std::max<uint64_t>(bytes, kTriangleBytes), indices, bytes);
  // The new buffer is checked before the old one is given up, so a failure leaves the surface with
  // its former triangles.
  if (!made || made->id == 0 || made->size < bytes) {
    LOG_ERROR("Surface <%s> cannot hold %u triangles", surface->name.c_str(), triangle_count);
    gpu_buffer_release(made);
    return false;
  }
  gpu_buffer_release(surface->index_buffer);
  surface->index_buffer = made;
  // There is no headroom, so the next added triangle makes the buffer grow. With 0 triangles the
  // buffer still has 12 bytes while the capacity is 0.
  surface->capacity = triangle_count;
  surface->triangle_count = triangle_count;
  return true;
}

// Returns the index of the new triangle, or the largest uint32_t on failure. Growth goes through
// surface_resize: the first triangle of an empty surface makes room for 65, so the next 64 calls
// reuse that buffer.
uint32_t surface_add_triangle(Surface* surface, uint32_t i0, uint32_t i1, uint32_t i2) {
  constexpr uint32_t kFailed = std::numeric_limits<uint32_t>::max();
  if (!surface) {
    return kFailed;
  }
  if (surface->gpu_allocated) {
    LOG_ERROR("Surface <%s> lives on the GPU: no triangle added on the CPU", surface->name.c_str());
    return kFailed;
  }
  const uint32_t index = surface->triangle_count;
  // The failure value can therefore not be a real index, and index + 1 below cannot wrap to 0.
  if (index == kFailed) {
    LOG_ERROR("Surface <%s> is full", surface->name.c_str());
    return kFailed;
  }
  surface_resize(surface, index + 1);
  uint32_t* t = surface_triangle(surface, index);
  // surface_resize keeps fewer triangles when memory runs short, so the count tells whether the
  // new slot exists.
  if (surface->triangle_count != index + 1 || !t) {
    return kFailed;
  }
  t[0] = i0;
  t[1] = i1;
  t[2] = i2;
  surface->index_buffer->dirty = 1;
  return index;
}

// The limit is the capacity and not the count, so slots reserved ahead can be reached too. Writing
// through the pointer does not mark the buffer dirty; the caller has to do that.
uint32_t* surface_triangle(Surface* surface, uint32_t i) {
  if (!surface || surface->gpu_allocated || !surface->index_buffer || !surface->index_buffer->shadow ||
      i >= surface->capacity) {
    return nullptr;
  }
  return reinterpret_cast<uint32_t*>(surface->index_buffer->shadow + uint64_t{i} * kTriangleBytes);
}

uint64_t geometry_triangle_count(const GeometryInformation* geometry) {
  uint64_t total = 0;
  if (geometry) {
    for (const Surface* s : geometry->surfaces) {
      total += s ? s->triangle_count : 0;
    }
  }
  return total;
}

// Returns the name itself while it is free, else the name with a number. With "A" and "A (2)"
// present one name starts with "A (", so the count is 1 and the first try is "A (3)".
std::string geometry_unique_surface_name(const GeometryInformation* geometry, std::string_view name) {
  auto taken = [&](std::string_view candidate) {
    for (const Surface* s : geometry->surfaces) {
      if (s && s->name == candidate) {
        return true;
      }
    }
    return false;
  };
  // The null test has to come first, because the look-up reads the surface list.
  if (!geometry || !taken(name)) {
    return std::string(name);
  }
  // The prefix is cut like a 1025-byte text buffer would cut it.
  std::string prefix = std::string(name) + " (";
  if (prefix.size() > 1024) {
    prefix.resize(1024);
  }
  uint64_t c = 0;
  for (const Surface* s : geometry->surfaces) {
    if (s && s->name.compare(0, prefix.size(), prefix) == 0) {
      ++c;
    }
  }
  uint64_t number = c + 2;
  std::string result = fmt::format("{0} ({1})", name, number);
  // "A" and "A (3)" give c = 1 and so "A (3)" again: count on until it is free.
  while (taken(result)) {
    result = fmt::format("{0} ({1})", name, ++number);
  }
  return result;
}

// ---------------------------------------------------------------------------------
// Creation

void geometry_add_attribute(GeometryInformation* geometry, const VertexAttribute& attribute) {
  if (!geometry) {
    return;
  }
  // Made along with the attributes because geometry_attribute_buffer only looks the dummy up and
  // cannot create it.
  ensure_dummy();
  GpuBuffer* buffer = nullptr;
  if (geometry->gpu_allocated) {
    buffer = geometry_shared_data_buffer();
    if (!buffer) {
      LOG_ERROR("No shared data buffer for the GPU-allocated attribute <%s>", attribute.name.c_str());
    }
  } else {
    // Sized for the capacity (the vertex count at creation), so an attribute added
    // to a grown geometry holds every vertex the others hold.
    const uint32_t vertices = std::max(geometry->capacity, geometry->vertex_count);
    buffer = gpu_buffer_create_shadowed(fmt::format("{0} {1} Cards", attribute.name, geometry->card_count),
                                        attribute_bytes(geometry, attribute, vertices));
  }
  geometry->layout.push_back(attribute);
  // Layout and buffers are parallel lists. Padding to one less than the layout puts the new buffer
  // at the index of its attribute even if the list had fallen behind.
  geometry->buffers.resize(geometry->layout.size() - 1, nullptr);
  geometry->buffers.push_back(buffer);
  slot_map_refresh(geometry);
  if (buffer && !geometry->gpu_allocated) {
    const uint32_t room = attribute_room(geometry, geometry->buffers.size() - 1);
    // The capacity is shared by all attributes, so the one with the least room sets it.
    // geometry_create relies on this to notice a buffer that came out too small.
    if (room < geometry->capacity) {
      LOG_ERROR("Attribute <%s> holds %u of %u vertices", attribute.name.c_str(), room, geometry->capacity);
      geometry->capacity = room;
    }
  }
}

void geometry_add_attribute_holding(GeometryInformation* geometry, const VertexAttribute& attribute, const void* data,
                                    uint64_t bytes) {
  if (!geometry) {
    return;
  }
  // An attribute here would have to point at the shared buffer, which this function must not fill.
  if (geometry->gpu_allocated) {
    LOG_ERROR("Attribute <%s> not added: a GPU-allocated geometry holds no data of its own", attribute.name.c_str());
    return;
  }
  ensure_dummy();
  const uint32_t vertices = std::max(geometry->capacity, geometry->vertex_count);
  GpuBuffer* buffer =
      gpu_buffer_create_holding(fmt::format("{0} {1} Cards", attribute.name, geometry->card_count),
                                GpuBufferKind::kStorage, attribute_bytes(geometry, attribute, vertices), data, bytes);
  geometry->layout.push_back(attribute);
  geometry->buffers.resize(geometry->layout.size() - 1, nullptr);
  geometry->buffers.push_back(buffer);
  slot_map_refresh(geometry);
  // A buffer that could not be made counts as room for 0 vertices, so the capacity of the whole
  // geometry falls to 0 and the caller can see the failure there.
  const uint32_t room = attribute_room(geometry, geometry->buffers.size() - 1);
  if (room < geometry->capacity) {
    LOG_ERROR("Attribute <%s> holds %u of %u vertices", attribute.name.c_str(), room, geometry->capacity);
    geometry->capacity = room;
  }
}

// Makes room for n vertices in all attributes and returns the capacity reached, which can be below
// n; callers compare the two. When it grows, the attribute buffers are replaced, so buffer and
// data pointers taken earlier are stale.
uint32_t geometry_reserve(GeometryInformation* geometry, uint32_t n) {
  if (!geometry) {
    return 0;
  }
  if (geometry->capacity >= n) {
    return geometry->capacity;
  }
  if (geometry->gpu_allocated) {
    LOG_ERROR("A GPU-allocated geometry does not grow on the CPU (%u vertices asked)", n);
    return geometry->capacity;
  }
  const uint32_t capacity = geometry_grow_capacity(n);
  geometry->buffers.resize(geometry->layout.size(), nullptr);
  // Starts at the wanted capacity and drops to the room of the smallest buffer, so no attribute is
  // credited with vertices it cannot store.
  uint32_t held = capacity;
  for (size_t i = 0; i < geometry->layout.size(); ++i) {
    const VertexAttribute& a = geometry->layout[i];
    // Every card is kept: a multi-card geometry's buffers stay card count x capacity.
    GpuBuffer* grown =
        gpu_buffer_create_shadowed(fmt::format("Attribute:{0}", a.name), attribute_bytes(geometry, a, capacity));
    GpuBuffer* old = geometry->buffers[i];
    if (old) {
      host_copy_read(old, nullptr);  // the contents go over through the CPU copies
      gpu_buffer_copy(old, grown);
      // The old buffer goes only after its contents were copied over.
      gpu_buffer_release(old);
    }
    geometry->buffers[i] = grown;
    held = std::min(held, attribute_room(geometry, i));
  }
  geometry->capacity = held;
  if (held < n) {
    LOG_ERROR("Geometry attributes cannot hold %u vertices; capacity %u", n, held);
  }
  return geometry->capacity;
}

GeometryInformation* geometry_create(int32_t vertex_count, int32_t card_count, int32_t reserved_value,
                                     uint32_t surface_count, const VertexLayout& layout) {
  if (vertex_count < 0 || card_count < 1) {
    LOG_ERROR("Geometry of %d vertices and %d cards not created", vertex_count, card_count);
    return nullptr;
  }
  if (surface_count > kGeometryMaxSurfaces) {
    LOG_ERROR("Geometry with %u surfaces not created: its GPU record holds %u", surface_count, kGeometryMaxSurfaces);
    return nullptr;
  }
  GeometryInformation* g = geometry_new(surface_count);
  g->vertex_count = static_cast<uint32_t>(vertex_count);
  g->card_count = card_count;
  g->reserved_value = reserved_value;
  // Set before the attributes are added, as their buffers are sized from it and may lower it.
  g->capacity = g->vertex_count;
  for (const VertexAttribute& a : layout) {
    geometry_add_attribute(g, a);
  }
  // Does nothing when all attributes got their room. If one lowered the capacity, this tries once
  // more with larger buffers before the check below gives up.
  geometry_reserve(g, g->vertex_count);
  surfaces_construct(g);
  g->info_buffer = info_buffer_create("GeometryInformation");
  // Checked only when surfaces and record exist, so geometry_destroy can take the whole geometry
  // down in one call.
  if (g->capacity < g->vertex_count) {
    LOG_ERROR("Geometry of %u vertices not created: its attribute buffers hold %u", g->vertex_count, g->capacity);
    geometry_destroy(g);
    return nullptr;
  }
  return g;
}

GeometryInformation* geometry_create_gpu(uint32_t surface_count, const VertexLayout& layout) {
  if (surface_count > kGeometryMaxSurfaces) {
    LOG_ERROR("GPU geometry with %u surfaces not created: its GPU record holds %u", surface_count,
              kGeometryMaxSurfaces);
    return nullptr;
  }
  if (!geometry_shared_data_buffer()) {
    LOG_ERROR("GPU geometry not created: no shared data buffer of the GPU-side allocator");
    return nullptr;
  }
  GeometryInformation* g = geometry_new(surface_count);
  // Has to be set before attributes and surfaces are made: both read it to decide between the
  // shared buffer and one of their own.
  g->gpu_allocated = 1;
  for (const VertexAttribute& a : layout) {
    geometry_add_attribute(g, a);
  }
  surfaces_construct(g);
  g->info_buffer = info_buffer_create("GeometryInformation (GPUAllocated)");
  return g;
}

GeometryInformation* geometry_clone(const GeometryInformation* source) {
  if (!source) {
    return nullptr;
  }
  if (source->gpu_allocated) {
    LOG_ERROR("A GPU-allocated geometry has no buffers of its own to clone");
    return nullptr;
  }
  // Copies read back for the clone are dropped when this goes out of scope, so a const source
  // keeps its former state.
  const GeometryHostRead source_copies(source);
  // Created for the vertices in use, so the spare capacity of a grown source is not carried over.
  GeometryInformation* g =
      geometry_create(static_cast<int32_t>(std::min<uint32_t>(source->vertex_count, INT32_MAX)), source->card_count,
                      source->reserved_value, static_cast<uint32_t>(source->surfaces.size()), source->layout);
  if (!g) {
    return nullptr;
  }
  for (size_t i = 0; i < source->buffers.size() && i < g->buffers.size(); ++i) {
    GpuBuffer* from = source->buffers[i];
    GpuBuffer* to = g->buffers[i];
    if (!from || !to) {
      continue;
    }
    // A source whose GPU copy is current is copied on the GPU as well (the copy is
    // then current too); a dirty one goes through the CPU copies and is uploaded.
    if (!from->dirty && from->id != 0 && to->id != 0) {
      to->dirty = 0;
    }
    gpu_buffer_copy(from, to);
  }
  for (size_t s = 0; s < source->surfaces.size() && s < g->surfaces.size(); ++s) {
    const Surface* from = source->surfaces[s];
    Surface* to = g->surfaces[s];
    // A new surface of this kind has no index buffer yet. The resize makes one and sets the count
    // before the contents are copied.
    surface_resize(to, from->triangle_count);
    if (from->index_buffer && to->index_buffer) {
      // Index buffers cannot be copy sources on the GPU: the CPU copy is authoritative.
      to->index_buffer->dirty = 1;
      gpu_buffer_copy(from->index_buffer, to->index_buffer);
    }
  }
  return g;
}

void geometry_destroy(GeometryInformation* geometry) {
  if (!geometry) {
    return;
  }
  // Attribute buffers of a GPU-allocated geometry belong to the shared allocator; releasing them
  // here would pull them away from other geometries.
  if (!geometry->gpu_allocated) {
    for (GpuBuffer* b : geometry->buffers) {
      gpu_buffer_release(b);
    }
  }
  for (Surface* s : geometry->surfaces) {
    if (s && !s->gpu_allocated) {
      gpu_buffer_release(s->index_buffer);
    }
    delete s;
  }
  // The record buffer is the geometry's own in both cases, so its release does not depend on
  // gpu_allocated.
  gpu_buffer_release(geometry->info_buffer);
  delete geometry;
}

// ---------------------------------------------------------------------------------
// Look-ups

bool geometry_has_attribute(const GeometryInformation* geometry, int32_t slot) {
  // True means that the slot is in the layout and has a buffer as well, so callers may index
  // slot_map and buffers without further tests.
  if (!geometry || slot < 0 || slot >= VertexSlot::kBuiltinCount) {
    return false;
  }
  const int32_t index = geometry->slot_map[slot];
  return index >= 0 && static_cast<size_t>(index) < geometry->buffers.size() && geometry->buffers[index] != nullptr;
}

bool geometry_has_attribute_id(const GeometryInformation* geometry, int32_t id) {
  if (!geometry) {
    return false;
  }
  return std::any_of(geometry->layout.begin(), geometry->layout.end(),
                     [id](const VertexAttribute& a) { return a.id == id; });
}

int32_t geometry_attribute_index(const GeometryInformation* geometry, std::string_view name) {
  if (!geometry) {
    return -1;
  }
  // The first match wins, so a second attribute of the same name is not reached by name or slot.
  for (size_t i = 0; i < geometry->layout.size(); ++i) {
    if (geometry->layout[i].name == name) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

GpuBuffer* geometry_find_attribute(const GeometryInformation* geometry, std::string_view name) {
  const int32_t index = geometry_attribute_index(geometry, name);
  if (index < 0 || static_cast<size_t>(index) >= geometry->buffers.size()) {
    return nullptr;
  }
  return geometry->buffers[index];
}

uint8_t* geometry_attribute_data(GeometryInformation* geometry, int32_t slot, uint32_t element) {
  if (!geometry_has_attribute(geometry, slot)) {
    LOG_ERROR("Geometry has no attribute in slot %d", slot);
    return nullptr;
  }
  const int32_t index = geometry->slot_map[slot];
  GpuBuffer* b = geometry->buffers[index];
  if (!b->shadow) {
    LOG_ERROR("Attribute <%s> has no CPU copy", geometry->layout[index].name.c_str());
    return nullptr;
  }
  const uint32_t size = vertex_attribute_element_size(geometry->layout[index]);
  // Without an element size there is no stride to step by: the start of the buffer is returned
  // whatever element was asked for.
  if (size == 0) {
    return b->shadow;
  }
  const uint64_t offset = uint64_t{element} * size;
  // The whole element has to fit: element 3 of a 12-byte attribute needs 48 bytes. The buffer size
  // is the limit, not the vertex count, so reserved vertices can be addressed too.
  if (offset + size > b->size) {
    LOG_ERROR("Element %u of attribute <%s> lies past its buffer of %llu bytes", element,
              geometry->layout[index].name.c_str(), static_cast<unsigned long long>(b->size));
    return nullptr;
  }
  return b->shadow + offset;
}

uint8_t* geometry_uv0_data(GeometryInformation* geometry, uint32_t element) {
  return geometry_attribute_data(geometry, VertexSlot::UV0, element);
}

GpuBuffer* geometry_attribute_buffer(const GeometryInformation* geometry, std::string_view name) {
  if (!geometry) {
    return nullptr;
  }
  // Tested before the attributes, so one that carries this name cannot hide the record.
  if (name == "GeometryInformationBuffer") {
    return geometry->info_buffer;
  }
  if (GpuBuffer* own = geometry_find_attribute(geometry, name)) {
    return own;
  }
  if (std::find(kOptionalAttributeNames.begin(), kOptionalAttributeNames.end(), name) !=
      kOptionalAttributeNames.end()) {
    return geometry->gpu_allocated ? geometry_shared_data_buffer() : geometry_dummy_attribute_buffer();
  }
  return nullptr;
}

std::vector<std::pair<std::string, GpuBuffer*>> geometry_named_buffers(const GeometryInformation* geometry) {
  std::vector<std::pair<std::string, GpuBuffer*>> named;
  if (!geometry) {
    return named;
  }
  // The seven optional names come first in fixed order, then the other attributes once each, and
  // the record last. A layout of positions and normals gives 9 entries: 7, the positions and the
  // record. A buffer in the list can be null.
  for (std::string_view name : kOptionalAttributeNames) {
    named.emplace_back(std::string(name), geometry_attribute_buffer(geometry, name));
  }
  for (size_t i = 0; i < geometry->layout.size(); ++i) {
    const std::string& name = geometry->layout[i].name;
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == named.end()) {
      named.emplace_back(name, geometry_find_attribute(geometry, name));
    }
  }
  named.emplace_back("GeometryInformationBuffer", geometry->info_buffer);
  return named;
}

// ---------------------------------------------------------------------------------
// Data operations

void geometry_compute_bounds(const GeometryInformation* geometry, Bounds* out) {
  // On this and the next early return the output keeps its former value. Positions are not read
  // back from the device here, so a buffer without a CPU copy leaves the bounds unchanged too.
  if (!geometry || !out || geometry->vertex_count == 0) {
    return;
  }
  const std::span<vec3> positions = vec3_attribute(geometry, VertexSlot::Coords, geometry->vertex_count);
  if (positions.empty()) {
    return;
  }
  bounds_from_points(&positions[0].x, positions.size(), out);
}

void geometry_rebuild_normals(GeometryInformation* geometry) {
  if (!geometry_has_attribute(geometry, VertexSlot::Normals)) {
    return;
  }
  // No list is passed, so the copies stay: the normals are about to be written into one and need
  // it until the upload.
  host_copies_read(geometry, nullptr);
  const std::span<vec3> normals = vec3_attribute(geometry, VertexSlot::Normals, geometry->vertex_count);
  const std::span<vec3> positions = vec3_attribute(geometry, VertexSlot::Coords, geometry->vertex_count);
  if (normals.size() < geometry->vertex_count || positions.size() < geometry->vertex_count) {
    LOG_ERROR("Normals not rebuilt: positions and normals must be three floats with a CPU copy of %u vertices",
              geometry->vertex_count);
    return;
  }
  std::vector<std::span<const uint32_t>> lists;
  lists.reserve(geometry->surfaces.size());
  for (const Surface* s : geometry->surfaces) {
    // A surface without readable indices adds an empty list and so contributes nothing to the
    // normals.
    lists.push_back(surface_indices(s));
  }
  normals_rebuild(positions, lists, normals);
  geometry->buffers[geometry->slot_map[VertexSlot::Normals]]->dirty = 1;
}

void geometry_append(GeometryInformation* destination, const GeometryInformation* source) {
  if (!destination || !source) {
    return;
  }
  if (destination->gpu_allocated || source->gpu_allocated) {
    LOG_ERROR("Append refused: GPU-allocated geometry has no CPU copies");
    return;
  }
  // The destination is read first and keeps its copies, since they are edited below. When a
  // geometry is appended to itself, the source reader then finds the copies in place, lists
  // nothing and frees none of them at the end.
  host_copies_read(destination, nullptr);
  const GeometryHostRead source_copies(source);
  // Source attribute -> destination attribute of the same name with a buffer. The
  // source data are taken first, so a geometry can be appended to itself.
  struct Mapped {
    size_t to;
    uint32_t from_size;
    std::vector<uint8_t> data;
  };
  std::vector<Mapped> mapped;
  const uint32_t count = source->vertex_count;
  for (size_t i = 0; i < source->layout.size() && i < source->buffers.size(); ++i) {
    const GpuBuffer* from = source->buffers[i];
    const int32_t j = geometry_attribute_index(destination, source->layout[i].name);
    if (!from || j < 0 || static_cast<size_t>(j) >= destination->buffers.size() || !destination->buffers[j]) {
      continue;
    }
    Mapped m{static_cast<size_t>(j), vertex_attribute_element_size(source->layout[i]), {}};
    // Takes the vertices of one card, and less when the buffer is shorter or has no CPU copy.
    const uint64_t bytes = std::min<uint64_t>(uint64_t{m.from_size} * count, from->shadow ? from->size : 0);
    m.data.assign(from->shadow, from->shadow + bytes);
    mapped.push_back(std::move(m));
  }
  // Only the first surface of the source is taken, and it goes into the first surface of the
  // destination. The indices are copied because the resize below may replace the very buffer they
  // lie in.
  const std::span<const uint32_t> source_triangles = surface_indices(source->surfaces.front());
  const std::vector<uint32_t> triangles(source_triangles.begin(), source_triangles.end());

  // Taken before vertices are added, as appended triangles are shifted by it: with 100 vertices
  // present, source index 2 becomes 102.
  const uint32_t base = destination->vertex_count;
  for (uint32_t v = 0; v < count; ++v) {
    // Asks for one more vertex each time; the growth steps of geometry_reserve keep reallocation
    // rare.
    if (geometry_reserve(destination, destination->vertex_count + 1) < destination->vertex_count + 1) {
      LOG_ERROR("Append stopped after %u of %u vertices: the destination is full", v, count);
      break;
    }
    const uint32_t index = destination->vertex_count++;
    for (const Mapped& m : mapped) {
      // Looked up anew for each vertex, because the reserve above may have replaced the buffer.
      GpuBuffer* to = destination->buffers[m.to];
      const uint32_t to_size = vertex_attribute_element_size(destination->layout[m.to]);
      // The smaller element size: a same-named attribute of another shape never
      // writes past its element.
      const uint32_t n = std::min(m.from_size, to_size);
      const uint64_t from_offset = uint64_t{v} * m.from_size;
      const uint64_t to_offset = uint64_t{index} * to_size;
      if (n == 0 || !to->shadow || from_offset + n > m.data.size() || to_offset + n > to->size) {
        continue;
      }
      std::memcpy(to->shadow + to_offset, m.data.data() + from_offset, n);
    }
  }
  Surface* first = destination->surfaces.front();
  const uint32_t old_triangles = first->triangle_count;
  const uint32_t added = static_cast<uint32_t>(triangles.size() / 3);
  surface_resize(first, old_triangles + added);
  // Bounded by the count the surface ended up with, since surface_resize may have kept fewer
  // triangles than asked.
  for (uint32_t t = 0; old_triangles + t < first->triangle_count && t < added; ++t) {
    uint32_t* out = surface_triangle(first, old_triangles + t);
    for (int k = 0; k < 3; ++k) {
      out[k] = triangles[size_t{t} * 3 + k] + base;
    }
  }
  if (first->index_buffer && added > 0) {
    first->index_buffer->dirty = 1;
  }
  for (const Mapped& m : mapped) {
    destination->buffers[m.to]->dirty = 1;
  }
}

bool geometry_record_build(const GeometryInformation* geometry, GeometryRecordBytes* out) {
  if (!geometry || !out) {
    return false;
  }
  if (geometry->surfaces.size() > kGeometryMaxSurfaces) {
    LOG_ERROR("Geometry record not written: %zu surfaces, the record holds %u", geometry->surfaces.size(),
              kGeometryMaxSurfaces);
    return false;
  }
  // Built in a zeroed local array and copied out at the end, so the output is untouched on failure
  // and fields not written are 0.
  GeometryRecordBytes bytes{};
  put_u32(bytes, 0, geometry->vertex_count);
  put_u32(bytes, 4, static_cast<uint32_t>(geometry->surfaces.size()));
  uint32_t mask = 0;
  for (const VertexAttribute& a : geometry->layout) {
    // One bit per attribute id, taken modulo 32 to keep the shift in range: ids 0 and 1 give a
    // mask of 3.
    mask |= 1u << (static_cast<uint32_t>(a.id) % 32);
  }
  put_u32(bytes, 8, mask);
  put_u32(bytes, 12, static_cast<uint32_t>(geometry->card_count));
  for (int32_t slot = 0; slot < VertexSlot::kBuiltinCount; ++slot) {
    const int32_t index = geometry->slot_map[slot];
    if (index < 0 || static_cast<size_t>(index) >= geometry->layout.size()) {
      continue;
    }
    // A built-in slot takes 16 bytes, so slot 2 starts 32 bytes into the table. The second word is
    // the element size in 4-byte units: 12 bytes give 3. Slots the layout lacks stay zero.
    const uint32_t offset = kGeometryRecordSlotsOffset + 16 * static_cast<uint32_t>(slot);
    put_u32(bytes, offset, 0);
    put_u32(bytes, offset + 4, vertex_attribute_element_size(geometry->layout[index]) / 4);
  }
  for (size_t s = 0; s < geometry->surfaces.size(); ++s) {
    const Surface* surface = geometry->surfaces[s];
    // The surface limit tested at the top keeps these writes inside the record.
    put_u32(bytes, kGeometryRecordTrianglesOffset + 4 * static_cast<uint32_t>(s),
            surface ? surface->triangle_count : 0);
  }
  *out = bytes;
  return true;
}

namespace {

// Sends dirty attributes, then dirty indices, then the record, all through one recording. The
// record is rebuilt on each call without a dirty flag, because counts can change while no buffer
// does.
void upload_dirty(GeometryInformation* geometry, bool record_unread) {
  if (!geometry) {
    return;
  }
  GpuRecording rec{};
  bool recording = false;
  auto upload_from_start = [&](GpuBuffer* b, const void* data, uint64_t size) {
    if (!b || b->id == 0) {
      return;  // its creation failed and was logged
    }
    // The recording is opened by the first buffer that needs it, so a call with nothing to send
    // opens none.
    if (!recording) {
      rec = grdRecordingBegin();
      recording = true;
    }
    if (rec.cmd != VK_NULL_HANDLE) {
      gpubufferUpdateRange(rec, b, 0, size, data);
    }
  };
  if (geometry->vertex_count > 0 && !geometry->gpu_allocated) {
    for (GpuBuffer* b : geometry->buffers) {
      if (b && b->shadow && b->dirty) {
        upload_from_start(b, b->shadow, b->size);
      }
      if (b) {
        b->dirty = 0;
      }
    }
  }
  for (Surface* s : geometry->surfaces) {
    if (!s || s->gpu_allocated || s->triangle_count == 0 || !s->index_buffer) {
      continue;
    }
    if (s->index_buffer->dirty && s->index_buffer->shadow) {
      // The triangles in use: the rest of a buffer grown ahead of its triangles is
      // never drawn, and uploading it would cost a staging copy of it.
      const uint64_t used = std::min<uint64_t>(uint64_t{std::min(s->triangle_count, s->capacity)} * kTriangleBytes,
                                               s->index_buffer->size);
      upload_from_start(s->index_buffer, s->index_buffer->shadow, used);
    }
    s->index_buffer->dirty = 0;
  }
  // With gpu_owned_info set the record is left as it is on the device, so counts held there are
  // not overwritten by the CPU's.
  if (!geometry->gpu_owned_info) {
    GeometryRecordBytes record;
    // With record_unread the direct write is tried first, and the recorded upload runs only if
    // that write is refused. This order avoids opening a recording just for the record.
    if (geometry_record_build(geometry, &record) &&
        !(record_unread && gpu_buffer_write_unread(geometry->info_buffer, 0, record.size(), record.data()))) {
      upload_from_start(geometry->info_buffer, record.data(), record.size());
    }
  }
  if (recording && rec.cmd != VK_NULL_HANDLE) {
    grdRecordingEnd(rec);
  }
}

}  // namespace

void geometry_upload_dirty(GeometryInformation* geometry) { upload_dirty(geometry, false); }

// For a geometry whose record the device is not reading yet; one already in use goes through
// geometry_upload_dirty.
void geometry_upload_new(GeometryInformation* geometry) { upload_dirty(geometry, true); }

// ---------------------------------------------------------------------------------
// CPU copies of device-only data

bool geometry_host_copies_read(const GeometryInformation* geometry) { return host_copies_read(geometry, nullptr); }

// Remembers only the copies it had to make, so copies that existed before stay when the reader
// goes. The geometry must keep its buffers for as long as the reader lives, since the destructor
// visits them.
GeometryHostRead::GeometryHostRead(const GeometryInformation* geometry) { ok_ = host_copies_read(geometry, &read_); }

GeometryHostRead::~GeometryHostRead() {
  for (GpuBuffer* b : read_) {
    // A copy written meanwhile is newer than the device's: it stays until uploaded.
    if (!b->dirty) {
      std::free(b->shadow);
      b->shadow = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------------
// Objects

Object* object_create(GeometryInformation* geometry) {
  auto* object = new Object();
  object->geometry = geometry;
  // The geometry is borrowed: object_destroy_with_geometry deletes such an object and leaves the
  // geometry to its owner. A null geometry gives an object with default bounds.
  object->owns_geometry = 0;
  geometry_compute_bounds(geometry, &object->bounds);
  return object;
}

namespace {

using RetiredEntries = std::vector<std::pair<Object*, GeometryInformation*>>;

void destroy_retired(RetiredEntries entries) {
  for (auto& [object, geometry] : entries) {
    geometry_destroy(geometry);
    delete object;
  }
}

// Objects waiting for the device's next frame advance. What still waits when the
// device goes, or at the release of the process state, is destroyed then: their
// buffers are this device's, and no later device may see them.
struct RetiredObjects : DeviceState {
  RetiredEntries entries;

  ~RetiredObjects() override { destroy_retired(std::move(entries)); }
};

// Marks the device whose frame advance empties RetiredObjects: the hook is
// installed once per device and goes with its context.
struct RetiredObjectsHook : DeviceState {};

void retired_objects_destroy() {
  if (RetiredObjects* r = device_state_find<RetiredObjects>()) {
    // The list is taken out before anything is destroyed, so the entries go once and the state is
    // left with an empty list for the next frame.
    destroy_retired(std::exchange(r->entries, {}));
  }
}

}  // namespace

// Takes over both pointers, and the geometry is destroyed whatever owns_geometry says. Either may
// be null.
void object_destroy_after_frame(Object* object, GeometryInformation* geometry) {
  if (!object && !geometry) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  RetiredObjects* r = ctx.vk_device() != VK_NULL_HANDLE ? device_state_tied<RetiredObjects>() : nullptr;
  if (!r) {
    // No frames advance without a device (nor while its state is being destroyed).
    geometry_destroy(geometry);
    delete object;
    return;
  }
  // The marker state is created on the first retirement for a device, and only then is the hook
  // added. Later objects find the marker, so 50 retirements still leave one hook.
  if (!device_state_find<RetiredObjectsHook>() && device_state<RetiredObjectsHook>()) {
    ctx.advance_hooks_after_reset.emplace_back(retired_objects_destroy);
  }
  r->entries.emplace_back(object, geometry);
}

void object_destroy_with_geometry(Object* object) {
  if (!object) {
    return;
  }
  // The flag decides: a borrowed geometry may be in use by other objects.
  if (object->owns_geometry) {
    geometry_destroy(object->geometry);
  }
  delete object;
}

std::size_t object_pending_destruction_count() {
  const RetiredObjects* r = device_state_find<RetiredObjects>();
  return r ? r->entries.size() : 0;
}

Object* object_create_with_geometry(int32_t vertex_count, uint32_t surface_count, const VertexLayout& layout) {
  GeometryInformation* geometry = geometry_create(vertex_count, 1, 1024, surface_count, layout);
  if (!geometry) {
    return nullptr;
  }
  auto* object = new Object();
  object->geometry = geometry;
  // The geometry was made here for this object, so it is marked as owned. The bounds stay at their
  // defaults because the vertices have not been filled in yet.
  object->owns_geometry = 1;
  return object;
}

// Simplifies each surface separately, gathers the vertices still in use into a new compact
// geometry and uploads it. Null is returned for bad input and also when the result stays too far
// above the requested ratio.
Object* object_simplify(const Object* object, float ratio, float target_error) {
  if (!object || !object->geometry) {
    return nullptr;
  }
  const GeometryInformation* g = object->geometry;
  if (g->gpu_allocated) {
    LOG_ERROR("Object <%s>: a GPU-allocated geometry cannot be simplified on the CPU", object->name.c_str());
    return nullptr;
  }
  const GeometryHostRead copies(g);
  const uint32_t vertex_count = g->vertex_count;
  const std::span<vec3> positions = vec3_attribute(g, VertexSlot::Coords, vertex_count);
  if (positions.size() < vertex_count) {
    LOG_ERROR("Object <%s>: no readable positions for %u vertices, not simplified", object->name.c_str(), vertex_count);
    return nullptr;
  }
  // With several surfaces the open borders are locked, because each one is simplified without
  // knowledge of its neighbours and moved borders would open gaps between them.
  const unsigned options = g->surfaces.size() > 1 ? meshopt_SimplifyLockBorder : 0;

  struct Simplified {
    std::vector<uint32_t> indices;
    std::vector<uint32_t> used;  // vertices in order of first use
  };
  std::vector<Simplified> results(g->surfaces.size());
  uint64_t input_total = 0;
  uint64_t output_total = 0;
  std::vector<uint32_t> local(vertex_count, UINT32_MAX);
  for (size_t s = 0; s < g->surfaces.size(); ++s) {
    const std::span<const uint32_t> in = surface_indices(g->surfaces[s]);
    // Checked before the library or the local table uses the indices, as either would read past
    // the vertices. It also means that a non-empty list implies at least one position below.
    for (uint32_t index : in) {
      if (index >= vertex_count) {
        LOG_ERROR("Object <%s>: surface %zu names vertex %u of %u, not simplified", object->name.c_str(), s, index,
                  vertex_count);
        return nullptr;
      }
    }
    const uint64_t t = in.size();
    // The target counts indices and not triangles: 3000 indices at ratio 0.5 ask for 1500.
    const auto target = static_cast<uint64_t>(static_cast<float>(t) * ratio);
    Simplified& r = results[s];
    r.indices.resize(in.size());
    if (!in.empty()) {
      const size_t n = meshopt_simplify(r.indices.data(), in.data(), in.size(), &positions[0].x, vertex_count,
                                        sizeof(vec3), target, target_error, options, nullptr);
      r.indices.resize(n);
    }
    // Reset for each surface, so a vertex shared by two surfaces is listed in both. Indices 7, 3,
    // 7, 9 give the used list 7, 3, 9.
    std::fill(local.begin(), local.end(), UINT32_MAX);
    for (uint32_t index : r.indices) {
      if (local[index] == UINT32_MAX) {
        local[index] = static_cast<uint32_t>(r.used.size());
        r.used.push_back(index);
      }
    }
    input_total += t;
    output_total += r.indices.size();
  }
  // Allows 10 percent over the target: 3000 indices at ratio 0.5 are given up above 1650. This can
  // happen when the error limit or locked borders stop the simplifier early.
  if (static_cast<double>(output_total) > static_cast<double>(input_total) * ratio * 1.1) {
    return nullptr;
  }
  // Vertex map: surface s takes the slots after the vertices of the surfaces before
  // it; a vertex shared with a later surface ends up in the later one's slot.
  std::vector<uint32_t> map(vertex_count, UINT32_MAX);
  uint64_t new_vertex_count = 0;
  for (const Simplified& r : results) {
    for (size_t k = 0; k < r.used.size(); ++k) {
      // If the first surface uses 3 vertices, those of the second start at slot 3.
      map[r.used[k]] = static_cast<uint32_t>(new_vertex_count + k);
    }
    new_vertex_count += r.used.size();
  }
  // geometry_create takes a signed 32-bit count, so a larger total has to be refused before the
  // cast.
  if (new_vertex_count > static_cast<uint64_t>(INT32_MAX)) {
    LOG_ERROR("Object <%s>: simplified copy too large", object->name.c_str());
    return nullptr;
  }
  // Made with one card, so of a source with several cards only the first is carried over.
  GeometryInformation* copy = geometry_create(static_cast<int32_t>(new_vertex_count), 1, 1024,
                                              static_cast<uint32_t>(g->surfaces.size()), g->layout);
  if (!copy) {
    return nullptr;
  }
  for (size_t i = 0; i < g->layout.size() && i < copy->buffers.size(); ++i) {
    const GpuBuffer* from = i < g->buffers.size() ? g->buffers[i] : nullptr;
    GpuBuffer* to = copy->buffers[i];
    const int32_t first = geometry_attribute_index(g, g->layout[i].name);
    const uint32_t size = vertex_attribute_element_size(g->layout[first]);
    // An attribute that cannot be copied whole is skipped, and the copy keeps the buffer it was
    // created with.
    if (!from || !to || !from->shadow || !to->shadow || size == 0 || uint64_t{size} * vertex_count > from->size ||
        uint64_t{size} * new_vertex_count > to->size) {
      continue;
    }
    if (size <= 256 && new_vertex_count <= vertex_count) {
      meshopt_remapVertexBuffer(to->shadow, from->shadow, vertex_count, size, map.data());
    } else {
      // Beyond what the library takes: elements above 256 bytes, or more new slots
      // than input vertices (surfaces sharing vertices get a slot each).
      for (uint32_t v = 0; v < vertex_count; ++v) {
        if (map[v] != UINT32_MAX) {
          std::memcpy(to->shadow + uint64_t{map[v]} * size, from->shadow + uint64_t{v} * size, size);
        }
      }
    }
    to->dirty = 1;
  }
  for (size_t s = 0; s < results.size(); ++s) {
    Surface* surface = copy->surfaces[s];
    const std::vector<uint32_t>& indices = results[s].indices;
    surface_resize(surface, static_cast<uint32_t>(indices.size() / 3));
    for (uint32_t t = 0; t < surface->triangle_count; ++t) {
      uint32_t* out = surface_triangle(surface, t);
      for (int k = 0; k < 3; ++k) {
        // The simplified lists still hold source vertex numbers; the map turns them into slots of
        // the copy.
        out[k] = map[indices[size_t{t} * 3 + k]];
      }
    }
    if (surface->index_buffer) {
      surface->index_buffer->dirty = 1;
    }
  }
  geometry_upload_dirty(copy);
  // The new object does not own the copy (owns_geometry is 0), so whoever destroys it has to see
  // to the geometry separately.
  return object_create(copy);
}
