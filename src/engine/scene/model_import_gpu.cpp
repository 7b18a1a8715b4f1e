#include "engine/scene/model_import_gpu.h"

#include <cstring>
#include <string>

#include "engine/api/asset_capacity.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/model_import.h"
#include "system/log.h"

// The importers refuse a model past the surfaces a geometry holds before reading
// it; they sit below the geometry and keep the limit as a number of their own.
static_assert(kImportedMaxSurfaces == kGeometryMaxSurfaces);

namespace {

VertexAttribute rest_copy_attribute(const char* name) {
  VertexAttribute attribute;
  attribute.id = VertexSlot::Custom0;
  attribute.element_type = VertexElementType::Float;
  attribute.components = 3;
  attribute.name = name;
  return attribute;
}

// Copies `bytes` bytes into the CPU copy of the named attribute and marks it dirty.
// False (logged) when the attribute is missing or its buffer is too small.
bool write_attribute(GeometryInformation* geometry, const char* name, const void* data, std::size_t bytes,
                     const std::string& what) {
  GpuBuffer* buffer = geometry_find_attribute(geometry, name);
  if (!buffer || !buffer->shadow || buffer->size < bytes) {
    LOG_ERROR("Model <%s>: attribute <%s> cannot hold %zu bytes", what.c_str(), name, bytes);
    return false;
  }
  if (bytes > 0) {
    std::memcpy(buffer->shadow, data, bytes);
  }
  buffer->dirty = 1;
  return true;
}

bool write_surface(Surface* surface, const ImportedSurface& source, const std::string& what) {
  const uint32_t triangles = source.triangle_count();
  surface_resize(surface, triangles);
  if (surface->triangle_count != triangles || !surface->index_buffer || !surface->index_buffer->shadow) {
    LOG_ERROR("Model <%s>: surface <%s> cannot hold %u triangles", what.c_str(), source.name.c_str(), triangles);
    return false;
  }
  if (triangles > 0) {
    std::memcpy(surface->index_buffer->shadow, source.indices.data(), std::size_t{triangles} * 3 * sizeof(uint32_t));
  }
  surface->index_buffer->dirty = 1;
  surface->diffuse = source.color;
  surface->diffuse_alpha = source.opacity;
  surface->emissive = {};
  return true;
}

}  // namespace

VertexLayout imported_mesh_layout(const ImportedMesh& mesh) {
  VertexLayout layout;
  layout.push_back(vertex_attribute_builtin(VertexSlot::Normals));
  layout.push_back(vertex_attribute_builtin(VertexSlot::Coords));
  if (!mesh.colors.empty()) {
    layout.push_back(vertex_attribute_builtin(VertexSlot::Albedo));
  }
  if (!mesh.uv0.empty()) {
    layout.push_back(vertex_attribute_builtin(VertexSlot::UV0));
  }
  if (mesh.has_skinning()) {
    layout.push_back(vertex_attribute_builtin(VertexSlot::BonesWeights));
    layout.push_back(rest_copy_attribute(kRestPositionsAttribute));
    layout.push_back(rest_copy_attribute(kRestNormalsAttribute));
  }
  return layout;
}

