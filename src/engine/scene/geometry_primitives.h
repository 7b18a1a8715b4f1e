// The procedural meshes as GPU geometry: thin wrappers that build the CPU mesh with
// the generators of primitives.h / shape_mesh.h and copy it into a new
// GeometryInformation (card count 1, reserved value 1024, one surface per mesh
// surface) with its buffers marked dirty. The caller owns the result and uploads it
// (geometry_upload_dirty); the quad comes uploaded.
//
// Generators that take a vertex layout fill only the attributes present in it:
// "VTXCoords" always (added at the front when the layout lacks it), "VTXNormals" and
// "VTXUV0" as the generator makes them, "VTXAlbedo" (1, 1, 1); any other attribute
// keeps the zeroed contents of a new buffer. A float attribute of another component
// count than the generator's gets the components both have; one of another element
// type is left zeroed (logged).
//
// Each returns null when the geometry cannot be made (logged by geometry_create).
#pragma once

#include <cstdint>

#include "engine/scene/geometry.h"
#include "engine/scene/import/primitive_mesh.h"
#include "engine/scene/shape_mesh.h"

// Which of the generators' attributes a layout asks for ("VTXNormals", "VTXAlbedo",
// "VTXUV0" by name).
PrimitiveAttributes primitive_attributes_from_layout(const VertexLayout& layout);

// A new geometry holding the mesh in the layout (see above), buffers dirty.
GeometryInformation* geometry_from_primitive_mesh(const PrimitiveMesh& mesh, const VertexLayout& layout);

// Torus: N1 * N2 vertices, 2 * N1 * N2 triangles.
GeometryInformation* mesh_create_torus(const VertexLayout& layout, float ring_radius, float tube_radius, int32_t rings,
                                       int32_t segments);
// Six separate face grids: 6 (n + 1)^2 vertices, 12 n^2 triangles.
GeometryInformation* mesh_create_cube_split_faces(const VertexLayout& layout, float size, int32_t subdivisions);
// Cube with shared lattice vertices: 6 n^2 + 2 vertices, 12 n^2 triangles.
GeometryInformation* mesh_create_cube(const VertexLayout& layout, float size, int32_t subdivisions);
// Box lattice with nz divisions along z.
GeometryInformation* mesh_create_cube_z_split(const VertexLayout& layout, float size, int32_t subdivisions,
                                              int32_t z_subdivisions);
// Bevelled cube: 6 (n + 1)^2 vertices, 12 n^2 + 24 n + 8 triangles.
GeometryInformation* mesh_create_beveled_cube(const VertexLayout& layout, float size, float bevel,
                                              int32_t subdivisions);
// Plane grid, one surface (two when double-sided).
GeometryInformation* mesh_create_plane(const VertexLayout& layout, float size, int32_t subdivisions, bool double_sided,
                                       bool xz);
// Ring around the origin in the XZ plane; layout "VTXCoords", "VTXNormals", "VTXAlbedo".
GeometryInformation* mesh_create_infinite_ground_plane(float size);
// `count` random triangles, the same every call; layout "VTXCoords", "VTXNormals".
GeometryInformation* mesh_create_triangle_cloud(float spread, float triangle_size, int32_t count);
// The shape mesh's points, triangles and normals (rebuilt when it has none) in the
// caller's layout without "VTXUV0".
GeometryInformation* geometry_from_shape_mesh(const VertexLayout& layout, const ShapeMesh& shape);
// One-surface quad in the XY plane, layout "VTXCoords", "VTXUV0", uploaded.
GeometryInformation* geometry_create_quad(float width, float height);
