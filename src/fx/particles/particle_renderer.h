// What the instanced and blended particle renderers share: a node that draws the
// particles of the container connected to "particles" with a built-in mesh of 128
// copies of a small shape, one GPU instance per 128 particles, through one material
// block whose material is a variant of the class's root material. The particle
// data never goes through the CPU: the vertex stage reads the container's buffers
// and places copy c of instance i at particle i x 128 + c (dead slots and slots past
// the buffers collapse to nothing).
//
// Every live particle is drawn: the instance count is rounded up, so a last
// partial group of 128 (and a container under 128 particles) is drawn too.
//
// A class is a `ParticleRendererClass` (data) plus its shape builder; the frame
// does the rest. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_params.h"
#include "engine/renderer/render_pass.h"
#include "engine/scene/material_block.h"

class Object;
struct GeometryInformation;
class particlecontainerfx;

inline constexpr uint32_t kParticleCopiesPerInstance = 128;
// Set on the blended renderers' material variants: their main program writes one
// colour, added into the particle target without touching its transmittance.
inline constexpr const char* kBlendedParticlesDefine = "BLENDED_PARTICLES_PASS";

struct ParticleRendererClass {
  int32_t type_index = 0;
  const char* class_name = "";     // "particlerendererinstancedfx", ...
  const char* root_material = "";  // "flat_cube_instancing", ...
  int32_t block_reset_mode = 0;
  bool size_keyable = false;
  int32_t target = kRenderTargetDeep;
  bool draws_shadow_maps = false;
  bool blended = false;
  // One copy of the particle shape (the frame replicates it); the caller owns it.
  GeometryInformation* (*make_shape)() = nullptr;
};

// The 12-byte "InstancedMeshParamsBuffer".
struct InstancedMeshParams {
  float size = 1.0f;
  uint32_t copies_per_instance = kParticleCopiesPerInstance;
  uint32_t vertices_per_copy = 0;
};
static_assert(sizeof(InstancedMeshParams) == 12);

// The parameters in saved order: "size" alone (keyable for the classes that say
// so); the "materials" branch with the block follows.
namespace ParticleRendererParam {
enum : int32_t { Size = 0 };
}

class ParticleRendererNode : public NodeFrame {
 public:
  ParticleRendererNode(const ParticleRendererClass& cls, const std::string& node_name);
  ~ParticleRendererNode() override;

  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override;
  void OnInputConnected(int pin_id) override { OnInputChanged(pin_id); }
  void OnInputDisconnected(int) override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnInputChanged(int) override {}
  void ConfigurationLoaded() override;
  // Block edits reach the material: the evaluation defines (flat shading, the
  // textures) and the shader override text; the programs rebuild at their next use.
  void OnCvarChanged(Cvar* cvar) override;

  const ParticleRendererClass& cls;
  MaterialBlock block;
  Object* mesh = nullptr;                 // owned, with its geometry
  GeometryInformation* geometry = nullptr;  // the 128 copies
  uint32_t vertices_per_copy = 0;
  int32_t draw_index = -1;  // this frame's record in the draw table
  InputPin* obj_input = nullptr;
  InputPin* particles_input = nullptr;
};

// The container connected to "particles" (the record's type checked), or null.
particlecontainerfx* particle_renderer_container(const ParticleRendererNode* node);
// Instances drawn for a capacity: every particle, the last group possibly partial.
uint32_t particle_renderer_instances(int32_t capacity);
// Sets the material's evaluation defines from the block and schedules its rebuild.
void particle_renderer_update_defines(ParticleRendererNode* node);
// The request's callback.
void particle_renderer_draw(ParticleRendererNode* node, Camera* camera, const Matrix* model, Renderer::Pass pass);
// The shape replicated to 128 copies in one surface, uploaded. Takes the shape.
GeometryInformation* particle_renderer_replicate(GeometryInformation* shape);
