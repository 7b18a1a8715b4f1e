/*
 * Builds the record of a wave modifier from three sources: the record table covers parameters that
 * are packed as they stand, the transform block holds the region's matrices, and PackExtra writes
 * the direction table, the phase and the octave count. The directions are computed on the CPU from
 * a fixed seed, so they change only with the randomisation. The class descriptor asks for a
 * request update and names the parameters that place the gizmo.
 */
#include "fx/modifiers/vertexmodifiergerstnerwavesfx.h"

#include <cmath>

#include "system/half_float.h"

namespace {

using P = ParamType;

const char* const kVertexModifierGerstnerWavesOverrideModeItems[] = {"X-Y Plane", "Y-Z Plane", "X-Z Plane", "Radial",
                                                                     nullptr};

// The order must match GerstnerParam. Wave Octaves is an Int whose default is written 4.0f,
// because parameter values are held as floats; that is why gerstner_octave_count takes a float.
const std::array kVertexModifierGerstnerWavesParams{
    NodeParam{.name = "Position", .type = P::Vec3},
    NodeParam{.name = "Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Rotation", .type = P::Vec3},
    NodeParam{.name = "Domain Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Phase", .type = P::Float, .min = 0.0f, .max = 1000.0f},
    NodeParam{.name = "Strength", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}},
    NodeParam{.name = "Shift", .type = P::Vec2},
    NodeParam{.name = "Wave Length", .type = P::Float, .def = {0.01f}, .min = 0.0f, .max = 100.0f},
    NodeParam{.name = "Wave Steepness", .type = P::Float, .def = {0.5f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Wave Octaves", .type = P::Int, .def = {4.0f}},
    NodeParam{.name = "Wave Octave Scale", .type = P::Float, .def = {0.7173f}, .min = 0.001f, .max = 2.0f},
    NodeParam{.name = "Wave Direction Randomization", .type = P::Float, .def = {0.1f}, .min = 0.0f, .max = 1.0f},
    NodeParam{.name = "Override Original", .type = P::Bool},
    NodeParam{.name = "Override Mode", .type = P::Enum, .items = kVertexModifierGerstnerWavesOverrideModeItems},
};

// The direction table, the phase (one value in all four components) and the
// octave count are written by the node.
const std::array kVertexModifierGerstnerWavesRecord{
    RecordField{.width = 12, .param = GerstnerParam::DomainScale, .member = "domain_scale"},
    RecordField{.width = 12, .param = GerstnerParam::Strength, .member = "strength"},
    RecordField{.width = 12, .param = GerstnerParam::Position, .member = "position"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved0"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved1"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved2"},
    RecordField{.pack = FieldPack::ConstInt, .constant = 0.0f, .member = "reserved3"},
    RecordField{.param = GerstnerParam::WaveLength, .member = "wave_length"},
    RecordField{.param = GerstnerParam::WaveSteepness, .member = "wave_steepness"},
    RecordField{.param = GerstnerParam::WaveOctaveScale, .member = "octave_scale"},
};

}  // namespace

// The members of VertexModifierGerstnerWavesParams, as PackExtra writes them.
constexpr RecordMember kGerstnerMembers[] = {
    {"transforms.model_inverse", 0, 64},
    {"transforms.model", 64, 64},
    {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64},
    {"transforms.region", 256, 64},
    {"transforms.region_inverse", 320, 64},
    {"directions", 384, 256},
    {"phase", 640, 16},
    {"domain_scale", 656, 12},
    {"strength", 672, 12},
    {"position", 688, 12},
    {"reserved0", 700, 4},
    {"reserved1", 704, 4},
    {"reserved2", 708, 4},
    {"reserved3", 712, 4},
    {"wave_length", 716, 4},
    {"wave_steepness", 720, 4},
    {"octaves", 724, 4},
    {"octave_scale", 728, 4},
};
// The directions fill 64 x 4 = 256 bytes, from the end of the six matrices at 384 up to 640.
// Strength starts at 672 although domain_scale ends at 668, since std140 aligns a vec3 to 16
// bytes. From 700 on the scalars follow every 4 bytes and end at 728 + 4 = 732, which rounds up to
// an allocation of 736.
constexpr RecordLayout kGerstnerLayout{"VertexModifierGerstnerWavesParams", kGerstnerMembers};

// The transform_block setting goes with the six "transforms" members that open the layout, so the
// two must change together.
const SnippetClass& vertexmodifiergerstnerwaves_class() {
  static const SnippetClass cls{
      .type_key = vertexmodifiergerstnerwavesfx::kTypeKey,
      .class_name = "vertexmodifiergerstnerwavesfx",
      .kind = kSnippetKindVertexModifier,
      .params = kVertexModifierGerstnerWavesParams,
      .record = kVertexModifierGerstnerWavesRecord,
      .record_bytes = kGerstnerRecordBytes,
      .layout = kGerstnerLayout,
      .call_template =
          "\n\n{\n\tvertex_modifier_gerstner_waves_apply({Name}_params, modifier_factor, vtx_input);\n}\n\n",
      .params_template =
          "\n\n#include <shaders/vertex_modifiers/gerstner_waves_modifier.glsl>\n\nlayout (std140, "
          "row_major) uniform {Name}\n{\n\tVertexModifierGerstnerWavesParams {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .transform_block = true,
      // "Scale" is only what the gizmo shows as its scale; the box stays the unit cube.
      .gizmo = {.position = GerstnerParam::Position,
                .rotation = GerstnerParam::Rotation,
                .scale = GerstnerParam::Scale},
  };
  return cls;
}

// Each entry draws 15 bits, maps them to an angle around 0 and stores its cosine and sine as
// halves, so one 32-bit word holds a unit direction. A randomisation of 0.1 keeps the angles
// within about 0.314 radians of 0; at 0 all 64 entries are 0x3C000000, cosine 1 and sine 0.
std::array<uint32_t, kGerstnerDirections> gerstner_direction_table(float randomization) {
  // Marsaglia's three-word xorshift (shifts 16, 5, 1), the same start every time.
  uint32_t x = 124242u, y = 1190164922u, z = 362560311u;
  std::array<uint32_t, kGerstnerDirections> table{};
  for (uint32_t& entry : table) {
    uint32_t t = x ^ (x << 16);
    t ^= t >> 5;
    t ^= t << 1;
    // The three words move down one place before the new z is formed, so the x and y in that line
    // are the former y and z. Another order would give a different sequence and so different
    // waves.
    x = y;
    y = z;
    z = t ^ x ^ y;
    // The mask leaves 0 to 32767, so unit runs from 0 to 1 with both ends included, and unit * 2 -
    // 1 from -1 to 1.
    const float unit = static_cast<float>(z & 0x7FFFu) / 32767.0f;
    // Adding +0 turns a negative zero (randomisation 0 on the lower half of the
    // draws) into +0, so a zero spread packs sin 0 as the half 0x0000, not 0x8000.
    const float a = (unit * 2.0f - 1.0f) * randomization * 3.1415927f + 0.0f;
    // Cosine in the high half, sine in the low. The cast comes before the shift so that the sign
    // bit of a negative cosine moves to bit 31 of an unsigned word.
    entry = (static_cast<uint32_t>(float_to_half(std::cos(a))) << 16) | float_to_half(std::sin(a));
  }
  return table;
}

// Clamped while still a float, because converting a float beyond the range of int32_t is
// undefined. So 200 gives 128, 4.9 gives 4, and 0.5, a negative value or NaN gives 1.
int32_t gerstner_octave_count(float stored) {
  // Also catches NaN (neither comparison holds).
  const float v = stored > static_cast<float>(kGerstnerMaxOctaves) ? static_cast<float>(kGerstnerMaxOctaves)
                  : stored >= 1.0f                                   ? stored
                                                                     : 1.0f;
  return static_cast<int32_t>(v);
}

void vertexmodifiergerstnerwavesfx::PackExtra(const RecordWriter& rec, const Matrix*) {
  const auto table = gerstner_direction_table(param(GerstnerParam::WaveDirectionRandomization)->value[0]);
  std::array<int32_t, kGerstnerDirections> directions;
  // The conversion to signed keeps all 32 bits. It matters for entries with a negative cosine,
  // which occur once the randomisation exceeds 0.5 and the angle can pass a quarter turn.
  for (uint32_t i = 0; i < kGerstnerDirections; ++i) directions[i] = static_cast<int32_t>(table[i]);
  record_put_ints(rec, "directions", directions.data(), kGerstnerDirections);
  const float phase = param(GerstnerParam::Phase)->value[0];
  const float phases[4] = {phase, phase, phase, phase};
  record_put_floats(rec, "phase", phases, 4);
  record_put_int(rec, "octaves", gerstner_octave_count(param(GerstnerParam::WaveOctaves)->value[0]));
}
