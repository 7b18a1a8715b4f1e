// The geometry emitter ("ParticleEmitterGeometry"): new particles start on the
// faces of the surfaces that the component connected to "fx_ent" has in the
// partition's transformed geometry, optionally only inside a region round
// "Position" (extent "Radius", shaped by the falloff), and only where the
// modifier factors connected to "mf" allow it.
//
// Packed in Process. The record's params buffer is left null: the buffer reaches
// the lifecycle program as the extra binding "{Name}", beside one extra binding
// per connected factor ("{Name}_<i>", i counting every entry of "mf"). The
// factors' params and call templates go into the two inline blocks that the
// emitter's params template inlines (its own copy per emitter of a program).
//
// Without a source, or a source without surfaces, nothing is emitted: `pending`
// is 0 and the surface range keeps the last one seen (0 and 0 before that).
#pragma once

#include <cstdint>
#include <string>

#include "fx/particles/particle_snippet_node.h"

namespace EmitterGeometryParam {
enum : int32_t {
  AreaConstrained = 0,
  Position,
  Radius,
  Falloff,
  InverseFalloff,
  EmissionRate,
  Lifetime,
  LifetimeRandomness,
  Color,
  Seed,
  SurfaceDistance,
  TransferAlphaToModifierFactor
};
}

inline constexpr uint32_t kGeometryEmitterRecordBytes = 100;
inline constexpr const char* kGeometryEmitterParamsBlock = "INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_{Name}";
inline constexpr const char* kGeometryEmitterTransformBlock =
    "INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_{Name}";

const SnippetClass& particleemittergeometry_class();

class particleemittergeometryfx final : public ParticleSnippetNode {
 public:
  static constexpr const char* kTypeKey = "ParticleEmitterGeometry";
  explicit particleemittergeometryfx(const std::string& node_name);

  // The region gizmo exists only while "Area Constrained" is on.
  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override;
  Matrix GizmoMatrix() const override;
  void ConfigurationLoaded() override;
  // A change of either input makes the consuming containers rebuild; so does a
  // removal, because a removed factor's binding would otherwise be missing from a
  // program that still declares it.
  void OnInputChanged(int pin_id) override;
  void OnInputDisconnected(int pin_id) override { OnInputChanged(pin_id); }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  InputPin* mf_input = nullptr;
  InputPin* source_input = nullptr;
  float carry = 0.0f;     // the fraction of a particle owed from earlier frames
  EmissionBudget budget;  // this frame's; pending 0 without surfaces
  int32_t first_surface = 0;  // of the last frame whose source had surfaces
  int32_t surface_count = 0;
};

// The source component: the owner of the first pin connected to "fx_ent", or null.
EngineComponent* particle_emitter_geometry_source(const particleemittergeometryfx* node);
