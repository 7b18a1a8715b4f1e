// What the snippet nodes add to the table-packed records of node_record.h: the
// params buffer's allocation size, the curve texture as the curve-row baker, and
// the transform block that records of gizmo-placed regions start with.
//
// Main thread only (curve rows).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/graph/node_record.h"
#include "system/mathlib.h"

// The bytes a params buffer is allocated with: the record size rounded up to 16.
uint32_t snippet_record_alloc_size(uint32_t record_bytes);

// record_pack with the curve texture's baker (curve_texture_add_curve); each field
// is placed at its member in `layout`.
bool snippet_record_pack(std::string_view record_name, std::span<const RecordField> fields,
                         std::span<Cvar* const> params, std::span<uint8_t> bytes, const RecordLayout& layout);

// ----- the transform block

inline constexpr uint32_t kTransformBlockBytes = 384;
// Its members as a struct that starts with the block names them (the member
// "transforms" of type VertexModifierRegionTransforms).
inline constexpr RecordMember kTransformBlockMembers[] = {
    {"transforms.model_inverse", 0, 64},   {"transforms.model", 64, 64},   {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64}, {"transforms.region", 256, 64}, {"transforms.region_inverse", 320, 64},
};
inline constexpr RecordLayout kTransformBlockLayout{"VertexModifierRegionTransforms", kTransformBlockMembers};

// The six matrices that records of gizmo-placed regions start with, from the
// request's matrix M and the gizmo matrix G: inverse M, M, G, inverse G,
// P = inverse G x M, inverse P (affine inverses), into the members of their
// "transforms" struct (VertexModifierRegionTransforms).
bool snippet_write_transform_block(const RecordWriter& rec, const Matrix& model, const Matrix& gizmo);

// G of a node with Position and Rotation: the rotation of the Euler angles in
// degrees with the position as its translation, no scale.
Matrix snippet_gizmo_matrix(const Cvar& position, const Cvar& rotation);
