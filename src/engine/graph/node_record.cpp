/*
 * Writes node parameters and constants into the byte block of a GPU record. record_pack works
 * through a table of fields, while the record_put functions write one member each; both find the
 * member by name in a RecordLayout and take its offset from there. A value is written only if it
 * fits its member and the member fits the block, otherwise the bytes stay as they were and the
 * call returns false. Separately, std140_layout works out offsets and total size from a list of
 * member types.
 */
#include "engine/graph/node_record.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "system/log.h"

namespace {

// The sum is taken in 64 bits: offset 4294967292 with width 8 would wrap to 4 in 32 bits and pass.
bool fits(std::span<uint8_t> bytes, uint32_t offset, uint32_t width) {
  return static_cast<uint64_t>(offset) + width <= bytes.size();
}

// The alignment must not be zero. For 16, a value of 20 gives 35 / 16 * 16 = 32, and 32 stays 32.
uint32_t round_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

// Sizes carry no padding: a vec3 takes 12 although it aligns at 16, so a float after a vec3 at 0
// lands at 12.
uint32_t std140_size(Std140Type type) {
  switch (type) {
    case Std140Type::Float:
    case Std140Type::Int:
    case Std140Type::UInt:
      return 4;
    case Std140Type::Vec2:
    case Std140Type::IVec2:
      return 8;
    case Std140Type::Vec3:
    case Std140Type::IVec3:
      return 12;
    case Std140Type::Vec4:
    case Std140Type::IVec4:
    case Std140Type::UVec4:
      return 16;
    case Std140Type::Mat4:
      return 64;
  }
  return 4;
}

uint32_t std140_alignment(Std140Type type) {
  switch (type) {
    case Std140Type::Vec2:
    case Std140Type::IVec2:
      return 8;
    case Std140Type::Vec3:
    case Std140Type::IVec3:
    case Std140Type::Vec4:
    case Std140Type::IVec4:
    case Std140Type::UVec4:
    case Std140Type::Mat4:
      return 16;
    default:
      return 4;
  }
}

// Offsets come out in member order. Float, Vec3, Float, Float[3] gives 0, 16, 28, 32: the vec3
// moves up from 4 to 16, the second float fills its gap, and the array takes 3 * 16 bytes, for a
// size of 80. An empty list gives size 0.
Std140Layout std140_layout(std::span<const Std140Member> members) {
  Std140Layout layout;
  uint32_t at = 0;
  for (const Std140Member& member : members) {
    const uint32_t size = std140_size(member.type);
    // A count of 0 means a plain member, while 1 is an array of one: a Float then takes 16 bytes
    // instead of 4.
    if (member.count > 0) {
      // Arrays align and step at 16 (their element rounded up to a vec4).
      at = round_up(at, 16);
      layout.offsets.push_back(at);
      at += round_up(size, 16) * member.count;
    } else {
      at = round_up(at, std140_alignment(member.type));
      layout.offsets.push_back(at);
      at += size;
    }
  }
  // The block ends on a multiple of 16 as well: a vec4 and a float use 20 bytes and give 32.
  layout.size = round_up(at, 16);
  return layout;
}

namespace {

// The range is checked first, so a value is copied whole or not at all. memcpy asks no alignment
// of the target.
bool put_bytes(std::span<uint8_t> bytes, uint32_t offset, const void* values, uint32_t width) {
  if (!fits(bytes, offset, width)) return false;
  std::memcpy(bytes.data() + offset, values, width);
  return true;
}

// Names already reported per block ("block/member"): a record is rebuilt every
// frame, and one bad name should be one line in the log, not one per frame.
bool first_report(std::string_view block, std::string_view member) {
  // Kept for the whole run and keyed without node or reason, so a second node failing on the same
  // block and member adds no line.
  static std::set<std::string, std::less<>> reported;
  std::string key = std::string(block) + "/" + std::string(member);
  return reported.insert(std::move(key)).second;
}

bool put_int(std::span<uint8_t> bytes, uint32_t offset, int32_t value) { return put_bytes(bytes, offset, &value, 4); }

// A value narrower than its member is accepted: 12 bytes into a vec4 leave its last four as they
// were. The last condition of the chain does the write itself, so why stays null only when the
// bytes are in place.
bool put_member(const RecordWriter& rec, std::string_view name, const void* values, uint32_t width) {
  const RecordMember* member = rec.layout.find(name);
  const char* why = nullptr;
  if (!member) {
    why = "the block has no member of that name";
  } else if (width > member->size) {
    why = "the value is larger than the member";
  } else if (!put_bytes(rec.bytes, member->offset, values, width)) {
    why = "the member lies outside the record";
  }
  if (!why) return true;
  if (first_report(rec.layout.block, name)) {
    LOG_ERROR("Record <%s> of node <%s>: member <%s> (%u bytes) not written: %s", rec.layout.block,
              std::string(rec.node).c_str(), std::string(name).c_str(), width, why);
  }
  return false;
}

}  // namespace

const RecordMember* RecordLayout::find(std::string_view name) const {
  for (const RecordMember& member : members) {
    if (name == member.name) return &member;
  }
  return nullptr;
}

bool record_put_float(const RecordWriter& rec, std::string_view member, float value) {
  return put_member(rec, member, &value, 4);
}

bool record_put_int(const RecordWriter& rec, std::string_view member, int32_t value) {
  return put_member(rec, member, &value, 4);
}

// The values are copied back to back, without the 16-byte steps of a std140 array, so four floats
// fill bytes 0 to 15 of the member.
bool record_put_floats(const RecordWriter& rec, std::string_view member, const float* values, uint32_t count) {
  return put_member(rec, member, values, 4 * count);
}

bool record_put_ints(const RecordWriter& rec, std::string_view member, const int32_t* values, uint32_t count) {
  return put_member(rec, member, values, 4 * count);
}

// The 64 bytes go in the order the matrix stores them; nothing is transposed here.
bool record_put_matrix(const RecordWriter& rec, std::string_view member, const Matrix& m) {
  return put_member(rec, member, m.m, 64);
}

// Exactly 0.5 gives 0, and so does NaN, since its comparison is false.
int32_t record_bool(const Cvar& c) { return c.value[0] > 0.5f ? 1 : 0; }

int32_t record_enum(const Cvar& c) {
  const float v = c.value[0];
  // Casting a float outside the int32 range is undefined, so those values become 0. The upper
  // bound is 2^31, the first float too large; -2^31 itself fits and passes. Inside the range 2.9
  // gives 2.
  if (!std::isfinite(v) || v >= 2147483648.0f || v < -2147483648.0f) return 0;
  return static_cast<int32_t>(v);
}

// A bad field is logged and skipped, and the others are still written, so false means the record
// is incomplete, not untouched. Each call logs again, without the once-only filter of the
// record_put functions.
bool record_pack(std::string_view record_name, std::span<const RecordField> fields, std::span<Cvar* const> params,
                 std::span<uint8_t> bytes, RecordCurveRow curve_row, const RecordLayout& layout) {
  bool all = true;
  auto fail = [&](const RecordField& f, const char* why) {
    LOG_ERROR("Record <%s>: field <%s> (%u bytes) not written: %s", std::string(record_name).c_str(),
              f.member.name ? f.member.name : "", f.width, why);
    all = false;
  };
  for (const RecordField& f : fields) {
    if (!f.member.name || !*f.member.name) {
      fail(f, "the field names no member");
      continue;
    }
    const RecordMember* member = layout.find(f.member.name);
    if (!member) {
      fail(f, "the record's layout has no member of that name");
      continue;
    }
    if (f.width > member->size) {
      fail(f, "wider than its member");
      continue;
    }
    const uint32_t offset = member->offset;
    if (!fits(bytes, offset, f.width)) {
      fail(f, "outside the record");
      continue;
    }
    // Constant fields never look at their param index, so it may be left unset.
    const bool constant = f.pack == FieldPack::ConstInt || f.pack == FieldPack::ConstFloat;
    const Cvar* param = nullptr;
    if (!constant) {
      if (f.param < 0 || static_cast<std::size_t>(f.param) >= params.size() || !params[f.param]) {
        fail(f, "no such parameter");
        continue;
      }
      param = params[f.param];
    }
    // Floats copies straight from the parameter's value, so it takes 4, 8, 12 or 16 bytes, one to
    // four whole floats. The other kinds write exactly four bytes.
    if (f.pack == FieldPack::Floats ? (f.width == 0 || f.width > 16 || f.width % 4 != 0) : f.width != 4) {
      fail(f, "width does not suit the field kind");
      continue;
    }
    switch (f.pack) {
      case FieldPack::Floats:
        put_bytes(bytes, offset, param->value, f.width);
        break;
      case FieldPack::EnumInt:
        put_int(bytes, offset, record_enum(*param));
        break;
      case FieldPack::BoolInt:
        put_int(bytes, offset, record_bool(*param));
        break;
      case FieldPack::CurveRow: {
        // A full curve texture refuses the curve (row -1, logged by the texture);
        // the shader then reads no curve row.
        const int32_t row = param->curve && curve_row ? curve_row(param->curve) : -1;
        // The row is also -1 when the parameter has no curve or the caller passed no curve_row.
        put_int(bytes, offset, row);
        break;
      }
      case FieldPack::ConstInt:
        // Stored as an integer with the fraction dropped, 3.7 as 3, whereas ConstFloat below
        // copies the constant's bytes unchanged.
        put_int(bytes, offset, static_cast<int32_t>(f.constant));
        break;
      case FieldPack::ConstFloat:
        put_bytes(bytes, offset, &f.constant, 4);
        break;
    }
  }
  return all;
}
