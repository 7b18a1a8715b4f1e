// Shared set-up of the particle suites: a current project holding the nodes, the
// particle shaders in the test's asset folder, the particle family registered, and
// a stand-in snippet node that publishes a kind-11 record (a fixed emitter whose
// params buffer the test fills).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/particle_snippets.h"
#include "engine/graph/project.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particles_nodes.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"

namespace prttest {

// The include of the fixed emitter: every dead slot claims one unit of `pending`;
// a claimed slot becomes a particle at start + (slot index x spacing, 0, 0) with
// the fixed velocity.
inline constexpr const char* kFixedEmitterInclude = R"(
#ifndef FIXED_EMITTER_INL
#define FIXED_EMITTER_INL
struct FixedEmitter_Params {
  int pending;
  float spacing;
  int pad0;
  int pad1;
  vec4 start;
  vec4 velocity;
};
#endif
)";
inline constexpr const char* kFixedEmitterParams =
    "\n\n#include <shaders/particles/test/fixed_emitter_inl.comp>\n\nlayout (std430) buffer {Name}\n{\n\t"
    "FixedEmitter_Params {Name}_params;\n};\n\n";
inline constexpr const char* kFixedEmitterCall =
    "\n\n{\n\tif (!prt_is_alive(p.state))\n\t{\n\t\tint pending = atomicAdd({Name}_params.pending, -1);\n\t\t"
    "if (pending > 0)\n\t\t{\n\t\t\tprt_emit(p, {Name}_params.start.xyz + vec3(float(id) * {Name}_params.spacing, "
    "0.0, 0.0), {Name}_params.velocity.xyz, vec4(1.0));\n\t\t}\n\t}\n}\n\n";

struct FixedEmitterRecord {
  int32_t pending = 0;
  float spacing = 0.0f;
  int32_t pad[2] = {};
  float start[4] = {};
  float velocity[4] = {};
};
static_assert(sizeof(FixedEmitterRecord) == 48);

// A node publishing one kind-11 record on "modifier".
class SnippetStandIn : public EngineComponent {
 public:
  explicit SnippetStandIn(const std::string& node_name, const std::string& call, const std::string& params,
                          uint64_t buffer_bytes)
      : EngineComponent(0, node_name) {
    if (buffer_bytes > 0) buffer = gpu_buffer_create_storage("SnippetStandIn/" + node_name, buffer_bytes);
    particle_modifier_resource_init(&record, "standin/" + node_name, ShaderText::shipped(call),
                                    ShaderText::shipped(params), buffer);
    output = EngineComponentAddPin(this, "modifier", ResourceType::ParticleModifier);
    output->record = &record;
  }
  ~SnippetStandIn() override {
    output->record = nullptr;
    gpu_buffer_release(buffer);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  GpuBuffer* buffer = nullptr;
  ParticleModifierResource record;
  OutputPin* output = nullptr;
};

// A node publishing one modifier-factor record (kind 22) on "mf", with a params
// buffer of `bytes` (none at 0).
class FactorStandIn : public EngineComponent {
 public:
  FactorStandIn(const std::string& node_name, const std::string& call, const std::string& params, uint64_t bytes)
      : EngineComponent(0, node_name), record(ResourceType::ModifierFactor, "factor/" + node_name) {
    if (bytes > 0) buffer = gpu_buffer_create_storage("FactorStandIn/" + node_name, bytes);
    record.call_template = ShaderText::shipped(call);
    record.params_template = ShaderText::shipped(params);
    record.params_buffer = buffer;
    output = EngineComponentAddPin(this, "mf", ResourceType::ModifierFactor);
    output->record = &record;
  }
  ~FactorStandIn() override {
    output->record = nullptr;
    gpu_buffer_release(buffer);
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  GpuBuffer* buffer = nullptr;
  ModifierResource record;
  OutputPin* output = nullptr;
};

inline void fill_emitter(SnippetStandIn* emitter, const FixedEmitterRecord& r) {
  gpu_buffer_write(emitter->buffer, 0, sizeof(r), &r);
}

}  // namespace prttest
