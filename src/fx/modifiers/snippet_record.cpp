/*
 * Packs a node's parameters into the bytes of a shader block and derives the matrices that put a
 * region in place. The packing and the writing of members are left to record_pack and
 * record_put_matrix.
 */
#include "fx/modifiers/snippet_record.h"

#include "engine/scene/curve_texture.h"
#include "fx/scene/node_transform.h"

// The integer division drops the remainder: 36 gives 51 / 16 = 3 and so 48, while 480 stays 480
// and 0 stays 0.
uint32_t snippet_record_alloc_size(uint32_t record_bytes) { return (record_bytes + 15) / 16 * 16; }

bool snippet_record_pack(std::string_view record_name, std::span<const RecordField> fields,
                         std::span<Cvar* const> params, std::span<uint8_t> bytes, const RecordLayout& layout) {
  return record_pack(record_name, fields, params, bytes, curve_texture_add_curve, layout);
}

bool snippet_write_transform_block(const RecordWriter& rec, const Matrix& model, const Matrix& gizmo) {
  if (rec.bytes.size() < kTransformBlockBytes) return false;
  Matrix model_inverse, gizmo_inverse, p, p_inverse;
  matrix_inverse_affine(model, model_inverse);
  matrix_inverse_affine(gizmo, gizmo_inverse);
  matrix_multiply(model, p, gizmo_inverse);  // M first, then the inverse of G
  matrix_inverse_affine(p, p_inverse);
  // From the second call on, the put stands left of &&, so it runs even when an earlier one
  // failed; the result is true only if all six succeeded.
  bool written = record_put_matrix(rec, "transforms.model_inverse", model_inverse);
  written = record_put_matrix(rec, "transforms.model", model) && written;
  written = record_put_matrix(rec, "transforms.gizmo", gizmo) && written;
  written = record_put_matrix(rec, "transforms.gizmo_inverse", gizmo_inverse) && written;
  written = record_put_matrix(rec, "transforms.region", p) && written;
  return record_put_matrix(rec, "transforms.region_inverse", p_inverse) && written;
}

Matrix snippet_gizmo_matrix(const Cvar& position, const Cvar& rotation) {
  return node_transform_matrix(position, rotation, nullptr);
}
