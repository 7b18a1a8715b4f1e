/*
 * Turns CPU meshes into geometry objects whose buffers are filled on the CPU side and flagged for
 * a later upload. Control runs the same way for each shape: the layout is reduced to a set of
 * wanted attributes, a generator builds a mesh with them, and geometry_from_primitive_mesh
 * allocates a geometry and copies vertices and indices into it. Both steps must be given the same
 * layout, since it decides what is generated and where it is stored. No state is kept between
 * calls.
 */
#include "engine/scene/geometry_primitives.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/scene/primitives.h"
#include "system/log.h"

namespace {

// Matches the whole name exactly; an empty layout has no match and gives false.
bool layout_has(const VertexLayout& layout, std::string_view name) {
  return std::any_of(layout.begin(), layout.end(), [&](const VertexAttribute& a) { return a.name == name; });
}

VertexLayout layout_of_slots(std::initializer_list<int32_t> slots) {
  VertexLayout layout;
  for (int32_t slot : slots) {
    layout.push_back(vertex_attribute_builtin(slot));
  }
  return layout;
}

// Copies `count` packed float tuples of `components` floats into the named attribute.
void copy_floats(GeometryInformation* g, std::string_view name, const float* data, uint32_t count,
                 uint32_t components) {
  const int32_t index = geometry_attribute_index(g, name);
  // A negative index means the layout lacks the attribute, so callers may offer data without
  // checking the layout first.
  if (index < 0 || count == 0) {
    return;
  }
  const VertexAttribute& a = g->layout[index];
  GpuBuffer* b = g->buffers[index];
  if (!b || !b->shadow) {
    return;
  }
  if (a.element_type != VertexElementType::Float) {
    LOG_WARN("Attribute <%s> is not made of floats: left zeroed", a.name.c_str());
    return;
  }
  const uint32_t stride = vertex_attribute_element_size(a);
  // Copies only the components both sides have. For three source floats, a four-float attribute
  // has stride 16 and takes 12 bytes, leaving its last component as it was; a two-float attribute
  // has stride 8 and takes 8, dropping the third.
  const uint32_t bytes = std::min(stride, components * uint32_t{sizeof(float)});
  // The product is taken in 64 bits because stride times count can pass the 32-bit range, which
  // would let an oversized copy through this check.
  if (bytes == 0 || uint64_t{stride} * count > b->size) {
    return;
  }
  // One block copy needs source and destination equally packed. The second test matters for a
  // narrower attribute: stride and bytes are both 8 there, yet the source still advances 12 bytes
  // per vertex.
  if (stride == bytes && bytes == components * sizeof(float)) {
    std::memcpy(b->shadow, data, uint64_t{bytes} * count);
  } else {
    for (uint32_t v = 0; v < count; ++v) {
      std::memcpy(b->shadow + uint64_t{v} * stride, data + uint64_t{v} * components, bytes);
    }
  }
  b->dirty = 1;
}

}  // namespace

PrimitiveAttributes primitive_attributes_from_layout(const VertexLayout& layout) {
  PrimitiveAttributes attributes;
  attributes.normals = layout_has(layout, "VTXNormals");
  attributes.albedo = layout_has(layout, "VTXAlbedo");
  attributes.uv0 = layout_has(layout, "VTXUV0");
  return attributes;
}

