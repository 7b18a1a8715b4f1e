// The geometry attractor ("ParticleModifierGeometryAttractor"): pulls live
// particles toward the faces of the surfaces that the entity connected to
// "fx_ent" has in the partition's transformed geometry. Each particle slot keeps
// the face it is attached to in an array behind the 48-byte params record, in the
// node's own params buffer; the buffer is sized for the particle count of the
// first container fed by "modifier" and made again (zeroed, so every particle
// detaches) when that count changes.
//
// The CPU writes only the 48-byte record (per pass, in the request's callback);
// the array belongs to the shader.
#pragma once

#include <cstdint>
#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace GeometryAttractorParam {
enum : int32_t {
  Strength = 0,
  StrengthModifierFactor,
  MinDistance,
  MinDistanceModifierFactor,
  SearchDistance,
  ReattachProbability
};
}

inline constexpr uint32_t kGeometryAttractorRecordBytes = 48;
inline constexpr uint32_t kGeometryAttractorSizeOffset = 44;

const SnippetClass& particlemodifiergeometryattractor_class();

class particlemodifiergeometryattractorfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleModifierGeometryAttractor";
  explicit particlemodifiergeometryattractorfx(const std::string& node_name);

  // A change of "fx_ent" clears the whole buffer on the GPU (every particle
  // detaches); any change makes the consuming containers rebuild.
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  // The entries the face array has (the record's last word).
  int32_t nearest_face_buffer_size() const { return face_entries; }

  int32_t face_entries = 0;
  InputPin* source_input = nullptr;
  int32_t seed = 0;           // trunc(time x 100) of the pass being packed
  int32_t first_surface = -1;  // of the pass being packed
  int32_t surface_count = 0;
};

// The source component: the component of the entity record published by the
// output connected first to "fx_ent", or null.
EngineComponent* particle_modifier_geometry_attractor_source(const particlemodifiergeometryattractorfx* node);

// Packs and uploads the first 48 bytes for the step (the callback's work).
void particle_modifier_geometry_attractor_upload(particlemodifiergeometryattractorfx* node, Timestep step);
