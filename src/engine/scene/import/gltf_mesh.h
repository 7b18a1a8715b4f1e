// glTF meshes to CPU meshes: one ImportedObject per mesh (the mesh with one
// surface per material, then its lighter levels of detail).
//
// Each primitive is checked on its own and refused with a logged error when it
// cannot be read safely: an accessor or buffer view out of range, attribute
// counts that differ, an index at or past the vertex count, a material out of
// range. Triangle strips and fans become triangle lists; a primitive without
// indices uses its vertices in order; points and lines are skipped with a
// logged warning. A refused or skipped primitive adds nothing to the mesh. A
// mesh whose primitives use more materials than a geometry has surfaces is
// refused whole, before any of its primitives is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/scene/import/imported_mesh.h"

struct GltfFile;

// The vertex attributes a primitive is read with; the others are ignored.
inline constexpr std::array<const char*, 6> kGltfMeshAttributes = {"POSITION",   "NORMAL",    "COLOR_0",
                                                                    "TEXCOORD_0", "WEIGHTS_0", "JOINTS_0"};

// Vertices one imported mesh may hold; a primitive that would pass it is refused.
inline constexpr uint64_t kGltfMaxMeshVertices = 1u << 26;

// What a mesh's resource name ends in: "mesh/{0}/{1}" with the mesh index and the
// mesh's name ("<unnamed>" when it has none). The import puts the file's prefix
// before it (engine/graph/model_files.h).
std::string gltf_mesh_name_suffix(const GltfFile& file, uint32_t mesh_index);
// The resource name a mesh has in the file's name alone: "{0}/{1}" with the
// file's name and gltf_mesh_name_suffix.
std::string gltf_mesh_resource_name(const GltfFile& file, uint32_t mesh_index);

// The surfaces a mesh would have, counted from its primitives before any is
// read: the distinct materials of the primitives of a triangle mode whose
// material is in range (none counts as one), at least one. A primitive refused
// later for its data still counts. 0 for a mesh index out of range.
std::size_t gltf_mesh_surface_count(const GltfFile& file, uint32_t mesh_index);

// Level 0 of one mesh: vertices of the accepted primitives one after the other,
// one surface per distinct material in order of first use (at least one), bounds
// computed, normals rebuilt from the triangles when no primitive had any.
// False, with `out` untouched, for a mesh index out of range (logged), a mesh of
// more than kImportedMaxSurfaces surfaces (gltf_mesh_surface_count; logged with
// the file, the mesh and the count, before any primitive is read), and when a
// load stop (system/load_stop.h) is requested between two primitives (not
// logged: the caller says where the import stopped).
bool gltf_read_mesh(const GltfFile& file, uint32_t mesh_index, ImportedMesh* out);

// For each listed mesh index: the mesh followed by up to four levels of detail.
// Indices out of range and refused meshes are left out with a logged error; so is a
// mesh the current device cannot hold (mesh_capacity.h), before its levels are made. A
// load stop requested while a mesh is read or simplified ends the import there,
// said in the log: that mesh and the ones after it are left out, the ones
// before it returned.
std::map<uint32_t, ImportedObject> cgltf_load_objects(const GltfFile& file, const std::vector<uint32_t>& meshes);
// The same, handing each mesh's object to `take` (its index, the object, which
// `take` may empty) as soon as it is made, in the order of `meshes`: a caller that
// makes the mesh's device objects there holds one mesh's CPU levels at a time,
// not the whole model's.
void cgltf_load_each(const GltfFile& file, const std::vector<uint32_t>& meshes,
                     const std::function<void(uint32_t, ImportedObject&)>& take);
