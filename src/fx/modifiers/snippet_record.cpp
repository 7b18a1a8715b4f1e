#include "fx/modifiers/snippet_record.h"

#include "engine/scene/curve_texture.h"
#include "fx/scene/node_transform.h"

uint32_t snippet_record_alloc_size(uint32_t record_bytes) { return (record_bytes + 15) / 16 * 16; }

bool snippet_record_pack(std::string_view record_name, std::span<const RecordField> fields,
                         std::span<Cvar* const> params, std::span<uint8_t> bytes) {
  return record_pack(record_name, fields, params, bytes, curve_texture_add_curve);
}

bool snippet_write_transform_block(std::span<uint8_t> bytes, const Matrix& model, const Matrix& gizmo) {
  if (bytes.size() < kTransformBlockBytes) return false;
  Matrix model_inverse, gizmo_inverse, p, p_inverse;
  matrix_inverse_affine(model, model_inverse);
  matrix_inverse_affine(gizmo, gizmo_inverse);
  matrix_multiply(model, p, gizmo_inverse);  // M first, then the inverse of G
  matrix_inverse_affine(p, p_inverse);
  record_put_matrix(bytes, 0, model_inverse);
  record_put_matrix(bytes, 64, model);
  record_put_matrix(bytes, 128, gizmo);
  record_put_matrix(bytes, 192, gizmo_inverse);
  record_put_matrix(bytes, 256, p);
  record_put_matrix(bytes, 320, p_inverse);
  return true;
}

Matrix snippet_gizmo_matrix(const Cvar& position, const Cvar& rotation) {
  return node_transform_matrix(position, rotation, nullptr);
}
