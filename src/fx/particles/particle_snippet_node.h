// What the particle emitters and modifiers add to the snippet frame: their one
// output is "modifier" (kind 11), their region matrix is translation x rotation x
// scale of their gizmo parameters, and their gizmo has empty bounds (mode 1)
// unless the node says otherwise.
//
// Update patterns:
//  - request update: the record is packed in the request's callback (once per
//    pass that runs it), from the request's matrix; the gizmo is queued in the
//    "Geometry" pass;
//  - direct update: the record is packed in Process, and the node queues either
//    nothing, a request that does nothing, or a request that only places the gizmo.
//
// The emission budget of the emitters is kept here too: the whole particles of
// rate x delta plus the fraction carried from the previous frames.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "fx/modifiers/snippet_node.h"


enum class ParticleDirectRequest : uint8_t { None, Empty, GizmoOnly };

class ParticleSnippetNode : public SnippetNode {
 public:
  ParticleSnippetNode(const SnippetClass& cls, const std::string& node_name,
                      ParticleDirectRequest direct_request = ParticleDirectRequest::None)
      : SnippetNode(cls, node_name), direct_request(direct_request) {}

  // A connection to the first input ("child") makes the consuming containers
  // rebuild, like any change of it.
  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputChanged(int pin_id) override;
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  Matrix GizmoMatrix() const override;
  // The gizmo's bounds (min xyz, max xyz) and mode; default all zero, mode 1.
  virtual int32_t GizmoBounds(float bounds[6]) const;

  ParticleDirectRequest direct_request;
  float step_delta = 0.0f;  // the delta of the latest Process (the frame's time step)
};

// The region matrix of a particle node with a position and a radius: a scale by
// the radius, then a translation to the position, no rotation.
Matrix position_scale_matrix(const Cvar& position, const Cvar& radius);

// The request callback: pack and upload from `model`, the gizmo in "Geometry".
void particle_snippet_callback(ParticleSnippetNode* node, const Matrix* model, Renderer::Pass pass);

// One frame of an emitter's budget. `carry` is the fraction left from earlier
// frames (kept in [0, 1)); the result is the whole particles to emit now. A
// delta of 0 or less, a rate of 0 or less, or values that are not finite emit
// nothing and keep the carry; the result is clamped to the particle maximum.
struct EmissionBudget {
  int32_t pending = 0;  // whole particles for this step
  float count = 0.0f;   // delta x rate, as the record stores it
};
EmissionBudget emission_budget_step(float* carry, float rate, float delta);

// The fields every emitter record shares and the table cannot say: the model
// matrix ("model"), "size" x 0.5 ("half_size"), the emission count
// ("emission_count") and `pending` ("pending").
inline constexpr uint32_t kEmitterRecordBytes = 128;
void emitter_pack_shared(const RecordWriter& rec, const Matrix* model, const Cvar* size, const EmissionBudget& budget);

// An emitter: the budget is taken once per frame in Process (with the carried
// fraction) and written by every pack of that frame.
class ParticleEmitterNode : public ParticleSnippetNode {
 public:
  ParticleEmitterNode(const SnippetClass& cls, const std::string& node_name, int32_t rate_param, int32_t size_param)
      : ParticleSnippetNode(cls, node_name), rate_param(rate_param), size_param(size_param) {}

  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void PackExtra(const RecordWriter& rec, const Matrix* model) override;

  int32_t rate_param;
  int32_t size_param;
  float carry = 0.0f;     // the fraction of a particle owed from earlier frames
  EmissionBudget budget;  // this frame's
};
