/*
 * Turns keyed position, rotation and scale tracks into a table of matrices for the along-path
 * shader. The constructor allocates the buffer at its largest size, PackExtra refills it and then
 * writes the count and address into the record, and the destructor releases it. GizmoMatrix
 * supplies just a translation, which PackExtra removes again so that the position is not applied
 * twice.
 */
#include "fx/particles/particlemodifieralongpathfx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/api/grd_buffer.h"
#include "fx/scene/node_transform.h"
#include "sequencer/keyframes.h"
#include "system/log.h"

namespace {

using P = ParamType;

const std::array kParticleModifierAlongPathParams{
    NodeParam{.name = "Start Time", .type = P::Float, .min = 0.0f, .max = 120.0f},
    NodeParam{.name = "Stop Time", .type = P::Float, .def = {30.0f}, .min = 0.0f, .max = 120.0f},
    NodeParam{.name = "Position", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = P::Vec3, .keyable = true},
    NodeParam{.name = "Scale", .type = P::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Attraction", .type = P::Float, .min = 0.0f, .max = 1.0f, .keyable = true},
    NodeParam{.name = "Velocity", .type = P::Float, .def = {1.0f}, .min = 0.0f, .max = 100.0f, .keyable = true},
};

// The shader is given the same rate the sampling loop uses, so both agree on the spacing of
// samples. sample_count and transforms_address have no entry because PackExtra works them out.
const std::array kParticleModifierAlongPathRecord{
    RecordField{.param = AlongPathParam::Velocity, .member = "velocity"},
    RecordField{.param = AlongPathParam::Attraction, .member = "attraction"},
    RecordField{.pack = FieldPack::ConstFloat, .constant = kAlongPathSamplesPerSecond, .member = "samples_per_second"},
};

// A missing parameter gives zero on all three axes. The frame is in hundredths of a second.
vec3 track_vec3(const Cvar* c, float frame) {
  if (!c) return {0.0f, 0.0f, 0.0f};
  const KeyValue v = EvaluateTrack(c, frame);
  return {v[0], v[1], v[2]};
}

}  // namespace

uint32_t along_path_sample_count(float stop_time) {
  // A stop time of 30 gives 150 samples and 0.5 gives trunc(2.5) = 2. NaN and infinity become one
  // sample.
  const float n = std::isfinite(stop_time) ? std::trunc(stop_time * kAlongPathSamplesPerSecond) : 1.0f;
  // Zero and negative times end here, so the path has at least one sample.
  if (!(n >= 1.0f)) return 1;
  // Testing before the cast keeps the count within the buffer. 1024 samples last 204.8 seconds,
  // more than the 120 the parameter's range allows.
  if (n >= static_cast<float>(kAlongPathMaxSamples)) return kAlongPathMaxSamples;
  return static_cast<uint32_t>(n);
}

// The members of ParticleModifierAlongPath_Params, as PackExtra writes them.
constexpr RecordMember kAlongPathMembers[] = {
    {"velocity", 0, 4},      {"attraction", 4, 4},          {"samples_per_second", 8, 4},
    {"sample_count", 12, 4}, {"transforms_address", 16, 8},
};
constexpr RecordLayout kAlongPathLayout{"ParticleModifierAlongPath_Params", kAlongPathMembers};

const SnippetClass& particlemodifieralongpath_class() {
  static const SnippetClass cls{
      .type_key = particlemodifieralongpathfx::kTypeKey,
      .class_name = "particlemodifieralongpathfx",
      .kind = kSnippetKindParticle,
      .params = kParticleModifierAlongPathParams,
      .record = kParticleModifierAlongPathRecord,
      .record_bytes = kAlongPathRecordBytes,
      .layout = kAlongPathLayout,
      .call_template =
          "\n\n{\n\tif (prt_is_alive(p.state))\n\t{\n\t\tparticle_modifier_along_path({Name}_params, "
          "modifier_factor, lifecycle_params, p, id);\n\t}\n}\n\n",
      .params_template =
          "\n\n#include <shaders/particles/modifiers/along_path_inl.comp>\n\nlayout (scalar, row_major) "
          "readonly uniform {Name}\n{\n\tParticleModifierAlongPath_Params {Name}_params;\n};\n\n",
      .update = SnippetUpdate::Request,
      .gizmo = {.position = AlongPathParam::Position,
                .rotation = AlongPathParam::Rotation,
                .scale = AlongPathParam::Scale},
  };
  return cls;
}

particlemodifieralongpathfx::particlemodifieralongpathfx(const std::string& node_name)
    : ParticleSnippetNode(particlemodifieralongpath_class(), node_name) {
  // Sized once for the full 1024 x 48 = 49152 bytes, so a changed stop time needs no new buffer.
  transforms = gpu_buffer_create_shadowed(record.name + " transforms", kAlongPathMaxSamples * kAlongPathSampleBytes);
  if (!transforms || transforms->id == 0) {
    LOG_ERROR("Along path <%s>: no transforms buffer; its snippet moves nothing", record.name.c_str());
  }
}

particlemodifieralongpathfx::~particlemodifieralongpathfx() { gpu_buffer_release(transforms); }

Matrix particlemodifieralongpathfx::GizmoMatrix() const {
  Matrix m;
  matrix_identity(m);
  // Elements 3, 7 and 11 are the last column of the row-major matrix, its translation. Rotation
  // and scale stay out because they enter through the samples.
  if (const Cvar* position = param(AlongPathParam::Position)) {
    m.m[3] = position->value[0];
    m.m[7] = position->value[1];
    m.m[11] = position->value[2];
  }
  return m;
}

void particlemodifieralongpathfx::PackExtra(const RecordWriter& rec, const Matrix* model) {
  const Cvar* stop = param(AlongPathParam::StopTime);
  const Cvar* start = param(AlongPathParam::StartTime);
  const uint32_t n = along_path_sample_count(stop ? stop->value[0] : 0.0f);
  uint64_t address = 0;
  // If one of these fails, address stays 0 and the record reports no samples.
  if (transforms && transforms->shadow && transforms->id != 0) {
    Matrix m;
    matrix_identity(m);
    if (model) m = *model;
    // Undo the request's own translation, so a sample is its keyed transform
    // placed in the world as the request is.
    const Cvar* position = param(AlongPathParam::Position);
    Matrix undo;
    matrix_identity(undo);
    for (int axis = 0; axis < 3; ++axis) {
      undo.m[axis * 4 + 3] = static_cast<float>(-static_cast<double>(position ? position->value[axis] : 0.0f));
    }
    Matrix base;
    // If the model is H x T(p), with H the placement by a parent, base comes out as H alone.
    matrix_multiply_into(undo, m, base);  // base = model x T(-p)
    for (uint32_t i = 0; i < n; ++i) {
      // With a start time of 2, sample 5 lies at 5 / 5 + 2 = 3 seconds, which is frame 300 on the
      // tracks. Negative times are raised to 0.
      const float t = std::max(static_cast<float>(i) / kAlongPathSamplesPerSecond + (start ? start->value[0] : 0.0f),
                               0.0f);
      const float frame = 100.0f * t;
      const Matrix local =
          transform_matrix(track_vec3(position, frame), track_vec3(param(AlongPathParam::Rotation), frame),
                           track_vec3(param(AlongPathParam::Scale), frame));
      Matrix sample;
      matrix_multiply_into(local, base, sample);  // sample = base x local
      // The 48 bytes are twelve floats, three rows of four with the translation last in each.
      std::memcpy(transforms->shadow + static_cast<std::size_t>(i) * kAlongPathSampleBytes, sample.m,
                  kAlongPathSampleBytes);
    }
    // Entries past n may still hold samples of an earlier, longer path; sample_count tells the
    // shader where the current one ends.
    gpu_buffer_write(transforms, 0, transforms->size, transforms->shadow);
    address = gpu_buffer_device_address(transforms);
  }
  if (address == 0 && !address_warned) {
    LOG_WARN("Along path <%s>: the transforms buffer has no device address; the particles are left alone",
             record.name.c_str());
    address_warned = true;
  }
  record_put_int(rec, "sample_count", address != 0 ? static_cast<int32_t>(n) : 0);
  // The 64-bit device address as a uvec2, low word first.
  const int32_t words[2] = {static_cast<int32_t>(static_cast<uint32_t>(address & 0xFFFFFFFFu)),
                            static_cast<int32_t>(static_cast<uint32_t>(address >> 32))};
  // An address of 0x100000010 is stored as 0x10 followed by 0x1.
  record_put_ints(rec, "transforms_address", words, 2);
}