GeometryInformation* geometry_from_primitive_mesh(const PrimitiveMesh& mesh, const VertexLayout& layout) {
  VertexLayout full = layout;
  // Works on a copy of the layout, so the caller's stays unchanged. Inserting at the front moves
  // the other attributes up by one, which is harmless here because buffers are found by name.
  if (!layout_has(full, "VTXCoords")) {
    full.insert(full.begin(), vertex_attribute_builtin(VertexSlot::Coords));
  }
  const uint32_t vertices = mesh.vertex_count();
  // geometry_create takes a signed count, so a larger value would turn negative in the cast below.
  if (vertices > static_cast<uint32_t>(INT32_MAX)) {
    LOG_ERROR("Mesh of %u vertices is too large for a geometry", vertices);
    return nullptr;
  }
  GeometryInformation* g =
      geometry_create(static_cast<int32_t>(vertices), 1, 1024, static_cast<uint32_t>(mesh.surfaces.size()), full);
  if (!g) {
    return nullptr;
  }
  copy_floats(g, "VTXCoords", reinterpret_cast<const float*>(mesh.positions.data()), vertices, 3);
  // Normals, albedo and UVs are optional: an array is used only when it has exactly one entry per
  // vertex, so an empty or partial one is never read past its end.
  if (mesh.normals.size() == vertices) {
    copy_floats(g, "VTXNormals", reinterpret_cast<const float*>(mesh.normals.data()), vertices, 3);
  }
  if (mesh.albedo.size() == vertices) {
    copy_floats(g, "VTXAlbedo", reinterpret_cast<const float*>(mesh.albedo.data()), vertices, 3);
  }
  if (mesh.uv0.size() == vertices) {
    copy_floats(g, "VTXUV0", reinterpret_cast<const float*>(mesh.uv0.data()), vertices, 2);
  }
  for (size_t s = 0; s < mesh.surfaces.size() && s < g->surfaces.size(); ++s) {
    const PrimitiveSurface& from = mesh.surfaces[s];
    Surface* to = g->surfaces[s];
    const uint32_t triangles = from.triangle_count();
    surface_resize(to, triangles);
    // The resize result is judged by the count it leaves behind. On a mismatch the whole geometry
    // is dropped, including surfaces already filled, so no partial mesh reaches the caller.
    if (to->triangle_count != triangles) {
      geometry_destroy(g);
      return nullptr;
    }
    // The first triangle is asked for only when there is one. Each takes 12 bytes, three 32-bit
    // indices, so 2 triangles copy 24 bytes.
    if (uint32_t* out = triangles > 0 ? surface_triangle(to, 0) : nullptr) {
      std::memcpy(out, from.indices.data(), uint64_t{triangles} * 12);
    }
    if (to->index_buffer) {
      to->index_buffer->dirty = 1;
    }
  }
  // Flags the buffers copy_floats skipped too, so that their initial contents are also uploaded.
  for (GpuBuffer* b : g->buffers) {
    if (b) {
      b->dirty = 1;
    }
  }
  return g;
}

GeometryInformation* mesh_create_torus(const VertexLayout& layout, float ring_radius, float tube_radius, int32_t rings,
                                       int32_t segments) {
  return geometry_from_primitive_mesh(
      primitive_torus(primitive_attributes_from_layout(layout), ring_radius, tube_radius, rings, segments), layout);
}

GeometryInformation* mesh_create_cube_split_faces(const VertexLayout& layout, float size, int32_t subdivisions) {
  return geometry_from_primitive_mesh(
      primitive_cube_split_faces(primitive_attributes_from_layout(layout), size, subdivisions), layout);
}

GeometryInformation* mesh_create_cube(const VertexLayout& layout, float size, int32_t subdivisions) {
  return geometry_from_primitive_mesh(primitive_cube(primitive_attributes_from_layout(layout), size, subdivisions),
                                      layout);
}

GeometryInformation* mesh_create_cube_z_split(const VertexLayout& layout, float size, int32_t subdivisions,
                                              int32_t z_subdivisions) {
  return geometry_from_primitive_mesh(
      primitive_cube_z_split(primitive_attributes_from_layout(layout), size, subdivisions, z_subdivisions), layout);
}

GeometryInformation* mesh_create_beveled_cube(const VertexLayout& layout, float size, float bevel,
                                              int32_t subdivisions) {
  return geometry_from_primitive_mesh(
      primitive_beveled_cube(primitive_attributes_from_layout(layout), size, bevel, subdivisions), layout);
}

GeometryInformation* mesh_create_plane(const VertexLayout& layout, float size, int32_t subdivisions, bool double_sided,
                                       bool xz) {
  return geometry_from_primitive_mesh(
      primitive_plane(primitive_attributes_from_layout(layout), size, subdivisions, double_sided, xz), layout);
}

GeometryInformation* mesh_create_infinite_ground_plane(float size) {
  return geometry_from_primitive_mesh(primitive_infinite_ground_plane(size),
                                      layout_of_slots({VertexSlot::Coords, VertexSlot::Normals, VertexSlot::Albedo}));
}

GeometryInformation* mesh_create_triangle_cloud(float spread, float triangle_size, int32_t count) {
  return geometry_from_primitive_mesh(primitive_triangle_cloud(spread, triangle_size, count),
                                      layout_of_slots({VertexSlot::Coords, VertexSlot::Normals}));
}

// UVs are filtered out before both uses of the layout, so none are requested from the conversion
// and no unfilled UV buffer is allocated.
GeometryInformation* geometry_from_shape_mesh(const VertexLayout& layout, const ShapeMesh& shape) {
  VertexLayout without_uv;
  for (const VertexAttribute& a : layout) {
    if (a.name != "VTXUV0") {
      without_uv.push_back(a);
    }
  }
  return geometry_from_primitive_mesh(primitive_from_shape_mesh(primitive_attributes_from_layout(without_uv), shape),
                                      without_uv);
}

GeometryInformation* geometry_create_quad(float width, float height) {
  GeometryInformation* g = geometry_from_primitive_mesh(primitive_quad(width, height),
                                                        layout_of_slots({VertexSlot::Coords, VertexSlot::UV0}));
  geometry_upload_dirty(g);
  return g;
}
