// GPU records packed from tables: the bytes a node's params or constants buffer
// holds, as its GLSL struct reads them under "std140" rules with "row_major"
// matrices.
//
// A record is described as data: a table of fields (the member of the record's
// layout it fills, width, the parameter that fills it and how), which record_pack
// writes into a zero-filled byte block. Fields that need more than a copy (angles converted, matrices, counts
// the node keeps) are the node's escape hatch: it writes them after the table,
// by member name, with the record_put_* writers:
//
//   RecordWriter rec{bytes, kTonemapLayout, node.name};
//   record_put_floats(rec, "lift", grade.lift, 3);
//
// The names come from the record's `RecordLayout`, a table of the GLSL block's
// members (name, offset, size) kept beside the node: records are built, and their
// bytes tested, before any program is compiled. The record layout test compiles
// each node's shader and compares every table with the reflected block
// (spirv_block_layouts), so a table cannot drift from its GLSL; a name the table
// lacks is a write that is dropped and logged.
//
// Packing rules shared by every record: floats bit for bit, enums as the stored
// value truncated to a 32-bit integer, bools as 1 when the stored value is
// greater than 0.5 and 0 otherwise, matrices as 16 floats in memory order,
// curves as the row they were baked into this call (-1 when the curve texture
// is full for the frame). Bytes no field covers stay zero.
//
// Main thread only (curve rows).
#pragma once

#include <cstddef>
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

// The member of the record's layout a table field fills, by name. Every field
// names one: RecordField gives it no default, so a row without a member does not
// compile, and a null name is refused by record_pack.
struct RecordFieldMember {
  const char* name;
  constexpr RecordFieldMember(const char* member) : name(member) {}
  RecordFieldMember(std::nullptr_t) = delete;
};

// One field of a record. `param` indexes the node's parameters in declaration
// order (ignored by the constant kinds). The field fills the named member of the
// record's layout, at that member's offset, so the table follows the block when
// a member moves:
//
//   RecordField{.width = 12, .param = TwistParam::Position, .member = "position"}
struct RecordField {
  uint32_t width = 4;
  int32_t param = -1;
  FieldPack pack = FieldPack::Floats;
  float constant = 0.0f;
  RecordFieldMember member;
};

// The row a curve parameter's curve is baked into for this frame (-1: none). The
// curve texture lives above this layer; the node hands its baker in.
using RecordCurveRow = int32_t (*)(CvarCurve* curve);

struct RecordLayout;

// Writes the fields into `bytes` (which the caller zero-filled), each at the
// offset of its member in `layout`. A field that names no member or a member the
// layout lacks, is wider than its member, does not fit the record, names a
// missing parameter or has a width the kind cannot fill is skipped with a logged
// error naming the record; a CurveRow field without a baker writes -1. Returns
// whether every field was written.
bool record_pack(std::string_view record_name, std::span<const RecordField> fields, std::span<Cvar* const> params,
                 std::span<uint8_t> bytes, RecordCurveRow curve_row, const RecordLayout& layout);

// ----- records written by member name

// One member of a record: its name in the GLSL block the record fills (a member
// of a nested struct as "outer.inner", as spirv_block_layouts names it), its byte
// offset from the start of the record and its size in bytes (an array's covers
// every element).
struct RecordMember {
  const char* name = "";
  uint32_t offset = 0;
  uint32_t size = 4;
};

// The members of a record and the GLSL block they mirror (the block's name as
// the program binds it; messages and the layout test use it).
struct RecordLayout {
  const char* block = "";
  std::span<const RecordMember> members{};
  // The member of that name; null when the table has none.
  const RecordMember* find(std::string_view name) const;
};

// A record being written: its bytes (zero-filled by the caller), the layout that
// names them and the node that writes it (for messages).
struct RecordWriter {
  std::span<uint8_t> bytes;
  const RecordLayout& layout;
  std::string_view node;
};

// Write `value`(s) at the start of the named member, bit for bit (ints as int32,
// matrices as 16 floats in memory order). A name the layout lacks, or values
// larger than the member or than the record, write nothing and return false; the
// first such write of each member name of a block is logged as an error naming
// the block, the member and the node (later ones only return false, so a record
// built every frame does not fill the log).
bool record_put_float(const RecordWriter& rec, std::string_view member, float value);
bool record_put_int(const RecordWriter& rec, std::string_view member, int32_t value);
bool record_put_floats(const RecordWriter& rec, std::string_view member, const float* values, uint32_t count);
bool record_put_ints(const RecordWriter& rec, std::string_view member, const int32_t* values, uint32_t count);
bool record_put_matrix(const RecordWriter& rec, std::string_view member, const Matrix& m);

// 1 when the stored value is greater than 0.5, else 0.
int32_t record_bool(const Cvar& c);
// The stored value truncated to an integer (0 for values that are not finite
// or outside the int32 range).
int32_t record_enum(const Cvar& c);
