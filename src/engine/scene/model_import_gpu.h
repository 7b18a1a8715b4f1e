// Imported CPU meshes (imported_mesh.h) made into GPU geometry, and the model-file
// import (Assimp formats, model_import.h) as one Object.
//
// The layout of an imported mesh's geometry, in this order:
//   "VTXNormals"       3 floats            always
//   "VTXCoords"        3 floats            always
//   "VTXAlbedo"        3 floats            when the mesh has colours
//   "VTXUV0"           2 floats            when the mesh has texture coordinates
//   "VTXBonesWeights"  8 16-bit values     when the mesh has joints and weights
//   "VTXCoordsCopy"    3 floats, slot 6    with skinning: the rest positions
//   "VTXNormalsCopy"   3 floats, slot 6    with skinning: the rest normals
// The skinning pass (skinning.h) reads the rest pose from the two copies and writes
// the posed vertices into "VTXCoords" and "VTXNormals".
//
// Main thread only; a device must exist (the geometry is written at once).
#pragma once

#include <string>

#include "engine/scene/geometry.h"
#include "engine/scene/import/imported_mesh.h"

class Object;

// Names of the rest-pose copies beside the skinned attributes.
inline constexpr const char* kRestPositionsAttribute = "VTXCoordsCopy";
inline constexpr const char* kRestNormalsAttribute = "VTXNormalsCopy";

// The layout above for the attributes the mesh has.
VertexLayout imported_mesh_layout(const ImportedMesh& mesh);

// A new geometry (card count 1) holding the mesh: every attribute of the layout,
// the rest-pose copies when the mesh is skinned, one surface per mesh surface with
// its triangles (an index buffer of exactly those), name (made unique within the
// geometry) and colour (diffuse; the emissive values zero). Its buffers hold the
// mesh on the device only, with no CPU copies (geometry.h): the caller may free
// the mesh once this returns. Null, with a logged error naming `what`, when the
// mesh breaks the invariants of imported_mesh_valid, when the device cannot hold it
// (mesh_capacity.h; said in the log and the Event log with the figures) or the
// geometry cannot be made (more surfaces than a geometry holds, buffers the device
// refuses).
GeometryInformation* imported_mesh_create_geometry(const ImportedMesh& mesh, const std::string& what);

// An Object owning a new geometry of the mesh (owns_geometry 1), named after the
// mesh, with the mesh's bounds. Null when the geometry cannot be made.
Object* imported_mesh_create_object(const ImportedMesh& mesh, const std::string& what);

// Imports a model file (path relative to the asset base path) as one Object: every
// mesh of the file in one geometry, surfaces over disjoint vertex ranges in mesh
// order. Null when the format is not on the allow-list, the file cannot be read, the
// library finds no scene (all logged by model_import_file) or the geometry cannot be
// made.
Object* entLoadLWO(const std::string& path);

// The object-import hook of the resource loader (resources_file.h): entLoadLWO into
// *object; false on failure.
bool model_import_object_hook(const std::string& path, Object** object);