GeometryInformation* imported_mesh_create_geometry(const ImportedMesh& mesh, const std::string& what) {
  std::string reason;
  if (!imported_mesh_valid(mesh, &reason)) {
    LOG_ERROR("Model <%s>: mesh <%s> cannot become geometry: %s", what.c_str(), mesh.name.c_str(), reason.c_str());
    return nullptr;
  }
  // Refused with the device's figures before any buffer is made: a buffer past the
  // storage range would be made smaller and the mesh cut.
  if (!mesh_capacity_admit(mesh, device_mesh_capacity(GFXAPI::GetDeviceContext()), what)) {
    return nullptr;
  }
  if (mesh.vertex_count > static_cast<uint32_t>(INT32_MAX)) {
    LOG_ERROR("Model <%s>: mesh <%s> has %u vertices, more than a geometry holds", what.c_str(), mesh.name.c_str(),
              mesh.vertex_count);
    return nullptr;
  }
  GeometryInformation* geometry =
      geometry_create(static_cast<int32_t>(mesh.vertex_count), 1, 1024,
                      static_cast<uint32_t>(mesh.surfaces.size()), imported_mesh_layout(mesh));
  if (!geometry) {
    LOG_ERROR("Model <%s>: no geometry for mesh <%s> (%u vertices, %zu surfaces)", what.c_str(), mesh.name.c_str(),
              mesh.vertex_count, mesh.surfaces.size());
    return nullptr;
  }
  const std::size_t n = mesh.vertex_count;
  bool ok = write_attribute(geometry, "VTXCoords", mesh.positions.data(), n * sizeof(vec3), what) &&
            write_attribute(geometry, "VTXNormals", mesh.normals.data(), n * sizeof(vec3), what);
  if (ok && !mesh.colors.empty()) {
    ok = write_attribute(geometry, "VTXAlbedo", mesh.colors.data(), n * sizeof(vec3), what);
  }
  if (ok && !mesh.uv0.empty()) {
    ok = write_attribute(geometry, "VTXUV0", mesh.uv0.data(), n * sizeof(vec2), what);
  }
  if (ok && mesh.has_skinning()) {
    ok = write_attribute(geometry, "VTXBonesWeights", mesh.bones_weights.data(),
                         n * kBonesWeightsPerVertex * sizeof(uint16_t), what) &&
         write_attribute(geometry, kRestPositionsAttribute, mesh.positions.data(), n * sizeof(vec3), what) &&
         write_attribute(geometry, kRestNormalsAttribute, mesh.normals.data(), n * sizeof(vec3), what);
  }
  for (std::size_t s = 0; ok && s < mesh.surfaces.size(); ++s) {
    Surface* surface = geometry->surfaces[s];
    surface->name = mesh.surfaces[s].name;
    ok = write_surface(surface, mesh.surfaces[s], what);
  }
  // Surface names are unique within a geometry: a name an earlier surface already
  // has becomes "{name} (k)" with the smallest k from 2 that no surface has.
  for (std::size_t s = 1; ok && s < geometry->surfaces.size(); ++s) {
    Surface* surface = geometry->surfaces[s];
    bool taken = false;
    for (std::size_t e = 0; e < s && !taken; ++e) {
      taken = geometry->surfaces[e]->name == surface->name;
    }
    if (!taken) {
      continue;
    }
    const std::string base = surface->name;
    for (uint32_t k = 2;; ++k) {
      const std::string candidate = base + " (" + std::to_string(k) + ")";
      bool used = false;
      for (const Surface* other : geometry->surfaces) {
        used = used || other->name == candidate;
      }
      if (!used) {
        surface->name = candidate;
        break;
      }
    }
  }
  if (!ok) {
    geometry_destroy(geometry);
    return nullptr;
  }
  geometry_upload_dirty(geometry);
  return geometry;
}

Object* imported_mesh_create_object(const ImportedMesh& mesh, const std::string& what) {
  GeometryInformation* geometry = imported_mesh_create_geometry(mesh, what);
  if (!geometry) {
    return nullptr;
  }
  Object* object = object_create(geometry);
  object->owns_geometry = 1;
  object->name = mesh.name;
  object->bounds = mesh.bounds;
  return object;
}

Object* entLoadLWO(const std::string& path) {
  std::optional<ImportedMesh> mesh = model_import_file(path);
  if (!mesh) {
    return nullptr;
  }
  return imported_mesh_create_object(*mesh, path);
}

bool model_import_object_hook(const std::string& path, Object** object) {
  Object* imported = entLoadLWO(path);
  if (object) {
    *object = imported;
  }
  return imported != nullptr;
}
