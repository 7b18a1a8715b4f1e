// Along path ("ParticleModifierAlongPath"): live particles follow the path made by
// the keyframes of the node's own "Position", "Rotation" and "Scale": every pass
// the tracks are sampled five times per second from "Start Time" for "Stop Time"
// seconds (at most 1024 samples) into the transforms buffer, which the shader
// reads through its device address. Without a device address (the device lacks
// the feature) the record says 0 samples, so the snippet does nothing; that is
// warned about once.
#pragma once

#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace AlongPathParam {
enum : int32_t { StartTime = 0, StopTime, Position, Rotation, Scale, Attraction, Velocity };
}

inline constexpr uint32_t kAlongPathRecordBytes = 24;
inline constexpr uint32_t kAlongPathMaxSamples = 1024;
inline constexpr uint32_t kAlongPathSampleBytes = 48;
inline constexpr float kAlongPathSamplesPerSecond = 5.0f;

const SnippetClass& particlemodifieralongpath_class();

// The number of samples for a "Stop Time": trunc(stop x 5) within 1 .. 1024.
uint32_t along_path_sample_count(float stop_time);

class particlemodifieralongpathfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierAlongPath";
  explicit particlemodifieralongpathfx(const std::string& node_name);
  ~particlemodifieralongpathfx() override;
  // The request's matrix: the translation by "Position".
  Matrix GizmoMatrix() const override;
  // Samples the path into the transforms buffer (uploaded whole), then the
  // record: count and device address.
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  GpuBuffer* transforms = nullptr;  // owned, kAlongPathMaxSamples x 48 bytes
  bool address_warned = false;
};
