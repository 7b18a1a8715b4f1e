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

// record_pack with the curve texture's baker (curve_texture_add_curve).
bool snippet_record_pack(std::string_view record_name, std::span<const RecordField> fields,
                         std::span<Cvar* const> params, std::span<uint8_t> bytes);

// ----- the transform block

inline constexpr uint32_t kTransformBlockBytes = 384;

// The six matrices that records of gizmo-placed regions start with, from the
// request's matrix M and the gizmo matrix G: inverse M, M, G, inverse G,
// P = inverse G x M, inverse P (affine inverses). Writes 384 bytes at 0.
bool snippet_write_transform_block(std::span<uint8_t> bytes, const Matrix& model, const Matrix& gizmo);

// G of a node with Position and Rotation: the rotation of the Euler angles in
// degrees with the position as its translation, no scale.
Matrix snippet_gizmo_matrix(const Cvar& position, const Cvar& rotation);
