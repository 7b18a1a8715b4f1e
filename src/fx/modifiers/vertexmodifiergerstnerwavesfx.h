// The Gerstner-waves vertex modifier ("VertexModifierGerstnerWaves"): moves the
// vertices by a sum of trochoidal waves over several octaves, in a gizmo-placed
// region, each octave along a direction from a table of 64 pseudo-random
// directions the node generates itself (the same table for the same
// randomisation, every packing and every run). Packed in a render-pass request.
#pragma once

#include <array>
#include <string>

#include "fx/modifiers/snippet_node.h"

// Declaration indexes of its parameters.
namespace GerstnerParam {
enum : int32_t {
  Position = 0,
  Scale,
  Rotation,
  DomainScale,
  Phase,
  Strength,
  Shift,
  WaveLength,
  WaveSteepness,
  WaveOctaves,
  WaveOctaveScale,
  WaveDirectionRandomization,
  OverrideOriginal,
  OverrideMode,
};
}

// "VertexModifierGerstnerWavesParams" as its struct lays it out (732 bytes used).
inline constexpr uint32_t kGerstnerRecordBytes = 732;
inline constexpr uint32_t kGerstnerDirectionsOffset = 384;
inline constexpr uint32_t kGerstnerDirections = 64;
inline constexpr int32_t kGerstnerMaxOctaves = 128;

const SnippetClass& vertexmodifiergerstnerwaves_class();

// The direction table for a randomisation r (a fraction of pi to either side):
// entry = half(cos a) << 16 | half(sin a), angles from a fixed xorshift sequence.
std::array<uint32_t, kGerstnerDirections> gerstner_direction_table(float randomization);
// "Wave Octaves" as packed: 1 to 128, truncated.
int32_t gerstner_octave_count(float stored);

class vertexmodifiergerstnerwavesfx final : public SnippetNode {
 public:
  static constexpr const char* kTypeKey = "VertexModifierGerstnerWaves";
  explicit vertexmodifiergerstnerwavesfx(const std::string& node_name)
      : SnippetNode(vertexmodifiergerstnerwaves_class(), node_name) {}
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;
};
