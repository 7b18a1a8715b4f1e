// GPU records packed from tables: the bytes a node's params or constants buffer
// holds, as its GLSL struct reads them under "std140" rules with "row_major"
// matrices.
//
// A record is described as data: a table of fields (offset, width, the parameter
// that fills it and how), which record_pack writes into a zero-filled byte
// block. Offsets come from the GLSL struct (std140_layout computes them from the
// member list when a test or a node wants them checked). Fields that need more
// than a copy (angles converted, matrices, counts the node keeps) are the node's
// escape hatch: it writes them after the table with the record_put_* writers.
//
// Packing rules shared by every record: floats bit for bit, enums as the stored
// value truncated to a 32-bit integer, bools as 1 when the stored value is
// greater than 0.5 and 0 otherwise, matrices as 16 floats in memory order,
// curves as the row they were baked into this call (-1 when the curve texture
// is full for the frame). Bytes no field covers stay zero.
//
// Main thread only (curve rows).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/graph/cvar.h"
#include "system/mathlib.h"

// ----- std140

// GLSL member types that params structs use.
enum class Std140Type : uint8_t { Float, Int, UInt, Vec2, IVec2, Vec3, IVec3, Vec4, IVec4, UVec4, Mat4 };

// One struct member; `count` > 0 declares an array of that many elements.
struct Std140Member {
  Std140Type type = Std140Type::Float;
  uint32_t count = 0;
};

// Bytes of one element without padding, and its base alignment, under std140
// (vec3 aligns like vec4; arrays and matrices align and step at 16).
uint32_t std140_size(Std140Type type);
uint32_t std140_alignment(Std140Type type);

// Offsets of the members of a struct in order, and its size (rounded up to 16,
// the base alignment of a struct).
struct Std140Layout {
  std::vector<uint32_t> offsets;
  uint32_t size = 0;
};
Std140Layout std140_layout(std::span<const Std140Member> members);

// ----- record tables

enum class FieldPack : uint8_t {
  Floats,      // `width` / 4 floats from the parameter's values, in order
  EnumInt,     // the stored value truncated to int32
  BoolInt,     // 1 when the stored value > 0.5, else 0
  CurveRow,    // the row the curve is baked into now (curve_texture_add_curve)
  ConstInt,    // `constant` as int32 (no parameter)
  ConstFloat,  // `constant` as float (no parameter)
};

// One field of a record. `param` indexes the node's parameters in declaration
// order (ignored by the constant kinds).
struct RecordField {
  uint32_t offset = 0;
  uint32_t width = 4;
  int32_t param = -1;
  FieldPack pack = FieldPack::Floats;
  float constant = 0.0f;
};

// The row a curve parameter's curve is baked into for this frame (-1: none). The
// curve texture lives above this layer; the node hands its baker in.
using RecordCurveRow = int32_t (*)(CvarCurve* curve);

// Writes the fields into `bytes` (which the caller zero-filled). A field that
// does not fit, names a missing parameter or has a width the kind cannot fill
// is skipped with a logged error naming the record; a CurveRow field without a
// baker writes -1. Returns whether every field was written.
bool record_pack(std::string_view record_name, std::span<const RecordField> fields, std::span<Cvar* const> params,
                 std::span<uint8_t> bytes, RecordCurveRow curve_row);

// Small writers for the fields nodes pack themselves; each writes nothing and
// returns false when the field would not fit.
bool record_put_float(std::span<uint8_t> bytes, uint32_t offset, float value);
bool record_put_int(std::span<uint8_t> bytes, uint32_t offset, int32_t value);
bool record_put_floats(std::span<uint8_t> bytes, uint32_t offset, const float* values, uint32_t count);
bool record_put_matrix(std::span<uint8_t> bytes, uint32_t offset, const Matrix& m);

// 1 when the stored value is greater than 0.5, else 0.
int32_t record_bool(const Cvar& c);
// The stored value truncated to an integer (0 for values that are not finite
// or outside the int32 range).
int32_t record_enum(const Cvar& c);
