#include "engine/scene/model_import_gpu.h"

#include <string>

#include "engine/scene/asset_limits.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/scene/entity.h"
#include "engine/scene/import/model_import.h"
#include "system/log.h"
#include "system/memory_give_back.h"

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
  // No attribute yet: each comes with its data below.
  GeometryInformation* geometry = geometry_create(static_cast<int32_t>(mesh.vertex_count), 1, 1024,
                                                  static_cast<uint32_t>(mesh.surfaces.size()), VertexLayout{});
  if (!geometry) {
    LOG_ERROR("Model <%s>: no geometry for mesh <%s> (%u vertices, %zu surfaces)", what.c_str(), mesh.name.c_str(),
              mesh.vertex_count, mesh.surfaces.size());
    return nullptr;
  }
  // The mesh is written once: its buffers are made holding it, on the device only
  // (no CPU copy, and no staging where device memory is host memory). What reads
  // vertices on the CPU later reads them back (geometry.h).
  const std::size_t n = mesh.vertex_count;
  const VertexLayout layout = imported_mesh_layout(mesh);
  struct Data {
    const void* bytes = nullptr;
    std::size_t size = 0;
  };
  const auto data_of = [&](const std::string& name) -> Data {
    if (name == "VTXCoords" || name == kRestPositionsAttribute) return {mesh.positions.data(), n * sizeof(vec3)};
    if (name == "VTXNormals" || name == kRestNormalsAttribute) return {mesh.normals.data(), n * sizeof(vec3)};
    if (name == "VTXAlbedo") return {mesh.colors.data(), n * sizeof(vec3)};
    if (name == "VTXUV0") return {mesh.uv0.data(), n * sizeof(vec2)};
    if (name == "VTXBonesWeights") return {mesh.bones_weights.data(), n * kBonesWeightsPerVertex * sizeof(uint16_t)};
    return {};
  };
  // Each level of a model of thousands of small meshes keeps these two lists: room
  // for its attributes only, not the doubling the appends would leave.
  geometry->layout.reserve(layout.size());
  geometry->buffers.reserve(layout.size());
  for (const VertexAttribute& attribute : layout) {
    const Data data = data_of(attribute.name);
    geometry_add_attribute_holding(geometry, attribute, data.bytes, data.size);
  }
  bool ok = geometry->capacity >= mesh.vertex_count;
  for (std::size_t i = 0; ok && i < layout.size(); ++i) {
    const GpuBuffer* buffer = geometry->buffers[i];
    if (!buffer || buffer->id == 0) {
      LOG_ERROR("Model <%s>: attribute <%s> of mesh <%s> could not be made", what.c_str(), layout[i].name.c_str(),
                mesh.name.c_str());
      ok = false;
    }
  }
  for (std::size_t s = 0; ok && s < mesh.surfaces.size(); ++s) {
    const ImportedSurface& source = mesh.surfaces[s];
    Surface* surface = geometry->surfaces[s];
    surface->name = source.name;
    if (!surface_set_triangles(surface, source.indices.data(), source.triangle_count())) {
      LOG_ERROR("Model <%s>: surface <%s> cannot hold %u triangles", what.c_str(), source.name.c_str(),
                source.triangle_count());
      ok = false;
      break;
    }
    surface->diffuse = source.color;
    surface->diffuse_alpha = source.opacity;
    surface->emissive = {};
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
  geometry_upload_new(geometry);  // the record: counts and layout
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
  Object* object = imported_mesh_create_object(*mesh, path);
  // The device holds the mesh: its CPU copy goes, with its pages.
  mesh.reset();
  memory_give_back();
  return object;
}

bool model_import_object_hook(const std::string& path, Object** object) {
  Object* imported = entLoadLWO(path);
  if (object) {
    *object = imported;
  }
  return imported != nullptr;
}
