// The production's models: a few shapes from the engine's own procedural mesh
// generators, written as one glTF 2.0 file with its buffer embedded as a data URI.
// The file is a pure function of the shape list, so regenerating it gives the same
// bytes.
#pragma once

#include <string>
#include <vector>

#include "engine/scene/import/primitive_mesh.h"

namespace production {

struct NamedShape {
  std::string name;  // the glTF mesh and node name
  PrimitiveMesh mesh;
};

// The shapes every project draws from, in file order: "torus", "cube" (bevelled),
// "sphere", "ground" (a plane in XZ), "pillar" (a box stretched along y),
// "ring" (a thin torus).
std::vector<NamedShape> production_shapes();

// The glTF text: one mesh and one root node per shape (nodes spread along x),
// positions, normals and UVs as float accessors, 32-bit indices.
std::string shapes_to_gltf(const std::vector<NamedShape>& shapes, const std::string& scene_name);

}  // namespace production
