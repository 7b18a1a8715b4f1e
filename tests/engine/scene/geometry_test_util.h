// Helpers shared by the geometry tests: an owning handle, layouts, CPU-copy readers
// and GPU read-back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/scene/geometry.h"
#include "support/gpu_test_env.h"

namespace geomtest {

// Lets unique_ptr release a geometry through geometry_destroy. The deleter is not called for a
// null pointer, so a wrapper that returned null can be stored and tested as it is.
struct GeometryDeleter {
  void operator()(GeometryInformation* g) const { geometry_destroy(g); }
};
using GeometryPtr = std::unique_ptr<GeometryInformation, GeometryDeleter>;

// The order of the slots becomes the order of the layout, and the tests rely on it when they
// address buffers by index.
inline VertexLayout layout_of(std::initializer_list<int32_t> slots) {
  VertexLayout layout;
  for (int32_t slot : slots) {
    layout.push_back(vertex_attribute_builtin(slot));
  }
  return layout;
}

inline VertexLayout layout_all_float() {
  return layout_of({VertexSlot::Coords, VertexSlot::Normals, VertexSlot::Albedo, VertexSlot::UV0});
}

// The first `count` elements of the named attribute's CPU copy as T.
template <class T>
std::vector<T> attribute_values(const GeometryInformation* g, const std::string& name, uint32_t count) {
  const GpuBuffer* b = geometry_find_attribute(g, name);
  std::vector<T> out;
  // The needed size is computed in 64 bits so that a large count cannot wrap and pass the check. A
  // failure is recorded without stopping the test, and the caller receives an empty vector.
  if (!b || !b->shadow || uint64_t{count} * sizeof(T) > b->size) {
    ADD_FAILURE() << "attribute " << name << " missing or too small";
    return out;
  }
  out.resize(count);
  std::memcpy(out.data(), b->shadow, count * sizeof(T));
  return out;
}

// Writes the CPU copy and leaves the dirty flag alone. A test that wants a changed, already
// uploaded buffer sent again must set the flag itself.
inline void set_vec3(GeometryInformation* g, int32_t slot, uint32_t i, vec3 v) {
  uint8_t* p = geometry_attribute_data(g, slot, i);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, &v, sizeof v);
}

// A missing element reads as the zero vector without recording a failure, unlike set_vec3.
inline vec3 get_vec3(GeometryInformation* g, int32_t slot, uint32_t i) {
  vec3 v{};
  const uint8_t* p = geometry_attribute_data(g, slot, i);
  if (p) {
    std::memcpy(&v, p, sizeof v);
  }
  return v;
}

// The surface's triangles from its CPU copy.
inline std::vector<uint32_t> surface_indices(Surface* s) {
  std::vector<uint32_t> out;
  for (uint32_t t = 0; t < s->triangle_count; ++t) {
    const uint32_t* p = surface_triangle(s, t);
    out.insert(out.end(), p, p + 3);
  }
  return out;
}

// A geometry holding the given positions and one surface of the given triangles
// (layout: positions and normals unless told otherwise).
inline GeometryPtr geometry_of(const std::vector<vec3>& positions, const std::vector<uint32_t>& indices,
                               const VertexLayout& layout = layout_of({VertexSlot::Coords, VertexSlot::Normals})) {
  GeometryPtr g(geometry_create(static_cast<int32_t>(positions.size()), 1, 1024, 1, layout));
  if (!g) {
    return g;
  }
  for (uint32_t i = 0; i < positions.size(); ++i) {
    set_vec3(g.get(), VertexSlot::Coords, i, positions[i]);
  }
  // Writing the bound as t + 2 keeps an empty list from underflowing. Leftover indices that do not
  // complete a triangle are ignored: 7 indices give two triangles.
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    surface_add_triangle(g->surfaces[0], indices[t], indices[t + 1], indices[t + 2]);
  }
  return g;
}

// Whole GPU contents of a buffer.
inline std::vector<uint8_t> read_back(GpuBuffer* b) {
  std::vector<uint8_t> out(b ? b->size : 0);
  if (!b || !gpu_buffer_read(b, 0, b->size, out.data())) {
    ADD_FAILURE() << "read-back failed";
    // Cleared so that a failed read cannot pass for a buffer full of zeros.
    out.clear();
  }
  return out;
}

// Returns an empty vector for a null buffer or one without a CPU copy, and records no failure.
inline std::vector<uint8_t> shadow_of(const GpuBuffer* b) {
  return b && b->shadow ? std::vector<uint8_t>(b->shadow, b->shadow + b->size) : std::vector<uint8_t>();
}

inline std::string buffer_name(const GpuBuffer* b) {
  const GpuBufferRecord* r = b ? gpu_buffer_record(b->id) : nullptr;
  return r ? r->name.str() : std::string("<no record>");
}

// The index counts 32-bit words, not bytes: word 44 starts at byte 176. Each byte is widened
// before its shift, so the top one does not overflow a signed int.
inline uint32_t word(const GeometryRecordBytes& bytes, uint32_t index) {
  const uint8_t* b = bytes.data() + 4 * index;  // little-endian
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace geomtest
