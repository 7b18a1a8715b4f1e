// The primitive emitter ("ParticleEmitterPrimitive"): every step it turns up to
// its budget of dead slots into new particles placed in (or, with "perimeter
// only", on) a unit sphere or cube that the node's position, rotation and radius
// place in the world. Packed per pass from the request's matrix.
#pragma once

#include <string>

#include "engine/graph/node_record.h"
#include "fx/particles/particle_snippet_node.h"

// The members of ParticleEmitterPrimitive_Params, as PackExtra writes them (the
// primitive and the screen emitters share the block).
inline constexpr RecordMember kEmitterPrimitiveMembers[] = {
    {"model", 0, 64},
    {"color", 64, 16},
    {"half_size", 80, 12},
    {"perimeter_only", 92, 4},
    {"primitive", 96, 4},
    {"lifetime", 100, 4},
    {"lifetime_randomness", 104, 4},
    {"emission_count", 108, 4},
    {"seed", 112, 4},
    {"pending", 116, 4},
    {"pad0", 120, 4},
    {"pad1", 124, 4},
};
inline constexpr RecordLayout kEmitterPrimitiveLayout{"ParticleEmitterPrimitive_Params", kEmitterPrimitiveMembers};

namespace EmitterPrimitiveParam {
enum : int32_t {
  Radius = 0,
  Rotation,
  Position,
  EmissionRate,
  Size,
  Primitive,
  Lifetime,
  LifetimeRandomness,
  Color,
  Seed,
  PerimeterOnly
};
}

const SnippetClass& particleemitterprimitive_class();

class particleemitterprimitivefx final : public ParticleEmitterNode {
 public:
  static constexpr const char* kTypeKey = "ParticleEmitterPrimitive";
  explicit particleemitterprimitivefx(const std::string& node_name)
      : ParticleEmitterNode(particleemitterprimitive_class(), node_name, EmitterPrimitiveParam::EmissionRate,
                            EmitterPrimitiveParam::Size) {}
  // A cube: the unit box (mode 0); a sphere: empty bounds (mode 1).
  int32_t GizmoBounds(float bounds[6]) const override;
};
